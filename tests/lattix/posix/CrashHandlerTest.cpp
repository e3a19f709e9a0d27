/*
 * Drives the process's fatal paths and its live core dump, then checks what each leaves behind. A
 * crash ends its process, so those cases run in an EXPECT_EXIT child that installs the handlers,
 * names a dump location and faults, while the parent reads the report from a directory created
 * beforehand. The live-core cases use shell scripts in place of the real tool and start them
 * through the reaper pool. Log text is collected by a writer attached to the default logger. Tool
 * path and dump location are process-wide state, so the live-core fixture resets them after each
 * case.
 */
#include "lattix/posix/CrashHandler.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <boost/regex.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lattix/main/LogOutput.h"
#include "lattix/main/LogWriterImpl.h"
#include "lattix/main/Logger.h"
#include "lattix/main/StaticInit.h"
#include "lattix/main/StringWriter.h"
#include "tests/lattix/posix/ReaperPool.h"
#include "tests/support/DeathTestDirectory.h"
#include "tests/support/TempDir.h"

namespace {

using Lattix::System::ErrnoText;
using Lattix::System::InstallCrashHandlers;
using Lattix::System::SetDumpLocation;

// A real invalid access: the kernel reports SEGV_MAPERR with the address.
void FaultOnBadAddress()
{
   // Reading the address from a volatile keeps the compiler from seeing a constant bad pointer and
   // replacing the store. The value 16 comes back in the report as 0x10.
   volatile uintptr_t address = 16;
   *reinterpret_cast<volatile int*>(address) = 1;
}

// The test framework catches what a death test statement throws: throw on a thread.
void ThrowUncaught()
{
   // The exception leaves the thread's function, so std::terminate runs on that thread while
   // join() keeps the caller waiting for the end.
   std::thread([] { throw std::runtime_error("nobody catches this"); }).join();
}

// Returns full paths in whatever order the directory yields them. The callers expect one file or
// none, so they need no sorting.
std::vector<std::string> ReportFiles(const std::string& directory)
{
   std::vector<std::string> files;
   for (const auto& entry : std::filesystem::directory_iterator(directory)) {
      files.push_back(entry.path().string());
   }
   return files;
}

// One way to die, with the texts its report must contain. A plain function pointer is enough
// because the crash takes no input.
struct CrashCase {
   const char* name;
   void (*crash)();
   std::vector<const char*> expectedTexts;
   // True where a signal delivers the interrupted registers. For a C++ exception the report must
   // have neither a "[pc] " entry nor stack words.
   bool hasRegisters;
};

class CrashReportTest : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashReportTest, WritesReportAndAborts)
{
   const CrashCase& test = GetParam();
   OvoTest::DeathTestDirectory dumps;
   // The expected signal is SIGABRT for both cases: even a segmentation fault has to end in an
   // abort once the report is written. The empty pattern accepts any stderr text.
   EXPECT_EXIT(
      {
         InstallCrashHandlers();
         SetDumpLocation("ovo", dumps.Path().c_str());
         test.crash();
      },
      ::testing::KilledBySignal(SIGABRT), "");

   std::vector<std::string> files = ReportFiles(dumps.Path());
   // Fatal on purpose, since files[0] is read next.
   ASSERT_EQ(1u, files.size());
   const std::string& file = files[0];
   boost::smatch match;
   std::string name = std::filesystem::path(file).filename().string();
   // A child with process id 4242 gives "ovo-4242-0.txt", and the group captures "4242".
   ASSERT_TRUE(boost::regex_match(name, match, boost::regex("ovo-([0-9]+)-0\\.txt"))) << name;
   // The child's id is not known here, so the check is that the name does not carry the parent's.
   EXPECT_NE(std::to_string(getpid()), match[1].str()) << "named after the crashed process";

   struct stat info;
   ASSERT_EQ(0, stat(file.c_str(), &info));
   // The report exposes stack contents, so nobody but the owner may read it. The mask drops the
   // file type bits.
   EXPECT_EQ(0600, info.st_mode & 0777);

   std::string report = OvoTest::TempDir::Read(file);
   EXPECT_EQ(0u, report.find("Crash Report build=0\n")) << report;
   for (const char* text : test.expectedTexts) {
      EXPECT_NE(std::string::npos, report.find(text)) << text << "\n" << report;
   }
   // Compares two booleans, so the text must be present for a signal and absent for an exception.
   EXPECT_EQ(test.hasRegisters, report.find("[pc] ") != std::string::npos) << report;
   EXPECT_EQ(test.hasRegisters, report.find("stack 0x") != std::string::npos) << report;
   const std::string complete = "Crash Report complete\n";
   // Guards the subtraction below: with a shorter report it would wrap around and substr would
   // throw.
   ASSERT_GE(report.size(), complete.size());
   EXPECT_EQ(complete, report.substr(report.size() - complete.size()));
}

// On Linux signal 11 is SIGSEGV and si_code 1 is SEGV_MAPERR. The newline before "Backtrace[0]"
// matters, because without it the text would also match inside "SymBacktrace[0]". The lambda turns
// each case name into part of the test name, so names must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
   Crashes, CrashReportTest,
   ::testing::Values(
      CrashCase{"BadAccess", FaultOnBadAddress,
                {"Signal 11 received, si_code 1, si_errno 0\n", "   Bad access at 0x10\n",
                 "Backtrace:\n", "\nBacktrace[0] 0x", "\nSymBacktrace[0] 0x"},
                true},
      CrashCase{"UncaughtException", ThrowUncaught,
                {"Non-signal termination", "Backtrace:\n", "\nBacktrace[0] 0x",
                 "\nSymBacktrace[0] 0x"},
                false}),
   [](const ::testing::TestParamInfo<CrashCase>& info) { return std::string(info.param.name); });

// A fault after the first report is complete, before the process has ended:
// the abort that follows the report faults again, once.
void FaultAgainOnAbort(int)
{
   // Restored before faulting, so the abort that follows the second report kills the process
   // instead of entering this function again.
   signal(SIGABRT, SIG_DFL);
   FaultOnBadAddress();
}

TEST(CrashHandlerTest, SecondFaultAppendsNestedReport)
{
#if defined(__SANITIZE_THREAD__)
   GTEST_SKIP() << "the thread sanitizer delays signals, so the second fault is not nested in the first";
#endif
   OvoTest::DeathTestDirectory dumps;
   // The SIGABRT handler is set after InstallCrashHandlers so that it is the one in force. The
   // chain is: fault, first report, abort, FaultAgainOnAbort, second fault, nested report, and an
   // abort with the default action.
   EXPECT_EXIT(
      {
         InstallCrashHandlers();
         SetDumpLocation("ovo", dumps.Path().c_str());
         signal(SIGABRT, FaultAgainOnAbort);
         FaultOnBadAddress();
      },
      ::testing::KilledBySignal(SIGABRT), "");
   std::vector<std::string> files = ReportFiles(dumps.Path());
   // Both reports come from the same process and share one file.
   ASSERT_EQ(1u, files.size());
   std::string report = OvoTest::TempDir::Read(files[0]);
   size_t second = report.find("Crash Report build=0\nDied while handling preceeding fault:\n"
                               "Signal 11 received");
   ASSERT_NE(std::string::npos, second) << report;
   // Searches backwards from the nested header, so it proves that the first report was completed
   // before the second began.
   EXPECT_NE(std::string::npos, report.rfind("Crash Report complete\n", second)) << report;
   EXPECT_EQ(report.size() - strlen("Crash Report complete\n"),
             report.rfind("Crash Report complete\n"));
}

// Faults on a stack whose top is followed by an inaccessible page: the
// report's stack words of that fault reach into the page and fault again
// while the first report is being written.
void FaultAtTheTopOfAStack()
{
   static ucontext_t caller;
   static ucontext_t onEdge;
   size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
   size_t size = 64 * page;
   // One mapping holds 64 stack pages and a guard page after them. With 4096-byte pages the stack
   // covers 262144 bytes and the guard starts right behind them. Stacks grow downwards, so the
   // first frames lie next to the guard.
   void* mapped = mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
   if (mapped == MAP_FAILED) {
      // Status 3 is not death by SIGABRT, so a failed set-up fails the test rather than passing
      // for a crash.
      _exit(3);
   }
   char* region = static_cast<char*>(mapped);
   if (mprotect(region + size, page, PROT_NONE) != 0 || getcontext(&onEdge) != 0) {
      _exit(3);
   }
   onEdge.uc_stack.ss_sp = region;
   onEdge.uc_stack.ss_size = size;
   onEdge.uc_link = &caller;
   makecontext(&onEdge, FaultOnBadAddress, 0);
   // Enters FaultOnBadAddress on the new stack with hardly anything above its frame.
   swapcontext(&caller, &onEdge);
}

TEST(CrashHandlerTest, FaultWhileTheReportIsWrittenAppendsAReportWithoutBacktrace)
{
#if defined(__SANITIZE_THREAD__)
   GTEST_SKIP() << "the thread sanitizer runs the handler with signals blocked, so a fault inside it ends the "
                   "process at once";
#endif
   OvoTest::DeathTestDirectory dumps;
   EXPECT_EXIT(
      {
         InstallCrashHandlers();
         SetDumpLocation("ovo", dumps.Path().c_str());
         FaultAtTheTopOfAStack();
      },
      ::testing::KilledBySignal(SIGABRT), "");
   std::vector<std::string> files = ReportFiles(dumps.Path());
   ASSERT_EQ(1u, files.size());
   std::string report = OvoTest::TempDir::Read(files[0]);
   EXPECT_EQ(0u, report.find("Crash Report build=0\nSignal 11 received")) << report;
   size_t second = report.find("Crash Report build=0\nDied with following fault while generating stack trace:\n"
                               "Signal 11 received");
   ASSERT_NE(std::string::npos, second) << report;
   // Searches from the nested header on: a fault met while tracing the stack must not start
   // another trace.
   EXPECT_EQ(std::string::npos, report.find("Backtrace:", second)) << report;
   // The first report stops at the second fault; only the second one completes.
   EXPECT_EQ(report.size() - strlen("Crash Report complete\n"), report.find("Crash Report complete\n"))
      << report;
}

// An empty name switches the report off even though a directory is given, yet the process still
// has to abort.
TEST(CrashHandlerTest, NoDumpLocationWritesNoReport)
{
   OvoTest::DeathTestDirectory dumps;
   EXPECT_EXIT(
      {
         InstallCrashHandlers();
         SetDumpLocation("", dumps.Path().c_str());
         FaultOnBadAddress();
      },
      ::testing::KilledBySignal(SIGABRT), "");
   EXPECT_TRUE(ReportFiles(dumps.Path()).empty());
}

TEST(CrashHandlerTest, LongDumpNameIsCut)
{
   OvoTest::DeathTestDirectory dumps;
   std::string name(40, 'n');
   EXPECT_EXIT(
      {
         InstallCrashHandlers();
         SetDumpLocation(name.c_str(), dumps.Path().c_str());
         FaultOnBadAddress();
      },
      ::testing::KilledBySignal(SIGABRT), "");
   std::vector<std::string> files = ReportFiles(dumps.Path());
   ASSERT_EQ(1u, files.size());
   std::string fileName = std::filesystem::path(files[0]).filename().string();
   // Of 40 characters 31 remain. The dash directly after them proves the cut, since a 32nd 'n'
   // would stand in its place.
   EXPECT_EQ(0u, fileName.find(std::string(31, 'n') + "-")) << fileName;
}

TEST(CrashHandlerTest, QuickExitEndsWithStatusWithoutExitHandlers)
{
   // The pattern is matched against stderr and accepts only an empty one, so output from the exit
   // handler would fail the test.
   EXPECT_EXIT(
      {
         atexit([] { fprintf(stderr, "exit handler ran"); });
         printf("buffered");
         Lattix::System::QuickExit(7);
      },
      ::testing::ExitedWithCode(7), "^$");
}

TEST(CrashHandlerTest, PanicAbortsTheProcess)
{
   EXPECT_EXIT(Lattix::System::SystemPanic("test panic"), ::testing::KilledBySignal(SIGABRT), "");
}

// Collects what the default logger writes while it lives.
class LogCapture {
public:
   // The string writer is shared between this object and the log writer, which lets Text() read it
   // while logging goes on. The lowest threshold used here, LOG_TRIVIA, is meant to let the
   // messages through.
   LogCapture() : text_(Lattix::CreateStringWriter())
   {
      using Writer = Lattix::Service::LogWriterImpl<Lattix::StringWriter,
                                                     Lattix::Service::LogWriteNoLevel>;
      Lattix::Ref<Lattix::Service::LogWriter> writer(new Writer(text_, Lattix::Service::LOG_TRIVIA));
      Lattix::Service::GetDefaultLoggerAtAnyStage()->GetOutput()->AddWriter(NAME, writer);
   }
   ~LogCapture()
   {
      // Detaches by name, so the default logger stops writing into this capture. The reference
      // received here releases the writer at the end of the destructor.
      Lattix::Ref<Lattix::Service::LogWriter> removed;
      Lattix::Service::GetDefaultLoggerAtAnyStage()->GetOutput()->RemoveWriter(NAME, removed);
   }
   std::string Text()
   {
      // Flushed first, so that messages still held by the logger are in the string.
      Lattix::Service::GetDefaultLoggerAtAnyStage()->Flush();
      return text_->GetString();
   }

private:
   static constexpr const char* NAME = "crashHandlerTest";
   Lattix::Ref<Lattix::StringWriter> text_;
};

class LiveCoreTest : public ::testing::Test {
protected:
   // Both settings outlive a test, while temp_ is deleted with the fixture. Without the reset a
   // later dump could use paths that are gone.
   void TearDown() override
   {
      Lattix::System::SetLiveCoreToolPath("/usr/bin/gcore");
      SetDumpLocation("", "");
   }

   OvoTest::TempDir temp_;
};

TEST_F(LiveCoreTest, RunsToolWithCorePrefixAndProcessId)
{
   // The script records its arguments, so the file holds a line such as "-o /dir/core.ovo 4242".
   std::string tool = temp_.Write("gcore", "#!/bin/sh\necho \"$@\" > " + temp_.File("args") + "\n");
   ASSERT_EQ(0, chmod(tool.c_str(), 0755));
   Lattix::System::SetLiveCoreToolPath(tool);
   SetDumpLocation("ovo", temp_.Path().c_str());

   // Runs on the reaper pool because a dump without a running reaper is skipped. The id passed to
   // the tool must be that of this process.
   OvoTest::ReaperPool::Get().Run([]() { Lattix::System::WriteLiveCore(); });
   EXPECT_EQ("-o " + temp_.Path() + "/core.ovo " + std::to_string(getpid()) + "\n",
             OvoTest::TempDir::Read(temp_.File("args")));
}

// The core is an optional diagnostic: a tool that cannot be started is logged
// and the process goes on, ready for the next dump.
TEST_F(LiveCoreTest, ToolThatCannotStartIsLoggedAndReturns)
{
   LogCapture log;
   Lattix::System::SetLiveCoreToolPath(temp_.File("missing-tool"));
   SetDumpLocation("ovo", temp_.Path().c_str());
   OvoTest::ReaperPool::Get().Run([]() { Lattix::System::WriteLiveCore(); });
   std::string text = log.Text();
   EXPECT_NE(std::string::npos, text.find("Failed to start core dump tool: Command must exist/be executable : " +
                                          temp_.File("missing-tool")))
      << text;

   // Repeats the dump in the same process with a working script, whose marker file shows that the
   // failed start left nothing blocked.
   std::string tool = temp_.Write("gcore", "#!/bin/sh\ntouch " + temp_.File("ran") + "\n");
   ASSERT_EQ(0, chmod(tool.c_str(), 0755));
   Lattix::System::SetLiveCoreToolPath(tool);
   OvoTest::ReaperPool::Get().Run([]() { Lattix::System::WriteLiveCore(); });
   EXPECT_TRUE(std::filesystem::exists(temp_.File("ran"))) << "a later dump still runs";
}

// The tool's output is drained and its input closed, so a talkative or
// reading tool still ends.
TEST_F(LiveCoreTest, ToolWithMuchOutputStillEnds)
{
   // 300000 bytes exceed the usual 65536-byte capacity of a Linux pipe, so the script would hang
   // if nobody read its output. Then cat waits for the end of its input. The marker is created
   // last and so proves that both steps finished.
   std::string tool = temp_.Write("gcore", "#!/bin/sh\nhead -c 300000 /dev/zero | tr '\\0' x\ncat\necho done >&2\n"
                                           "touch " + temp_.File("ran") + "\n");
   ASSERT_EQ(0, chmod(tool.c_str(), 0755));
   Lattix::System::SetLiveCoreToolPath(tool);
   SetDumpLocation("ovo", temp_.Path().c_str());
   OvoTest::ReaperPool::Get().Run([]() { Lattix::System::WriteLiveCore(); });
   EXPECT_TRUE(std::filesystem::exists(temp_.File("ran")));
}

// In a child of its own: the reaper, once started by an earlier case, runs for the life of the process.
TEST_F(LiveCoreTest, WithoutTheReaperTheDumpIsSkipped)
{
   // The child answers through its status, 0 when the message was logged and 1 otherwise, and
   // copies the log to stderr for the failure output. /bin/true can be started, which leaves the
   // reaper as the cause.
   EXPECT_EXIT(
      {
         LogCapture log;
         Lattix::System::SetLiveCoreToolPath("/bin/true");
         SetDumpLocation("ovo", temp_.Path().c_str());
         Lattix::System::WriteLiveCore();
         std::string text = log.Text();
         fprintf(stderr, "%s", text.c_str());
         _exit(text.find("Failed to start core dump tool: child-process reaper is not running") !=
                     std::string::npos ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(PanicTest, PanicMessageIsLoggedWithBacktrace)
{
   LogCapture log;
   Lattix::System::LogPanicMessage("disk on fire");
   std::string text = log.Text();
   EXPECT_NE(std::string::npos, text.find("Panic: disk on fire")) << text;
   EXPECT_NE(std::string::npos, text.find("[backtrace begin]")) << text;
   EXPECT_NE(std::string::npos, text.find("[backtrace end]")) << text;
}

// After start-up the panic path must still reach the default logger, not trip
// the check that guards the early one.
TEST(PanicTest, PanicMessageIsLoggedAfterStartUp)
{
   // Needs its own process, because the two start-up marks would otherwise stay set for the tests
   // that follow.
   EXPECT_EXIT(
      {
         LogCapture log;
         Lattix::SetStaticInitCompleted();
         Lattix::SetPluginInitCompleted();
         Lattix::System::LogPanicMessage("after start-up");
         _exit(log.Text().find("Panic: after start-up") != std::string::npos ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ErrnoTextTest, TextsOfErrorNumbers)
{
   struct Case {
      int error;
      std::string expected;
   } cases[] = {
      {ENOENT, "No such file or directory"},
      {EACCES, "Permission denied"},
      {0, "Success"},
   };
   for (const Case& test : cases) {
      EXPECT_EQ(test.expected, ErrnoText(test.error)) << test.error;
   }
   // An unknown number still gets the system's own text.
   EXPECT_EQ("Unknown error 99999", ErrnoText(99999));
}

} // namespace
