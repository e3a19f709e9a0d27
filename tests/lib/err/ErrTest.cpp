#include "lib/err/Err.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/LogCapture.h"

namespace {

TEST(ErrText, IsComputedOncePerNumberAndKeepsErrno)
{
   struct Case {
      int number;
      const char* expected;
   } cases[] = {
      {ENOENT, "No such file or directory"},
      {EACCES, "Permission denied"},
      {0, "Success"},
      {4242, "Unknown error 4242"},  // the generic text is cached like any other
   };
   for (const Case& c : cases) {
      errno = EINTR;
      const char* first = Err_ErrnoText(c.number);
      EXPECT_EQ(errno, EINTR) << c.number;
      EXPECT_STREQ(first, c.expected);
      EXPECT_EQ(Err_ErrnoText(c.number), first) << "same pointer for " << c.number;
      EXPECT_EQ(Err_TextToErrno(first), c.number);
   }
   errno = ENOSPC;
   EXPECT_STREQ(Err_CurrentErrnoText(), "No space left on device");
   EXPECT_EQ(errno, ENOSPC);
}

TEST(ErrText, CopyIsFoundByContentOnlyAndLogged)
{
   OvoLibTest::LogCapture& log = OvoLibTest::LogCapture::Get();
   const char* stored = Err_ErrnoText(EEXIST);
   std::string copy = stored;
   log.Clear();

   EXPECT_EQ(Err_TextToErrno(copy.c_str()), -1);
   EXPECT_EQ(Err_String2ErrnoDebug(copy.c_str()), EEXIST);
   std::vector<std::string> lines = log.Lines();
   ASSERT_EQ(lines.size(), 1u);
   EXPECT_NE(lines[0].find("Err_String2ErrnoDebug: errno 17, string \"File exists\" at "),
             std::string::npos);

   log.Clear();
   EXPECT_EQ(Err_String2ErrnoDebug(stored), EEXIST);
   EXPECT_TRUE(log.Lines().empty()) << "the stored pointer itself is not logged";
   EXPECT_EQ(Err_String2ErrnoDebug("not an error text"), -1);
   EXPECT_EQ(Err_TextToErrno("not an error text"), -1);
}

TEST(ErrText, RacingThreadsEndWithOneText)
{
   const int kNumber = 4343;
   std::vector<const char*> seen(8);
   std::vector<std::thread> threads;
   for (size_t i = 0; i < seen.size(); i++) {
      threads.emplace_back([&seen, i] { seen[i] = Err_ErrnoText(kNumber); });
   }
   for (std::thread& thread : threads) {
      thread.join();
   }
   for (const char* text : seen) {
      EXPECT_EQ(text, seen[0]);
   }
   EXPECT_EQ(Err_TextToErrno(seen[0]), kNumber);
}

TEST(ErrTextDeathTest, MinusOneIsAProgrammingError)
{
   EXPECT_DEATH(Err_ErrnoText(-1), "VERIFY .*Err.cpp");
}

} // namespace
