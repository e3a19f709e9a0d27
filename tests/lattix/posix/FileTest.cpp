/*
 * Exercises path objects and file handles against real directories and files. Objects come from
 * the system factory, mostly through one helper, and a path need not exist to get one. Each test
 * builds its own temporary tree, runs table cases or a sequence of operations on it, and compares
 * results with the state on disk. Where results depend on the current directory, user or file
 * system, the test changes directory through a guard object, drops privileges in a separate
 * process, or works from shared memory. Many lookups answer a missing path with a value, whereas
 * wrong arguments and failed opens throw.
 */
#include "lattix/posix/FileImpl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "lattix/main/StaticInit.h"
#include "lattix/posix/FileHandleImpl.h"
#include "lattix/system/SystemFactory.h"
#include "tests/lattix/posix/OwnProcess.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/TempDir.h"

namespace {

using Lattix::Ref;
using Lattix::System::File;
using Lattix::System::FileHandle;
using Lattix::System::GetSystemFactory;

// The factory returns the object through its second argument; this wrapper allows calls to be
// chained on the result.
Ref<File> MakeFile(const std::string& path)
{
   Ref<File> file;
   GetSystemFactory()->CreateFile(path, file);
   return file;
}

// Keeps the order of the search results, so callers that compare whole lists sort the names first.
std::vector<std::string> Names(const std::vector<Ref<File>>& files)
{
   std::vector<std::string> names;
   for (const Ref<File>& file : files) {
      names.push_back(file->GetName());
   }
   return names;
}

// Keeps the process's current directory for the test's lifetime.
class CurrentDirectory {
public:
   // The old directory is stored before the change. EXPECT is used because the fatal ASSERT macros
   // need a return, which a constructor cannot have.
   explicit CurrentDirectory(const std::string& path)
   {
      char buffer[4096];
      saved_ = getcwd(buffer, sizeof buffer);
      EXPECT_EQ(0, chdir(path.c_str()));
   }
   ~CurrentDirectory() { EXPECT_EQ(0, chdir(saved_.c_str())); }

private:
   std::string saved_;
};

TEST(FileTest, PathParts)
{
   OvoTest::TempDir temp;
   // Declared after the temporary directory and therefore destroyed first: the process leaves the
   // directory before it is removed.
   CurrentDirectory inTemp(temp.Path());
   // Relative paths are expected to expand to the resolved directory, which differs from
   // temp.Path() if that leads through a symbolic link.
   std::string real = MakeFile(temp.Path())->GetRealPath();

   // The extension is what follows the last dot of the name, so "x.tar.gz" splits into "x.tar" and
   // "gz", and the dot in "/a/b.c/d" does not count. The directory of "/top" is "/", not empty.
   // The absolute flag describes the path as given: "data/x.cfg" stays relative although GetPath()
   // returns it expanded.
   struct Case {
      std::string path;
      std::string expectedPath;
      std::string directory;
      std::string name;
      std::string baseName;
      std::string extension;
      bool absolute;
   } cases[] = {
      {"data/x.cfg", real + "/data/x.cfg", real + "/data", "x.cfg", "x", "cfg", false},
      {"/a/b.c/d", "/a/b.c/d", "/a/b.c", "d", "d", "", true},
      {"/a/x.tar.gz", "/a/x.tar.gz", "/a", "x.tar.gz", "x.tar", "gz", true},
      {"/top", "/top", "/", "top", "top", "", true},
   };
   for (const Case& test : cases) {
      Ref<File> file = MakeFile(test.path);
      EXPECT_EQ(test.expectedPath, file->GetPath()) << test.path;
      EXPECT_EQ(test.directory, file->GetDirectory()) << test.path;
      EXPECT_EQ(test.name, file->GetName()) << test.path;
      EXPECT_EQ(test.baseName, file->GetBaseName()) << test.path;
      EXPECT_EQ(test.extension, file->GetExtension()) << test.path;
      EXPECT_EQ(test.absolute, file->IsAbsolute()) << test.path;
   }

   Ref<File> child;
   MakeFile("/")->GetChild("y", child);
   // The child path is the parent's path, a slash and the name, without merging slashes; hence "/"
   // and "y" give two.
   EXPECT_EQ("//y", child->GetPath());
}

TEST(FileTest, QuestionsAboutPaths)
{
   OvoTest::TempDir temp;
   std::string regular = temp.Write("f.txt", "12345");
   ASSERT_EQ(0, symlink(regular.c_str(), temp.File("link").c_str()));

   // A size of -2 marks a case whose size is not compared, since a directory's size depends on the
   // file system. -1 is the real answer for a missing path. The link reports 5, the size of its
   // target, while IsSymLink still looks at the link itself.
   struct Case {
      std::string path;
      bool exists;
      bool directory;
      bool symLink;
      int64_t size;
   } cases[] = {
      {regular, true, false, false, 5},
      {temp.Path(), true, true, false, -2},
      {temp.File("link"), true, false, true, 5},
      {temp.File("missing"), false, false, false, -1},
   };
   for (const Case& test : cases) {
      Ref<File> file = MakeFile(test.path);
      EXPECT_EQ(test.exists, file->Exists()) << test.path;
      EXPECT_EQ(test.directory, file->IsDirectory()) << test.path;
      EXPECT_EQ(test.symLink, file->IsSymLink()) << test.path;
      if (test.size != -2) {
         EXPECT_EQ(test.size, file->GetSize()) << test.path;
      }
   }
   // A missing file yields time zero instead of an exception.
   EXPECT_EQ(0, MakeFile(temp.File("missing"))->GetModificationTime().ToMicros());
}

TEST(FileTest, ListEntriesOfDirectory)
{
   OvoTest::TempDir temp;
   temp.Write("a", "");
   temp.Write("b", "");
   ASSERT_EQ(0, mkdir(temp.File("sub").c_str(), 0755));

   // The directory holds three entries. A limit of 2 cuts the list without an error, and 0 means
   // no entries rather than no limit.
   struct Case {
      uint64_t maxEntries;
      size_t expected;
   } cases[] = {{100, 3}, {2, 2}, {0, 0}};
   for (const Case& test : cases) {
      std::deque<Ref<File>> entries;
      std::shared_ptr<Lattix::SystemException> error;
      MakeFile(temp.Path())->ListEntries(test.maxEntries, entries, error);
      EXPECT_EQ(test.expected, entries.size()) << test.maxEntries;
      EXPECT_FALSE(error);
      for (const Ref<File>& entry : entries) {
         // Entries are built on the path the listing was asked for.
         EXPECT_EQ(temp.Path() + "/" + entry->GetName(), entry->GetPath());
      }
   }

   std::deque<Ref<File>> entries;
   std::shared_ptr<Lattix::SystemException> error;
   MakeFile(temp.Path())->ListEntries(10, entries, error);
   std::vector<std::string> names;
   for (const Ref<File>& entry : entries) {
      names.push_back(entry->GetName());
   }
   // Directory order is not defined, so names are sorted before the comparison.
   std::sort(names.begin(), names.end());
   EXPECT_EQ((std::vector<std::string>{"a", "b", "sub"}), names);
}

TEST(FileTest, SearchWithPatterns)
{
   OvoTest::TempDir temp;
   temp.Write("one.log", "");
   temp.Write("Two.LOG", "");
   temp.Write("three.txt", "");
   ASSERT_EQ(0, mkdir(temp.File("logs.d").c_str(), 0755));
   temp.Write("logs.d/four.log", "");

   // Matching ignores case unless SEARCH_CASE_SENSITIVE is given, which drops "Two.LOG". The
   // recursive flag adds "four.log" from the subdirectory. Several patterns act as alternatives,
   // and directories can match too: "logs*" finds "logs.d". The expected lists are in sorted
   // order, where capitals come first.
   struct Case {
      std::vector<std::string> patterns;
      uint32_t flags;
      uint64_t maxResults;
      std::vector<std::string> expected;
   } cases[] = {
      {{"*.log"}, 0, 100, {"Two.LOG", "one.log"}},
      {{"*.log"}, File::SEARCH_CASE_SENSITIVE, 100, {"one.log"}},
      {{"*.log"}, File::SEARCH_RECURSIVE, 100, {"Two.LOG", "four.log", "one.log"}},
      {{"*.txt", "logs*"}, 0, 100, {"logs.d", "three.txt"}},
      {{"*"}, File::SEARCH_DIRECTORIES_ONLY, 100, {"logs.d"}},
      {{"*.log"}, 0, 1, {}},
   };
   for (const Case& test : cases) {
      std::vector<Ref<File>> results;
      MakeFile(temp.Path())->Search(test.patterns, test.flags, test.maxResults, results);
      std::vector<std::string> names = Names(results);
      // With a limit of 1 either log file may be the one found, so just the count is checked.
      if (test.maxResults == 1) {
         EXPECT_EQ(1u, names.size());
         continue;
      }
      std::sort(names.begin(), names.end());
      EXPECT_EQ(test.expected, names) << test.patterns[0] << " flags " << test.flags;
   }

   std::vector<Ref<File>> results;
   MakeFile(temp.Path())->Search({"*"}, File::SEARCH_DIRECTORIES_FIRST, 100, results);
   // Four results: three files and "logs.d". The file inside it is absent because the search is
   // not recursive.
   ASSERT_EQ(4u, results.size());
   EXPECT_EQ("logs.d", results[0]->GetName());
}

// No patterns, an empty pattern and a starting point that is a regular file each throw, so a
// caller cannot mistake them for a search without matches.
TEST(FileTest, SearchRejectsBadArguments)
{
   OvoTest::TempDir temp;
   std::string regular = temp.Write("f", "");
   std::vector<Ref<File>> results;
   EXPECT_THROW(MakeFile(temp.Path())->Search({}, 0, 10, results),
                Lattix::InvalidArgumentException);
   EXPECT_THROW(MakeFile(temp.Path())->Search({""}, 0, 10, results),
                Lattix::InvalidArgumentException);
   EXPECT_THROW(MakeFile(regular)->Search({"*"}, 0, 10, results),
                Lattix::InvalidArgumentException);
}

TEST(FileTest, DirectoryAndFileOperationsRefuseTheOtherKind)
{
   OvoTest::TempDir temp;
   std::string regular = temp.Write("f", "");
   EXPECT_THROW(MakeFile(temp.Path())->Delete(), Lattix::InvalidArgumentException);
   EXPECT_THROW(MakeFile(regular)->DeleteEmptyDirectory(), Lattix::InvalidArgumentException);
   EXPECT_THROW(MakeFile(regular)->DeleteTree(), Lattix::InvalidArgumentException);
   // Succeeds only if the refused calls before it left the file in place.
   EXPECT_TRUE(MakeFile(regular)->Delete());
   EXPECT_FALSE(MakeFile(regular)->Exists());
}

TEST(FileTest, CreateMoveAndDeleteTree)
{
   OvoTest::TempDir temp;
   Ref<File> deep = MakeFile(temp.File("a/b/c"));
   // With a and a/b missing, the plain call returns false and does not throw. Passing true creates
   // the parents as well.
   EXPECT_FALSE(deep->CreateDirectory(false));
   EXPECT_TRUE(deep->CreateDirectory(true));
   EXPECT_TRUE(deep->IsDirectory());
   EXPECT_TRUE(deep->CreateDirectory(false)) << "an existing directory";

   Ref<File> temporary;
   deep->CreateTempFile(temporary);
   EXPECT_TRUE(temporary->Exists());
   EXPECT_EQ(deep->GetPath(), temporary->GetDirectory());

   // MoveTo changes the object along with the disk: path and name now refer to the target.
   EXPECT_TRUE(temporary->MoveTo(temp.File("moved")));
   EXPECT_EQ(temp.File("moved"), temporary->GetPath());
   EXPECT_EQ("moved", temporary->GetName());
   EXPECT_TRUE(temporary->Exists());

   // An empty new name keeps the present one, giving "moved.bak". A given name replaces it in the
   // same directory. Both are built on the resolved path, which is why the expected values use
   // GetRealPath().
   Ref<File> derived = temporary->DeriveFile("", "bak");
   EXPECT_EQ(temporary->GetRealPath() + ".bak", derived->GetPath());
   derived = temporary->DeriveFile("other", "txt");
   EXPECT_EQ(MakeFile(temp.Path())->GetRealPath() + "/other.txt", derived->GetPath());

   // The temporary file was moved out earlier, so the tree consists of the nested directories a, b
   // and c.
   EXPECT_TRUE(MakeFile(temp.File("a"))->DeleteTree());
   EXPECT_FALSE(MakeFile(temp.File("a"))->Exists());
}

TEST(FileTest, SymLinkReplacement)
{
   OvoTest::TempDir temp;
   Ref<File> target = MakeFile(temp.Write("target", "x"));
   // A regular file occupies the link's path: without the replace argument the call must refuse,
   // with it the file gives way to the link.
   std::string link = temp.Write("link", "in the way");
   EXPECT_FALSE(target->CreateSymLink(link, false));
   EXPECT_TRUE(target->CreateSymLink(link, true));
   EXPECT_TRUE(MakeFile(link)->IsSymLink());
}

TEST(FileTest, OwnerNameOrNumber)
{
   OvoTest::TempDir temp;
   std::string known = temp.Write("known", "");
   std::string unknown = temp.Write("unknown", "");
   if (geteuid() != 0) {
      GTEST_SKIP() << "changing a file's owner needs root";
   }
   ASSERT_EQ(0, chown(known.c_str(), 0, 0));
   // Relies on an id without an account, for which the owner is returned as the number in text
   // form.
   ASSERT_EQ(0, chown(unknown.c_str(), 54321, 0));
   EXPECT_EQ("root", MakeFile(known)->GetOwner());
   EXPECT_EQ("54321", MakeFile(unknown)->GetOwner());
   // Unlike size and modification time, the owner of a missing file has no substitute value and
   // throws.
   EXPECT_THROW(MakeFile(temp.File("missing"))->GetOwner(), Lattix::FileIONotFoundException);
}

TEST(FileHandleTest, WriteSeekReadTruncate)
{
   OvoTest::TempDir temp;
   Ref<FileHandle> handle;
   GetSystemFactory()->CreateFileHandle(temp.File("h"), handle);
   handle->Open(FileHandle::OPEN_CREATE_EMPTY, FileHandle::ACCESS_READ | FileHandle::ACCESS_WRITE);
   ASSERT_TRUE(handle->IsOpen());
   EXPECT_EQ(6u, handle->Write("abcdef", 6));
   EXPECT_EQ(6, handle->GetSize());
   // Writing left the position at 6, so a read needs the seek. From offset 2 four bytes remain,
   // and a 16-byte request returns "cdef".
   EXPECT_EQ(2, handle->Seek(2, FileHandle::SEEK_FROM_START));
   char buffer[16] = {};
   EXPECT_EQ(4u, handle->Read(buffer, sizeof buffer)) << "fewer at the end of the file";
   EXPECT_EQ("cdef", std::string(buffer, 4));
   EXPECT_TRUE(handle->Truncate(3));
   EXPECT_EQ(3, handle->GetSize());
   EXPECT_TRUE(handle->Sync());
   EXPECT_FALSE(handle->Close());
   EXPECT_FALSE(handle->IsOpen());

   struct stat info;
   ASSERT_EQ(0, stat(temp.File("h").c_str(), &info));
   // 0600 has no group or other bits, so clearing 022 changes nothing and the expected mode is
   // 0600: a new file belongs to its owner alone.
   EXPECT_EQ(0600 & ~022, info.st_mode & 0777);
}

TEST(FileHandleTest, OpenFailuresMapToFileExceptions)
{
   OvoTest::TempDir temp;
   std::string existing = temp.Write("existing", "");
   Ref<FileHandle> missing;
   GetSystemFactory()->CreateFileHandle(temp.File("missing"), missing);
   EXPECT_THROW(missing->Open(FileHandle::OPEN, FileHandle::ACCESS_READ),
                Lattix::FileIONotFoundException);
   Ref<FileHandle> exists;
   GetSystemFactory()->CreateFileHandle(existing, exists);
   // OPEN_CREATE_SAFE insists on making the file itself, so an existing one is an error and the
   // handle stays closed.
   EXPECT_THROW(exists->Open(FileHandle::OPEN_CREATE_SAFE, FileHandle::ACCESS_WRITE),
                Lattix::FileIOAlreadyExistsException);
   EXPECT_FALSE(exists->IsOpen());
}

// A directory on the shared-memory file system, so a move to the test's
// temporary directory on disk cannot be a rename.
class SharedMemoryDir {
public:
   // mkdtemp replaces the X characters in the pattern itself. On failure path_ stays empty, which
   // the test takes as its sign to skip.
   SharedMemoryDir()
   {
      std::string pattern = "/dev/shm/ovo-test-XXXXXX";
      if (mkdtemp(pattern.data()) != nullptr) {
         path_ = pattern;
      }
   }
   ~SharedMemoryDir()
   {
      // The error_code form reports failures without throwing, as a destructor must not throw.
      std::error_code ignored;
      std::filesystem::remove_all(path_, ignored);
   }
   const std::string& Path() const { return path_; }

private:
   std::string path_;
};

TEST(FileTest, MoveToAnotherFileSystemCopiesAndDeletes)
{
   SharedMemoryDir memory;
   if (memory.Path().empty()) {
      GTEST_SKIP() << "no /dev/shm";
   }
   OvoTest::TempDir disk;
   // Empty and filled files are moved in both ways. keepObject selects MoveToNew, which returns an
   // object for the target and leaves the old one naming the source; MoveTo redirects the object
   // itself. The 100000-byte file checks that a longer copy arrives whole.
   struct Case {
      const char* name;
      std::string contents;
      bool keepObject;
   } cases[] = {
      {"empty", "", false},
      {"empty-new", "", true},
      {"data", std::string(100000, 'd'), false},
      {"data-new", "some data\n", true},
   };
   for (const Case& test : cases) {
      SCOPED_TRACE(test.name);
      std::string source = memory.Path() + "/" + test.name;
      OvoTest::TempDir::WriteFile(source, test.contents);
      std::string target = disk.File(test.name);
      Ref<File> file = MakeFile(source);
      if (test.keepObject) {
         Ref<File> moved = file->MoveToNew(target);
         ASSERT_FALSE(moved.IsNull());
         EXPECT_EQ(target, moved->GetPath());
         EXPECT_EQ(source, file->GetPath());
      } else {
         ASSERT_TRUE(file->MoveTo(target));
         EXPECT_EQ(target, file->GetPath());
      }
      // The copy alone is not enough: the source has to be gone, as after a rename.
      EXPECT_FALSE(MakeFile(source)->Exists());
      EXPECT_EQ(test.contents, OvoTest::TempDir::Read(target));
   }
}

// A name directly under the root keeps the root as its directory.
TEST(FileTest, DeriveFileUnderTheRoot)
{
   OvoTest::TempDir other;
   // Moves the process away from the root, so a result resolved against the current directory
   // would differ from the expected path.
   CurrentDirectory elsewhere(other.Path());
   // Derived names build on the resolved path, so the table holds only where /tmp is not a
   // symbolic link.
   ASSERT_EQ("/tmp", MakeFile("/tmp")->GetRealPath());
   // The root contributes a single slash: "/y", not "//y". An empty name keeps "tmp" and adds the
   // extension, and an absolute new name replaces the directory too.
   struct Case {
      std::string newName;
      std::string newExtension;
      std::string expected;
   } cases[] = {
      {"y", "", "/y"},
      {"y", "txt", "/y.txt"},
      {"", "bak", "/tmp.bak"},
      {"/elsewhere/z", "", "/elsewhere/z"},
   };
   for (const Case& test : cases) {
      EXPECT_EQ(test.expected, MakeFile("/tmp")->DeriveFile(test.newName, test.newExtension)->GetPath())
         << test.newName << " " << test.newExtension;
   }
}

// A directory its user may enter but not read: when nothing was found the
// listing's error is thrown, otherwise it is dropped. In a child that is not
// the superuser, whom no permission stops.
TEST(FileTest, SearchOfADirectoryThatCannotBeListed)
{
   OvoTest::TempDir temp;
   // Lets the unprivileged child pass through the directory, which belongs to the user running the
   // test.
   ASSERT_EQ(0, chmod(temp.Path().c_str(), 0711));
   ASSERT_EQ(0, mkdir(temp.File("top").c_str(), 0755));
   temp.Write("top/one.log", "");
   std::string locked = temp.File("top/locked");
   // Mode 0311 has no read bit for anyone, so entering works but listing fails with EACCES.
   ASSERT_EQ(0, mkdir(locked.c_str(), 0311));
   std::string failure = OvoTest::RunInOwnProcess([&]() -> std::string {
      // The group is changed first, because after setuid the process would no longer have the
      // right to do it.
      if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
         return "cannot leave the superuser";
      }
      std::vector<Ref<File>> results;
      // The search meets the locked directory but also finds "one.log", so the listing error must
      // not surface.
      MakeFile(temp.File("top"))->Search({"*.log"}, File::SEARCH_RECURSIVE, 10, results);
      if (Names(results) != std::vector<std::string>{"one.log"}) {
         return "found " + std::to_string(results.size()) + " beside the locked directory";
      }
      try {
         std::vector<Ref<File>> none;
         // Here the locked directory is the starting point and nothing is found, so the same error
         // has to be thrown. An empty string returned to the parent means success.
         MakeFile(locked)->Search({"*.log"}, File::SEARCH_RECURSIVE, 10, none);
      } catch (const Lattix::SystemException& error) {
         return error.GetErrorCode() == EACCES ? "" : std::string("error ") + error.what();
      }
      return "no exception";
   });
   EXPECT_EQ("", failure);
}

// A child that cannot be examined is logged and skipped; the rest is still found.
TEST(FileTest, SearchWarnsOfABadChildPath)
{
   Lattix::SetStaticInitCompleted();  // the search logs on the default logger of a running process
   OvoTest::TempDir temp;
   temp.Write("one.log", "");
   std::string loop = temp.File("loop.log");
   // A link to itself can never be resolved: examining it fails with ELOOP, which is 40 on Linux.
   ASSERT_EQ(0, symlink(loop.c_str(), loop.c_str()));
   OvoTest::CapturedLog log;
   std::vector<Ref<File>> results;
   // The pattern does not match "loop.log", but the warning is still due, as the recursive search
   // examines that entry too.
   MakeFile(temp.Path())->Search({"one.*"}, File::SEARCH_RECURSIVE, 10, results);
   EXPECT_EQ((std::vector<std::string>{"one.log"}), Names(results));
   std::string text = log.Text();
   // The message is looked up only once the warning prefix with the component name is found.
   // Otherwise the expression yields npos and the check fails, so both parts are required.
   EXPECT_NE(std::string::npos,
             text.find(std::string(" warning ") + Lattix::Service::GetComponentName() + "[") != std::string::npos
                ? text.find("Ignoring bad search path '" + loop + "' : Too many levels of symbolic links (40)\n")
                : std::string::npos)
      << text;
}

} // namespace
