/*
 * Checks the inventory manager's marks, sets and lookup tables by calling it through the fixture's
 * manager_ and reading the results back. Two side effects serve as evidence: the number of
 * operations waiting in updateQueue and, where a test captures it, the log text. Tests move time
 * by advancing clock_, which lets an expiry be checked to the microsecond. Some manager calls are
 * made with inventoryLock held and others without it, and the Locked helper or a scoped lock
 * supplies it where needed.
 */
#include "agent/inventory/InventoryManagerImpl.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/YoxConfig.h"
#include "plexo/schema/Pandl/ivex.h"
#include "tests/agent/inventory/InventoryTestSupport.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/OutOfRangeLine.h"

namespace {

using Ivex::Inventory::Host;
using Ivex::Inventory::Vm;
using Lattix::Ref;
using OvoTest::Inventory::InventoryFixture;
namespace Inv = Ivex::Inventory;

// The test clock counts microseconds, so 900 * kSecond is fifteen minutes.
constexpr int64_t kSecond = 1000000;

// The configuration path doubles as the VM's id in these tests: VmPath("a") is
// /ulmo/volumes/ds1/a/a.cfg.
std::string VmPath(const std::string& name)
{
   return "/ulmo/volumes/ds1/" + name + "/" + name + ".cfg";
}

// The queue is not started in these tests: what the operations queue waits
// there and can be counted.
class SetsTest : public InventoryFixture {
protected:
   // Entries stay in the queue, so the count grows through a test. Checks therefore use a running
   // total or compare with a count taken earlier.
   int32_t Queued() { return manager_->updateQueue->GetQueueSize(); }

   // Returns what the body returns, void included, and releases the lock after the result has been
   // made. The plain auto return type drops references, so the caller gets a value and not a
   // reference into guarded data.
   template <class Body>
   auto Locked(Body body)
   {
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      return body();
   }
};

TEST_F(SetsTest, PoweringOffSetIsReadAndLeftWithOrWithoutTheLock)
{
   std::string vmId = VmPath("a");
   manager_->AddToPoweringOffSet(vmId);
   EXPECT_TRUE(Locked([&]() { return manager_->IsPoweringOff(vmId); }));
   // Called from a power-state apply, which holds the lock already.
   Locked([&]() { manager_->RemoveFromPoweringOffSet(vmId); });
   EXPECT_FALSE(Locked([&]() { return manager_->IsPoweringOff(vmId); }));
   // The second round removes without the lock, and removes twice: taking out a VM that is no
   // longer in the set has no effect.
   manager_->AddToPoweringOffSet(vmId);
   manager_->RemoveFromPoweringOffSet(vmId);
   manager_->RemoveFromPoweringOffSet(vmId);
   EXPECT_FALSE(Locked([&]() { return manager_->IsPoweringOff(vmId); }));
   // Unlike the retry set below, this set queues no operation when a VM enters or leaves it.
   EXPECT_EQ(0, Queued());
}

TEST_F(SetsTest, RetryCreatePowerOffResendsTheVmOnlyWhenItWasWaiting)
{
   std::string vmId = VmPath("a");
   manager_->AddToRetryCreatePowerOffSet(vmId);
   EXPECT_TRUE(Locked([&]() { return manager_->IsRetryCreatePowerOff(vmId); }));

   manager_->RemoveFromRetryCreatePowerOffSet(vmId);
   EXPECT_FALSE(Locked([&]() { return manager_->IsRetryCreatePowerOff(vmId); }));
   // The removal queued this entry; the count is a running total, so the later checks build on it.
   EXPECT_EQ(1, Queued()) << "a snapshot request for the VM";
   manager_->RemoveFromRetryCreatePowerOffSet(vmId);
   EXPECT_EQ(1, Queued()) << "nothing for a VM not in the set";

   manager_->AddToRetryCreatePowerOffSet(vmId);
   // Removal with the lock already held must queue the request too, which brings the total from 1
   // to 2.
   Locked([&]() { manager_->RemoveFromRetryCreatePowerOffSet(vmId); });
   EXPECT_EQ(2, Queued());
}

// Adding is strict where removing is lenient: a second add of the same VM panics, while removing
// an absent VM is accepted.
TEST_F(SetsTest, DuplicateRetryCreatePowerOffEntryIsFatal)
{
   std::string vmId = VmPath("a");
   manager_->AddToRetryCreatePowerOffSet(vmId);
   OVO_EXPECT_PANIC(manager_->AddToRetryCreatePowerOffSet(vmId), "Vm " + vmId + " already in retryCreatePowerOff set");
}

// Both marks expire after their cleanup time-out; a second mark restarts it.
struct MarkKind {
   // Used only to label failures, since one loop body serves both kinds.
   const char* name;
   // Member pointers let the same test steps run against either pair of mark and unmark methods.
   void (Inv::InventoryManagerImpl::*mark)(const std::string&);
   void (Inv::InventoryManagerImpl::*unmark)(const std::string&);
   // A function object and not a member pointer, because the two queries are called differently:
   // one is asked without the lock and the other with it held.
   std::function<bool(Inv::InventoryManagerImpl&, const std::string&)> isMarked;
};

// The order matters: the range test below pairs these entries by index with its array of
// configuration keys, so a new or moved kind needs the same change there.
std::vector<MarkKind> MarkKinds()
{
   return {
      {"FT", &Inv::InventoryManagerImpl::MarkFT, &Inv::InventoryManagerImpl::UnmarkFT,
       [](Inv::InventoryManagerImpl& manager, const std::string& vmId) { return manager.IsFtMarked(vmId); }},
      {"storage migration", &Inv::InventoryManagerImpl::MarkSGlissen, &Inv::InventoryManagerImpl::UnmarkSGlissen,
       [](Inv::InventoryManagerImpl& manager, const std::string& vmId) {
          // This query is made under inventoryLock, which the wrapper takes itself. A caller of
          // isMarked must therefore not wrap it in Locked.
          YoxMutex::ScopedLock hold(manager.inventoryLock.Get());
          return manager.IsSGlissening(vmId);
       }},
   };
}

// Timeline for each kind: marked at 0 s, marked again at 100 s, still marked at 900 s, expired at
// 1000 s.
TEST_F(SetsTest, MarkingAgainCountsTheTimeOutFromTheSecondMark)
{
   int index = 0;
   for (const MarkKind& kind : MarkKinds()) {
      // A new id for each kind keeps marks left by one round from affecting the next.
      std::string vmId = VmPath("twice-" + std::to_string(++index));
      // Taken afresh in each round because the previous kind's requests are still in the queue.
      int32_t queuedBefore = Queued();
      ((*manager_).*kind.mark)(vmId);
      clock_.Advance(100 * kSecond);
      ((*manager_).*kind.mark)(vmId);
      EXPECT_TRUE(kind.isMarked(*manager_, vmId)) << kind.name;

      // The first mark's time-out, 900 s after it, was withdrawn.
      clock_.Advance(800 * kSecond);
      EXPECT_TRUE(kind.isMarked(*manager_, vmId)) << kind.name;
      EXPECT_EQ(queuedBefore, Queued()) << kind.name;

      // Now 1000 s after the first mark, which is 900 s after the second.
      clock_.Advance(100 * kSecond);
      EXPECT_FALSE(kind.isMarked(*manager_, vmId)) << kind.name;
      EXPECT_EQ(queuedBefore + 1, Queued()) << kind.name << ": one snapshot request from the expiry";

      // Goes well past both time-outs, so a timer left over from the first mark would show up as
      // an extra request.
      clock_.Advance(2000 * kSecond);
      EXPECT_EQ(queuedBefore + 1, Queued()) << kind.name << ": no second expiry";
   }
}

// Unmarking ends the mark at once and queues one request itself; the pending expiry must then add
// nothing.
TEST_F(SetsTest, UnmarkingWithdrawsTheTimeOut)
{
   int index = 0;
   for (const MarkKind& kind : MarkKinds()) {
      std::string vmId = VmPath("early-" + std::to_string(++index));
      int32_t queuedBefore = Queued();
      ((*manager_).*kind.mark)(vmId);
      ((*manager_).*kind.unmark)(vmId);
      EXPECT_FALSE(kind.isMarked(*manager_, vmId)) << kind.name;
      EXPECT_EQ(queuedBefore + 1, Queued()) << kind.name;
      // Longer than the 900 s time-out, so an expiry that had not been withdrawn would have run by
      // now.
      clock_.Advance(1000 * kSecond);
      EXPECT_EQ(queuedBefore + 1, Queued()) << kind.name << ": the withdrawn time-out never runs";
   }
}

// The two kinds differ here: the storage migration unmark does nothing for a VM without a mark,
// while the FT unmark queues a request regardless.
TEST_F(SetsTest, UnmarkingAnUnmarkedVmResendsItOnlyForFt)
{
   manager_->UnmarkSGlissen(VmPath("never-marked"));
   EXPECT_EQ(0, Queued());
   manager_->UnmarkFT(VmPath("never-marked"));
   EXPECT_EQ(1, Queued());
}

TEST_F(SetsTest, CleanupTimeOutComesFromTheConfiguration)
{
   YoxConfig::SetString("ovo.ftCleanupTimeout", "60");
   std::string vmId = VmPath("short");
   manager_->MarkFT(vmId);
   // The time-out is read when the mark is made. Changing the setting afterwards must not stretch
   // the running 60 s, which the checks at 59 s and 60 s confirm.
   YoxConfig::SetString("ovo.ftCleanupTimeout", "900");
   clock_.Advance(59 * kSecond);
   EXPECT_TRUE(manager_->IsFtMarked(vmId));
   clock_.Advance(1 * kSecond);
   EXPECT_FALSE(manager_->IsFtMarked(vmId));
   // Also asked with the lock held.
   EXPECT_FALSE(Locked([&]() { return manager_->IsFtMarked(vmId); }));
}

// A cleanup time-out outside its range, negative or beyond an int32, is
// logged with its key and lasts its default, 900 s; 0 ends the mark at once.
TEST_F(SetsTest, ACleanupTimeOutOutsideItsRangeLastsNineHundredSeconds)
{
   // Parallel to MarkKinds(): index 0 is the FT key, index 1 the storage migration key.
   const char* const keys[] = {"ovo.ftCleanupTimeout", "ovo.storageGlissenCleanupTimeout"};
   const std::vector<MarkKind> kinds = MarkKinds();
   int index = 0;
   for (size_t kindIndex = 0; kindIndex < kinds.size(); ++kindIndex) {
      const MarkKind& kind = kinds[kindIndex];
      const char* key = keys[kindIndex];
      // 4294967295 is 2^32 - 1, which would turn into -1 if it were cut down to an int32; it has
      // to be rejected as too large instead.
      for (const std::string value : {"-1", "0", "4294967295"}) {
         SCOPED_TRACE(std::string(kind.name) + " " + value);
         const std::string vmId = VmPath("range-" + std::to_string(++index));
         YoxConfig::SetString(key, value);
         OvoTest::CapturedLog log;
         ((*manager_).*kind.mark)(vmId);
         // Restored once the mark has read the tested value, so later rounds start from 900 again.
         YoxConfig::SetString(key, "900");
         const int64_t seconds = value == "0" ? 0 : 900;
         // An equality of two conditions: the out-of-range line must appear for -1 and 4294967295
         // and must be absent for 0, which is a valid value.
         EXPECT_EQ(value != "0", log.Text().find(OvoTest::OutOfRangeLine(key, value, 900)) != std::string::npos)
            << log.Text();
         // Skipped for 0, where the step would be negative. Otherwise the mark is checked one
         // microsecond before its end, and the next advance of 1 reaches the full 900 s.
         if (seconds > 0) {
            clock_.Advance(seconds * kSecond - 1);
            EXPECT_TRUE(kind.isMarked(*manager_, vmId));
         }
         clock_.Advance(1);
         EXPECT_FALSE(kind.isMarked(*manager_, vmId));
      }
   }
}

// Each entry is one candidate for FilterProtectedVms, with the reason it is kept or dropped. A VM
// stays if it is protected itself and not preemptible, or if it is an FT VM whose pair is
// protected.
TEST_F(SetsTest, ProtectedListKeepsProtectedVmsAndFtVmsWithAProtectedPair)
{
   OvoTest::CapturedLog log;
   struct Entry {
      std::string name;
      // False leaves the VM out of the inventory while it is still passed as a candidate.
      bool known;
      bool desiredProtected;
      int32_t ftRole;
      std::optional<std::string> ftPair;
      bool expectedKept;
      // The text that follows "VM ID <id>" in the log; an empty string means that no line is
      // looked for.
      std::string expectedLine;
   };
   // Serves as both the VM's own id and its pair, to show that a VM cannot vouch for itself.
   const std::string self = VmPath("ft-self");
   const std::vector<Entry> entries = {
      {"protected", true, true, Inv::NON_FT, std::nullopt, true, ""},
      {"preemptible", true, true, Inv::NON_FT, std::nullopt, false, ": is preemptive VM, dropping 2 from list"},
      {"ft-protected-pair", true, false, Inv::FT_SECONDARY, VmPath("protected"), true,
       ": not protected, but its FT pair " + VmPath("protected") + " is protected. Assuming VM is protected"},
      {"ft-unprotected-pair", true, false, Inv::FT_PRIMARY, VmPath("plain"), false,
       ": not protected, dropping 4 from list"},
      {"ft-unknown-pair", true, false, Inv::FT_PRIMARY, VmPath("nowhere"), false,
       ": not protected, dropping 5 from list"},
      {"ft-no-pair", true, false, Inv::FT_PRIMARY, std::nullopt, false,
       " is an FT VM but it has an invalid ftPairConfig: "},
      {"ft-self", true, false, Inv::FT_SECONDARY, self, false,
       " is an FT VM but it has an invalid ftPairConfig: " + self},
      {"plain", true, false, Inv::NON_FT, std::nullopt, false, ": not protected, dropping 8 from list"},
      {"missing", false, false, Inv::NON_FT, std::nullopt, false, ": not in inventory, dropping 9 from list"},
   };
   std::map<std::string, int32_t> candidates;
   std::map<std::string, int32_t> expected;
   int32_t value = 0;
   for (const Entry& entry : entries) {
      std::string vmId = VmPath(entry.name);
      // Candidates are numbered from 1 in table order, and the log quotes that number:
      // "preemptible" comes second, hence "dropping 2 from list". Inserting or moving an entry
      // shifts the numbers in the expected lines.
      candidates[vmId] = ++value;
      if (entry.expectedKept) {
         expected[vmId] = value;
      }
      if (!entry.known) {
         continue;
      }
      Ref<Vm> vm = AddVm(vmId, {"host-1"});
      vm->desiredProtected = entry.desiredProtected;
      vm->ftRole = entry.ftRole;
      vm->ftPair = entry.ftPair;
   }
   // This VM also has desiredProtected set, so the case shows that being preemptible outweighs it.
   Locked([&]() { manager_->preemptibleVms.insert(VmPath("preemptible")); });

   std::map<std::string, int32_t> kept;
   manager_->FilterProtectedVms(candidates, kept);
   // Compares the numbers as well as the ids, so kept entries must carry their values over
   // unchanged.
   EXPECT_EQ(expected, kept);
   std::string text = log.Text();
   for (const Entry& entry : entries) {
      if (!entry.expectedLine.empty()) {
         EXPECT_NE(std::string::npos, text.find("VM ID " + VmPath(entry.name) + entry.expectedLine))
            << entry.name << "\n" << text;
      }
   }
}

TEST_F(SetsTest, FtVmsComeWithTheirPairs)
{
   std::string primaryId = VmPath("primary");
   std::string secondaryId = VmPath("secondary");
   std::string loneId = VmPath("lone");
   std::string plainId = VmPath("plain");
   Ref<Vm> primary = AddVm(primaryId, {"host-1"});
   Ref<Vm> secondary = AddVm(secondaryId, {"host-2"});
   Ref<Vm> lone = AddVm(loneId, {});
   AddVm(plainId, {"host-1"});
   {
      // Hosts and FT entries are changed under the lock, which is released at the end of this
      // block, before GetFtVmPairs is called.
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      Ref<Host> live(new Host("host-1"));
      live->state = Inv::SLAVE_LIVE;
      manager_->hosts["host-1"] = live;
      Ref<Host> dead(new Host("host-2"));
      dead->state = Inv::SLAVE_DEAD;
      manager_->hosts["host-2"] = dead;
      primary->ftRole = Inv::FT_PRIMARY;
      primary->ftPair = secondaryId;
      secondary->ftRole = Inv::FT_SECONDARY;
      secondary->ftPair = primaryId;
      lone->ftRole = Inv::FT_PRIMARY;
      manager_->ftVms[primaryId] = primary;
      manager_->ftVms[secondaryId] = secondary;
      manager_->ftVms[loneId] = lone;
      // An entry holding a null reference must be skipped: its id is absent from the result below.
      manager_->ftVms[VmPath("empty")] = Ref<Vm>();
   }

   std::map<std::string, std::pair<Ref<Vm>, Ref<Vm>>> pairs;
   manager_->GetFtVmPairs(pairs);
   // Fatal on purpose: the lines below index the map with [], which would insert an empty pair for
   // a missing id and then dereference null.
   ASSERT_EQ((std::set<std::string>{primaryId, secondaryId, loneId}),
             [&]() {
                std::set<std::string> ids;
                for (const auto& entry : pairs) {
                   ids.insert(entry.first);
                }
                return ids;
             }());
   EXPECT_EQ(secondaryId, pairs[primaryId].second->id);
   EXPECT_EQ(primaryId, pairs[secondaryId].second->id);
   // A VM with an FT role but no ftPair is still listed, with a null second half.
   EXPECT_FALSE(pairs[loneId].second);
   EXPECT_NE(primary.Get(), pairs[primaryId].first.Get()) << "copies";
   // Health follows the hosts: live, dead, none.
   EXPECT_TRUE(pairs[primaryId].first->componentHealth);
   EXPECT_FALSE(pairs[secondaryId].first->componentHealth);
   EXPECT_FALSE(pairs[loneId].first->componentHealth);

   Inv::VmIdSet ftIds;
   manager_->FilterFtVms({primaryId, secondaryId, plainId, VmPath("unknown")}, ftIds);
   EXPECT_EQ((Inv::VmIdSet{primaryId, secondaryId}), ftIds);
}

TEST_F(SetsTest, AgentVmsFollowTheConfiguration)
{
   auto configWith = [](const std::vector<std::pair<std::string, std::string>>& agents,
                        std::optional<int32_t> required) {
      Ref<Ivex::ConfigInfoEx> config(Ivex::ConfigInfoEx::Create());
      Ref<Plexo::DataArray<Ivex::AgentVmInfo>> list(Ivex::AgentVmInfo::CreateArray());
      for (const auto& agent : agents) {
         Ref<Ivex::AgentVmInfo> info(Ivex::AgentVmInfo::Create());
         info->SetVmCfgFilePath(agent.first);
         info->SetHostId(agent.second);
         list->Append(info.Get());
      }
      config->SetAgentVmList(list.Get());
      // Left unset when no count is given, which is how the second configuration below tests that
      // the earlier count survives.
      if (required) {
         config->SetNumRequiredAgentVms(*required);
      }
      return config;
   };
   manager_->SetAgentVms(configWith({{VmPath("agent-1"), "host-1"}, {VmPath("agent-2"), "host-2"}}, 2));
   std::string info = "stale";
   EXPECT_TRUE(manager_->GetAgentVmInfo(VmPath("agent-2"), info));
   EXPECT_EQ("host-2", info);
   // A failed lookup also clears the output, so the "host-2" from the previous call does not
   // linger.
   EXPECT_FALSE(manager_->GetAgentVmInfo(VmPath("other"), info));
   EXPECT_EQ("", info);
   EXPECT_EQ(2u, manager_->GetRequiredAgentVmCount());

   // A new configuration replaces the table; without a count the count stays.
   manager_->SetAgentVms(configWith({{VmPath("agent-3"), "host-3"}}, std::nullopt));
   EXPECT_FALSE(manager_->GetAgentVmInfo(VmPath("agent-1"), info));
   EXPECT_TRUE(manager_->GetAgentVmInfo(VmPath("agent-3"), info));
   EXPECT_EQ(2u, manager_->GetRequiredAgentVmCount());

   // A configuration without any agent list empties the table too.
   manager_->SetAgentVms(Ref<Ivex::ConfigInfoEx>(Ivex::ConfigInfoEx::Create()));
   EXPECT_FALSE(manager_->GetAgentVmInfo(VmPath("agent-3"), info));
}

TEST_F(SetsTest, JemtVmsAreThoseOfAgentVmTypeOne)
{
   // Two hosts on one VM, so that the host set below has to gather every host of a matching VM and
   // not just the first.
   AddVm(VmPath("jemt-1"), {"host-1", "host-2"})->agentVmType = 1;
   AddVm(VmPath("jemt-2"), {"host-3"})->agentVmType = 1;
   AddVm(VmPath("other-agent"), {"host-4"})->agentVmType = 2;
   AddVm(VmPath("plain"), {"host-5"});
   struct Case {
      std::string vmId;
      bool expected;
   };
   const Case cases[] = {
      {VmPath("jemt-1"), true}, {VmPath("other-agent"), false}, {VmPath("plain"), false},
      {VmPath("unknown"), false}, {"", false},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.expected, manager_->IsJemtVm(c.vmId)) << c.vmId;
   }
   std::set<std::string> hosts;
   manager_->GetJemtVmHosts(hosts);
   EXPECT_EQ((std::set<std::string>{"host-1", "host-2", "host-3"}), hosts);
}

} // namespace
