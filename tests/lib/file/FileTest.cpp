/*
 * Runs the File_ path, directory, copy and move calls against real temporary directories and
 * compares return values, errno, log text and what is left on disk. Several tests walk a table of
 * cases in order over one directory, so a case may rely on what an earlier one created. Strings
 * handed back by the library go through Take, which copies and frees them so that an expectation
 * can compare them inline. The move between file systems needs two different devices; ShmDir and
 * DeviceOf find out whether the machine offers them, and the test is skipped otherwise.
 */
#include "lib/file/File.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <linux/magic.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "lib/misc/Posix.h"
#include "lib/user/Msg.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace {

// Takes ownership of a malloc'ed string and frees it after copying. Null becomes "(null)", so a
// table can tell "no string" from an empty one; free accepts the null.
std::string Take(char* text)
{
   std::string result = text != nullptr ? text : "(null)";
   free(text);
   return result;
}

// Resolves every link in an existing path. When realpath fails, the result is the text "(null)"
// from Take, not an empty string.
std::string RealPath(const std::string& path)
{
   char* real = realpath(path.c_str(), nullptr);
   return Take(real);
}

TEST(FileDirectoryHierarchy, CreatesMissingLevelsAndStopsAtAFile)
{
   OvoLibTest::LogCapture& log = OvoLibTest::LogCapture::Get();
   OvoTest::TempDir dir;
   dir.Write("file", "x");
   mkdir(dir.File("have").c_str(), 0755);
   // The order of the cases matters. The first x/y/z creates three levels and reports x as the
   // topmost new one; the second finds them all and reports null. In the same way "have/new/"
   // meets the directory made two cases after "have" was set up, this time with a trailing slash.
   struct Case {
      std::string path;
      bool ok;
      int error;
      std::string topmost;      // "(null)" when nothing was created
      std::string failedPrefix;  // logged on failure
   } cases[] = {
      {dir.File("x/y/z"), true, 0, dir.File("x"), ""},
      {dir.File("have/new"), true, 0, dir.File("have/new"), ""},
      {dir.File("x/y/z"), true, 0, "(null)", ""},
      {dir.File("file/b/c"), false, ENOTDIR, "(null)", dir.File("file")},
      {dir.File("have/new/"), true, 0, "(null)", ""},
      {"", true, 0, "(null)", ""},
   };
   for (const Case& c : cases) {
      log.Clear();
      // The junk start value proves that the call sets the output in every case, also on failure.
      // If it were left alone, Take would read and free address 1.
      char* topmost = reinterpret_cast<char*>(1);
      errno = 0;
      bool ok = File_CreateDirectoryHierarchyEx(c.path.c_str(), 0755, &topmost);
      // Saved at once, because the expectations and string work below may change errno.
      int error = errno;
      EXPECT_EQ(ok, c.ok) << c.path;
      EXPECT_EQ(Take(topmost), c.topmost) << c.path;
      if (!c.ok) {
         EXPECT_EQ(error, c.error) << c.path;
         // 20 is ENOTDIR on Linux. For file/b/c the logged prefix is the existing regular file,
         // not the full path that was asked for.
         EXPECT_TRUE(log.Contains("FILE: File_CreateDirectoryHierarchyEx: Failure on '" +
                                  c.failedPrefix + "'. Error = 20\n"))
            << c.path;
      } else {
         // The empty path succeeds without naming a directory, so there is nothing to look up for
         // it.
         EXPECT_TRUE(c.path.empty() || File_IsDirectory(c.path.c_str())) << c.path;
      }
   }
}

TEST(FileUnlink, RemovesTheNameNotTheTargetOfALink)
{
   OvoTest::TempDir dir;
   std::string target = dir.Write("precious", "keep");
   std::string link = dir.File("planted");
   ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);

   EXPECT_EQ(File_Unlink(link.c_str()), 0);
   EXPECT_FALSE(File_IsSymLink(link.c_str()));
   EXPECT_EQ(OvoTest::TempDir::Read(target), "keep");

   // The two calls differ over a missing name: one returns ENOENT, the other treats it as done and
   // returns 0. The error comes back as the return value itself, not as -1.
   struct Case {
      int (*remove)(const char*);
      int expected;
   } cases[] = {{File_Unlink, ENOENT}, {File_UnlinkIfExists, 0}};
   for (const Case& c : cases) {
      errno = 0;
      EXPECT_EQ(c.remove(dir.File("missing").c_str()), c.expected);
   }
   // A null path is reported as EFAULT both in the return value and in errno.
   EXPECT_EQ(File_Unlink(nullptr), EFAULT);
   EXPECT_EQ(errno, EFAULT);
}

TEST(FileDeleteDirectoryTree, RemovesATreeWithoutFollowingLinks)
{
   OvoTest::TempDir dir;
   OvoTest::TempDir outside;
   std::string kept = outside.Write("kept", "data");
   ASSERT_TRUE(File_CreateDirectoryHierarchy(dir.File("root/a/b").c_str(), nullptr));
   dir.Write("root/a/b/file", "1");
   dir.Write("root/top", "2");
   // The link sits inside the tree but leads to a directory outside it. A deletion that descended
   // through it would remove "kept", which the last read of that file would show.
   ASSERT_EQ(symlink(outside.Path().c_str(), dir.File("root/a/dirlink").c_str()), 0);
   ASSERT_EQ(symlink(kept.c_str(), dir.File("root/filelink").c_str()), 0);

   // With true as second argument the contents go but root itself stays, now with zero entries;
   // the plain call afterwards removes root too.
   EXPECT_TRUE(FileDeleteDirectoryTree(dir.File("root").c_str(), true));
   EXPECT_TRUE(File_IsDirectory(dir.File("root").c_str())) << "contents only";
   // A null list pointer asks for the count alone, so there are no names to free.
   EXPECT_EQ(File_ListDirectory(dir.File("root").c_str(), nullptr), 0);
   EXPECT_TRUE(File_DeleteDirectoryTree(dir.File("root").c_str()));
   EXPECT_FALSE(File_Exists(dir.File("root").c_str()));
   EXPECT_EQ(OvoTest::TempDir::Read(kept), "data");

   // A tree that does not exist counts as deleted, even when its parent is missing as well.
   EXPECT_TRUE(File_DeleteDirectoryTree(dir.File("never/there").c_str()));
}

TEST(FileWalkDirectory, ReturnsEachNameOnceAndReplacesInvalidUtf8)
{
   OvoLibTest::LogCapture& log = OvoLibTest::LogCapture::Get();
   log.Clear();
   OvoTest::TempDir dir;
   dir.Write("plain", "");
   mkdir(dir.File("sub").c_str(), 0755);
   // Two different invalid names stand for the same replacement text: it comes back once.
   for (const char* raw : {"bad\xff", "bad\xfe"}) {
      // Linux accepts any byte but slash and NUL in a name, so these two invalid names really
      // exist on disk as separate files.
      int descriptor = open(dir.File(raw).c_str(), O_CREAT | O_WRONLY, 0600);
      ASSERT_GE(descriptor, 0);
      close(descriptor);
   }
   char** names = nullptr;
   int count = File_ListDirectory(dir.Path().c_str(), &names);
   // Four entries on disk give three names, since both bad ones collapse into one. This must be an
   // ASSERT: the frees below index exactly three elements.
   ASSERT_EQ(count, 3);
   // Directory order is not fixed, so the names are compared as a set. The set holds copies, which
   // lets the originals be freed before the comparison.
   std::set<std::string> found(names, names + count);
   free(names[0]);
   free(names[1]);
   free(names[2]);
   free(names);
   // EF BF BD is U+FFFD in UTF-8. The whole invalid name is replaced by three of them; the
   // readable "bad" is not kept.
   std::set<std::string> expected = {"plain", "sub", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"};
   EXPECT_EQ(found, expected);
   // The log shows the invalid byte in escaped form, as the four characters \xFF, so the line
   // itself stays valid text.
   EXPECT_TRUE(log.Contains("File_WalkDirectoryNext: file 'bad\\xFF' in directory '" +
                            dir.Path() + "' cannot be converted to UTF8\n"));

   EXPECT_EQ(File_ListDirectory(dir.File("missing").c_str(), &names), -1);
   EXPECT_EQ(errno, ENOENT);
   OvoTest::TempDir empty;
   // Starts as junk to show that an empty directory sets the list to null, leaving the caller
   // nothing to free.
   names = reinterpret_cast<char**>(1);
   EXPECT_EQ(File_ListDirectory(empty.Path().c_str(), &names), 0);
   EXPECT_EQ(names, nullptr);
}

TEST(FilePathStrings, SplitAndJoin)
{
   // File_GetPathName drops the slashes between directory and base, while File_SplitName keeps
   // them on the directory: "/a//b" gives "/a" from the first and "/a//" from the second. A
   // trailing slash means an empty base, and trimming "/" leaves an empty string.
   struct Case {
      const char* path;
      const char* directory;  // File_GetPathName
      const char* base;
      const char* splitDirectory;  // File_SplitName
      const char* trimmed;
   } cases[] = {
      {"/a/b/c", "/a/b", "c", "/a/b/", "/a/b/c"},
      {"/a//b", "/a", "b", "/a//", "/a//b"},
      {"/b", "", "b", "/", "/b"},
      {"b", "", "b", "", "b"},
      {"/a/b/", "/a/b", "", "/a/b/", "/a/b"},
      {"/", "", "", "/", ""},
   };
   for (const Case& c : cases) {
      char* directory = nullptr;
      char* base = nullptr;
      File_GetPathName(c.path, &directory, &base);
      EXPECT_EQ(Take(directory), c.directory) << c.path;
      EXPECT_EQ(Take(base), c.base) << c.path;
      char* volume = nullptr;
      File_SplitName(c.path, &volume, &directory, &base);
      EXPECT_EQ(Take(volume), "") << c.path;
      EXPECT_EQ(Take(directory), c.splitDirectory) << c.path;
      EXPECT_EQ(Take(File_TrimTrailingSlashes(c.path)), c.trimmed) << c.path;
      // Take has already freed the strings of the first call, so the variables could be reused.
      // This second base is not compared, only released.
      free(base);
   }
   // Slashes on either side of the joint are reduced to one, as "/a/" and "//b" become "/a/b".
   // Slashes inside the name, as in "b/c", stay.
   struct JoinCase {
      const char* directory;
      const char* name;
      const char* joined;
   } joins[] = {
      {"/a/", "//b", "/a/b"},
      {"/a", "b", "/a/b"},
      {"/", "b", "/b"},
      {"a", "b/c", "a/b/c"},
   };
   for (const JoinCase& c : joins) {
      EXPECT_EQ(Take(File_JoinPath(c.directory, c.name)), c.joined);
   }
}

TEST(FileFullPath, ResolvesLinksAndKeepsMissingParts)
{
   OvoTest::TempDir dir;
   // The temporary directory may itself be reached through a link, so the expected paths are built
   // on its resolved form.
   std::string real = RealPath(dir.Path());
   mkdir(dir.File("d").c_str(), 0755);
   ASSERT_EQ(symlink(dir.File("d").c_str(), dir.File("link").c_str()), 0);
   // Only the part that exists is resolved. In the second case link becomes d and the double slash
   // collapses, but "missing/x/../y" is kept as written, with its "..", because nothing there can
   // be looked up.
   struct Case {
      std::string path;
      std::string expected;
   } cases[] = {
      {dir.File("link"), real + "/d"},
      {dir.File("link//missing/x/../y"), real + "/d/missing/x/../y"},
      {dir.File("d/./"), real + "/d"},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(Take(File_FullPath(c.path.c_str())), c.expected) << c.path;
   }
   // With a null buffer glibc allocates the result, hence the free below. A null path to
   // File_FullPath stands for this same directory.
   char* cwd = getcwd(nullptr, 0);
   EXPECT_EQ(Take(File_FullPath(nullptr)), cwd);
   EXPECT_EQ(Take(File_Cwd(nullptr)), cwd);
   free(cwd);
}

TEST(FileCopyMoveReplace, MovesFilesAndKeepsPermissions)
{
   OvoTest::TempDir dir;
   std::string source = dir.Write("source", std::string(20000, 's'));
   std::string copy = dir.File("copy");
   EXPECT_TRUE(File_Copy(source.c_str(), copy.c_str(), false));
   EXPECT_EQ(OvoTest::TempDir::Read(copy), std::string(20000, 's'));

   // Empties the thread's messages so that the pending list holds only what the refused copy adds.
   Msg_Reset(false);
   EXPECT_FALSE(File_Copy(source.c_str(), copy.c_str(), false)) << "no overwrite";
   // Detaching hands the list to the test, which must free it. The text made from it is a separate
   // allocation, freed by Take.
   MsgList* pending = Msg_DetachPending(Msg_GetThreadState(true));
   char* text = MsgList_ToString(pending);
   EXPECT_EQ(Take(text), "Unable to create a new '" + copy +
                            "' file: The file already exists.\n\n");
   MsgList_Free(pending);
   EXPECT_TRUE(File_Exists(copy.c_str())) << "an existing destination is not removed";

   bool byRename = false;
   std::string moved = dir.File("moved");
   EXPECT_TRUE(File_Move(copy.c_str(), moved.c_str(), &byRename));
   // Source and destination share a directory, so a plain rename is enough.
   EXPECT_TRUE(byRename);
   EXPECT_FALSE(File_Exists(copy.c_str()));
   EXPECT_FALSE(File_Move(dir.File("none").c_str(), moved.c_str(), &byRename));

   std::string old = dir.Write("old", "old");
   // Both modes are set explicitly so the umask cannot affect them, and they differ so that the
   // check below can tell whose mode survived: the old file's 0640 with the new file's contents.
   chmod(old.c_str(), 0640);
   std::string fresh = dir.Write("new", "new");
   chmod(fresh.c_str(), 0600);
   EXPECT_TRUE(File_Replace(old.c_str(), fresh.c_str()));
   mode_t mode = 0;
   ASSERT_TRUE(File_Permissions(old.c_str(), &mode));
   EXPECT_EQ(mode & 07777, 0640u);
   EXPECT_EQ(OvoTest::TempDir::Read(old), "new");
   EXPECT_FALSE(File_Exists(fresh.c_str()));
   Msg_Reset(false);
}

// A directory on the memory file system, removed with its contents; empty when there is none.
class ShmDir {
public:
   // The path stays empty unless /dev/shm is a tmpfs and the directory could be made. mkdtemp
   // writes the chosen name over the X's, so the pattern has to be a writable array.
   ShmDir()
   {
      struct statfs info;
      char pattern[] = "/dev/shm/ovo-test-XXXXXX";
      if (statfs("/dev/shm", &info) == 0 && info.f_type == TMPFS_MAGIC &&
          mkdtemp(pattern) != nullptr) {
         path_ = pattern;
      }
   }
   ~ShmDir()
   {
      if (!path_.empty()) {
         // The error_code overload keeps a failed removal from throwing out of the destructor.
         std::error_code ignored;
         std::filesystem::remove_all(path_, ignored);
      }
   }
   // A copy would remove the same directory a second time, while the other object may still be
   // using it.
   ShmDir(const ShmDir&) = delete;
   ShmDir& operator=(const ShmDir&) = delete;

   const std::string& Path() const { return path_; }

private:
   std::string path_;
};

// Returns 0 when stat fails. Two failures therefore compare equal, which makes the caller skip
// instead of testing on unknown devices.
dev_t DeviceOf(const std::string& path)
{
   struct stat info;
   return stat(path.c_str(), &info) == 0 ? info.st_dev : 0;
}

TEST(FileCopyMoveReplace, MovesAcrossFileSystemsByCopyingThenRemoving)
{
   ShmDir shm;
   OvoTest::TempDir disk;
   if (shm.Path().empty()) {
      GTEST_SKIP() << "/dev/shm is not a tmpfs mount here";
   }
   // On one device a rename would succeed and byRename would come back true, so the copying path
   // would never run.
   if (DeviceOf(shm.Path()) == DeviceOf(disk.Path())) {
      GTEST_SKIP() << "the temporary directory is on the same file system as /dev/shm";
   }
   // The sizes surround the copy piece of 8192 bytes: nothing, one byte, exactly one piece, and
   // 20000, which is two pieces and 3616 bytes more. The old destination text is longer than its
   // replacement, so any tail left behind would show.
   struct Case {
      const char* name;
      std::string contents;
      bool destinationExists;
   } cases[] = {
      {"empty", "", false},
      {"one byte", "1", false},
      {"one copy piece", std::string(8192, 'p'), false},
      {"several pieces", std::string(20000, 's'), false},
      {"over an existing file", "new", true},
      {"empty over an existing file", "", true},
   };
   for (const Case& c : cases) {
      std::string source = shm.Path() + "/" + c.name;
      std::string destination = disk.File(c.name);
      OvoTest::TempDir::WriteFile(source, c.contents);
      if (c.destinationExists) {
         disk.Write(c.name, "older and longer contents");
      }
      // Both start with the wrong value, so the false and the zero errno checked below must come
      // from the call.
      bool byRename = true;
      errno = EINVAL;
      EXPECT_TRUE(File_Move(source.c_str(), destination.c_str(), &byRename)) << c.name;
      EXPECT_EQ(errno, 0) << c.name;
      EXPECT_FALSE(byRename) << c.name;
      EXPECT_FALSE(File_Exists(source.c_str())) << c.name;
      EXPECT_TRUE(File_Exists(destination.c_str())) << c.name;
      EXPECT_EQ(OvoTest::TempDir::Read(destination), c.contents) << c.name;
   }
   Msg_Reset(false);
}

TEST(FileSpace, AscendsToTheNearestExistingAncestorUnlessTold)
{
   OvoTest::TempDir dir;
   // Neither level exists, so the query has to climb two steps to the temporary directory. Passing
   // true forbids the climb and gives -1.
   std::string missing = dir.File("not/yet");
   EXPECT_GE(File_GetFreeSpace(missing.c_str(), false), 0);
   EXPECT_EQ(File_GetFreeSpace(missing.c_str(), true), -1);
   EXPECT_GT(File_GetCapacity(missing.c_str()), 0);
}

TEST(FileStatQueries, DescribeTypesAndTimes)
{
   OvoTest::TempDir dir;
   std::string file = dir.Write("f", "12345");
   ASSERT_EQ(symlink(file.c_str(), dir.File("l").c_str()), 0);
   FileStatInfo info;
   ASSERT_EQ(FileStat(file.c_str(), &info), 0);
   EXPECT_EQ(info.size, 5);
   EXPECT_EQ(info.type, FILE_TYPE_REGULAR);
   EXPECT_EQ(info.owner, geteuid());
   EXPECT_EQ(File_GetModificationTime(file.c_str()), info.modificationTime);
   // The null info pointer is accepted here; the result is the error number itself, whereas
   // File_GetModificationTime signals the same failure with -1.
   EXPECT_EQ(FileStat(dir.File("none").c_str(), nullptr), ENOENT);
   EXPECT_EQ(File_GetModificationTime(dir.File("none").c_str()), -1);
   EXPECT_TRUE(File_IsSymLink(dir.File("l").c_str()));
   EXPECT_FALSE(File_IsSymLink(file.c_str()));
   EXPECT_TRUE(File_IsFullPath("/x"));
   EXPECT_FALSE(File_IsFullPath("x"));
   EXPECT_FALSE(File_IsFullPath(nullptr));
   EXPECT_FALSE(File_HasKernelLocking(nullptr));
}

} // namespace
