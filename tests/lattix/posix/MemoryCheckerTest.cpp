/*
 * Checks how the memory checker reads the VmSize line, how it reacts to soft and hard limits, and
 * how it sets the address-space limit. Most tests point a MemoryChecker at a status file they
 * wrote, so the usage is a chosen number; those using CreateMemoryChecker deal with the real
 * process. Usage and the soft and hard limits are in kilobytes, while the system limit,
 * Configure's last argument, is in bytes.
 */
#include "lattix/posix/MemoryChecker.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "lattix/main/StaticInit.h"
#include "tests/lattix/asio/PoolTestSupport.h"
#include "tests/support/DeathTestDirectory.h"
#include "tests/lattix/posix/OwnProcess.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/TempDir.h"

namespace {

using Lattix::Ref;
using Lattix::System::MemoryChecker;

bool Contains(const std::string& text, const std::string& part)
{
   return text.find(part) != std::string::npos;
}

// The size the kernel reports for this process, read independently.
int64_t KernelVmSize()
{
   std::ifstream status("/proc/self/status");
   std::string line;
   while (std::getline(status, line)) {
      // Matches at the start of the line only. substr(7) skips "VmSize:", and stoll passes over
      // the blanks and stops before " kB", so "VmSize:  210000 kB" gives 210000.
      if (line.rfind("VmSize:", 0) == 0) {
         return std::stoll(line.substr(7));
      }
   }
   return -1;
}

class MemoryCheckerTest : public ::testing::Test {
protected:
   void SetUp() override { Lattix::SetStaticInitCompleted(); }
};

TEST_F(MemoryCheckerTest, ReadsTheVirtualSizeInKilobytes)
{
   Ref<Lattix::System::ResourceChecker> checker;
   Lattix::System::CreateMemoryChecker(checker);
   int64_t before = KernelVmSize();
   int64_t usage = checker->GetCurrentUsage();
   // Two readings bracket the checker's own, with 4096 kB of slack on either side: 210000 before
   // and 212000 after would admit 205904 to 216096.
   int64_t after = KernelVmSize();
   ASSERT_GT(before, 0);
   // Other threads of the test program may map memory meanwhile.
   EXPECT_GE(usage, std::min(before, after) - 4096);
   EXPECT_LE(usage, std::max(before, after) + 4096);
}

TEST_F(MemoryCheckerTest, StatusFileCases)
{
   OvoTest::TempDir dir;
   struct Case {
      const char* contents;
      int64_t usage;
   };
   // VmPeak precedes VmSize with a larger number, so a loose match would answer 300000. A readable
   // file without the line counts as 0, unlike an unreadable one, which gives -1.
   const Case cases[] = {
      {"Name:\tovo\nVmPeak:\t  300000 kB\nVmSize:\t  210000 kB\nVmRSS:\t 1000 kB\n", 210000},
      {"Name:\tovo\nVmRSS:\t 1000 kB\n", 0},
      {"", 0},
   };
   for (const Case& c : cases) {
      Ref<MemoryChecker> checker(new MemoryChecker(dir.Write("status", c.contents)));
      EXPECT_EQ(c.usage, checker->GetCurrentUsage()) << c.contents;
   }
}

TEST_F(MemoryCheckerTest, SoftLimitWarnsFromTheStatusFile)
{
   OvoTest::TempDir dir;
   Ref<MemoryChecker> checker(new MemoryChecker(dir.Write("status", "VmSize:\t  210000 kB\n")));
   // The usage of 210000 lies between the limits of 200 MiB (204800 kB) and 250 MiB (256000 kB),
   // so it warns without a panic.
   checker->Configure(1, 204800, 256000, 0);
   OvoTest::CapturedLog log;
   checker->Check();
   EXPECT_TRUE(Contains(log.Text(), "Current value 210000 exceeds soft limit 204800.")) << log.Text();
}

TEST_F(MemoryCheckerTest, HardLimitPanicsFromTheStatusFile)
{
   OvoTest::DeathTestDirectory dir;
   std::string status = dir.Path() + "/status";
   // The unnamed stream is destroyed at the end of this statement, which writes the text out
   // before the checker reads it. 256001 is one kilobyte over the hard limit.
   std::ofstream(status) << "VmSize:\t  256001 kB\n";
   Ref<MemoryChecker> checker(new MemoryChecker(status));
   checker->Configure(1, 204800, 256000, 0);
   OVO_EXPECT_PANIC(checker->Check(),
                    "Current value 256001 exceeds hard limit 256000.*Memory exceeds hard limit\\. Panic");
}

TEST_F(MemoryCheckerTest, UnreadableStatusAnswersMinusOneAndStops)
{
   OvoTest::TempDir dir;
   Ref<MemoryChecker> checker(new MemoryChecker(dir.File("missing")));
   Ref<Lattix::System::ThreadPoolFair> pool = OvoTest::MakePool({{"threadNamePrefix", "mc"}});
   pool->Init();
   pool->EnlistThread();
   {
      OvoTest::CapturedLog log;
      EXPECT_EQ(-1, checker->GetCurrentUsage());
      EXPECT_TRUE(Contains(log.Text(), "Unable to retrieve memory usage.Stopping memory checker.")) << log.Text();
      // A running checker stops at its first check.
      checker->Configure(1, 204800, 256000, 0);
      checker->LogSettings();
      // Polled, because the line need not have been written when LogSettings returns.
      EXPECT_TRUE(OvoTest::WaitUntil([&] { return Contains(log.Text(), "Resource checker stopped."); }));
   }
   {
      // Had the check scheduled another, stopping would log it.
      OvoTest::CapturedLog afterwards;
      checker->Stop();
      EXPECT_FALSE(Contains(afterwards.Text(), "Resource checker stopped.")) << afterwards.Text();
   }
   pool->DelistThread();
   EXPECT_TRUE(OvoTest::ShutdownAndWait(pool.Get()));
}

TEST_F(MemoryCheckerTest, SystemLimitIsTheAddressSpaceLimit)
{
#if defined(__SANITIZE_THREAD__)
   GTEST_SKIP() << "the thread sanitizer cannot run under a 1 GiB address-space limit";
#endif
   // The lowered limit would otherwise bind every later test in this program.
   std::string failure = OvoTest::RunInOwnProcess([]() -> std::string {
      Ref<Lattix::System::ResourceChecker> checker;
      Lattix::System::CreateMemoryChecker(checker);
      // Equals 1073741824, the number expected in the log lines, and still fits in an int32_t.
      const int32_t limit = 1 << 30;
      OvoTest::CapturedLog log;
      checker->Configure(0, 0, 0, limit);
      struct rlimit value;
      getrlimit(RLIMIT_AS, &value);
      if (value.rlim_cur != static_cast<rlim_t>(limit) || value.rlim_max != static_cast<rlim_t>(limit)) {
         return "limit not set";
      }
      // The line break after the second number makes sure that it ends there and has no further
      // digits.
      if (!Contains(log.Text(), "Setting system limit of 1073741824") ||
          !Contains(log.Text(), "Set system limit to 1073741824\n")) {
         return "missing lines: " + log.Text();
      }
      return "";
   });
   EXPECT_EQ("", failure);
}

} // namespace
