#include "lib/misc/UtilMisc.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "lib/log/LogFacility.h"
#include "tests/support/TempDir.h"

namespace {

std::string Take(char* text)
{
   if (text == nullptr) {
      return "(null)";
   }
   std::string result(text);
   free(text);
   return result;
}

TEST(UtilDerivePath, ReplacesNameOrExtension)
{
   struct Case {
      const char* path;
      const char* name;
      const char* extension;
      const char* expected;
   };
   const Case cases[] = {
      {"/d/a.txt", nullptr, "log", "/d/a.log"},
      {"/d/a.txt", "b", nullptr, "/d/b"},
      {"/d/a.txt", "/x/b", nullptr, "/x/b"},
      {"/d/a.txt", "b", "cfg", "/d/b.cfg"},
      {"a.txt", nullptr, "log", "a.log"},
      {"./a.txt", "b", nullptr, "b"},
      {"/d/archive.tar.gz", nullptr, "zip", "/d/archive.tar.zip"},
      {"/d/noext", nullptr, "log", "/d/noext.log"},
      {"/a.txt", nullptr, "log", "/a.log"},  // a file in the root stays absolute
      {"/d/a.txt", nullptr, nullptr, "(null)"},
      {nullptr, "b", nullptr, "(null)"},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(Take(Util_DerivePath(c.path, c.name, c.extension)), c.expected)
         << (c.path ? c.path : "null");
   }
}

TEST(UtilExpandString, ExpandsHomeAndVariables)
{
   setenv("HOME", "/home/u", 1);
   setenv("OVO_TEST_VALUE", "value", 1);
   unsetenv("PID");
   unsetenv("OVO_TEST_UNSET");
   std::string pid = std::to_string(getpid());
   struct Case {
      const char* name;
      std::string expected;
   };
   const Case cases[] = {
      {"~/x", "/home/u/x"},
      {"$PID.log", pid + ".log"},
      {"$pid", pid},
      {"$OVO_TEST_UNSET/x", "/x"},
      {"a$", "a$"},
      {"plain/path", "plain/path"},
      {"/p/$OVO_TEST_VALUE/q-$OVO_TEST_VALUE", "/p/value/q-value"},
      {"~", "/home/u"},
      {"~root/x", "/root/x"},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(Take(Util_ExpandString(c.name)), c.expected) << c.name;
   }
   unsetenv("OVO_TEST_VALUE");
}

// Runs the expansion in a child whose log lines reach stderr through an output of its own, so
// that the process-wide log set-up of the other tests stays as it was.
void ExpandAndPrintLog(const std::string& name)
{
   LogOutput* output = LogCustomOutput_New(
      "utilMiscTest", [](int, const char* line) { fprintf(stderr, "log: %s", line); },
      LOG_LEVEL_INFO);
   if (output == nullptr || !LogFacility_RegisterOutput(output)) {
      exit(2);
   }
   char* result = Util_ExpandString(name.c_str());
   fprintf(stderr, "result: %s\n", result == nullptr ? "(null)" : result);
   free(result);
   exit(0);
}

TEST(UtilExpandStringDeathTest, LogsWhatItCannotExpand)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   unsetenv("OVO_TEST_UNSET");
   EXPECT_EXIT(ExpandAndPrintLog("$OVO_TEST_UNSET/x"), testing::ExitedWithCode(0),
               "log: Environment variable 'OVO_TEST_UNSET' not defined in '\\$OVO_TEST_UNSET/x'."
               "\n.*result: /x\n");
   EXPECT_EXIT(ExpandAndPrintLog("~ovo-no-such-user/x"), testing::ExitedWithCode(0),
               "log: Could not get passwd for user 'ovo-no-such-user'.\n"
               ".*result: ~ovo-no-such-user/x\n");

   // At most 100 chunks: 50 pairs of "/" and "$b" still expand, one pair more does not.
   unsetenv("b");
   std::string name;
   for (int pair = 0; pair < 50; pair++) {
      name += "/$b";
   }
   EXPECT_EXIT(ExpandAndPrintLog(name), testing::ExitedWithCode(0),
               "result: " + std::string(50, '/') + "\n");
   name += "/$b";
   EXPECT_EXIT(ExpandAndPrintLog(name), testing::ExitedWithCode(0),
               "log: Util_ExpandString: Filename \".*\" has too many chunks.\n.*result: \\(null\\)");
}

TEST(UtilPath, AbsoluteAndCanonical)
{
   EXPECT_TRUE(Util_IsAbsolutePath("/a"));
   EXPECT_FALSE(Util_IsAbsolutePath("a/b"));
   EXPECT_FALSE(Util_IsAbsolutePath(nullptr));

   OvoTest::TempDir directory;
   directory.Write("file", "x");
   std::string canonical = Take(Util_GetCanonicalPath(directory.Path().c_str()));
   EXPECT_EQ(Take(Util_GetCanonicalPath((directory.Path() + "/./file").c_str())),
             canonical + "/file");
   EXPECT_EQ(Take(Util_GetCanonicalPath((directory.Path() + "/missing").c_str())), "(null)");
}

} // namespace
