/*
 * Tests how a cluster datastore turns protection changes into states and slots of its protected
 * list. Preparing a change works out a state and the slot to write, and finishing puts that state
 * in the slot and settles the pending change, so a test that uses both has to prepare first and
 * hand the results on. Changes can also be queued, where a newer one replaces or merges with the
 * pending change of the same VM. The list object is shared between test and datastore, so a test
 * can alter a slot before a call and see the effect of the call in it afterwards.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/agent/cluster/datastore/ProtectionTestSupport.h"
#include "tests/support/CapturedLog.h"

namespace {

using Lattix::Ref;

// Adds two helpers to the fixture: Update builds a bare change, to which a test adds the
// attributes it wants with Carry, and Prepare runs the preparing step alone on the fixture's
// current datastore. Tests that replace the datastore per row can go on using both.
class ClusterDatastoreProtectionTest : public OvoTest::ProtectionFixture {
protected:
   // The default slot of -2 is neither a slot index nor the -1 that stands for nothing to write,
   // so a call that leaves the slot unset cannot pass for either outcome.
   struct Prepared {
      bool ok = false;
      Ref<VmProtectionState> state;
      int32_t slot = -2;
      bool changed = false;
      bool isNew = false;
   };
   // Dereferences the change, so it must not be null. The change is neither queued nor finished
   // here, and a VM that already has a slot still has its old state there after the call.
   Prepared Prepare(const Change& change)
   {
      Prepared out;
      out.ok = datastore->PrepareVmProtection(*change, out.state, out.slot, out.changed, out.isNew);
      return out;
   }
   // With the default flags this is a protect at version 4, one above the 3 the lists here are
   // locked with. Tests that queue a plain attribute update pass version 0 and flags 0 and leave
   // it to the datastore to fill them in.
   Change Update(const std::string& vmPath, uint64_t version = 4, int32_t flags = VmProtectionChange::kProtect)
   {
      Change change(new VmProtectionChange);
      change->cfgPath = vmPath;
      change->version = version;
      change->flags = flags;
      return change;
   }
};

// An attribute can be absent from a change, carried with a value or carried unset, and the last
// case differs by attribute. Carried unset clears a reservation or the preferred host, but leaves
// the overhead and the fault-domain id as they were. pmemFailoverEnabled has no such wrapper and
// uses -1 for unset.
TEST_F(ClusterDatastoreProtectionTest, EachKindOfAttributeMergesByItsOwnRule)
{
   using Optional64 = Lattix::Optional<int64_t>;
   using OptionalText = Lattix::Optional<std::string>;
   struct Case {
      const char* what;
      std::function<void(VmProtectionChange&)> update;
      bool changed;
      // Looks at the prepared state, not at the slot's current one, which has to stay as it was.
      std::function<bool(const VmProtectionState&)> holds;
   };
   // The current state: mem 10, overhead 30, vmFdId "fd", preferred "h1", start 5, pmem false.
   const Case cases[] = {
      {"nothing carried", [](VmProtectionChange&) {}, false, [](const VmProtectionState&) { return true; }},
      {"a reservation with a new value", [](VmProtectionChange& c) { c.memReservation.Carry(Optional64(11)); },
       true, [](const VmProtectionState& s) { return s.memReservation == 11; }},
      {"a reservation with its own value", [](VmProtectionChange& c) { c.memReservation.Carry(Optional64(10)); },
       false, [](const VmProtectionState& s) { return s.memReservation == 10; }},
      {"a reservation carried unset clears it", [](VmProtectionChange& c) { c.memReservation.Carry(Optional64()); },
       true, [](const VmProtectionState& s) { return !s.memReservation.IsSet(); }},
      {"an unset reservation carried unset", [](VmProtectionChange& c) { c.cpuReservation.Carry(Optional64()); },
       false, [](const VmProtectionState& s) { return !s.cpuReservation.IsSet(); }},
      {"an absent overhead keeps it", [](VmProtectionChange& c) { c.staticMemOverhead.Carry(Optional64()); }, false,
       [](const VmProtectionState& s) { return s.staticMemOverhead == 30; }},
      {"a present overhead replaces it", [](VmProtectionChange& c) { c.staticMemOverhead.Carry(Optional64(31)); },
       true, [](const VmProtectionState& s) { return s.staticMemOverhead == 31; }},
      {"an absent fault-domain id keeps it", [](VmProtectionChange& c) { c.vmFdId.Carry(OptionalText()); }, false,
       [](const VmProtectionState& s) { return s.vmFdId == std::string("fd"); }},
      {"a preferred host carried unset clears it",
       [](VmProtectionChange& c) { c.stmVMFailoverPreferredHostId.Carry(OptionalText()); }, true,
       [](const VmProtectionState& s) { return !s.stmVMFailoverPreferredHostId.IsSet(); }},
      {"a new start time", [](VmProtectionChange& c) { c.stmStartTimeUSecs.Carry(Optional64(6)); }, true,
       [](const VmProtectionState& s) { return s.stmStartTimeUSecs == 6; }},
      {"an agent VM type where none was", [](VmProtectionChange& c) { c.agentVmType.Carry(2); }, true,
       [](const VmProtectionState& s) { return s.agentVmType == 2; }},
      {"pmem unset keeps it", [](VmProtectionChange& c) { c.pmemFailoverEnabled = -1; }, false,
       [](const VmProtectionState& s) { return s.pmemFailoverEnabled == 0; }},
      {"pmem set to true", [](VmProtectionChange& c) { c.pmemFailoverEnabled = 1; }, true,
       [](const VmProtectionState& s) { return s.pmemFailoverEnabled == 1; }},
   };
   // The only VM sits in slot 0, so a row that needs a write expects slot 0 and a row that needs
   // none expects -1.
   Ref<ProtectedListInfo> list = LockInMemory({VmPath("a")}, 3);
   VmProtectionState& current = *list->slots[0];
   current.memReservation = 10;
   current.staticMemOverhead = 30;
   current.vmFdId = std::string("fd");
   current.stmVMFailoverPreferredHostId = std::string("h1");
   current.stmStartTimeUSecs = 5;
   current.pmemFailoverEnabled = 0;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // Version 3 is the version the list was locked with; with it, the row that carries nothing
      // comes out as unchanged.
      Change change = Update(VmPath("a"), 3);
      c.update(*change);
      const Prepared prepared = Prepare(change);
      ASSERT_TRUE(prepared.ok);
      EXPECT_EQ(c.changed, prepared.changed);
      EXPECT_FALSE(prepared.isNew);
      // Unchanged and protected: nothing to write.
      EXPECT_EQ(c.changed ? 0 : -1, prepared.slot);
      // A state comes back even for a row whose slot is -1, so the checks below can dereference it
      // for unchanged rows too.
      ASSERT_TRUE(prepared.state);
      EXPECT_TRUE(c.holds(*prepared.state));
      EXPECT_TRUE(prepared.state->isProtected);
      // The second row prepares a reservation of 11 and the fourth clears it, yet the slot still
      // holds the same object with 10. The merge works on a separate state, which is why the rows
      // share one list and do not depend on their order.
      EXPECT_EQ(list->slots[0].Get(), &current) << "the slot's state is never edited";
      EXPECT_EQ(10, current.memReservation.GetValue());
   }
}

TEST_F(ClusterDatastoreProtectionTest, AVerifyTakesReservationsOverheadAndFaultDomainFromTheInventory)
{
   // Three sources compete for the reservation: 10 in the slot, 99 in the change and 12 in the
   // inventory, and 12 comes out. The start time is 5 in the slot and 6 in the change, and becomes
   // 6.
   Ref<ProtectedListInfo> list = LockInMemory({VmPath("a")}, 3);
   list->slots[0]->memReservation = 10;
   list->slots[0]->stmStartTimeUSecs = 5;
   Entry inventory = Vm(VmPath("a"), 12);
   inventory.staticMemOverhead = 40;
   inventory.vmFdId = "fd-new";
   InInventory(inventory);
   // kVerify is added to kProtect, so the change is still a protect and is prepared as one, with
   // the inventory's values merged in.
   Change verify = Update(VmPath("a"), 7, VmProtectionChange::kProtect | VmProtectionChange::kVerify);
   // The change's own reservation gives way to the inventory's; its start time still counts.
   verify->memReservation.Carry(Lattix::Optional<int64_t>(99));
   verify->stmStartTimeUSecs.Carry(Lattix::Optional<int64_t>(6));
   OvoTest::CapturedLog log;
   const Prepared prepared = Prepare(verify);
   ASSERT_TRUE(prepared.ok);
   EXPECT_TRUE(prepared.changed);
   EXPECT_EQ(0, prepared.slot);
   EXPECT_EQ(12, prepared.state->memReservation.GetValue());
   EXPECT_EQ(40, prepared.state->staticMemOverhead.GetValue());
   EXPECT_EQ("fd-new", prepared.state->vmFdId.GetValue());
   EXPECT_EQ(6, prepared.state->stmStartTimeUSecs.GetValue());
   // The prepared state takes the version of the change, 7, and not the 3 of the list.
   EXPECT_EQ(7u, prepared.state->version);
   EXPECT_NE(std::string::npos, log.Text().find("Verified vm " + VmPath("a") + " changed true")) << log.Text();
}

// The inventory has nothing to say of a VM it does not know: its record is
// rewritten (it is not marked protected) with the values it had.
TEST_F(ClusterDatastoreProtectionTest, AVerifyOfAVmTheInventoryDoesNotKnowKeepsItsValues)
{
   // Every attribute set here has to come back from the file at the end, so each gets a value of
   // its own; a lost or mixed-up one would show in the comparison of the whole entry.
   Entry stored = Vm(VmPath("a"), 10);
   stored.cpuReservation = 20;
   stored.staticMemOverhead = 30;
   stored.vmFdId = "fd";
   Ref<ProtectedListInfo> list = Lock({stored}, 3);
   // Without this the pass would have nothing to write, because an unchanged VM that is marked
   // protected is skipped. Clearing the mark after the lock is what forces the record out again
   // with its old values.
   list->slots[0]->isProtected = false;
   QueueProtect(VmPath("a"), 3);
   OvoTest::CapturedLog log;
   Pass();
   EXPECT_NE(std::string::npos, log.Text().find("Inventory manager doesn't know about vm " + VmPath("a")));
   EXPECT_NE(std::string::npos, log.Text().find("vm " + VmPath("a") + " to be protected marked as !isProtected"));
   const OvoTest::ClusterFiles::ListFile file = OnDisk();
   ASSERT_TRUE(file.Valid()) << file.Problems();
   ASSERT_EQ(1u, file.slots.size());
   ASSERT_TRUE(file.slots[0]);
   EXPECT_EQ(stored, *file.slots[0]);
   // Taken once the pass has run and the file has been read, to look at the state in memory. The
   // pass must also have set isProtected again, which a check of the file entry alone would not
   // show.
   YoxMutex::ScopedLock hold(datastore->GetDatastoreLock());
   const VmProtectionState& state = *list->slots[0];
   EXPECT_TRUE(state.isProtected);
   EXPECT_TRUE(state.memReservation == 10);
   EXPECT_TRUE(state.cpuReservation == 20);
   EXPECT_TRUE(state.staticMemOverhead == 30);
   EXPECT_TRUE(state.vmFdId == std::string("fd"));
}

// The changes of a verification belong to the list it read: released while
// the inventory is asked, nothing is stored and the list stays unverified.
TEST_F(ClusterDatastoreProtectionTest, AVerificationOfAListReleasedMeanwhileStoresNothing)
{
   // Both rows run the same verification, which finds 11 in the inventory against 10 in the slot.
   // It ends as one pending change when the list is still held, and as none when the list was
   // released.
   struct Case {
      const char* what;
      bool released;
   };
   const Case cases[] = {
      {"the list held throughout", false},
      {"released during the inventory lookups", true},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // The second row ends with its datastore released, so a row starts with a new one instead of
      // relying on what the row before left.
      datastore = Make(1);
      Ref<ProtectedListInfo> list = LockInMemory({VmPath("a")}, 3);
      // Cleared by hand so that the last check can tell whether the verification ran to its end
      // and set it.
      list->allVmsVerified = false;
      list->slots[0]->memReservation = 10;
      InInventory(Vm(VmPath("a"), 11));
      ClusterDatastore* held = datastore.Get();
      // Called while the verification asks the inventory for values, which puts the release in the
      // middle of VerifyAllVms. The hook takes the datastore lock itself before it calls Release.
      manager.onVmProtectionValues = [held, &c]() {
         if (c.released) {
            YoxMutex::ScopedLock hold(held->GetDatastoreLock());
            held->Release(true);
         }
      };
      datastore->VerifyAllVms();
      // The hook holds a raw pointer to this row's datastore and a reference into cases, so it is
      // dropped before the next row replaces the datastore.
      manager.onVmProtectionValues = nullptr;
      EXPECT_EQ(!c.released, datastore->IsLocked());
      EXPECT_EQ(c.released ? 0u : 1u, Pending().size());
      // The list can still be read after the release because the test has a reference of its own
      // to it.
      EXPECT_EQ(!c.released, list->allVmsVerified);
   }
}

// A slot is written again either because a value changed or because the VM is not marked
// protected. FinishProtect reports the VM as newly protected when the record was rewritten without
// a changed value; with a changed value it does not, even if the mark was missing.
TEST_F(ClusterDatastoreProtectionTest, ARewriteOfAVmNotMarkedProtectedReportsItAnAttributeChangeDoesNot)
{
   struct Case {
      const char* what;
      bool isProtected;
      bool carriesNewReservation;
      bool changed;
      bool reported;
   };
   const Case cases[] = {
      {"unchanged but not marked protected", false, false, false, true},
      {"an attribute change", true, true, true, false},
      {"an attribute change of a VM not marked protected", false, true, true, false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      datastore = Make(1);
      // The empty name makes slot 0 a free slot, so the VM is in slot 1 and the expected index
      // differs from a plain zero.
      Ref<ProtectedListInfo> list = LockInMemory({"", VmPath("a")}, 3);
      list->reported = true;
      // The VM starts out in the set of unprotected ones, so a report shows twice: it leaves this
      // set and enters the other. Without a report it stays here and the other set does not gain
      // it.
      list->unprotectedChangeSet.insert(VmPath("a"));
      list->slots[1]->isProtected = c.isProtected;
      Change change = Update(VmPath("a"), 3);
      if (c.carriesNewReservation) {
         change->memReservation.Carry(Lattix::Optional<int64_t>(50));
      }
      const Prepared prepared = Prepare(change);
      ASSERT_TRUE(prepared.ok);
      EXPECT_EQ(1, prepared.slot) << "the record is rewritten";
      EXPECT_EQ(c.changed, prepared.changed);
      // Takes the state, slot and changed flag exactly as Prepare returned them. The flag decides
      // about the report, and the prepared object itself becomes the slot's state, as the
      // comparison of the pointers shows.
      datastore->FinishProtect(change, prepared.state, prepared.slot, prepared.changed);
      YoxMutex::ScopedLock hold(datastore->GetDatastoreLock());
      EXPECT_EQ(c.reported, list->protectedChangeSet.count(VmPath("a")) != 0);
      EXPECT_EQ(c.reported, list->unprotectedChangeSet.count(VmPath("a")) == 0);
      EXPECT_EQ(prepared.state.Get(), list->slots[1].Get());
      EXPECT_TRUE(list->slots[1]->isProtected);
   }
}

TEST_F(ClusterDatastoreProtectionTest, ANewVmTakesTheInventorysValuesAndHoldsItsSlotAtOnce)
{
   // Slot 1 is free and is the one the first new VM should get; the second new VM then finds none
   // free.
   Ref<ProtectedListInfo> list = LockInMemory({VmPath("a"), ""}, 3);
   Entry known = OvoTest::ClusterFiles::FullEntry(VmPath("x"));
   InInventory(known);
   Change x = Update(VmPath("x"), 8);
   // Not used for a new VM.
   x->memReservation.Carry(Lattix::Optional<int64_t>(1));
   const Prepared first = Prepare(x);
   ASSERT_TRUE(first.ok);
   EXPECT_TRUE(first.isNew);
   EXPECT_EQ(1, first.slot);
   EXPECT_EQ(known.memReservation.value(), first.state->memReservation.GetValue());
   EXPECT_EQ(known.stmVMFailoverPreferredHostId.value(), first.state->stmVMFailoverPreferredHostId.GetValue());
   EXPECT_EQ(8u, first.state->version);
   EXPECT_EQ(first.state.Get(), list->slots[1].Get()) << "reserved before it is written";
   // The slot is taken as soon as the change is prepared, but a lookup by path does not find the
   // VM yet. Holding the slot early is what keeps two new VMs of one batch from being given the
   // same index.
   EXPECT_EQ(0u, list->pathToIndex.count(VmPath("x")));

   OvoTest::CapturedLog log;
   const Prepared second = Prepare(Update(VmPath("unknown"), 8));
   ASSERT_TRUE(second.ok);
   EXPECT_EQ(2, second.slot) << "the next new VM of the batch gets another slot";
   EXPECT_FALSE(second.state->memReservation.IsSet());
   // A VM without an inventory entry is still protected. Its attributes stay unset, which for
   // pmemFailoverEnabled is -1 and not 0, since 0 would mean false.
   EXPECT_EQ(-1, second.state->pmemFailoverEnabled);
   EXPECT_NE(std::string::npos,
             log.Text().find("vm " + VmPath("unknown") +
                             " isn't in inventory - protecting with unset reservation and overhead values"));
   // The list began with two slots: x filled the free one at index 1, and the unknown VM was
   // appended at index 2.
   EXPECT_EQ(3u, list->slots.size());
}

TEST_F(ClusterDatastoreProtectionTest, QueuedChangesAreDroppedUnlessTheVmIsProtectedOrPending)
{
   // The rows cover the ways a queued attribute update can meet the datastore: dropped for an
   // unlocked one or an unknown VM, refused in favour of a pending unprotect, or kept as a pending
   // protect.
   struct Case {
      const char* what;
      bool locked;
      const char* vm;
      // %vm and %ds are replaced by the VM's path and the datastore's path before the search. A
      // null line means that the log is not looked at.
      const char* line;
      // The flags of the VM's pending change afterwards; 0: none.
      int32_t pendingFlags;
      uint64_t pendingVersion;
   };
   const Case cases[] = {
      {"an unlocked datastore", false, "a", "Dropping change for vm %vm for unlocked datastore %ds", 0, 0},
      {"a VM neither protected nor pending", true, "z", "Dropping change for not found vm %vm", 0, 0},
      {"a VM with a pending unprotect", true, "b", "There is a pending unprotect change for vm %vm datastore %ds",
       VmProtectionChange::kUnprotect, 9},
      {"a protected VM", true, "a", nullptr, VmProtectionChange::kProtect, 3},
      {"a VM with a pending protect", true, "c", nullptr, VmProtectionChange::kProtect, 9},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      datastore = Make(1);
      // An unlocked row queues nothing beforehand, so its pending changes must be empty
      // afterwards.
      if (c.locked) {
         LockInMemory({VmPath("a"), VmPath("b")}, 3);
         QueueUnprotect(VmPath("b"), 9);
         QueueProtect(VmPath("c"), 9);
      }
      const std::string vm = VmPath(c.vm);
      // Version and flags are both 0, so what the pending change holds later was filled in by the
      // datastore: kProtect and the list's version 3 for the protected VM, and the earlier 9 for
      // the VM whose protect was already pending.
      Change change = Update(vm, 0, 0);
      change->cpuReservation.Carry(Lattix::Optional<int64_t>(77));
      OvoTest::CapturedLog log;
      datastore->QueueVmProtectionChange(change);
      if (c.line != nullptr) {
         std::string line = c.line;
         // Each non-null line must contain %vm, since replace throws when find returns npos. %ds
         // is optional and is therefore looked for first.
         line.replace(line.find("%vm"), 3, vm);
         if (line.find("%ds") != std::string::npos) {
            line.replace(line.find("%ds"), 3, root.Path());
         }
         EXPECT_NE(std::string::npos, log.Text().find(line)) << log.Text();
      }
      const std::map<std::string, Change> pending = Pending();
      auto found = pending.find(vm);
      ASSERT_EQ(c.pendingFlags != 0, found != pending.end());
      if (found == pending.end()) {
         continue;
      }
      EXPECT_EQ(c.pendingFlags, found->second->flags);
      EXPECT_EQ(c.pendingVersion, found->second->version);
      // The reservation of 77 reaches a pending protect. The pending unprotect is left without it,
      // so the update was not merged there.
      EXPECT_EQ(c.pendingFlags == VmProtectionChange::kProtect, found->second->cpuReservation.carried);
   }
}

TEST_F(ClusterDatastoreProtectionTest, ANewerUpdateKeepsThePendingPreferredHostAndStartTime)
{
   // Three updates of one VM are queued without a pass between them, so they meet in a single
   // pending change.
   LockInMemory({VmPath("a")}, 3);
   Change first = Update(VmPath("a"), 0, 0);
   first->memReservation.Carry(Lattix::Optional<int64_t>(10));
   // Carried but unset is a request to clear the preferred host. It has to outlive the second
   // update, which does not mention the host at all.
   first->stmVMFailoverPreferredHostId.Carry(Lattix::Optional<std::string>());
   first->stmStartTimeUSecs.Carry(Lattix::Optional<int64_t>(5));
   datastore->QueueVmProtectionChange(first);
   Change second = Update(VmPath("a"), 0, 0);
   second->memReservation.Carry(Lattix::Optional<int64_t>(20));
   OvoTest::CapturedLog log;
   datastore->QueueVmProtectionChange(second);

   Change merged = Pending()[VmPath("a")];
   // The subscript on the map yields an empty reference when nothing is pending, so this has to
   // hold before the change is dereferenced.
   ASSERT_TRUE(merged);
   EXPECT_EQ(20, merged->memReservation.value.GetValue()) << "the newer change replaces the older";
   EXPECT_TRUE(merged->stmVMFailoverPreferredHostId.carried);
   EXPECT_FALSE(merged->stmVMFailoverPreferredHostId.value.IsSet()) << "the older one's clearing goes on";
   EXPECT_EQ(5, merged->stmStartTimeUSecs.value.GetValue());
   const std::string vm = VmPath("a");
   const std::string carried = "Pending protection change for vm " + vm + " contains ";
   EXPECT_NE(std::string::npos, log.Text().find(carried + "stmVMFailoverPreferredHostId: null"));
   EXPECT_NE(std::string::npos, log.Text().find(carried + "stmStartTimeUSecs: 5"));

   Change third = Update(VmPath("a"), 0, 0);
   third->stmVMFailoverPreferredHostId.Carry(Lattix::Optional<std::string>("h2"));
   datastore->QueueVmProtectionChange(third);
   merged = Pending()[VmPath("a")];
   EXPECT_EQ("h2", merged->stmVMFailoverPreferredHostId.value.GetValue()) << "its own update wins";
   // The 5 came with the first update and has now passed through two replacements, while the 20 of
   // the second update is gone after one.
   EXPECT_EQ(5, merged->stmStartTimeUSecs.value.GetValue());
   EXPECT_FALSE(merged->memReservation.carried) << "no other attribute is carried over";
}

TEST_F(ClusterDatastoreProtectionTest, FinishingLeavesANewerPendingChangeAndTracksTheChangeSets)
{
   // Follows two VMs to the end: a is unprotected with nothing newer waiting, and b is protected
   // while an unprotect for it has already arrived.
   Ref<ProtectedListInfo> list = LockInMemory({VmPath("a"), VmPath("b")}, 3);
   list->reported = true;
   QueueUnprotect(VmPath("a"), 4);
   QueueProtect(VmPath("b"), 4);
   // Both changes are fetched before the newer one for b is queued, as a writer would hold them
   // while its write is under way.
   const Change unprotectA = Pending()[VmPath("a")];
   const Change protectB = Pending()[VmPath("b")];
   // A newer change for b arrives while the first is written.
   QueueUnprotect(VmPath("b"), 5);
   OvoTest::CapturedLog log;
   EXPECT_EQ(0, datastore->FindUnprotectIndex(*unprotectA));
   datastore->FinishUnprotect(unprotectA, 0);
   // Finishing version 4 of b must not remove the pending entry, which by now is the unprotect of
   // version 5. Dropping it by path alone would lose that request.
   datastore->FinishProtect(protectB, list->slots[1], 1, true);

   const std::map<std::string, Change> pending = Pending();
   EXPECT_EQ(0u, pending.count(VmPath("a")));
   ASSERT_EQ(1u, pending.count(VmPath("b")));
   EXPECT_EQ(VmProtectionChange::kUnprotect, pending.at(VmPath("b"))->flags);
   EXPECT_NE(std::string::npos, log.Text().find("vm protection was updated for " + VmPath("b")));
   YoxMutex::ScopedLock hold(datastore->GetDatastoreLock());
   EXPECT_FALSE(list->slots[0]);
   EXPECT_EQ(0u, list->pathToIndex.count(VmPath("a")));
   EXPECT_EQ(std::set<std::string>{VmPath("a")}, list->unprotectedChangeSet);
   EXPECT_EQ(std::set<std::string>{VmPath("b")}, list->requestedProtectSet);
   // The requested sets record what was queued and not what was finished: b is in both, as it was
   // asked to be protected and then unprotected.
   EXPECT_EQ((std::set<std::string>{VmPath("a"), VmPath("b")}), list->requestedUnprotectSet);
   EXPECT_TRUE(list->protectedChangeSet.empty()) << "an attribute change is not a new protection";
   // The lock is let go because FindUnprotectIndex is called without it, as above. It now returns
   // -1, since the slot it found at 0 has been emptied.
   hold.Release();
   EXPECT_EQ(-1, datastore->FindUnprotectIndex(*unprotectA));
}

TEST_F(ClusterDatastoreProtectionTest, VerifiedAttributesMatchStartTimeAndPreferredHost)
{
   // The two optional arguments are not treated alike. With no start time given, a VM with an
   // unset one matches; with no preferred host given, the host is not compared, so a matches in
   // the first row although it has "h1".
   struct Case {
      const char* what;
      std::set<std::string> vms;
      std::optional<int64_t> startTime;
      std::optional<std::string> preferred;
      bool verified;
   };
   // a: start 5, preferred "h1"; b: neither.
   const Case cases[] = {
      {"the start time alone", {"a"}, 5, std::nullopt, true},
      {"start time and preferred host", {"a"}, 5, std::string("h1"), true},
      {"another start time", {"a"}, 6, std::nullopt, false},
      {"another preferred host", {"a"}, 5, std::string("h2"), false},
      {"two unset start times", {"b"}, std::nullopt, std::nullopt, true},
      {"a preferred host the VM lacks", {"b"}, std::nullopt, std::string("h1"), false},
      {"one VM of two differs", {"a", "b"}, 5, std::nullopt, false},
      {"a VM without a slot", {"z"}, std::nullopt, std::nullopt, false},
   };
   // Has to run before the list is locked: an unlocked datastore has nothing to compare with and
   // answers false.
   EXPECT_FALSE(datastore->VerifyVmProtectionAttributes({VmPath("a")}, 5, std::nullopt)) << "not locked";
   Ref<ProtectedListInfo> list = LockInMemory({VmPath("a"), VmPath("b")}, 3);
   list->slots[0]->stmStartTimeUSecs = 5;
   list->slots[0]->stmVMFailoverPreferredHostId = std::string("h1");
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      std::set<std::string> vms;
      // The names in the table are short and become full paths here, so z is a well-formed path
      // that has no slot.
      for (const std::string& name : c.vms) {
         vms.insert(VmPath(name));
      }
      EXPECT_EQ(c.verified, datastore->VerifyVmProtectionAttributes(vms, c.startTime, c.preferred));
   }
}

} // namespace
