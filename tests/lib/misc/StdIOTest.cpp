#include "lib/misc/StdIO.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"

namespace {

struct Line {
   StdIOResult result;
   std::string text;
   int error;
};

std::vector<Line> ReadAll(const std::string& contents, size_t maximum)
{
   OvoTest::TempDir dir;
   FILE* stream = fopen(dir.Write("lines", contents).c_str(), "r");
   std::vector<Line> lines;
   for (;;) {
      char* text = nullptr;
      size_t length = 0;
      errno = 0;
      StdIOResult result = StdIO_NextLine(stream, &text, maximum, &length);
      lines.push_back({result, result == StdIO_Success ? std::string(text, length) : "", errno});
      free(text);
      if (result != StdIO_Success) {
         break;
      }
   }
   fclose(stream);
   return lines;
}

TEST(StdIONextLine, SplitsAtEveryLineEnd)
{
   struct Case {
      std::string contents;
      std::vector<std::string> lines;
   } cases[] = {
      {"a\r\nb\rc", {"a", "b", "c"}},
      {"last without end", {"last without end"}},
      {"one\n\ntwo\n", {"one", "", "two"}},
      {"cr at end\r", {"cr at end"}},
      {"", {}},
      {std::string(1000, 'x') + "\n" + std::string(300000, 'y'),
       {std::string(1000, 'x'), std::string(300000, 'y')}},
   };
   for (const Case& c : cases) {
      std::vector<Line> lines = ReadAll(c.contents, 0);
      ASSERT_EQ(lines.size(), c.lines.size() + 1) << c.contents.substr(0, 20);
      for (size_t i = 0; i < c.lines.size(); i++) {
         EXPECT_EQ(lines[i].result, StdIO_Success);
         EXPECT_EQ(lines[i].text, c.lines[i]);
      }
      EXPECT_EQ(lines.back().result, StdIO_EOF);
   }
}

TEST(StdIONextLine, LinesMustBeShorterThanTheMaximum)
{
   std::vector<Line> lines = ReadAll("abc\nabcd\n", 4);
   ASSERT_EQ(lines.size(), 2u);
   EXPECT_EQ(lines[0].result, StdIO_Success);
   EXPECT_EQ(lines[0].text, "abc");
   EXPECT_EQ(lines[1].result, StdIO_Error);
   EXPECT_EQ(lines[1].error, E2BIG);
}

TEST(StdIONextLine, ReadErrorFails)
{
   OvoTest::TempDir dir;
   // A stream opened for writing only cannot be read.
   FILE* stream = fopen(dir.File("write-only").c_str(), "w");
   char* text = nullptr;
   EXPECT_EQ(StdIO_NextLine(stream, &text, 0, nullptr), StdIO_Error);
   EXPECT_EQ(text, nullptr);
   fclose(stream);
}

} // namespace
