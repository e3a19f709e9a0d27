#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "agent/cluster/ClusterHostList.h"
#include "agent/cluster/ClusterLog.h"
#include "agent/cluster/LoadHostList.h"
#include "agent/cluster/datastore/ClusterFileIO.h"
#include "agent/cluster/persistence/ClusterPersistence.h"
#include "agent/cluster/persistence/OVOCompression.h"
#include "tests/agent/cluster/persistence/PersistenceTestSupport.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/HostListFile.h"
#include "tests/support/YoxThreadContext.h"
#include "tests/support/clusterfiles/CrashPoints.h"

// Every crash point of a store of the four persisted objects, read back as
// the agent loads them at start-up.

namespace {

using Ivex::Cluster::ClusterPersistence;
using Ivex::Cluster::OVOData;
using Lattix::Ref;
namespace Files = OvoTest::ClusterFiles;

// The cluster manager's part: each store runs at once on the calling thread.
class InlineManager final : public Ivex::Cluster::PersistenceManager {
public:
   void QueueRetryIo(bool, const std::string&, const std::function<void()>& item) override { item(); }
   void GetMaster(Ref<Ivex::Cluster::MasterConnection>& out) override { out = nullptr; }
   bool GetHostInfo(const std::string&, Ref<Ivex::HostInfo>&) override { return false; }
};

// Text that deflate cannot shrink much, so that a stored value spans sectors.
std::string Noise(size_t length, uint32_t seed)
{
   std::mt19937 random(seed);
   std::string text(length, ' ');
   for (char& each : text) {
      each = static_cast<char>('!' + random() % 90);
   }
   return text;
}

std::string HostListText(int64_t version, int hosts)
{
   std::vector<Ref<Ivex::HostInfo>> infos;
   for (int i = 1; i <= hosts; ++i) {
      infos.push_back(OvoTest::MakeHostInfo("host-" + std::to_string(i), "thumb-" + std::to_string(i),
                                            {"10.0.0." + std::to_string(i)}));
   }
   return OvoTest::HostListFileText("host-1", OvoTest::MakeHostList("fd-1", version, infos).Get());
}

class PersistenceCrashPointTest : private Files::MemoryTemporaryDirectories, public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      OvoTest::CommonTestApp::Get();
      OvoTest::StartApiTypes();
   }
   PersistenceCrashPointTest()
   {
      Restore();
      Ivex::Cluster::ClusterFileIO::Create();
   }

   // What the start-up load makes of the file: the host list as the cluster
   // manager takes it, another object as the text it uncompresses to.
   std::string Load(int32_t type, const std::string& name)
   {
      if (type == ClusterPersistence::HOSTLIST) {
         std::string hostId;
         Ref<Ivex::Cluster::ClusterHostList> list;
         bool found = false;
         int32_t error = 0;
         Ivex::Cluster::LoadHostList(*persistence_, name, hostId, list, found, error);
         if (!found) {
            return "not found, error " + std::to_string(error);
         }
         return "host list of " + hostId + " version " + std::to_string(list->GetHostList()->GetVersion()) +
                " with " + std::to_string(list->GetHostList()->GetHosts()->GetLength()) + " hosts";
      }
      bool found = false;
      int32_t error = 0;
      Ref<OVOData> data;
      persistence_->ReadFromFile(name, true, found, error, data);
      std::string text;
      if (!found) {
         return "not found, error " + std::to_string(error);
      }
      if (!Ivex::Cluster::UncompressText(*data, text)) {
         return "does not uncompress";
      }
      return std::to_string(text.size()) + " bytes beginning " + text.substr(0, 12);
   }

   void Store(int32_t type, const std::string& name, int64_t version, const std::string& text,
              Files::WriteRecorder* recorder)
   {
      Ref<OVOData> data;
      if (type == ClusterPersistence::HOSTLIST) {
         data = new OVOData(text.data(), static_cast<uint32_t>(text.size()), false, 0);
      } else {
         ASSERT_TRUE(Ivex::Cluster::CompressText(text, data));
      }
      persistence_->QueueStore(type, name, version, data, [recorder](int32_t, int64_t, int32_t result) {
         if (recorder != nullptr && result == 0) {
            recorder->Mark(Files::kReported);
         }
      });
   }

   OvoTest::RaisedLogLevel quiet_{Ivex::Cluster::GetClusterLogger(), Lattix::Service::LOG_PANIC};
   OvoTest::ConfigurationDirectory configuration_;
   InlineManager manager_;
   Ref<ClusterPersistence> persistence_{new ClusterPersistence(&manager_, 2)};
};

TEST_F(PersistenceCrashPointTest, AStoredObjectReadsAsTheOldOrTheNewAndAsTheNewOnceReported)
{
   struct Case {
      const char* kind;
      int32_t type;
      const char* name;
      std::string before;
      std::string after;
   };
   const Case cases[] = {
      {"host list", ClusterPersistence::HOSTLIST, "hostlist", HostListText(3, 2), HostListText(4, 12)},
      {"cluster configuration", ClusterPersistence::CLUSTER_CONFIG, "clusterconfig", Noise(900, 1), Noise(1400, 2)},
      {"VM metadata", ClusterPersistence::VM_METADATA, "vmmetadata", Noise(2000, 3), Noise(700, 4)},
      {"key-value store", ClusterPersistence::KV_STORE, "kvstore", Noise(600, 5), Noise(1600, 6)},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.kind);
      Store(c.type, c.name, 1, c.before, nullptr);
      Files::WriteRecorder recorder(configuration_.Directory().Path());
      ASSERT_TRUE(recorder.Record([&] {
         OvoTest::YoxThreadContext context;
         Store(c.type, c.name, 2, c.after, &recorder);
      })) << "this kernel refuses the seccomp listener";
      Files::CrashCheck<std::string> check;
      check.kind = c.kind;
      const std::string name = c.name;
      check.relevant = [name](const std::string& each) { return each == name; };
      check.read = [&] { return Load(c.type, c.name); };
      check.text = [](const std::string& text) { return text; };
      const Files::CrashReport report = Files::CheckCrashStates(recorder, check);
      std::cout << "[ crash    ] " << report.Summary() << std::endl;
      EXPECT_TRUE(report.unmodelled.empty()) << report.Details();
      EXPECT_EQ(0u, report.wrong) << report.Details();
   }
}

} // namespace
