#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "agent/cluster/datastore/ClusterDatastore.h"
#include "agent/cluster/datastore/ClusterDatastoreRecords.h"
#include "lattix/main/Exception.h"
#include "tests/agent/cluster/datastore/DatastoreFixture.h"

namespace {

using Ivex::Cluster::ClusterDatastore;
using Ivex::Cluster::LodexMetadataInput;
using Ivex::Cluster::LodexMetadataResult;
using Lattix::Ref;

class ClusterDatastoreLodexTest : public OvoTest::DatastoreFixture {
protected:
   // A Lodex datastore whose protection lives in metadata, held with list.
   Ref<ClusterDatastore> Held(const std::vector<std::string>& vms, int64_t version)
   {
      Ref<ClusterDatastore> datastore = Make(4, 2);
      list_ = MakeList(vms, version);
      list_->allVmsVerified = true;
      datastore->InstallProtectedListForTest(list_);
      return datastore;
   }

   // One update pass as the lock life cycle starts it.
   static void Pass(ClusterDatastore& datastore)
   {
      {
         YoxMutex::ScopedLock hold(datastore.GetDatastoreLock());
         datastore.BeginIo();
      }
      datastore.UpdateProtectedList();
   }

   // The host answers each input with the fault named for its key ("" none).
   void Answer(const std::map<std::string, std::string>& faults)
   {
      manager.onMetadataUpdate = [faults](const std::vector<LodexMetadataInput>& inputs,
                                          std::vector<LodexMetadataResult>& results) {
         for (const LodexMetadataInput& input : inputs) {
            LodexMetadataResult result;
            result.key = input.key;
            auto fault = faults.find(input.key);
            if (fault != faults.end()) {
               result.fault = fault->second;
            }
            results.push_back(result);
         }
      };
   }

   static std::string Key(const std::string& vm) { return "[]" + vm; }

   // The keys of the last update call.
   std::set<std::string> LastKeys()
   {
      std::set<std::string> keys;
      if (!manager.updateCalls.empty()) {
         for (const LodexMetadataInput& input : manager.updateCalls.back()) {
            keys.insert(input.key);
         }
      }
      return keys;
   }

   static std::string Record(const std::string& faultDomainId, int64_t version)
   {
      Ref<ClusterDatastore::LodexVmProtectionRec> rec(new ClusterDatastore::LodexVmProtectionRec);
      rec->version = 1;
      rec->faultDomainId = faultDomainId;
      rec->protectionListVersion = version;
      rec->memReservation = 256;
      return Ivex::Cluster::SerializeLodexProtectionRecord(*rec);
   }

   Ref<ProtectedListInfo> list_;
};

TEST_F(ClusterDatastoreLodexTest, OneUpdateCallFinishesWhatTheHostConfirmed)
{
   const std::string vmA = VmPath("a");
   const std::string vmB = VmPath("b");
   const std::string vmC = VmPath("c");
   Ref<ClusterDatastore> datastore = Held({vmA, vmC}, 5);
   {
      YoxMutex::ScopedLock hold(datastore->GetDatastoreLock());
      datastore->QueueUnprotect(vmA, 6);
      datastore->QueueUnprotect(vmC, 6);
      datastore->AddPendingProtect(vmB, 6, ClusterDatastore::VmProtectionChange::kRequested, nullptr);
   }
   // Metadata has no fixed areas: an id longer than a list record's is kept.
   const std::string longFdId(200, 'f');
   manager.inventoryVms[vmB].vmFdId = longFdId;
   // A removal the host no longer finds is as good as done.
   Answer({{Key(vmC), "NotFound"}});
   Pass(*datastore);
   ASSERT_EQ(1u, manager.updateCalls.size());
   const std::vector<LodexMetadataInput>& inputs = manager.updateCalls[0];
   ASSERT_EQ(3u, inputs.size());
   for (const LodexMetadataInput& input : inputs) {
      SCOPED_TRACE(input.key);
      EXPECT_EQ(input.key != Key(vmB), input.remove);
      EXPECT_EQ(0u, input.text.rfind("1 fd-1 6 ", 0)) << input.text;
      EXPECT_EQ(input.key == Key(vmB), input.text.find(longFdId) != std::string::npos) << input.text;
   }
   YoxMutex::ScopedLock hold(datastore->GetDatastoreLock());
   EXPECT_EQ(1u, list_->pathToIndex.size());
   ASSERT_EQ(1u, list_->pathToIndex.count(vmB));
   EXPECT_EQ(2, list_->pathToIndex[vmB]) << "the unprotected slots are freed only once confirmed";
   EXPECT_FALSE(datastore->HasIoInProgress());
   hold.Release();
   std::vector<Ivex::Cluster::InventoryVm> vms;
   std::set<std::string> protect;
   std::set<std::string> unprotect;
   datastore->GetProtectedVms(vms, protect, unprotect);
   EXPECT_TRUE(protect.empty() && unprotect.empty()) << "nothing left pending";
}

// A time-out waits for the retry delay; another fault for a membership change.
TEST_F(ClusterDatastoreLodexTest, FailedUpdatesWaitForTheirRetryCondition)
{
   const std::string vmA = VmPath("a");
   const std::string vmB = VmPath("b");
   Ref<ClusterDatastore> datastore = Held({vmA, vmB}, 5);
   {
      YoxMutex::ScopedLock hold(datastore->GetDatastoreLock());
      datastore->QueueUnprotect(vmA, 6);
      datastore->QueueUnprotect(vmB, 6);
   }
   {
      OvoTest::CapturedLog log;
      Answer({{Key(vmA), "Timedout"}, {Key(vmB), "InvalidState"}});
      Pass(*datastore);
      EXPECT_NE(std::string::npos,
                log.Text().find("Retry condition (Timedout) when removing metadata for " + vmA +
                                " - will retry in approx 10 sec"))
         << log.Text();
      EXPECT_NE(std::string::npos, log.Text().find("Metadata inaccessible when removing metadata for " + vmB +
                                                   ": InvalidState - will retry when cluster membership changes"));
   }
   EXPECT_TRUE(datastore->IsInLodexRetryWait(vmB));
   EXPECT_FALSE(datastore->IsInLodexRetryWait(vmA));

   struct Step {
      const char* name;
      int64_t advanceSeconds;
      bool membershipChange;
      std::set<std::string> sent;
      const char* line;
   };
   const Step steps[] = {
      {"within the delay", 9, false, {}, "Too early to retry failed update for VM "},
      {"after the delay", 1, false, {Key(vmA)}, "Will retry VM "},
      {"after a membership change", 0, true, {Key(vmB)}, ""},
   };
   Answer({{Key(vmA), "Timedout"}});
   for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      clock.Advance(step.advanceSeconds * 1000000);
      if (step.membershipChange) {
         datastore->SetMountedLocally(true, true);
      }
      const size_t calls = manager.updateCalls.size();
      OvoTest::CapturedLog stepLog;
      Pass(*datastore);
      if (step.sent.empty()) {
         EXPECT_EQ(calls, manager.updateCalls.size());
      } else {
         EXPECT_EQ(step.sent, LastKeys());
      }
      if (*step.line != '\0') {
         EXPECT_NE(std::string::npos, stepLog.Text().find(step.line)) << stepLog.Text();
      }
   }
   YoxMutex::ScopedLock hold(datastore->GetDatastoreLock());
   EXPECT_EQ(1u, list_->pathToIndex.count(vmA)) << "still timing out";
   EXPECT_EQ(0u, list_->pathToIndex.count(vmB));
}

// A new VM whose metadata is not written gives its slot back, so the next new
// VM takes it; a failed call leaves every change pending.
TEST_F(ClusterDatastoreLodexTest, ANewVmThatFailsGivesItsSlotBack)
{
   const std::string vmA = VmPath("a");
   const std::string vmB = VmPath("b");
   const std::string vmC = VmPath("c");
   const std::string vmD = VmPath("d");
   Ref<ClusterDatastore> datastore = Held({vmA, "", vmC}, 5);
   {
      YoxMutex::ScopedLock hold(datastore->GetDatastoreLock());
      datastore->AddPendingProtect(vmB, 6, 0, nullptr);
   }
   Answer({{Key(vmB), "InvalidState"}});
   Pass(*datastore);
   {
      YoxMutex::ScopedLock hold(datastore->GetDatastoreLock());
      EXPECT_FALSE(list_->slots[1]);
      EXPECT_EQ(0u, list_->pathToIndex.count(vmB));
   }

   manager.onMetadataUpdate = [](const std::vector<LodexMetadataInput>&, std::vector<LodexMetadataResult>&) {
      throw Lattix::Exception("host gone");
   };
   {
      YoxMutex::ScopedLock hold(datastore->GetDatastoreLock());
      datastore->AddPendingProtect(vmD, 6, 0, nullptr);
   }
   OvoTest::CapturedLog log;
   Pass(*datastore);
   EXPECT_NE(std::string::npos,
             log.Text().find("Error invoking UpdateMetadata in kelpd: host gone, will retry next iteration"));
   {
      YoxMutex::ScopedLock hold(datastore->GetDatastoreLock());
      EXPECT_FALSE(list_->slots[1]);
   }

   Answer({});
   Pass(*datastore);
   YoxMutex::ScopedLock hold(datastore->GetDatastoreLock());
   ASSERT_EQ(1u, list_->pathToIndex.count(vmD));
   EXPECT_EQ(1, list_->pathToIndex[vmD]);
   EXPECT_EQ(3u, list_->slots.size());
}

TEST_F(ClusterDatastoreLodexTest, ReadingKeepsOwnRecordsAndQueuesForeignOnesForRemoval)
{
   const std::string vmA = VmPath("a");
   const std::string vmB = VmPath("b");
   const std::string vmC = VmPath("c");
   const std::string vmD = VmPath("d");
   const std::string vmE = VmPath("e");
   auto result = [](const std::string& key, const std::optional<std::string>& text, const std::string& fault) {
      LodexMetadataResult out;
      out.key = key;
      out.text = text;
      out.fault = fault;
      return out;
   };
   manager.metadataResults = {
      result(Key(vmA), Record("fd-1", 9), ""),   result(Key(vmB), Record("fd-0", 3), ""),
      result(Key(vmC), std::nullopt, "NotFound"), result(Key(vmD), std::string("1 fd-1 x"), ""),
      result("bogus", Record("fd-1", 2), ""),    result(Key(vmE), Record("fd-1", 7), ""),
   };
   Ref<ClusterDatastore> datastore = Make(4, 2);
   Ref<ProtectedListInfo> list(new ProtectedListInfo);
   list->reported = true;
   list->unprotectedChangeSet.insert(vmA);
   OvoTest::CapturedLog log;
   EXPECT_FALSE(datastore->ReadLodexProtectionInfo(*list));
   const std::string text = log.Text();
   const std::vector<std::string> lines{"Fault domain ID mismatch: fd-0: fd-1",
                                        "error reading protection info for " + vmC + ": NotFound, ignoring",
                                        "error parsing protection info for " + vmD + ": 1 fd-1 x",
                                        "Exception parsing returned vmID bogus: "};
   for (const std::string& line : lines) {
      EXPECT_NE(std::string::npos, text.find(line)) << line;
   }
   EXPECT_EQ(2u, list->pathToIndex.size());
   ASSERT_EQ(1u, list->pathToIndex.count(vmA));
   const Ref<VmProtectionState>& state = list->slots[list->pathToIndex[vmA]];
   EXPECT_EQ(9u, state->version);
   EXPECT_EQ(256, state->memReservation.GetValue());
   EXPECT_EQ(7, list->protectionListVersion) << "the smallest version read";
   EXPECT_EQ((std::set<std::string>{vmA, vmE}), list->protectedChangeSet);
   EXPECT_TRUE(list->unprotectedChangeSet.empty());
   ASSERT_EQ(1u, manager.QueuedIoCount()) << "the foreign record's clean-up";
   manager.metadata = {{Key(vmB), Record("fd-0", 3)}, {Key(vmA), Record("fd-1", 9)}};
   manager.RunIo();
   EXPECT_EQ(std::vector<std::string>{Key(vmB)}, manager.removedKeys);

   // A failed read, or a datastore the inventory lost, fails the read.
   struct Case {
      const char* name;
      bool readFails;
      bool known;
      std::string line;
   };
   const Case cases[] = {
      {"read fails", true, true, "Error Reading the protection list from local datastore: metadata read failed"},
      {"not in the inventory", false, false, "Unable to find " + root.Path() + " in the inventory"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      manager.metadataReadFails = c.readFails;
      manager.inventoryKnowsDatastore = c.known;
      Ref<ProtectedListInfo> fresh(new ProtectedListInfo);
      EXPECT_TRUE(datastore->ReadLodexProtectionInfo(*fresh));
      EXPECT_NE(std::string::npos, log.Text().find(c.line)) << log.Text();
      EXPECT_TRUE(fresh->pathToIndex.empty());
   }
}

// A rescan after a membership change finds the VMs the metadata holds; with
// no list of the management server they become requested protections.
TEST_F(ClusterDatastoreLodexTest, ARescanReportsTheVmsItFindsAsRequested)
{
   const std::string vmA = VmPath("a");
   const std::string vmB = VmPath("b");
   manager.vrekEnabled = true;
   // The inventory agrees with what is stored: the pass that follows writes nothing.
   manager.inventoryVms[vmA].memReservation = 256;
   manager.inventoryVms[vmB];
   Ref<ClusterDatastore> datastore = Held({vmB}, 5);
   list_->reported = true;
   LodexMetadataResult found;
   found.key = Key(vmA);
   found.text = Record("fd-1", 6);
   manager.metadataResults = {found};
   manager.metadataReadFails = true;
   datastore->RecheckLodexProtection();
   ASSERT_TRUE(datastore->IsRecheckProtectionSet());

   // A failed rescan ends its I/O and asks again at the next step.
   std::set<std::string> requested, requestedUnprotect, protectedChanges, unprotectedChanges;
   datastore->UpdateLockState(requested, requestedUnprotect, protectedChanges, unprotectedChanges);
   ASSERT_EQ(1u, manager.QueuedIoCount());
   manager.RunIo();
   EXPECT_TRUE(datastore->IsRecheckProtectionSet());
   {
      YoxMutex::ScopedLock hold(datastore->GetDatastoreLock());
      EXPECT_FALSE(datastore->HasIoInProgress());
   }

   manager.metadataReadFails = false;
   OvoTest::CapturedLog log;
   datastore->UpdateLockState(requested, requestedUnprotect, protectedChanges, unprotectedChanges);
   ASSERT_EQ(1u, manager.QueuedIoCount());
   manager.RunIo();
   EXPECT_FALSE(datastore->IsRecheckProtectionSet());
   EXPECT_NE(std::string::npos, log.Text().find("Protection list read complete for " + root.Path()));
   {
      YoxMutex::ScopedLock hold(datastore->GetDatastoreLock());
      EXPECT_FALSE(datastore->HasIoInProgress()) << "the pass after the rescan ended it";
   }
   datastore->UpdateLockState(requested, requestedUnprotect, protectedChanges, unprotectedChanges);
   EXPECT_EQ(std::set<std::string>{vmA}, requested);
   EXPECT_EQ(std::set<std::string>{vmA}, protectedChanges);
   EXPECT_TRUE(datastore->IsLocked());
}

// A release while the rescan reads is reported once: a second UNLOCKED would
// cancel the first in the cluster manager.
TEST_F(ClusterDatastoreLodexTest, AReleaseDuringARescanIsReportedOnce)
{
   const std::string vmA = VmPath("a");
   manager.vrekEnabled = true;
   manager.inventoryVms[vmA];
   Ref<ClusterDatastore> datastore = Held({vmA}, 5);
   list_->reported = true;
   ClusterDatastore* held = datastore.Get();
   manager.onMetadataRetrieve = [held]() {
      YoxMutex::ScopedLock hold(held->GetDatastoreLock());
      held->Release(true);
   };
   datastore->RecheckLodexProtection();
   std::set<std::string> requested, requestedUnprotect, protectedChanges, unprotectedChanges;
   datastore->UpdateLockState(requested, requestedUnprotect, protectedChanges, unprotectedChanges);
   ASSERT_EQ(1u, manager.QueuedIoCount());
   manager.lockReports.clear();
   manager.RunIo();

   size_t unlocked = 0;
   for (const auto& report : manager.lockReports) {
      unlocked += report.state == Ivex::Cluster::ClusterManager::UNLOCKED ? 1 : 0;
   }
   EXPECT_EQ(1u, unlocked);
   EXPECT_FALSE(datastore->IsLocked()) << "the deferred release happened after the pass";
   EXPECT_EQ(std::vector<std::string>{root.Path()}, manager.unlockedLocally);
}

} // namespace
