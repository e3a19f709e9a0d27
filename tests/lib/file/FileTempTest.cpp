#include "lib/file/FileTemp.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/config/Preference.h"
#include "lib/file/File.h"
#include "tests/support/TempDir.h"

namespace {

std::string Take(char* text)
{
   std::string result = text != nullptr ? text : "(null)";
   free(text);
   return result;
}

std::string UserName()
{
   struct passwd* record = getpwuid(geteuid());
   return record != nullptr ? record->pw_name : "uid_" + std::to_string(geteuid());
}

mode_t ModeOf(const std::string& path)
{
   struct stat info;
   return lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

char* TakenThenFree(uint32_t, void* calls)
{
   return strdup((*static_cast<int*>(calls))++ == 0 ? "taken" : "free");
}

// Points TMPDIR at a fresh directory for the test and restores it afterwards.
class FileTempDirectory : public ::testing::Test {
protected:
   void SetUp() override
   {
      const char* previous = getenv("TMPDIR");
      hadTmpDir_ = previous != nullptr;
      previous_ = hadTmpDir_ ? previous : "";
      setenv("TMPDIR", base_.Path().c_str(), 1);
   }
   void TearDown() override
   {
      if (hadTmpDir_) {
         setenv("TMPDIR", previous_.c_str(), 1);
      } else {
         unsetenv("TMPDIR");
      }
   }

   OvoTest::TempDir base_;
   bool hadTmpDir_ = false;
   std::string previous_;
};

TEST_F(FileTempDirectory, SharedFormIsPrivateAndRemembered)
{
   std::string expected = base_.Path() + "/quandrel-" + UserName();
   EXPECT_EQ(Take(File_SafeTempDir(false)), expected);
   EXPECT_EQ(ModeOf(expected), 0700u);
   EXPECT_EQ(Take(File_SafeTempDir(false)), expected) << "cached";

   std::string perProcess = Take(FileGetTmpDir(false, true));
   std::string prefix = base_.Path() + "/quandrel-" + UserName() + "_" + std::to_string(getpid()) + "-";
   EXPECT_EQ(perProcess.rfind(prefix, 0), 0u) << perProcess << " is always numbered";
   EXPECT_EQ(ModeOf(perProcess), 0700u);
   EXPECT_EQ(Take(FileGetTmpDir(false, true)), perProcess);
}

TEST_F(FileTempDirectory, ADirectoryThatIsNotPrivateIsPassedOver)
{
   std::string shared = base_.Path() + "/quandrel-" + UserName();
   ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
   chmod(shared.c_str(), 0755);
   std::string numbered = shared + "-77";
   ASSERT_EQ(mkdir(numbered.c_str(), 0700), 0);
   EXPECT_EQ(Take(File_SafeTempDir(false)), numbered) << "an existing private one is reused";

   ASSERT_EQ(chmod(numbered.c_str(), 0777), 0);
   std::string created = Take(File_SafeTempDir(false));
   EXPECT_EQ(created.rfind(shared + "-", 0), 0u) << created;
   EXPECT_NE(created, numbered);
   EXPECT_EQ(ModeOf(created), 0700u);
}

TEST_F(FileTempDirectory, TemporaryFilesAreOddAndDirectoriesEven)
{
   struct Case {
      std::string tag;
      std::string directory;
      std::string prefix;
   } cases[] = {
      {"", base_.Path() + "/quandrel-" + UserName(), "quandrel"},
      {"log", base_.Path() + "/quandrel-" + UserName(), "log"},
      {base_.File("own") , base_.Path(), "own"},
   };
   for (const Case& c : cases) {
      char* path = nullptr;
      int descriptor = File_MakeTempEx(c.tag.empty() ? nullptr : c.tag.c_str(), &path);
      ASSERT_GE(descriptor, 0) << c.tag;
      close(descriptor);
      std::string made = Take(path);
      std::string start = c.directory + "/" + c.prefix;
      ASSERT_EQ(made.rfind(start, 0), 0u) << made;
      unsigned long number = std::stoul(made.substr(start.size()));
      EXPECT_EQ(number % 2, 1u) << made;
      EXPECT_EQ(ModeOf(made), 0600u) << made;
   }
   for (bool privateDirectory : {false, true}) {
      char* path = nullptr;
      std::string prefix = "d";
      EXPECT_EQ(File_MakeTempCore(base_.Path().c_str(), false, privateDirectory,
                                  FileTempNumberedName, &prefix[0], &path),
                0);
      std::string made = Take(path);
      EXPECT_EQ(std::stoul(made.substr(base_.Path().size() + 2)) % 2, 0u) << made;
      EXPECT_EQ(ModeOf(made), 0700u) << made;
   }
   // A private directory is always a new one: an existing one would be shared with its maker.
   ASSERT_EQ(mkdir(base_.File("taken").c_str(), 0700), 0);
   int calls = 0;
   char* fresh = nullptr;
   EXPECT_EQ(File_MakeTempCore(base_.Path().c_str(), false, true, TakenThenFree, &calls, &fresh), 0);
   EXPECT_EQ(Take(fresh), base_.File("free"));
   EXPECT_EQ(calls, 2);

   char* path = reinterpret_cast<char*>(1);
   errno = 0;
   EXPECT_EQ(File_MakeTempCore(nullptr, true, false, FileTempNumberedName, nullptr, &path), -1);
   EXPECT_EQ(errno, EFAULT);
   EXPECT_EQ(path, nullptr);
}

TEST(FileTempPreference, TmpDirectoryPreferenceComesFirst)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   // The preference store is read once per process: the scenario runs in a child of its own.
   EXPECT_EXIT(
      {
         OvoTest::TempDir layout;
         OvoTest::TempDir preferred;
         std::string system = layout.Write("config", "tmpDirectory = \"" + preferred.Path() + "\"\n");
         setenv("HOME", layout.Path().c_str(), 1);
         setenv("TMPDIR", layout.Path().c_str(), 1);
         Preference_SetSystemConfigPath(system.c_str());
         Preference_Init();
         std::string fromPreference = Take(File_SafeTempDir(true));
         bool ok = fromPreference == preferred.Path() + "/quandrel-" + UserName();
         _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(FileTempPrivacy, PrivateMeansOwnedWithMode0700)
{
   OvoTest::TempDir dir;
   struct Case {
      const char* name;
      mode_t mode;  // 0: not made beforehand
      bool isPrivate;
   } cases[] = {
      {"missing", 0, true}, {"exact", 0700, true}, {"setgid", 02700, true},
      {"group readable", 0750, false}, {"sticky", 01700, false},
   };
   for (const Case& c : cases) {
      std::string path = dir.File(c.name);
      if (c.mode != 0) {
         ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
         ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
      }
      EXPECT_EQ(FileEnsurePrivateDir(path.c_str(), geteuid()), c.isPrivate) << c.name;
   }
   std::string file = dir.Write("file", "");
   EXPECT_FALSE(FileEnsurePrivateDir(file.c_str(), geteuid()));
   EXPECT_FALSE(FileEnsurePrivateDir(dir.File("exact").c_str(), geteuid() + 1)) << "another owner";
   EXPECT_TRUE(FileDirWritableByUser(dir.Path().c_str()));
   EXPECT_FALSE(FileDirWritableByUser(file.c_str()));
}

} // namespace
