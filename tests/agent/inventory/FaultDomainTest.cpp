/*
 * Checks the two fault domain lookups of the inventory manager: from a host to the domain that
 * lists it, and from a VM to the hosts of its domain. The fixture fills the domain map, captures
 * the log at its most detailed level, and each case searches only the log text written since its
 * own start.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/notifications/InventoryLog.h"
#include "tests/agent/inventory/InventoryTestSupport.h"
#include "tests/support/CapturedLog.h"

namespace {

using Ivex::Inventory::HostIdSet;
using OvoTest::Inventory::InventoryFixture;

const std::string kVm = "/ulmo/volumes/ds1/vm1/vm1.cfg";

class FaultDomainTest : public InventoryFixture {
protected:
   void SetUp() override
   {
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      // An empty domain is present in the map and so differs from one that is missing: the first
      // yields an empty host set, the second leaves the caller's set alone.
      manager_->faultDomains["fd-east"] = {"host-1", "host-2", "host-3"};
      manager_->faultDomains["fd-west"] = {"host-4"};
      manager_->faultDomains["fd-empty"] = {};
   }

   void SetVmFaultDomain(const std::optional<std::string>& faultDomainId)
   {
      // The VM is added before the lock is taken. The lock then covers only the direct write to
      // the field.
      Lattix::Ref<Ivex::Inventory::Vm> vm = AddVm(kVm, {Ivex::Inventory::kLocalHostKey});
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      vm->vmFaultDomainId = faultDomainId;
   }

   OvoTest::RaisedLogLevel level_{Ivex::Notifications::GetInvtLogger(), Lattix::Service::LOG_TRIVIA};
   OvoTest::CapturedLog log_;
};

TEST_F(FaultDomainTest, HostIsFoundInTheFaultDomainThatListsIt)
{
   struct Case {
      const char* hostId;
      const char* expected;
   };
   // A host that no domain lists gives an empty result, and then no line naming a domain may be
   // logged.
   const Case cases[] = {
      {"host-2", "fd-east"},
      {"host-4", "fd-west"},
      {"host-9", ""},
      {"", ""},
   };
   for (const Case& test : cases) {
      SCOPED_TRACE(test.hostId);
      // The log grows over the whole test, so lines of earlier cases are cut off at this offset.
      const size_t logged = log_.Text().size();
      std::string found;
      {
         // This lookup needs the caller to hold the lock, as the death test below shows.
         YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
         found = manager_->GetFaultDomainIdForHost(test.hostId);
      }
      EXPECT_EQ(test.expected, found);
      const std::string lines = log_.Text().substr(logged);
      if (found.empty()) {
         EXPECT_EQ(std::string::npos, lines.find("Fd Id is")) << lines;
      } else {
         EXPECT_NE(std::string::npos, lines.find(std::string("Fd Id is ") + test.expected + " for Host " + test.hostId))
            << lines;
      }
   }
}

// The caller's set is replaced only by a fault domain the map still holds.
TEST_F(FaultDomainTest, VmFaultDomainHostsReplaceTheCallersSet)
{
   struct Case {
      const char* name;
      bool inInventory;
      std::optional<std::string> faultDomainId;
      HostIdSet expected;
      const char* logLine;
   };
   // host-1 is also in fd-east and host-caller is in no domain, so merging the sets instead of
   // replacing them would leave host-caller behind.
   const HostIdSet callers = {"host-caller", "host-1"};
   const Case cases[] = {
      {"fault domain of three hosts", true, "fd-east", {"host-1", "host-2", "host-3"},
       "Fd Id for VM /ulmo/volumes/ds1/vm1/vm1.cfg is fd-east"},
      {"empty fault domain", true, "fd-empty", {}, "is fd-empty"},
      {"fault domain no longer in the map", true, "fd-gone", callers, "is fd-gone"},
      {"no fault domain", true, std::nullopt, callers, "Fd Id for VM /ulmo/volumes/ds1/vm1/vm1.cfg is null"},
      {"not in the inventory", false, std::nullopt, callers,
       "Vm /ulmo/volumes/ds1/vm1/vm1.cfg is not in inventory, skip"},
   };
   for (const Case& test : cases) {
      SCOPED_TRACE(test.name);
      {
         // Removes the VM of the case before, which would otherwise still be found by the case
         // without one.
         YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
         manager_->vms.clear();
         manager_->vmsByHost.clear();
      }
      if (test.inInventory) {
         SetVmFaultDomain(test.faultDomainId);
      }
      const size_t logged = log_.Text().size();
      HostIdSet hosts = callers;
      // Unlike the host lookup, this one is called without the lock.
      manager_->GetFaultDomainHostsForVm(kVm, hosts);
      EXPECT_EQ(test.expected, hosts);
      EXPECT_NE(std::string::npos, log_.Text().find(test.logLine, logged)) << log_.Text().substr(logged);
   }
}

using FaultDomainDeathTest = FaultDomainTest;

TEST_F(FaultDomainDeathTest, HostLookupWithoutTheInventoryLockIsFatal)
{
   INVENTORY_EXPECT_PANIC(manager_->GetFaultDomainIdForHost("host-1"), "ASSERT");
}

} // namespace
