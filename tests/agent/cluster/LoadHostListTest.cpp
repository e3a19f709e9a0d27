#include "agent/cluster/LoadHostList.h"

#include <errno.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/cluster/ClusterLog.h"
#include "common/InstallPaths.h"
#include "common/YoxXml.h"
#include "plexo/schema/Pandl/ivex.h"
#include "tests/agent/cluster/ConfigurationFormText.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/HostListFile.h"
#include "tests/support/TempDir.h"

namespace {

using Ivex::Cluster::ClusterHostInfo;
using Ivex::Cluster::ClusterHostList;
using Ivex::Cluster::ClusterPersistence;
using Lattix::Ref;
using OvoTest::MakeHostInfo;
using OvoTest::MakeHostList;

class LoadHostListTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      OvoTest::CommonTestApp::Get();
      OvoTest::StartApiTypes();
   }

   LoadHostListTest() : savedRoot_(GetInstallPath("")) { SetInstallRoot(directory_.Path()); }
   ~LoadHostListTest() override { SetInstallRoot(savedRoot_); }

   static Ref<Ivex::HostList> ThreeHosts()
   {
      return MakeHostList("fd-42", 7,
                          {MakeHostInfo("host-1", "11:AA", {"198.18.1.1"}), MakeHostInfo("host-2", "22:BB", {"198.18.1.2"}),
                           MakeHostInfo("host-3", "33:CC", {"198.18.1.3", "198.18.2.3"})});
   }

   OvoTest::RaisedLogLevel clusterLevel_{Ivex::Cluster::GetClusterLogger(), Lattix::Service::LOG_TRIVIA};
   OvoTest::TempDir directory_;
   std::string savedRoot_;
   Ref<ClusterPersistence> persistence_{new ClusterPersistence};
};

TEST_F(LoadHostListTest, TheFileTheAgentWritesGivesTheOwnIdAndTheList)
{
   Ref<Ivex::HostList> written = ThreeHosts();
   const std::string serialized = Yox::SerializeObjectToXml(written.Get());
   directory_.Write("hostlist", OvoTest::HostListFileText("host-2", written.Get()));
   OvoTest::CapturedLog log;
   std::string hostId;
   Ref<ClusterHostList> list;
   bool found = false;
   int32_t ioError = -1;

   Ivex::Cluster::LoadHostList(*persistence_, "hostlist", hostId, list, found, ioError);

   ASSERT_TRUE(found) << log.Text();
   EXPECT_EQ(0, ioError);
   EXPECT_EQ("host-2", hostId);
   EXPECT_NE(std::string::npos, log.Text().find("Local host id is host-2"));
   ASSERT_TRUE(list);
   EXPECT_TRUE(written->Equals(list->GetHostList(), false));
   EXPECT_EQ(7, list->GetVersion());
   EXPECT_EQ("fd-42", list->GetFaultDomainId());
   EXPECT_EQ(3u, list->GetHosts().size());
   EXPECT_EQ((ClusterHostList::ThumbprintSet{"11:AA", "22:BB", "33:CC"}), list->GetThumbprints());
   Ref<ClusterHostInfo> host;
   ASSERT_TRUE(list->FindHost("host-3", host));
   EXPECT_EQ(2u, host->GetAddresses().size());
   // What a fetching peer is sent: the list as stored, without the id line.
   EXPECT_EQ(serialized, list->GetData()->ToText());
}

TEST_F(LoadHostListTest, AValueThatDoesNotReadWholeIsNotFound)
{
   Ref<Ivex::KvStore> store(Ivex::KvStore::Create());
   store->SetFaultDomainId("fd-42");
   store->SetVersion(3);
   // A configuration-form text whose array does not fit its type reads as no object.
   const std::string noObject =
      "<ConfigRoot><val><_type>ivex.HostList</_type><faultDomainId>d</faultDomainId><version>1</version>"
      "<host><_type>string[]</_type><_length>1</_length><e>x</e></host></val></ConfigRoot>";
   // The same form gives a null host entry back as null.
   Ref<Ivex::HostList> withEmptyEntry = ThreeHosts();
   withEmptyEntry->GetHosts()->Append(nullptr);
   struct Case {
      const char* name;
      std::string contents;
      std::string hostId;  // "before" when the caller's value must stay
      std::string line;
   };
   const std::vector<Case> cases = {
      {"blank", " \n\t\n", "before", "Error reading host id while reading host list"},
      {"id only", "host-1\n", "host-1", "Missing host list"},
      {"id and blanks", "  host-1 \n \n ", "host-1", "Missing host list"},
      {"text that is no object", "host-1\n<ivex.HostList", "host-1", "Couldn't deserialize: "},
      {"another type", "host-1\n" + Yox::SerializeObjectToXml(store.Get()), "host-1", "Couldn't deserialize: "},
      {"no object", "host-1\n" + noObject, "host-1", "Host list deserialization failed"},
      {"an empty host entry", "host-1\n" + OvoTest::ConfigurationFormText(withEmptyEntry.Get()), "host-1",
       "Host list with an empty host entry refused"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      directory_.Write("hostlist", c.contents);
      OvoTest::CapturedLog log;
      std::string hostId = "before";
      Ref<ClusterHostList> kept = ClusterHostList::Create(Ref<Ivex::HostList>(Ivex::HostList::Create()).Get(), "");
      Ref<ClusterHostList> hostList = kept;
      bool found = true;
      int32_t ioError = -1;

      Ivex::Cluster::LoadHostList(*persistence_, "hostlist", hostId, hostList, found, ioError);

      EXPECT_FALSE(found);
      EXPECT_EQ(0, ioError);
      EXPECT_EQ(kept.Get(), hostList.Get());
      EXPECT_EQ(c.hostId, hostId);
      EXPECT_NE(std::string::npos, log.Text().find(c.line)) << log.Text();
   }
}

TEST_F(LoadHostListTest, AtStartUpAMissingOrUnreadableListGivesAnEmptyOne)
{
   struct Case {
      const char* name;
      bool unreadable;
      int32_t ioError;
      std::vector<std::string> lines;
   };
   const std::vector<Case> cases = {
      {"missing", false, 0,
       {"Couldn't open host list file hostlist", "Failed to read host file (ioError 0): Starting with NULL hostlist"}},
      {"unreadable", true, EISDIR,
       {"Couldn't open host list file hostlist", "Failed to read host file (ioError 21): Starting with NULL hostlist",
        "Got IO Error 21 reading host list - going to Uninitialized"}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      if (c.unreadable) {
         ASSERT_EQ(0, mkdir(directory_.File("hostlist").c_str(), 0700));
      }
      OvoTest::CapturedLog log;
      std::string hostId;
      Ref<ClusterHostList> list;
      int32_t ioError = -1;

      Ivex::Cluster::LoadStartupHostList(*persistence_, hostId, list, ioError);

      EXPECT_EQ(c.ioError, ioError);
      EXPECT_EQ("", hostId);
      ASSERT_TRUE(list);
      EXPECT_EQ(0, list->GetVersion());
      EXPECT_EQ("", list->GetFaultDomainId());
      EXPECT_TRUE(list->GetHosts().empty());
      EXPECT_EQ(0u, list->GetData()->GetLength());
      for (const std::string& line : c.lines) {
         EXPECT_NE(std::string::npos, log.Text().find(line)) << line << "\n" << log.Text();
      }
      if (!c.unreadable) {
         EXPECT_EQ(std::string::npos, log.Text().find("Got IO Error")) << log.Text();
      }
   }
}

TEST_F(LoadHostListTest, AtStartUpAStoredListIsKept)
{
   directory_.Write("hostlist", OvoTest::HostListFileText("host-1", ThreeHosts().Get()));
   OvoTest::CapturedLog log;
   std::string hostId;
   Ref<ClusterHostList> list;
   int32_t ioError = -1;

   Ivex::Cluster::LoadStartupHostList(*persistence_, hostId, list, ioError);

   EXPECT_EQ(0, ioError);
   EXPECT_EQ("host-1", hostId);
   ASSERT_TRUE(list);
   EXPECT_EQ(7, list->GetVersion());
   EXPECT_EQ(std::string::npos, log.Text().find("Starting with NULL hostlist")) << log.Text();
}

} // namespace
