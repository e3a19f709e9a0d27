/*
 * Exercises the service's debug dumps end to end: what text they hold, which file they may go to,
 * how often requests turn into dumps, and how SIGUSR2 triggers one. The fixture writes a config
 * that points the dump log at a temporary directory, installs an idle cluster manager and tears
 * both down again. A test calls Init, optionally fills the service with state, asks for a dump and
 * reads the resulting file back as plain text. Dumps with a name land in the log directory, those
 * without one in the dump log, which ReadDumpLog joins into a single string. The dump log's
 * buffering writer is tested apart from the service, against a logger whose output is kept in
 * memory.
 */
#include "agent/service/OvoServiceImpl.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/service/OvoDumpWriter.h"
#include "agent/service/OvoMain.h"
#include "common/YoxLog.h"
#include "lattix/main/Format.h"
#include "lattix/main/LogOutput.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/zeb.event.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "tests/agent/service/OvoServiceTestSupport.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/ChildChecks.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/IdleClusterManager.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestClock.h"
#include "tests/support/YoxThreadContext.h"

namespace {

using Ivex::Notifications::Notification;
using Lattix::Ref;
using OvoTest::AgentService::One;
using OvoTest::AgentService::ServicesStarted;
using OvoTest::AgentService::StartServices;
using OvoTest::AgentService::StopListening;
using OvoTest::AgentService::Strings;
using OvoTest::AgentService::WriteServiceConfig;
namespace Notifications = Ivex::Notifications;

// The test clock and the config's derived intervals count in microseconds, so this is one second.
constexpr int64_t kSecond = 1000000;

// The dump log in the directory (none: the log directory), off the system log.
void WriteConfig(const std::string& dumpDirectory, const std::string& more = "")
{
   // With no directory the element is left out altogether rather than written empty.
   const std::string directory = dumpDirectory.empty() ? "" : "<dumpDirectory>" + dumpDirectory + "</dumpDirectory>";
   WriteServiceConfig("<ovo>" + directory + more + "</ovo>");
}

// A dump to the named file, or (none) to the dump log.
Plexo::Schema::OptionalValue<std::string> Named(const std::string& name)
{
   return OvoTest::AgentService::Given(name);
}

// An absent name selects the dump log. It is not the same as Named(""), which is a given but
// unusable file name and is refused.
const Plexo::Schema::OptionalValue<std::string>& kDumpLog = OvoTest::AgentService::kAbsent;

// Every dump-log file of the directory, oldest first (the link to the
// current one left out).
std::string ReadDumpLog(const std::string& directory)
{
   Strings files;
   for (const auto& entry : std::filesystem::directory_iterator(directory)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("ovoDump", 0) == 0 && !entry.is_symlink()) {
         files.push_back(entry.path().string());
      }
   }
   // directory_iterator gives entries in no set order, so the sort by path is what puts the text
   // of several files in sequence.
   std::sort(files.begin(), files.end());
   std::string text;
   for (const std::string& file : files) {
      text += OvoTest::TempDir::Read(file);
   }
   return text;
}

// Counts occurrences that do not overlap, as the search resumes behind each match. The part must
// not be empty: at would then stay where it is and the loop would not end.
size_t Count(const std::string& text, const std::string& part)
{
   size_t count = 0;
   for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
      ++count;
   }
   return count;
}

// lstat looks at the entry itself, so a link whose target is gone still counts as existing.
bool Exists(const std::string& path)
{
   struct stat status;
   return lstat(path.c_str(), &status) == 0;
}

class OvoServiceDumpTest : public ::testing::Test, private ServicesStarted {
protected:
   OvoServiceDumpTest()
   {
      // The members, the service among them, are built before this body runs. The config is
      // therefore in place for what the service reads from Init on, not for its constructor.
      WriteConfig(dumpDirectory.Path());
      Ivex::Cluster::SetClusterManager(cluster);
   }
   ~OvoServiceDumpTest() override
   {
      // Listening is stopped just for a service whose Init succeeded. Tests that leave the
      // fixture's service alone, or whose Init failed, skip this.
      if (initialised) {
         StopListening(service.Get());
      }
      // This body runs before the members are destroyed, so the global manager is cleared while
      // the fixture still holds its reference.
      Ivex::Cluster::SetClusterManager(nullptr);
      OvoTest::CommonTestApp::Get().Rewrite("");
   }

   void Init()
   {
      ASSERT_TRUE(service->Init());
      // Reached only when Init returned true, because a failed ASSERT_TRUE returns from this
      // helper first.
      initialised = true;
   }
   // A master with one of everything it keeps, and count events.
   void FillState(int32_t eventCount)
   {
      OvoTest::AgentService::BecomeState(*service, Notifications::CLUSTER_MASTER);
      service->OnHostStateChange(One(new Notifications::HostStateChange("h2", 0)).Get());
      Ref<Notifications::VmStateChange> vm(new Notifications::VmStateChange("vm-a"));
      vm->isProtected = true;
      service->OnVmStateChange(One(vm.Get()).Get());
      // A second change for the same vm asks for its protection to end. It does not take the vm
      // off the protected list, so vm-a shows up in both lists of a full dump.
      Ref<Notifications::VmStateChange> request(new Notifications::VmStateChange("vm-a"));
      request->unProtectReq = true;
      service->OnVmStateChange(One(request.Get()).Get());
      service->OnInitialProtectedList(One(new Notifications::InitialProtectedList("ds1", {})).Get());
      // Keys rise from 0, so the highest key is the newest event and comes first in a dump.
      for (int32_t key = 0; key < eventCount; ++key) {
         OvoTest::AgentService::AddEvent(*service, "h2:6:" + std::to_string(key), key);
      }
   }
   std::string LogDirectory() const { return OvoTest::CommonTestApp::Get().Path(); }

   OvoTest::TempDir dumpDirectory;
   Ref<OvoTest::IdleClusterManager> cluster{new OvoTest::IdleClusterManager};
   Ref<OvoServiceImpl> service{new OvoServiceImpl};
   bool initialised = false;
   OvoTest::CapturedLog log;
};

std::string EventLine(int32_t key)
{
   return "\tEventEx=com.quandrel.dw.HA.ConnectedToMaster vm= host= tag=h2:6:" + std::to_string(key) + "\n";
}

// --- The dump's text ---

TEST_F(OvoServiceDumpTest, AUserDumpHoldsTheFrameAndEverythingTheServiceKeeps)
{
   Init();
   FillState(2);
   service->DumpDebugInfo(Named("dump-user.txt"));
   const std::string text = OvoTest::TempDir::Read(LogDirectory() + "/dump-user.txt");
   EXPECT_EQ(0u, text.find("BEGIN DUMP\nTime=")) << text;
   EXPECT_NE(std::string::npos, text.find("\nOpId=\nDump Reason=User\n")) << text;
   // Matching the section as one string also fixes the order of its lists and the blank line
   // before each of them. Key 1 stands before key 0 because events are listed newest first.
   const std::string section = "\nMODULE=OvoService \n"
                               "Cluster state: Master (3)\n"
                               "\nSlave states (1):\n\th2: Live\n"
                               "\nProtected vms (1):\n\tvm-a\n"
                               "\nUnprotect request vms (1):\n\tvm-a\n"
                               "\nLocked datastores (1):\n\tds1 owned=true\n"
                               "\nEvents (2):\n" +
                               EventLine(1) + EventLine(0);
   EXPECT_NE(std::string::npos, text.find(section)) << text;
   // The end mark is 12 characters: a line end, the 8 of END DUMP and three more line ends. On a
   // shorter text the subtraction would wrap and substr would throw, so the test stops here
   // instead.
   ASSERT_GE(text.size(), 12u);
   EXPECT_EQ("\nEND DUMP\n\n\n", text.substr(text.size() - 12)) << text;
}

TEST_F(OvoServiceDumpTest, OnlyAUserDumpListsTheVmsDatastoresAndAllEvents)
{
   struct Case {
      int32_t reason;
      const char* name;
      bool full;
   };
   // Reason 9 is none of the named ones. It prints as User but gets the short form, which shows
   // that the full form hangs on the number and not on the printed name.
   const Case cases[] = {
      {OvoServiceImpl::DUMP_USER, "User", true},
      {OvoServiceImpl::DUMP_FAILOVER_START, "FailoverStart", false},
      {OvoServiceImpl::DUMP_FAILOVER_END, "FailoverEnd", false},
      {OvoServiceImpl::DUMP_ISOLATION, "Isolation", false},
      {OvoServiceImpl::DUMP_PARTITION, "Partition", false},
      {9, "User", false},
   };
   Init();
   FillState(25);
   for (const Case& c : cases) {
      const std::string file = "dump-reason-" + std::to_string(c.reason) + ".txt";
      service->WriteDump(Named(file), c.reason);
      const std::string text = OvoTest::TempDir::Read(LogDirectory() + "/" + file);
      EXPECT_NE(std::string::npos, text.find(std::string("\nDump Reason=") + c.name + "\n")) << c.reason;
      EXPECT_NE(std::string::npos, text.find("\nSlave states (1):\n\th2: Live\n")) << c.reason;
      for (const char* list :
           {"\nProtected vms (1):\n", "\nUnprotect request vms (1):\n", "\nLocked datastores (1):\n"}) {
         EXPECT_EQ(c.full, text.find(list) != std::string::npos) << c.reason << list;
      }
      // Newest first; a short dump stops after twenty.
      std::string events = "\nEvents (25):\n";
      // With 25 events a full dump runs from key 24 down to 0, a short one from 24 down to 5,
      // which is twenty lines. The heading says 25 in both.
      for (int32_t key = 24; key >= (c.full ? 0 : 5); --key) {
         events += EventLine(key);
      }
      // For a full dump the end mark must follow the last event directly. For a short one this
      // check only proves the first twenty, and the count below proves that no more came.
      EXPECT_NE(std::string::npos, text.find(events + (c.full ? "END DUMP" : ""))) << c.reason << text;
      EXPECT_EQ(c.full ? 25u : 20u, Count(text, "\tEventEx=")) << c.reason;
   }
}

// --- Where a named dump may go ---

TEST_F(OvoServiceDumpTest, NamedDumpsLandOnlyInTheLogDirectory)
{
   Init();
   OvoTest::TempDir elsewhere;
   const std::string logDirectory = LogDirectory();
   // The subdirectory really exists, so "a/below" is refused for lying below the log directory and
   // not because its parent is missing. Likewise "a/../dotted" can be resolved, to a place inside
   // the log directory, and is refused all the same.
   mkdir((logDirectory + "/a").c_str(), 0700);
   mkdir((logDirectory + "/a-directory").c_str(), 0700);
   struct Case {
      std::string name;
      // Where the dump lands, or what must not appear.
      std::string path;
      bool written;
   };
   const Case cases[] = {
      {"plain-name", logDirectory + "/plain-name", true},
      {logDirectory + "/absolute-name", logDirectory + "/absolute-name", true},
      {elsewhere.Path() + "/elsewhere", elsewhere.Path() + "/elsewhere", false},
      {"../above", logDirectory + "/../above", false},
      {"a/below", logDirectory + "/a/below", false},
      {logDirectory + "/a/../dotted", logDirectory + "/dotted", false},
      {logDirectory + "/", logDirectory + "/", false},
      {".", logDirectory + "/.", false},
      {"..", logDirectory + "/..", false},
      {"", logDirectory + "/", false},
      {"a-directory", logDirectory + "/a-directory", false},
   };
   for (const Case& c : cases) {
      // Some refused paths, such as "." or "a-directory", exist beforehand. Comparing before and
      // after therefore tests that the call created or removed nothing, where a plain check for
      // absence would fail.
      const bool existed = Exists(c.path);
      if (c.written) {
         service->DumpDebugInfo(Named(c.name));
         EXPECT_NE(std::string::npos, OvoTest::TempDir::Read(c.path).find("END DUMP\n")) << c.name;
         continue;
      }
      try {
         service->DumpDebugInfo(Named(c.name));
         // Reached only if the call returned normally; a refusal has to surface as a SystemError.
         ADD_FAILURE() << "written: " << c.name;
      } catch (const Plexo::Fault::SystemError::Exception& error) {
         auto* fault = static_cast<Plexo::Fault::SystemError*>(error.GetFault());
         EXPECT_FALSE(fault->GetReason().empty()) << c.name;
         EXPECT_NE(std::string::npos, log.Text().find("Failed to create dump file ")) << c.name;
      }
      EXPECT_EQ(existed, Exists(c.path)) << c.name;
   }
   // A refused name leaves no dump in progress.
   service->DumpDebugInfo(Named("after-refusals"));
   EXPECT_NE(std::string::npos, OvoTest::TempDir::Read(logDirectory + "/after-refusals").find("END DUMP\n"));
}

// --- Requests ---

TEST_F(OvoServiceDumpTest, PartitionIsolationAndFailoverStartDumpsComeAtMostHourly)
{
   OvoTest::TestClock clock;
   Init();
   struct Case {
      int64_t after;
      int32_t reason;
      bool runs;
   };
   // Each wait is added to the time of the case before. Partition runs at 0 s; the user and
   // failover end dumps run at 1 s and restart the hour. Isolation at 3600 s is 3599 s later and
   // is held back, while at 3601 s a full 3600 s have passed and it runs. The last case comes
   // exactly an hour after that, at 7201 s, and runs too.
   const Case cases[] = {
      {0, OvoServiceImpl::DUMP_PARTITION, true},
      {kSecond, OvoServiceImpl::DUMP_PARTITION, false},
      {0, OvoServiceImpl::DUMP_ISOLATION, false},
      {0, OvoServiceImpl::DUMP_FAILOVER_START, false},
      {0, OvoServiceImpl::DUMP_USER, true},
      {0, OvoServiceImpl::DUMP_FAILOVER_END, true},
      // The hour counts from the start of the last dump, whatever its reason.
      {3599 * kSecond, OvoServiceImpl::DUMP_ISOLATION, false},
      {kSecond, OvoServiceImpl::DUMP_ISOLATION, true},
      {0, OvoServiceImpl::DUMP_FAILOVER_START, false},
      {3600 * kSecond, OvoServiceImpl::DUMP_FAILOVER_START, true},
   };
   size_t dumps = 0;
   for (const Case& c : cases) {
      clock.Advance(c.after);
      service->RequestDump(c.reason);
      // A request does not dump by itself. Advancing by nothing lets the work that is already due
      // run without moving the time the cases rely on.
      clock.Advance(0);
      dumps += c.runs ? 1 : 0;
      const std::string text = ReadDumpLog(dumpDirectory.Path());
      // The whole log is read again for each case, so the count is the running total; a dump that
      // should have been held back shows up as one too many.
      EXPECT_EQ(dumps, Count(text, "BEGIN DUMP")) << OvoServiceImpl::GetDumpReasonName(c.reason);
      if (c.runs) {
         const std::string last = text.substr(text.rfind("BEGIN DUMP"));
         EXPECT_NE(std::string::npos,
                   last.find(std::string("Dump Reason=") + OvoServiceImpl::GetDumpReasonName(c.reason)));
      }
   }
   // Requests are recorded whether or not they lead to a dump: ten requests here, five dumps.
   EXPECT_EQ(sizeof cases / sizeof cases[0], service->GetRequestedDumps().size());
}

TEST_F(OvoServiceDumpTest, TwoRequestsBeforeTheRunGiveOneDumpWithTheSecondReason)
{
   OvoTest::TestClock clock;
   Init();
   service->RequestDump(OvoServiceImpl::DUMP_PARTITION);
   service->RequestDump(OvoServiceImpl::DUMP_FAILOVER_END);
   clock.Advance(0);
   // The extra second would bring out a second dump that had merely been delayed instead of merged
   // with the first.
   clock.Advance(kSecond);
   const std::string text = ReadDumpLog(dumpDirectory.Path());
   EXPECT_EQ(1u, Count(text, "BEGIN DUMP")) << text;
   EXPECT_EQ(1u, Count(text, "Dump Reason=FailoverEnd")) << text;
   EXPECT_EQ(0u, Count(text, "Dump Reason=Partition")) << text;
}

// A section that takes its time and notes how many dumps run it at once.
class SlowSection : public Ivex::Notifications::NotificationHandler<Notifications::DumpStateChange>,
                    public Lattix::ObjectImpl {
public:
   // Runs on the thread of whichever dump calls it. The counter is raised on entry and lowered
   // after the text is written, so it exceeds 1 if two dumps are in their sections together.
   void Handle(const Notification<Notifications::DumpStateChange>* notification) override
   {
      const int32_t now = ++running;
      int32_t seen = most.load();
      // Raises the maximum without a lock. A failed exchange reloads seen, and the loop ends once
      // this thread's value is stored or another thread has stored one at least as high.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      // Holds the section open long enough for the other thread's dump to run into it if nothing
      // kept them apart.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      Lattix::FormatToWriter(notification->GetChange()->writer, "\nMODULE=Slow\nslow section\n");
      --running;
   }

   std::atomic<int32_t> running{0};
   std::atomic<int32_t> most{0};
};

TEST_F(OvoServiceDumpTest, ConcurrentDumpsRunOneAfterTheOther)
{
   Init();
   Ref<SlowSection> slow(new SlowSection);
   Notification<Notifications::DumpStateChange>::AddListener(slow.Get());
   std::vector<std::thread> threads;
   for (int i = 0; i < 2; ++i) {
      threads.emplace_back([this] {
         OvoTest::YoxThreadContext context;
         service->DumpDebugInfo(kDumpLog);
      });
   }
   for (std::thread& thread : threads) {
      thread.join();
   }
   // The listener list is static and would outlast the test, adding this section to later dumps.
   // Both threads have been joined by now, so no dump of theirs is still using the handler.
   Notification<Notifications::DumpStateChange>::RemoveListener(slow.Get());
   // Exactly 1 also proves that the section ran at all; 0 would mean the listener was not called.
   EXPECT_EQ(1, slow->most.load());
   const std::string text = ReadDumpLog(dumpDirectory.Path());
   Strings frame;
   // Collects the marks in the order they stand in the log. The search set holds the first letter
   // of each mark, so a new mark needs its first letter added here as well.
   for (size_t at = 0; (at = text.find_first_of("BEs", at)) != std::string::npos; ++at) {
      for (const char* mark : {"BEGIN DUMP", "END DUMP", "slow section"}) {
         if (text.compare(at, std::strlen(mark), mark) == 0) {
            frame.push_back(mark);
         }
      }
   }
   EXPECT_EQ((Strings{"BEGIN DUMP", "slow section", "END DUMP", "BEGIN DUMP", "slow section", "END DUMP"}), frame)
      << text;
}

// --- The dump log's writer ---

// What the logger delivers; records end at a line end that starts no "--> "
// continuation line.
class RecordWriter : public Lattix::Writer, public Lattix::ObjectImpl {
public:
   void Write(const void* data, int32_t length) override
   {
      written.append(static_cast<const char*>(data), static_cast<size_t>(length));
   }
   void Close() override {}

   // Undoes the logger's line splitting: "a\n--> b\n" comes back as the single record "a\nb". Text
   // after the last line end is left out, and a continuation line with no record before it becomes
   // a record of its own.
   Strings Records() const
   {
      Strings records;
      size_t start = 0;
      for (size_t end = written.find('\n'); end != std::string::npos; end = written.find('\n', start)) {
         const std::string line = written.substr(start, end - start);
         if (line.rfind("--> ", 0) == 0 && !records.empty()) {
            records.back() += "\n" + line.substr(4);
         } else {
            records.push_back(line);
         }
         start = end + 1;
      }
      return records;
   }

   std::string written;
};

TEST(OvoDumpWriterTest, RecordsAreCutAtLineEndsAndNeverOverflow)
{
   // This is a plain TEST without the fixture, so it has to start the services itself.
   StartServices();
   const std::string big(12000, 'x');
   const std::string nearlyFull(10000, 'y');
   const std::string tail(9000, 'z');
   struct Case {
      const char* what;
      Strings writes;
      Strings records;
   };
   // The buffer takes 10238 bytes. When the next text does not fit, the held text is cut at its
   // last line end and that line end opens the next record. In the fourth case 9002 held bytes and
   // 2000 new ones are too many, so "h" goes out. The remaining 9001 and 2000 still do not fit, so
   // the tail goes out by itself as well. Without a line end to cut at, as with 10000 and 300, the
   // held text goes out whole.
   const Case cases[] = {
      {"a long text after a held line", {"a\nb", big}, {"a", "\nb", big}},
      {"lines kept until the close", {"one\n", "two\n"}, {"one\ntwo"}},
      {"a full buffer without a line end", {nearlyFull, std::string(300, 'w')}, {nearlyFull, std::string(300, 'w')}},
      {"the part after the last line end",
       {"h\n" + tail, std::string(2000, 'v')},
       {"h", "\n" + tail, std::string(2000, 'v')}},
      {"exactly what the buffer holds", {std::string(10238, 'u')}, {std::string(10238, 'u')}},
   };
   for (const Case& c : cases) {
      Ref<RecordWriter> out(new RecordWriter);
      Lattix::Service::LogWriterMap writers;
      writers["file"] = Lattix::Service::CreateFileLogWriter(out, Lattix::Service::LOG_TRIVIA);
      Ref<Lattix::Service::Logger> logger(new Lattix::Service::Logger("OvoDumpTest", writers, true));
      logger->level = Lattix::Service::LOG_INFO;
      Ref<OvoDumpWriter> writer(new OvoDumpWriter(logger));
      for (const std::string& text : c.writes) {
         writer->Write(text.data(), static_cast<int32_t>(text.size()));
      }
      // Sends what the writer still holds; in the second case nothing has reached the logger
      // before this, so the records can be compared only afterwards.
      writer->Close();
      EXPECT_EQ(c.records, out->Records()) << c.what;
   }
}

// --- The SIGUSR2 poller ---

TEST_F(OvoServiceDumpTest, ThePollIntervalIsTenSecondsUnlessSetWithinItsRange)
{
   struct Case {
      const char* setting;
      int64_t seconds;
   };
   // Beyond an int32 its microseconds would not fit.
   const Case cases[] = {{"", 10}, {"0", 10}, {"-3", 10}, {"1", 1}, {"25", 25}, {"9223372036854775807", 10}};
   for (const Case& c : cases) {
      const std::string setting = *c.setting == '\0' ? ""
                                                     : std::string("<dumpRequestPollInterval>") + c.setting +
                                                          "</dumpRequestPollInterval>";
      // The interval is taken from the config during Init, so each case rewrites the file first
      // and then sets up a fresh service.
      WriteConfig(dumpDirectory.Path(), setting);
      Ref<OvoServiceImpl> other(new OvoServiceImpl);
      ASSERT_TRUE(other->Init());
      EXPECT_EQ(c.seconds, other->GetDumpRequestPollIntervalSecs()) << c.setting;
      // Each service stops listening before the next one is initialised. The fixture's own service
      // stays uninitialised in this test.
      StopListening(other.Get());
   }
}

// Body of the child process. Its outcome reaches the parent test as the exit code, so results go
// through ChildChecks and not through gtest's macros.
void DumpOnSignal(const std::string& dumpDirectory)
{
   OvoTest::ChildChecks checks;
   WriteConfig(dumpDirectory, "<dumpRequestPollInterval>1</dumpRequestPollInterval>");
   Ivex::Cluster::SetClusterManager(Ref<Ivex::Cluster::ClusterManager>(new OvoTest::IdleClusterManager));
   // Must come before raise, since the default action of SIGUSR2 ends the process.
   InstallSignalHandlers();
   Ref<OvoServiceImpl> service(new OvoServiceImpl);
   checks.True("init", service->Init());
   checks.True("start", service->Start());
   raise(SIGUSR2);
   const auto start = std::chrono::steady_clock::now();
   std::string text;
   // Five seconds is just the point of giving up. It lies above the three-second limit checked
   // below, so a late dump is still read and fails on its timing, not on missing text.
   while (std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
      text = ReadDumpLog(dumpDirectory);
      // Waits for the end mark because the log may be read while the dump is still being written.
      if (text.find("END DUMP") != std::string::npos) {
         break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
   }
   checks.Contains("dump log", text, "Dump Reason=User");
   // Polls come one second apart, so three seconds leave two intervals and one second to spare.
   checks.True("within two poll intervals", std::chrono::steady_clock::now() - start < std::chrono::seconds(3));
   checks.Exit();
}

TEST_F(OvoServiceDumpTest, SigUsr2GivesAUserDumpAtTheNextPoll)
{
   ::testing::FLAGS_gtest_death_test_style = "threadsafe";
   // The threadsafe style starts the test program anew for the child instead of going on from a
   // bare fork, which matters as the child starts a service with its own poller. The signal and
   // its handlers stay within that child.
   EXPECT_EXIT(DumpOnSignal(dumpDirectory.Path()), ::testing::ExitedWithCode(0), "");
}

} // namespace
