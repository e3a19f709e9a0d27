/*
 * Runs the move of the legacy hostlist, clusterconfig and vmmetadata files and of the ovo.cfg
 * options into the store, first in this process and then through the agent program started with
 * "-u". The in-process tests install RecordSyslog as the store's log function, run
 * MigrateLegacyFiles against a fake library, and then compare the records, the directory and the
 * recorded lines. The recorded lines live in one process-wide list, so it has to be cleared before
 * each migration whose log is checked. The program test shares no memory with its child and judges
 * it by exit status, output and the files it leaves.
 */
#include "agent/common/OvoConfigStore.h"

#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <syslog.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/agent/common/fakestore/FakeStoreControl.h"
#include "tests/support/AgentHome.h"
#include "tests/support/RunCommand.h"
#include "tests/support/TempDir.h"

namespace {

using FakeStore::Record;
using OvoTest::TempDir;

const std::string kHostList = "host-3\n<HostList><host id=\"host-3\"/></HostList>";
// The length is passed because the bytes contain zeros: built from the bare literal, the string
// would end at the first zero and hold one byte instead of eight.
const std::string kClusterConfig("\x10\x00\x00\x00\x78\x9c\x01\x00", 8);
const std::string kVmMetadata("\x02\x00\x00\x00\x78\x9c\x05\x00\xff", 9);
// The options inside "ovo" and those outside it.
const std::string kOvoOptions = "<hostTimeout>20</hostTimeout><memReservationMB>64</memReservationMB>";
const std::string kOtherOptions = "<ft><cleanupTimeout>900</cleanupTimeout></ft>"
                                  "<event><maxSlaveEvents>7</maxSlaveEvents></event>"
                                  "<policy><unknownStateMonitorPeriod>11</unknownStateMonitorPeriod></policy>";
// Built from the two constants above, which must stay defined earlier: namespace-scope strings in
// one file are initialized in order of definition.
const std::string kOptions = "<ovo>" + kOvoOptions + "</ovo>" + kOtherOptions;

// A stat that fails for whatever reason counts as "not there", so a wrong directory also reads as
// absent.
bool Exists(const std::string& path)
{
   struct stat status;
   return stat(path.c_str(), &status) == 0;
}

// A function-local static is built at first use, so the recorder can append whenever it is called.
// The list grows until someone clears it; SetUp does so, and the tables do it again for each case.
std::vector<std::pair<int, std::string>>& Syslogged()
{
   static std::vector<std::pair<int, std::string>> lines;
   return lines;
}

// Has the signature of a printf-style log call and stores the finished text, so tests compare
// formatted lines. vsnprintf cuts at 4095 characters plus the terminator; a longer line would no
// longer equal its expected text.
void RecordSyslog(int priority, const char* format, ...)
{
   char line[4096];
   va_list arguments;
   va_start(arguments, format);
   vsnprintf(line, sizeof line, format, arguments);
   va_end(arguments);
   Syslogged().emplace_back(priority, line);
}

// Needs the same priority and the whole text, not a part of it. Neither the order of lines nor how
// often one occurs is checked.
bool Logged(int priority, const std::string& line)
{
   for (const auto& entry : Syslogged()) {
      if (entry.first == priority && entry.second == line) {
         return true;
      }
   }
   return false;
}

// Puts the recorded lines, each with its numeric priority, into the message of a failed
// expectation.
std::string AllLogged()
{
   std::string text;
   for (const auto& entry : Syslogged()) {
      text += std::to_string(entry.first) + " " + entry.second + "\n";
   }
   return text;
}

// The body goes inside a ConfigRoot element, so callers pass just the sections, and an empty body
// still gives a well-formed file without options.
void WriteConfig(const std::string& directory, const std::string& body)
{
   TempDir::WriteFile(directory + "/ovo.cfg", "<ConfigRoot>" + body + "</ConfigRoot>");
}

void WriteLegacyFiles(const std::string& directory)
{
   TempDir::WriteFile(directory + "/hostlist", kHostList);
   TempDir::WriteFile(directory + "/clusterconfig", kClusterConfig);
   TempDir::WriteFile(directory + "/vmmetadata", kVmMetadata);
}

// The migration in this process, its system log recorded.
class OvoConfigStoreMigrationTest : public ::testing::Test {
protected:
   // The list is cleared before the recorder goes in, so a test sees just its own lines. The
   // configuration directory is a subdirectory of root_, while the fake's records go to store_, so
   // the two sets of files never mix.
   void SetUp() override
   {
      Syslogged().clear();
      OvoConfigStore::SetSyslogFunction(&RecordSyslog);
      mkdir(Config().c_str(), 0700);
      control_ = std::make_unique<FakeStore::Control>(OVO_FAKE_STORE_LIBRARY, store_.Path());
   }
   void TearDown() override
   {
      // The log function is set by a static call and would outlast this test, so it is taken out
      // again here.
      OvoConfigStore::SetSyslogFunction(nullptr);
      // Migrate destroys its store before it returns, so by now each handle taken from the fake
      // must have been given back, and none twice.
      EXPECT_EQ(0, control_->LiveHandles());
      EXPECT_EQ(0, control_->BadHandles());
   }

   std::string Config() const { return root_.File("cfg"); }

   // Makes a new store for each call and drops it at the end of the statement. The second
   // constructor argument is false here, where the tests that read options from a bound store pass
   // true.
   bool Migrate(const std::string& library = OVO_FAKE_STORE_LIBRARY) const
   {
      OvoConfigStore::Settings settings;
      settings.libraryPath = library;
      settings.configDirectory = Config();
      return OvoConfigStore(settings, false).MigrateLegacyFiles();
   }

   // Members are destroyed in reverse order, so the control goes before the directory it was
   // given.
   TempDir root_;
   TempDir store_;
   std::unique_ptr<FakeStore::Control> control_;
};

TEST_F(OvoConfigStoreMigrationTest, LegacyFilesAndOptionsMoveIntoTheStore)
{
   WriteLegacyFiles(Config());
   WriteConfig(Config(), kOptions);
   ASSERT_TRUE(Migrate()) << AllLogged();

   Record record;
   ASSERT_TRUE(control_->ReadUser("host_list", record));
   EXPECT_EQ(kHostList, record["data"].bytes);
   ASSERT_TRUE(control_->ReadUser("cluster_data", record));
   EXPECT_EQ(kClusterConfig, record["blob"].bytes) << "the file's bytes as they are";
   ASSERT_TRUE(control_->ReadUser("vm_metadata", record));
   EXPECT_EQ(kVmMetadata, record["blob"].bytes);
   ASSERT_TRUE(control_->ReadUser("ovo", record));
   const std::pair<const char*, int64_t> options[] = {{"host_timeout", 20},
                                                      {"mem_reservation_MB", 64},
                                                      {"ft_cleanup_timeout", 900},
                                                      {"max_slave_events", 7},
                                                      {"unknown_state_monitor_period", 11}};
   for (const auto& option : options) {
      EXPECT_EQ(option.second, record[option.first].number) << option.first;
   }
   // Exactly the five options present in kOptions are written; one missing from ovo.cfg, such as
   // nodeGoodness, gets no entry rather than a 0.
   EXPECT_EQ(5u, record.size());
   EXPECT_EQ(std::string::npos, control_->Calls().find("Update ")) << "the migration writes with SetUserData only";

   for (const char* name : {"hostlist", "clusterconfig", "vmmetadata"}) {
      EXPECT_FALSE(Exists(Config() + "/" + name)) << name;
      EXPECT_TRUE(Exists(Config() + "/old-" + std::string(name))) << name;
   }
   // The move renames the file with its bytes unchanged, and ovo.cfg, unlike the three legacy
   // files, keeps its name.
   EXPECT_EQ(kClusterConfig, TempDir::Read(Config() + "/old-clusterconfig"));
   EXPECT_TRUE(Exists(Config() + "/ovo.cfg"));

   // Logged compares whole strings, so spelling and punctuation must match the program's text
   // exactly; the ovo.cfg success line, for one, ends without a full stop.
   const std::pair<int, std::string> lines[] = {
      {LOG_INFO, std::string("Successfully dlopen()=") + OVO_FAKE_STORE_LIBRARY},
      {LOG_INFO, "Hostlist is updated to ConfigStore."},
      {LOG_INFO, "Upgrade succeessful for hostlist."},
      {LOG_INFO, "Clusterconfig is updated to ConfigStore."},
      {LOG_INFO, "Upgrade succeessful for clusterconfig."},
      {LOG_INFO, "Vmmetadata is updated to ConfigStore."},
      {LOG_INFO, "Upgrade succeessful for vmmetadata."},
      {LOG_DEBUG, "Updating property=host_timeout value=20"},
      {LOG_INFO, "Successfully updated property=ft_cleanup_timeout value=900"},
      {LOG_INFO, "SKIP: Property=nodeGoodness is empty."},
      {LOG_INFO, "Upgrade succeessful for ovo.cfg"},
   };
   for (const auto& line : lines) {
      EXPECT_TRUE(Logged(line.first, line.second)) << line.second << "\n" << AllLogged();
   }
}

TEST_F(OvoConfigStoreMigrationTest, EveryStepRunsAndTheResultTellsWhetherAllSucceeded)
{
   struct Case {
      const char* what;
      // Called with the case's own directory and control, after both exist and before the
      // migration, so it can write files and inject failures.
      std::function<void(const std::string& config, const FakeStore::Control& control)> prepare;
      bool result;
      std::vector<const char*> moved; // legacy files renamed "old-..."
      // "DIR" in a line stands for the case's directory, which is not known until the loop creates
      // it.
      std::vector<std::pair<int, std::string>> lines;
   };
   // A missing legacy file counts as a successful step with nothing to do, but an ovo.cfg step
   // that writes no option fails. That is why the first case logs success for hostlist and
   // vmmetadata and still returns false.
   const Case cases[] = {
      {"no legacy files, no options",
       [](const std::string& config, const FakeStore::Control&) { WriteConfig(config, ""); },
       false,
       {},
       {{LOG_ERR, "Failed to open file: DIR/hostlist."},
        {LOG_INFO, "Empty hostlist. Nothing to upgrade."},
        {LOG_INFO, "Upgrade succeessful for hostlist."},
        {LOG_INFO, "Empty clusterconfig. Nothing to upgrade."},
        {LOG_INFO, "Upgrade succeessful for vmmetadata."},
        {LOG_ERR, "Upgrade failed for ovo.cfg."}}},
      {"the store refuses the cluster configuration",
       [](const std::string& config, const FakeStore::Control& control) {
          WriteLegacyFiles(config);
          WriteConfig(config, kOptions);
          // The third argument narrows the failure to one key, so the steps before and after
          // cluster_data show that they still run and rename their files.
          control.Fail("SetUserData", 5, "cluster_data");
       },
       false,
       {"hostlist", "vmmetadata"},
       {{LOG_ERR, "SetUserData failed to Update clusterconfig."},
        {LOG_ERR, "Upgrade failed for clusterconfig."},
        {LOG_INFO, "Upgrade succeessful for vmmetadata."},
        {LOG_INFO, "Upgrade succeessful for ovo.cfg"}}},
      {"no object for the host list",
       [](const std::string& config, const FakeStore::Control& control) {
          WriteLegacyFiles(config);
          WriteConfig(config, kOptions);
          control.Fail("CreateObject", 5, "host_list");
       },
       false,
       {"clusterconfig", "vmmetadata"},
       {{LOG_ERR, "CreateObject failed for key=host_list."}, {LOG_ERR, "Upgrade failed for hostlist."}}},
      {"a value the store refuses",
       [](const std::string& config, const FakeStore::Control& control) {
          WriteLegacyFiles(config);
          WriteConfig(config, kOptions);
          // Both binary records keep their bytes in a field named "blob", so this one injection
          // stops two files. The host list is stored under "data" and still moves.
          control.Fail("SetValueBinary", 5, "blob");
       },
       false,
       {"hostlist"},
       {{LOG_ERR, "SetValueBinary for clusterconfig failed."}, {LOG_ERR, "SetValueBinary for vmmetadata failed."}}},
      {"no ovo.cfg",
       [](const std::string& config, const FakeStore::Control&) { WriteLegacyFiles(config); },
       false,
       {"hostlist", "clusterconfig", "vmmetadata"},
       {{LOG_ERR, "Upgrade failed for ovo.cfg."}}},
      // One option written is enough; the malformed one is not written as 0.
      {"one option of two",
       [](const std::string& config, const FakeStore::Control&) {
          // The first value is the digit 2 and the letter O, so it does not parse as a number; the
          // second is valid and by itself makes the result true.
          WriteConfig(config, "<ovo><hostTimeout>2O</hostTimeout><icmpPingTimeout>4</icmpPingTimeout></ovo>");
       },
       true,
       {},
       {{LOG_ERR, "Failed to SetValue. (property=host_timeout value=2O)"},
        {LOG_INFO, "Successfully updated property=icmp_ping_timeout value=4"},
        {LOG_INFO, "Upgrade succeessful for ovo.cfg"}}},
      {"the store refuses each option",
       [](const std::string& config, const FakeStore::Control& control) {
          WriteConfig(config, "<ovo><hostTimeout>20</hostTimeout></ovo>");
          // With a single option in the file, refusing its write leaves nothing written, which
          // turns the result to false.
          control.Fail("SetUserData", 5, "ovo");
       },
       false,
       {},
       {{LOG_ERR, "Failed to update. (property=host_timeout value=20)"}, {LOG_ERR, "Upgrade failed for ovo.cfg."}}},
   };
   for (const Case& c : cases) {
      // Each case gets fresh directories and its own control, since renamed files, stored records
      // and injected failures would otherwise carry over to the next.
      TempDir config;
      TempDir records;
      FakeStore::Control control(OVO_FAKE_STORE_LIBRARY, records.Path());
      Syslogged().clear();
      c.prepare(config.Path(), control);
      OvoConfigStore::Settings settings;
      settings.libraryPath = OVO_FAKE_STORE_LIBRARY;
      settings.configDirectory = config.Path();
      EXPECT_EQ(c.result, OvoConfigStore(settings, false).MigrateLegacyFiles()) << c.what << "\n" << AllLogged();
      // Goes through the three names rather than c.moved, so a file renamed against expectation is
      // caught as well as one left behind.
      for (const char* name : {"hostlist", "clusterconfig", "vmmetadata"}) {
         bool moved = false;
         for (const char* expected : c.moved) {
            moved = moved || std::string(expected) == name;
         }
         EXPECT_EQ(moved, Exists(config.File(std::string("old-") + name))) << c.what << ": " << name;
      }
      // Taken by value because the placeholder is replaced in it and the table is const. "Failed
      // to open file: DIR/hostlist." becomes the same line with the case's path before
      // "/hostlist.".
      for (auto line : c.lines) {
         size_t directory = line.second.find("DIR");
         if (directory != std::string::npos) {
            line.second.replace(directory, 3, config.Path());
         }
         EXPECT_TRUE(Logged(line.first, line.second)) << c.what << ": " << line.second << "\n" << AllLogged();
      }
      EXPECT_EQ(0, control.LiveHandles()) << c.what;
      EXPECT_EQ(0, control.BadHandles()) << c.what;
   }
}

// When the library lacks SetUserData or cannot be loaded, the migration must touch neither files
// nor store and still return true.
TEST_F(OvoConfigStoreMigrationTest, ALibraryThatCannotWriteLeavesEverythingAndCountsAsSuccess)
{
   TempDir files;
   const std::string notALibrary = files.Write("libtorvalc.so", "");
   struct Case {
      std::string library;
      std::vector<std::pair<int, std::string>> lines;
   };
   const Case cases[] = {
      {OVO_FAKE_STORE_NO_SET_USER_DATA,
       {{LOG_ERR, "LookupSymbol for SetUserData failed from library=" OVO_FAKE_STORE_NO_SET_USER_DATA "."}}},
      {notALibrary, {}},
   };
   for (const Case& c : cases) {
      WriteLegacyFiles(Config());
      WriteConfig(Config(), kOptions);
      // Full time stamps make the listing change even if a file were rewritten with the same
      // bytes. It is taken after the files are written and just before the migration, so a
      // difference can come from the migration alone.
      std::string before = OvoTest::RunCommand("cd " + Config() + " && ls -l --time-style=full-iso");
      Syslogged().clear();
      control_->ClearCalls();
      EXPECT_TRUE(Migrate(c.library)) << c.library;
      EXPECT_EQ(before, OvoTest::RunCommand("cd " + Config() + " && ls -l --time-style=full-iso")) << c.library;
      EXPECT_EQ("", control_->Calls()) << c.library;
      EXPECT_TRUE(Logged(LOG_INFO, "No need to upgrade ovo files. Treating as success.")) << AllLogged();
      for (const auto& line : c.lines) {
         EXPECT_TRUE(Logged(line.first, line.second)) << line.second << "\n" << AllLogged();
      }
   }
}

// ---- the program's "-u" ----

struct ProgramCase {
   const char* what;
   const char* library; // null: a path with no file
   bool legacyFiles;
   bool options;
   // The expected exit status: 0 when the files moved or the library has no SetUserData, 2 when
   // there was nothing to move, 1 when the library file does not exist.
   int status;
   bool moved;
};

TEST(OvoConfigStoreMigrationProgram, DashUMovesTheFilesAndExitsWithTheOutcome)
{
   const ProgramCase cases[] = {
      {"moved", OVO_FAKE_STORE_LIBRARY, true, true, 0, true},
      {"nothing to move", OVO_FAKE_STORE_LIBRARY, false, false, 2, false},
      {"no SetUserData", OVO_FAKE_STORE_NO_SET_USER_DATA, true, true, 0, false},
      {"no library", nullptr, true, true, 1, false},
   };
   for (const ProgramCase& c : cases) {
      TempDir root;
      OvoTest::AgentHome home(root.Path(), true);
      TempDir records;
      std::string library = c.library != nullptr ? c.library : home.Dir("cfg") + "/libtorvalc.so";
      // The child reads its own settings, so the library path reaches it through the configuration
      // file. The options are added in two places because some belong inside "ovo" and the others
      // in sections beside it.
      home.WriteConfig("<ovo><configStoreLibrary>" + library + "</configStoreLibrary>" +
                       (c.options ? kOvoOptions : "") + "</ovo>" + (c.options ? kOtherOptions : ""));
      if (c.legacyFiles) {
         WriteLegacyFiles(home.Dir("cfg"));
      }
      // The environment variable tells the fake inside the child where to keep its records and
      // call list; this process then reads those files directly.
      OvoTest::AgentProcess process(home, OVO_AGENT_PROGRAM, {"-u"}, {{"OVO_FAKE_STORE_DIR", records.Path()}});
      EXPECT_EQ(c.status, process.Wait()) << c.what;
      EXPECT_EQ("", process.Out()) << c.what;
      EXPECT_EQ("", process.Err()) << c.what;
      // Read after Wait has returned, so the list also holds the line the fake writes when it is
      // unloaded.
      std::string calls = TempDir::Read(records.File("calls"));
      if (c.moved) {
         for (const char* name : {"hostlist", "clusterconfig", "vmmetadata"}) {
            EXPECT_FALSE(Exists(home.Dir("cfg") + "/" + name)) << c.what << ": " << name;
            EXPECT_TRUE(Exists(home.Dir("cfg") + "/old-" + std::string(name))) << c.what << ": " << name;
         }
         Record record;
         EXPECT_TRUE(FakeStore::ReadRecord(FakeStore::RecordPath(records.Path(), "host_list", false), record));
         EXPECT_EQ(kHostList, record["data"].bytes) << c.what;
         // The child released every handle it took, once.
         EXPECT_NE(std::string::npos, calls.find("unloaded live=0 bad=0")) << c.what << ": " << calls;
      } else {
         // Only "nothing to move" reaches the store, and finds nothing to write.
         EXPECT_EQ(c.status == 2, calls.find("CreateObject") != std::string::npos) << c.what << ": " << calls;
         EXPECT_EQ(std::string::npos, calls.find("SetUserData")) << c.what << ": " << calls;
         for (const char* name : {"hostlist", "clusterconfig", "vmmetadata"}) {
            // Where nothing moves, the legacy files are there exactly when the case wrote them,
            // and no renamed copy appears.
            EXPECT_EQ(c.legacyFiles, Exists(home.Dir("cfg") + "/" + name)) << c.what << ": " << name;
            EXPECT_FALSE(Exists(home.Dir("cfg") + "/old-" + std::string(name))) << c.what << ": " << name;
         }
      }
   }
}

} // namespace
