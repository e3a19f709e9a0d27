#include "lib/misc/Posix.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/TempDir.h"

namespace {

std::string RealPath(const std::string& path)
{
   char* real = realpath(path.c_str(), nullptr);
   std::string result = real != nullptr ? real : "";
   free(real);
   return result;
}

TEST(PosixSystemPaths, AreImportedStrictly)
{
   OvoTest::TempDir dir;
   std::string invalidDir = dir.File("bad\xff" "dir");
   ASSERT_EQ(mkdir(invalidDir.c_str(), 0755), 0);
   ASSERT_EQ(symlink("target\xff" "tail", dir.File("badlink").c_str()), 0);
   std::string longTarget(3000, 't');
   ASSERT_EQ(symlink(longTarget.c_str(), dir.File("longlink").c_str()), 0);
   // A link into the invalid directory: the argument is valid, what comes back is not.
   ASSERT_EQ(symlink(invalidDir.c_str(), dir.File("intobad").c_str()), 0);

   struct Case {
      const char* name;
      char* (*call)(const char*);
      std::string path;
      std::string expected;  // empty: fails with ERANGE
   } cases[] = {
      {"readlink of an invalid target", Posix_ReadLink, dir.File("badlink"), ""},
      {"realpath through a link to an invalid name", Posix_RealPath, dir.File("intobad"), ""},
      {"readlink longer than the first buffer", Posix_ReadLink, dir.File("longlink"), longTarget},
      {"realpath of a valid path", Posix_RealPath, dir.Path() + "/./", RealPath(dir.Path())},
   };
   for (const Case& c : cases) {
      errno = 0;
      char* result = c.call(c.path.c_str());
      if (c.expected.empty()) {
         EXPECT_EQ(result, nullptr) << c.name << ": " << (result != nullptr ? result : "");
         EXPECT_EQ(errno, ERANGE) << c.name;
      } else {
         ASSERT_NE(result, nullptr) << c.name;
         EXPECT_EQ(std::string(result), c.expected) << c.name;
      }
      free(result);
   }
}

TEST(PosixGetenv, KeepsItsTextUntilTheValueChangesTwice)
{
   setenv("OVO_POSIX_TEST", "one", 1);
   const char* first = Posix_Getenv("OVO_POSIX_TEST");
   ASSERT_NE(first, nullptr);
   EXPECT_STREQ(first, "one");
   EXPECT_EQ(Posix_Getenv("OVO_POSIX_TEST"), first) << "same pointer while unchanged";

   setenv("OVO_POSIX_TEST", "two", 1);
   const char* second = Posix_Getenv("OVO_POSIX_TEST");
   EXPECT_STREQ(second, "two");
   EXPECT_STREQ(first, "one") << "the previous text stays valid through one change";

   unsetenv("OVO_POSIX_TEST");
   EXPECT_EQ(Posix_Getenv("OVO_POSIX_TEST"), nullptr);
   setenv("OVO_POSIX_TEST", "\xff", 1);
   EXPECT_EQ(Posix_Getenv("OVO_POSIX_TEST"), nullptr) << "not convertible";
   unsetenv("OVO_POSIX_TEST");
}

TEST(PosixPasswordRecords, PackIntoTheCallersBuffer)
{
   struct passwd* system = getpwuid(geteuid());
   ASSERT_NE(system, nullptr);
   std::string name = system->pw_name;
   std::string home = system->pw_dir;

   struct Case {
      size_t size;
      int expected;
   } cases[] = {{4096, 0}, {3, ERANGE}};
   for (const Case& c : cases) {
      char buffer[4096];
      struct passwd record;
      struct passwd* result = nullptr;
      EXPECT_EQ(Posix_Getpwuid_r(geteuid(), &record, buffer, c.size, &result), c.expected);
      if (c.expected == 0) {
         ASSERT_EQ(result, &record);
         EXPECT_EQ(std::string(record.pw_name), name);
         EXPECT_EQ(std::string(record.pw_dir), home);
         EXPECT_GE(record.pw_name, buffer);
         EXPECT_LT(record.pw_name, buffer + sizeof buffer);
      } else {
         EXPECT_EQ(result, nullptr);
      }
   }
   struct passwd* record = Posix_Getpwnam(name.c_str());
   ASSERT_NE(record, nullptr);
   EXPECT_EQ(record->pw_uid, geteuid());
   EXPECT_EQ(Posix_Getpwuid(geteuid()), record) << "one static record";
}

} // namespace
