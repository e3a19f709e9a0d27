/*
 * Starts commands with the fork routed through a library loaded at run time, covering a library
 * that cannot be used as well as a child that runs to its end. The fixture switches this route on
 * around a test, and the test sets the library path before it starts a command. Commands are
 * started inside pool.Run, and what they leave behind is checked there or after it returns.
 */
#include "lattix/posix/HypervisorForkExec.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "lattix/main/Exception.h"
#include "lattix/posix/SysCommandPosix.h"
#include "tests/lattix/posix/ReaperPool.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/TempDir.h"

namespace {

using Lattix::Ref;
using Lattix::System::SC_STREAM_OUT;
using Lattix::System::SysCommandPosix;
using OvoTest::MakeCommand;
using OvoTest::ReaperPool;

// The switch is set through a free function and so outlives the fixture; without TearDown later
// tests would fork through the library too.
class HypervisorFork : public ::testing::Test {
protected:
   void SetUp() override { Lattix::System::SetHypervisorForkForTesting(true); }
   void TearDown() override { Lattix::System::SetHypervisorForkForTesting(false); }

   OvoTest::TempDir temp_;
};

// Library failures come before the fork: Invoke ends in the error state,
// AsyncInvoke leaves the command as it was and calls back.
TEST_F(HypervisorFork, UnusableLibraryFailsTheStart)
{
   struct Case {
      std::string library;
      std::string error;
      std::string logLine;
   };
   // The cases fail at different stages: the first file does not exist, while libz loads but lacks
   // the wanted symbols.
   const Case cases[] = {
      {temp_.File("missing.so"), "Failed to load zukuser", "zukuser isn't usable: "},
      {"libz.so.1", "Failed to resolve zukuser symbols", "Error getting symbols from libzukuser: "},
   };
   ReaperPool& pool = ReaperPool::Get();
   for (const Case& c : cases) {
      OvoTest::CapturedLog log;
      Lattix::System::SetHypervisorForkLibraryPath(c.library);
      Ref<SysCommandPosix> invoked = MakeCommand("/bin/true");
      Ref<SysCommandPosix> async = MakeCommand("/bin/true");
      OvoTest::Counter calls;
      std::string message;
      pool.Run([&]() {
         EXPECT_FALSE(invoked->Invoke(false));
         EXPECT_EQ(c.error, invoked->GetLastError());
         // WaitForExit replaces the last error with its own text, so the start error has to be
         // read before this call.
         EXPECT_FALSE(invoked->WaitForExit(0));
         EXPECT_EQ("Initialization Error  - Resource issues during object construction", invoked->GetLastError());
         EXPECT_FALSE(async->AsyncInvoke(false, -1, [&](Lattix::System::SysCommand*, Lattix::Exception* error) {
            // The message stays empty for a null error or another exception type, so one
            // comparison later covers both type and text.
            message = error != nullptr && dynamic_cast<Lattix::InvalidStateException*>(error) != nullptr
                         ? error->what()
                         : "";
            // Counted last, so that the message is already stored when WaitFor(1) returns.
            calls.Add();
         }));
      });
      ASSERT_TRUE(calls.WaitFor(1));
      EXPECT_EQ(c.error, message);
      EXPECT_NE(std::string::npos, log.Text().find(c.logLine)) << log.Text();
   }
}

TEST_F(HypervisorFork, LibraryRunsTheChildWithItsPipesDirectoryAndEnvironment)
{
   OvoTest::CapturedLog log;
   Lattix::System::SetHypervisorForkLibraryPath(OVO_HYPERVISOR_FORK_STUB);
   ReaperPool& pool = ReaperPool::Get();
   // The parts of the script show the environment, the working directory, the error stream and the
   // exit code in turn. The text sent to stderr is expected in SC_STREAM_OUT as well.
   Ref<SysCommandPosix> command = MakeCommand("/bin/sh", {"-c", "echo \"$X\"; pwd -P; echo err >&2; exit 3"});
   command->SetEnvironment({"X=through the library"});
   command->SetWorkingDirectory(temp_.Path());
   std::string output;
   int32_t code = -1;
   pool.Run([&]() {
      // A failed ASSERT leaves just the lambda; the checks after pool.Run still run and then see
      // the code at -1.
      ASSERT_TRUE(command->Invoke(true)) << command->GetLastError();
      // Reads to the end before waiting, because a child blocked on a full pipe would never exit.
      while (!command->IsEof(SC_STREAM_OUT)) {
         output += command->Read(SC_STREAM_OUT, 64, false);
      }
      ASSERT_TRUE(command->WaitForExit(-1));
      ASSERT_TRUE(command->GetExitCode(code));
   });
   EXPECT_EQ(3, code);
   // pwd -P prints the path with symbolic links resolved, so the expected path must be resolved
   // too. realpath allocates the result, hence the free.
   char* resolved = realpath(temp_.Path().c_str(), nullptr);
   EXPECT_EQ("through the library\n" + std::string(resolved) + "\nerr\n", output);
   free(resolved);
   EXPECT_NE(std::string::npos,
             log.Text().find("ForkExec(/bin/sh -c echo \"$X\"; pwd -P; echo err >&2; exit 3 ) " +
                             std::to_string(command->GetPid())))
      << log.Text();

   // The library refuses this one: its status becomes the errno text.
   std::string refused = temp_.Write("refused", "#!/bin/sh\n");
   ASSERT_EQ(0, chmod(refused.c_str(), 0755));
   Ref<SysCommandPosix> second = MakeCommand(refused);
   pool.Run([&]() {
      EXPECT_FALSE(second->Invoke(false));
      EXPECT_EQ("Resource error - Process Creation - Error: ZukuserCompat_ForkExec - Error Permission denied",
                second->GetLastError());
   });
   EXPECT_NE(std::string::npos, log.Text().find("Failed to ForkExec " + refused + ": Permission denied"));
}

} // namespace
