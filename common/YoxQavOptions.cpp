/*
 * Turns the cluster's "qav." options from key and text into typed values. One table gives each
 * option's key, type, allowed words and range; ParseOption finds the entry and checks the text
 * against it. ValidateClusterConfig stores the results in a fresh record and hands rejected
 * options back in a map, while ParseVmMonitoringOptions fills its seven outputs and throws one
 * fault that names the rejected options. Nothing is remembered between calls, as the tables are
 * constant.
 */
#include "common/YoxQavOptions.h"

#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include "common/YoxLog.h"
#include "common/YoxUtil.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Ref.h"
#include "lattix/main/StringUtils.h"
#include "plexo/schema/Pandl/zeb.option.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/Primitive.h"
#include "plexo/typeSystem/types/Type.h"

namespace YoxQav {

namespace {

using Lattix::Service::Logger;

const char kMaxFtVmsPerHostKey[] = "qav.maxFtVmsPerHost";
const char kMaxFtVcpusPerHostKey[] = "qav.maxFtVcpusPerHost";

// As a maximum this switches the upper check off. As a minimum it is an ordinary limit of -1,
// because ParseInteger compares with the minimum in every case. Boolean and string entries never
// have their bounds read.
const int32_t kNoBound = -1;
// No int32_t can exceed this, so the two entries that use it as their maximum accept whatever an
// entry without one would.
const int32_t kLargestInt = std::numeric_limits<int32_t>::max();

// Counts the addresses accepted so far in one list of options; rejected ones do not use up a
// place.
const size_t kMaxIsolationAddresses = 10;
// The same kind of limit for distinct "qav.config." names.
const size_t kMaxConfigParameters = 10;
// "qav.placement."
const size_t kPlacementPrefixLength = 14;

const char kBadOptionMessageKey[] = "com.quandrel.zeb.yoxd.yoxdQav.badAdvancedOptionValue";

// Columns: key, id, value type, allowed words, minimum, maximum, prefix length. A prefix length
// above 0 makes the key match as a beginning and must equal the key's own length, for example 11
// for "qav.config.", since AddConfigParameter cuts the name off there. The first matching row
// wins, so a prefix row placed earlier would hide a later key that starts with it. The last row,
// with NO_OPTION, ends the search and must stay last.
const OptionSpec kOptionTable[] = {
   {"qav.isolationAddress", ISOLATION_ADDRESS, STRING_OPTION, nullptr, kNoBound, kNoBound, 20},
   {"qav.useDefaultIsolationAddress", USE_DEFAULT_ISOLATION_ADDRESS, BOOLEAN_OPTION, nullptr, kNoBound, kNoBound, 0},
   {"qav.powerOffOnIsolation", POWER_OFF_ON_ISOLATION, BOOLEAN_OPTION, nullptr, kNoBound, kNoBound, 0},
   {"qav.isolationShutdownTimeout", ISOLATION_SHUTDOWN_TIMEOUT, INTEGER_OPTION, nullptr, 0, kNoBound, 0},
   {"qav.defaultFailoverHost", DEFAULT_FAILOVER_HOST, STRING_OPTION, nullptr, kNoBound, kNoBound, 0},
   {"qav.respectVmVmAntiAffinityRules", RESPECT_VM_VM_ANTI_AFFINITY_RULES,
    BOOLEAN_OPTION, nullptr, kNoBound, kNoBound, 0},
   {"qav.treatVmVmAntiAffinityAsSoft", TREAT_VM_VM_ANTI_AFFINITY_AS_SOFT,
    BOOLEAN_OPTION, nullptr, kNoBound, kNoBound, 0},
   {"qav.respectVmVmAffinityRules", RESPECT_VM_VM_AFFINITY_RULES, BOOLEAN_OPTION, nullptr, kNoBound, kNoBound, 0},
   {"qav.respectVmHostSoftAffinityRules", RESPECT_VM_HOST_SOFT_AFFINITY_RULES,
    BOOLEAN_OPTION, nullptr, kNoBound, kNoBound, 0},
   {"qav.respectVmHostSoftAntiAffinityRules", RESPECT_VM_HOST_SOFT_ANTI_AFFINITY_RULES,
    BOOLEAN_OPTION, nullptr, kNoBound, kNoBound, 0},
   {"qav.restartPriority", RESTART_PRIORITY, STRING_OPTION, "disabled,low,medium,high", kNoBound, kNoBound, 0},
   {"qav.perHostVMLimit", PER_HOST_VM_LIMIT, INTEGER_OPTION, nullptr, 0, kNoBound, 0},
   {"qav.perHostConcurrentFailoversLimit", PER_HOST_CONCURRENT_FAILOVERS_LIMIT,
    INTEGER_OPTION, nullptr, -1, kNoBound, 0},
   {"qav.maxvmrestartcount", MAX_VM_RESTART_COUNT, INTEGER_OPTION, nullptr, -1, kNoBound, 0},
   {"qav.maxvmrestartperiod", MAX_VM_RESTART_PERIOD, INTEGER_OPTION, nullptr, -1, kNoBound, 0},
   {"qav.maxftvmrestartcount", MAX_FT_VM_RESTART_COUNT, INTEGER_OPTION, nullptr, -1, kNoBound, 0},
   {"qav.vmFailoverEnabled", VM_FAILOVER_ENABLED, BOOLEAN_OPTION, nullptr, kNoBound, kNoBound, 0},
   {"qav.failureInterval", FAILURE_INTERVAL, INTEGER_OPTION, nullptr, 30, kNoBound, 0},
   {"qav.maxFailures", MAX_FAILURES, INTEGER_OPTION, nullptr, 1, kNoBound, 0},
   {"qav.maxFailureWindow", MAX_FAILURE_WINDOW, INTEGER_OPTION, nullptr, -1, kNoBound, 0},
   {"qav.minUptime", MIN_UPTIME, INTEGER_OPTION, nullptr, -1, kNoBound, 0},
   {"qav.appMonFailureInterval", APP_MON_FAILURE_INTERVAL, INTEGER_OPTION, nullptr, 0, kNoBound, 0},
   {"qav.iostatsInterval", IOSTATS_INTERVAL, INTEGER_OPTION, nullptr, 0, kNoBound, 0},
   {"qav.waitForDumpOnGosCrash", WAIT_FOR_DUMP_ON_GOS_CRASH, BOOLEAN_OPTION, nullptr, kNoBound, kNoBound, 0},
   {"qav.enableSkarnSupport", ENABLE_SKARN_SUPPORT, BOOLEAN_OPTION, nullptr, kNoBound, kNoBound, 0},
   {"qav.skarnPollTimeout", SKARN_POLL_TIMEOUT, INTEGER_OPTION, nullptr, 0, kNoBound, 0},
   {"qav.vmMemoryMinMB", VM_MEMORY_MIN_MB, INTEGER_OPTION, nullptr, 0, kNoBound, 0},
   {"qav.vmCpuMinMHz", VM_CPU_MIN_MHZ, INTEGER_OPTION, nullptr, 0, kNoBound, 0},
   {"qav.slotCpuInMHz", SLOT_CPU_IN_MHZ, INTEGER_OPTION, nullptr, 0, kNoBound, 0},
   {"qav.slotMemInMB", SLOT_MEM_IN_MB, INTEGER_OPTION, nullptr, 0, kNoBound, 0},
   {"qav.allowNetwork", ALLOW_NETWORK, STRING_OPTION, nullptr, kNoBound, kNoBound, 16},
   {"qav.allowGlissenNetworks", ALLOW_GLISSEN_NETWORKS, BOOLEAN_OPTION, nullptr, kNoBound, kNoBound, 0},
   {"qav.ignoreRedundantNetWarning", IGNORE_REDUNDANT_NET_WARNING, BOOLEAN_OPTION, nullptr, kNoBound, kNoBound, 0},
   {"qav.bypassNetCompatCheck", BYPASS_NET_COMPAT_CHECK, BOOLEAN_OPTION, nullptr, kNoBound, kNoBound, 0},
   {"qav.sim.enabled", SIM_ENABLED, BOOLEAN_OPTION, nullptr, kNoBound, kNoBound, 0},
   {"qav.sim.sendInterval", SIM_SEND_INTERVAL, INTEGER_OPTION, nullptr, 0, 60, 0},
   {"qav.sim.numVms", SIM_NUM_VMS, INTEGER_OPTION, nullptr, 0, kNoBound, 0},
   {"qav.sim.powerOpsPerMinute", SIM_POWER_OPS_PER_MINUTE, INTEGER_OPTION, nullptr, 0, kNoBound, 0},
   {"qav.sim.resourceOpsPerMinute", SIM_RESOURCE_OPS_PER_MINUTE, INTEGER_OPTION, nullptr, 0, kNoBound, 0},
   {"qav.dakt.maxResets", DAKT_MAX_RESETS, INTEGER_OPTION, nullptr, 0, kNoBound, 0},
   {"qav.dakt.maxTerminates", DAKT_MAX_TERMINATES, INTEGER_OPTION, nullptr, 0, kNoBound, 0},
   {"qav.dakt.terminateRetryIntervalSec", DAKT_TERMINATE_RETRY_INTERVAL_SEC, INTEGER_OPTION, nullptr, 0, kNoBound, 0},
   {"qav.dakt.reservationRequestRetryIntervalSec", DAKT_RESERVATION_REQUEST_RETRY_INTERVAL_SEC,
    INTEGER_OPTION, nullptr, 0, kNoBound, 0},
   {"qav.reregisterRestartDisabledVMs", REREGISTER_RESTART_DISABLED_VMS,
    BOOLEAN_OPTION, nullptr, kNoBound, kNoBound, 0},
   {"qav.includeFTcomplianceChecks", INCLUDE_FT_COMPLIANCE_CHECKS, BOOLEAN_OPTION, nullptr, kNoBound, kNoBound, 0},
   {kMaxFtVmsPerHostKey, MAX_FT_VMS_PER_HOST, INTEGER_OPTION, nullptr, -1, 512, 0},
   {kMaxFtVcpusPerHostKey, MAX_FT_VCPUS_PER_HOST, INTEGER_OPTION, nullptr, -1, 512, 0},
   {"qav.config.", CONFIG_PARAMETER, STRING_OPTION, nullptr, kNoBound, kNoBound, 11},
   {"qav.xmlConfig", XML_CONFIG, STRING_OPTION, nullptr, kNoBound, kNoBound, 0},
   {"qav.ignoreInsufficientHbDatastore", IGNORE_INSUFFICIENT_HB_DATASTORE,
    BOOLEAN_OPTION, nullptr, kNoBound, kNoBound, 0},
   {"qav.heartbeatDsPerHost", HEARTBEAT_DS_PER_HOST, INTEGER_OPTION, nullptr, 0, 5, 0},
   {"qav.metroHAEnabled", METRO_HA_ENABLED, BOOLEAN_OPTION, nullptr, kNoBound, kNoBound, 0},
   {"qav.maskCleanShutdownEnabled", MASK_CLEAN_SHUTDOWN_ENABLED, BOOLEAN_OPTION, nullptr, kNoBound, kNoBound, 0},
   {"qav.placement.DumpSpace", PLACEMENT_DUMP_SPACE, INTEGER_OPTION, nullptr, 0, 50, 0},
   {"qav.placement.LimitVMsPerZurHost", PLACEMENT_LIMIT_VMS_PER_ZUR_HOST, INTEGER_OPTION, nullptr, 0, kLargestInt, 0},
   {"qav.placement.FakeVmCpuMhz", PLACEMENT_FAKE_VM_CPU_MHZ, INTEGER_OPTION, nullptr, 0, kLargestInt, 0},
   {"qav.enableMultiFdSupport", ENABLE_MULTI_FD_SUPPORT, BOOLEAN_OPTION, nullptr, kNoBound, kNoBound, 0},
   {"qav.maxWfuObjectUpdates", MAX_WFU_OBJECT_UPDATES, INTEGER_OPTION, nullptr, 1, kNoBound, 0},
   {"qav.restartVmsWithoutResourceChecks", RESTART_VMS_WITHOUT_RESOURCE_CHECKS,
    BOOLEAN_OPTION, nullptr, kNoBound, kNoBound, 0},
   {"qav.remediateHATaskTimeoutSecs", REMEDIATE_HA_TASK_TIMEOUT_SECS, INTEGER_OPTION, nullptr, 0, kNoBound, 0},
   {"qav.imageSpecUpdateTaskTimeoutSecs", IMAGE_SPEC_UPDATE_TASK_TIMEOUT_SECS, INTEGER_OPTION, nullptr, 0, kNoBound, 0},
   {"qav.failoverDelayForSuspendToMemoryVmsSecs", FAILOVER_DELAY_FOR_SUSPEND_TO_MEMORY_VMS_SECS,
    INTEGER_OPTION, nullptr, 0, kNoBound, 0},
   {"qav.injectErrorCode", INJECT_ERROR_CODE, INTEGER_OPTION, nullptr, 0, kNoBound, 0},
   {"qav.skipVmUnprotection", SKIP_VM_UNPROTECTION, BOOLEAN_OPTION, nullptr, kNoBound, kNoBound, 0},
   {"", NO_OPTION, STRING_OPTION, nullptr, kNoBound, kNoBound, 0},
};
// Holds as long as NO_OPTION equals the number of real options, so adding an id without a row, or
// a row without an id, stops the build. The order of the rows is not checked, and the lookup does
// not depend on it.
static_assert(sizeof kOptionTable / sizeof kOptionTable[0] == NO_OPTION + 1, "64 options and the end entry");

// The options that set a field of the record as they are.
struct IntegerField {
   int32_t id;
   // A pointer to a member, not to an object: StoreField applies it to whichever record it is
   // given, so one constant table serves every call.
   int32_t Ivex::Cluster::ClusterConfigValues::*field;
};
// The same pairing for options whose parsed boolValue is stored.
struct BooleanField {
   int32_t id;
   bool Ivex::Cluster::ClusterConfigValues::*field;
};
// The same pairing for options whose text is stored unchanged.
struct StringField {
   int32_t id;
   std::string Ivex::Cluster::ClusterConfigValues::*field;
};

using Values = Ivex::Cluster::ClusterConfigValues;

// An integer option missing here is handled elsewhere or only checked. The vCPU limit, for
// instance, goes to placementOptions in StoreOption, while "qav.slotCpuInMHz" is range-checked and
// then dropped. A new option needs a line here as well as in kOptionTable to reach the record.
const IntegerField kIntegerFields[] = {
   {ISOLATION_SHUTDOWN_TIMEOUT, &Values::isolationShutdownTimeout},
   {PER_HOST_VM_LIMIT, &Values::perHostVmLimit},
   {PER_HOST_CONCURRENT_FAILOVERS_LIMIT, &Values::perHostConcurrentFailoversLimit},
   {MAX_VM_RESTART_COUNT, &Values::maxVmRestartCount},
   {MAX_VM_RESTART_PERIOD, &Values::maxVmRestartPeriod},
   {MAX_FT_VM_RESTART_COUNT, &Values::maxFtVmRestartCount},
   {SKARN_POLL_TIMEOUT, &Values::skarnPollTimeout},
   {SIM_SEND_INTERVAL, &Values::simSendInterval},
   {SIM_NUM_VMS, &Values::simNumVms},
   {SIM_POWER_OPS_PER_MINUTE, &Values::simPowerOpsPerMinute},
   {SIM_RESOURCE_OPS_PER_MINUTE, &Values::simResourceOpsPerMinute},
   {DAKT_MAX_RESETS, &Values::daktMaxResets},
   {DAKT_MAX_TERMINATES, &Values::daktMaxTerminates},
   {DAKT_TERMINATE_RETRY_INTERVAL_SEC, &Values::daktTerminateRetryIntervalSec},
   {DAKT_RESERVATION_REQUEST_RETRY_INTERVAL_SEC, &Values::daktReservationRequestRetryIntervalSec},
   {HEARTBEAT_DS_PER_HOST, &Values::heartbeatDsPerHost},
   {PLACEMENT_FAKE_VM_CPU_MHZ, &Values::placementFakeCpuMhz},
   {MAX_WFU_OBJECT_UPDATES, &Values::maxWfuObjectUpdates},
   {REMEDIATE_HA_TASK_TIMEOUT_SECS, &Values::remediateHATaskTimeoutSecs},
   {IMAGE_SPEC_UPDATE_TASK_TIMEOUT_SECS, &Values::imageSpecUpdateTaskTimeoutSecs},
   {FAILOVER_DELAY_FOR_SUSPEND_TO_MEMORY_VMS_SECS, &Values::failoverDelayForSuspendToMemoryVmsSecs},
   {INJECT_ERROR_CODE, &Values::injectErrorCode},
};

// Two boolean options of kOptionTable have no line here: VM_FAILOVER_ENABLED, which goes to an
// output of ParseVmMonitoringOptions, and POWER_OFF_ON_ISOLATION, which is only validated.
const BooleanField kBooleanFields[] = {
   {USE_DEFAULT_ISOLATION_ADDRESS, &Values::useDefaultIsolationAddress},
   {RESPECT_VM_VM_ANTI_AFFINITY_RULES, &Values::respectVmVmAntiAffinityRules},
   {TREAT_VM_VM_ANTI_AFFINITY_AS_SOFT, &Values::treatVmVmAntiAffinityAsSoft},
   {RESPECT_VM_VM_AFFINITY_RULES, &Values::respectVmVmAffinityRules},
   {RESPECT_VM_HOST_SOFT_AFFINITY_RULES, &Values::respectVmHostSoftAffinityRules},
   {RESPECT_VM_HOST_SOFT_ANTI_AFFINITY_RULES, &Values::respectVmHostSoftAntiAffinityRules},
   {WAIT_FOR_DUMP_ON_GOS_CRASH, &Values::waitForDumpOnGosCrash},
   {ENABLE_SKARN_SUPPORT, &Values::enableSkarnSupport},
   {ALLOW_GLISSEN_NETWORKS, &Values::allowGlissenNetworks},
   {IGNORE_REDUNDANT_NET_WARNING, &Values::ignoreRedundantNetWarning},
   {BYPASS_NET_COMPAT_CHECK, &Values::bypassNetCompatCheck},
   {SIM_ENABLED, &Values::simEnabled},
   {REREGISTER_RESTART_DISABLED_VMS, &Values::reregisterRestartDisabledVMs},
   {INCLUDE_FT_COMPLIANCE_CHECKS, &Values::includeFTcomplianceChecks},
   {IGNORE_INSUFFICIENT_HB_DATASTORE, &Values::ignoreInsufficientHbDatastore},
   {METRO_HA_ENABLED, &Values::metroHAEnabled},
   {MASK_CLEAN_SHUTDOWN_ENABLED, &Values::maskCleanShutdownEnabled},
   {ENABLE_MULTI_FD_SUPPORT, &Values::enableMultiFdSupport},
   {RESTART_VMS_WITHOUT_RESOURCE_CHECKS, &Values::restartVmsWithoutResourceChecks},
   {SKIP_VM_UNPROTECTION, &Values::skipVmUnprotection},
};

// RESTART_PRIORITY is a plain string option too but has no field, so its text is compared with the
// allowed words and then dropped.
const StringField kStringFields[] = {
   {DEFAULT_FAILOVER_HOST, &Values::defaultFailoverHost},
   {XML_CONFIG, &Values::xmlConfig},
};

template <typename... Arguments>
void LogQav(int32_t level, const char* format, const Arguments&... arguments)
{
   Logger* logger = YoxLog::GetQavLogger();
   // The level is tested first, so a message that the logger would drop is not formatted.
   if (LATTIX_LOG_ENABLED(logger, level)) {
      Logger::Log(logger, level, format, arguments...);
   }
}

// Returns a reference into the value object, good only while that object lives; ParseOption copies
// the text at once.
const std::string& OptionText(const Plexo::Any* value)
{
   if (value == nullptr) {
      // ParseOption does not catch this exception, so an option without a value ends the whole run
      // and is not listed as a bad option.
      throw Lattix::TypeMismatchException();
   }
   return Plexo::NarrowToType<Plexo::Primitive<std::string>>(value)->GetValue();
}

bool Matches(const OptionSpec& spec, const std::string& key)
{
   if (spec.prefixLength > 0) {
      // The bare key matches as well as a longer one, so "qav.isolationAddress" and
      // "QAV.isolationAddress2" both find the same row.
      return Lattix::StartsWithNoCase(key, spec.key);
   }
   // Without a prefix length the whole key has to agree, apart from case.
   return Lattix::CompareNoCase(spec.key, key) == 0;
}

const OptionSpec* FindOption(const std::string& key)
{
   // Walks the rows from the top until the end entry, whose own key is never compared.
   for (const OptionSpec* spec = kOptionTable; spec->id != NO_OPTION; ++spec) {
      if (Matches(*spec, key)) {
         return spec;
      }
   }
   return nullptr;
}

bool ParseInteger(const OptionSpec& spec, const std::string& key, ParsedOption& parsed)
{
   // Text that is not a number leaves through NumberFormatException, which ParseOption turns into
   // a rejection.
   int32_t value = Lattix::ParseInt32(parsed.value);
   // Both limits are inclusive. "qav.sim.sendInterval" with 0 and 60 accepts "60" and rejects
   // "61"; "qav.failureInterval" with minimum 30 and no maximum rejects "29" but accepts any
   // larger int32_t; a minimum of -1 still rejects "-2".
   if (value < spec.minimum || (spec.maximum != kNoBound && value > spec.maximum)) {
      LogQav(Lattix::Service::LOG_ERROR, "Invalid int value for %1: %2", key, parsed.value);
      return false;
   }
   // Set only after the checks, so a rejected number never appears in intValue.
   parsed.intValue = value;
   return true;
}

bool ParseBoolean(const std::string& key, ParsedOption& parsed)
{
   if (Lattix::CompareNoCase("true", parsed.value) == 0) {
      parsed.boolValue = true;
      return true;
   }
   if (Lattix::CompareNoCase("false", parsed.value) == 0) {
      parsed.boolValue = false;
      return true;
   }
   // Only the two words count, in any case; "1", "yes" or an empty text are rejected.
   LogQav(Lattix::Service::LOG_ERROR, "Invalid bool value for %1: %2", key, parsed.value);
   return false;
}

// Carries the allowed value as the table writes it.
bool ParseString(const OptionSpec& spec, const std::string& key, ParsedOption& parsed)
{
   // No list of words means that any text is accepted, the empty one included.
   if (spec.allowedValues == nullptr) {
      return true;
   }
   std::vector<std::string> allowed;
   Lattix::Split(spec.allowedValues, ",", allowed);
   for (const std::string& candidate : allowed) {
      if (Lattix::CompareNoCase(candidate, parsed.value) == 0) {
         // Later code can rely on one spelling: "HIGH" is accepted for "qav.restartPriority" and
         // carried on as "high". A rejected word keeps the caller's spelling, which then appears
         // in the list of bad options.
         parsed.value = candidate;
         return true;
      }
   }
   LogQav(Lattix::Service::LOG_ERROR, "Invalid string value for %1: %2", key, parsed.value);
   return false;
}

bool ParseValue(const OptionSpec& spec, const std::string& key, ParsedOption& parsed)
{
   // Expects parsed.value to hold the option's text already; the chosen parser reads it from there
   // and adds the typed form.
   switch (spec.valueType) {
   case INTEGER_OPTION:
      return ParseInteger(spec, key, parsed);
   case BOOLEAN_OPTION:
      return ParseBoolean(key, parsed);
   // Takes the string options, the one type not named above.
   default:
      return ParseString(spec, key, parsed);
   }
}

void Reject(BadOptions& badOptions, const std::string& key, const std::string& value)
{
   // A key rejected more than once stays a single entry with the value seen last.
   badOptions[key] = value;
}

// Keeps an address only if it is numeric, there is room and it is new; otherwise the option joins
// the bad ones under its own key. The tests run in that order, so once ten addresses are stored, a
// repeat of one of them is reported as too many and not as a duplicate.
void AddIsolationAddress(const std::string& key, const std::string& address,
                         Ivex::Cluster::ClusterConfigValues& values, BadOptions& badOptions)
{
   if (!YoxUtil::IsNumericAddress(address)) {
      LogQav(Lattix::Service::LOG_ERROR, "Invalid isolation address: %1", address);
      Reject(badOptions, key, address);
      return;
   }
   if (values.isolationAddresses.size() >= kMaxIsolationAddresses) {
      LogQav(Lattix::Service::LOG_ERROR, "Too many isolation addresses (max = %1)",
             static_cast<int32_t>(kMaxIsolationAddresses));
      Reject(badOptions, key, address);
      return;
   }
   // The insertion is itself the duplicate test: second is false when the address was there
   // before, and the stored addresses are then unchanged.
   if (!values.isolationAddresses.insert(address).second) {
      LogQav(Lattix::Service::LOG_ERROR, "Duplicate isolation address: %1", address);
      Reject(badOptions, key, address);
   }
}

void AddConfigParameter(const std::string& key, const ParsedOption& parsed,
                        Ivex::Cluster::ClusterConfigValues& values, BadOptions& badOptions)
{
   // Tested before the name is looked up, so with ten parameters stored any further one is refused
   // for lack of room.
   if (values.configParameters.size() >= kMaxConfigParameters) {
      LogQav(Lattix::Service::LOG_ERROR, "Too many config parameters (max = %1)",
             static_cast<int32_t>(kMaxConfigParameters));
      Reject(badOptions, key, parsed.value);
      return;
   }
   // What follows the prefix is the parameter's name, in the caller's spelling:
   // "qav.config.log.level" minus 11 characters gives "log.level".
   std::string name = key.substr(static_cast<size_t>(parsed.prefixLength));
   // emplace leaves an existing entry alone, so the first value of a name stays and the later one
   // is rejected.
   if (!values.configParameters.emplace(name, parsed.value).second) {
      LogQav(Lattix::Service::LOG_ERROR, "Duplicate config parameter: %1", key);
      Reject(badOptions, key, parsed.value);
   }
}

// The options with a field of their own take their parsed value; the rest
// (VM monitoring, and those validated only) set nothing.
void StoreField(const ParsedOption& parsed, Ivex::Cluster::ClusterConfigValues& values)
{
   // The first line with the id ends the search, so an id should stand in only one of the three
   // tables; a second line for it would never be reached.
   for (const IntegerField& entry : kIntegerFields) {
      if (entry.id == parsed.id) {
         values.*entry.field = parsed.intValue;
         return;
      }
   }
   for (const BooleanField& entry : kBooleanFields) {
      if (entry.id == parsed.id) {
         values.*entry.field = parsed.boolValue;
         return;
      }
   }
   for (const StringField& entry : kStringFields) {
      if (entry.id == parsed.id) {
         values.*entry.field = parsed.value;
         return;
      }
   }
}

// Sends an accepted option to its place in the record. Options that may occur several times, or
// that belong in the placement map, have their own case; the others go through the field tables.
// The typed value must have been set by ParseOption, because it is not checked again here.
void StoreOption(const std::string& key, const ParsedOption& parsed,
                 Ivex::Cluster::ClusterConfigValues& values, BadOptions& badOptions)
{
   switch (parsed.id) {
   case ISOLATION_ADDRESS:
      AddIsolationAddress(key, parsed.value, values, badOptions);
      break;
   case CONFIG_PARAMETER:
      AddConfigParameter(key, parsed, values, badOptions);
      break;
   case PLACEMENT_DUMP_SPACE:
   case PLACEMENT_LIMIT_VMS_PER_ZUR_HOST:
      // The checked option is stored as text, under the rest of the key as the caller wrote it:
      // "qav.placement.DumpSpace" minus 14 characters gives "DumpSpace". PLACEMENT_FAKE_VM_CPU_MHZ
      // shares the prefix but goes to an integer field through the default case.
      values.placementOptions[key.substr(kPlacementPrefixLength)] = parsed.value;
      break;
   case MAX_FT_VCPUS_PER_HOST:
      // The name is written out because this option's key does not carry the placement prefix to
      // cut off.
      values.placementOptions["MaxFtVcpusPerHost"] = parsed.value;
      break;
   case ALLOW_NETWORK:
      // Entries keep the order of the options; unlike isolation addresses they have no limit here
      // and repeats are kept.
      values.allowNetworks.push_back(parsed.value);
      break;
   default:
      StoreField(parsed, values);
      break;
   }
}

// Sets at most one output for each parsed option and leaves the others as they were, so a caller
// can tell an absent option from one that was given. A repeated option overwrites its earlier
// value.
void SetVmMonitoringOutput(const ParsedOption& parsed, Lattix::Optional<bool>& failoverEnabled,
                           Lattix::Optional<int32_t>& failureInterval,
                           Lattix::Optional<int32_t>& appMonFailureInterval,
                           Lattix::Optional<int32_t>& maxFailures,
                           Lattix::Optional<int32_t>& maxFailureWindow,
                           Lattix::Optional<int32_t>& minUptime,
                           Lattix::Optional<int32_t>& ioStatsInterval)
{
   switch (parsed.id) {
   case VM_FAILOVER_ENABLED:
      failoverEnabled = parsed.boolValue;
      break;
   case FAILURE_INTERVAL:
      failureInterval = parsed.intValue;
      break;
   case MAX_FAILURES:
      maxFailures = parsed.intValue;
      break;
   case MAX_FAILURE_WINDOW:
      maxFailureWindow = parsed.intValue;
      break;
   case MIN_UPTIME:
      minUptime = parsed.intValue;
      break;
   case IOSTATS_INTERVAL:
      ioStatsInterval = parsed.intValue;
      break;
   case APP_MON_FAILURE_INTERVAL:
      appMonFailureInterval = parsed.intValue;
      break;
   // Valid options that have nothing to do with monitoring end here and change no output.
   default:
      break;
   }
}

[[noreturn]] void RaiseBadOptions(const BadOptions& badOptions)
{
   std::string text;
   for (const auto& entry : badOptions) {
      // One line per option, so two bad options give two lines such as "qav.minUptime: abc".
      text += entry.first + ": " + entry.second + "\n";
   }
   Lattix::Ref<Plexo::LocalizableMessage> message;
   // The whole list travels as the single message argument "badKeyVals", so the message needs no
   // argument per option.
   YoxUtil::MakeLocalizableMessage(kBadOptionMessageKey, {{"badKeyVals", Plexo::BoxValue(text)}}, message);
   Lattix::Ref<Plexo::DataArray<Plexo::LocalizableMessage>> messages(Plexo::LocalizableMessage::CreateArray());
   messages->Append(message.Get());
   Lattix::Ref<Plexo::Fault::InvalidArgument> fault(Plexo::Fault::InvalidArgument::Create());
   fault->SetFaultMessage(messages.Get());
   // Must not return, as the function is declared [[noreturn]].
   fault->Throw();
}

} // namespace

bool ParseOption(const std::string& key, const Plexo::Any* value, ParsedOption& parsed)
{
   // Set before anything can fail, so an unknown key leaves NO_OPTION in the result.
   parsed.id = NO_OPTION;
   // Copied before the key is looked up, because both callers put parsed.value into their list of
   // bad options even when this function returns false.
   parsed.value = OptionText(value);
   const OptionSpec* spec = FindOption(key);
   if (spec == nullptr) {
      // An unknown key is logged only at verbose level, but the callers still reject it in the
      // same way as a bad value.
      LogQav(Lattix::Service::LOG_VERBOSE, "Unrecognized option: %1", key);
      return false;
   }
   // The id is filled in before the value is checked, so after a failed check it still names the
   // option. Callers have to go by the return value and not by the id.
   parsed.id = spec->id;
   parsed.prefixLength = spec->prefixLength;
   try {
      if (!ParseValue(*spec, key, parsed)) {
         return false;
      }
   } catch (const Lattix::NumberFormatException& error) {
      LogQav(Lattix::Service::LOG_ERROR, "Invalid value for %1: %2 (%3)", key, parsed.value, error);
      return false;
   }
   LogQav(Lattix::Service::LOG_VERBOSE, "Parsed valid option %1 = %2", key, parsed.value);
   return true;
}

void ValidateClusterConfig(const Plexo::DataArray<Zeb::Option::OptionValue>* options,
                           Ivex::Cluster::ClusterConfigValues& values, BadOptions& badOptions)
{
   // Starts from the record's defaults, so nothing from an earlier call survives. badOptions is
   // not cleared and only gains entries.
   values = Ivex::Cluster::ClusterConfigValues();
   // No list at all is valid input and simply yields the defaults.
   if (options == nullptr) {
      return;
   }
   for (int32_t i = 0; i < options->GetLength(); ++i) {
      const Zeb::Option::OptionValue* option = options->GetAt(i);
      ParsedOption parsed;
      if (!ParseOption(option->GetKey(), option->GetValue(), parsed)) {
         // One bad option does not stop the rest: it is noted, the field it would have set keeps
         // its present value, and the loop goes on.
         Reject(badOptions, option->GetKey(), parsed.value);
         continue;
      }
      // Options are stored in list order, so of two valid entries for the same plain field the
      // later one counts. Storing can still reject an option that parsed well, for example an
      // eleventh isolation address.
      StoreOption(option->GetKey(), parsed, values, badOptions);
   }
}

void ParseVmMonitoringOptions(const Plexo::DataArray<Zeb::Option::OptionValue>* options,
                              Lattix::Optional<bool>& failoverEnabled,
                              Lattix::Optional<int32_t>& failureInterval,
                              Lattix::Optional<int32_t>& appMonFailureInterval,
                              Lattix::Optional<int32_t>& maxFailures,
                              Lattix::Optional<int32_t>& maxFailureWindow,
                              Lattix::Optional<int32_t>& minUptime,
                              Lattix::Optional<int32_t>& ioStatsInterval)
{
   // Without options the outputs keep whatever the caller put in them.
   if (options == nullptr) {
      return;
   }
   BadOptions badOptions;
   for (int32_t i = 0; i < options->GetLength(); ++i) {
      const Zeb::Option::OptionValue* option = options->GetAt(i);
      ParsedOption parsed;
      // Each option in the list is checked, not only the monitoring ones, so an unknown or
      // malformed option of another kind also leads to the fault below.
      if (!ParseOption(option->GetKey(), option->GetValue(), parsed)) {
         Reject(badOptions, option->GetKey(), parsed.value);
         continue;
      }
      SetVmMonitoringOutput(parsed, failoverEnabled, failureInterval, appMonFailureInterval, maxFailures,
                            maxFailureWindow, minUptime, ioStatsInterval);
   }
   // Raised after the loop so that a single fault can list the rejected options together. By then
   // the outputs of the valid options are already set, so a caller that catches the fault may find
   // some of them changed.
   if (!badOptions.empty()) {
      RaiseBadOptions(badOptions);
   }
}

} // namespace YoxQav
