#include "agent/placement/PlacementServiceImpl.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "agent/inventory/InventoryObjects.h"
#include "agent/placement/PlacementClock.h"
#include "lattix/main/Ref.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/TestClock.h"

using Ivex::Placement::kMicrosPerSecond;
using Ivex::Placement::PlacementEngineImpl;
using Ivex::Placement::PlacementServiceImpl;
using Lattix::Ref;

namespace {

const int64_t kStart = 1700000000 * kMicrosPerSecond;

// Counts what the service hands it.
class CountingEngine : public PlacementEngineImpl {
public:
   bool SendPlacementRequest(const Ref<Ivex::PlacementRequest>&) override { return false; }
   void ProcessPlacementUpdate(const Ref<Ivex::PlacementUpdate>&) override { ++updates; }
   int updates = 0;
};

class PlacementServiceTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      OvoTest::CommonTestApp::Get();
      OvoTest::StartApiTypes();
      clock.SetUtcTimeMicros(kStart);
      service = new PlacementServiceImpl;
   }

   OvoTest::TestClock clock;
   Ref<PlacementServiceImpl> service;
};

TEST_F(PlacementServiceTest, HeartbeatWindowIsUnsignedAndInclusive)
{
   const int64_t window = 95 * kMicrosPerSecond;
   struct Case {
      const char* name;
      int64_t utc;
      bool heartBeatFirst;
      bool available;
   };
   const std::vector<Case> cases = {
      {"new service counts as heard", kStart + window, false, true},
      {"one microsecond past the window", kStart + window + 1, false, false},
      {"clock set back behind the last heartbeat", kStart - 1, false, false},
      {"a heartbeat after the clock went back", kStart - 1, true, true},
      {"exactly the window after that heartbeat", kStart - 1 + window, false, true},
      {"past it again", kStart + window, false, false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      clock.SetUtcTimeMicros(c.utc);
      if (c.heartBeatFirst) {
         service->RecordHeartBeat();
      }
      EXPECT_EQ(c.available, service->IsManagementServerAvailable());
   }
}

TEST_F(PlacementServiceTest, EngineChoiceFollowsTheHeartbeat)
{
   Ref<CountingEngine> simple(new CountingEngine);
   Ref<CountingEngine> remote(new CountingEngine);
   EXPECT_EQ(0, service->RegisterPlacementEngine(Ref<Ivex::Placement::PlacementEngine>(simple.Get()), true, false));
   EXPECT_EQ(1, service->RegisterPlacementEngine(Ref<Ivex::Placement::PlacementEngine>(remote.Get()), false, true));
   EXPECT_EQ(0, simple->GetEngineId());
   EXPECT_EQ(1, remote->GetEngineId());

   Ref<Ivex::PlacementUpdate> update = Ivex::PlacementUpdate::Create();
   update->SetRequestId(7);
   EXPECT_TRUE(service->ReceivePlacementUpdate(7, update));
   clock.SetUtcTimeMicros(kStart + 96 * kMicrosPerSecond);
   EXPECT_TRUE(service->ReceivePlacementUpdate(7, update));
   service->RecordHeartBeat();
   EXPECT_TRUE(service->ReceivePlacementUpdate(7, update));
   EXPECT_EQ(2, remote->updates);
   EXPECT_EQ(1, simple->updates);
}

TEST_F(PlacementServiceTest, UpdateFromAnUnregisteredEngineChangesNothing)
{
   Ref<Ivex::PlacementUpdate> update = Ivex::PlacementUpdate::Create();
   update->SetRequestId(3);
   update->SetRequestStatus("RequestCompleted");
   EXPECT_FALSE(service->PlacementUpdateCb(5, update));
   EXPECT_FALSE(service->GetPlacementRequest());
}

TEST_F(PlacementServiceTest, AppendWithoutPendingRequestIsRefused)
{
   Ref<Plexo::DataArray<Ivex::PlacementRequestEntry>> entries = Ivex::PlacementRequestEntry::CreateArray();
   Ref<Ivex::PlacementRequestEntry> entry = Ivex::PlacementRequestEntry::Create();
   entry->SetVmCfgPath("[] /ulmo/volumes/ds1/a/a.cfg");
   entries->Append(entry.Get());
   EXPECT_FALSE(service->AppendPlacementRequestEntries(entries));
   EXPECT_FALSE(service->GetPlacementRequest());
}

TEST_F(PlacementServiceTest, PlacementKeyOfRestartedOrReservedSecondaryIsThePrimaryPath)
{
   const std::string primary = "[] /ulmo/volumes/ds1/p/p.cfg";
   const std::string secondary = "[] /ulmo/volumes/ds1/s/s.cfg";
   struct Case {
      int32_t role;
      bool paired;
      const char* type;
      std::string key;
   };
   const std::vector<Case> cases = {
      {Ivex::Inventory::FT_SECONDARY, true, "FtRestartSecondary", primary},
      {Ivex::Inventory::FT_SECONDARY, true, "FtReserveSecondary", primary},
      {Ivex::Inventory::FT_SECONDARY, true, "VmFailover", secondary},
      {Ivex::Inventory::FT_SECONDARY, false, "FtRestartSecondary", secondary},
      {Ivex::Inventory::FT_PRIMARY, true, "FtRestartSecondary", secondary},
      {Ivex::Inventory::NON_FT, false, nullptr, secondary},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.role) + (c.type ? c.type : "-"));
      Ref<Ivex::Inventory::Vm> vm(new Ivex::Inventory::Vm(secondary));
      vm->ftRole = c.role;
      if (c.paired) {
         vm->ftPair = primary;
      }
      Ivex::Placement::TypeMap types;
      if (c.type) {
         types[primary] = c.type;
      }
      EXPECT_EQ(c.key, service->GetPlacementKey(*vm, types));
   }
}

} // namespace
