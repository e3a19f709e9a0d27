/*
 * Applies heartbeat and application-state records to a VM entry and checks what the entry stores,
 * what Apply returns and which events get posted. A case builds an entry with RunningVm, puts the
 * old value on it directly, runs the record through ApplyLocked, then reads the entry and the
 * RecordingEventManager. The inventory lives on across the rows of a table, so a loop erases the
 * VM at the end of its pass. Tables whose rows expect different events also install a new recorder
 * for each row, which keeps postings from adding up.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/notifications/VmAppStateChange.h"
#include "agent/notifications/VmHeartbeatStateChange.h"
#include "plexo/schema/Pandl/zeb.event.h"
#include "tests/agent/inventory/ApplyTestSupport.h"
#include "tests/support/execution/RecordingEventManager.h"

namespace OvoTest {
namespace Inventory {
namespace {

using Ivex::Inventory::kLocalHostKey;
using Ivex::Inventory::Vm;
using Ivex::Notifications::VmAppStateChange;
using Ivex::Notifications::VmHeartbeatStateChange;
using Lattix::Ref;

const char kMonitoringChanged[] = "com.quandrel.dw.vmam.VmAppHealthMonitoringStateChangedEvent";
const char kHeartbeatFailed[] = "com.quandrel.dw.vmam.VmQavAppHeartbeatFailedEvent";
const char kAppStateChanged[] = "com.quandrel.dw.vmam.VmAppHealthStateChangedEvent";

// appHB indices.
constexpr int32_t kGray = 0;
constexpr int32_t kGreen = 1;
constexpr int32_t kRed = 2;

class ApplyHeartbeat : public ApplyFixture {
protected:
   ApplyHeartbeat() { events_->Install(); }
   // Uninstalls whichever recorder events_ holds by then, which need not be the one the
   // constructor installed, since two tests swap it.
   ~ApplyHeartbeat() override { events_->Uninstall(); }

   template <class Record>
   bool ApplyLocked(Record& change)
   {
      // Apply runs with inventoryLock held. The lock goes when this returns, so the expectations
      // afterwards read the entry without it.
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      return change.Apply();
   }

   static std::string Argument(const RecordingEventManager::Posted& posted, const std::string& key)
   {
      auto* event = dynamic_cast<Zeb::Event::EventEx*>(posted.event.Get());
      if (event == nullptr || event->GetArguments() == nullptr || event->GetArguments()->GetLength() == 0) {
         return "<none>";
      }
      Plexo::DataArray<Plexo::KeyAnyValue>* arguments = event->GetArguments();
      for (int32_t i = 0; i < arguments->GetLength(); ++i) {
         if (arguments->GetAt(i)->GetKey() == key) {
            // The cast is to a reference, so an argument that holds something other than a string
            // throws std::bad_cast.
            return dynamic_cast<Plexo::Primitive<std::string>&>(*arguments->GetAt(i)->GetValue()).GetValue();
         }
      }
      return "<missing>";
   }

   Ref<RecordingEventManager> events_{new RecordingEventManager};
};

TEST_F(ApplyHeartbeat, ApplicationHeartbeatTransitions)
{
   struct Case {
      const char* name;
      std::optional<int32_t> before;
      int32_t after;
      // Type ids in posting order; the vectors are compared whole, so order and count matter.
      std::vector<std::string> events;
      const char* status;
   };
   // A change from a known value posts: 1 to 2 gives the monitoring event and then the heartbeat
   // failure, 0 to 1 just the first. From unset to red the value is stored and Apply returns true,
   // but nothing is posted.
   const std::vector<Case> cases = {
      {"green to red", kGreen, kRed, {kMonitoringChanged, kHeartbeatFailed}, "appStatusRed"},
      {"unset to red", std::nullopt, kRed, {}, nullptr},
      {"red to green", kRed, kGreen, {kMonitoringChanged}, "appStatusGreen"},
      {"gray to green", kGray, kGreen, {kMonitoringChanged}, "appStatusGreen"},
   };
   for (const Case& entry : cases) {
      SCOPED_TRACE(entry.name);
      // The old recorder is uninstalled while events_ still refers to it; after the assignment the
      // fixture could no longer reach it.
      events_->Uninstall();
      events_ = new RecordingEventManager;
      events_->Install();
      Ref<Vm> vm = RunningVm({kLocalHostKey});
      vm->appHB = entry.before;
      Ref<VmHeartbeatStateChange> change(new VmHeartbeatStateChange(kVm));
      change->appHB = entry.after;
      EXPECT_TRUE(ApplyLocked(*change));
      EXPECT_EQ(std::optional<int32_t>(entry.after), vm->appHB);
      std::vector<RecordingEventManager::Posted> posted = events_->GetPosted();
      std::vector<std::string> types;
      for (const RecordingEventManager::Posted& event : posted) {
         types.push_back(event.typeId);
         EXPECT_EQ(kVm, event.vmId);
      }
      EXPECT_EQ(entry.events, types);
      // Also skips the row whose status is null, as it expects no event.
      if (!posted.empty()) {
         EXPECT_EQ("info", posted[0].severity);
         EXPECT_EQ(entry.status, Argument(posted[0], "status"));
      }
      if (posted.size() > 1) {
         EXPECT_EQ("warning", posted[1].severity);
         // The failure event carries no arguments at all, unlike the monitoring event before it.
         EXPECT_EQ("<none>", Argument(posted[1], "status"));
      }
      // Held to the end of the pass, so it is free again before the next row calls ApplyLocked.
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      manager_->EraseVm(kVm);
   }
}

TEST_F(ApplyHeartbeat, WhatCountsForTheListeners)
{
   struct Case {
      const char* name;
      void (*fill)(VmHeartbeatStateChange&);
      bool published;
   };
   // The last column is Apply's return value. A guest heartbeat of 0 on an entry that has none is
   // no change, while 1 is; a kernel crash value of 0 still counts.
   const std::vector<Case> cases = {
      {"tools status only", [](VmHeartbeatStateChange& c) { c.toolsStatus = 3; }, false},
      {"online standby only", [](VmHeartbeatStateChange& c) { c.onlineStandby = 1; }, false},
      {"guest heartbeat", [](VmHeartbeatStateChange& c) { c.guestHB = 1; }, true},
      {"guest heartbeat gray, as the entry's unset", [](VmHeartbeatStateChange& c) { c.guestHB = 0; }, false},
      {"kernel crash", [](VmHeartbeatStateChange& c) { c.guestKernelCrashed = 0; }, true},
      {"nothing", [](VmHeartbeatStateChange&) {}, false},
   };
   for (const Case& entry : cases) {
      SCOPED_TRACE(entry.name);
      Ref<Vm> vm = RunningVm({kLocalHostKey});
      Ref<VmHeartbeatStateChange> change(new VmHeartbeatStateChange(kVm));
      entry.fill(*change);
      EXPECT_EQ(entry.published, ApplyLocked(*change));
      // Both of these are stored although Apply returns false for them.
      if (change->toolsStatus) {
         EXPECT_EQ(change->toolsStatus, vm->toolsStatus);
      }
      if (change->onlineStandby != Ivex::Inventory::TRI_STATE_UNSET) {
         EXPECT_EQ(change->onlineStandby, vm->onlineStandby);
      }
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      manager_->EraseVm(kVm);
   }
   // One recorder serves the whole table: even the rows that return true post no event.
   EXPECT_TRUE(events_->GetPosted().empty());
}

TEST_F(ApplyHeartbeat, TheRecordAlwaysCarriesTheEntrysGuestHeartbeat)
{
   // Apply also writes to the record: an entry without a guest heartbeat yields 0, one holding 3
   // yields 3, though neither record set the field.
   Ref<Vm> vm = RunningVm({kLocalHostKey});
   Ref<VmHeartbeatStateChange> first(new VmHeartbeatStateChange(kVm));
   first->toolsStatus = 1;
   ApplyLocked(*first);
   EXPECT_EQ(std::optional<int32_t>(0), first->guestHB);

   vm->guestHB = 3;
   Ref<VmHeartbeatStateChange> second(new VmHeartbeatStateChange(kVm));
   second->appHB = kGreen;
   EXPECT_TRUE(ApplyLocked(*second));
   EXPECT_EQ(std::optional<int32_t>(3), second->guestHB);
}

TEST_F(ApplyHeartbeat, RecordsForUnknownVmsAreIgnored)
{
   // No RunningVm call comes first, so the inventory has no entry for kVm.
   Ref<VmHeartbeatStateChange> heartbeat(new VmHeartbeatStateChange(kVm));
   heartbeat->appHB = kRed;
   EXPECT_FALSE(ApplyLocked(*heartbeat));
   Ref<VmAppStateChange> app(new VmAppStateChange(kVm, 1));
   EXPECT_FALSE(ApplyLocked(*app));
   EXPECT_TRUE(events_->GetPosted().empty());
}

TEST_F(ApplyHeartbeat, ApplicationStates)
{
   struct Case {
      const char* name;
      std::optional<int32_t> before;
      std::optional<int32_t> after;
      bool published;
      const char* state;  // the event's, none when null
   };
   // A first value is published without an event, 1 to 2 is published with one, and an equal or
   // absent value does neither.
   const std::vector<Case> cases = {
      {"first value", std::nullopt, 1, true, nullptr},
      {"ok to need reset", 1, 2, true, "appStateNeedReset"},
      {"the same", 2, 2, false, nullptr},
      {"unset in the record", 2, std::nullopt, false, nullptr},
   };
   for (const Case& entry : cases) {
      SCOPED_TRACE(entry.name);
      events_->Uninstall();
      events_ = new RecordingEventManager;
      events_->Install();
      Ref<Vm> vm = RunningVm({kLocalHostKey});
      vm->appState = entry.before;
      Ref<VmAppStateChange> change(new VmAppStateChange(kVm, entry.after));
      EXPECT_EQ(entry.published, ApplyLocked(*change));
      // An absent value must leave the old one: the last row still reads 2.
      EXPECT_EQ(entry.after ? entry.after : entry.before, vm->appState);
      std::vector<RecordingEventManager::Posted> posted = events_->GetPosted();
      if (entry.state == nullptr) {
         EXPECT_TRUE(posted.empty());
      } else {
         // Stops the test before posted[0] is read from an empty list.
         ASSERT_EQ(1u, posted.size());
         EXPECT_EQ(kAppStateChanged, posted[0].typeId);
         EXPECT_EQ("info", posted[0].severity);
         EXPECT_EQ(entry.state, Argument(posted[0], "state"));
      }
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      manager_->EraseVm(kVm);
   }
}

} // namespace
} // namespace Inventory
} // namespace OvoTest
