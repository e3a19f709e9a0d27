/*
 * Holds the placement timers and the cluster's restart and readiness defaults, and turns setting
 * names into numbers. The constructor fills in usable defaults, and ReadSettings later replaces
 * the timers with configured values. GetVmRestartPriority and NeedsReadinessCheck combine stored
 * or passed settings with the two name tables, RestartPriorityNumber and ReadyConditionNumber.
 * NeedsReadinessCheck asserts that the lock is held; the other methods take no lock and leave that
 * to the caller.
 */
#include "agent/placement/PlacementPolicySettings.h"

#include "agent/common/OvoUtil.h"
#include "agent/placement/PlacementLog.h"
#include "lattix/main/Panic.h"
#include "lattix/main/Format.h"
#include "plexo/misc/ValueText.h"

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;

namespace Ivex {
namespace Placement {

// Both objects are created before the body runs, since the body writes through them. A fresh
// object answers 3 (medium) for a VM without settings of its own.
PlacementPolicySettings::PlacementPolicySettings()
   : _clusterVmDefaults(Zeb::Cluster::QavVmSettings::Create()),
     clusterVmReadiness(Zeb::Cluster::VmReadiness::Create())
{
   _clusterVmDefaults->SetRestartPriority("medium");
   _clusterVmDefaults->SetRestartPriorityTimeout(600);
   _clusterVmDefaults->SetIsolationResponse("none");
   // With "none" and a delay of 0, NeedsReadinessCheck returns false for this default.
   clusterVmReadiness->SetReadyCondition("none");
   clusterVmReadiness->SetPostReadyDelay(0);
   _reevaluationIntervalSeconds = 60;
   _executionTimeoutSeconds = 480;
   _initialExpBackOffSeconds = 60;
   _delayRecordRemovalSeconds = 65;
}

void PlacementPolicySettings::ReadSettings()
{
   // The periods and the time-out must be at least a second: a period of 0
   // would re-evaluate without pause, a time-out of 0 reset every execution.
   auto read = [](const char* key, int64_t defaultValue, const SettingRange& range) {
      // The value arrives as 64 bits and is narrowed, so a range used here must stay within
      // int32_t or the cast could change the number.
      return static_cast<int32_t>(GetSettingInRange(key, defaultValue, range));
   };
   _reevaluationIntervalSeconds = read("ovo.placementReevaluationPeriod", 60, kPositiveSetting);
   _executionTimeoutSeconds = read("ovo.executionTimeout", 480, kPositiveSetting);
   _initialExpBackOffSeconds = read("ovo.executionRetryInitialExpBackoff", 60, kNonNegativeSetting);
   _delayRecordRemovalSeconds = read("ovo.executionRecordRemovalDelay", 65, kNonNegativeSetting);
   retryDelaySeconds = read("ovo.executionRetryDelay", 120, kNonNegativeSetting);
   maxRetryDelaySeconds = read("ovo.executionRetryDelayMax", 1800, kNonNegativeSetting);
}

// The match is exact and case-sensitive. On failure number is left untouched, so a caller must
// look at the result before using it.
bool PlacementPolicySettings::RestartPriorityNumber(const std::string& name, int32_t& number)
{
   // The position in the table is the priority, so "high" gives 4. Reordering changes the meaning
   // of stored numbers, and the loop bound of 6 must follow the table's length.
   static const char* const names[] = {"disabled", "lowest", "low", "medium", "high", "highest"};
   for (int32_t i = 0; i < 6; ++i) {
      if (name == names[i]) {
         number = i;
         return true;
      }
   }
   return false;
}

// "none" and an unknown name both give 0, so NeedsReadinessCheck treats either as having no
// condition to wait for.
int32_t PlacementPolicySettings::ReadyConditionNumber(const std::string& name)
{
   if (name == "poweredOn") {
      return 1;
   }
   if (name == "guestHbStatusGreen") {
      return 2;
   }
   if (name == "appHbStatusGreen") {
      return 3;
   }
   return 0;
}

// The settings come from the management server: an unset cluster priority
// counts as "medium", an unknown name gives way to the next level.
int32_t PlacementPolicySettings::GetVmRestartPriority(const std::string& vmId)
{
   // The VM's own priority beats the cluster's, which beats medium. With the cluster at "low", a
   // VM set to "high" gets 4, and one with an unknown name gets the cluster's 2.
   int32_t priority = kMediumPriority;
   if (_clusterVmDefaults.Get() != nullptr && _clusterVmDefaults->IsSetRestartPriority() &&
       !RestartPriorityNumber(_clusterVmDefaults->GetRestartPriority(), priority)) {
      PlaceLog(LOG_ERROR, "Unknown cluster restart priority %1, using medium", _clusterVmDefaults->GetRestartPriority());
      priority = kMediumPriority;
   }
   auto it = _qavVmSettings.find(vmId);
   // The name that defers to the cluster is filtered out first; it is not in the name table and
   // would otherwise be logged as an error.
   if (it != _qavVmSettings.end() && it->second.Get() != nullptr && it->second->IsSetRestartPriority() &&
       it->second->GetRestartPriority() != "clusterRestartPriority") {
      int32_t own = 0;
      if (RestartPriorityNumber(it->second->GetRestartPriority(), own)) {
         priority = own;
      } else {
         PlaceLog(LOG_ERROR, "Unknown restart priority %1 of vm %2, using the cluster's",
                  it->second->GetRestartPriority(), vmId);
      }
   }
   return priority;
}

// A condition settles the answer before the delay is looked at. With condition "none", a delay of
// 30 gives true and a delay of 0 gives false. The readiness reference must not be null.
bool PlacementPolicySettings::NeedsReadinessCheck(const Ref<Zeb::Cluster::VmReadiness>& readiness,
                                                  bool isClusterDefault)
{
   LATTIX_ASSERT(guard != nullptr && guard->IsLockedByCurrentThread());
   std::string condition = readiness->IsSetReadyCondition() ? readiness->GetReadyCondition() : "none";
   if (ReadyConditionNumber(condition) != 0) {
      return true;
   }
   // An unset delay becomes 0 for the cluster default and -1 for a single VM; neither passes the
   // test below, so both mean no check.
   int32_t delay = readiness->IsSetPostReadyDelay() ? readiness->GetPostReadyDelay() : (isClusterDefault ? 0 : -1);
   return delay > 0;
}

// Walks the maps and sets without locking, so the caller must keep them from changing until it
// returns.
void PlacementPolicySettings::Dump(Lattix::Writer* writer)
{
   LATTIX_ASSERT(writer != nullptr);
   Lattix::FormatToWriter(writer, "\n PlacementPolicySettings \n");
   Lattix::FormatToWriter(writer, "\t _reevaluationIntervalSeconds = %1\n", _reevaluationIntervalSeconds);
   Lattix::FormatToWriter(writer, "\t _executionTimeoutSeconds = %1\n", _executionTimeoutSeconds);
   Lattix::FormatToWriter(writer, "\t _initialExpBackOffSeconds = %1\n", _initialExpBackOffSeconds);
   Lattix::FormatToWriter(writer, "\t _delayRecordRemovalSeconds = %1\n", _delayRecordRemovalSeconds);
   Lattix::FormatToWriter(writer, "\t _isFailoverEnabled = %1\n", _isFailoverEnabled);
   Lattix::FormatToWriter(writer, "\t _isHostMonitoringEnabled = %1\n", _isHostMonitoringEnabled);
   Lattix::FormatToWriter(writer, "\t _clusterVmDefaults = [ %1 ]\n",
                          Plexo::SerializeAsText(_clusterVmDefaults.Get(), 0));
   Lattix::FormatToWriter(writer, "\t _qavVmSettings = { \n");
   for (const auto& entry : _qavVmSettings) {
      Lattix::FormatToWriter(writer, "\t\t vm = %1\n", entry.first);
      Lattix::FormatToWriter(writer, "\t\t\t settings = %1\n", Plexo::SerializeAsText(entry.second.Get(), 0));
   }
   Lattix::FormatToWriter(writer, "\t }\n");
   Lattix::FormatToWriter(writer, "\t _failoverHosts = [ ");
   for (const auto& host : _failoverHosts) {
      Lattix::FormatToWriter(writer, "%1 ", host);
   }
   Lattix::FormatToWriter(writer, "]\n");
}

} // namespace Placement
} // namespace Ivex
