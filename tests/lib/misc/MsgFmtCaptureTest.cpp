#include "lib/misc/MsgFmtCapture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/err/Err.h"
#include "tests/support/LogCapture.h"

namespace {

struct Captured {
   bool ok = false;
   MsgFmt_Arg* args = nullptr;
   int count = 0;
   std::string error;
};

Captured Capture(const char* format, ...)
{
   Captured result;
   char* error = nullptr;
   va_list args;
   va_start(args, format);
   result.ok = MsgFmt_GetArgs(format, args, &result.args, &result.count, &error);
   va_end(args);
   if (error != nullptr) {
      result.error = error;
      free(error);
   }
   return result;
}

TEST(MsgFmtCapture, FailuresCarryTheirReason)
{
   struct Case {
      Captured captured;
      const char* error;
   } cases[] = {
      {Capture("%1$d %d", 1, 2), "MsgFmt_GetArgs: error in format string"},
      {Capture("%d %1$d", 1, 2), "MsgFmt_GetArgs: error in format string"},
      {Capture("%1$d %3$d", 1, 2, 3), "MsgFmt_GetArgs: gap in arguments at position 2"},
      {Capture("%1$d %1$s", 1, "x"),
       "MsgFmtGetArg1: incompatible specifiers for argument 1, old type 1, new type 6, pos "
       "\"1\", type \"s\""},
      {Capture("%n", nullptr), "MsgFmtGetArg1: %n not supported, pos \"1\", type \"n\""},
      {Capture("%Lf", 1.0), "MsgFmtGetArg1: %Lf not supported, pos \"1\", type \"Lf\""},
      {Capture("%*d", 1, 2), "MsgFmt_GetArgs: error in format string"},
      {Capture("%", 1), "MsgFmt_GetArgs: error in format string"},
      {Capture("%ld%", 1L), "MsgFmt_GetArgs: error in format string"},
      {Capture("%hhlld", 1), "MsgFmtGetArg1: bad specifier, status -2, pos \"1\", type \"hhlld\""},
   };
   for (const Case& c : cases) {
      EXPECT_FALSE(c.captured.ok) << c.error;
      EXPECT_EQ(c.captured.args, nullptr);
      EXPECT_EQ(c.captured.error, c.error);
   }
}

TEST(MsgFmtCapture, DecidesKindsAndCopiesStrings)
{
   int marker = 0;
   const wchar_t* wide = L"wide text";
   char text[] = "0123456789";
   Captured c = Capture("%%%d %lld %p %.2f %s %.3s %ls %c %zu", -5, 1LL << 40, &marker,
                        2.5, "str", text, wide, 'x', static_cast<size_t>(7));
   ASSERT_TRUE(c.ok) << c.error;
   ASSERT_EQ(c.count, 9);
   struct Expected {
      int32_t type;
   } expected[] = {{MSGFMT_ARG_INT32}, {MSGFMT_ARG_INT64},   {MSGFMT_ARG_PTR},
                   {MSGFMT_ARG_FLOAT64}, {MSGFMT_ARG_STRING8}, {MSGFMT_ARG_STRING8},
                   {MSGFMT_ARG_STRING32}, {MSGFMT_ARG_INT32}, {MSGFMT_ARG_INT64}};
   for (int i = 0; i < c.count; i++) {
      EXPECT_EQ(c.args[i].type, expected[i].type) << "position " << i + 1;
      EXPECT_EQ(c.args[i].precision, 0) << "precision is cleared";
   }
   EXPECT_EQ(c.args[0].v.signed32, -5);
   EXPECT_EQ(c.args[1].v.signed64, 1LL << 40);
   EXPECT_EQ(c.args[2].v.pointer, &marker);
   EXPECT_EQ(c.args[3].v.float64, 2.5);
   EXPECT_STREQ(c.args[4].v.string8, "str");
   EXPECT_STREQ(c.args[5].v.string8, "012");  // the precision bounds the copy
   EXPECT_NE(c.args[5].v.string8, text);
   EXPECT_EQ(wcscmp(c.args[6].v.string32, wide), 0);
   EXPECT_NE(c.args[6].v.string32, wide);
   EXPECT_EQ(c.args[8].v.signed64, 7);

   char* formatted = MsgFmt_Asprintf(nullptr, "%%%d %5$s %6$s", c.args, c.count);
   ASSERT_NE(formatted, nullptr);
   EXPECT_STREQ(formatted, "%-5 str 012");
   free(formatted);
   MsgFmt_FreeArgs(c.args, c.count);

   Captured none = Capture("100%% plain");
   ASSERT_TRUE(none.ok);
   EXPECT_EQ(none.count, 0);
   MsgFmt_FreeArgs(none.args, none.count);
}

TEST(MsgFmtCapture, ErrorTextsBecomeErrnoArguments)
{
   OvoLibTest::LogCapture& log = OvoLibTest::LogCapture::Get();
   const char* stored = Err_ErrnoText(ENOENT);
   std::string copy = stored;
   log.Clear();
   Captured c = Capture("%s %s %s", stored, copy.c_str(), "plain");
   ASSERT_TRUE(c.ok);
   EXPECT_EQ(c.args[0].type, MSGFMT_ARG_ERRNO);
   EXPECT_EQ(c.args[0].errorNumber, ENOENT);
   EXPECT_STREQ(c.args[0].v.string8, "No such file or directory");
   EXPECT_EQ(c.args[1].type, MSGFMT_ARG_ERRNO);
   EXPECT_EQ(c.args[1].errorNumber, ENOENT);
   EXPECT_EQ(c.args[2].type, MSGFMT_ARG_STRING8);
   bool logged = false;
   for (const std::string& line : log.Lines()) {
      logged |=
         line.rfind("MsgFmt_GetArgsWithBuf: failed to look up copied error string at ", 0) == 0;
   }
   EXPECT_TRUE(logged);
   MsgFmt_FreeArgs(c.args, c.count);
}

bool CaptureIntoBuffer(void* buffer, size_t* size, MsgFmt_Arg** args, int* count, char** error,
                       const char* format, ...)
{
   va_list list;
   va_start(list, format);
   bool ok = MsgFmt_GetArgsWithBuf(format, list, args, count, error, buffer, size);
   va_end(list);
   return ok;
}

TEST(MsgFmtCapture, CallerBufferHoldsArrayStringsAndErrors)
{
   alignas(MsgFmt_Arg) char buffer[512];
   size_t size = sizeof buffer;
   MsgFmt_Arg* args = nullptr;
   int count = 0;
   char* error = nullptr;
   ASSERT_TRUE(CaptureIntoBuffer(buffer, &size, &args, &count, &error, "%s %d", "abc", 4));
   EXPECT_EQ(static_cast<void*>(args), static_cast<void*>(buffer));
   ASSERT_EQ(count, 2);
   EXPECT_GE(args[0].v.string8, buffer);
   EXPECT_LT(args[0].v.string8, buffer + sizeof buffer);
   EXPECT_STREQ(args[0].v.string8, "abc");
   EXPECT_EQ(size, 4 * sizeof(MsgFmt_Arg) + 4);

   alignas(MsgFmt_Arg) char small[4 * sizeof(MsgFmt_Arg) + 60];
   size = sizeof small;
   std::string longText(100, 'x');
   ASSERT_FALSE(CaptureIntoBuffer(small, &size, &args, &count, &error, "%s", longText.c_str()));
   EXPECT_STREQ(error, "MsgFmt_GetArgs: out of memory");
   EXPECT_GE(error, small);
   EXPECT_LT(error, small + sizeof small);

   size = sizeof small;
   ASSERT_FALSE(CaptureIntoBuffer(small, &size, &args, &count, &error, "%9$d", 1));
   EXPECT_STREQ(error, "MsgFmtGetArg1: out of memory at arg 9");
}

TEST(MsgFmtParse, ReportsLiteralsAndDirectives)
{
   std::vector<std::string> pieces;
   auto literal = [](void* context, const char* text, unsigned int length) {
      static_cast<std::vector<std::string>*>(context)->push_back("L:" + std::string(text, length));
      return 0;
   };
   auto directive = [](void* context, const char* position, unsigned int positionLength,
                           const char* spec, unsigned int specLength) {
      static_cast<std::vector<std::string>*>(context)->push_back(
         "S:" + std::string(position, positionLength) + ":" + std::string(spec, specLength));
      return 0;
   };
   EXPECT_EQ(MsgFmt_Parse(literal, directive, &pieces, "a%%b%-5.2lsc%12d"), 0);
   std::vector<std::string> expected = {"L:a", "L:%b", "S:1:-5.2ls", "L:c", "S:2:12d"};
   EXPECT_EQ(pieces, expected);

   pieces.clear();
   EXPECT_EQ(MsgFmt_Parse(literal, directive, &pieces, "%2$s=%1$x"), 0);
   expected = {"S:2:s", "L:=", "S:1:x"};
   EXPECT_EQ(pieces, expected);

   auto stop = [](void*, const char*, unsigned int, const char*, unsigned int) { return -7; };
   EXPECT_EQ(MsgFmt_Parse(nullptr, stop, nullptr, "x%d"), -7);
}

TEST(MsgFmtParse, SplitsDirectives)
{
   struct Case {
      const char* position;
      const char* spec;
      int status;
      int flags;
      int width;
      int precision;
      char size;
      char conversion;
   } cases[] = {
      {"3", "-08.3lld", 0, MSGFMT_FLAG_MINUS | MSGFMT_FLAG_ZERO, 8, 3, MSGFMT_SIZE_64, 'd'},
      {"1", "I64u", 0, 0, -1, -1, MSGFMT_SIZE_64, 'u'},
      {"1", "I32d", 0, 0, -1, -1, MSGFMT_SIZE_NONE, 'd'},
      {"1", "Zu", 0, 0, -1, -1, 'z', 'u'},
      {"1", "hhx", 0, 0, -1, -1, MSGFMT_SIZE_CHAR, 'x'},
      {"1", "'+ #.f", 0, MSGFMT_FLAG_QUOTE | MSGFMT_FLAG_PLUS | MSGFMT_FLAG_SPACE | MSGFMT_FLAG_ALT,
       -1, 0, MSGFMT_SIZE_NONE, 'f'},
      {"0", "d", -2, 0, 0, 0, 0, 0},
      {"2147483648", "d", -2, 0, 0, 0, 0, 0},
      {"1", "ldd", -2, 0, 0, 0, 0, 0},
      {"1", "l", -2, 0, 0, 0, 0, 0},
   };
   for (const Case& c : cases) {
      int position, flags, width, precision;
      char size, conversion;
      int status = MsgFmt_ParseSpec(c.position, strlen(c.position), c.spec, strlen(c.spec),
                                    &position, &flags, &width, &precision, &size, &conversion);
      EXPECT_EQ(status, c.status) << c.spec;
      if (status == 0) {
         EXPECT_EQ(flags, c.flags) << c.spec;
         EXPECT_EQ(width, c.width) << c.spec;
         EXPECT_EQ(precision, c.precision) << c.spec;
         EXPECT_EQ(size, c.size) << c.spec;
         EXPECT_EQ(conversion, c.conversion) << c.spec;
      }
   }
}

} // namespace
