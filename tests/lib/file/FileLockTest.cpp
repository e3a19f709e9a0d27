#include "lib/file/FileLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "lib/file/File.h"
#include "lib/file/FileLockInt.h"
#include "lib/user/Util.h"
#include "tests/support/ChildChecks.h"
#include "tests/support/ChildProgram.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace {

std::vector<std::string> Names(const std::string& directory, char letter)
{
   std::vector<std::string> result;
   char** names = nullptr;
   int count = File_ListDirectory(directory.c_str(), &names);
   for (int index = 0; index < count; index++) {
      if (names[index][0] == letter) {
         result.push_back(names[index]);
      }
      free(names[index]);
   }
   free(names);
   return result;
}

std::string OwnExecutionId()
{
   char* id = FileLockOwnExecutionID();
   std::string result = id;
   free(id);
   return result;
}

std::string StartTimeOf(const std::string& executionId)
{
   size_t dash = executionId.find('-');
   return executionId.substr(dash + 1, executionId.find('(') - dash - 1);
}

std::string Djb2(const std::string& text)
{
   uint32_t hash = 5381;
   for (unsigned char byte : text) {
      hash = hash * 33 + byte;
   }
   return std::to_string(hash);
}

// A member file written as another locker would have written it.
void WriteMember(const std::string& lockDirectory, const std::string& name, const std::string& text,
                 size_t size = 512)
{
   mkdir(lockDirectory.c_str(), 0777);
   std::string contents = text;
   size_t checksum = contents.find("@LC@");
   if (checksum != std::string::npos) {
      contents.replace(checksum, 4, FileLockDirChecksum(lockDirectory));
   }
   contents.resize(size, '\0');
   FILE* out = fopen((lockDirectory + "/" + name).c_str(), "wb");
   fwrite(contents.data(), 1, contents.size(), out);
   fclose(out);
}

std::string MemberText(const std::string& executionId, const std::string& ticket,
                       const std::string& type, const std::string& machine = FileLockOwnMachineID())
{
   return machine + " " + executionId + " " + ticket + " " + type + " " +
          StartTimeOf(executionId) + " lc=@LC@";
}

pid_t DeadPid()
{
   pid_t child = fork();
   if (child == 0) {
      _exit(0);
   }
   waitpid(child, nullptr, 0);
   return child;
}

int ExitCode(pid_t child)
{
   int status = 0;
   waitpid(child, &status, 0);
   return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

constexpr const char* kLockedPathVariable = "OVO_TEST_LOCKED_PATH";

// The processes of the case below, each this program again: they lock the
// file OVO_TEST_LOCKED_PATH names and speak on descriptors 3 and 4.
// A shared holder: says 'S' on 3 once it holds, lets go once 4 says so.
TEST(FileLockProcesses, DISABLED_SharedHolder)
{
   const char* path = getenv(kLockedPathVariable);
   ASSERT_NE(path, nullptr);
   int error = 0;
   FileLockHandle* lock = FileLock_Acquire(path, true, FILELOCK_NO_WAIT, &error, nullptr);
   ASSERT_NE(lock, nullptr) << error;
   char signal = 'S';
   char go = 0;
   EXPECT_EQ(write(3, &signal, 1), 1);
   EXPECT_EQ(read(4, &go, 1), 1);
   EXPECT_TRUE(FileLock_Release(lock, &error, nullptr)) << error;
}

// An exclusive one: waits for the lock, says 'X' on 3 once it holds it ('F'
// when it failed), and lets go.
TEST(FileLockProcesses, DISABLED_ExclusiveWaiter)
{
   const char* path = getenv(kLockedPathVariable);
   ASSERT_NE(path, nullptr);
   int error = 0;
   FileLockHandle* lock = FileLock_Acquire(path, false, FILELOCK_WAIT_FOREVER, &error, nullptr);
   char done = lock != nullptr ? 'X' : 'F';
   EXPECT_EQ(write(3, &done, 1), 1);
   ASSERT_NE(lock, nullptr) << error;
   EXPECT_TRUE(FileLock_Release(lock, &error, nullptr)) << error;
}

TEST(FileLockProcesses, SharedHoldersTogetherAndAnExclusiveOneWaits)
{
   OvoTest::TempDir dir;
   std::string path = dir.Write("data", "x");
   std::string lockDirectory = path + ".lck";
   int toParent[2];
   int toChild[2];
   int fromExclusive[2];
   ASSERT_EQ(pipe2(toParent, O_CLOEXEC), 0);
   ASSERT_EQ(pipe2(toChild, O_CLOEXEC), 0);
   ASSERT_EQ(pipe2(fromExclusive, O_CLOEXEC), 0);

   pid_t sharedHolder = OvoTest::ThisProgramRunning("FileLockProcesses.DISABLED_SharedHolder")
                           .Set(kLockedPathVariable, path)
                           .Descriptor(3, toParent[1])
                           .Descriptor(4, toChild[0])
                           .Start();
   ASSERT_GT(sharedHolder, 0);
   char signal = 0;
   ASSERT_EQ(read(toParent[0], &signal, 1), 1);

   int error = 0;
   FileLockHandle* shared = FileLock_Acquire(path.c_str(), true, FILELOCK_NO_WAIT, &error, nullptr);
   ASSERT_NE(shared, nullptr) << "two shared holders at once";
   EXPECT_EQ(FileLock_Acquire(path.c_str(), false, FILELOCK_NO_WAIT, &error, nullptr), nullptr);
   EXPECT_EQ(error, EAGAIN) << "a wait limit of 0 fails at once";

   pid_t exclusive = OvoTest::ThisProgramRunning("FileLockProcesses.DISABLED_ExclusiveWaiter")
                        .Set(kLockedPathVariable, path)
                        .Descriptor(3, fromExclusive[1])
                        .Start();
   ASSERT_GT(exclusive, 0);
   // The waiter publishes its member and then waits for both shared holders.
   auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
   while (Names(lockDirectory, 'M').size() < 3 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
   }
   ASSERT_EQ(Names(lockDirectory, 'M').size(), 3u);
   fcntl(fromExclusive[0], F_SETFL, O_NONBLOCK);
   char done = 0;
   EXPECT_EQ(read(fromExclusive[0], &done, 1), -1) << "the exclusive request is still waiting";

   EXPECT_TRUE(FileLock_Release(shared, &error, nullptr));
   char go = 'G';
   ASSERT_EQ(write(toChild[1], &go, 1), 1);
   EXPECT_EQ(ExitCode(sharedHolder), 0);
   fcntl(fromExclusive[0], F_SETFL, 0);
   ASSERT_EQ(read(fromExclusive[0], &done, 1), 1);
   EXPECT_EQ(done, 'X');
   EXPECT_EQ(ExitCode(exclusive), 0);
   EXPECT_FALSE(File_Exists(lockDirectory.c_str())) << "the last one out removes the directory";
   for (int* ends : {toParent, toChild, fromExclusive}) {
      close(ends[0]);
      close(ends[1]);
   }
}

TEST(FileLockMemberFile, Is512BytesEndingInTheLocationChecksum)
{
   OvoTest::TempDir dir;
   std::string path = dir.Write("data", "x");
   mode_t previousMask = umask(022);
   int error = 0;
   FileLockHandle* lock = FileLock_Acquire(path.c_str(), false, FILELOCK_NO_WAIT, &error, nullptr);
   ASSERT_NE(lock, nullptr);
   EXPECT_EQ(umask(previousMask), 022) << "the process umask is left alone";

   std::string lockDirectory = path + ".lck";
   struct stat info;
   ASSERT_EQ(stat(lockDirectory.c_str(), &info), 0);
   EXPECT_EQ(info.st_mode & 07777, 0777u) << "open to every user's lockers, whatever the umask";
   char** entries = nullptr;
   int count = File_ListDirectory(dir.Path().c_str(), &entries);
   Util_FreeStringList(entries, count);
   EXPECT_EQ(count, 2) << "the file and its lock directory; no staging directory is left";

   std::vector<std::string> members = Names(lockDirectory, 'M');
   ASSERT_EQ(members.size(), 1u);
   EXPECT_EQ(lockDirectory + "/" + members[0], FileLockMemberPath(lock));
   std::string contents = OvoTest::TempDir::Read(lockDirectory + "/" + members[0]);
   ASSERT_EQ(contents.size(), 512u);
   std::string text = contents.substr(0, contents.find('\0'));
   EXPECT_EQ(contents.find_first_not_of('\0', text.size()), std::string::npos);
   std::string executionId = OwnExecutionId();
   EXPECT_EQ(text, std::string(FileLockOwnMachineID()) + " " + executionId + " 1 X " +
                      StartTimeOf(executionId) + " lc=" + Djb2(lockDirectory));
   EXPECT_EQ(strlen(FileLockOwnMachineID()), 16u);

   EXPECT_TRUE(FileLock_Release(lock, &error, nullptr));
   EXPECT_FALSE(File_Exists(lockDirectory.c_str()));
}

// Other threads keep creating files while lock directories come and go: they must always see
// the process's own umask.
TEST(FileLockMemberFile, LockingLeavesTheUmaskOfOtherThreadsAlone)
{
   OvoTest::TempDir dir;
   std::string path = dir.Write("data", "x");
   mode_t previousMask = umask(022);
   std::atomic<bool> stop{false};
   std::atomic<int> wrongModes{0};
   std::thread creator([&] {
      for (int index = 0; !stop.load(); index++) {
         std::string file = dir.File("f" + std::to_string(index % 8));
         int descriptor = open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0666);
         struct stat info;
         if (descriptor >= 0 && fstat(descriptor, &info) == 0 && (info.st_mode & 0777) != 0644) {
            wrongModes++;
         }
         close(descriptor);
         unlink(file.c_str());
      }
   });
   for (int round = 0; round < 50; round++) {
      int error = 0;
      FileLockHandle* lock = FileLock_Acquire(path.c_str(), false, FILELOCK_NO_WAIT, &error, nullptr);
      ASSERT_NE(lock, nullptr);
      FileLock_Release(lock, &error, nullptr);
   }
   stop = true;
   creator.join();
   umask(previousMask);
   EXPECT_EQ(wrongModes.load(), 0);
}

TEST(FileLockMembers, ConflictsFollowTicketsAndTypes)
{
   OvoLibTest::LogCapture& log = OvoLibTest::LogCapture::Get();
   std::string own = OwnExecutionId();
   std::string dead = std::to_string(DeadPid()) + "-12345(gone)";
   std::string ownPid = own.substr(0, own.find('-'));
   std::string oldForm = std::string(FileLockOwnMachineID()) + " " + ownPid + " 1 X " +
                         StartTimeOf(own) + " lc=@LC@";
   std::string moved = MemberText(own, "1", "X");
   moved.replace(moved.find("@LC@"), 4, "1");
   struct Case {
      const char* name;
      std::string text;
      size_t size;
      bool readOnly;
      int expected;      // 0: acquired
      bool memberKept;
      std::string logged;  // a line that names the member, or empty
   } cases[] = {
      {"shared with shared", MemberText(own, "1", "S"), 512, true, 0, true, ""},
      {"exclusive with shared", MemberText(own, "1", "S"), 512, false, EAGAIN, true, ""},
      {"shared behind exclusive", MemberText(own, "1", "X"), 512, true, EAGAIN, true, ""},
      {"another machine is never removed", MemberText(dead, "1", "X", "OTHERMACHINE1234"), 512,
       false, EAGAIN, true, ""},
      {"a dead process", MemberText(dead, "1", "X"), 512, false, 0, false,
       "': invalid executionID " + dead + ".\n"},
      {"511 bytes", MemberText(own, "1", "X"), 511, false, 0, false,
       "FILE: FileLockMemberValues file '%': size 511, required size 512\n"},
      {"513 bytes", MemberText(own, "1", "X"), 513, false, 0, false,
       "FILE: FileLockMemberValues removing problematic lock file '%'\n"},
      {"four fields", "A " + own + " 1 X", 512, false, 0, false,
       "FILE: FileLockMemberValues M00001.lck argv[3]: 'X'\n"},
      {"an unknown type", MemberText(own, "1", "Q"), 512, false, 0, false,
       "FILE: FileLockMemberValues removing problematic lock file '%'\n"},
      {"a field without a value", MemberText(own, "1", "X") + " lc=", 512, false, 0, false, ""},
      {"the old form with a bare process id", oldForm, 512, false, EAGAIN, true, ""},
      {"an own member moved from elsewhere", moved, 512, false, 0, false,
       "': lock file has been moved.\n"},
   };
   for (const Case& c : cases) {
      OvoTest::TempDir dir;
      std::string path = dir.Write("data", "x");
      std::string lockDirectory = path + ".lck";
      WriteMember(lockDirectory, "M00001.lck", c.text, c.size);
      log.Clear();
      int error = -1;
      FileLockHandle* lock = FileLock_Acquire(path.c_str(), c.readOnly, FILELOCK_NO_WAIT, &error,
                                              nullptr);
      EXPECT_EQ(error, c.expected) << c.name;
      EXPECT_EQ(lock != nullptr, c.expected == 0) << c.name;
      EXPECT_EQ(File_Exists((lockDirectory + "/M00001.lck").c_str()), c.memberKept) << c.name;
      if (!c.logged.empty()) {
         std::string expected = c.logged;
         size_t placeholder = expected.find('%');
         if (placeholder != std::string::npos) {
            expected.replace(placeholder, 1, lockDirectory + "/M00001.lck");
         }
         bool found = false;
         for (const std::string& line : log.Lines()) {
            found |= line.size() >= expected.size() &&
                     line.compare(line.size() - expected.size(), expected.size(), expected) == 0;
         }
         EXPECT_TRUE(found) << c.name << ": " << expected;
      }
      if (lock != nullptr) {
         EXPECT_TRUE(FileLock_Release(lock, &error, nullptr)) << c.name;
      }
   }
}

// A clock that moves only when the lock code sleeps; every sleep is recorded.
struct FakeTime {
   static uint64_t now;
   static uint64_t step;  // added at every reading
   static std::vector<std::pair<uint64_t, uint32_t>> sleeps;  // (time, ms)
   static uint32_t fixedRandom;

   static uint64_t Now()
   {
      now += step;
      return now;
   }
   static void Sleep(uint32_t ms)
   {
      sleeps.emplace_back(now, ms);
      now += ms;
   }
   static uint32_t Random() { return fixedRandom; }
};
uint64_t FakeTime::now = 0;
uint64_t FakeTime::step = 0;
std::vector<std::pair<uint64_t, uint32_t>> FakeTime::sleeps;
uint32_t FakeTime::fixedRandom = 0;

class FileLockFakeTime : public ::testing::Test {
protected:
   void SetUp() override
   {
      FakeTime::now = 5000000;
      FakeTime::step = 0;
      FakeTime::sleeps.clear();
   }
   void TearDown() override { FileLockSetHooks(nullptr); }
};

TEST_F(FileLockFakeTime, BackOffGrowsWithTheWaitUntilTheLimit)
{
   OvoLibTest::LogCapture& log = OvoLibTest::LogCapture::Get();
   OvoTest::TempDir dir;
   std::string path = dir.Write("data", "x");
   int error = 0;
   FileLockHandle* holder = FileLock_Acquire(path.c_str(), false, FILELOCK_NO_WAIT, &error, nullptr);
   ASSERT_NE(holder, nullptr);
   std::string holderMember = FileLockMemberPath(holder);

   static const FileLockHooks hooks = {FakeTime::Now, FakeTime::Sleep, nullptr};
   FileLockSetHooks(&hooks);
   uint64_t start = FakeTime::now;
   log.Clear();
   EXPECT_EQ(FileLock_Acquire(path.c_str(), false, 30000, &error, nullptr), nullptr);
   EXPECT_EQ(error, EAGAIN);
   ASSERT_FALSE(FakeTime::sleeps.empty());
   for (const auto& [when, ms] : FakeTime::sleeps) {
      uint64_t elapsed = when - start;
      uint32_t delay = elapsed <= 2000 ? 100 : elapsed >= 20000 ? 2000 : elapsed / 10;
      EXPECT_GE(ms, delay / 2) << "after " << elapsed << " ms";
      EXPECT_LE(ms, delay) << "after " << elapsed << " ms";
      EXPECT_LT(elapsed, 30000u);
   }
   EXPECT_GE(FakeTime::now - start, 30000u);
   EXPECT_TRUE(log.Contains("FILE: FileLockWaitForPossession timeout on '" + holderMember +
                            "' due to a local process '" + OwnExecutionId() + "'\n"));
   EXPECT_EQ(Names(path + ".lck", 'M').size(), 1u) << "the waiter's member is gone";
   FileLockSetHooks(nullptr);
   EXPECT_TRUE(FileLock_Release(holder, &error, nullptr));
}

TEST_F(FileLockFakeTime, NoProgressChoosingANumberEndsWithEbusyAfter8000ms)
{
   OvoLibTest::LogCapture& log = OvoLibTest::LogCapture::Get();
   OvoTest::TempDir dir;
   std::string path = dir.Write("data", "x");
   std::string lockDirectory = path + ".lck";
   // Every draw gives number 4660, whose member file already exists.
   FakeTime::fixedRandom = 0x1234u << 8;
   FakeTime::step = 1000;
   WriteMember(lockDirectory, "M04660.lck", MemberText(OwnExecutionId(), "1", "S"));
   static const FileLockHooks hooks = {FakeTime::Now, FakeTime::Sleep, FakeTime::Random};
   FileLockSetHooks(&hooks);
   log.Clear();
   int error = 0;
   EXPECT_EQ(FileLock_Acquire(path.c_str(), true, FILELOCK_WAIT_FOREVER, &error, nullptr), nullptr);
   EXPECT_EQ(error, EBUSY);
   EXPECT_TRUE(log.Contains("FILE: FileLockCreateEntryDirectory lack of progress on '" +
                            lockDirectory + "'\n"));
   EXPECT_TRUE(Names(lockDirectory, 'D').empty());
}

TEST_F(FileLockFakeTime, AnAbandonedEntryDirectoryIsClearedAfterAbout8s)
{
   OvoLibTest::LogCapture& log = OvoLibTest::LogCapture::Get();
   OvoTest::TempDir dir;
   std::string path = dir.Write("data", "x");
   std::string lockDirectory = path + ".lck";
   mkdir(lockDirectory.c_str(), 0777);
   mkdir((lockDirectory + "/D00077.lck").c_str(), 0777);
   WriteMember(lockDirectory, "E00077.lck", "", 0);
   static const FileLockHooks hooks = {FakeTime::Now, FakeTime::Sleep, nullptr};
   FileLockSetHooks(&hooks);
   log.Clear();
   int error = 0;
   FileLockHandle* lock = FileLock_Acquire(path.c_str(), false, FILELOCK_NO_WAIT, &error, nullptr);
   ASSERT_NE(lock, nullptr);
   // Seen on 41 passes before it counts as stale, removed on the next, then one more pass.
   EXPECT_EQ(FakeTime::sleeps.size(), 42u);
   EXPECT_TRUE(log.Contains("FILE: FileLockScanner discarding D00077.lck data from '" +
                            lockDirectory + "'.\n"));
   EXPECT_TRUE(Names(lockDirectory, 'D').empty());
   EXPECT_TRUE(Names(lockDirectory, 'E').empty());
   EXPECT_TRUE(FileLock_Release(lock, &error, nullptr));
}

// Another locker of this process that chose its number alongside ours: while our number scan
// runs it is still writing its entry file, so both take ticket 1; it publishes its member when
// our possession scan first sleeps.
struct RivalLocker {
   static std::string lockDirectory;
   static std::string number;

   static void Prepare(const std::string& directory, const std::string& rivalNumber)
   {
      lockDirectory = directory;
      number = rivalNumber;
      mkdir(lockDirectory.c_str(), 0777);
      mkdir((lockDirectory + "/D" + number + ".lck").c_str(), 0777);
      WriteMember(lockDirectory, "E" + number + ".lck", MemberText(OwnExecutionId(), "1", "X"));
   }
   static void PublishOnSleep(uint32_t ms)
   {
      std::string entryDirectory = lockDirectory + "/D" + number + ".lck";
      if (File_IsDirectory(entryDirectory.c_str())) {
         rename((lockDirectory + "/E" + number + ".lck").c_str(),
                (lockDirectory + "/M" + number + ".lck").c_str());
         rmdir(entryDirectory.c_str());
      }
      FakeTime::Sleep(ms);
   }
};
std::string RivalLocker::lockDirectory;
std::string RivalLocker::number;

TEST_F(FileLockFakeTime, EqualTicketsAreOrderedByMemberName)
{
   // Our member is always M00500.
   FakeTime::fixedRandom = 500u << 8;
   static const FileLockHooks hooks = {FakeTime::Now, RivalLocker::PublishOnSleep,
                                       FakeTime::Random};
   struct Case {
      const char* rivalNumber;
      int expected;  // 0: acquired
   } cases[] = {
      {"00100", EAGAIN},  // M00100 is ahead of M00500
      {"00900", 0},       // M00900 is behind
   };
   for (const Case& c : cases) {
      OvoTest::TempDir dir;
      std::string path = dir.Write("data", "x");
      std::string lockDirectory = path + ".lck";
      RivalLocker::Prepare(lockDirectory, c.rivalNumber);
      FakeTime::sleeps.clear();
      FileLockSetHooks(&hooks);
      int error = -1;
      FileLockHandle* lock = FileLock_Acquire(path.c_str(), false, FILELOCK_NO_WAIT, &error,
                                              nullptr);
      FileLockSetHooks(nullptr);
      EXPECT_FALSE(FakeTime::sleeps.empty()) << c.rivalNumber << ": the rival published late";
      std::string rivalMember = lockDirectory + "/M" + c.rivalNumber + ".lck";
      EXPECT_TRUE(File_Exists(rivalMember.c_str())) << c.rivalNumber;
      EXPECT_EQ(File_Exists((lockDirectory + "/M00500.lck").c_str()), c.expected == 0)
         << c.rivalNumber;
      EXPECT_EQ(error, c.expected) << c.rivalNumber;
      EXPECT_EQ(lock != nullptr, c.expected == 0) << c.rivalNumber;
      if (lock != nullptr) {
         std::string member = OvoTest::TempDir::Read(FileLockMemberPath(lock));
         EXPECT_NE(member.find(" 1 X "), std::string::npos) << "our ticket is 1 as well";
         EXPECT_TRUE(FileLock_Release(lock, &error, nullptr));
      }
   }
}

TEST(FileLockExecutionID, TellsLiveProcessesFromDeadOnes)
{
   std::string own = OwnExecutionId();
   std::string pid = std::to_string(getpid());
   EXPECT_EQ(own.rfind(pid + "-", 0), 0u) << own;
   EXPECT_EQ(own.back(), ')');
   struct Case {
      std::string id;
      bool valid;
   } cases[] = {
      {own, true},
      {pid + "-1", false},  // the pid was reused by a process started at another time
      {pid, true},          // no start time to compare
      {std::to_string(DeadPid()) + "-0", false},
      {"garbage", true},    // assumed valid, with a warning
   };
   for (const Case& c : cases) {
      EXPECT_EQ(FileLockValidExecutionID(c.id.c_str()), c.valid) << c.id;
   }
   EXPECT_TRUE(FileLockDescribeProcess(DeadPid()).empty());
}

std::string RealTmp()
{
   char* real = realpath("/tmp", nullptr);
   std::string result = real;
   free(real);
   return result;
}

TEST(FileLockNames, NormalisedPathsAndMemberNames)
{
   struct Case {
      const char* path;
      std::string expected;
   } cases[] = {{"name", "./name"}, {"/name", "/name"}, {"/tmp//x", RealTmp() + "/x"}};
   for (const Case& c : cases) {
      EXPECT_EQ(FileLockNormalisePath(c.path), c.expected) << c.path;
   }
   struct NameCase {
      const char* name;
      bool member;
   } names[] = {{"M00001.lck", true},  {"D12345.lck", true}, {"E99999.lck", true},
                {"X00001.lck", false}, {"M0001.lck", false}, {"M00001.lcx", false},
                {"M0000a.lck", false}};
   for (const NameCase& c : names) {
      EXPECT_EQ(FileLockIsMemberName(c.name), c.member) << c.name;
   }
}

// Run by a user who may not write to the directory; root may write anywhere, so
// as root the child becomes an unprivileged user first.
void AcquireWhereNoFileCanBeCreated()
{
   OvoTest::ChildChecks checks;
   if (geteuid() == 0) {
      struct passwd* nobody = getpwnam("nobody");
      uid_t uid = nobody != nullptr ? nobody->pw_uid : 65534;
      gid_t gid = nobody != nullptr ? nobody->pw_gid : 65534;
      bool dropped = setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 &&
                     setresuid(uid, uid, uid) == 0;
      checks.True("dropped to an unprivileged user", dropped && geteuid() == uid);
      if (!dropped) {
         checks.Exit();
      }
   }
   OvoTest::TempDir dir;
   std::string path = dir.Write("data", "x");
   chmod(dir.Path().c_str(), 0555);
   checks.True("no file can be created",
               open(dir.File("probe").c_str(), O_CREAT | O_WRONLY, 0600) < 0 && errno == EACCES);
   int error = 0;
   FileLockHandle* lock = FileLock_Acquire(path.c_str(), true, FILELOCK_NO_WAIT, &error, nullptr);
   checks.True("shared lock taken", lock != nullptr);
   if (lock != nullptr) {
      checks.True("without a member file", FileLockMemberPath(lock) == nullptr);
      checks.True("released", FileLock_Release(lock, &error, nullptr));
   }
   error = 0;
   checks.True("exclusive lock refused",
               FileLock_Acquire(path.c_str(), false, FILELOCK_NO_WAIT, &error, nullptr) == nullptr);
   checks.Equal("error of the exclusive lock", std::to_string(EACCES), std::to_string(error));
   chmod(dir.Path().c_str(), 0755);
   checks.Exit();
}

TEST(FileLockImplicitShared, SucceedsWithoutFilesWhereNoneCanBeCreated)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_EXIT(AcquireWhereNoFileCanBeCreated(), ::testing::ExitedWithCode(0), "");
}

} // namespace
