#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/inventory/hal/HalDatastore.h"
#include "agent/inventory/hal/HalDatastoreSystem.h"
#include "agent/inventory/hal/HalFunctions.h"
#include "agent/inventory/hal/HalHostMonitor.h"
#include "agent/inventory/hal/HalResourcePool.h"
#include "agent/inventory/hal/HalVmMetadataManager.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "tests/agent/inventory/hal/HalConnectionFixture.h"

namespace {

using HalTest::ReadOf;
using HalTest::RefOf;
using Lattix::Ref;
using Plexo::Core::PropertyCollector;
using Updates = OvoHalPropertyListener::ObjectUpdates;

class FixedVrekMonitor : public Ivex::HalHostMonitor {
public:
   explicit FixedVrekMonitor(bool supported) : supported_(supported) {}
   bool IsVrekSupportedHost() override { return supported_; }

private:
   bool supported_;
};

std::vector<std::string> PathsOf(PropertyCollector::FilterSpec* spec)
{
   std::vector<std::string> paths;
   Plexo::Array<Plexo::PropertyPath>* set = spec->GetPropSet()->GetAt(0)->GetPathSet();
   for (int32_t i = 0; i < set->GetLength(); ++i) {
      paths.push_back(set->GetAt(i));
   }
   return paths;
}

Ref<Zeb::Datastore::HostMount> MakeMount(const std::string& host, const std::string& path)
{
   Ref<Zeb::Datastore::HostMount> mount(Zeb::Datastore::HostMount::Create());
   mount->SetKey(RefOf<Zeb::HostSystem>(host).Get());
   Ref<Zeb::Host::MountInfo> info(Zeb::Host::MountInfo::Create());
   info->SetPath(path);
   info->SetAccessMode("readWrite");
   mount->SetMountInfo(info.Get());
   return mount;
}

class HalDatastoreTest : public HalTest::HalConnectionTest {
protected:
   void TearDown() override
   {
      Ivex::HalHostMonitor::SetInstance(nullptr);
      HalConnectionTest::TearDown();
   }

   Ref<Plexo::MoRef> datastore_ = RefOf<Zeb::Datastore>("datastore-12");
};

TEST_F(HalDatastoreTest, TheDatastoreFilterAsksForInfoOnlyFromVrekHosts)
{
   struct Case {
      bool vrek;
      std::vector<std::string> paths;
   };
   const std::vector<Case> cases = {
      {false, {"summary.name", "summary.accessible", "host"}},
      {true, {"summary.name", "summary.accessible", "host", "info"}},
   };
   for (const Case& entry : cases) {
      FixedVrekMonitor monitor(entry.vrek);
      Ivex::HalHostMonitor::SetInstance(&monitor);
      Ref<PropertyCollector::FilterSpec> spec;
      HalDatastore::GetListener()->GetFilterSpec(spec);
      Ivex::HalHostMonitor::SetInstance(nullptr);
      ASSERT_TRUE(spec);
      EXPECT_EQ(entry.paths, PathsOf(spec.Get())) << entry.vrek;
      PropertyCollector::PropertySpec* property = spec->GetPropSet()->GetAt(0);
      EXPECT_EQ("Datastore", property->GetTypeField());
      EXPECT_FALSE(property->GetAll());
      ASSERT_EQ(1, spec->GetObjectSet()->GetLength());
      PropertyCollector::ObjectSpec* object = spec->GetObjectSet()->GetAt(0);
      EXPECT_EQ("host-9", object->GetObj()->GetId());
      EXPECT_TRUE(object->GetSkip());
      ASSERT_EQ(1, object->GetSelectSet()->GetLength());
      auto* traversal = dynamic_cast<PropertyCollector::TraversalSpec*>(object->GetSelectSet()->GetAt(0));
      ASSERT_NE(nullptr, traversal);
      EXPECT_EQ("datastore", traversal->GetName());
      EXPECT_EQ("HostSystem", traversal->GetTypeField());
      EXPECT_EQ("datastore", traversal->GetPath());
      EXPECT_FALSE(traversal->GetSkip());
      EXPECT_TRUE(!traversal->IsSetSelectSet() || traversal->GetSelectSet()->GetLength() == 0);
   }
   EXPECT_FALSE(HalDatastore::GetListener()->WantsPartialUpdates());
}

TEST_F(HalDatastoreTest, ThePoolFilterFollowsTheRootPoolsReservations)
{
   Ref<PropertyCollector::FilterSpec> spec;
   HalResourcePool::GetListener()->GetFilterSpec(spec);
   ASSERT_TRUE(spec);
   EXPECT_EQ(std::vector<std::string>({"summary.runtime.cpu.reservationUsedForVm", "summary.runtime.cpu.unreservedForVm",
                                       "summary.runtime.memory.reservationUsedForVm",
                                       "summary.runtime.memory.unreservedForVm"}),
             PathsOf(spec.Get()));
   PropertyCollector::PropertySpec* property = spec->GetPropSet()->GetAt(0);
   EXPECT_EQ("ResourcePool", property->GetTypeField());
   EXPECT_FALSE(property->GetAll());
   ASSERT_EQ(1, spec->GetObjectSet()->GetLength());
   PropertyCollector::ObjectSpec* object = spec->GetObjectSet()->GetAt(0);
   EXPECT_EQ("resgroup-1", object->GetObj()->GetId());
   EXPECT_EQ(Zeb::ResourcePool::GetStaticType(), object->GetObj()->GetManagedType());
   EXPECT_FALSE(object->GetSkip());
   EXPECT_TRUE(!object->IsSetSelectSet() || object->GetSelectSet()->GetLength() == 0);
   EXPECT_FALSE(HalResourcePool::GetListener()->WantsPartialUpdates());
}

TEST_F(HalDatastoreTest, BothListenersHandTheBatchOnAsItCame)
{
   std::vector<Updates*> seen;
   Ref<HalDatastore> datastores(new HalDatastore([&](Updates* updates) { seen.push_back(updates); }));
   Ref<HalResourcePool> pool(new HalResourcePool([&](Updates* updates) { seen.push_back(updates); }));
   Ref<Updates> batch(Updates::Create());
   Ref<PropertyCollector::ObjectUpdate> update(PropertyCollector::ObjectUpdate::Create());
   update->SetKind(PropertyCollector::ObjectUpdate::Kind::enter);
   update->SetObj(datastore_.Get());
   batch->Append(update.Get());
   datastores->ProcessUpdates(batch.Get());
   pool->ProcessUpdates(batch.Get());
   ASSERT_EQ(2u, seen.size());
   EXPECT_EQ(batch.Get(), seen[0]);
   EXPECT_EQ(batch.Get(), seen[1]);
   EXPECT_EQ(1, batch->GetLength());
}

TEST_F(HalDatastoreTest, ReadsAnswerWhatTheHostSays)
{
   Ref<Zeb::Datastore::Info> info(Zeb::Datastore::Info::Create());
   info->SetName("ds1");
   Ref<Zeb::Datastore::Summary> summary(Zeb::Datastore::Summary::Create());
   summary->SetName("ds1");
   adapter_->Answer(ReadOf<Zeb::Datastore>("info"), info.Get());
   adapter_->Answer(ReadOf<Zeb::Datastore>("summary"), summary.Get());
   Ref<Plexo::DataArray<Zeb::Datastore::HostMount>> mounts(Plexo::DataArray<Zeb::Datastore::HostMount>::Create());
   mounts->Append(MakeMount("host-9", "/ulmo/volumes/ds1").Get());
   adapter_->Answer(ReadOf<Zeb::Datastore>("host"), mounts.Get());

   Ref<Zeb::Datastore::Info> infoOut;
   Ref<Zeb::Datastore::Summary> summaryOut;
   Ref<Zeb::Host::MountInfo> mountOut;
   EXPECT_TRUE(Ivex::Hal::GetDatastoreInfo(datastore_.Get(), infoOut));
   EXPECT_EQ(info.Get(), infoOut.Get());
   EXPECT_TRUE(Ivex::Hal::GetDatastoreSummary(datastore_.Get(), summaryOut));
   EXPECT_EQ(summary.Get(), summaryOut.Get());
   EXPECT_TRUE(Ivex::Hal::GetDatastoreHostMount(datastore_.Get(), mountOut));
   ASSERT_TRUE(mountOut);
   EXPECT_EQ("/ulmo/volumes/ds1", mountOut->GetPath());
   for (const auto& call : adapter_->Calls()) {
      EXPECT_EQ("datastore-12", call.moRef->GetId());
   }
   EXPECT_EQ(3u, adapter_->Calls().size());
}

TEST_F(HalDatastoreTest, FailedReadsLogAndAnswerFalse)
{
   Ref<Zeb::Fault::InvalidState> fault(Zeb::Fault::InvalidState::Create());
   Ref<Plexo::DataArray<Zeb::Datastore::HostMount>> two(Plexo::DataArray<Zeb::Datastore::HostMount>::Create());
   two->Append(MakeMount("host-9", "/ulmo/volumes/ds1").Get());
   two->Append(MakeMount("host-10", "/ulmo/volumes/ds1").Get());
   Ref<Plexo::DataArray<Zeb::Datastore::HostMount>> none(Plexo::DataArray<Zeb::Datastore::HostMount>::Create());
   Ref<Zeb::Datastore::Info> keptInfo(Zeb::Datastore::Info::Create());
   Ref<Zeb::Datastore::Summary> keptSummary(Zeb::Datastore::Summary::Create());
   Ref<Zeb::Host::MountInfo> keptMount(Zeb::Host::MountInfo::Create());
   struct Case {
      const char* name;
      std::function<void()> arrange;
      std::function<bool()> read;
      const char* log;
   };
   Ref<Zeb::Datastore::Info> info;
   Ref<Zeb::Datastore::Summary> summary;
   Ref<Zeb::Host::MountInfo> mount;
   auto disconnected = [this] { Disconnect(); };
   const std::vector<Case> cases = {
      {"info while disconnected", disconnected, [&] { return Ivex::Hal::GetDatastoreInfo(datastore_.Get(), info); },
       "Failed to get datastore info for datastore-12: "},
      {"summary while disconnected", disconnected,
       [&] { return Ivex::Hal::GetDatastoreSummary(datastore_.Get(), summary); },
       "Failed to get datastore summary for datastore-12: "},
      {"mount while disconnected", disconnected,
       [&] { return Ivex::Hal::GetDatastoreHostMount(datastore_.Get(), mount); },
       "Failed to get host mount for datastore-12: "},
      {"info refused", [&] { adapter_->Fault(ReadOf<Zeb::Datastore>("info"), fault.Get()); },
       [&] { return Ivex::Hal::GetDatastoreInfo(datastore_.Get(), info); },
       "Failed to get datastore info for datastore-12: "},
      {"two mounts", [&] { adapter_->Answer(ReadOf<Zeb::Datastore>("host"), two.Get()); },
       [&] { return Ivex::Hal::GetDatastoreHostMount(datastore_.Get(), mount); }, "Invalid host mount for datastore-12"},
      {"no mount", [&] { adapter_->Answer(ReadOf<Zeb::Datastore>("host"), none.Get()); },
       [&] { return Ivex::Hal::GetDatastoreHostMount(datastore_.Get(), mount); }, "Invalid host mount for datastore-12"},
   };
   for (const Case& entry : cases) {
      Connect();
      entry.arrange();
      info = keptInfo;
      summary = keptSummary;
      mount = keptMount;
      OvoTest::CapturedLog log;
      bool answered = true;
      EXPECT_NO_THROW(answered = entry.read()) << entry.name;
      EXPECT_FALSE(answered) << entry.name;
      EXPECT_NE(std::string::npos, log.Text().find(entry.log)) << entry.name << "\n" << log.Text();
      EXPECT_EQ(keptInfo.Get(), info.Get()) << entry.name;
      EXPECT_EQ(keptSummary.Get(), summary.Get()) << entry.name;
      EXPECT_EQ(keptMount.Get(), mount.Get()) << entry.name;
   }
}

TEST_F(HalDatastoreTest, TheRootPoolSharesAreZeroWhateverThePoolHolds)
{
   Ref<Plexo::DataArray<Zeb::ResourceConfigSpec>> children(Plexo::DataArray<Zeb::ResourceConfigSpec>::Create());
   children->Append(Ref<Zeb::ResourceConfigSpec>(Zeb::ResourceConfigSpec::Create()).Get());
   Ref<Plexo::DataArray<Zeb::ResourceConfigSpec>> empty(Plexo::DataArray<Zeb::ResourceConfigSpec>::Create());
   struct Case {
      const char* name;
      std::function<void()> arrange;
      const char* log;
   };
   const std::string read = ReadOf<Zeb::ResourcePool>("childConfiguration");
   const std::vector<Case> cases = {
      {"no root pool",
       [] {
          HalCnx::Managers managers = HalCnx::GetManagers();
          managers.resourcePool = nullptr;
          HalCnx::SetManagers(managers);
       },
       "Could not find the root resource pool."},
      {"no children", [&] { adapter_->Answer(read, empty.Get()); }, "The root resource pool has no children."},
      {"children", [&] { adapter_->Answer(read, children.Get()); }, nullptr},
   };
   for (const Case& entry : cases) {
      Connect();
      entry.arrange();
      OvoTest::CapturedLog log;
      int64_t cpu = 7;
      int64_t memory = 9;
      Ivex::Hal::GetRootResourcePoolInfo(cpu, memory);
      EXPECT_EQ(0, cpu) << entry.name;
      EXPECT_EQ(0, memory) << entry.name;
      if (entry.log != nullptr) {
         EXPECT_NE(std::string::npos, log.Text().find(entry.log)) << entry.name << "\n" << log.Text();
      } else {
         EXPECT_EQ(std::string::npos, log.Text().find("root resource pool")) << entry.name << "\n" << log.Text();
      }
   }
}

// The metadata calls go under the agent's owner; the file check takes the
// paths as given; without the host's objects both fail as communication faults.
TEST_F(HalDatastoreTest, MetadataAndFileChecksGoToTheConnectionsManagers)
{
   Ref<HalVmMetadataManager::Inputs> inputs(HalVmMetadataManager::Inputs::Create());
   HalVmMetadataManager::GetInstance().UpdateMetadata(inputs.Get());
   HalVmMetadataManager::GetInstance().RetrieveAllMetadata(datastore_.Get());
   Ref<HalDatastoreSystem::AccessibilityResults> results;
   HalDatastoreSystem::GetInstance().CheckVmFileAccessibility({"[] /ulmo/volumes/ds1/a/a.cfg", "[] /b.cfg"}, results);
   std::vector<OvoTest::RecordingStubAdapter::Call> calls = adapter_->Calls();
   ASSERT_EQ(3u, calls.size());
   struct Expected {
      const char* target;
      const char* wire;
      std::vector<std::string> pieces;
   };
   const std::vector<Expected> expected = {
      {"vmMetadataManager", "UpdateMetadata", {"owner: ", "ComQuandrelPalisorHA"}},
      {"vmMetadataManager", "RetrieveAllMetadata", {"owner: ", "ComQuandrelPalisorHA", "datastore-12"}},
      {"datastoreSystem", "CheckVmFileAccessibility", {"[] /ulmo/volumes/ds1/a/a.cfg", "[] /b.cfg"}},
   };
   for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(expected[i].target, calls[i].moRef->GetId());
      EXPECT_EQ(expected[i].wire, calls[i].method->GetWsdlName());
      HalTest::ExpectLinesInOrder(OvoTest::RecordingStubAdapter::Dump(calls[i]), expected[i].pieces, expected[i].wire);
   }

   HalCnx::SetManagers(HalCnx::Managers());
   EXPECT_THROW(HalVmMetadataManager::GetInstance().UpdateMetadata(inputs.Get()),
                Plexo::Fault::HostCommunication::Exception);
   EXPECT_THROW(HalDatastoreSystem::GetInstance().CheckVmFileAccessibility({"[] /b.cfg"}, results),
                Plexo::Fault::HostCommunication::Exception);
}

} // namespace
