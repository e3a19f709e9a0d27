#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/interfaces/InventoryObjects.h"
#include "agent/notifications/ClusterStateChange.h"
#include "agent/inventory/remediation/DuplicateVmRemediator.h"
#include "common/YoxConfig.h"
#include "lattix/main/Ref.h"
#include "tests/agent/inventory/InventoryTestSupport.h"
#include "tests/agent/inventory/remediation/RemediationTestSupport.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/OutOfRangeLine.h"
#include "tests/support/WatchedLog.h"
#include "tests/support/execution/RecordingEventManager.h"

namespace {

using Ivex::Inventory::DuplicateVmRemediator;
using Ivex::Inventory::kLocalHostKey;
using Lattix::Ref;
using OvoTest::Remediation::DrainDetections;
using OvoTest::Remediation::Eventually;

constexpr int64_t kSecond = 1000000;
constexpr const char* kSeen = "com.quandrel.dw.HA.PossibleDupVmsSeen";
constexpr const char* kUnknownOwner = "com.quandrel.dw.HA.LockOwnerUnKnownForDupVms";
constexpr const char* kRemediated = "com.quandrel.dw.HA.RemediatedDupVMs";
constexpr const char* kGivenUp = "com.quandrel.dw.HA.RemediationFailedForDupVMs";

// The master's remediator over a real inventory: the test puts VMs on hosts,
// writes lock-owner records and moves the clock; the execution manager
// records what it is asked to terminate.
class DuplicateVmRemediatorTest : public OvoTest::Remediation::RemediatorFixture {
protected:
   void SetUp() override
   {
      RemediatorFixture::SetUp();
      remediator_ = new DuplicateVmRemediator();
      Ivex::Inventory::SetDuplicateVmRemediator(remediator_);
   }

   void LeaveOnlyHost(const std::string& vmId, const std::string& host)
   {
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      Ref<Ivex::Inventory::Vm> vm = manager_->vms[vmId];
      for (auto entry = vm->hostMoIds.begin(); entry != vm->hostMoIds.end();) {
         entry = entry->first == host ? std::next(entry) : vm->hostMoIds.erase(entry);
      }
   }
   // Moves the clock, running the re-evaluations due, and lets the detections they queue run.
   void Advance(int64_t micros)
   {
      clock_.Advance(micros);
      DrainDetections(*remediator_);
   }
};

// Each count and interval outside its range, negative or beyond an int32,
// is logged with its key and read as its default; a time-out of 0 as well.
TEST_F(DuplicateVmRemediatorTest, SettingsOutsideTheirRangeTakeTheirDefault)
{
   struct Key {
      const char* key;
      int32_t DuplicateVmRemediator::*member;
      int32_t defaultValue;
      bool zeroAllowed;
   };
   const Key keys[] = {
      {"ovo.dupVmMaxRetryCount", &DuplicateVmRemediator::maxRetryCount, 5, true},
      {"ovo.dupVmDetectionRetryInterval", &DuplicateVmRemediator::detectionRetryInterval, 20, true},
      {"ovo.dupVmDetectionRetryViaProxyInterval", &DuplicateVmRemediator::detectionRetryViaProxyInterval, 60, true},
      {"ovo.dupVmRemediationTimeout", &DuplicateVmRemediator::remediationTimeout, 300, false},
   };
   for (const Key& key : keys) {
      for (const std::string value : {"-1", "0", "4294967295"}) {
         SCOPED_TRACE(std::string(key.key) + "=" + value);
         YoxConfig::SetString(key.key, value);
         OvoTest::CapturedLog log;
         Ref<DuplicateVmRemediator> read(new DuplicateVmRemediator());
         YoxConfig::SetString(key.key, std::to_string(key.defaultValue));
         const bool kept = value == "0" && key.zeroAllowed;
         EXPECT_EQ(kept ? 0 : key.defaultValue, (*read).*key.member);
         const std::string line = OvoTest::OutOfRangeLine(key.key, value, key.defaultValue);
         EXPECT_EQ(!kept, log.Text().find(line) != std::string::npos) << log.Text();
      }
   }
}

// The whole road of one duplicate found here: seen once, the owner read from
// its record, this host's copy terminated, the success reported, and the
// record gone at the look a minute later.
TEST_F(DuplicateVmRemediatorTest, ADuplicateIsRemediatedOnTheHostsThatDoNotOwnItsLock)
{
   BecomeMaster();
   const std::string vmId = AddDuplicate("vm1", {kLocalHostKey, "host-2"});
   files_.Lock(vmId, OvoTest::Remediation::kMacOfHost2);
   OvoTest::WatchedLog log;
   Insert(vmId, {kLocalHostKey, "host-2"});
   Insert(vmId, {kLocalHostKey, "host-2"});

   EXPECT_EQ(1u, events_->Count(kSeen));
   EXPECT_NE(std::string::npos, log.Text().find("Duplicate VM already in queue; vm: " + vmId));
   ASSERT_EQ(1u, execution_->remediations.size());
   EXPECT_EQ(vmId, execution_->remediations[0].vmId);
   EXPECT_EQ("host-2", execution_->remediations[0].lockOwner);
   EXPECT_EQ(std::vector<std::string>{kLocalHostKey}, execution_->remediations[0].hosts);
   EXPECT_EQ(std::make_pair(1, 1), Step(vmId).value_or(std::make_pair(-1, -1)));

   // This host's own id stands for its key.
   remediator_->HandleRemediationResults({vmId}, {}, "host-1");
   EXPECT_EQ(1u, events_->Count(kRemediated));
   LeaveOnlyHost(vmId, "host-2");
   Advance(50 * kSecond);
   EXPECT_TRUE(Step(vmId).has_value()) << "removed before its minute";
   Advance(10 * kSecond);
   EXPECT_FALSE(Step(vmId).has_value());
   EXPECT_NE(std::string::npos, log.Text().find("Vm does not have any duplicates; vm: " + vmId));
   EXPECT_EQ(1u, execution_->remediations.size());
   EXPECT_EQ(1u, events_->Count(kSeen));
}

// What one detection on the master makes of the lock-owner lookup.
TEST_F(DuplicateVmRemediatorTest, ADetectionFollowsWhatTheLockOwnerLookupFinds)
{
   struct Case {
      const char* name;
      std::vector<std::string> hosts;
      // The record's MAC; none: no lock file.
      std::optional<uint8_t> lockMac;
      std::optional<std::string> accessHost;
      bool inInventory;
      // Expected: the targets asked for (none: no remediation), the record's
      // step (none: removed), the event, the log line.
      std::optional<std::vector<std::string>> targets;
      std::optional<std::pair<int32_t, int32_t>> step;
      const char* event;
      const char* logged;
   };
   const std::vector<Case> cases = {
      {"owned by another host", {kLocalHostKey, "host-2", "host-3"}, OvoTest::Remediation::kMacOfHost2,
       std::string(kLocalHostKey), true, std::vector<std::string>{kLocalHostKey, "host-3"}, std::make_pair(1, 1),
       "", "Lock owner found for duplicate vm; vm: "},
      {"owned by this host", {kLocalHostKey, "host-2"}, OvoTest::Remediation::kMacOfHost1,
       std::string(kLocalHostKey), true, std::vector<std::string>{"host-2"}, std::make_pair(1, 1), "",
       "Initiating remediation workflow; vm: "},
      {"owner unknown", {kLocalHostKey, "host-2"}, OvoTest::Remediation::kMacOfNoHost, std::string(kLocalHostKey),
       true, std::nullopt, std::nullopt, kUnknownOwner, "Duplicate VM lockowner is unknown; vm: "},
      {"lookup failed", {kLocalHostKey, "host-2"}, std::nullopt, std::string(kLocalHostKey), true, std::nullopt,
       std::make_pair(0, 1), "", "Duplicate VM lock owner detection failed; vm: "},
      {"no host reaches the datastore", {kLocalHostKey, "host-2"}, OvoTest::Remediation::kMacOfHost2, std::nullopt,
       true, std::nullopt, std::make_pair(0, 1), "",
       "no host(s) has access to datastore for lock detection; vm: "},
      {"gone from the inventory", {kLocalHostKey, "host-2"}, OvoTest::Remediation::kMacOfHost2,
       std::string(kLocalHostKey), false, std::nullopt, std::nullopt, "", "Vm does not exist in OVO inventory; vm: "},
      {"no longer duplicated", {"host-2"}, OvoTest::Remediation::kMacOfHost2, std::string(kLocalHostKey), true,
       std::nullopt, std::nullopt, "", "Vm does not have any duplicates; vm: "},
   };
   BecomeMaster();
   int index = 0;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string name = "vm" + std::to_string(index++);
      std::string vmId = files_.MakeVm(name);
      if (c.inInventory) {
         vmId = AddDuplicate(name, c.hosts);
      }
      if (c.lockMac) {
         files_.Lock(vmId, *c.lockMac);
      }
      cluster_->SetAccessHost(c.accessHost);
      const size_t remediations = execution_->remediations.size();
      const size_t events = events_->GetPosted().size();
      OvoTest::WatchedLog log;
      Insert(vmId, {kLocalHostKey, "host-2"});

      EXPECT_NE(std::string::npos, log.Text().find(std::string(c.logged) + vmId)) << log.Text();
      EXPECT_EQ(c.step, Step(vmId));
      ASSERT_EQ(remediations + (c.targets ? 1 : 0), execution_->remediations.size());
      if (c.targets) {
         std::vector<std::string> asked = execution_->remediations.back().hosts;
         std::sort(asked.begin(), asked.end());
         std::vector<std::string> expected = *c.targets;
         std::sort(expected.begin(), expected.end());
         EXPECT_EQ(expected, asked);
      }
      const std::vector<OvoTest::RecordingEventManager::Posted> posted = events_->GetPosted();
      ASSERT_EQ(events + 1 + (*c.event != '\0' ? 1 : 0), posted.size());
      // The detection is queued before the sighting is posted, so the two
      // events may arrive in either order.
      const auto seen = std::find_if(posted.begin() + events, posted.end(),
                                     [](const auto& event) { return event.typeId == kSeen; });
      EXPECT_NE(posted.end(), seen);
      if (*c.event != '\0') {
         const auto outcome = std::find_if(posted.begin() + events, posted.end(),
                                           [&](const auto& event) { return event.typeId == c.event; });
         ASSERT_NE(posted.end(), outcome);
         EXPECT_EQ("info", outcome->severity);
         EXPECT_EQ(vmId, outcome->vmId);
      }
   }
}

// With the defaults a detection that keeps failing is tried six times, 20 s
// apart, and given up with one warning at the next look.
TEST_F(DuplicateVmRemediatorTest, SixFailedDetectionsEndInOneWarning)
{
   BecomeMaster();
   const std::string vmId = AddDuplicate("vm1", {kLocalHostKey, "host-2"});
   Insert(vmId, {kLocalHostKey, "host-2"});
   std::vector<int32_t> retries;
   for (int look = 1; look <= 12 && Step(vmId); ++look) {
      Advance(10 * kSecond);
      Ref<DuplicateVmRemediator::DupVmInfo> info;
      if (remediator_->GetDupVmInfo(vmId, info)) {
         retries.push_back(info->retryCount);
      }
   }
   EXPECT_EQ((std::vector<int32_t>{0, 1, 1, 2, 2, 3, 3, 4, 4, 5}), retries);
   EXPECT_FALSE(Step(vmId).has_value());
   EXPECT_EQ(1u, events_->Count(kGivenUp));
   const std::vector<OvoTest::RecordingEventManager::Posted> posted = events_->GetPosted();
   EXPECT_EQ("warning", posted.back().severity);
   EXPECT_EQ(vmId, posted.back().vmId);
   EXPECT_TRUE(execution_->remediations.empty());
}

// A reported failure shortens the remediation's wait to the detection
// interval; the retry starts over with a fresh lookup.
TEST_F(DuplicateVmRemediatorTest, AFailedRemediationIsRetriedAfterTheDetectionInterval)
{
   BecomeMaster();
   const std::string vmId = AddDuplicate("vm1", {kLocalHostKey, "host-2"});
   files_.Lock(vmId, OvoTest::Remediation::kMacOfHost2);
   Insert(vmId, {kLocalHostKey, "host-2"});
   ASSERT_EQ(1u, execution_->remediations.size());

   OvoTest::WatchedLog log;
   remediator_->HandleRemediationResults({}, {{vmId, "pandl.fault.SystemError"}}, "host-1");
   Advance(10 * kSecond);
   EXPECT_EQ(1u, execution_->remediations.size());
   Advance(10 * kSecond);
   EXPECT_EQ(2u, execution_->remediations.size());
   EXPECT_NE(std::string::npos, log.Text().find("Duplicate Vm remediation failed; vm: " + vmId));
   Ref<DuplicateVmRemediator::DupVmInfo> info;
   ASSERT_TRUE(remediator_->GetDupVmInfo(vmId, info));
   EXPECT_EQ(1, info->retryCount);
}

// Leaving master drops the records and the detections not yet run; the
// re-evaluation of that time ends at its next run, and a new Start has one
// chain of its own.
TEST_F(DuplicateVmRemediatorTest, LeavingMasterDropsTheTableAndEndsTheReevaluation)
{
   BecomeMaster();
   const std::string vmId = AddDuplicate("vm1", {kLocalHostKey, "host-2"});
   Insert(vmId, {kLocalHostKey, "host-2"});
   ASSERT_TRUE(Step(vmId).has_value());

   SetClusterState(Ivex::Notifications::CLUSTER_SLAVE);
   EXPECT_EQ(0u, remediator_->GetDupVmCount());
   EXPECT_FALSE(remediator_->GetWorkQueue()->IsStarted());
   clock_.Advance(10 * kSecond);
   EXPECT_TRUE(clock_.PendingDueTimes().empty()) << "the chain went on after Stop";

   BecomeMaster();
   SetClusterState(Ivex::Notifications::CLUSTER_STARTUP);
   BecomeMaster();
   ASSERT_TRUE(Eventually([this]() { return clock_.PendingDueTimes().size() == 2; }));
   clock_.Advance(10 * kSecond);
   EXPECT_EQ(1u, clock_.PendingDueTimes().size()) << "two chains after a quick Stop and Start";
}

} // namespace
