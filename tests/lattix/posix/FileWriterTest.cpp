/*
 * Exercises the file and console readers and writers handed out by the system factory, and looks
 * at the outcome through plain POSIX calls such as stat, read and fcntl. A typical test makes a
 * temporary directory, opens a writer or reader into a Ref, then compares the file's mode, its
 * text or the exception raised. The two replacement tests go through CheckReplacement, which has
 * OpenAsNobody give up root in a death-test child, since that step cannot be undone, and then
 * inspects the file the child left. NoUmask has to be alive before a file is created wherever
 * exact permission bits are compared.
 */
#include "lattix/posix/FileWriterPosix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "lattix/main/Exception.h"
#include "lattix/main/Reader.h"
#include "lattix/main/Writer.h"
#include "lattix/system/SystemFactory.h"
#include "tests/support/DeathTestDirectory.h"
#include "tests/support/TempDir.h"

namespace {

using Lattix::Ref;
using Lattix::Reader;
using Lattix::Writer;
using Lattix::System::GetSystemFactory;

// Permission bits "before the umask": the tests clear it.
class NoUmask {
public:
   // umask() returns the mask it replaces, so one call both clears it and yields the value to put
   // back. The mask belongs to the whole process; without the restore, later tests would create
   // files with no bits masked.
   NoUmask() : saved_(umask(0)) {}
   ~NoUmask() { umask(saved_); }

private:
   mode_t saved_;
};

mode_t ModeOf(const std::string& path)
{
   struct stat info;
   EXPECT_EQ(0, stat(path.c_str(), &info)) << path;
   // Drops the file type and the set-id and sticky bits: an st_mode of 0100644 gives 0644.
   return info.st_mode & 0777;
}

void WriteText(Writer* writer, const std::string& text)
{
   writer->Write(text.data(), static_cast<int32_t>(text.size()));
}

TEST(FileWriterTest, PermissionBitsFromModeText)
{
   NoUmask noUmask;
   OvoTest::TempDir temp;
   // The text is read as octal with or without a leading zero: "640" gives 0640, where decimal 640
   // would be 01200. Reading stops at the first character that is no digit, and empty text gives
   // the default 0644.
   struct Case {
      std::string modeText;
      mode_t expected;
   } cases[] = {{"", 0644}, {"0600", 0600}, {"640", 0640}, {"0755trailing", 0755}};
   // Gives the cases separate names, log0 to log3, so the mode seen is that of a newly created
   // file and not of one left by the case before.
   int index = 0;
   for (const Case& test : cases) {
      std::string path = temp.File("log" + std::to_string(index++));
      Ref<Writer> writer;
      GetSystemFactory()->OpenFileWriter(path, test.modeText, false, writer);
      EXPECT_EQ(test.expected, ModeOf(path)) << "'" << test.modeText << "'";
   }

   // The overload without mode text has to end at the same 0644 as empty text.
   Ref<Writer> unset;
   GetSystemFactory()->OpenFileWriter(temp.File("plain"), false, unset);
   EXPECT_EQ(0644u, ModeOf(temp.File("plain")));
}

TEST(FileWriterTest, ModeTextThatIsNotOctal)
{
   OvoTest::TempDir temp;
   Ref<Writer> writer;
   try {
      GetSystemFactory()->OpenFileWriter(temp.File("log"), "rw", false, writer);
      FAIL() << "no exception";
   } catch (const Lattix::InvalidArgumentException& error) {
      EXPECT_STREQ("Failed to parse log file mode 'rw' (must contain only octal digits)",
                   error.what());
   }
   // A failed open leaves the caller's reference null.
   EXPECT_TRUE(writer.IsNull());
}

TEST(FileWriterTest, TruncateOrAppend)
{
   OvoTest::TempDir temp;
   struct Case {
      bool append;
      std::string expected;
   } cases[] = {{false, "new"}, {true, "oldnew"}};
   for (const Case& test : cases) {
      // Writes "old" afresh for both cases; otherwise the append case would start from the "new"
      // left by the truncating one.
      std::string path = temp.Write("file", "old");
      Ref<Writer> writer;
      GetSystemFactory()->OpenFileWriter(path, test.append, writer);
      WriteText(writer.Get(), "new");
      writer->Flush();
      writer->Close();
      EXPECT_EQ(test.expected, OvoTest::TempDir::Read(path)) << test.append;
   }
}

TEST(FileWriterTest, FlushOnPipeReturnsQuietly)
{
   OvoTest::TempDir temp;
   std::string fifo = temp.File("fifo");
   ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
   // The reading end comes first: with O_NONBLOCK it opens at once although nobody writes yet, and
   // once it exists the writer's open need not wait for a reader.
   int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
   ASSERT_GE(reader, 0);
   Ref<Writer> writer;
   GetSystemFactory()->OpenFileWriter(fifo, true, writer);
   WriteText(writer.Get(), "ping");
   EXPECT_NO_THROW(writer->Flush());
   char buffer[8] = {};
   EXPECT_EQ(4, read(reader, buffer, sizeof buffer));
   close(reader);
}

TEST(FileWriterTest, OpenFailureNamesThePath)
{
   OvoTest::TempDir temp;
   Ref<Writer> writer;
   try {
      // The parent "no/such" is missing, so the file cannot be created either, even as root.
      GetSystemFactory()->OpenFileWriter(temp.File("no/such/dir"), false, writer);
      FAIL() << "no exception";
   } catch (const Lattix::FileIONotFoundException& error) {
      EXPECT_EQ(temp.File("no/such/dir"), error.GetPath());
   }
}

// Runs as an unprivileged user (root may write anything): 0 when the writer
// opened, 3 when permission was denied.
void OpenAsNobody(const std::string& directory, mode_t directoryMode, const std::string& path)
{
   // The user switched to below must be able to pass through this directory to reach the file.
   if (chmod(directory.c_str(), 0755) != 0) {
      _exit(1);
   }
   std::string parent = directory + "/parent";
   // The mode given to mkdir is filtered by the umask while chmod's is not, so the second call
   // fixes the exact bits.
   if (mkdir(parent.c_str(), directoryMode) != 0 || chmod(parent.c_str(), directoryMode) != 0) {
      _exit(1);
   }
   // The 0444 applies to later opens; this descriptor can still write the old text.
   int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0444);
   if (fd < 0 || write(fd, "old", 3) != 3 || close(fd) != 0) {
      _exit(1);
   }
   // The group goes first: once setuid has given up root, setgid would be refused.
   if (setgid(65534) != 0 || setuid(65534) != 0) {
      _exit(1);
   }
   try {
      Ref<Writer> writer;
      GetSystemFactory()->OpenFileWriter(path, "0600", false, writer);
      WriteText(writer.Get(), "new");
      writer->Close();
      _exit(0);
   } catch (const Lattix::FileIOPermissionDeniedException&) {
      _exit(3);
   }
}

struct ReplacementCase {
   mode_t directoryMode;
   int expectedExit;
   mode_t expectedMode;
   uint32_t expectedOwner;
   std::string expectedText;
};

// One death test per test body: the child runs the body again up to it.
void CheckReplacement(const ReplacementCase& test)
{
   if (geteuid() != 0) {
      GTEST_SKIP() << "needs root to switch to an unprivileged user";
   }
   // Stands before the death test so that the child, too, creates its files with a clear umask.
   NoUmask noUmask;
   // Parent and child must name the same directory, because the parent inspects the file the child
   // worked on.
   OvoTest::DeathTestDirectory temp;
   std::string path = temp.File("parent/ovo.log");
   EXPECT_EXIT(OpenAsNobody(temp.Path(), test.directoryMode, path),
               ::testing::ExitedWithCode(test.expectedExit), "");
   struct stat info;
   ASSERT_EQ(0, stat(path.c_str(), &info));
   EXPECT_EQ(test.expectedMode, info.st_mode & 0777);
   EXPECT_EQ(test.expectedOwner, info.st_uid);
   EXPECT_EQ(test.expectedText, OvoTest::TempDir::Read(path));
}

// Mode 0777 on the parent directory lets user 65534 remove root's 0444 file, so a new one owned by
// 65534 takes its place.
TEST(FileWriterTest, ReplacesFileItMayDeleteButNotWrite)
{
   // The new file keeps the mode that was asked for.
   CheckReplacement({0777, 0, 0600, 65534, "new"});
}

// With 0755 only root may change the directory's entries, so the old file stays with its text,
// mode and owner.
TEST(FileWriterTest, PermissionDeniedWhenFileCannotBeReplaced)
{
   CheckReplacement({0755, 3, 0444, 0, "old"});
}

TEST(FileReaderTest, ReadsToEndOfFile)
{
   OvoTest::TempDir temp;
   std::string path = temp.Write("in", "abc");
   Ref<Reader> reader;
   GetSystemFactory()->OpenFileReader(path, reader);
   char buffer[16];
   EXPECT_EQ(3, reader->Read(buffer, sizeof buffer));
   // Read adds no terminator, so the length is given here. The end of the file is reported as -1,
   // not 0.
   EXPECT_EQ("abc", std::string(buffer, 3));
   EXPECT_EQ(-1, reader->Read(buffer, sizeof buffer));
   reader->Close();

   Ref<Reader> missing;
   EXPECT_THROW(GetSystemFactory()->OpenFileReader(temp.File("missing"), missing),
                Lattix::FileIONotFoundException);
}

TEST(FileReaderTest, ClosingConsoleReaderKeepsStandardInput)
{
   Ref<Reader> console;
   GetSystemFactory()->CreateConsoleReader(console);
   console->Close();
   console = nullptr;
   // F_GETFD answers -1 on a closed descriptor, which makes it a check that closing and dropping
   // the reader left descriptor 0 open.
   EXPECT_NE(-1, fcntl(0, F_GETFD));
}

TEST(ConsoleWriterTest, WritesToStandardDescriptors)
{
   struct Case {
      bool error;
      int descriptor;
   } cases[] = {{false, 1}, {true, 2}};
   for (const Case& test : cases) {
      int pipeEnds[2];
      ASSERT_EQ(0, pipe(pipeEnds));
      // Keeps the real descriptor aside while the pipe stands in for it. No expectation is checked
      // until it is back, as failure text might otherwise land in the pipe.
      int saved = dup(test.descriptor);
      ASSERT_EQ(test.descriptor, dup2(pipeEnds[1], test.descriptor));
      Ref<Writer> writer;
      if (test.error) {
         GetSystemFactory()->CreateErrorWriter(writer);
      } else {
         GetSystemFactory()->CreateConsoleWriter(writer);
      }
      WriteText(writer.Get(), "hello");
      writer->Close();
      dup2(saved, test.descriptor);
      close(saved);
      // With this copy of the writing end closed as well, the read below would return 0 instead of
      // blocking if nothing had been written.
      close(pipeEnds[1]);
      char buffer[16] = {};
      EXPECT_EQ(5, read(pipeEnds[0], buffer, sizeof buffer));
      EXPECT_STREQ("hello", buffer);
      close(pipeEnds[0]);
      EXPECT_NE(-1, fcntl(test.descriptor, F_GETFD)) << "Close leaves the descriptor open";
   }
}

} // namespace
