#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/cluster/ClusterLog.h"
#include "agent/cluster/persistence/ClusterPersistence.h"
#include "agent/cluster/persistence/OVOCompression.h"
#include "agent/common/OvoConfigStore.h"
#include "tests/agent/cluster/persistence/PersistenceTestSupport.h"
#include "tests/agent/common/fakestore/FakeStoreControl.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/TestEvent.h"

namespace {

using Ivex::Cluster::ClusterPersistence;
using Ivex::Cluster::OVOData;
using Lattix::Ref;

// The persistence over a host configuration store bound to the fake library.
class ClusterPersistenceStoreTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { OvoTest::CommonTestApp::Get(); }

   void SetUp() override
   {
      control_ = std::make_unique<FakeStore::Control>(OVO_FAKE_STORE_LIBRARY, records_.Path());
      control_->WriteUser("ovo", {{"host_timeout", FakeStore::Long(17)}});
      OvoConfigStore::Settings settings;
      settings.libraryPath = OVO_FAKE_STORE_LIBRARY;
      settings.zebLibraryPath = OVO_FAKE_STORE_ZEB_LIBRARY;
      settings.configDirectory = records_.Path() + "/";
      store_ = std::make_unique<OvoConfigStore>(settings, true);
      persistence_->SetConfigStore(store_.get());
   }

   void TearDown() override
   {
      persistence_ = nullptr;
      store_.reset();
      EXPECT_EQ(0, control_->LiveHandles()) << "a store or record handle was never released";
      EXPECT_EQ(0, control_->BadHandles()) << "a handle was released twice or used after its release";
   }

   int32_t Store(int32_t type, const std::string& name, int64_t version, const Ref<OVOData>& data)
   {
      OvoTest::TestEvent done;
      int32_t seen = -1;
      persistence_->QueueStore(type, name, version, data, [&](int32_t, int64_t, int32_t result) {
         seen = result;
         done.Raise();
      });
      EXPECT_TRUE(done.WaitFor());
      return seen;
   }

   OvoTest::RaisedLogLevel clusterLevel_{Ivex::Cluster::GetClusterLogger(), Lattix::Service::LOG_TRIVIA};
   OvoTest::ConfigurationDirectory configuration_;
   OvoTest::TempDir records_;
   std::unique_ptr<FakeStore::Control> control_;
   std::unique_ptr<OvoConfigStore> store_;
   OvoTest::StandinManager manager_;
   Ref<ClusterPersistence> persistence_{new ClusterPersistence(&manager_, 2)};
};

TEST_F(ClusterPersistenceStoreTest, ObjectsGoToTheirRecordsAndTheKeyValueStoreNowhere)
{
   ASSERT_TRUE(store_->IsEnabled());
   const std::string config = "<ConfigInfoEx><version>4</version></ConfigInfoEx>";
   const std::string hostList = "host-1\n<HostList/>";
   Ref<OVOData> compressed;
   ASSERT_TRUE(Ivex::Cluster::CompressText(config, compressed));
   const std::string blob = OvoTest::LittleEndian<uint32_t>(static_cast<uint32_t>(config.size())) + compressed->ToText();
   OvoTest::CapturedLog log;

   EXPECT_EQ(0, Store(1, "clusterconfig", 4, compressed));
   EXPECT_EQ(0, Store(2, "vmmetadata", 4, compressed));
   EXPECT_EQ(0, Store(0, "hostlist", 4, new OVOData(hostList.data(), static_cast<uint32_t>(hostList.size()), false, 0)));
   EXPECT_EQ(0, Store(3, "kvstore", 4, compressed));

   FakeStore::Record record;
   ASSERT_TRUE(control_->ReadUser("cluster_data", record));
   EXPECT_EQ(blob, record["blob"].bytes);
   ASSERT_TRUE(control_->ReadUser("vm_metadata", record));
   EXPECT_EQ(blob, record["blob"].bytes);
   ASSERT_TRUE(control_->ReadUser("host_list", record));
   EXPECT_EQ(hostList, record["data"].bytes);
   for (const char* name : {"clusterconfig", "vmmetadata", "hostlist", "kvstore", "kvstore_"}) {
      EXPECT_NE(0, access(configuration_.Directory().File(name).c_str(), F_OK)) << name;
   }
   EXPECT_NE(std::string::npos, log.Text().find("Skip writing to ConfigStore for type=kv-store.")) << log.Text();
   EXPECT_NE(std::string::npos,
             log.Text().find("Wrote blob of length=" + std::to_string(blob.size()) + " to CLUSTER_CONFIG store."))
      << log.Text();

   // Read back as the loaders read them.
   bool found = false;
   Ref<OVOData> data;
   persistence_->ReadFromConfigStore(1, true, found, data);
   ASSERT_TRUE(found);
   std::string text;
   ASSERT_TRUE(Ivex::Cluster::UncompressText(*data, text));
   EXPECT_EQ(config, text);
   persistence_->ReadFromConfigStore(0, false, found, data);
   ASSERT_TRUE(found);
   EXPECT_EQ(hostList, data->ToText());
   EXPECT_FALSE(data->IsCompressed());
   persistence_->ReadFromConfigStore(3, true, found, data);
   EXPECT_FALSE(found);
   EXPECT_NE(std::string::npos, log.Text().find("Type=kv-store is not supported.")) << log.Text();
}

TEST_F(ClusterPersistenceStoreTest, AValueTooShortForAStreamOrAFailedWriteIsNoValue)
{
   struct Case {
      int32_t type;
      std::string value;
      bool found;
      std::string data;
   };
   // Four bytes or fewer hold no value of any type, compressed or not.
   const std::vector<Case> cases = {
      {2, "", false, ""},
      {2, "\x05", false, ""},
      {2, std::string("\x05\x00\x00\x00", 4), false, ""},
      {2, std::string("\x05\x00\x00\x00x", 5), true, "x"},
      {0, "", false, ""},
      {0, "h", false, ""},
      {0, "h\n<x", false, ""},
      {0, "h\n<x>", true, "h\n<x>"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.type) + " of " + std::to_string(c.value.size()) + " bytes");
      if (c.type == 0) {
         ASSERT_TRUE(store_->WriteHostList(c.value));
      } else {
         ASSERT_TRUE(store_->WriteVmMetadata(c.value.data(), static_cast<uint32_t>(c.value.size())));
      }
      OvoTest::CapturedLog log;
      bool found = !c.found;
      Ref<OVOData> data;
      persistence_->ReadFromConfigStore(c.type, c.type != 0, found, data);
      EXPECT_EQ(c.found, found);
      if (found) {
         EXPECT_EQ(c.data, data->ToText());
         EXPECT_EQ(c.type != 0 ? 5u : 0u, data->GetUncompressedLength());
      } else if (!c.value.empty()) {
         EXPECT_NE(std::string::npos, log.Text().find("holds no value.")) << log.Text();
      }
   }
   // A store write that fails completes with 1 and is no file error.
   control_->Fail("Update", 3);
   Ref<OVOData> compressed;
   ASSERT_TRUE(Ivex::Cluster::CompressText("config", compressed));
   EXPECT_EQ(1, Store(1, "clusterconfig", 5, compressed));
   EXPECT_EQ(0, persistence_->GetIOError());
}

} // namespace
