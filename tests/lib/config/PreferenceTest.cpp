#include "lib/config/Preference.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/log/LogFacility.h"
#include "tests/support/TempDir.h"

// The store is created once per process, so each scenario runs in a child process of its own.

namespace {

std::vector<std::string> gLog;

void Collect(int, const char* line)
{
   gLog.emplace_back(line);
}

bool Expect(bool condition, const std::string& what)
{
   if (!condition) {
      fprintf(stderr, "check failed: %s\n", what.c_str());
   }
   return condition;
}

// System configuration, home directory and library directory inside one temporary directory.
struct Layout {
   OvoTest::TempDir dir;
   std::string home = dir.Path() + "/home";
   std::string libdir = dir.Path() + "/lib";

   Layout()
   {
      std::filesystem::create_directories(home + "/.quandrel");
      std::filesystem::create_directories(libdir);
   }
   std::string System() const { return dir.File("system.conf"); }
   void Enter() const
   {
      setenv("HOME", home.c_str(), 1);
      Preference_SetSystemConfigPath(System().c_str());
      LogFacility_CreateCustomOutput(Collect, LOG_LEVEL_INFO);
   }
};

std::string Get(const char* name)
{
   char* value = Preference_GetString("unset", name);
   std::string result = value != nullptr ? value : "(null)";
   free(value);
   return result;
}

bool Logged(const std::string& line)
{
   for (const std::string& entry : gLog) {
      if (entry == line) {
         return true;
      }
   }
   return false;
}

bool FilesAreSearchedInOrderOfPrecedence()
{
   Layout layout;
   // Name kN is defined in the files from precedence N on.
   struct File {
      std::string path;
      int rank;
   } files[] = {
      {layout.libdir + "/settings", 0},
      {layout.home + "/.quandrel/preferences", 1},
      {layout.home + "/.quandrel/config", 2},
      {layout.System(), 3},
      {layout.libdir + "/config", 4},
   };
   for (const File& file : files) {
      std::string contents = file.rank == 3 ? "libdir = \"" + layout.libdir + "\"\n" : "";
      for (int name = 0; name <= file.rank; name++) {
         contents += "k" + std::to_string(name) + " = from" +
                     std::to_string(file.rank) + "\n";
      }
      FILE* out = fopen(file.path.c_str(), "w");
      fputs(contents.c_str(), out);
      fclose(out);
   }
   layout.Enter();
   Preference_Init();
   bool ok = true;
   for (int name = 0; name <= 4; name++) {
      std::string key = "k" + std::to_string(name);
      ok &= Expect(Get(key.c_str()) == "from" + std::to_string(name), key);
   }
   ok &= Expect(Get("nowhere") == "unset", "default");
   return ok;
}

TEST(PreferenceTest, FilesAreSearchedInOrderOfPrecedence)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_EXIT(
      _exit(FilesAreSearchedInOrderOfPrecedence() ? 0 : 1),
      ::testing::ExitedWithCode(0), "^$");
}

bool MissingFilesAreLoggedInLoadOrderUnderTheDefaultLibraryDirectory()
{
   Layout layout;
   FILE* out = fopen(layout.System().c_str(), "w");
   fputs("tls.protocols = \"tls1.2\"\n", out);
   fclose(out);
   layout.Enter();
   Preference_Init();
   std::vector<std::string> missing;
   for (const std::string& line : gLog) {
      if (line.rfind("PREF Optional preferences file not found at ", 0) == 0) {
         missing.push_back(line);
      }
   }
   std::string prefix = "PREF Optional preferences file not found at ";
   std::string suffix = ". Using default values.\n";
   std::vector<std::string> expected = {
      prefix + "/usr/lib/quandrel/settings" + suffix,
      prefix + "/usr/lib/quandrel/config" + suffix,
      prefix + layout.home + "/.quandrel/config" + suffix,
      prefix + layout.home + "/.quandrel/preferences" + suffix,
   };
   return Expect(missing == expected, "missing files in load order") &&
         Expect(Get("TLS.Protocols") == "tls1.2", "case-insensitive name");
}

TEST(PreferenceTest, MissingFilesAreLoggedInLoadOrderUnderTheDefaultLibraryDirectory)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_EXIT(
      _exit(MissingFilesAreLoggedInLoadOrderUnderTheDefaultLibraryDirectory() ? 0 : 1),
      ::testing::ExitedWithCode(0), "^$");
}

bool DuplicatesFailTheFileAndUserFilesCanBeDisabled()
{
   Layout layout;
   FILE* out = fopen(layout.System().c_str(), "w");
   fprintf(out, "libdir = \"%s\"\ndisableUserPreferences = TRUE\n", layout.libdir.c_str());
   fclose(out);
   std::string settings = layout.libdir + "/settings";
   out = fopen(settings.c_str(), "w");
   fputs("a = first\na = second\n", out);
   fclose(out);
   out = fopen((layout.home + "/.quandrel/preferences").c_str(), "w");
   fputs("b = user\n", out);
   fclose(out);
   layout.Enter();
   Preference_Init();
   bool ok = Expect(Logged("PREF Optional preferences file not found at " + settings +
                           ". Using default values.\n"), "duplicate fails the load");
   ok &= Expect(Get("a") == "first", "first value kept");
   ok &= Expect(Logged("PREF Disabling user preferences because disableUserPreferences "
                       "is set.\n"), "disabled");
   ok &= Expect(Get("b") == "unset", "user file not read");
   return ok;
}

TEST(PreferenceTest, DuplicatesFailTheFileAndUserFilesCanBeDisabled)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_EXIT(
      _exit(DuplicatesFailTheFileAndUserFilesCanBeDisabled() ? 0 : 1),
      ::testing::ExitedWithCode(0), "^$");
}

bool EarlyLookupsReturnTheDefaultItself()
{
   LogFacility_CreateCustomOutput(Collect, LOG_LEVEL_INFO);
   int32_t fallback = 5;
   bool ok = Expect(PreferenceGet(&fallback, DICT_INT32, "x") == &fallback, "same pointer");
   ok &= Expect(Logged("PREF early PreferenceGet(x), using default\n"), "logged");
   return ok;
}

TEST(PreferenceTest, EarlyLookupsReturnTheDefaultItself)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_EXIT(
      _exit(EarlyLookupsReturnTheDefaultItself() ? 0 : 1),
      ::testing::ExitedWithCode(0), "^$");
}

} // namespace
