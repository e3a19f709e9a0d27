#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace Ivex {
class ConfigInfoEx;

namespace Cluster {

// The cluster's advanced options as typed values, each at its default until an
// option sets it. Copied member by member into every configuration change.
struct ClusterConfigValues {
   std::set<std::string> isolationAddresses;
   std::string defaultFailoverHost;
   bool respectVmVmAntiAffinityRules = true;
   bool treatVmVmAntiAffinityAsSoft = false;
   bool respectVmVmAffinityRules = true;
   bool respectVmHostSoftAffinityRules = true;
   bool respectVmHostSoftAntiAffinityRules = true;
   bool useDefaultIsolationAddress = true;
   bool allowGlissenNetworks = false;
   int32_t isolationShutdownTimeout = 300;
   bool ignoreRedundantNetWarning = false;
   std::vector<std::string> allowNetworks;
   bool bypassNetCompatCheck = false;
   bool includeFTcomplianceChecks = true;
   int32_t perHostConcurrentFailoversLimit = 32;
   std::map<std::string, std::string> configParameters;
   std::string xmlConfig;
   bool ignoreInsufficientHbDatastore = false;
   int32_t heartbeatDsPerHost = 2;
   int32_t maxVmRestartCount = 6;
   int32_t maxVmRestartPeriod = -1;
   int32_t maxFtVmRestartCount = 6;
   int32_t perHostVmLimit = -1;
   int32_t remediateHATaskTimeoutSecs = 900;
   int32_t imageSpecUpdateTaskTimeoutSecs = 300;
   int32_t failoverDelayForSuspendToMemoryVmsSecs = 5400;
   bool metroHAEnabled = false;
   bool reregisterRestartDisabledVMs = true;
   bool waitForDumpOnGosCrash = true;
   bool maskCleanShutdownEnabled = true;
   bool enableSkarnSupport = false;
   int32_t skarnPollTimeout = 60;
   std::unordered_map<std::string, std::string> placementOptions;
   bool simEnabled = false;
   int32_t simSendInterval = 0;
   int32_t simNumVms = 0;
   int32_t simPowerOpsPerMinute = 0;
   int32_t simResourceOpsPerMinute = 0;
   int32_t daktMaxResets = 3;
   int32_t daktMaxTerminates = 3;
   int32_t daktTerminateRetryIntervalSec = 30;
   int32_t daktReservationRequestRetryIntervalSec = 180;
   int32_t placementFakeCpuMhz = 4000;
   bool enableMultiFdSupport = false;
   int32_t maxWfuObjectUpdates = 50;
   bool restartVmsWithoutResourceChecks = false;
   int32_t injectErrorCode = 0;
   bool skipVmUnprotection = false;
};

// The values of the configuration's advanced options ("qav." keys), each at
// its default without a high-availability section or an option for it. Every
// option the option table refuses, or whose value is not text, is left out
// and lands in rejected (key to value text); the others still apply.
void BuildClusterConfigValues(const Ivex::ConfigInfoEx* config, ClusterConfigValues& values,
                              std::map<std::string, std::string>& rejected);

} // namespace Cluster
} // namespace Ivex
