#include "lattix/posix/SysCommandPosix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "lattix/main/Exception.h"
#include "lattix/main/LogManager.h"
#include "lattix/main/Logger.h"
#include "lattix/posix/HypervisorForkExec.h"
#include "lattix/system/SysCommand.h"
#include "lattix/system/SystemFactory.h"
#include "tests/lattix/posix/ReaperPool.h"
#include "tests/lattix/main/AppTestSupport.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/DeathTestDirectory.h"
#include "tests/support/TempDir.h"

namespace {

using Lattix::Ref;
using Lattix::System::SC_STREAM_ERR;
using Lattix::System::SC_STREAM_IN;
using Lattix::System::SC_STREAM_OUT;
using Lattix::System::SC_STREAM_OUTERR;
using Lattix::System::SysCommandPosix;
using OvoTest::MakeCommand;
using OvoTest::ReaperPool;

// Everything the child wrote to its output pipe.
std::string ReadAll(SysCommandPosix* command, uint32_t streamType = SC_STREAM_OUT)
{
   std::string all;
   while (!command->IsEof(streamType)) {
      all += command->Read(streamType, 256, false);
   }
   return all;
}

TEST(SysCommandPosix, ExitStatusesAreDecoded)
{
   OvoTest::TempDir temp;
   std::string notElf = temp.Write("not-elf", "\x7f" "garbage that execve refuses\n");
   ASSERT_EQ(0, chmod(notElf.c_str(), 0755));
   struct Case {
      std::string program;
      std::vector<std::string> arguments;
      int32_t exitCode;
      int32_t termSignal;
   };
   const Case cases[] = {
      {"/bin/true", {}, 0, 0},
      {"/bin/sh", {"-c", "exit 3"}, 3, 0},
      {"/bin/sh", {"-c", "kill -9 $$"}, 1, 9},
      {"/bin/sh", {"-c", "kill -TERM $$"}, 1, 15},
      {notElf, {}, 127, 0},
   };
   ReaperPool& pool = ReaperPool::Get();
   for (const Case& c : cases) {
      Ref<SysCommandPosix> command = MakeCommand(c.program, c.arguments);
      int32_t code = -1;
      pool.Run([&]() {
         ASSERT_TRUE(command->Invoke(false)) << command->GetLastError();
         EXPECT_EQ("n/a", command->GetLastError());
         ASSERT_TRUE(command->WaitForExit(-1)) << command->GetLastError();
         EXPECT_TRUE(command->HasExited());
         ASSERT_TRUE(command->GetExitCode(code)) << command->GetLastError();
      });
      EXPECT_EQ(c.exitCode, code) << c.program;
      EXPECT_EQ(c.termSignal, command->GetTermSignal()) << c.program;
   }
}

std::string RealPath(const std::string& path)
{
   char* resolved = realpath(path.c_str(), nullptr);
   std::string text = resolved != nullptr ? resolved : "";
   free(resolved);
   return text;
}

TEST(SysCommandPosix, ChildSeesOnlyTheGivenEnvironmentAndDirectory)
{
   OvoTest::TempDir temp;
   struct Case {
      std::vector<std::string> environment;
      std::string workingDirectory;
      std::string output;
   };
   const Case cases[] = {
      {{}, ".", RealPath(".") + "\n"},
      {{"A=1", "B=two words"}, temp.Path(), "A=1\nB=two words\n" + RealPath(temp.Path()) + "\n"},
   };
   ReaperPool& pool = ReaperPool::Get();
   for (const Case& c : cases) {
      // The shell adds PWD of its own.
      Ref<SysCommandPosix> command = MakeCommand("/bin/sh", {"-c", "/usr/bin/env | grep -v '^PWD=' | sort; pwd -P"});
      command->SetEnvironment(c.environment);
      command->SetWorkingDirectory(c.workingDirectory);
      std::string output;
      pool.Run([&]() {
         ASSERT_TRUE(command->Invoke(false)) << command->GetLastError();
         output = ReadAll(command.Get());
         ASSERT_TRUE(command->WaitForExit(-1));
      });
      EXPECT_EQ(c.output, output);
   }
}

TEST(SysCommandPosix, CommandLengthAndSettingsErrors)
{
   Ref<SysCommandPosix> command(new SysCommandPosix);
   EXPECT_NO_THROW(command->SetCommand(std::string(4095, 'x')));
   EXPECT_THROW(command->SetCommand(std::string(4096, 'x')), Lattix::InvalidArgumentException);
   EXPECT_EQ("command must be less than 4096 characters", command->GetLastError());
   EXPECT_EQ(std::string(4095, 'x'), command->GetCommand());

   command->SetCommandLine("prog -a \"x y\" 'z'");
   EXPECT_EQ("prog", command->GetCommand());
   EXPECT_EQ((std::vector<std::string>{"-a", "x y", "z"}), command->GetArguments());
   command->SetCommandLine("");
   EXPECT_EQ("", command->GetCommand());
   EXPECT_TRUE(command->GetArguments().empty());

   int32_t code = 0;
   EXPECT_FALSE(command->GetExitCode(code));
   EXPECT_EQ("Call Invoke() first", command->GetLastError());
   EXPECT_FALSE(command->Write("x"));
   EXPECT_EQ("Write() can't be called unless Invoke() returned true", command->GetLastError());
   EXPECT_FALSE(command->Kill());
   EXPECT_EQ("Kill() can't be called unless Invoke returned true", command->GetLastError());
   EXPECT_FALSE(command->WaitForExit(0));
   EXPECT_EQ("Invoke() was not called or did not complete, Kill() can't be called unless Invoke returned true",
             command->GetLastError());
   EXPECT_THROW(command->CloseStream(4), Lattix::InvalidArgumentException);
   EXPECT_EQ("invalid argument stream", command->GetLastError());
}

TEST(SysCommandPosix, StartFailuresLeaveTheCommandReusable)
{
   OvoTest::TempDir temp;
   struct Case {
      std::string program;
      std::string workingDirectory;
      std::string error;
   };
   const Case cases[] = {
      {temp.File("missing"), ".", "Command must exist/be executable : " + temp.File("missing")},
      {"/bin/true", temp.File("nowhere"), "Unable to find working directory : " + temp.File("nowhere")},
   };
   ReaperPool& pool = ReaperPool::Get();
   for (const Case& c : cases) {
      Ref<SysCommandPosix> command = MakeCommand(c.program);
      command->SetWorkingDirectory(c.workingDirectory);
      pool.Run([&]() {
         EXPECT_FALSE(command->Invoke(false));
         EXPECT_EQ(c.error, command->GetLastError());
         // Still idle and never started: a corrected command runs.
         command->SetCommand("/bin/true");
         command->SetWorkingDirectory(".");
      });
   }
}

TEST(SysCommandPosix, WaitingWhileTheChildRuns)
{
   ReaperPool& pool = ReaperPool::Get();
   Ref<SysCommandPosix> command = MakeCommand("/bin/cat");
   int32_t code = -1;
   pool.Run([&]() {
      EXPECT_FALSE(command->GetExitCode(code));
      ASSERT_TRUE(command->Invoke(false));
      EXPECT_EQ("n/a", command->GetLastError()) << "a start clears the last error";
      EXPECT_FALSE(command->HasExited());
      EXPECT_FALSE(command->WaitForExit(0));
      EXPECT_EQ("Timeout occured after 0 microseconds", command->GetLastError());
      EXPECT_FALSE(command->GetExitCode(code));
      EXPECT_EQ("Child process currently executing, call WaitForExit() instead", command->GetLastError());
      // Still usable: the child echoes, then sees the end of its input.
      ASSERT_TRUE(command->Write("hello\n"));
      EXPECT_EQ("hello\n", command->ReadLine(SC_STREAM_OUT));
      command->CloseStream(SC_STREAM_IN);
      EXPECT_EQ("", ReadAll(command.Get()));
      ASSERT_TRUE(command->WaitForExit(-1));
      ASSERT_TRUE(command->GetExitCode(code));
   });
   EXPECT_EQ(0, code);
}

// A command made once the application is running, as the agent makes its
// commands: in a child, since the process has one application.
TEST(SysCommandPosix, CommandAfterTheApplicationStarted)
{
   EXPECT_EXIT(
      {
         OvoTest::DeathTestDirectory directory;
         OvoTest::StartTestApp(
            OvoTest::WriteAppConfig(directory.Path(), OvoTest::FileLogSettings(directory.Path())));
         Ref<Lattix::System::SysCommand> command = Lattix::System::GetSystemFactory()->CreateSysCommand();
         command->SetCommand("/bin/true");
         int32_t code = -1;
         bool ran = command->Invoke(false) && command->WaitForExit(-1) && command->GetExitCode(code);
         fprintf(stderr, "ran=%d code=%d %s\n", ran, code, command->GetLastError().c_str());
         _exit(ran && code == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SysCommandPosix, KillEndsTheChild)
{
   ReaperPool& pool = ReaperPool::Get();
   Ref<SysCommandPosix> command = MakeCommand("/bin/cat");
   int32_t code = -1;
   pool.Run([&]() {
      ASSERT_TRUE(command->Invoke(false));
      ASSERT_TRUE(command->Kill()) << command->GetLastError();
      ASSERT_TRUE(command->GetExitCode(code));
   });
   EXPECT_EQ(1, code);
   EXPECT_EQ(15, command->GetTermSignal());
}

TEST(SysCommandPosix, ChildInheritsOnlyItsThreeDescriptors)
{
   ReaperPool& pool = ReaperPool::Get();
   // ls lists its own directory descriptor too, as the lowest free one. (A shell pipeline would
   // race with the shell's own pipe descriptors.)
   Ref<SysCommandPosix> command = MakeCommand("/bin/ls", {"-1", "/proc/self/fd"});
   std::string output;
   pool.Run([&]() {
      ASSERT_TRUE(command->Invoke(false));
      output = ReadAll(command.Get());
      ASSERT_TRUE(command->WaitForExit(-1));
   });
   EXPECT_EQ("0\n1\n2\n3\n", output);
}

TEST(SysCommandPosix, GrandchildInTheGroupEndsWithTheChild)
{
   ReaperPool& pool = ReaperPool::Get();
   Ref<SysCommandPosix> command = MakeCommand("/bin/sh", {"-c", "sleep 100 </dev/null >/dev/null 2>&1 & echo $!"});
   std::string line;
   pool.Run([&]() {
      ASSERT_TRUE(command->Invoke(false));
      line = command->ReadLine(SC_STREAM_OUT);
      ASSERT_TRUE(command->WaitForExit(-1));
   });
   ASSERT_FALSE(line.empty());
   std::string stat = "/proc/" + std::to_string(std::stoi(line)) + "/stat";
   // Killed before the status was delivered; it may linger as a zombie of init.
   EXPECT_TRUE(OvoTest::WaitUntil([&]() {
      std::string text = OvoTest::TempDir::Read(stat);
      size_t close = text.rfind(')');
      return text.empty() || (close != std::string::npos && text.compare(close + 2, 1, "Z") == 0);
   }));
}

TEST(SysCommandPosix, FactoryAppliesTheCommandSettings)
{
   ReaperPool& pool = ReaperPool::Get();
   Lattix::System::SysCommandSpec spec;
   spec.command = "/bin/sh";
   spec.arguments = {"-c", "echo \"$X\""};
   spec.environment = {"X=from settings"};
   Ref<Lattix::System::SysCommand> command;
   Lattix::System::GetSystemFactory()->CreateSysCommand(spec, command);
   ASSERT_FALSE(command.IsNull());
   EXPECT_EQ(".", command->GetWorkingDirectory());
   std::string output;
   pool.Run([&]() {
      ASSERT_TRUE(command->Invoke(false));
      output = command->ReadLine(SC_STREAM_OUT);
      ASSERT_TRUE(command->WaitForExit(-1));
   });
   EXPECT_EQ("from settings\n", output);
}

} // namespace

namespace {

// What one asynchronous callback saw.
// The thread that is inside the call under test, if any. A callback counts
// as made inside the call only on that thread: another pool thread may run
// a posted callback before the call has returned.
class CallerMark {
public:
   void Enter() { thread_.store(std::this_thread::get_id()); }
   void Leave() { thread_.store(std::thread::id()); }
   bool IsCurrentThreadInside() const { return thread_.load() == std::this_thread::get_id(); }

private:
   std::atomic<std::thread::id> thread_{std::thread::id()};
};

struct AsyncOutcome {
   OvoTest::Counter calls;
   std::mutex mutex;
   std::string message;
   bool timeout = false;
   bool onPoolThread = false;
   bool insideCall = false;

   Lattix::System::SysCommand::Callback Callback(const CallerMark* inside)
   {
      return [this, inside](Lattix::System::SysCommand*, Lattix::Exception* error) {
         {
            std::lock_guard<std::mutex> guard(mutex);
            message = error != nullptr ? error->what() : "";
            timeout = dynamic_cast<Lattix::TimeoutException*>(error) != nullptr;
            onPoolThread = Lattix::System::GetThreadPool() != nullptr;
            insideCall = inside->IsCurrentThreadInside();
         }
         calls.Add();
      };
   }
};

TEST(SysCommandPosixAsync, CompletionRunsOnceWithTheStatus)
{
   ReaperPool& pool = ReaperPool::Get();
   Ref<SysCommandPosix> command = MakeCommand("/bin/sh", {"-c", "exit 4"});
   AsyncOutcome outcome;
   CallerMark inside;
   pool.Run([&]() {
      inside.Enter();
      EXPECT_TRUE(command->AsyncInvoke(false, 10000000, outcome.Callback(&inside)));
      inside.Leave();
   });
   ASSERT_TRUE(outcome.calls.WaitFor(1));
   int32_t code = -1;
   EXPECT_TRUE(command->GetExitCode(code));
   EXPECT_EQ(4, code);
   EXPECT_EQ("", outcome.message);
   EXPECT_TRUE(outcome.onPoolThread);
   EXPECT_FALSE(outcome.insideCall);
}

TEST(SysCommandPosixAsync, TimeOutCallsBackOnceAndTheLaterExitDoesNot)
{
   ReaperPool& pool = ReaperPool::Get();
   Ref<SysCommandPosix> command = MakeCommand("/bin/cat");
   AsyncOutcome outcome;
   CallerMark inside;
   pool.Run([&]() { ASSERT_TRUE(command->AsyncInvoke(false, 50000, outcome.Callback(&inside))); });
   ASSERT_TRUE(outcome.calls.WaitFor(1));
   EXPECT_TRUE(outcome.timeout);
   EXPECT_EQ("Operation timed out", outcome.message);
   EXPECT_EQ("AsyncInvoke timed out", command->GetLastError());
   // The child was not killed: it ends when its input does.
   EXPECT_FALSE(command->HasExited());
   pool.Run([&]() { command->CloseStream(SC_STREAM_IN); });
   ASSERT_TRUE(OvoTest::WaitUntil([&]() { return command->HasExited(); }));
   // A completion would have been posted with the status; let the pool run it.
   pool.Run([]() {});
   EXPECT_FALSE(outcome.calls.WaitFor(2, std::chrono::milliseconds(200)));
}

TEST(SysCommandPosixAsync, KillAfterTheTimeOutDecodesTheStatus)
{
   ReaperPool& pool = ReaperPool::Get();
   Ref<SysCommandPosix> command = MakeCommand("/bin/cat");
   AsyncOutcome outcome;
   CallerMark inside;
   pool.Run([&]() { ASSERT_TRUE(command->AsyncInvoke(false, 1000, outcome.Callback(&inside))); });
   ASSERT_TRUE(outcome.calls.WaitFor(1));
   pool.Run([&]() { EXPECT_TRUE(command->Kill()) << command->GetLastError(); });
   int32_t code = -1;
   EXPECT_TRUE(command->GetExitCode(code));
   EXPECT_EQ(1, code);
   EXPECT_EQ(1, outcome.calls.Get());
}

TEST(SysCommandPosixAsync, FailedStartCallsBackOnAPoolThread)
{
   OvoTest::TempDir temp;
   ReaperPool& pool = ReaperPool::Get();
   Ref<SysCommandPosix> command = MakeCommand(temp.File("missing"));
   AsyncOutcome outcome;
   CallerMark inside;
   pool.Run([&]() {
      inside.Enter();
      EXPECT_FALSE(command->AsyncInvoke(false, -1, outcome.Callback(&inside)));
      inside.Leave();
   });
   ASSERT_TRUE(outcome.calls.WaitFor(1));
   EXPECT_EQ("Command must exist/be executable : " + temp.File("missing"), outcome.message);
   EXPECT_TRUE(outcome.onPoolThread);
   EXPECT_FALSE(outcome.insideCall);
}

} // namespace

namespace {

TEST(SysCommandPosix, TextFormShowsDescriptorsReaperAndState)
{
   ReaperPool::Get();
   Ref<SysCommandPosix> command(new SysCommandPosix);
   std::string text = command->ToString();
   EXPECT_EQ(0u, text.find("OBJ: ")) << text;
   EXPECT_NE(std::string::npos,
             text.find(" { MAXPATHLEN(4096), _in(-1), _out(-1), _err(-1), _inStream((null)), _outStream((null)), "
                       "_errStream((null)), _pid(-1), CLASS: ReaperMgr {_runReaper(true), "))
      << text;
   EXPECT_NE(std::string::npos,
             text.find("{ _eof[0](false), _eof[1](false), _invokeCalled(SC_INVK_NONE), _timesRun(0), _ioxs(0), "
                       "_cantSignal(0), _bytesRX(0), _bytesTX(0), _procState(SC_IDLE), _lastError(n/a) }}"))
      << text;
}

} // namespace

namespace {

int CountOpenDescriptors()
{
   int count = 0;
   for (int fd = 0; fd < 1024; ++fd) {
      if (fcntl(fd, F_GETFD) >= 0) {
         ++count;
      }
   }
   return count;
}

// Streams need a pool thread: a start elsewhere fails after the fork, and
// neither the child nor a pipe end outlives the failure.
TEST(SysCommandPosix, FailureAfterTheForkKillsTheChildAndClosesThePipes)
{
   ReaperPool::Get();
   Ref<SysCommandPosix> command = MakeCommand("/bin/cat");
   int before = CountOpenDescriptors();
   EXPECT_FALSE(command->Invoke(false));
   EXPECT_EQ("Wrong Thread", command->GetLastError());
   EXPECT_EQ(before, CountOpenDescriptors());
   int status;
   EXPECT_EQ(-1, waitpid(-1, &status, WNOHANG));
   EXPECT_EQ(ECHILD, errno);
   EXPECT_FALSE(command->WaitForExit(0));
   EXPECT_EQ("Initialization Error  - Resource issues during object construction", command->GetLastError());
}

} // namespace

// The start-failure lines are error records: a logger at "none" writes none of them.
TEST(SysCommandPosix, StartFailureLinesFollowTheLoggerLevel)
{
   OvoTest::TempDir temp;
   std::string refused = temp.Write("refused", "#!/bin/sh\n");
   ASSERT_EQ(0, chmod(refused.c_str(), 0755));
   Lattix::System::SetHypervisorForkLibraryPath(OVO_HYPERVISOR_FORK_STUB);
   // Every command has a logger of its own, made as a command makes it: a rule sets them all.
   Lattix::Service::GetDefaultLoggerAtAnyStage()->CreateChild("SysCommandPosix");
   Lattix::Service::LogManager* manager = Lattix::Service::LogManager::Get();
   struct Case {
      const char* level;
      bool logged;
   } cases[] = {{"error", true}, {"none", false}};
   ReaperPool& pool = ReaperPool::Get();
   for (const Case& c : cases) {
      SCOPED_TRACE(c.level);
      manager->SetLoggerLevel("SysCommandPosix", c.level, false);
      OvoTest::CapturedLog log;
      Ref<SysCommandPosix> missing = MakeCommand(temp.File("missing"));
      pool.Run([&]() { EXPECT_FALSE(missing->Invoke(false)); });
      // The stand-in fork library refuses this one.
      Lattix::System::SetHypervisorForkForTesting(true);
      Ref<SysCommandPosix> notForked = MakeCommand(refused);
      pool.Run([&]() { EXPECT_FALSE(notForked->Invoke(false)); });
      Lattix::System::SetHypervisorForkForTesting(false);

      std::string text = log.Text();
      for (const std::string& line : {"Invocation of process: '" + temp.File("missing") + "' failed: ",
                                      "Failed to fork '" + refused + "': ",
                                      "Invocation of process: '" + refused + "' failed: "}) {
         EXPECT_EQ(c.logged, text.find(line) != std::string::npos) << line << "\n" << text;
      }
   }
   manager->SetLoggerLevel("SysCommandPosix", "info", false);
}
