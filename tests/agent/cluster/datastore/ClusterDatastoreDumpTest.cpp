/*
 * Pins the text that a datastore writes into a state dump, by comparing or searching the string
 * gathered in an in-memory writer. The reason in the dump record picks how much is written: USER
 * gives the long form, while failover start, partition and isolation are checked for a shorter
 * one. Each test first brings a datastore into some state, through its setters or a prepared
 * protected list, and then dumps it. Searches that include the line prefix and line end also pin
 * indentation and field order. The last test sends such a record through the cluster manager and
 * finds the datastore blocks nested in its section.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "agent/notifications/DumpStateChange.h"
#include "lattix/main/StringWriter.h"
#include "agent/cluster/ClusterManagerImpl.h"
#include "agent/notifications/Notification.h"
#include "common/YoxClock.h"
#include "common/YoxConfig.h"
#include "tests/agent/cluster/ClusterManagerDatastoreTestSupport.h"
#include "tests/agent/cluster/datastore/DatastoreFixture.h"

namespace {

using Ivex::Cluster::ClusterDatastore;
using Ivex::Notifications::DumpStateChange;
using Lattix::Ref;

class DatastoreDumpTest : public OvoTest::DatastoreFixture {
protected:
   // The prefix "P" makes the datastore's own indentation visible: in "P   locked=" the three
   // blanks come from the datastore, not from the caller. The string is read from the writer after
   // the dump, so each call returns one complete dump and nothing from an earlier one.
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

// Compares the whole string, so an extra line in the brief form of an idle datastore fails here,
// which the searches in the other tests would not notice.
TEST_F(DatastoreDumpTest, ABriefDumpOfAQuietDatastoreIsTwoLines)
{
   Ref<ClusterDatastore> datastore = Make();
   EXPECT_EQ("PDatastore @ path " + root.Path() + "\nP   locked=false acquiring=false release=false\n",
             DumpOf(*datastore, DumpStateChange::FAILOVER_START));
   // A brief dump leaves the last try time out until one is set, and then adds it at the end of
   // the locked line. The full dump in the next test prints the field even at 0.
   datastore->SetLastAcquireTryTime(77);
   EXPECT_NE(std::string::npos, DumpOf(*datastore, DumpStateChange::PARTITION).find(" lastAcquireTryTime=77\n"));
}

TEST_F(DatastoreDumpTest, AFullDumpShowsHostsListAndPendingChanges)
{
   Ref<ClusterDatastore> datastore = Make();
   datastore->SetMountedLocally(true, true);
   // The index in the dump is the position in this list: a stands first and gets index=0, b stands
   // third and gets index=2.
   Ref<ProtectedListInfo> list = MakeList({VmPath("a"), "", VmPath("b")}, 5);
   list->path = AgentDirectory() + "/protectedlist";
   datastore->InstallProtectedListForTest(list);
   {
      // Pending changes are queued with the datastore lock held. The block ends before the first
      // dump, so the dumps run without this thread still holding it.
      YoxMutex::ScopedLock hold(datastore->GetDatastoreLock());
      // One change of each kind, which the protectUpdateMap section must tell apart: c is printed
      // as PROTECTED with its VERIFY flag, a as UNPROTECTED with no flag. The path a is both in
      // the installed list and queued to leave it.
      datastore->AddPendingProtect(VmPath("c"), 6, VmProtectionChange::kVerify, nullptr);
      datastore->QueueUnprotect(VmPath("a"), 6);
   }
   const std::string full = DumpOf(*datastore, DumpStateChange::USER);
   // Each line is searched on its own, so the table fixes the wording and indentation of the lines
   // but not their order.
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

// The lines that show only in some states: the Lodex type, the slaves the I/O
// went through, the mount hosts, the proxy relation, the tracked change sets
// and the Lodex metadata.
TEST_F(DatastoreDumpTest, EachStateShowsItsLines)
{
   const std::string vmA = VmPath("a");
   const std::string vmB = VmPath("b");
   OvoTest::DatastoreSlaves slaves;
   Ref<OvoTest::CapturingConnection> master(new OvoTest::CapturingConnection);
   master->SetPeerName("host-master");
   // Expected further down as host-b's ioFailTime. It is read before the datastore records the
   // failure, so the clock must give the same value at both moments.
   const std::string failTime = std::to_string(GetYoxClock()->GetMonotonicTimeMicros());
   // One state with the dump reason and settings it is seen under. The make function runs inside
   // the loop, after the settings are in place; shown texts must all appear and hidden ones must
   // all be absent.
   struct Case {
      const char* what;
      int32_t reason;
      bool vrek;
      bool dumpLodexMetadata;
      std::function<Ref<ClusterDatastore>()> make;
      std::vector<std::string> shown;
      std::vector<std::string> hidden;
   };
   // The hidden texts keep neighbouring cases apart: the slave proxy must not print the master
   // line, nor the master proxy the slave line. Change sets are printed when the list is marked
   // reported; the third case fills protectedChangeSet without that mark and expects no
   // "ChangeSet:" at all. The two last cases differ only in the metadata setting.
   const Case cases[] = {
      {"I/O through two slaves", DumpStateChange::USER, false, false,
       [&]() {
          Ref<ClusterDatastore> datastore = Make();
          datastore->SetMountedLocally(true, false);
          datastore->AddMountHost(slaves.Make("host-a"), true);
          datastore->AddMountHost(slaves.Make("host-b"), true);
          // Held until the lambda returns, so the I/O results and the busy flag are set under the
          // lock and the dump starts after its release.
          YoxMutex::ScopedLock hold(datastore->GetDatastoreLock());
          datastore->RecordIoResult(0, datastore->FindMountHost("host-a").Get());
          // EIO is 5 on Linux, which gives the "ioErr 5" on host-b's line. Success through host-a
          // and failure through host-b also fill the _ioSuccessSlave and _ioFailSlave line.
          datastore->RecordIoResult(EIO, datastore->FindMountHost("host-b").Get());
          datastore->FindMountHost("host-b")->hbCheckInProgress = true;
          return datastore;
       },
       {"P    _ioFailSlave=host-b _ioSuccessSlave=host-a\n", "P      Mounted locally: accessible=false\n",
        "P      __localhost__(n/a): hbCheckInProgress false isAccessible false ioFailTime 0 ioErr 0\n",
        "P      host-a(127.0.0.1): hbCheckInProgress false isAccessible true ioFailTime 0 ioErr 0\n",
        "P      host-b(127.0.0.1): hbCheckInProgress true isAccessible true ioFailTime " + failTime + " ioErr 5\n"},
       {"LodexDsType=", "protected list @ "}},
      {"proxied through a slave, changes tracked", DumpStateChange::FAILOVER_START, false, false,
       [&]() {
          Ref<ClusterDatastore> datastore = Make();
          Ref<ProtectedListInfo> list = MakeList({vmA}, 3);
          list->reported = true;
          list->protectedChangeSet = {vmA};
          list->unprotectedChangeSet = {vmB};
          datastore->InstallProtectedListForTest(list, slaves.Make("host-p"));
          return datastore;
       },
       {"P      ioCount=0 trackingProtectionChanges=true\nP      Proxying datastore through slave host-p\n",
        "P      protectedChangeSet:\nP         " + vmA + "\n",
        "P      unprotectedChangeSet:\nP         " + vmB + "\n"},
       {"for master", "mountHosts:", "protectedList:"}},
      {"held for a master, changes not tracked", DumpStateChange::ISOLATION, false, false,
       [&]() {
          Ref<ClusterDatastore> datastore = Make();
          std::string path;
          EXPECT_EQ(0, datastore->BeginRemoteAcquire(4, false, false, master.Get(), path));
          Ref<ProtectedListInfo> list = MakeList({vmA}, 3);
          list->protectedChangeSet = {vmA};
          datastore->InstallProtectedListForTest(list);
          return datastore;
       },
       {"P      Proxying datastore for master host-master\n"}, {"through slave", "ChangeSet:"}},
      {"Lodex metadata shown", DumpStateChange::FAILOVER_END, true, true, [&]() { return Make(4, 2); },
       {"P   LodexDsType=2\n", "P   Lodex Datastore VM Metadata " + root.Path() + "\nP      VM " + vmA +
                                  " version:9, generation:0\n"},
       {}},
      {"Lodex metadata not asked for", DumpStateChange::FAILOVER_END, true, false, [&]() { return Make(4, 2); },
       {"P   LodexDsType=2\n"}, {"Metadata"}},
   };
   // What the host agent holds for the datastore: one record of this cluster.
   Ivex::Cluster::LodexMetadataResult record;
   record.key = "[]" + vmA;
   // The 9 comes back in the dump as "version:9" and the 0 after it fits "generation:0". The fault
   // domain id is taken from the manager, so the record belongs to the cluster under test.
   record.text = std::string("1 ") + manager.faultDomainId + " 9 0 0 0 0";
   manager.metadataResults = {record};
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      manager.vrekEnabled = c.vrek;
      YoxConfig::SetString("ovo.dumpLodexMetadata", c.dumpLodexMetadata ? "true" : "false");
      // The Ref returned by make is a temporary that lives to the end of this full expression, so
      // the datastore outlasts the dump made from it.
      const std::string dump = DumpOf(*c.make(), c.reason);
      for (const std::string& line : c.shown) {
         EXPECT_NE(std::string::npos, dump.find(line)) << line << "\n" << dump;
      }
      for (const std::string& text : c.hidden) {
         EXPECT_EQ(std::string::npos, dump.find(text)) << text << "\n" << dump;
      }
   }
   // The setting is written through a static call and outlives the fixture, so it is put back for
   // the tests that run after this one.
   YoxConfig::SetString("ovo.dumpLodexMetadata", "false");
}


// The cluster manager's section lists every datastore's block under its heading.
class ClusterManagerDatastoreDump : public ClusterManagerTest::DatastoreManagerFixture {};

TEST_F(ClusterManagerDatastoreDump, EachDatastoreDumpsUnderTheHeading)
{
   // Two datastores arrive in one notification, which is what the count in "Datastores (2)"
   // reflects.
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
   // Heading and first block are searched as one string, so ds1 must follow the heading directly.
   // The manager passes six blanks as the prefix, and the datastore adds its own three, which puts
   // "locked=" after nine. ds2 is searched apart, since ds1's block may go on after the part shown
   // here.
   EXPECT_NE(std::string::npos, dump.find("   Datastores (2):\n"
                                          "      Datastore @ path /ulmo/volumes/ds1\n"
                                          "         locked=false acquiring=false release=false"))
      << dump;
   EXPECT_NE(std::string::npos, dump.find("      Datastore @ path /ulmo/volumes/ds2\n")) << dump;
}

} // namespace
