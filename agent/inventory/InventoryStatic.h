#pragma once

// The inventory module's constant texts, shared by its files and its host
// layer.
namespace Ivex {
namespace Inventory {

// Units of the module's performance counters.
inline constexpr const char* kCounterUnits[] = {
   "kiloBytes", "megaBytes", "kiloBytesPerSecond", "megaHertz", "millisecond", "number", "percent", "second",
};

// The datastore monitor's empty UUID.
inline constexpr const char* kZeroUuid = "00000000-0000-0000-0000-000000000000";

// The host option that marks an upgrade of the host's switch in progress.
inline constexpr const char* kUpgradeInProgressOption = "com.quandrel.common.host.volatile.xyq.upgradeInProgress";

// The host agent's server name.
inline constexpr const char* kHostAgentServerName = "localhost";

// VM record properties the VM monitor follows.
inline constexpr const char* kVmRecordProperties[] = {
   "config.cpuAllocation.reservation",
   "config.memoryAllocation.reservation",
   "config.ftInfo",
   "config.ftInfo.role",
   "config.ftInfo.configPaths",
   "runtime.powerState",
   "runtime.faultToleranceState",
   "runtime.cleanPowerOff",
   "runtime.question",
   "runtime.connectionState",
};

// The datastore monitor's property names on the host side.
inline constexpr const char* kDatastoreProperties[] = {
   "datastore", "summary.name", "summary.accessible", "host", "info",
};

// Host properties the host monitor follows.
inline constexpr const char* kHostProperties[] = {
   "summary.config.product.version",
   "capability",
   "capability.maxHostSupportedVcpus",
   "capability.maxHostRunningVms",
   "hardware.cpuInfo.hz",
   "hardware.cpuInfo.numCpuCores",
   "hardware.memorySize",
   "runtime.inMaintenanceMode",
   "runtime.lodexRuntimeInfo.membershipList",
   "runtime.lodexRuntimeInfo.accessGenNo",
   "runtime.networkRuntimeInfo.networkResourceRuntime.pnicResourceInfo",
   "config.network",
   "config.network.proxySwitch",
   "config.network.opaqueNetwork",
};

inline constexpr const char* kHostResourceProperties[] = {
   "summary.runtime.cpu.reservationUsedForVm",
   "summary.runtime.cpu.unreservedForVm",
   "summary.runtime.memory.reservationUsedForVm",
   "summary.runtime.memory.unreservedForVm",
};

// VM properties the VM monitor follows on the host side.
inline constexpr const char* kVmProperties[] = {
   "config",
   "config.pmemFailoverEnabled",
   "config.cpuAllocation",
   "config.memoryAllocation",
   "runtime",
   "guestHeartbeatStatus",
   "guest.guestKernelCrashed",
   "guest.appHeartbeatStatus",
   "guest.appState",
   "guest.toolsStatus",
   "capability",
   "runtime.question",
   "runtime.onlineStandby",
   "childEntity",
   "guest",
   "storage.perDatastoreUsage",
};

// The pingers' settings and names.
inline constexpr const char* kIsolationPollIntervalKey = "ovo.isolationPollInterval";
inline constexpr const char* kIsolationPingerName = "isolationPinger";
inline constexpr const char* kHostPollIntervalKey = "ovo.hostPollInterval";
inline constexpr const char* kHealthMonHostPingerName = "healthMonHostPinger";
inline constexpr const char* kHostHealthPingReplyTimeoutKey = "ovo.hostHealthPingReplyTimeout";

} // namespace Inventory
} // namespace Ivex
