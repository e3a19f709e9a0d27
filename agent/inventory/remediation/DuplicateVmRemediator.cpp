/*
 * Finds the lock owner of a VM seen on several hosts and has the VM remediated on the others.
 * Insert records the VM and queues DetectLockOwner, which checks the inventory, reads the owner
 * here or through another host, and leads on to InitiateRemediation. Outcomes return through
 * HandleRemediationResults. While this host is master, a pass every 10 seconds retries records
 * that are due and gives up those out of retries. The records in dupVms are shared under
 * dupVmsLock, which the methods take themselves and release before calling one another.
 */
#include "agent/inventory/remediation/DuplicateVmRemediator.h"

#include <string>
#include <utility>
#include <vector>

#include "agent/interfaces/ClusterManager.h"
#include "agent/cluster/datastore/UlmoUtils.h"
#include "agent/common/OvoUtil.h"
#include "agent/interfaces/ExecutionMessageTypes.h"
#include "agent/interfaces/ExecutionManager.h"
#include "agent/interfaces/OvoPostEvent.h"
#include "agent/interfaces/InventoryManager.h"
#include "agent/interfaces/InventoryObjects.h"
#include "common/YoxClock.h"
#include "common/WorkItem.h"
#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"

namespace Ivex {
namespace Inventory {

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_VERBOSE;

namespace {

// Being 64-bit, it widens the products with settings in seconds. A setting of 3000 gives
// 3,000,000,000, which would not fit in 32 bits.
constexpr int64_t kMicrosPerSecond = 1000000;

// The remediation reads time only through the agent's clock seam (YoxClock).
int64_t NowMicros()
{
   // Monotonic time keeps deadlines unaffected by changes to the wall clock. The values only make
   // sense compared with each other.
   return GetYoxClock()->GetMonotonicTimeMicros();
}

constexpr const char* kPossibleDupVmsSeenEvent = "com.quandrel.dw.HA.PossibleDupVmsSeen";
constexpr const char* kLockOwnerUnknownEvent = "com.quandrel.dw.HA.LockOwnerUnKnownForDupVms";
constexpr const char* kRemediatedDupVmsEvent = "com.quandrel.dw.HA.RemediatedDupVMs";
constexpr const char* kRemediationFailedEvent = "com.quandrel.dw.HA.RemediationFailedForDupVMs";
// Deadlines are only looked at once per pass, so a wait can run up to about one interval longer.
// With passes at 0, 10, 20 and 30 seconds, a record due at 23 is picked up at 30.
constexpr int64_t kReevaluateIntervalMicros = 10 * kMicrosPerSecond;
// How long a record whose VM is left on one host waits before the last look.
constexpr int64_t kRemediatedWaitMicros = 60 * kMicrosPerSecond;

// The reference is allocated once and never freed, so it stays usable for threads still running
// while static objects are destroyed at exit.
Ref<DuplicateVmRemediator>& RemediatorReference()
{
   static Ref<DuplicateVmRemediator>* reference = new Ref<DuplicateVmRemediator>();
   return *reference;
}

DuplicateVmRemediator::LockOwnerReader& ReaderReference()
{
   static DuplicateVmRemediator::LockOwnerReader* reader = new DuplicateVmRemediator::LockOwnerReader();
   return *reader;
}

int32_t ReadSetting(int32_t defaultValue, const char* key, const SettingRange& range)
{
   return static_cast<int32_t>(GetSettingInRange(key, defaultValue, range));
}

// Gives an empty string when there is no cluster manager. That matches no lock owner
// DetectLockOwner passes on, since it drops empty owners first.
std::string OwnHostId()
{
   std::string hostId;
   Ref<Cluster::ClusterManager> cluster = Cluster::GetClusterManager();
   if (cluster) {
      cluster->GetHostId(hostId);
   }
   return hostId;
}

void PostEvent(const std::string& vmId, const char* eventTypeId, const char* severity)
{
   OvoPostEvent(vmId, eventTypeId, severity, Ref<Plexo::DataArray<Plexo::KeyAnyValue>>(),
                Ref<Plexo::MethodFault>());
}

} // namespace

Ref<DuplicateVmRemediator> GetDuplicateVmRemediator()
{
   return RemediatorReference();
}

void SetDuplicateVmRemediator(const Ref<DuplicateVmRemediator>& remediator)
{
   RemediatorReference() = remediator;
}

Lattix::Service::Logger* GetDupVmLogger()
{
   // Never released: the remediator logs until the process ends.
   static Lattix::Service::Logger* logger =
      Lattix::Service::GetDefaultLoggerAtAnyStage()->CreateChild("DupVmRmdtrLogger").Detach();
   return logger;
}

std::string DuplicateVmRemediator::DupVmInfo::ToString() const
{
   return Lattix::FormatToString(
      "state=%1 workflowState=%2 retryCount=%3 nextAttemptTime=%4 vmHosts=%5 isRemediationFailure=%6", state,
      workflowState, retryCount, nextAttemptTime, static_cast<int64_t>(vmHosts.size()), isRemediationFailure);
}

// An installed reader replaces the lookup on the datastore completely; without one, UlmoUtils does
// the work. True with an empty owner means the read worked but named nobody, which DetectLockOwner
// treats differently from false.
bool DuplicateVmRemediator::ReadLockOwner(const std::string& vmId, std::string& owner)
{
   const LockOwnerReader& reader = ReaderReference();
   if (reader) {
      return reader(vmId, owner);
   }
   return Cluster::UlmoUtils::GetDuplicateVmLockOwner(vmId, owner);
}

// Passing an empty function restores the default lookup.
void DuplicateVmRemediator::SetLockOwnerReader(const LockOwnerReader& reader)
{
   ReaderReference() = reader;
}

// The retry and timeout settings are in seconds and are multiplied by kMicrosPerSecond where a
// deadline is set. By default, a failed detection waits 20 seconds, a delegated one 60 and a
// remediation 300, with at most 5 retries.
DuplicateVmRemediator::DuplicateVmRemediator()
   : maxRetryCount(ReadSetting(5, "ovo.dupVmMaxRetryCount", kNonNegativeSetting)),
     detectionRetryInterval(ReadSetting(20, "ovo.dupVmDetectionRetryInterval", kNonNegativeSetting)),
     detectionRetryViaProxyInterval(ReadSetting(60, "ovo.dupVmDetectionRetryViaProxyInterval", kNonNegativeSetting)),
     remediationTimeout(ReadSetting(300, "ovo.dupVmRemediationTimeout", kPositiveSetting)),
     workQueue(new Ivex::WorkQueue("LikelyDupVM", 1)),
     dupVmsLock(new YoxMutex("DupVmRemediatorLock", -10)),
     clusterStateLock(new YoxMutex("DupVmRemediatorClusterStateLock", -10)),
     responsesLock(new YoxMutex("DupVmRemediatorLockDetectRes", -10))
{
}

DuplicateVmRemediator::~DuplicateVmRemediator() = default;

void DuplicateVmRemediator::Init()
{
   Ref<DuplicateVmRemediator> remediator(new DuplicateVmRemediator());
   // Set before the message listeners are registered, because they look the remediator up through
   // this reference and drop the message if it is null.
   SetDuplicateVmRemediator(remediator);
   Notifications::Notification<Notifications::ClusterStateChange>::AddListener(remediator.Get());
   // Through the process-wide reference, so that a replaced remediator gets the messages.
   const MsgTypeListener listener = [](MsgConnection* connection, MsgLib::Msg* message) {
      Ref<DuplicateVmRemediator> current = GetDuplicateVmRemediator();
      if (current) {
         current->OnPeerMessage(connection, message);
      }
   };
   RegisterMsgTypeListener(Execution::OVO_DETECT_VM_LOCK_OWNER_MSG, listener);
   RegisterMsgTypeListener(Execution::OVO_DETECT_VM_LOCK_OWNER_UPDATE_MSG, listener);
}

// Every state other than master stops the work. The state is stored under its own lock, which is
// released before Start or Stop runs.
void DuplicateVmRemediator::Handle(const Notifications::Notification<Notifications::ClusterStateChange>* notification)
{
   const int32_t state = notification->GetChange()->state;
   {
      YoxMutex::ScopedLock hold(clusterStateLock.Get());
      clusterState = state;
   }
   if (state == Notifications::CLUSTER_MASTER) {
      DupVmLog(LOG_VERBOSE, "Starting Duplicate VM Remediator");
      Start();
   } else {
      DupVmLog(LOG_VERBOSE, "Stopping Duplicate VM Remediator");
      Stop();
   }
}

void DuplicateVmRemediator::Start()
{
   workQueue->Start(true);
   // Each start gets a new number, and a pass carrying an older one ends itself. If a stop and a
   // start follow each other within 10 seconds, the timer left from chain 1 fires, sees 2 and
   // quits, so two chains never keep running side by side.
   const uint64_t chain = ++chainGeneration;
   Ref<DuplicateVmRemediator> self(this);
   ScheduleNamedWorkItem("ReevaluateDupVmsPeriodic", [self, chain]() { self->ReevaluateDupVms(chain); });
}

void DuplicateVmRemediator::Stop()
{
   // The queue is stopped before the records are cleared. A detection still running afterwards
   // finds no record, and the methods that update one then leave the map as it is.
   workQueue->Stop(false);
   YoxMutex::ScopedLock hold(dupVmsLock.Get());
   dupVms.clear();
}

// Enters a VM for detection, or puts a waiting record back to work when retry is set. A first
// report of a VM that already has a record is ignored, including its hosts; ValidateDupVm
// refreshes those from the inventory anyway.
void DuplicateVmRemediator::Insert(const std::string& vmId, const HostIdSet& hosts, bool retry)
{
   DupVmLog(LOG_VERBOSE, "Performing lock check on Duplicate Vm; vm: %1, retry: %2", vmId, retry ? "true" : "false");
   {
      YoxMutex::ScopedLock hold(dupVmsLock.Get());
      auto found = dupVms.find(vmId);
      if (found != dupVms.end() && !retry) {
         hold.Release();
         DupVmLog(LOG_VERBOSE, "Duplicate VM already in queue; vm: %1", vmId);
         return;
      }
      if (found != dupVms.end()) {
         DupVmInfo& info = *found->second;
         // Only a waiting record may be retried. A working one already has a detection queued or
         // running, and a second would act on the same record, so this ends the process.
         // ReevaluateDupVms picks waiting records only.
         if (info.workflowState != DupVmInfo::WORKFLOW_WAITING) {
            Lattix::Panic("duplicateVmRemediator: retry of a working record %s\n", vmId.c_str());
         }
         info.state = DupVmInfo::STATE_DETECTING;
         // Marks the record as taken, so later passes skip it until detection sets it back to
         // waiting.
         info.workflowState = DupVmInfo::WORKFLOW_WORKING;
         // Counts retries only; the first detection is not included.
         ++info.retryCount;
         DupVmLog(LOG_VERBOSE, "DupVmInfo is updated; vm: %1, dupVmInfo: %2", vmId, info.ToString());
      } else {
         DupVmLog(LOG_VERBOSE, "Adding duplicate VM in queue; vm: %1", vmId);
         Ref<DupVmInfo> info(new DupVmInfo());
         info->nextAttemptTime = NowMicros();
         info->vmHosts = hosts;
         dupVms[vmId] = info;
      }
   }
   Ref<DuplicateVmRemediator> self(this);
   // Detection runs on the work queue after dupVmsLock is released, since it takes that lock
   // again. The captured reference keeps the remediator alive until the item has run.
   workQueue->Enqueue([self, vmId]() { self->DetectLockOwner(vmId); });
   // Posted for first reports only, so retries don't repeat the event.
   if (!retry) {
      PostEvent(vmId, kPossibleDupVmsSeenEvent, "info");
   }
}

// Checks the VM against the current inventory and removes its record if it is gone or on at most
// one host. This is also how a successful remediation ends: the retry after the wait finds a
// single host and drops the record here.
bool DuplicateVmRemediator::ValidateDupVm(const std::string& vmId)
{
   Ref<InventoryManager> inventory = GetInventoryManager();
   Ref<Vm> vm;
   if (!inventory || !inventory->GetVm(vmId, vm)) {
      DupVmLog(LOG_VERBOSE, "Vm does not exist in OVO inventory; vm: %1", vmId);
      RemoveDupVm(vmId);
      return false;
   }
   HostIdSet hosts;
   vm->CollectHostIds(hosts);
   if (hosts.size() <= 1) {
      RemoveDupVm(vmId);
      DupVmLog(LOG_VERBOSE, "Vm does not have any duplicates; vm: %1", vmId);
      return false;
   }
   YoxMutex::ScopedLock hold(dupVmsLock.Get());
   auto found = dupVms.find(vmId);
   if (found != dupVms.end()) {
      // Hosts may have come or gone since the report, and GetRemediationHosts works from this set.
      found->second->vmHosts = hosts;
   }
   hold.Release();
   DupVmLog(LOG_VERBOSE, "Duplicate Vm still running on multiple hosts; vm: %1", vmId);
   return true;
}

// Runs one detection attempt. It ends with the record removed, set to wait for a retry, handed to
// another host, or moved on to remediation.
void DuplicateVmRemediator::DetectLockOwner(const std::string& vmId)
{
   if (!ValidateDupVm(vmId)) {
      return;
   }
   std::string selectedHost;
   Ref<Cluster::ClusterManager> cluster = Cluster::GetClusterManager();
   if (!cluster || !cluster->GetDatastoreLockOwner(GetDatastoreRootPath(vmId), selectedHost)) {
      DupVmLog(LOG_ERROR,
               "Duplicate VM lock owner detection failed as no host(s) has access to datastore for lock detection; "
               "vm: %1",
               vmId);
      OnDetectionFailed(vmId);
      return;
   }
   DupVmLog(LOG_VERBOSE, "Host selected to detect lock owner for a duplicate vm; selectedHost: %1, vm: %2",
            selectedHost, vmId);
   // The cluster manager names this host by kLocalHostKey. Any other value means the lock has to
   // be read by that host, so the answer doesn't come back within this call.
   if (selectedHost != kLocalHostKey) {
      DupVmLog(LOG_VERBOSE,
               "OVO-Primary does not mount or able to access duplicate VM home datastore; vm: %1, "
               "hostToDetectVmLockOwner: %2",
               vmId, selectedHost);
      DetectLockOwnerViaSecondary(vmId, selectedHost);
      return;
   }
   std::string owner;
   if (!ReadLockOwner(vmId, owner)) {
      DupVmLog(LOG_ERROR, "Duplicate VM lock owner detection failed; vm: %1", vmId);
      OnDetectionFailed(vmId);
      return;
   }
   // A successful read without an owner is final: the record is dropped instead of retried,
   // because nothing tells which host should keep the VM.
   if (owner.empty()) {
      DupVmLog(LOG_VERBOSE, "Duplicate VM lockowner is unknown; vm: %1", vmId);
      PostEvent(vmId, kLockOwnerUnknownEvent, "info");
      RemoveDupVm(vmId);
      return;
   }
   DupVmLog(LOG_VERBOSE, "Lock owner found for duplicate vm; vm: %1, lock owner: %2", vmId, owner);
   InitiateRemediation(vmId, owner);
}

// Sets the record to wait for another attempt. Without the change to waiting, the passes would
// skip it for good. A record removed meanwhile is not recreated.
void DuplicateVmRemediator::OnDetectionFailed(const std::string& vmId)
{
   YoxMutex::ScopedLock hold(dupVmsLock.Get());
   auto found = dupVms.find(vmId);
   if (found == dupVms.end()) {
      return;
   }
   DupVmInfo& info = *found->second;
   info.state = DupVmInfo::STATE_DETECTING;
   info.workflowState = DupVmInfo::WORKFLOW_WAITING;
   info.nextAttemptTime = NowMicros() + detectionRetryInterval * kMicrosPerSecond;
   DupVmLog(LOG_VERBOSE, "DupVmInfo is updated; vm: %1, dupVmInfo: %2", vmId, info.ToString());
}

// Puts the record on the longer wait for another host's answer. If none arrives, the deadline
// makes the next pass retry. False means the record is gone and there is nothing left to ask for.
bool DuplicateVmRemediator::OnDetectionDelegated(const std::string& vmId)
{
   YoxMutex::ScopedLock hold(dupVmsLock.Get());
   auto found = dupVms.find(vmId);
   if (found == dupVms.end()) {
      return false;
   }
   DupVmInfo& info = *found->second;
   info.state = DupVmInfo::STATE_DETECTING_VIA_SECONDARY;
   info.workflowState = DupVmInfo::WORKFLOW_WAITING;
   info.nextAttemptTime = NowMicros() + detectionRetryViaProxyInterval * kMicrosPerSecond;
   DupVmLog(LOG_VERBOSE, "DupVmInfo is updated; vm: %1, dupVmInfo: %2", vmId, info.ToString());
   return true;
}

// Moves the record to remediating and asks the execution manager to act on all hosts but the lock
// owner.
void DuplicateVmRemediator::InitiateRemediation(const std::string& vmId, const std::string& lockOwner)
{
   {
      YoxMutex::ScopedLock hold(dupVmsLock.Get());
      auto found = dupVms.find(vmId);
      if (found != dupVms.end()) {
         DupVmInfo& info = *found->second;
         // Set before RemediateVm is called, because OnRemediationFailed ignores a failure unless
         // the record is already remediating and waiting.
         info.state = DupVmInfo::STATE_REMEDIATING;
         info.workflowState = DupVmInfo::WORKFLOW_WAITING;
         // If no result arrives by then, or there was no execution manager to ask, a pass starts
         // over with detection.
         info.nextAttemptTime = NowMicros() + remediationTimeout * kMicrosPerSecond;
         DupVmLog(LOG_VERBOSE, "DupVmInfo is updated; vm: %1, dupVmInfo: %2", vmId, info.ToString());
      }
   }
   std::vector<std::string> hosts;
   GetRemediationHosts(vmId, lockOwner, hosts);
   if (hosts.empty()) {
      DupVmLog(LOG_ERROR, "Unable to get host(s) for remediation; vm: %1, lockOwnerHost: %2", vmId, lockOwner);
      RemoveDupVm(vmId);
      return;
   }
   DupVmLog(LOG_VERBOSE, "Initiating remediation workflow; vm: %1", vmId);
   Ref<Execution::ExecutionManager> execution = Execution::GetExecutionManager();
   if (execution) {
      execution->RemediateVm(vmId, lockOwner, hosts);
   }
}

// Collects the recorded hosts except the lock owner, and leaves the list empty if the record is
// gone.
void DuplicateVmRemediator::GetRemediationHosts(const std::string& vmId, const std::string& lockOwner,
                                                std::vector<std::string>& hosts)
{
   hosts.clear();
   // The owner is named by host id, while this host may be in vmHosts as kLocalHostKey, so both
   // spellings are excluded. If this host is host-9 and owns the lock, the set {kLocalHostKey,
   // host-12} yields just host-12. Without this, the VM would also be remediated where it should
   // stay.
   const bool ownerIsThisHost = OwnHostId() == lockOwner;
   YoxMutex::ScopedLock hold(dupVmsLock.Get());
   auto found = dupVms.find(vmId);
   if (found == dupVms.end()) {
      return;
   }
   for (const std::string& host : found->second->vmHosts) {
      if (host == lockOwner || (ownerIsThisHost && host == kLocalHostKey)) {
         continue;
      }
      hosts.push_back(host);
   }
}

// Takes one host's report. The success event is posted only when OnVmRemediatedOnHost says that
// this report settled the VM, not for each host.
void DuplicateVmRemediator::HandleRemediationResults(const VmIdSet& remediated, const FailedVms& failed,
                                                     const std::string& hostId)
{
   for (const std::string& vmId : remediated) {
      DupVmLog(LOG_VERBOSE, "Duplicate VM is remediated on host; vm: %1, host: %2", vmId, hostId);
      if (OnVmRemediatedOnHost(vmId, hostId)) {
         PostEvent(vmId, kRemediatedDupVmsEvent, "info");
      }
   }
   for (const auto& entry : failed) {
      DupVmLog(LOG_VERBOSE, "Duplicate VM failed to get remediated; vm: %1, host: %2, fault: %3", entry.first,
               hostId, entry.second);
      OnRemediationFailed(entry.first);
   }
}

// Removes the host from the record and returns true once at most one is left. With hosts A, B and
// C and owner A, the report from B leaves two and returns false; the one from C leaves A and
// returns true.
bool DuplicateVmRemediator::OnVmRemediatedOnHost(const std::string& vmId, const std::string& hostId)
{
   // This host's own id is translated to the key it has in vmHosts, or the erase would miss it.
   const std::string host = hostId == OwnHostId() ? std::string(kLocalHostKey) : hostId;
   YoxMutex::ScopedLock hold(dupVmsLock.Get());
   auto found = dupVms.find(vmId);
   // A repeated report erases nothing and returns false, so it can't post the event twice.
   if (found == dupVms.end() || found->second->vmHosts.erase(host) == 0) {
      return false;
   }
   DupVmInfo& info = *found->second;
   if (info.vmHosts.size() > 1) {
      return false;
   }
   info.isRemediationFailure = false;
   // The record is kept for now. After 60 seconds a pass retries it, and ValidateDupVm then drops
   // it or, if the inventory still shows several hosts, detection runs again.
   info.nextAttemptTime = NowMicros() + kRemediatedWaitMicros;
   DupVmLog(LOG_VERBOSE, "Duplicate VM will be removed after nextAttemptTime is reached; vm: %1, dupVmInfo: %2", vmId,
            info.ToString());
   return true;
}

void DuplicateVmRemediator::OnRemediationFailed(const std::string& vmId)
{
   YoxMutex::ScopedLock hold(dupVmsLock.Get());
   auto found = dupVms.find(vmId);
   if (found == dupVms.end()) {
      return;
   }
   DupVmInfo& info = *found->second;
   // A late failure from an earlier round must not move the deadline of a record that is already
   // being detected again.
   if (info.state != DupVmInfo::STATE_REMEDIATING || info.workflowState != DupVmInfo::WORKFLOW_WAITING) {
      DupVmLog(LOG_VERBOSE, "No action as remediation retry in progress; vm: %1 state: %2, workFlowState: %3", vmId,
               info.state, info.workflowState);
      return;
   }
   // Replaces the remediation timeout with the shorter retry wait, by default 20 seconds from now
   // instead of up to 300.
   info.nextAttemptTime = NowMicros() + detectionRetryInterval * kMicrosPerSecond;
   info.isRemediationFailure = true;
   DupVmLog(LOG_VERBOSE, "DupVmInfo is updated; vm: %1, dupVmInfo: %2", vmId, info.ToString());
}

void DuplicateVmRemediator::RemoveDupVm(const std::string& vmId)
{
   YoxMutex::ScopedLock hold(dupVmsLock.Get());
   if (dupVms.erase(vmId) != 0) {
      DupVmLog(LOG_VERBOSE, "Removing duplicate VM from queue; vm: %1", vmId);
   }
}

// Makes one pass over the records and schedules the next. Returning early ends the chain, as
// nothing else reschedules it.
void DuplicateVmRemediator::ReevaluateDupVms(uint64_t chain)
{
   if (!workQueue->IsStarted() || chain != chainGeneration.load()) {
      return;
   }
   // Due records are gathered under the lock and handled after it is released, because Insert and
   // RemoveDupVm take the same lock and change the map being walked.
   std::vector<std::pair<std::string, HostIdSet>> retries;
   std::vector<std::string> failures;
   {
      const int64_t now = NowMicros();
      YoxMutex::ScopedLock hold(dupVmsLock.Get());
      for (const auto& entry : dupVms) {
         const DupVmInfo& info = *entry.second;
         if (info.workflowState != DupVmInfo::WORKFLOW_WAITING) {
            continue;
         }
         // Tested before the deadline, so a waiting record that has used up its retries is given
         // up on this pass, whatever its nextAttemptTime.
         if (info.retryCount >= maxRetryCount) {
            failures.push_back(entry.first);
         } else if (now >= info.nextAttemptTime) {
            LogRetryOutcome(entry.first, info);
            // The hosts are copied, since the record may change once the lock is released.
            retries.emplace_back(entry.first, info.vmHosts);
         }
      }
   }
   for (const auto& retry : retries) {
      Insert(retry.first, retry.second, true);
   }
   for (const std::string& vmId : failures) {
      RemoveDupVm(vmId);
      PostEvent(vmId, kRemediationFailedEvent, "warning");
   }
   Ref<DuplicateVmRemediator> self(this);
   Ref<Lattix::System::ScheduledItem> timer;
   // Scheduled only after this pass is done, so passes of one chain don't overlap. The same chain
   // number is passed on, which lets a later Start retire it.
   ScheduleTimedWorkItem([self, chain]() { self->ReevaluateDupVms(chain); }, kReevaluateIntervalMicros, timer,
                         false);
}

// Works out from the state the record was waiting in why its deadline passed. It only logs, and is
// called with dupVmsLock held.
void DuplicateVmRemediator::LogRetryOutcome(const std::string& vmId, const DupVmInfo& info)
{
   if (info.state == DupVmInfo::STATE_REMEDIATING) {
      if (info.isRemediationFailure) {
         DupVmLog(LOG_VERBOSE, "Duplicate Vm remediation failed; vm: %1", vmId);
      } else {
         DupVmLog(LOG_VERBOSE, "Duplicate Vm remediation either succeeded or timed out; vm: %1", vmId);
      }
   } else if (info.state == DupVmInfo::STATE_DETECTING_VIA_SECONDARY) {
      DupVmLog(LOG_VERBOSE, "Duplicate Vm detection failed via secondary host; vm: %1", vmId);
   } else {
      DupVmLog(LOG_VERBOSE, "Duplicate Vm detection failed; vm: %1", vmId);
   }
}

// Hands out a copy made under the lock, so the caller can read it while the work goes on and can't
// alter the live record. A field added to DupVmInfo has to be copied here too. On false, out is
// left untouched.
bool DuplicateVmRemediator::GetDupVmInfo(const std::string& vmId, Ref<DupVmInfo>& out)
{
   YoxMutex::ScopedLock hold(dupVmsLock.Get());
   auto found = dupVms.find(vmId);
   if (found == dupVms.end()) {
      return false;
   }
   Ref<DupVmInfo> copy(new DupVmInfo());
   copy->state = found->second->state;
   copy->workflowState = found->second->workflowState;
   copy->retryCount = found->second->retryCount;
   copy->nextAttemptTime = found->second->nextAttemptTime;
   copy->vmHosts = found->second->vmHosts;
   copy->isRemediationFailure = found->second->isRemediationFailure;
   out = copy;
   return true;
}

size_t DuplicateVmRemediator::GetDupVmCount()
{
   YoxMutex::ScopedLock hold(dupVmsLock.Get());
   return dupVms.size();
}

int32_t DuplicateVmRemediator::GetClusterState()
{
   YoxMutex::ScopedLock hold(clusterStateLock.Get());
   return clusterState;
}

// The count has its own lock, so reading it doesn't wait for work on the records.
int32_t DuplicateVmRemediator::GetPendingResponseCount()
{
   YoxMutex::ScopedLock hold(responsesLock.Get());
   return numOfResponse;
}

} // namespace Inventory
} // namespace Ivex
