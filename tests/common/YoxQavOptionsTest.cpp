#include "common/YoxQavOptions.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/YoxLog.h"
#include "lattix/main/Exception.h"
#include "plexo/schema/Pandl/zeb.option.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/Primitive.h"
#include "plexo/typeSystem/TypeSystemInit.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"

namespace {

using Ivex::Cluster::ClusterConfigValues;
using OptionList = std::vector<std::pair<std::string, std::string>>;
using Options = Lattix::Ref<Plexo::DataArray<Zeb::Option::OptionValue>>;

class YoxQavOptionsTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      OvoTest::CommonTestApp::Get();
      Plexo::InitTypeSystem();
   }

   // The option lines are verbose or error lines of the "yoxQav" logger.
   OvoTest::RaisedLogLevel qavLevel_{YoxLog::GetQavLogger(), Lattix::Service::LOG_TRIVIA};
};

Options MakeOptions(const OptionList& pairs)
{
   Options options(Zeb::Option::OptionValue::CreateArray());
   for (const auto& pair : pairs) {
      Lattix::Ref<Zeb::Option::OptionValue> option(Zeb::Option::OptionValue::Create());
      option->SetKey(pair.first);
      option->SetValue(Plexo::BoxValue(pair.second).Get());
      options->Append(option.Get());
   }
   return options;
}

// The whole log line holding the fragment; empty when none does.
std::string FindLine(const std::string& text, const std::string& fragment)
{
   size_t at = text.find(fragment);
   if (at == std::string::npos) {
      return "";
   }
   size_t start = text.rfind('\n', at);
   start = start == std::string::npos ? 0 : start + 1;
   size_t end = text.find('\n', at);
   return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

void ExpectQavLine(const std::string& text, const std::string& fragment, const char* level)
{
   std::string line = FindLine(text, fragment);
   ASSERT_FALSE(line.empty()) << "no line with \"" << fragment << "\" in:\n" << text;
   EXPECT_NE(std::string::npos, line.find(std::string(" ") + level + " ")) << line;
   EXPECT_NE(std::string::npos, line.find("sub=yoxQav")) << line;
}

// Every field, so that a test sees an option set exactly its own.
void ExpectSameValues(const ClusterConfigValues& expected, const ClusterConfigValues& actual)
{
   EXPECT_EQ(expected.isolationAddresses, actual.isolationAddresses);
   EXPECT_EQ(expected.defaultFailoverHost, actual.defaultFailoverHost);
   EXPECT_EQ(expected.respectVmVmAntiAffinityRules, actual.respectVmVmAntiAffinityRules);
   EXPECT_EQ(expected.treatVmVmAntiAffinityAsSoft, actual.treatVmVmAntiAffinityAsSoft);
   EXPECT_EQ(expected.respectVmVmAffinityRules, actual.respectVmVmAffinityRules);
   EXPECT_EQ(expected.respectVmHostSoftAffinityRules, actual.respectVmHostSoftAffinityRules);
   EXPECT_EQ(expected.respectVmHostSoftAntiAffinityRules, actual.respectVmHostSoftAntiAffinityRules);
   EXPECT_EQ(expected.useDefaultIsolationAddress, actual.useDefaultIsolationAddress);
   EXPECT_EQ(expected.allowGlissenNetworks, actual.allowGlissenNetworks);
   EXPECT_EQ(expected.isolationShutdownTimeout, actual.isolationShutdownTimeout);
   EXPECT_EQ(expected.ignoreRedundantNetWarning, actual.ignoreRedundantNetWarning);
   EXPECT_EQ(expected.allowNetworks, actual.allowNetworks);
   EXPECT_EQ(expected.bypassNetCompatCheck, actual.bypassNetCompatCheck);
   EXPECT_EQ(expected.includeFTcomplianceChecks, actual.includeFTcomplianceChecks);
   EXPECT_EQ(expected.perHostConcurrentFailoversLimit, actual.perHostConcurrentFailoversLimit);
   EXPECT_EQ(expected.configParameters, actual.configParameters);
   EXPECT_EQ(expected.xmlConfig, actual.xmlConfig);
   EXPECT_EQ(expected.ignoreInsufficientHbDatastore, actual.ignoreInsufficientHbDatastore);
   EXPECT_EQ(expected.heartbeatDsPerHost, actual.heartbeatDsPerHost);
   EXPECT_EQ(expected.maxVmRestartCount, actual.maxVmRestartCount);
   EXPECT_EQ(expected.maxVmRestartPeriod, actual.maxVmRestartPeriod);
   EXPECT_EQ(expected.maxFtVmRestartCount, actual.maxFtVmRestartCount);
   EXPECT_EQ(expected.perHostVmLimit, actual.perHostVmLimit);
   EXPECT_EQ(expected.remediateHATaskTimeoutSecs, actual.remediateHATaskTimeoutSecs);
   EXPECT_EQ(expected.imageSpecUpdateTaskTimeoutSecs, actual.imageSpecUpdateTaskTimeoutSecs);
   EXPECT_EQ(expected.failoverDelayForSuspendToMemoryVmsSecs, actual.failoverDelayForSuspendToMemoryVmsSecs);
   EXPECT_EQ(expected.metroHAEnabled, actual.metroHAEnabled);
   EXPECT_EQ(expected.reregisterRestartDisabledVMs, actual.reregisterRestartDisabledVMs);
   EXPECT_EQ(expected.waitForDumpOnGosCrash, actual.waitForDumpOnGosCrash);
   EXPECT_EQ(expected.maskCleanShutdownEnabled, actual.maskCleanShutdownEnabled);
   EXPECT_EQ(expected.enableSkarnSupport, actual.enableSkarnSupport);
   EXPECT_EQ(expected.skarnPollTimeout, actual.skarnPollTimeout);
   EXPECT_EQ(expected.placementOptions, actual.placementOptions);
   EXPECT_EQ(expected.simEnabled, actual.simEnabled);
   EXPECT_EQ(expected.simSendInterval, actual.simSendInterval);
   EXPECT_EQ(expected.simNumVms, actual.simNumVms);
   EXPECT_EQ(expected.simPowerOpsPerMinute, actual.simPowerOpsPerMinute);
   EXPECT_EQ(expected.simResourceOpsPerMinute, actual.simResourceOpsPerMinute);
   EXPECT_EQ(expected.daktMaxResets, actual.daktMaxResets);
   EXPECT_EQ(expected.daktMaxTerminates, actual.daktMaxTerminates);
   EXPECT_EQ(expected.daktTerminateRetryIntervalSec, actual.daktTerminateRetryIntervalSec);
   EXPECT_EQ(expected.daktReservationRequestRetryIntervalSec, actual.daktReservationRequestRetryIntervalSec);
   EXPECT_EQ(expected.placementFakeCpuMhz, actual.placementFakeCpuMhz);
   EXPECT_EQ(expected.enableMultiFdSupport, actual.enableMultiFdSupport);
   EXPECT_EQ(expected.maxWfuObjectUpdates, actual.maxWfuObjectUpdates);
   EXPECT_EQ(expected.restartVmsWithoutResourceChecks, actual.restartVmsWithoutResourceChecks);
   EXPECT_EQ(expected.injectErrorCode, actual.injectErrorCode);
   EXPECT_EQ(expected.skipVmUnprotection, actual.skipVmUnprotection);
}

TEST_F(YoxQavOptionsTest, SingleOptionsAreCheckedAgainstTheirTypeAndBounds)
{
   struct Case {
      std::string key;
      std::string value;
      bool valid;
      int32_t id;
      std::string carried;
      std::string line;
      // The framework's text of a parse error, after the line's own text.
      std::string error = "";
   };
   const Case cases[] = {
      {"QAV.MAXFAILURES", "3", true, YoxQav::MAX_FAILURES, "3", "Parsed valid option QAV.MAXFAILURES = 3"},
      {"qav.maxFailures", "0", false, YoxQav::MAX_FAILURES, "0", "Invalid int value for qav.maxFailures: 0"},
      {"qav.failureInterval", "29", false, YoxQav::FAILURE_INTERVAL, "29",
       "Invalid int value for qav.failureInterval: 29"},
      {"qav.failureInterval", "30", true, YoxQav::FAILURE_INTERVAL, "30", "Parsed valid option qav.failureInterval = 30"},
      {"qav.restartPriority", "HIGH", true, YoxQav::RESTART_PRIORITY, "high",
       "Parsed valid option qav.restartPriority = high"},
      {"qav.restartPriority", "urgent", false, YoxQav::RESTART_PRIORITY, "urgent",
       "Invalid string value for qav.restartPriority: urgent"},
      {"qav.heartbeatDsPerHost", "6", false, YoxQav::HEARTBEAT_DS_PER_HOST, "6",
       "Invalid int value for qav.heartbeatDsPerHost: 6"},
      {"qav.heartbeatDsPerHost", "5", true, YoxQav::HEARTBEAT_DS_PER_HOST, "5", "Parsed valid option"},
      {"qav.maxFtVmsPerHost", "-2", false, YoxQav::MAX_FT_VMS_PER_HOST, "-2",
       "Invalid int value for qav.maxFtVmsPerHost: -2"},
      {"qav.maxFtVmsPerHost", "513", false, YoxQav::MAX_FT_VMS_PER_HOST, "513",
       "Invalid int value for qav.maxFtVmsPerHost: 513"},
      {"qav.maxFtVmsPerHost", "-1", true, YoxQav::MAX_FT_VMS_PER_HOST, "-1", "Parsed valid option"},
      {"qav.maxFtVmsPerHost", "512", true, YoxQav::MAX_FT_VMS_PER_HOST, "512", "Parsed valid option"},
      {"qav.maxFtVcpusPerHost", "513", false, YoxQav::MAX_FT_VCPUS_PER_HOST, "513", "Invalid int value"},
      {"qav.sim.sendInterval", "61", false, YoxQav::SIM_SEND_INTERVAL, "61", "Invalid int value"},
      {"qav.sim.sendInterval", "60", true, YoxQav::SIM_SEND_INTERVAL, "60", "Parsed valid option"},
      {"qav.placement.LimitVMsPerZurHost", "2147483647", true, YoxQav::PLACEMENT_LIMIT_VMS_PER_ZUR_HOST,
       "2147483647", "Parsed valid option"},
      {"qav.maxFailures", "5x", false, YoxQav::MAX_FAILURES, "5x",
       "Invalid value for qav.maxFailures: 5x (", "Error formatting number"},
      {"qav.maxFailures", "2147483648", false, YoxQav::MAX_FAILURES, "2147483648",
       "Invalid value for qav.maxFailures: 2147483648 (", "Number range exception"},
      {"qav.useDefaultIsolationAddress", "FALSE", true, YoxQav::USE_DEFAULT_ISOLATION_ADDRESS, "FALSE",
       "Parsed valid option"},
      {"qav.useDefaultIsolationAddress", "yes", false, YoxQav::USE_DEFAULT_ISOLATION_ADDRESS, "yes",
       "Invalid bool value for qav.useDefaultIsolationAddress: yes"},
      {"qav.isolationAddress7", "10.0.0.1", true, YoxQav::ISOLATION_ADDRESS, "10.0.0.1", "Parsed valid option"},
      {"qav.defaultFailoverHost", "any text", true, YoxQav::DEFAULT_FAILOVER_HOST, "any text", "Parsed valid option"},
      {"qav.noSuchOption", "1", false, YoxQav::NO_OPTION, "1", "Unrecognized option: qav.noSuchOption"},
      // Whole keys match only whole.
      {"qav.maxFailuresX", "3", false, YoxQav::NO_OPTION, "3", "Unrecognized option: qav.maxFailuresX"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.key + " = " + c.value);
      OvoTest::CapturedLog log;
      YoxQav::ParsedOption parsed;
      Lattix::Ref<Plexo::Any> value = Plexo::BoxValue(c.value);
      EXPECT_EQ(c.valid, YoxQav::ParseOption(c.key, value.Get(), parsed));
      EXPECT_EQ(c.id, parsed.id);
      EXPECT_EQ(c.carried, parsed.value);
      bool rejectedKnown = !c.valid && c.id != YoxQav::NO_OPTION;
      ExpectQavLine(log.Text(), c.line, rejectedKnown ? "error" : "verbose");
      EXPECT_NE(std::string::npos, FindLine(log.Text(), c.line).find(c.error));
   }
}

TEST_F(YoxQavOptionsTest, ParsedValuesCarryTheirTypeAndPrefix)
{
   YoxQav::ParsedOption parsed;
   ASSERT_TRUE(YoxQav::ParseOption("qav.maxFtVmsPerHost", Plexo::BoxValue(std::string("-1")).Get(), parsed));
   EXPECT_EQ(-1, parsed.intValue);
   EXPECT_EQ(0, parsed.prefixLength);

   ASSERT_TRUE(YoxQav::ParseOption("qav.vmFailoverEnabled", Plexo::BoxValue(std::string("True")).Get(), parsed));
   EXPECT_TRUE(parsed.boolValue);
   ASSERT_TRUE(YoxQav::ParseOption("qav.vmFailoverEnabled", Plexo::BoxValue(std::string("false")).Get(), parsed));
   EXPECT_FALSE(parsed.boolValue);

   const std::pair<std::string, int32_t> prefixes[] = {
      {"Qav.IsolationAddress0", 20}, {"qav.allowNetwork-a", 16}, {"qav.config.log.level", 11}};
   for (const auto& prefix : prefixes) {
      ASSERT_TRUE(YoxQav::ParseOption(prefix.first, Plexo::BoxValue(std::string("v")).Get(), parsed)) << prefix.first;
      EXPECT_EQ(prefix.second, parsed.prefixLength) << prefix.first;
   }
}

TEST_F(YoxQavOptionsTest, AValueThatIsNoStringIsATypeMismatch)
{
   YoxQav::ParsedOption parsed;
   EXPECT_THROW(YoxQav::ParseOption("qav.maxFailures", Plexo::BoxValue(int32_t(3)).Get(), parsed),
                Lattix::TypeMismatchException);
   EXPECT_THROW(YoxQav::ParseOption("qav.maxFailures", nullptr, parsed), Lattix::TypeMismatchException);
}

TEST_F(YoxQavOptionsTest, IsolationAddressesMustBeNumericDistinctAndAtMostTen)
{
   OptionList list = {
      {"qav.isolationAddress0", "10.0.0.1"},
      {"qav.isolationAddress7", "10.0.0.1"},
      {"qav.isolationAddressName", "isolation-gateway"},
      {"qav.isolationAddressV6", "fe80::1"},
   };
   for (int i = 2; i <= 10; ++i) {
      list.emplace_back("qav.isolationAddress" + std::to_string(10 + i), "10.0.0." + std::to_string(i));
   }
   OvoTest::CapturedLog log;
   ClusterConfigValues values;
   YoxQav::BadOptions bad;
   YoxQav::ValidateClusterConfig(MakeOptions(list).Get(), values, bad);

   EXPECT_EQ(10u, values.isolationAddresses.size());
   EXPECT_EQ(1u, values.isolationAddresses.count("10.0.0.1"));
   EXPECT_EQ(1u, values.isolationAddresses.count("fe80::1"));
   EXPECT_EQ(0u, values.isolationAddresses.count("10.0.0.10"));
   YoxQav::BadOptions expectedBad = {
      {"qav.isolationAddress7", "10.0.0.1"},
      {"qav.isolationAddressName", "isolation-gateway"},
      {"qav.isolationAddress20", "10.0.0.10"},
   };
   EXPECT_EQ(expectedBad, bad);
   std::string text = log.Text();
   ExpectQavLine(text, "Duplicate isolation address: 10.0.0.1", "error");
   ExpectQavLine(text, "Invalid isolation address: isolation-gateway", "error");
   ExpectQavLine(text, "Too many isolation addresses (max = 10)", "error");
}

TEST_F(YoxQavOptionsTest, ConfigParametersKeepTheRestOfTheirKeyAtMostTen)
{
   OptionList list = {
      {"qav.config.ovo.tcpPort", "9000"},
      {"QAV.CONFIG.ovo.tcpPort", "9001"},
   };
   for (int i = 1; i <= 10; ++i) {
      list.emplace_back("qav.config.p" + std::to_string(i), std::to_string(i));
   }
   OvoTest::CapturedLog log;
   ClusterConfigValues values;
   YoxQav::BadOptions bad;
   YoxQav::ValidateClusterConfig(MakeOptions(list).Get(), values, bad);

   ASSERT_EQ(10u, values.configParameters.size());
   EXPECT_EQ("9000", values.configParameters["ovo.tcpPort"]);
   EXPECT_EQ("9", values.configParameters["p9"]);
   EXPECT_EQ(0u, values.configParameters.count("p10"));
   YoxQav::BadOptions expectedBad = {{"QAV.CONFIG.ovo.tcpPort", "9001"}, {"qav.config.p10", "10"}};
   EXPECT_EQ(expectedBad, bad);
   std::string text = log.Text();
   ExpectQavLine(text, "Duplicate config parameter: QAV.CONFIG.ovo.tcpPort", "error");
   ExpectQavLine(text, "Too many config parameters (max = 10)", "error");
}

TEST_F(YoxQavOptionsTest, EachValidOptionSetsOnlyItsOwnField)
{
   using Change = std::function<void(ClusterConfigValues&)>;
   struct Case {
      std::string key;
      std::string value;
      Change change;
   };
   const Case cases[] = {
      {"qav.useDefaultIsolationAddress", "false", [](ClusterConfigValues& v) { v.useDefaultIsolationAddress = false; }},
      {"qav.isolationShutdownTimeout", "0", [](ClusterConfigValues& v) { v.isolationShutdownTimeout = 0; }},
      {"qav.defaultFailoverHost", "host-9", [](ClusterConfigValues& v) { v.defaultFailoverHost = "host-9"; }},
      {"qav.respectVmVmAntiAffinityRules", "false",
       [](ClusterConfigValues& v) { v.respectVmVmAntiAffinityRules = false; }},
      {"qav.treatVmVmAntiAffinityAsSoft", "true", [](ClusterConfigValues& v) { v.treatVmVmAntiAffinityAsSoft = true; }},
      {"qav.respectVmVmAffinityRules", "false", [](ClusterConfigValues& v) { v.respectVmVmAffinityRules = false; }},
      {"qav.respectVmHostSoftAffinityRules", "false",
       [](ClusterConfigValues& v) { v.respectVmHostSoftAffinityRules = false; }},
      {"qav.respectVmHostSoftAntiAffinityRules", "false",
       [](ClusterConfigValues& v) { v.respectVmHostSoftAntiAffinityRules = false; }},
      {"qav.perHostVMLimit", "12", [](ClusterConfigValues& v) { v.perHostVmLimit = 12; }},
      {"qav.perHostConcurrentFailoversLimit", "-1", [](ClusterConfigValues& v) { v.perHostConcurrentFailoversLimit = -1; }},
      {"qav.maxvmrestartcount", "-1", [](ClusterConfigValues& v) { v.maxVmRestartCount = -1; }},
      {"qav.maxvmrestartperiod", "3600", [](ClusterConfigValues& v) { v.maxVmRestartPeriod = 3600; }},
      {"qav.maxftvmrestartcount", "2", [](ClusterConfigValues& v) { v.maxFtVmRestartCount = 2; }},
      {"qav.waitForDumpOnGosCrash", "false", [](ClusterConfigValues& v) { v.waitForDumpOnGosCrash = false; }},
      {"qav.enableSkarnSupport", "true", [](ClusterConfigValues& v) { v.enableSkarnSupport = true; }},
      {"qav.skarnPollTimeout", "7", [](ClusterConfigValues& v) { v.skarnPollTimeout = 7; }},
      {"qav.allowNetwork", "net-a", [](ClusterConfigValues& v) { v.allowNetworks = {"net-a"}; }},
      {"qav.allowGlissenNetworks", "true", [](ClusterConfigValues& v) { v.allowGlissenNetworks = true; }},
      {"qav.ignoreRedundantNetWarning", "true", [](ClusterConfigValues& v) { v.ignoreRedundantNetWarning = true; }},
      {"qav.bypassNetCompatCheck", "true", [](ClusterConfigValues& v) { v.bypassNetCompatCheck = true; }},
      {"qav.sim.enabled", "true", [](ClusterConfigValues& v) { v.simEnabled = true; }},
      {"qav.sim.sendInterval", "60", [](ClusterConfigValues& v) { v.simSendInterval = 60; }},
      {"qav.sim.numVms", "100", [](ClusterConfigValues& v) { v.simNumVms = 100; }},
      {"qav.sim.powerOpsPerMinute", "4", [](ClusterConfigValues& v) { v.simPowerOpsPerMinute = 4; }},
      {"qav.sim.resourceOpsPerMinute", "5", [](ClusterConfigValues& v) { v.simResourceOpsPerMinute = 5; }},
      {"qav.dakt.maxResets", "0", [](ClusterConfigValues& v) { v.daktMaxResets = 0; }},
      {"qav.dakt.maxTerminates", "9", [](ClusterConfigValues& v) { v.daktMaxTerminates = 9; }},
      {"qav.dakt.terminateRetryIntervalSec", "45", [](ClusterConfigValues& v) { v.daktTerminateRetryIntervalSec = 45; }},
      {"qav.dakt.reservationRequestRetryIntervalSec", "90",
       [](ClusterConfigValues& v) { v.daktReservationRequestRetryIntervalSec = 90; }},
      {"qav.reregisterRestartDisabledVMs", "false", [](ClusterConfigValues& v) { v.reregisterRestartDisabledVMs = false; }},
      {"qav.includeFTcomplianceChecks", "false", [](ClusterConfigValues& v) { v.includeFTcomplianceChecks = false; }},
      {"qav.maxFtVcpusPerHost", "16",
       [](ClusterConfigValues& v) { v.placementOptions["MaxFtVcpusPerHost"] = "16"; }},
      {"qav.config.log.level", "verbose", [](ClusterConfigValues& v) { v.configParameters["log.level"] = "verbose"; }},
      {"qav.xmlConfig", "<ovo/>", [](ClusterConfigValues& v) { v.xmlConfig = "<ovo/>"; }},
      {"qav.ignoreInsufficientHbDatastore", "true",
       [](ClusterConfigValues& v) { v.ignoreInsufficientHbDatastore = true; }},
      {"qav.heartbeatDsPerHost", "5", [](ClusterConfigValues& v) { v.heartbeatDsPerHost = 5; }},
      {"qav.metroHAEnabled", "true", [](ClusterConfigValues& v) { v.metroHAEnabled = true; }},
      {"qav.maskCleanShutdownEnabled", "false", [](ClusterConfigValues& v) { v.maskCleanShutdownEnabled = false; }},
      {"qav.placement.DumpSpace", "20", [](ClusterConfigValues& v) { v.placementOptions["DumpSpace"] = "20"; }},
      {"qav.placement.LimitVMsPerZurHost", "8",
       [](ClusterConfigValues& v) { v.placementOptions["LimitVMsPerZurHost"] = "8"; }},
      {"qav.placement.FakeVmCpuMhz", "2500", [](ClusterConfigValues& v) { v.placementFakeCpuMhz = 2500; }},
      {"qav.enableMultiFdSupport", "true", [](ClusterConfigValues& v) { v.enableMultiFdSupport = true; }},
      {"qav.maxWfuObjectUpdates", "1", [](ClusterConfigValues& v) { v.maxWfuObjectUpdates = 1; }},
      {"qav.restartVmsWithoutResourceChecks", "true",
       [](ClusterConfigValues& v) { v.restartVmsWithoutResourceChecks = true; }},
      {"qav.remediateHATaskTimeoutSecs", "60", [](ClusterConfigValues& v) { v.remediateHATaskTimeoutSecs = 60; }},
      {"qav.imageSpecUpdateTaskTimeoutSecs", "61", [](ClusterConfigValues& v) { v.imageSpecUpdateTaskTimeoutSecs = 61; }},
      {"qav.failoverDelayForSuspendToMemoryVmsSecs", "0",
       [](ClusterConfigValues& v) { v.failoverDelayForSuspendToMemoryVmsSecs = 0; }},
      {"qav.injectErrorCode", "5", [](ClusterConfigValues& v) { v.injectErrorCode = 5; }},
      {"qav.skipVmUnprotection", "true", [](ClusterConfigValues& v) { v.skipVmUnprotection = true; }},
      // Accepted and validated, kept elsewhere or nowhere.
      {"qav.powerOffOnIsolation", "true", [](ClusterConfigValues&) {}},
      {"qav.restartPriority", "low", [](ClusterConfigValues&) {}},
      {"qav.vmFailoverEnabled", "true", [](ClusterConfigValues&) {}},
      {"qav.failureInterval", "30", [](ClusterConfigValues&) {}},
      {"qav.maxFailures", "3", [](ClusterConfigValues&) {}},
      {"qav.maxFailureWindow", "-1", [](ClusterConfigValues&) {}},
      {"qav.minUptime", "120", [](ClusterConfigValues&) {}},
      {"qav.appMonFailureInterval", "10", [](ClusterConfigValues&) {}},
      {"qav.iostatsInterval", "0", [](ClusterConfigValues&) {}},
      {"qav.vmMemoryMinMB", "256", [](ClusterConfigValues&) {}},
      {"qav.vmCpuMinMHz", "100", [](ClusterConfigValues&) {}},
      {"qav.slotCpuInMHz", "200", [](ClusterConfigValues&) {}},
      {"qav.slotMemInMB", "300", [](ClusterConfigValues&) {}},
      {"qav.maxFtVmsPerHost", "-1", [](ClusterConfigValues&) {}},
      {"qav.maxFtVmsPerHost", "512", [](ClusterConfigValues&) {}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.key + " = " + c.value);
      ClusterConfigValues values;
      YoxQav::BadOptions bad;
      YoxQav::ValidateClusterConfig(MakeOptions({{c.key, c.value}}).Get(), values, bad);
      EXPECT_TRUE(bad.empty());
      ClusterConfigValues expected;
      c.change(expected);
      ExpectSameValues(expected, values);
   }
}

TEST_F(YoxQavOptionsTest, RejectedOptionsAreCollectedAndTheRestStillApplies)
{
   ClusterConfigValues values;
   YoxQav::BadOptions bad;
   YoxQav::ValidateClusterConfig(MakeOptions({{"qav.heartbeatDsPerHost", "6"},
                                              {"qav.noSuchOption", "x"},
                                              {"qav.allowNetwork1", "net-b"},
                                              {"qav.restartPriority", "urgent"},
                                              {"qav.maxFtVmsPerHost", "513"},
                                              {"qav.allowNetwork0", "net-a"},
                                              {"qav.skarnPollTimeout", "5x"},
                                              {"qav.placement.DumpSpace", "51"},
                                              {"qav.heartbeatDsPerHost", "4"}})
                                    .Get(),
                                 values, bad);
   YoxQav::BadOptions expectedBad = {
      {"qav.heartbeatDsPerHost", "6"},  {"qav.noSuchOption", "x"},        {"qav.restartPriority", "urgent"},
      {"qav.maxFtVmsPerHost", "513"}, {"qav.skarnPollTimeout", "5x"}, {"qav.placement.DumpSpace", "51"},
   };
   EXPECT_EQ(expectedBad, bad);
   ClusterConfigValues expected;
   expected.allowNetworks = {"net-b", "net-a"};
   expected.heartbeatDsPerHost = 4;
   ExpectSameValues(expected, values);
}

TEST_F(YoxQavOptionsTest, EveryValidationStartsFromTheResetValues)
{
   ClusterConfigValues values;
   YoxQav::BadOptions bad;
   YoxQav::ValidateClusterConfig(MakeOptions({{"qav.isolationAddress0", "10.0.0.1"},
                                              {"qav.heartbeatDsPerHost", "0"},
                                              {"qav.config.a", "b"},
                                              {"qav.placement.DumpSpace", "1"},
                                              {"qav.allowNetwork", "n"},
                                              {"qav.metroHAEnabled", "true"}})
                                    .Get(),
                                 values, bad);
   ASSERT_TRUE(bad.empty());
   ASSERT_EQ(0, values.heartbeatDsPerHost);

   YoxQav::ValidateClusterConfig(nullptr, values, bad);
   EXPECT_TRUE(bad.empty());
   EXPECT_TRUE(values.isolationAddresses.empty());
   EXPECT_EQ("", values.defaultFailoverHost);
   EXPECT_TRUE(values.respectVmVmAntiAffinityRules);
   EXPECT_FALSE(values.treatVmVmAntiAffinityAsSoft);
   EXPECT_TRUE(values.respectVmVmAffinityRules);
   EXPECT_TRUE(values.respectVmHostSoftAffinityRules);
   EXPECT_TRUE(values.respectVmHostSoftAntiAffinityRules);
   EXPECT_TRUE(values.useDefaultIsolationAddress);
   EXPECT_FALSE(values.allowGlissenNetworks);
   EXPECT_EQ(300, values.isolationShutdownTimeout);
   EXPECT_FALSE(values.ignoreRedundantNetWarning);
   EXPECT_TRUE(values.allowNetworks.empty());
   EXPECT_FALSE(values.bypassNetCompatCheck);
   EXPECT_TRUE(values.includeFTcomplianceChecks);
   EXPECT_EQ(32, values.perHostConcurrentFailoversLimit);
   EXPECT_TRUE(values.configParameters.empty());
   EXPECT_EQ("", values.xmlConfig);
   EXPECT_FALSE(values.ignoreInsufficientHbDatastore);
   EXPECT_EQ(2, values.heartbeatDsPerHost);
   EXPECT_EQ(6, values.maxVmRestartCount);
   EXPECT_EQ(-1, values.maxVmRestartPeriod);
   EXPECT_EQ(6, values.maxFtVmRestartCount);
   EXPECT_EQ(-1, values.perHostVmLimit);
   EXPECT_EQ(900, values.remediateHATaskTimeoutSecs);
   EXPECT_EQ(300, values.imageSpecUpdateTaskTimeoutSecs);
   EXPECT_EQ(5400, values.failoverDelayForSuspendToMemoryVmsSecs);
   EXPECT_FALSE(values.metroHAEnabled);
   EXPECT_TRUE(values.reregisterRestartDisabledVMs);
   EXPECT_TRUE(values.waitForDumpOnGosCrash);
   EXPECT_TRUE(values.maskCleanShutdownEnabled);
   EXPECT_FALSE(values.enableSkarnSupport);
   EXPECT_EQ(60, values.skarnPollTimeout);
   EXPECT_TRUE(values.placementOptions.empty());
   EXPECT_FALSE(values.simEnabled);
   EXPECT_EQ(0, values.simSendInterval);
   EXPECT_EQ(0, values.simNumVms);
   EXPECT_EQ(0, values.simPowerOpsPerMinute);
   EXPECT_EQ(0, values.simResourceOpsPerMinute);
   EXPECT_EQ(3, values.daktMaxResets);
   EXPECT_EQ(3, values.daktMaxTerminates);
   EXPECT_EQ(30, values.daktTerminateRetryIntervalSec);
   EXPECT_EQ(180, values.daktReservationRequestRetryIntervalSec);
   EXPECT_EQ(4000, values.placementFakeCpuMhz);
   EXPECT_FALSE(values.enableMultiFdSupport);
   EXPECT_EQ(50, values.maxWfuObjectUpdates);
   EXPECT_FALSE(values.restartVmsWithoutResourceChecks);
   EXPECT_EQ(0, values.injectErrorCode);
   EXPECT_FALSE(values.skipVmUnprotection);
}

struct VmMonitoring {
   Lattix::Optional<bool> failoverEnabled;
   Lattix::Optional<int32_t> failureInterval;
   Lattix::Optional<int32_t> appMonFailureInterval;
   Lattix::Optional<int32_t> maxFailures;
   Lattix::Optional<int32_t> maxFailureWindow;
   Lattix::Optional<int32_t> minUptime;
   Lattix::Optional<int32_t> ioStatsInterval;

   void Parse(const Plexo::DataArray<Zeb::Option::OptionValue>* options)
   {
      YoxQav::ParseVmMonitoringOptions(options, failoverEnabled, failureInterval, appMonFailureInterval, maxFailures,
                                       maxFailureWindow, minUptime, ioStatsInterval);
   }
};

TEST_F(YoxQavOptionsTest, VmMonitoringOptionsFillTheirOutputs)
{
   VmMonitoring monitoring;
   monitoring.Parse(MakeOptions({{"qav.vmFailoverEnabled", "TRUE"},
                                 {"qav.failureInterval", "30"},
                                 {"qav.appMonFailureInterval", "10"},
                                 {"qav.maxFailures", "3"},
                                 {"qav.maxFailureWindow", "-1"},
                                 {"qav.minUptime", "120"},
                                 {"qav.iostatsInterval", "0"},
                                 {"qav.restartPriority", "high"}})
                       .Get());
   EXPECT_TRUE(monitoring.failoverEnabled == true);
   EXPECT_TRUE(monitoring.failureInterval == 30);
   EXPECT_TRUE(monitoring.appMonFailureInterval == 10);
   EXPECT_TRUE(monitoring.maxFailures == 3);
   EXPECT_TRUE(monitoring.maxFailureWindow == -1);
   EXPECT_TRUE(monitoring.minUptime == 120);
   EXPECT_TRUE(monitoring.ioStatsInterval == 0);

   VmMonitoring untouched;
   untouched.Parse(MakeOptions({{"qav.maxFailures", "2"}}).Get());
   EXPECT_TRUE(untouched.maxFailures == 2);
   EXPECT_FALSE(untouched.failoverEnabled.IsSet());
   EXPECT_FALSE(untouched.failureInterval.IsSet());
   EXPECT_FALSE(untouched.ioStatsInterval.IsSet());

   VmMonitoring none;
   EXPECT_NO_THROW(none.Parse(nullptr));
   EXPECT_FALSE(none.maxFailures.IsSet());
}

TEST_F(YoxQavOptionsTest, BadVmMonitoringOptionsRaiseOneFaultNamingEach)
{
   struct Case {
      OptionList options;
      std::string badKeyVals;
   };
   const Case cases[] = {
      {{{"qav.zeta", "1"}, {"qav.maxFailures", "3"}, {"qav.failureInterval", "29"}},
       "qav.failureInterval: 29\nqav.zeta: 1\n"},
      {{{"qav.unknownKey", "value"}}, "qav.unknownKey: value\n"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.badKeyVals);
      VmMonitoring monitoring;
      try {
         monitoring.Parse(MakeOptions(c.options).Get());
         ADD_FAILURE() << "no fault raised";
      } catch (const Plexo::Fault::InvalidArgument::Exception& error) {
         Plexo::DataArrayBase* messages = error.GetFault()->GetFaultMessageStorage();
         ASSERT_NE(nullptr, messages);
         ASSERT_EQ(1, messages->GetLength());
         auto* message = static_cast<Plexo::LocalizableMessage*>(messages->GetElement(0));
         EXPECT_EQ("com.quandrel.zeb.yoxd.yoxdQav.badAdvancedOptionValue", message->GetKey());
         Plexo::DataArray<Plexo::KeyAnyValue>* arguments = message->GetArg();
         ASSERT_EQ(1, arguments->GetLength());
         EXPECT_EQ("badKeyVals", arguments->GetAt(0)->GetKey());
         EXPECT_EQ(c.badKeyVals,
                   Plexo::NarrowToType<Plexo::Primitive<std::string>>(arguments->GetAt(0)->GetValue())->GetValue());
      }
      // The valid options are set before the fault is raised.
      EXPECT_EQ(c.options.size() > 1, monitoring.maxFailures == 3);
   }
}

} // namespace
