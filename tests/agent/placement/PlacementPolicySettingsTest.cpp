/*
 * Checks how placement policy settings are read, defaulted, queried and dumped. Timers are copied
 * from the process-wide configuration by ReadSettings, with a default for a value outside its
 * range. Restart priorities and readiness checks are answered from per-VM and cluster settings
 * that the tests fill in directly. Because the configuration outlives a test, each test that
 * changes a key puts the default back.
 */
#include "agent/placement/PlacementPolicySettings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/YoxConfig.h"
#include "common/YoxMutex.h"
#include "lattix/main/Ref.h"
#include "lattix/main/StringWriter.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/OutOfRangeLine.h"

using Ivex::Placement::PlacementPolicySettings;
using Lattix::Ref;

namespace {

class PlacementPolicySettingsTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      OvoTest::CommonTestApp::Get();
      OvoTest::StartApiTypes();
      settings = new PlacementPolicySettings();
      // The settings object is given its lock from outside, so a test can hold the same lock
      // around a call.
      settings->guard = guard.Get();
   }

   Ref<Zeb::Cluster::QavVmSettings> VmSettings(const std::string& priority)
   {
      Ref<Zeb::Cluster::QavVmSettings> vm(Zeb::Cluster::QavVmSettings::Create());
      // An empty string leaves the priority unset, which is a different input from a priority with
      // an unknown name.
      if (!priority.empty()) {
         vm->SetRestartPriority(priority);
      }
      return vm;
   }

   // Declared before settings, so it is destroyed after them and the lock outlives the fixture's
   // reference to its user.
   Ref<YoxMutex> guard{new YoxMutex("OvoPlacementEngineConfig", 5)};
   Ref<PlacementPolicySettings> settings;
};

TEST_F(PlacementPolicySettingsTest, TimersComeFromTheConfigurationOnce)
{
   EXPECT_EQ(60, settings->_reevaluationIntervalSeconds);
   EXPECT_EQ(480, settings->_executionTimeoutSeconds);
   // The six values differ from each other and from the defaults, so a key read into the wrong
   // member is noticed.
   const std::vector<std::pair<std::string, std::string>> keys = {
      {"ovo.placementReevaluationPeriod", "61"}, {"ovo.executionTimeout", "481"},
      {"ovo.executionRetryInitialExpBackoff", "62"}, {"ovo.executionRecordRemovalDelay", "66"},
      {"ovo.executionRetryDelay", "121"}, {"ovo.executionRetryDelayMax", "1801"}};
   for (const auto& key : keys) {
      YoxConfig::SetString(key.first, key.second);
   }
   settings->ReadSettings();
   // Changed after the read: 481 has to stay, as the settings keep their own copy until the next
   // ReadSettings.
   YoxConfig::SetString("ovo.executionTimeout", "999");
   EXPECT_EQ(61, settings->_reevaluationIntervalSeconds);
   EXPECT_EQ(481, settings->_executionTimeoutSeconds);
   EXPECT_EQ(62, settings->_initialExpBackOffSeconds);
   EXPECT_EQ(66, settings->_delayRecordRemovalSeconds);
   EXPECT_EQ(121, settings->retryDelaySeconds);
   EXPECT_EQ(1801, settings->maxRetryDelaySeconds);
   // The defaults are in the order of the keys. The checks above don't end the test when they
   // fail, so the restoring loop still runs.
   const std::vector<std::string> defaults = {"60", "480", "60", "65", "120", "1800"};
   for (size_t i = 0; i < keys.size(); ++i) {
      YoxConfig::SetString(keys[i].first, defaults[i]);
   }
}

// A timer outside its range, negative or beyond an int32, is logged with its
// key and read as its default; zero stands only where no period depends on it.
TEST_F(PlacementPolicySettingsTest, TimersOutsideTheirRangeTakeTheirDefault)
{
   struct Key {
      const char* key;
      // The member pointer lets one loop read whichever timer belongs to the key.
      int32_t PlacementPolicySettings::*member;
      int32_t defaultValue;
      bool zeroAllowed;
   };
   const std::vector<Key> keys = {
      {"ovo.placementReevaluationPeriod", &PlacementPolicySettings::_reevaluationIntervalSeconds, 60, false},
      {"ovo.executionTimeout", &PlacementPolicySettings::_executionTimeoutSeconds, 480, false},
      {"ovo.executionRetryInitialExpBackoff", &PlacementPolicySettings::_initialExpBackOffSeconds, 60, true},
      {"ovo.executionRecordRemovalDelay", &PlacementPolicySettings::_delayRecordRemovalSeconds, 65, true},
      {"ovo.executionRetryDelay", &PlacementPolicySettings::retryDelaySeconds, 120, true},
      {"ovo.executionRetryDelayMax", &PlacementPolicySettings::maxRetryDelaySeconds, 1800, true},
   };
   for (const Key& key : keys) {
      // 4294967295 cut to 32 bits would turn into -1, and the last value would turn into 0, which
      // some timers accept. Both have to be checked before they are narrowed.
      for (const std::string value : {"-1", "0", "4294967295", "-9223372036854775808"}) {
         SCOPED_TRACE(std::string(key.key) + "=" + value);
         YoxConfig::SetString(key.key, value);
         // A new capture for each value keeps the line of an earlier value from satisfying the
         // check.
         OvoTest::CapturedLog log;
         settings->ReadSettings();
         YoxConfig::SetString(key.key, std::to_string(key.defaultValue));
         // "0" stays 0 for ovo.executionRetryDelay, but becomes 480 with a log line for
         // ovo.executionTimeout.
         const bool kept = value == "0" && key.zeroAllowed;
         EXPECT_EQ(kept ? 0 : key.defaultValue, (*settings).*key.member);
         const std::string line = OvoTest::OutOfRangeLine(key.key, value, key.defaultValue);
         EXPECT_EQ(!kept, log.Text().find(line) != std::string::npos) << log.Text();
      }
   }
}

// The VM's own priority comes first, then the cluster's, then 3. An unknown name is skipped like
// an unset one: high for the cluster and bogus for the VM gives 4.
TEST_F(PlacementPolicySettingsTest, RestartPriorityFollowsVmThenClusterDefault)
{
   struct Case {
      std::string cluster;  // "" unset
      std::string vm;       // "" no per-VM priority, "-" no per-VM settings
      int32_t expected;
   };
   const std::vector<Case> cases = {
      {"medium", "-", 3},
      {"", "-", 3},
      {"", "", 3},
      {"", "clusterRestartPriority", 3},
      {"high", "clusterRestartPriority", 4},
      {"high", "disabled", 0},
      {"lowest", "highest", 5},
      {"low", "-", 2},
      {"", "low", 2},
      // Names the management server may send that are no priority.
      {"bogus", "-", 3},
      {"high", "bogus", 4},
      {"bogus", "bogus", 3},
   };
   for (const auto& c : cases) {
      // The same settings object serves all cases, so without clearing it a "-" case would find
      // the entry of the case before.
      settings->_qavVmSettings.clear();
      settings->_clusterVmDefaults = VmSettings(c.cluster);
      if (c.vm != "-") {
         settings->_qavVmSettings["vm-1"] = VmSettings(c.vm);
      }
      EXPECT_EQ(c.expected, settings->GetVmRestartPriority("vm-1")) << c.cluster << "/" << c.vm;
   }
}

// A check is needed for a real condition or for a delay above 0, so none with 5 needs one while
// useClusterDefault with -1 doesn't.
TEST_F(PlacementPolicySettingsTest, ReadinessCheckNeedsConditionOrPositiveDelay)
{
   struct Case {
      std::string condition;  // "" unset
      int32_t delay;          // -2 unset
      bool isCluster;
      bool expected;
   };
   const std::vector<Case> cases = {
      {"none", 0, true, false},   {"", -2, true, false},        {"", -2, false, false},
      {"poweredOn", 0, false, true}, {"guestHbStatusGreen", -2, true, true}, {"appHbStatusGreen", -1, false, true},
      {"useClusterDefault", -1, false, false}, {"none", 5, true, true}, {"", 1, false, true},
   };
   // NeedsReadinessCheck is called with the settings' lock held.
   YoxMutex::ScopedLock lock(guard.Get());
   for (const auto& c : cases) {
      Ref<Zeb::Cluster::VmReadiness> readiness(Zeb::Cluster::VmReadiness::Create());
      if (!c.condition.empty()) {
         readiness->SetReadyCondition(c.condition);
      }
      // -2 marks the unset delay because -1 and 0 are inputs of their own in the table.
      if (c.delay != -2) {
         readiness->SetPostReadyDelay(c.delay);
      }
      EXPECT_EQ(c.expected, settings->NeedsReadinessCheck(readiness, c.isCluster))
         << c.condition << " " << c.delay << " " << c.isCluster;
   }
}

TEST_F(PlacementPolicySettingsTest, DumpListsTimersFlagsSettingsAndHosts)
{
   settings->_isHostMonitoringEnabled = false;
   settings->_failoverHosts.insert("host-7");
   settings->_qavVmSettings["vm-1"] = VmSettings("high");
   Ref<Lattix::StringWriter> writer(Lattix::CreateStringWriter());
   settings->Dump(writer.Get());
   const std::string& text = writer->GetString();
   // Comparing the position with 0 ties this text to the very start of the dump.
   EXPECT_EQ(0u, text.find("\n PlacementPolicySettings \n\t _reevaluationIntervalSeconds = 60\n"
                           "\t _executionTimeoutSeconds = 480\n\t _initialExpBackOffSeconds = 60\n"
                           "\t _delayRecordRemovalSeconds = 65\n\t _isFailoverEnabled = true\n"
                           "\t _isHostMonitoringEnabled = false\n\t _clusterVmDefaults = [ "))
      << text;
   // No step here sets a cluster priority, so medium comes from the defaults the object was
   // created with.
   EXPECT_NE(std::string::npos, text.find("medium"));
   EXPECT_NE(std::string::npos, text.find("\t _qavVmSettings = { \n\t\t vm = vm-1\n\t\t\t settings = "));
   EXPECT_NE(std::string::npos, text.find("high"));
   // The position found has to be the total length minus the length of this tail, so nothing may
   // follow the host list.
   EXPECT_EQ(text.size() - std::string("\t }\n\t _failoverHosts = [ host-7 ]\n").size(),
             text.find("\t }\n\t _failoverHosts = [ host-7 ]\n"));
   // 1800 is the default of the maximum retry delay; the dump leaves that timer out.
   EXPECT_EQ(std::string::npos, text.find("1800"));
}

} // namespace
