/*
 * Checks how options and persisted records are read and written with the host store in use and
 * without it. One fixture runs without a store, where values come from the configuration file of a
 * shared test application; the other builds a store over a fake library whose records, failures
 * and call list a control object steers. A store loads its option record while it is constructed,
 * so records and load-time failures must be set up first, while failures of later reads and writes
 * can be injected afterwards. The same option is often given different numbers in the file and in
 * the store, so that the result tells which source answered.
 */
#include "agent/common/OvoConfigStore.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lattix/main/Logger.h"
#include "tests/agent/common/fakestore/FakeStoreControl.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/TempDir.h"

namespace {

using FakeStore::Binary;
using FakeStore::Long;
using FakeStore::Record;
using FakeStore::Text;
using OvoTest::TempDir;

// Looks for a part of the text, so an expected line can stop before a tail that varies, such as a
// loader's error message.
bool Contains(const std::string& text, const std::string& part)
{
   return text.find(part) != std::string::npos;
}

class OvoConfigStoreTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { OvoTest::CommonTestApp::Get(); }
   // The test application is shared between tests, so options written by one test are emptied here
   // before the next one reads them.
   void TearDown() override { OvoTest::CommonTestApp::Get().Rewrite(""); }
};

TEST_F(OvoConfigStoreTest, WithoutTheHostStoreOptionsComeFromTheConfigurationFile)
{
   OvoConfigStore* store = OvoConfigStore::GetInstance();
   EXPECT_EQ(store, OvoConfigStore::GetInstance());
   EXPECT_FALSE(store->IsEnabled());
   // Written after the instance was obtained: the values expected below show that options are
   // looked up at the time of the call, not fixed when the instance was made.
   OvoTest::CommonTestApp::Get().Rewrite(
      "<ovo><hostTimeout>12</hostTimeout><tcpPort>8190</tcpPort><bindToZuknic>zn1,zn2</bindToZuknic></ovo>");

   struct Case {
      std::string key;
      int64_t defaultValue;
      int64_t expected;
   };
   // A store-managed option and another one read alike while the store is not in use.
   const std::vector<Case> cases = {
      {"ovo.hostTimeout", 10, 12},
      {"ovo.tcpPort", 10, 8190},
      {"ovo.icmpPingTimeout", 5, 5},
      {"ovo.nodeGoodness", 0, 0},
   };
   for (const Case& c : cases) {
      // The default comes first and the key second. icmpPingTimeout is not in the file and gives
      // its default 5, while hostTimeout gives the file's 12 and not 10.
      EXPECT_EQ(c.expected, store->GetLong(c.defaultValue, c.key)) << c.key;
   }
   EXPECT_EQ("zn1,zn2", store->GetStringSetting("", "ovo.bindToZuknic"));
   EXPECT_EQ("none", store->GetStringSetting("none", "ovo.absentSetting"));
}

TEST_F(OvoConfigStoreTest, TheLibraryPathsAreSettingsWithThePlatformsDefaults)
{
   // Read before this test writes any option, so these are the built-in defaults.
   OvoConfigStore::Settings settings = OvoConfigStore::ReadSettings();
   EXPECT_EQ("/lib64/libtorvalc.so", settings.libraryPath);
   EXPECT_EQ("/lib64/libtorvalzeb.so", settings.zebLibraryPath);
   EXPECT_FALSE(settings.secondPhase) << "the feature switch is off in this build";
   OvoTest::CommonTestApp::Get().Rewrite("<ovo><configStoreLibrary>/opt/a.so</configStoreLibrary>"
                                         "<configStoreZebLibrary>/opt/b.so</configStoreZebLibrary></ovo>");
   settings = OvoConfigStore::ReadSettings();
   EXPECT_EQ("/opt/a.so", settings.libraryPath);
   EXPECT_EQ("/opt/b.so", settings.zebLibraryPath);

   // Straight from a directory's ovo.cfg, the defaults without one.
   TempDir directory;
   // An empty directory gives the defaults and no error. The directory comes back with a slash at
   // its end, and the later call, which passes one already, shows that it is not doubled.
   settings = OvoConfigStore::ReadSettingsFromFile(directory.Path());
   EXPECT_EQ("/lib64/libtorvalc.so", settings.libraryPath);
   EXPECT_EQ(directory.Path() + "/", settings.configDirectory);
   directory.Write("ovo.cfg", "<ConfigRoot><ovo><configStoreLibrary>/opt/c.so</configStoreLibrary></ovo></ConfigRoot>");
   settings = OvoConfigStore::ReadSettingsFromFile(directory.Path() + "/");
   EXPECT_EQ("/opt/c.so", settings.libraryPath);
   // Each path has its own default: setting just the client library leaves the other one at its
   // built-in value.
   EXPECT_EQ("/lib64/libtorvalzeb.so", settings.zebLibraryPath);
   EXPECT_EQ(directory.Path() + "/", settings.configDirectory);
}

// The stored records use these names, so a changed conversion would no longer find values that are
// already in a store. In memReservationMB the closing "MB" gets one underscore and keeps its
// capitals, giving mem_reservation_MB.
TEST(OvoConfigStoreNames, OptionNamesBecomeTheStoresPropertyNames)
{
   struct Case {
      const char* key;
      const char* property;
   };
   const Case cases[] = {
      // The fourteen options the store manages.
      {"nodeGoodness", "node_goodness"},
      {"maxMasterEvents", "max_master_events"},
      {"stateLogInterval", "state_log_interval"},
      {"memReservationMB", "mem_reservation_MB"},
      {"memoryCheckerTimeInSecs", "memory_checker_time_in_secs"},
      {"reportFailoverFailEvent", "report_failover_fail_event"},
      {"ftCleanupTimeout", "ft_cleanup_timeout"},
      {"deadIcmpPingInterval", "dead_icmp_ping_interval"},
      {"hostTimeout", "host_timeout"},
      {"isolationPolicyDelaySec", "isolation_policy_delay_sec"},
      {"icmpPingTimeout", "icmp_ping_timeout"},
      {"storageGlissenCleanupTimeout", "storage_glissen_cleanup_timeout"},
      {"maxSlaveEvents", "max_slave_events"},
      {"unknownStateMonitorPeriod", "unknown_state_monitor_period"},
      // Only the part after the last dot counts; its first letter is lowered.
      {"ovo.memReservationMB", "mem_reservation_MB"},
      {"policy.unknownStateMonitorPeriod", "unknown_state_monitor_period"},
      {"HostTimeout", "host_timeout"},
      // A capital after a digit or a capital stays as it is; one at the end is lowered.
      {"ipv6Address", "ipv6Address"},
      {"sizeB", "size_b"},
      {"already_split", "already_split"},
      {"", ""},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.property, OvoConfigStore::ToPropertyName(c.key)) << c.key;
   }
}

// One store instance bound to a fake library at a time, over a directory of
// records; each test ends with every handle released exactly once.
class OvoConfigStoreFakeTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { OvoTest::CommonTestApp::Get(); }

   // The control is made before any store, so a test can write records and inject failures first.
   // The log level stays raised for the whole test because many expectations look for lines in the
   // captured log.
   void SetUp() override
   {
      control_ = std::make_unique<FakeStore::Control>(OVO_FAKE_STORE_LIBRARY, records_.Path());
      raised_ = std::make_unique<OvoTest::RaisedLogLevel>(Lattix::Service::GetDefaultLogger(), 7);
   }

   // Runs after the test body, when stores local to it are destroyed, so a handle still counted
   // here was really left over. The log level and the configuration are put back afterwards for
   // the tests that follow.
   void TearDown() override
   {
      EXPECT_EQ(0, control_->LiveHandles()) << "a store or record handle was never released";
      EXPECT_EQ(0, control_->BadHandles()) << "a handle was released twice or used after its release";
      raised_.reset();
      OvoTest::CommonTestApp::Get().Rewrite("");
   }

   // Points both library paths at fakes. Tests that need a different library pass it in or change
   // the returned copy.
   OvoConfigStore::Settings Settings(const std::string& library = OVO_FAKE_STORE_LIBRARY) const
   {
      OvoConfigStore::Settings settings;
      settings.libraryPath = library;
      settings.zebLibraryPath = OVO_FAKE_STORE_ZEB_LIBRARY;
      settings.configDirectory = records_.Path();
      return settings;
   }

   // Declared first and so destroyed last, after the control that was given its path.
   TempDir records_;
   std::unique_ptr<FakeStore::Control> control_;
   std::unique_ptr<OvoTest::RaisedLogLevel> raised_;
};

TEST_F(OvoConfigStoreFakeTest, StoreManagedOptionsComeFromTheStoreOnly)
{
   OvoTest::CommonTestApp::Get().Rewrite(
      "<ovo><hostTimeout>12</hostTimeout><tcpPort>8190</tcpPort><icmpPingTimeout>9</icmpPingTimeout></ovo>");
   // Must come before the store is constructed, because the option record is loaded there.
   control_->WriteUser("ovo", {{"host_timeout", Long(17)}, {"node_goodness", Long(-4)}});
   OvoTest::CapturedLog log;
   OvoConfigStore store(Settings(), true);
   ASSERT_TRUE(store.IsEnabled()) << log.Text();
   EXPECT_TRUE(Contains(log.Text(), "Successfully loaded OVO config values from ConfigStore."));

   struct Case {
      std::string key;
      int64_t defaultValue;
      int64_t expected;
   };
   const Case cases[] = {
      {"ovo.hostTimeout", 10, 17},
      {"ovo.nodeGoodness", 0, -4},
      // Managed but absent from the record: 0, neither the file's 9 nor the default.
      {"ovo.icmpPingTimeout", 5, 0},
      // Not managed: the configuration file, else the default.
      {"ovo.tcpPort", 10, 8190},
      {"ovo.electionPort", 10, 10},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.expected, store.GetLong(c.defaultValue, c.key)) << c.key;
   }
   OvoTest::CommonTestApp::Get().Rewrite("<ovo><tcpPort>8190</tcpPort></ovo>");
   // The file no longer has hostTimeout at all, and the answer is still the store's 17.
   EXPECT_EQ(17, store.GetLong(10, "ovo.hostTimeout")) << "the file never shadows the store";
   EXPECT_FALSE(Contains(log.Text(), "Failed to read value for PropertyName"));

   // A failing read is logged and reads 0.
   control_->Fail("GetValueLong", 9, "host_timeout");
   EXPECT_EQ(0, store.GetLong(10, "ovo.hostTimeout"));
   EXPECT_TRUE(Contains(log.Text(), "Failed to read value for PropertyName=host_timeout with error:9"));
   control_->Heal("GetValueLong");
   // A managed option read as text: the integer field is no string, so empty.
   EXPECT_EQ("", store.GetStringSetting("x", "ovo.hostTimeout"));

   // Starts with other text to show that the call overwrites it: with the property name for a
   // managed option, with an empty string for one that is not.
   std::string property = "stale";
   // Succeeds although the loaded record has no such field. The answer depends on whether the
   // option is one the store manages, not on whether a value is present.
   EXPECT_TRUE(store.GetCachedProperty("memReservationMB", property));
   EXPECT_EQ("mem_reservation_MB", property);
   EXPECT_TRUE(Contains(log.Text(), "OVO config store property=mem_reservation_MB is present in ConfigStore."));
   EXPECT_FALSE(store.GetCachedProperty("tcpPort", property));
   EXPECT_EQ("", property);
}


// The status decides what is logged, not what is returned: a value the library filled in is used
// even when the call reports failure, and 0 or an empty string is returned when it filled in
// nothing.
TEST_F(OvoConfigStoreFakeTest, AnOptionReadGivesWhatTheLibraryFilledInWhateverItsStatus)
{
   control_->WriteUser("ovo", {{"host_timeout", Long(17)}, {"max_slave_events", Text("64")}});
   OvoConfigStore store(Settings(), true);
   ASSERT_TRUE(store.IsEnabled());

   struct Case {
      const char* name;
      const char* entryPoint;
      int32_t status;
      // Selects FailFilled, which returns the status but still delivers the value, or Fail, which
      // delivers none.
      bool filled;
      const char* key;
      std::string expected;
      bool logged;
   };
   const Case cases[] = {
      {"failing status, value filled in", "GetValueLong", 9, true, "ovo.hostTimeout", "17", true},
      {"no-value status, value filled in", "GetValueLong", 7, true, "ovo.hostTimeout", "17", false},
      {"failing status, nothing filled in", "GetValueLong", 9, false, "ovo.hostTimeout", "0", true},
      {"failing status, text filled in", "GetValueStr", 9, true, "ovo.maxSlaveEvents", "64", true},
      {"failing status, no text", "GetValueStr", 9, false, "ovo.maxSlaveEvents", "", true},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      if (c.filled) {
         control_->FailFilled(c.entryPoint, c.status);
      } else {
         control_->Fail(c.entryPoint, c.status);
      }
      OvoTest::CapturedLog log;
      // Numbers are turned into text so that both kinds of read share one expected column. The
      // defaults, 10 and "default", match no expected result, so falling back to them would show.
      const std::string read = std::string(c.entryPoint) == "GetValueLong"
                                  ? std::to_string(store.GetLong(10, c.key))
                                  : store.GetStringSetting("default", c.key);
      // Healed before the checks, so the next case starts with just its own failure.
      control_->Heal(c.entryPoint);
      EXPECT_EQ(c.expected, read);
      EXPECT_EQ(c.logged, Contains(log.Text(), "Failed to read value for PropertyName=" +
                                                  OvoConfigStore::ToPropertyName(c.key) + " with error:9"))
         << log.Text();
   }
}
// Constructing the store makes one SetBootStatus call per record with flag 1, and for host_list a
// further one with flag 0. A failure on this record does not disable the store or keep the later
// records from being handled.
TEST_F(OvoConfigStoreFakeTest, BindingRealisesTheDesiredValuesOfTheFourRecordsInOrder)
{
   control_->WriteUser("ovo", {{"host_timeout", Long(17)}});
   // The first try for host_list fails; the second, with flag 0, succeeds.
   control_->Fail("SetBootStatus", 5, "host_list");
   {
      OvoTest::CapturedLog log;
      OvoConfigStore store(Settings(), true);
      EXPECT_TRUE(store.IsEnabled());
      EXPECT_TRUE(Contains(log.Text(), "SetBootStatus failed to restore desired user config for key=host_list "
                                       "with error:5"));
      EXPECT_TRUE(Contains(log.Text(), "Failure to realize OVO Desired Config for key=host_list"));
      EXPECT_TRUE(Contains(log.Text(), "Successful in realizing OVO Desired Config for key=vm_metadata"));
   }
   // Picks the SetBootStatus lines out of the full call list and joins them, so that one
   // comparison checks order, arguments and count together. The search resumes at the end of the
   // line just copied; "SetBootStatus ovo 1" becomes "SetBootStatus ovo 1;".
   std::string calls = control_->Calls();
   std::string boot;
   size_t at = 0;
   while ((at = calls.find("SetBootStatus", at)) != std::string::npos) {
      size_t end = calls.find('\n', at);
      boot += calls.substr(at, end - at) + ";";
      at = end;
   }
   EXPECT_EQ("SetBootStatus ovo 1;SetBootStatus host_list 1;SetBootStatus host_list 0;"
             "SetBootStatus cluster_data 1;SetBootStatus vm_metadata 1;",
             boot);
}

// Loading tries the user value first and then the default value; with neither, the store is
// disabled and options come from the file.
TEST_F(OvoConfigStoreFakeTest, TheOptionRecordFallsBackToTheDefaultValue)
{
   struct Case {
      const char* what;
      bool user;
      bool defaults;
      const char* injectEntry; // "" none
      int32_t injectStatus;
      bool enabled;
      // Each source has its own number: 17 is the user record, 23 the default record and 12 the
      // configuration file.
      int64_t hostTimeout; // GetLong(10, "ovo.hostTimeout")
      std::vector<std::string> lines;
   };
   const Case cases[] = {
      {"user value", true, true, "", 0, true, 17, {"Successfully loaded OVO config values from ConfigStore."}},
      {"default value", false, true, "", 0, true, 23,
       {"No user configuration for key=ovo in ConfigStore.", "Failed to load OVO user config values from ConfigStore."}},
      {"neither", false, false, "", 0, false, 12,
       {"No Default configuration for this key=ovo in ConfigStore",
        "Failed to load OVO default config values from ConfigStore."}},
      // Status 0 without an object.
      {"empty answer", true, false, "Get", 0, false, 12,
       {"Get failed for key=ovo with rc=0", "Failed to load OVO default config values from ConfigStore."}},
      {"no store", true, true, "GetStore", 4, false, 12, {"GetStore failed."}},
   };
   OvoTest::CommonTestApp::Get().Rewrite("<ovo><hostTimeout>12</hostTimeout></ovo>");
   for (const Case& c : cases) {
      // Separate records for each case, because a user or default record left by an earlier one
      // would change which source is found.
      TempDir records;
      FakeStore::Control control(OVO_FAKE_STORE_LIBRARY, records.Path());
      if (c.user) {
         control.WriteUser("ovo", {{"host_timeout", Long(17)}});
      }
      if (c.defaults) {
         control.WriteDefault("ovo", {{"host_timeout", Long(23)}});
      }
      // An empty entry name means no failure; the status beside it is then unused.
      if (*c.injectEntry != '\0') {
         control.Fail(c.injectEntry, c.injectStatus);
      }
      OvoTest::CapturedLog log;
      {
         // The inner scope destroys the store before its handles are counted. The log is declared
         // outside it, so lines written during destruction are captured too.
         OvoConfigStore store(Settings(), true);
         EXPECT_EQ(c.enabled, store.IsEnabled()) << c.what;
         EXPECT_EQ(c.hostTimeout, store.GetLong(10, "ovo.hostTimeout")) << c.what;
      }
      for (const std::string& line : c.lines) {
         EXPECT_TRUE(Contains(log.Text(), line)) << c.what << ": " << line;
      }
      EXPECT_EQ(0, control.LiveHandles()) << c.what;
      EXPECT_EQ(0, control.BadHandles()) << c.what;
   }
}

// A library that is absent, cannot be opened or lacks a required symbol leaves the store disabled,
// and reads then use the configuration file. With the second phase on, the second library must
// load as well.
TEST_F(OvoConfigStoreFakeTest, ALibraryThatDoesNotBindLeavesTheStoreUnused)
{
   TempDir files;
   // The file exists but cannot be loaded, so this case passes the check for the file and fails at
   // opening it, unlike the absent one.
   std::string notALibrary = files.Write("libtorvalc.so", "not a shared object");
   struct Case {
      const char* what;
      std::string library;
      std::string zebLibrary;
      bool secondPhase;
      bool enabled;
      std::vector<std::string> lines;
   };
   const std::string zeb = OVO_FAKE_STORE_ZEB_LIBRARY;
   const Case cases[] = {
      {"absent", files.File("absent.so"), zeb, false, false,
       {"ConfigStore file:" + files.File("absent.so") +
        " not found.This is available on zuri hosts greater than 7.0.0 onwards."}},
      {"not a library", notALibrary, zeb, false, false,
       {"ConfigStore file found on the host. File: " + notALibrary, "ConfigStore for OVO integration is enabled.",
        "Failed to open " + notALibrary + " with error "}},
      // Never called, yet one of the fifteen that must resolve.
      {"missing symbol", OVO_FAKE_STORE_NO_GET_VALUE_BOOL, zeb, false, false,
       {"Failed to resolve symbol GetValueBool with error ",
        std::string("Failed to load the symbols in the lookup table for ") + OVO_FAKE_STORE_NO_GET_VALUE_BOOL}},
      {"second phase", OVO_FAKE_STORE_LIBRARY, zeb, true, true,
       {"Phase2 ConfigStore for OVO integration is enabled.",
        std::string("Successfully loaded the symbols for ") + OVO_FAKE_STORE_LIBRARY,
        "Successfully loaded the symbols for " + zeb}},
      {"second phase, zeb absent", OVO_FAKE_STORE_LIBRARY, files.File("absent-zeb.so"), true, false,
       {"Failed to open " + files.File("absent-zeb.so") + " with error ",
        "Failed to open " + files.File("absent-zeb.so") + "\n"}},
      // The client library has no CreateConfigStoreConfig.
      {"second phase, zeb without its entry point", OVO_FAKE_STORE_LIBRARY, OVO_FAKE_STORE_LIBRARY, true, false,
       {"Failed to resolve symbol CreateConfigStoreConfig with error "}},
   };
   // 12 in the file and 17 in the store: the number read shows whether the store was really used,
   // independently of IsEnabled.
   OvoTest::CommonTestApp::Get().Rewrite("<ovo><hostTimeout>12</hostTimeout></ovo>");
   control_->WriteUser("ovo", {{"host_timeout", Long(17)}});
   for (const Case& c : cases) {
      // The cases share the fixture's control, so calls from an earlier store are removed before
      // looking for SetBootStatus.
      control_->ClearCalls();
      OvoConfigStore::Settings settings = Settings(c.library);
      settings.zebLibraryPath = c.zebLibrary;
      settings.secondPhase = c.secondPhase;
      OvoTest::CapturedLog log;
      OvoConfigStore store(settings, true);
      EXPECT_EQ(c.enabled, store.IsEnabled()) << c.what;
      EXPECT_EQ(c.enabled ? 17 : 12, store.GetLong(10, "ovo.hostTimeout")) << c.what;
      std::string text = log.Text();
      for (const std::string& line : c.lines) {
         EXPECT_TRUE(Contains(text, line)) << c.what << ": " << line << "\n" << text;
      }
      // The phase line follows the switch alone; it also appears in the cases where the second
      // library then fails.
      EXPECT_EQ(c.secondPhase, Contains(text, "Phase2 ConfigStore")) << c.what;
      // Nothing is called in a store that is not used.
      EXPECT_EQ(c.enabled, Contains(control_->Calls(), "SetBootStatus")) << c.what;
   }
}

TEST_F(OvoConfigStoreFakeTest, SetPropertyWritesTheStoreAndTheLoadedRecord)
{
   control_->WriteUser("ovo", {{"host_timeout", Long(17)}});
   OvoConfigStore store(Settings(), true);
   ASSERT_TRUE(store.IsEnabled());
   Record record;
   {
      OvoTest::CapturedLog log;
      // Takes the store's property name and the value as text, while GetLong below takes the
      // option name with its prefix.
      EXPECT_TRUE(store.SetProperty("isolation_policy_delay_sec", "30"));
      EXPECT_TRUE(Contains(log.Text(), "Updated cache with PropertyName=isolation_policy_delay_sec Value=30 (30)"));
   }
   // The same store object already sees the new value without loading again, and the default 0
   // shows that 30 was really found.
   EXPECT_EQ(30, store.GetLong(0, "ovo.isolationPolicyDelaySec"));
   ASSERT_TRUE(control_->ReadUser("ovo", record));
   EXPECT_EQ(30, record["isolation_policy_delay_sec"].number);
   EXPECT_EQ(17, record["host_timeout"].number) << "the other options stay";
   // A single option is written with Update, whereas the migration of legacy files uses
   // SetUserData.
   EXPECT_TRUE(Contains(control_->Calls(), "Update ovo EXTERNAL"));

   struct Case {
      const char* entryPoint; // "" none
      const char* value;
      const char* line;
   };
   // Whichever step fails, both the stored record and the loaded one must keep 30. The text "4o"
   // ends in a letter and must be refused as a whole, not read as 4.
   const Case failures[] = {
      {"GetStore", "40", "GetStore failed for key=ovo."},
      {"CreateObject", "40", "Failed to create configstore object for key:ovo"},
      {"SetValueLong", "40", "Failed to set (property=isolation_policy_delay_sec value=40)."},
      {"Update", "40", "Failed to update (property=isolation_policy_delay_sec value=40)."},
      // No number: nothing is written.
      {"", "4o", "Failed to set (property=isolation_policy_delay_sec value=4o)."},
      {"", "", "Failed to set (property=isolation_policy_delay_sec value=)."},
   };
   for (const Case& c : failures) {
      if (*c.entryPoint != '\0') {
         control_->Fail(c.entryPoint, 3);
      }
      OvoTest::CapturedLog failed;
      EXPECT_FALSE(store.SetProperty("isolation_policy_delay_sec", c.value)) << c.entryPoint << c.value;
      EXPECT_TRUE(Contains(failed.Text(), c.line)) << failed.Text();
      // The entry point works again before the checks, which read the option through the same
      // library.
      if (*c.entryPoint != '\0') {
         control_->Heal(c.entryPoint);
      }
      ASSERT_TRUE(control_->ReadUser("ovo", record));
      EXPECT_EQ(30, record["isolation_policy_delay_sec"].number) << c.entryPoint << c.value;
      EXPECT_EQ(30, store.GetLong(0, "ovo.isolationPolicyDelaySec")) << c.entryPoint << c.value;
   }
}

TEST_F(OvoConfigStoreFakeTest, PersistedRecordsRoundTripAsTheStoreHoldsThem)
{
   control_->WriteUser("ovo", {{"host_timeout", Long(17)}});
   OvoConfigStore store(Settings(), true);
   ASSERT_TRUE(store.IsEnabled());
   // Length word and stream, zero bytes included.
   const std::string blob("\x05\x00\x00\x00\x78\x9c\x00\xff\x00\x01", 10);
   const std::string hostList = "host-7\n<HostList><host id=\"host-7\"/></HostList>";

   // Filled beforehand to show that reading a record that does not exist empties the buffer and
   // sets the length to 0.
   std::vector<char> data(3, 'x');
   uint32_t length = 99;
   store.ReadClusterData(data, length);
   EXPECT_EQ(0u, length);
   EXPECT_TRUE(data.empty());

   ASSERT_TRUE(store.WriteClusterData(blob.data(), static_cast<uint32_t>(blob.size())));
   // Just the first four bytes are written, although the buffer is longer and has zeros among
   // them: the length argument decides, not the content.
   ASSERT_TRUE(store.WriteVmMetadata(blob.data(), 4));
   ASSERT_TRUE(store.WriteHostList(hostList));
   Record record;
   ASSERT_TRUE(control_->ReadUser("cluster_data", record));
   // 'B' and 'S' mark a binary and a text field; the host list is the one kept as text.
   EXPECT_EQ('B', record["blob"].type);
   EXPECT_EQ(blob, record["blob"].bytes);
   ASSERT_TRUE(control_->ReadUser("host_list", record));
   EXPECT_EQ('S', record["data"].type);
   EXPECT_EQ(hostList, record["data"].bytes);

   // The values outlive the record objects they were read from.
   store.ReadClusterData(data, length);
   // Length and content must both match, so a read that stopped at a zero byte would be noticed.
   EXPECT_EQ(blob.size(), length);
   EXPECT_EQ(blob, std::string(data.begin(), data.end()));
   store.ReadVmMetadata(data, length);
   EXPECT_EQ(4u, length);
   EXPECT_EQ(blob.substr(0, 4), std::string(data.begin(), data.end()));
   std::string text = "old";
   store.ReadHostList(text, length);
   EXPECT_EQ(hostList, text);
   EXPECT_EQ(hostList.size(), length);

   struct Case {
      const char* entryPoint;
      const char* line;
   };
   const Case writeFailures[] = {
      {"GetStore", "GetStore failed for key=cluster_data."},
      {"CreateObject", "Failed to create configstore object for key:cluster_data"},
      {"SetValueBinary", "Failed to write value of length=2 for key=cluster_data."},
      {"Update", "Failed to update value of length=2 for key=cluster_data."},
   };
   for (const Case& c : writeFailures) {
      // No key is named, so the failure would hit other records too; it is healed at the end of
      // each pass for that reason.
      control_->Fail(c.entryPoint, 3);
      OvoTest::CapturedLog log;
      EXPECT_FALSE(store.WriteClusterData("ab", 2)) << c.entryPoint;
      EXPECT_TRUE(Contains(log.Text(), c.line)) << c.entryPoint << ": " << log.Text();
      control_->Heal(c.entryPoint);
   }
   ASSERT_TRUE(control_->ReadUser("cluster_data", record));
   EXPECT_EQ(blob, record["blob"].bytes) << "a failed write leaves the record";

   control_->Fail("Update", 3);
   {
      OvoTest::CapturedLog log;
      EXPECT_FALSE(store.WriteHostList("h <x/>"));
      // "h <x/>" has six characters, the length in the message. Unlike the binary records, a
      // failed host list is also logged with its text.
      EXPECT_TRUE(Contains(log.Text(), "Failed to update value of length=6 for key=host_list. "
                                       "Failed to write host_list:h <x/>"))
         << log.Text();
   }
   control_->Heal("Update");

   const Case readFailures[] = {
      {"GetValueBinary", "Failed to read value for key=cluster_data."},
      {"Get", "No user configuration for key=cluster_data in ConfigStore."},
   };
   for (const Case& c : readFailures) {
      control_->Fail(c.entryPoint, 3);
      OvoTest::CapturedLog log;
      // Refilled for each case so that the buffer is known to be non-empty before the read that
      // has to clear it.
      data.assign(2, 'x');
      store.ReadClusterData(data, length);
      EXPECT_EQ(0u, length) << c.entryPoint;
      EXPECT_TRUE(data.empty()) << c.entryPoint;
      EXPECT_TRUE(Contains(log.Text(), c.line)) << c.entryPoint << ": " << log.Text();
      control_->Heal(c.entryPoint);
   }
   // The text still holds the host list read earlier, so an empty result shows that a failed read
   // clears it.
   control_->Fail("GetValueStr", 3);
   store.ReadHostList(text, length);
   EXPECT_EQ("", text);
   EXPECT_EQ(0u, length);
}

// A refused release of a store handle or of a record object is treated as fatal: the agent panics
// instead of carrying on.
TEST_F(OvoConfigStoreFakeTest, AReleaseTheLibraryRefusesStopsTheAgent)
{
   control_->WriteUser("ovo", {{"host_timeout", Long(17)}});
   OvoConfigStore store(Settings(), true);
   ASSERT_TRUE(store.IsEnabled());
   control_->Fail("DestroyStore", 22);
   OVO_EXPECT_PANIC(store.WriteHostList("h\n<x/>"), "ASSERT ovoConfigStore:");
   // Healed between the two halves, so that the second panic can come from the record object
   // alone.
   control_->Heal("DestroyStore");
   // The read needs a record to find; without one there would be no object to release and the
   // injected refusal would not be reached.
   control_->WriteUser("host_list", {{"data", Text("h\n<x/>")}});
   control_->Fail("DestroyConfigStoreObject", 22);
   std::string text;
   uint32_t length = 0;
   OVO_EXPECT_PANIC(store.ReadHostList(text, length), "ASSERT ovoConfigStore:");
   // The store still holds its loaded record and releases it when the test ends, which must
   // succeed by then.
   control_->Heal("DestroyConfigStoreObject");
}

// Tests the fake itself by calling its entry points directly: the handle checks in TearDown mean
// something only if a second release is really counted.
TEST_F(OvoConfigStoreFakeTest, TheFakeReportsASecondRelease)
{
   auto createObject = control_->Function<ConfigStoreCreateObjectFn>("CreateObject");
   auto destroyObject = control_->Function<ConfigStoreDestroyObjectFn>("DestroyConfigStoreObject");
   auto getStore = control_->Function<ConfigStoreGetStoreFn>("GetStore");
   auto destroyStore = control_->Function<ConfigStoreDestroyStoreFn>("DestroyStore");
   void* object = nullptr;
   void* storeHandle = nullptr;
   ASSERT_EQ(0, createObject("ovo", "cluster", "ha", 0, "{}", &object));
   ASSERT_EQ(0, getStore(nullptr, &storeHandle));
   // One record object and one store handle; both kinds go into the same count.
   EXPECT_EQ(2, control_->LiveHandles());
   EXPECT_EQ(0, destroyObject(object));
   EXPECT_EQ(0, destroyStore(storeHandle));
   // A second release is refused with a non-zero status and raises the bad count, one for each
   // handle, while the live count stays at 0 and does not go negative.
   EXPECT_NE(0, destroyObject(object));
   EXPECT_NE(0, destroyStore(storeHandle));
   EXPECT_EQ(0, control_->LiveHandles());
   EXPECT_EQ(2, control_->BadHandles());
   // Clears the two deliberate bad releases; without this, TearDown would fail the test for them.
   control_->Reset();
}

} // namespace
