#include <gtest/gtest.h>

#include <string>

#include "agent/inventory/notifications/DumpStateChange.h"
#include "lattix/main/StringWriter.h"
#include "agent/cluster/ClusterManagerImpl.h"
#include "agent/inventory/notifications/Notification.h"
#include "tests/agent/cluster/ClusterManagerDatastoreTestSupport.h"
#include "tests/agent/cluster/datastore/DatastoreFixture.h"

namespace {

using Ivex::Cluster::ClusterDatastore;
using Ivex::Notifications::DumpStateChange;
using Lattix::Ref;

class DatastoreDumpTest : public OvoTest::DatastoreFixture {
protected:
   std::string DumpOf(ClusterDatastore& datastore, int32_t reason)
   {
      Ref<Lattix::StringWriter> text = Lattix::CreateStringWriter();
      DumpStateChange record;
      record.writer = text.Get();
      record.reason = reason;
      datastore.Dump(record, "P");
      return text->GetString();
   }
};

TEST_F(DatastoreDumpTest, ABriefDumpOfAQuietDatastoreIsTwoLines)
{
   Ref<ClusterDatastore> datastore = Make();
   EXPECT_EQ("PDatastore @ path " + root.Path() + "\nP   locked=false acquiring=false release=false\n",
             DumpOf(*datastore, DumpStateChange::FAILOVER_START));
   datastore->SetLastAcquireTryTime(77);
   EXPECT_NE(std::string::npos, DumpOf(*datastore, DumpStateChange::PARTITION).find(" lastAcquireTryTime=77\n"));
}

TEST_F(DatastoreDumpTest, AFullDumpShowsHostsListAndPendingChanges)
{
   Ref<ClusterDatastore> datastore = Make();
   datastore->SetMountedLocally(true, true);
   Ref<ProtectedListInfo> list = MakeList({VmPath("a"), "", VmPath("b")}, 5);
   list->path = AgentDirectory() + "/protectedlist";
   datastore->InstallProtectedListForTest(list);
   {
      YoxMutex::ScopedLock hold(datastore->GetDatastoreLock());
      datastore->AddPendingProtect(VmPath("c"), 6, VmProtectionChange::kVerify, nullptr);
      datastore->QueueUnprotect(VmPath("a"), 6);
   }
   const std::string full = DumpOf(*datastore, DumpStateChange::USER);
   const char* const lines[] = {
      "P   locked=true acquiring=false release=false lastAcquireTryTime=0\n",
      "P   ioError=0 ioFailTime=0 lastIOError=0 lastIOFailTime=0 \n",
      "P   mountHosts:\n",
      "P      Mounted locally: accessible=true\n",
      "P   protected list @ ",
      "P      ioCount=0 trackingProtectionChanges=false\n",
      "P      protectedList:\n",
      "P   protectUpdateMap:\n",
   };
   for (const char* line : lines) {
      EXPECT_NE(std::string::npos, full.find(line)) << line << "\n" << full;
   }
   EXPECT_NE(std::string::npos, full.find("P         [" + VmPath("a") + "] index=0\n")) << full;
   EXPECT_NE(std::string::npos, full.find("P         [" + VmPath("b") + "] index=2\n")) << full;
   EXPECT_NE(std::string::npos, full.find("P      " + VmPath("c") + ": PROTECTED  VERIFY \n")) << full;
   EXPECT_NE(std::string::npos, full.find("P      " + VmPath("a") + ":  UNPROTECTED  \n")) << full;

   // A brief dump keeps the list's state and the pending changes only.
   const std::string brief = DumpOf(*datastore, DumpStateChange::ISOLATION);
   EXPECT_EQ(std::string::npos, brief.find("mountHosts:"));
   EXPECT_EQ(std::string::npos, brief.find("protectedList:"));
   EXPECT_EQ(std::string::npos, brief.find("ioError="));
   EXPECT_NE(std::string::npos, brief.find("ioCount=0"));
   EXPECT_NE(std::string::npos, brief.find(": PROTECTED  VERIFY \n"));
}


// The cluster manager's section lists every datastore's block under its heading.
class ClusterManagerDatastoreDump : public ClusterManagerTest::DatastoreManagerFixture {};

TEST_F(ClusterManagerDatastoreDump, EachDatastoreDumpsUnderTheHeading)
{
   Process(ClusterManagerTest::MakeDsNotification({{"ds1", 2, true, ""}, {"ds2", 2, false, ""}}, true));
   Ref<Lattix::StringWriter> text = Lattix::CreateStringWriter();
   Ref<DumpStateChange> record(new DumpStateChange);
   record->writer = text.Get();
   record->reason = DumpStateChange::FAILOVER_END;
   std::vector<Ref<DumpStateChange>> records{record};
   Ref<Ivex::Notifications::Notification<DumpStateChange>> notification(
      new Ivex::Notifications::Notification<DumpStateChange>(records.begin(), records.end()));
   manager_->Handle(notification.Get());
   const std::string dump = text->GetString();
   EXPECT_NE(std::string::npos, dump.find("   Datastores (2):\n"
                                          "      Datastore @ path /ulmo/volumes/ds1\n"
                                          "         locked=false acquiring=false release=false"))
      << dump;
   EXPECT_NE(std::string::npos, dump.find("      Datastore @ path /ulmo/volumes/ds2\n")) << dump;
}

} // namespace
