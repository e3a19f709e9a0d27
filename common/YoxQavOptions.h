#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/ClusterConfigValues.h"
#include "lattix/main/Optional.h"
#include "plexo/typeSystem/DataArray.h"

namespace Plexo {
class Any;
} // namespace Plexo

namespace Zeb {
namespace Option {
class OptionValue;
} // namespace Option
} // namespace Zeb

// The cluster's advanced options ("qav." keys): which exist, what each value
// must be and what it sets.
namespace YoxQav {

// The identifier of each advanced option; NO_OPTION ends the table and marks
// a key that no entry matched.
enum OptionId : int32_t {
   ISOLATION_ADDRESS = 0,
   MAX_VM_RESTART_COUNT = 1,
   MAX_VM_RESTART_PERIOD = 2,
   MAX_FT_VM_RESTART_COUNT = 3,
   DEFAULT_FAILOVER_HOST = 4,
   RESPECT_VM_VM_ANTI_AFFINITY_RULES = 5,
   TREAT_VM_VM_ANTI_AFFINITY_AS_SOFT = 6,
   RESPECT_VM_VM_AFFINITY_RULES = 7,
   RESPECT_VM_HOST_SOFT_AFFINITY_RULES = 8,
   RESPECT_VM_HOST_SOFT_ANTI_AFFINITY_RULES = 9,
   USE_DEFAULT_ISOLATION_ADDRESS = 10,
   VM_FAILOVER_ENABLED = 11,
   FAILURE_INTERVAL = 12,
   MAX_FAILURES = 13,
   MAX_FAILURE_WINDOW = 14,
   MIN_UPTIME = 15,
   POWER_OFF_ON_ISOLATION = 16,
   RESTART_PRIORITY = 17,
   VM_MEMORY_MIN_MB = 18,
   VM_CPU_MIN_MHZ = 19,
   ALLOW_GLISSEN_NETWORKS = 20,
   ISOLATION_SHUTDOWN_TIMEOUT = 21,
   ALLOW_NETWORK = 22,
   SLOT_CPU_IN_MHZ = 23,
   SLOT_MEM_IN_MB = 24,
   IGNORE_REDUNDANT_NET_WARNING = 25,
   BYPASS_NET_COMPAT_CHECK = 26,
   INCLUDE_FT_COMPLIANCE_CHECKS = 27,
   IOSTATS_INTERVAL = 28,
   WAIT_FOR_DUMP_ON_GOS_CRASH = 29,
   ENABLE_SKARN_SUPPORT = 30,
   SKARN_POLL_TIMEOUT = 31,
   SIM_ENABLED = 32,
   SIM_SEND_INTERVAL = 33,
   SIM_NUM_VMS = 34,
   SIM_POWER_OPS_PER_MINUTE = 35,
   SIM_RESOURCE_OPS_PER_MINUTE = 36,
   APP_MON_FAILURE_INTERVAL = 37,
   PER_HOST_VM_LIMIT = 38,
   PER_HOST_CONCURRENT_FAILOVERS_LIMIT = 39,
   MAX_FT_VMS_PER_HOST = 40,
   CONFIG_PARAMETER = 41,
   XML_CONFIG = 42,
   IGNORE_INSUFFICIENT_HB_DATASTORE = 43,
   HEARTBEAT_DS_PER_HOST = 44,
   METRO_HA_ENABLED = 45,
   MASK_CLEAN_SHUTDOWN_ENABLED = 46,
   DAKT_MAX_RESETS = 47,
   DAKT_MAX_TERMINATES = 48,
   DAKT_TERMINATE_RETRY_INTERVAL_SEC = 49,
   REREGISTER_RESTART_DISABLED_VMS = 50,
   DAKT_RESERVATION_REQUEST_RETRY_INTERVAL_SEC = 51,
   PLACEMENT_DUMP_SPACE = 52,
   PLACEMENT_LIMIT_VMS_PER_ZUR_HOST = 53,
   PLACEMENT_FAKE_VM_CPU_MHZ = 54,
   MAX_FT_VCPUS_PER_HOST = 55,
   ENABLE_MULTI_FD_SUPPORT = 56,
   MAX_WFU_OBJECT_UPDATES = 57,
   RESTART_VMS_WITHOUT_RESOURCE_CHECKS = 58,
   REMEDIATE_HA_TASK_TIMEOUT_SECS = 59,
   IMAGE_SPEC_UPDATE_TASK_TIMEOUT_SECS = 60,
   FAILOVER_DELAY_FOR_SUSPEND_TO_MEMORY_VMS_SECS = 61,
   INJECT_ERROR_CODE = 62,
   SKIP_VM_UNPROTECTION = 63,
   NO_OPTION = 64,
};

enum OptionValueType : int32_t {
   STRING_OPTION = 0,
   INTEGER_OPTION = 1,
   BOOLEAN_OPTION = 2,
};

// One entry of the option table. Bounds are inclusive; a maximum of -1 is
// none. A prefix length above 0 makes the key match every key beginning with
// it; 0 makes it match only whole.
struct OptionSpec {
   const char* key;
   int32_t id;
   int32_t valueType;
   const char* allowedValues;  // comma-separated, or null for any text
   int32_t minimum;
   int32_t maximum;
   int32_t prefixLength;
};

struct ParsedOption {
   int32_t prefixLength = 0;
   int32_t id = NO_OPTION;
   std::string value;
   bool boolValue = false;
   int32_t intValue = 0;
};

// Rejected options: key to value text.
using BadOptions = std::map<std::string, std::string>;

// True when the key is known (ASCII case ignored) and the value valid for it.
// The value must be a string primitive; anything else, null included, throws
// the type mismatch.
bool ParseOption(const std::string& key, const Plexo::Any* value, ParsedOption& parsed);

// Resets values to their defaults, then stores each valid option; every
// rejected one lands in badOptions. options may be null.
void ValidateClusterConfig(const Plexo::DataArray<Zeb::Option::OptionValue>* options,
                           Ivex::Cluster::ClusterConfigValues& values, BadOptions& badOptions);

// Sets the output of each valid VM-monitoring option. Any rejected option,
// unknown keys included, raises InvalidArgument naming every one of them once
// the walk is done; the valid outputs are set by then.
void ParseVmMonitoringOptions(const Plexo::DataArray<Zeb::Option::OptionValue>* options,
                              Lattix::Optional<bool>& failoverEnabled,
                              Lattix::Optional<int32_t>& failureInterval,
                              Lattix::Optional<int32_t>& appMonFailureInterval,
                              Lattix::Optional<int32_t>& maxFailures,
                              Lattix::Optional<int32_t>& maxFailureWindow,
                              Lattix::Optional<int32_t>& minUptime,
                              Lattix::Optional<int32_t>& ioStatsInterval);

} // namespace YoxQav
