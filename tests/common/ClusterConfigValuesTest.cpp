/*
 * Checks how BuildClusterConfigValues turns the option list of a cluster configuration into typed
 * values and a map of refused options. The helpers go from key and value pairs to an option array,
 * then to a configuration, and Build runs the conversion over a result that already holds stale
 * data. The tests cover absent options, accepted ones, the limit of ten and refused ones. Each
 * compares the whole map of refusals, so an option refused or let through unexpectedly fails the
 * test.
 */
#include "common/ClusterConfigValues.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/ivex.h"
#include "plexo/schema/Pandl/zeb.cluster.h"
#include "plexo/schema/Pandl/zeb.option.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/Primitive.h"
#include "plexo/typeSystem/TypeSystemInit.h"
#include "tests/support/CommonTestApp.h"

namespace {

using Ivex::Cluster::BuildClusterConfigValues;
using Ivex::Cluster::ClusterConfigValues;
using Lattix::Ref;
using OptionList = std::vector<std::pair<std::string, std::string>>;
using Rejected = std::map<std::string, std::string>;

class ClusterConfigValuesTest : public ::testing::Test {
protected:
   // The application and the type system must be up before a test creates its first schema object,
   // so this runs ahead of every test body. It runs once per test, so both calls are made
   // repeatedly in one process.
   void SetUp() override
   {
      OvoTest::CommonTestApp::Get();
      Plexo::InitTypeSystem();
   }
};

// A null value is passed on as it is, which lets a test build an option that has a key but no
// value.
Ref<Zeb::Option::OptionValue> MakeOption(const std::string& key, Plexo::Any* value)
{
   Ref<Zeb::Option::OptionValue> option(Zeb::Option::OptionValue::Create());
   option->SetKey(key);
   option->SetValue(value);
   return option;
}

// Boxes each value as a string. The pairs stay in a list rather than a map so that their order and
// repeated keys reach the array, which the tests of duplicates and of network order need.
Ref<Plexo::DataArray<Zeb::Option::OptionValue>> MakeOptions(const OptionList& pairs)
{
   Ref<Plexo::DataArray<Zeb::Option::OptionValue>> options(Zeb::Option::OptionValue::CreateArray());
   for (const auto& pair : pairs) {
      options->Append(MakeOption(pair.first, Plexo::BoxValue(pair.second).Get()).Get());
   }
   return options;
}

Ref<Ivex::ConfigInfoEx> MakeConfig(Plexo::DataArray<Zeb::Option::OptionValue>* options)
{
   Ref<Ivex::ConfigInfoEx> config(Ivex::ConfigInfoEx::Create());
   Ref<Zeb::Cluster::QavConfigInfo> qav(Zeb::Cluster::QavConfigInfo::Create());
   // Null leaves the option array unset, which is a different input from an array with no
   // elements; the first test covers both.
   if (options != nullptr) {
      qav->SetOption(options);
   }
   config->SetQavConfig(qav.Get());
   return config;
}

ClusterConfigValues Build(const Ivex::ConfigInfoEx* config, Rejected& rejected)
{
   ClusterConfigValues values;
   // Left over from an earlier configuration: the build must not keep it.
   values.isolationAddresses.insert("10.9.9.9");
   values.injectErrorCode = 9;
   values.configParameters["left.over"] = "1";
   BuildClusterConfigValues(config, values, rejected);
   return values;
}

// The expected defaults are written out as literals, so changing one in the product code fails
// here until this list is changed too.
void ExpectDefaults(const ClusterConfigValues& values)
{
   ClusterConfigValues defaults;
   EXPECT_TRUE(values.isolationAddresses.empty());
   EXPECT_TRUE(values.configParameters.empty());
   EXPECT_TRUE(values.placementOptions.empty());
   EXPECT_TRUE(values.allowNetworks.empty());
   EXPECT_EQ("", values.xmlConfig);
   EXPECT_EQ(0, values.injectErrorCode);
   EXPECT_EQ(300, values.isolationShutdownTimeout);
   EXPECT_EQ(32, values.perHostConcurrentFailoversLimit);
   EXPECT_EQ(2, values.heartbeatDsPerHost);
   EXPECT_EQ(-1, values.maxVmRestartPeriod);
   EXPECT_EQ(5400, values.failoverDelayForSuspendToMemoryVmsSecs);
   EXPECT_EQ(4000, values.placementFakeCpuMhz);
   EXPECT_EQ(50, values.maxWfuObjectUpdates);
   EXPECT_TRUE(values.useDefaultIsolationAddress);
   EXPECT_TRUE(values.respectVmVmAntiAffinityRules);
   EXPECT_FALSE(values.metroHAEnabled);
   EXPECT_FALSE(values.skipVmUnprotection);
}

TEST_F(ClusterConfigValuesTest, AConfigurationWithoutOptionsGivesEveryDefault)
{
   struct Case {
      const char* name;
      Ref<Ivex::ConfigInfoEx> config;
   };
   // Has no section set at all, unlike MakeConfig(nullptr), which sets a section that lacks the
   // array.
   Ref<Ivex::ConfigInfoEx> noQavSection(Ivex::ConfigInfoEx::Create());
   const Case cases[] = {
      {"no configuration", Ref<Ivex::ConfigInfoEx>()},
      {"no high-availability section", noQavSection},
      {"no option array", MakeConfig(nullptr)},
      {"an empty option array", MakeConfig(MakeOptions({}).Get())},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Rejected rejected;
      ClusterConfigValues values = Build(c.config.Get(), rejected);
      ExpectDefaults(values);
      EXPECT_TRUE(rejected.empty());
   }
}

TEST_F(ClusterConfigValuesTest, OptionsOfTheHighAvailabilitySectionSetTheirFields)
{
   // Keys and values beyond the plain case: an address suffix that is a letter, a key in capitals
   // and a boolean in capitals are all accepted.
   Ref<Ivex::ConfigInfoEx> config = MakeConfig(MakeOptions({
                                                  {"qav.isolationAddress0", "10.0.0.1"},
                                                  {"qav.isolationAddressB", "fe80::1"},
                                                  {"qav.placement.DumpSpace", "20"},
                                                  {"qav.maxFtVcpusPerHost", "16"},
                                                  {"qav.config.ovo.icmpPingTimeout", "7"},
                                                  {"qav.config.log.level", "verbose"},
                                                  {"qav.xmlConfig", "<ConfigRoot/>"},
                                                  {"qav.injectErrorCode", "5"},
                                                  {"qav.allowNetwork2", "net-b"},
                                                  {"qav.allowNetwork1", "net-a"},
                                                  {"QAV.HEARTBEATDSPERHOST", "4"},
                                                  {"qav.metroHAEnabled", "TRUE"},
                                                  {"qav.restartPriority", "high"},
                                               }).Get());
   Rejected rejected;
   ClusterConfigValues values = Build(config.Get(), rejected);
   // qav.restartPriority has no check of its own below; it is here to show that it is not refused.
   EXPECT_TRUE(rejected.empty());
   EXPECT_EQ((std::set<std::string>{"10.0.0.1", "fe80::1"}), values.isolationAddresses);
   // operator[] needs a non-const map and adds an empty string for a missing key, so a lost option
   // shows up as a failed comparison.
   EXPECT_EQ("20", values.placementOptions["DumpSpace"]);
   // This key has no "placement." part, yet its value lands among the placement options, under a
   // name with a capital M.
   EXPECT_EQ("16", values.placementOptions["MaxFtVcpusPerHost"]);
   // The "qav.config." prefix is cut off and the rest, dots included, becomes the parameter's
   // name.
   EXPECT_EQ((std::map<std::string, std::string>{{"ovo.icmpPingTimeout", "7"}, {"log.level", "verbose"}}),
             values.configParameters);
   EXPECT_EQ("<ConfigRoot/>", values.xmlConfig);
   EXPECT_EQ(5, values.injectErrorCode);
   // The order is that of the options, not of the numbers in their keys: allowNetwork2 comes first
   // in the list, so net-b does too.
   EXPECT_EQ((std::vector<std::string>{"net-b", "net-a"}), values.allowNetworks);
   EXPECT_EQ(4, values.heartbeatDsPerHost);
   EXPECT_TRUE(values.metroHAEnabled);
}

// The limit of ten holds per kind; the options past it are the rejected ones,
// the first ten still apply.
TEST_F(ClusterConfigValuesTest, TheEleventhIsolationAddressOrParameterIsRejected)
{
   struct Case {
      const char* prefix;
      // A plain function pointer is enough, because lambdas without captures convert to it.
      std::string (*value)(int index);
   };
   const Case cases[] = {
      {"qav.isolationAddress", [](int index) { return "10.0.0." + std::to_string(index + 1); }},
      {"qav.config.p", [](int index) { return std::to_string(index); }},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.prefix);
      OptionList options;
      // Indexes 0 to 10 make eleven options, one over the limit.
      for (int i = 0; i < 11; ++i) {
         options.emplace_back(c.prefix + std::to_string(i), c.value(i));
      }
      // Comes after the refused option, so its value of 3 below proves that the build goes on past
      // a refusal.
      options.emplace_back("qav.injectErrorCode", "3");
      Rejected rejected;
      ClusterConfigValues values = Build(MakeConfig(MakeOptions(options).Get()).Get(), rejected);
      EXPECT_EQ((Rejected{{c.prefix + std::string("10"), c.value(10)}}), rejected);
      // Each case fills only one of the two containers, so the sum is the size of that one and the
      // same check serves both.
      EXPECT_EQ(10u, values.isolationAddresses.size() + values.configParameters.size());
      EXPECT_EQ(0u, values.isolationAddresses.count("10.0.0.11"));
      EXPECT_EQ(0u, values.configParameters.count("p10"));
      EXPECT_EQ(3, values.injectErrorCode);
   }
}

// The first use of a value or key wins: isolationAddress2 is kept and isolationAddress3, with the
// same address, is refused; qav.config.a keeps "1" and its second value "2" is refused.
TEST_F(ClusterConfigValuesTest, RefusedOptionsAreListedAndTheOthersStillApply)
{
   Ref<Plexo::DataArray<Zeb::Option::OptionValue>> options = MakeOptions({
      {"qav.heartbeatDsPerHost", "6"},
      {"qav.unknownOption", "1"},
      {"qav.isolationAddress1", "gateway.example"},
      {"qav.isolationAddress2", "10.0.0.1"},
      {"qav.isolationAddress3", "10.0.0.1"},
      {"qav.config.a", "1"},
      {"qav.config.a", "2"},
      {"qav.metroHAEnabled", "yes"},
      {"qav.maxWfuObjectUpdates", "many"},
   });
   // Values that are not text, and none at all: the option table would throw.
   options->Append(MakeOption("qav.perHostVMLimit", Plexo::BoxValue(int32_t(4)).Get()).Get());
   options->Append(MakeOption("qav.skarnPollTimeout", nullptr).Get());
   // A good option placed after the bad ones, so that a build which stopped at the first of them
   // would fail the last check.
   options->Append(MakeOption("qav.placement.DumpSpace", Plexo::BoxValue(std::string("20")).Get()).Get());
   Rejected rejected;
   ClusterConfigValues values = Build(MakeConfig(options.Get()).Get(), rejected);
   // A refused option is listed with its text as given, or with an empty string when its value is
   // a number or missing.
   EXPECT_EQ((Rejected{{"qav.heartbeatDsPerHost", "6"},
                       {"qav.unknownOption", "1"},
                       {"qav.isolationAddress1", "gateway.example"},
                       {"qav.isolationAddress3", "10.0.0.1"},
                       {"qav.config.a", "2"},
                       {"qav.metroHAEnabled", "yes"},
                       {"qav.maxWfuObjectUpdates", "many"},
                       {"qav.perHostVMLimit", ""},
                       {"qav.skarnPollTimeout", ""}}),
             rejected);
   EXPECT_EQ((std::set<std::string>{"10.0.0.1"}), values.isolationAddresses);
   EXPECT_EQ((std::map<std::string, std::string>{{"a", "1"}}), values.configParameters);
   // A refused value leaves the field at its default: 6 is turned down here and 2 stays, while the
   // earlier test sets 4.
   EXPECT_EQ(2, values.heartbeatDsPerHost);
   EXPECT_FALSE(values.metroHAEnabled);
   EXPECT_EQ(50, values.maxWfuObjectUpdates);
   EXPECT_EQ(-1, values.perHostVmLimit);
   EXPECT_EQ(60, values.skarnPollTimeout);
   EXPECT_EQ("20", values.placementOptions["DumpSpace"]);
}

} // namespace
