/*
 * Answers per-VM questions on heartbeat monitoring and component protection from the settings
 * objects each provider was built with. The monitoring side layers fixed numbers, cluster defaults
 * and the VM's entry into a fresh result per call, and takes no lock. The component-protection
 * side hands out settings objects instead, and callers pass the one from GetVmSettings back into
 * the Is... predicates. Because GetVmSettings can rewrite such an object, both it and the
 * predicates go through setsLock, which also covers the agent-VM and FT-primary sets.
 */
#include "agent/policies/ClusterConfigCache.h"
#include "agent/policies/PolicyLog.h"
#include "lattix/main/Panic.h"

using Lattix::Ref;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;

namespace Ivex {
namespace Policies {

namespace {

const char kRestartAggressive[] = "restartAggressive";
const char kRestartConservative[] = "restartConservative";

const char* EnabledText(bool enabled)
{
   return enabled ? "enabled" : "disabled";
}

bool IsRestartResponse(const std::string& response)
{
   // Both restart responses count here, which suits APD; the PDL check compares with
   // kRestartAggressive alone, so "restartConservative" terminates for APD but not for PDL.
   return response == kRestartAggressive || response == kRestartConservative;
}

// The settings' texts, read at once: GetVmSettings may rewrite them.
struct DaktResponses {
   // Kept apart from the text so that IsReservationNotNeeded can tell an unset response from one
   // that is set but does not restart.
   bool apdSet = false;
   std::string apd;
   std::string pdl;
   std::string apdCleared;
};

DaktResponses ReadResponses(const Ref<VmOperations::DaktConfigProvider::Settings>& settings, YoxMutex* setsLock)
{
   LATTIX_ASSERT(settings);
   DaktResponses responses;
   // Held only while the texts are copied. Callers compare the copies after it is released, and
   // may then take setsLock again in IsAgentVm without nesting.
   YoxMutex::ScopedLock hold(setsLock);
   responses.apdSet = settings->IsSetVmStorageProtectionForAPD();
   if (responses.apdSet) {
      responses.apd = settings->GetVmStorageProtectionForAPD();
   }
   if (settings->IsSetVmStorageProtectionForPDL()) {
      responses.pdl = settings->GetVmStorageProtectionForPDL();
   }
   if (settings->IsSetVmReactionOnAPDCleared()) {
      responses.apdCleared = settings->GetVmReactionOnAPDCleared();
   }
   return responses;
}

// Termination off: a response that would act becomes "warning", no reset
// after an APD clears.
void TurnTerminationOff(VmOperations::DaktConfigProvider::Settings& settings)
{
   // The caller holds setsLock. An unset response stays unset and "disabled" is kept, while
   // "restartConservative" becomes "warning". Running this again on the same object changes
   // nothing, which matters because a VM's own settings pass through here on every such
   // GetVmSettings call.
   if (settings.IsSetVmStorageProtectionForAPD() && settings.GetVmStorageProtectionForAPD() != "disabled") {
      settings.SetVmStorageProtectionForAPD("warning");
   }
   if (settings.IsSetVmStorageProtectionForPDL() && settings.GetVmStorageProtectionForPDL() != "disabled") {
      settings.SetVmStorageProtectionForPDL("warning");
   }
   // Set even when no value was there before; IsApdResponseEnabled looks for "reset", so this
   // makes that test fail too.
   settings.SetVmReactionOnAPDCleared("none");
}

} // namespace

void ClusterConfigCache::MapVmMonitoring(const std::string& mode, bool& guestEnabled, bool& appEnabled)
{
   // Application monitoring never comes on without guest monitoring: "vmMonitoringOnly" gives true
   // and false, "vmAndAppMonitoring" gives true for both.
   guestEnabled = mode == "vmMonitoringOnly" || mode == "vmAndAppMonitoring";
   appEnabled = mode == "vmAndAppMonitoring";
}

ClusterConfigCache::VmMonitoringConfigProviderImpl::VmMonitoringConfigProviderImpl(
   bool guestMonitoringEnabled, bool appMonitoringEnabled, int32_t ioStatsInterval,
   const Ref<Zeb::Cluster::QavVmSettings>& clusterVmDefaults, const QavVmConfigPtr& qavVmConfig)
   : _guestMonitoringEnabled(guestMonitoringEnabled),
     _appMonitoringEnabled(appMonitoringEnabled),
     _ioStatsInterval(ioStatsInterval),
     _clusterVmDefaults(clusterVmDefaults),
     _qavVmConfig(qavVmConfig)
{
}

std::shared_ptr<VmOperations::VmMonitoringConfigProvider::VmMonitoringSettings>
ClusterConfigCache::VmMonitoringConfigProviderImpl::GetVmSettings(const std::string& vmId)
{
   // A new object per call, so a caller can change its result without affecting the provider or
   // other VMs. Later layers overwrite only what they set: if the cluster sets failureInterval 60
   // and the VM sets maxFailures 5, the result is 60, 120, 5 and -1.
   auto settings = std::make_shared<VmMonitoringSettings>();
   settings->isGuestMonitoringEnabled = _guestMonitoringEnabled;
   settings->isAppMonitoringEnabled = _appMonitoringEnabled;
   settings->failureInterval = 30;
   settings->minUptime = 120;
   settings->maxFailures = 3;
   settings->maxFailureWindow = -1;
   // Without cluster defaults (no configuration carried any) the fixed values apply.
   if (!_clusterVmDefaults) {
      return settings;
   }
   // Used for the cluster layer first and the VM layer second; a field that is not set keeps the
   // value of the layer below.
   auto applyNumbers = [&settings](const Zeb::Cluster::VmToolsMonitoringSettings& tools) {
      if (tools.IsSetFailureInterval()) {
         settings->failureInterval = tools.GetFailureInterval();
      }
      if (tools.IsSetMinUpTime()) {
         settings->minUptime = tools.GetMinUpTime();
      }
      if (tools.IsSetMaxFailures()) {
         settings->maxFailures = tools.GetMaxFailures();
      }
      if (tools.IsSetMaxFailureWindow()) {
         settings->maxFailureWindow = tools.GetMaxFailureWindow();
      }
   };
   if (const Zeb::Cluster::VmToolsMonitoringSettings* cluster = _clusterVmDefaults->GetVmToolsMonitoringSettings()) {
      applyNumbers(*cluster);
   }

   Ref<Zeb::Cluster::QavVmSettings> perVm;
   if (_qavVmConfig) {
      auto found = _qavVmConfig->find(vmId);
      if (found != _qavVmConfig->end()) {
         perVm = found->second;
      }
   }
   // The FT pair map is consulted only when the VM has no entry of its own. An entry without tools
   // settings still counts as its own, and the VM then keeps the cluster values.
   if (!perVm) {
      auto found = _ftPairVmConfig.find(vmId);
      if (found != _ftPairVmConfig.end()) {
         perVm = found->second;
      }
   }
   const Zeb::Cluster::VmToolsMonitoringSettings* tools = perVm ? perVm->GetVmToolsMonitoringSettings() : nullptr;
   if (tools == nullptr) {
      return settings;
   }
   // Tested before anything is applied, so a VM that follows the cluster has both its numbers and
   // its monitoring mode ignored.
   if (tools->IsSetClusterSettings() && tools->GetClusterSettings()) {
      PolicyLog(LOG_VERBOSE, "Using cluster settings and ignoring per VM settings");
      return settings;
   }
   applyNumbers(*tools);
   if (tools->IsSetVmMonitoring()) {
      // Replaces the cluster's flags in both directions: a VM can be monitored while the cluster's
      // flags are off, or opt out while they are on.
      MapVmMonitoring(tools->GetVmMonitoring(), settings->isGuestMonitoringEnabled,
                      settings->isAppMonitoringEnabled);
      PolicyLog(LOG_TRIVIA, "VM monitoring setting %1, guest OS monitoring is %2, application monitoring is %3",
                tools->GetVmMonitoring(), EnabledText(settings->isGuestMonitoringEnabled),
                EnabledText(settings->isAppMonitoringEnabled));
   }
   return settings;
}

int32_t ClusterConfigCache::VmMonitoringConfigProviderImpl::GetMaxIoStatsSamples()
{
   return 10;
}

int32_t ClusterConfigCache::VmMonitoringConfigProviderImpl::GetIoStatsInterval()
{
   return _ioStatsInterval;
}

bool ClusterConfigCache::VmMonitoringConfigProviderImpl::IsVmMonitoringEnabled()
{
   // Reflects the cluster-wide flags only; a VM's own mode shows up in GetVmSettings, not here.
   return _guestMonitoringEnabled || _appMonitoringEnabled;
}

ClusterConfigCache::DaktConfigProviderImpl::DaktConfigProviderImpl(
   const Ivex::Cluster::ClusterConfigValues& values, const Ref<Zeb::Cluster::QavVmSettings>& clusterVmDefaults,
   const QavVmConfigPtr& qavVmConfig, bool isDaktEnabled, bool isHostMonitoringEnabled,
   const Ref<Settings>& defaultDaktSettings)
   : _clusterVmDefaults(clusterVmDefaults),
     _qavVmConfig(qavVmConfig),
     _isDaktEnabled(isDaktEnabled),
     _isHostMonitoringEnabled(isHostMonitoringEnabled),
     _defaultDaktSettings(defaultDaktSettings)
{
   // These members are inherited, so they are assigned in the body: an initializer list can name
   // only the class's own members and its bases.
   maxTerminates = values.daktMaxTerminates;
   terminateRetryIntervalSec = values.daktTerminateRetryIntervalSec;
   maxResets = values.daktMaxResets;
   reservationRequestRetryIntervalSec = values.daktReservationRequestRetryIntervalSec;
   restartVmsWithoutResourceChecks = values.restartVmsWithoutResourceChecks;
}

Ref<ClusterConfigCache::DaktConfigProviderImpl::Settings>
ClusterConfigCache::DaktConfigProviderImpl::GetVmSettings(const std::string& vmId)
{
   if (!_isDaktEnabled) {
      return _defaultDaktSettings;
   }
   LATTIX_ASSERT(_qavVmConfig);
   Ref<Zeb::Cluster::QavVmSettings> perVm;
   auto found = _qavVmConfig->find(vmId);
   if (found != _qavVmConfig->end()) {
      LATTIX_ASSERT(found->second);
      perVm = found->second;
   }
   Ref<Settings> settings;
   bool ownSettings = false;
   // The first level that has component-protection settings supplies the whole object; unlike the
   // monitoring numbers, fields are not merged across levels.
   if (perVm && perVm->GetVmComponentProtectionSettings() != nullptr) {
      settings = perVm->GetVmComponentProtectionSettings();
      ownSettings = true;
   } else if (_clusterVmDefaults && _clusterVmDefaults->GetVmComponentProtectionSettings() != nullptr) {
      settings = _clusterVmDefaults->GetVmComponentProtectionSettings();
   } else {
      PolicyLog(LOG_TRIVIA, "Get default DAKT settings for %1 since it's not set at cluster or VM level", vmId);
      return _defaultDaktSettings;
   }

   // The VM's priority wins over the cluster's unless it is "clusterRestartPriority". With "high"
   // on the cluster, that value yields "high", while "disabled" on the VM yields "disabled" and
   // leads to termination being turned off below. "medium" remains only when neither level
   // decides.
   std::string priority = "medium";
   if (_clusterVmDefaults && _clusterVmDefaults->IsSetRestartPriority()) {
      priority = _clusterVmDefaults->GetRestartPriority();
   }
   if (perVm && perVm->IsSetRestartPriority() && perVm->GetRestartPriority() != "clusterRestartPriority") {
      priority = perVm->GetRestartPriority();
   }
   if (_isHostMonitoringEnabled && priority != "disabled") {
      return settings;
   }
   {
      // Predicates may be reading the same object on another thread, so copying and rewriting both
      // happen under the lock.
      YoxMutex::ScopedLock hold(setsLock.Get());
      // The cluster's object serves every VM without settings of its own and
      // outlives this configuration when the next one carries no defaults:
      // termination is turned off in a copy only.
      if (!ownSettings) {
         settings = static_cast<Settings*>(settings->Clone());
      }
      TurnTerminationOff(*settings);
   }
   PolicyLog(LOG_TRIVIA, "DAKT termination for %1 are disabled since %2 is disabled", vmId,
             _isHostMonitoringEnabled ? "vmPriority" : "hostMonitoring");
   return settings;
}

bool ClusterConfigCache::DaktConfigProviderImpl::IsDaktEnabled()
{
   return _isDaktEnabled;
}

bool ClusterConfigCache::DaktConfigProviderImpl::IsApdResponseEnabled(const std::string& vmId,
                                                                     const Ref<Settings>& settings)
{
   // An agent VM fails this first test, yet still gets true if its response after an APD clears is
   // "reset".
   if (IsApdTerminateEnabled(vmId, settings)) {
      return true;
   }
   return ReadResponses(settings, setsLock.Get()).apdCleared == "reset";
}

bool ClusterConfigCache::DaktConfigProviderImpl::IsApdTerminateEnabled(const std::string& vmId,
                                                                      const Ref<Settings>& settings)
{
   const DaktResponses responses = ReadResponses(settings, setsLock.Get());
   if (IsAgentVm(vmId)) {
      PolicyLog(LOG_INFO, "DAKT APD termination disabled for agent VM %1", vmId);
      return false;
   }
   return IsRestartResponse(responses.apd);
}

bool ClusterConfigCache::DaktConfigProviderImpl::IsPdlTerminateEnabled(const std::string& vmId,
                                                                      const Ref<Settings>& settings)
{
   const DaktResponses responses = ReadResponses(settings, setsLock.Get());
   if (IsAgentVm(vmId)) {
      PolicyLog(LOG_INFO, "DAKT PDL termination disabled for agent VM %1", vmId);
      return false;
   }
   return responses.pdl == kRestartAggressive;
}

bool ClusterConfigCache::DaktConfigProviderImpl::IsReservationNotNeeded(const std::string& vmId,
                                                                       const Ref<Settings>& settings)
{
   const DaktResponses responses = ReadResponses(settings, setsLock.Get());
   if (!responses.apdSet) {
      PolicyLog(LOG_TRIVIA, "VmStorageProtectionForAPD has no value for VM %1", vmId);
      return false;
   }
   // Only a VM whose APD response restarts it can qualify; with "warning" the answer is false even
   // for an FT primary.
   if (!IsRestartResponse(responses.apd)) {
      PolicyLog(LOG_TRIVIA, "Invalid VmStorageProtectionForAPD (%2) for VM %1", vmId, responses.apd);
      return false;
   }
   bool ftPrimary = false;
   {
      // The scope ends before logging, so the lock covers just the set lookup.
      YoxMutex::ScopedLock hold(setsLock.Get());
      ftPrimary = _ftPrimaryVms.count(vmId) != 0;
   }
   if (ftPrimary) {
      PolicyLog(LOG_INFO, "DAKT VM reservation is not needed for FT primary VM %1 ", vmId);
   }
   return ftPrimary;
}

bool ClusterConfigCache::DaktConfigProviderImpl::IsAgentVm(const std::string& vmId)
{
   YoxMutex::ScopedLock hold(setsLock.Get());
   return _agentVms.count(vmId) != 0;
}

namespace VmOperations {

// Created in the base constructor, so the lock exists before the derived constructor runs. Its
// rank is 1 against 2 for the cache's `_lock`; the cache holds both while updating the sets, so
// consider the pair before changing either rank.
DaktConfigProvider::DaktConfigProvider() : setsLock(new YoxMutex("DaktConfigProviderSets", 1)) {}

} // namespace VmOperations

} // namespace Policies
} // namespace Ivex
