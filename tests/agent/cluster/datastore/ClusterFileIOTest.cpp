/*
 * Drives ClusterFileIO against real files in a temporary directory and checks both the errno a
 * call returns and what ends up on disk. A test opens a path through the fixture's io, works
 * through the File it gets, and often reads the bytes back with TempDir, outside the class under
 * test. TestDebugTags supplies the fault tags that make reads and writes fail on demand. The
 * signal helpers share one process-wide counter: a test installs the handler first, then
 * interrupts a worker thread inside a system call and checks that the call still succeeds.
 */
#include "agent/cluster/datastore/ClusterFileIO.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "plexo/schema/Pandl/ivex.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/TempDir.h"
#include "tests/support/YoxThreadContext.h"
#include "tests/support/clusterfiles/SyscallGate.h"

namespace {

using Ivex::Cluster::ClusterFileIO;
using Lattix::Ref;

// The debug manager's tags as a test sets them.
class TestDebugTags : public ClusterFileIO::DebugTagSource {
public:
   // Registration is static and the destructor clears it for everyone, so two of these alive at
   // once do not nest: the first to go also switches off the other.
   TestDebugTags() { ClusterFileIO::SetDebugTagSource(this); }
   ~TestDebugTags() { ClusterFileIO::SetDebugTagSource(nullptr); }

   // A tag is on when its key exists, whatever the value. A null Ref under the key therefore means
   // enabled without data, a case the fault test uses.
   bool IsTagEnabled(const std::string& tag) override { return tags.count(tag) != 0; }
   void GetTagData(const std::string& tag, Ref<Ivex::DebugData>& out) override
   {
      // Looks up with find, because operator[] would insert the missing tag and so turn it on.
      auto found = tags.find(tag);
      out = found != tags.end() ? found->second : Ref<Ivex::DebugData>();
   }

   std::map<std::string, Ref<Ivex::DebugData>> tags;
};

class ClusterFileIOTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      OvoTest::CommonTestApp::Get();
      io = new ClusterFileIO;
   }

   Ref<ClusterFileIO> io;
   OvoTest::TempDir directory;
};

TEST_F(ClusterFileIOTest, APathIsOpenOnceAtATime)
{
   std::string path = directory.Write("protectedlist", "x");
   Ref<ClusterFileIO::File> first;
   ASSERT_EQ(0, io->OpenFile(path, O_RDWR, 0666, first));
   EXPECT_TRUE(io->IsOpen(path));
   OvoTest::CapturedLog log;
   Ref<ClusterFileIO::File> second;
   // The second open asks for read access only and is still refused: the rule goes by path, not by
   // access mode.
   EXPECT_EQ(EBUSY, io->OpenFile(path, O_RDONLY, 0, second));
   EXPECT_FALSE(second);
   EXPECT_NE(std::string::npos, log.Text().find("ClusterFileIO::OpenFile: " + path + " is already open"))
      << log.Text();
   EXPECT_EQ(0, first->Close());
   EXPECT_FALSE(io->IsOpen(path));
   EXPECT_EQ(0, io->OpenFile(path, O_RDONLY, 0, second));
}

TEST_F(ClusterFileIOTest, AFailedOpenLeavesThePathFree)
{
   std::string path = directory.File("host-1-hb");
   Ref<ClusterFileIO::File> file;
   EXPECT_EQ(ENOENT, io->OpenFile(path, O_RDWR, 0666, file));
   EXPECT_FALSE(io->IsOpen(path));
   EXPECT_EQ(0, io->OpenFile(path, O_RDWR | O_CREAT, 0666, file));
   struct stat status;
   ASSERT_EQ(0, file->Stat(status));
   EXPECT_TRUE(S_ISREG(status.st_mode));
}

// Reads and writes name their offset: none depends on, or moves, the
// descriptor's own offset, which another user of the file may share.
TEST_F(ClusterFileIOTest, ReadsAndWritesAtTheirOffsetMoveWholeBuffers)
{
   std::string path = directory.Write("poweron", std::string(30, 'a') + std::string(10, 'c'));
   Ref<ClusterFileIO::File> file;
   ASSERT_EQ(0, io->OpenFile(path, O_RDWR, 0, file));
   char buffer[100];
   int bytesRead = -1;
   // Both passes must return the same 40 bytes. A read that used and moved the descriptor's offset
   // would stand at the end of the file on the second pass and return 0.
   for (int again = 0; again < 2; ++again) {
      EXPECT_EQ(0, file->ReadAt(0, buffer, 100, bytesRead));
      EXPECT_EQ(40, bytesRead);
   }
   EXPECT_EQ(0, file->ReadAt(30, buffer, 100, bytesRead));
   EXPECT_EQ(std::string(10, 'c'), std::string(buffer, static_cast<size_t>(bytesRead)));
   EXPECT_EQ(0, file->ReadAt(40, buffer, 100, bytesRead));
   EXPECT_EQ(0, bytesRead);

   std::string text(70000, 'b');
   // Parks the offset at 5, which is neither the start of the file, the write's start at 10 nor
   // its end at 70010.
   ASSERT_EQ(5, lseek(file->GetDescriptor(), 5, SEEK_SET));
   EXPECT_EQ(0, file->WriteAt(10, text.data(), static_cast<int>(text.size())));
   EXPECT_EQ(0, file->Sync());
   EXPECT_EQ(5, lseek(file->GetDescriptor(), 0, SEEK_CUR)) << "the descriptor's offset is left alone";
   struct stat status;
   EXPECT_EQ(0, file->Stat(status));
   EXPECT_EQ(70010, status.st_size);
   EXPECT_EQ(0, io->Stat(path, status));
   EXPECT_EQ(70010, status.st_size);
   EXPECT_EQ(std::string(10, 'a') + text, OvoTest::TempDir::Read(path));
   // A range beyond the system's file offsets.
   EXPECT_EQ(EINVAL, file->WriteAt(UINT64_MAX - 1, "xy", 2));
   // Converted to a signed 64-bit off_t this offset would become -1, so it has to be refused
   // before the system call.
   EXPECT_EQ(EINVAL, file->ReadAt(UINT64_MAX, buffer, 1, bytesRead));
}

TEST_F(ClusterFileIOTest, AClosedFileFailsWithABadDescriptorAndClosesOnce)
{
   std::string path = directory.Write("file", "abc");
   Ref<ClusterFileIO::File> file;
   ASSERT_EQ(0, io->OpenFile(path, O_RDWR, 0, file));
   EXPECT_EQ(0, file->Close());
   // Open again through a second File: a second Close of the first must not free it.
   Ref<ClusterFileIO::File> again;
   ASSERT_EQ(0, io->OpenFile(path, O_RDWR, 0, again));
   // Repeating Close answers 0 and changes nothing. The kernel hands out the lowest free
   // descriptor number, so the second File may now own the number the first one had; closing that
   // number again would shut the wrong file.
   EXPECT_EQ(0, file->Close());
   EXPECT_TRUE(io->IsOpen(path));
   char buffer[4];
   int bytesRead = 0;
   struct stat status;
   EXPECT_EQ(EBADF, file->ReadAt(0, buffer, 4, bytesRead));
   EXPECT_EQ(EBADF, file->WriteAt(0, "x", 1));
   EXPECT_EQ(EBADF, file->Sync());
   EXPECT_EQ(EBADF, file->Stat(status));
}

TEST_F(ClusterFileIOTest, TheLastReferenceToAnOpenFileClosesIt)
{
   std::string path = directory.Write("file", "abc");
   Ref<ClusterFileIO::File> file;
   ASSERT_EQ(0, io->OpenFile(path, O_RDONLY, 0, file));
   int descriptor = file->GetDescriptor();
   file = nullptr;
   EXPECT_FALSE(io->IsOpen(path));
   // F_GETFD fails on a number that is not open, so the descriptor itself was closed, not just the
   // path released.
   EXPECT_EQ(-1, fcntl(descriptor, F_GETFD));
}

TEST_F(ClusterFileIOTest, PathOperationsAnswerTheirErrno)
{
   std::string dir = directory.File(".Palisor-HA");
   std::string renamed = directory.File("moved");
   EXPECT_EQ(0, io->Mkdir(dir, 0755));
   EXPECT_EQ(EEXIST, io->Mkdir(dir, 0755));
   std::string file = directory.Write("protectedlist_", "header");
   EXPECT_EQ(0, io->Rename(file, renamed));
   EXPECT_EQ(ENOENT, io->Rename(file, renamed));
   struct stat status;
   EXPECT_EQ(ENOENT, io->Stat(file, status));
   EXPECT_EQ(0, io->Unlink(renamed));
   EXPECT_EQ(ENOENT, io->Unlink(renamed));
   EXPECT_EQ(ENOTDIR, io->Mkdir(directory.Write("plain", "") + "/sub", 0755));
}

TEST_F(ClusterFileIOTest, FaultTagsFailReadsAndWritesWithTheNamedCode)
{
   OvoTest::StartApiTypes();
   // One tag setup, one read or write, and the outcome. The tag and the direction are independent,
   // so a row can enable the write tag and then read. The log line is used only when expected is 0
   // or more, so other rows leave it null.
   struct Case {
      const char* tag;
      bool write;
      const char* field;  // "read", "write", "" (neither) or null (the tag has no data)
      const char* name;
      int expected;       // -1: the I/O goes through
      const char* line;
   };
   // 28 and 5 are the Linux values of ENOSPC and EIO: the tag data carries the name as text, and
   // the call returns the number.
   const std::vector<Case> cases = {
      {"ClusterFileIO_WritesFail", true, "write", "ENOSPC", 28, "Returning error code 28 (ENOSPC) on file write"},
      {"ClusterFileIO_WritesFail", true, "write", "EIO", 5, "Returning error code 5 (EIO) on file write"},
      {"ClusterFileIO_ReadsFail", false, "read", "ENOSPC", 28, "Returning error code 28 (ENOSPC) on file read"},
      {"ClusterFileIO_ReadsFail", false, "read", "EIO", 5, "Returning error code 5 (EIO) on file read"},
      // Another errno's name does not fire.
      {"ClusterFileIO_WritesFail", true, "write", "EACCES", -1, nullptr},
      {"ClusterFileIO_ReadsFail", false, "read", "EROFS", -1, nullptr},
      // The tag enabled without data, without its field, or with the other field only.
      {"ClusterFileIO_WritesFail", true, nullptr, "", -1, nullptr},
      {"ClusterFileIO_ReadsFail", false, nullptr, "", -1, nullptr},
      {"ClusterFileIO_WritesFail", true, "", "", -1, nullptr},
      {"ClusterFileIO_ReadsFail", false, "write", "EIO", -1, nullptr},
      // A write tag leaves reads alone and the other way round.
      {"ClusterFileIO_WritesFail", false, "write", "EIO", -1, nullptr},
      {"ClusterFileIO_ReadsFail", true, "read", "EIO", -1, nullptr},
   };
   for (const Case& c : cases) {
      std::string what = std::string(c.tag) + " " + (c.field ? c.field : "(no data)") + "=" + c.name +
                         (c.write ? " write" : " read");
      std::string path = directory.Write("hb", "0123456789");
      // Lives for one pass, so its tags are gone before the next case. The File is declared later
      // and is released first, which closes the path; otherwise the next pass would get EBUSY.
      TestDebugTags debug;
      Ref<Ivex::ClusterFileIODebugData> data(Ivex::ClusterFileIODebugData::Create());
      const std::string field = c.field ? c.field : "";
      if (field == "read") {
         data->SetReadErrorCode(c.name);
      } else if (field == "write") {
         data->SetWriteErrorCode(c.name);
      }
      // A null field stores a null Ref (tag on, no data), an empty one stores data with neither
      // code set, and "read" or "write" stores data with that one code.
      debug.tags[c.tag] = c.field ? data.Get() : nullptr;
      Ref<ClusterFileIO::File> file;
      ASSERT_EQ(0, io->OpenFile(path, O_RDWR, 0, file)) << what;
      OvoTest::CapturedLog log;
      char buffer[10];
      // No read yields -7, so the check below can tell that a failed read left the count alone.
      int bytesRead = -7;
      int result = c.write ? file->WriteAt(0, "abcdefghij", 10) : file->ReadAt(0, buffer, 10, bytesRead);
      if (c.expected >= 0) {
         EXPECT_EQ(c.expected, result) << what;
         // Every further call fails the same way while the tag stays.
         for (int again = 0; again < 2; ++again) {
            EXPECT_EQ(c.expected,
                      c.write ? file->WriteAt(0, "abcdefghij", 10) : file->ReadAt(0, buffer, 10, bytesRead))
               << what;
         }
         EXPECT_NE(std::string::npos, log.Text().find(c.line)) << what << ": " << log.Text();
         EXPECT_EQ("0123456789", OvoTest::TempDir::Read(path)) << what;
         if (!c.write) {
            EXPECT_EQ(-7, bytesRead) << what;
         }
      } else {
         EXPECT_EQ(0, result) << what;
         EXPECT_EQ(std::string::npos, log.Text().find("Returning error code")) << what << ": " << log.Text();
         EXPECT_EQ(c.write ? "abcdefghij" : "0123456789", OvoTest::TempDir::Read(path)) << what;
         if (!c.write) {
            EXPECT_EQ(10, bytesRead) << what;
         }
      }
   }
}

// Interrupting signals without SA_RESTART, counted by their handler.
std::atomic<int> interruptions{0};

// Only an atomic add, since a handler may interrupt code that holds locks or is allocating. The
// counter is not reset between tests, so users compare it with a value taken earlier.
void CountInterruption(int)
{
   interruptions.fetch_add(1);
}

// Signal actions belong to the whole process, and the default action of SIGUSR1 and SIGALRM ends
// it. The object must therefore exist before the first signal is sent and outlive the last; its
// destructor puts the earlier action back.
class InterruptingSignal {
public:
   explicit InterruptingSignal(int number = SIGUSR1) : number_(number)
   {
      struct sigaction action = {};
      action.sa_handler = &CountInterruption;
      sigemptyset(&action.sa_mask);
      // Without flags an interrupted call returns EINTR to its caller. SA_RESTART would let the
      // kernel resume many calls by itself, and the caller's retry would go untested.
      action.sa_flags = 0;
      sigaction(number_, &action, &saved_);
   }
   ~InterruptingSignal() { sigaction(number_, &saved_, nullptr); }

private:
   const int number_;
   struct sigaction saved_;
};

// The system call a thread is blocked in, from /proc (-1 while it runs).
long BlockedSyscall(pid_t thread)
{
   // The first word is the decimal call number, for example 257 for openat on x86-64, or "running"
   // for a thread that is not blocked.
   std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/syscall");
   std::string word;
   in >> word;
   if (word == "running" || word.empty()) {
      return -1;
   }
   return std::stol(word);
}

// Waits until the thread blocks in the call, then interrupts it twice, each
// time waiting until the call was entered again.
void InterruptWhileBlocked(pid_t thread, pthread_t handle, long call)
{
   for (int round = 0; round < 2; ++round) {
      // Taken before the signal is sent. Taken afterwards, it could already include the handler's
      // run, and the wait below would not end.
      int before = interruptions.load();
      while (BlockedSyscall(thread) != call) {
         std::this_thread::yield();
      }
      pthread_kill(handle, SIGUSR1);
      // Waiting for the handler keeps the rounds apart: a standard signal that is already pending
      // is not queued a second time.
      while (interruptions.load() == before) {
         std::this_thread::yield();
      }
   }
   while (BlockedSyscall(thread) != call) {
      std::this_thread::yield();
   }
}

// An open that blocks (a FIFO without a writer) and is interrupted goes on.
// Reads and writes are positioned and never block on a pipe; their
// interruptions are held in the kernel by the test below.
TEST_F(ClusterFileIOTest, SignalsDuringABlockedOpenDoNotSurface)
{
   InterruptingSignal signal;
   std::string fifo = directory.File("fifo");
   ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
   std::atomic<pid_t> worker{0};
   int openResult = -1;
   std::thread reader([&] {
      OvoTest::YoxThreadContext context;
      // /proc names threads by kernel id, not by pthread handle. The store also tells the main
      // thread that it can start watching.
      worker = static_cast<pid_t>(syscall(SYS_gettid));
      Ref<ClusterFileIO::File> file;
      openResult = io->OpenFile(fifo, O_RDONLY, 0, file);
   });
   while (worker.load() == 0) {
      std::this_thread::yield();
   }
   InterruptWhileBlocked(worker, reader.native_handle(), SYS_openat);
   // A writer at the other end is what lets the blocked open for reading finish, so it must come
   // before the join.
   int writerEnd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
   ASSERT_GE(writerEnd, 0);
   reader.join();
   close(writerEnd);
   EXPECT_EQ(0, openResult);
}

// Each call is held in the kernel and hit twice by a SIGALRM timer before it
// may run, as on a datastore that stalls: none of the interruptions shows.
TEST_F(ClusterFileIOTest, AlarmsDuringOpenWriteSyncAndReadDoNotSurface)
{
   InterruptingSignal alarm(SIGALRM);
   const std::string path = directory.File("host-1-hb");
   const std::string data = "heartbeat 1";
   struct Call {
      const char* name;
      long number;
   };
   // Reads and writes are expected as the positioned calls pread64 and pwrite64. If ClusterFileIO
   // used plain read or write instead, the gate would not hold them and their counts would stay 0.
   const std::vector<Call> calls = {
      {"open", SYS_openat}, {"write", SYS_pwrite64}, {"fsync", SYS_fsync}, {"read", SYS_pread64}};
   constexpr int kInterruptions = 2;

   OvoTest::ClusterFiles::SyscallGate gate;
   std::atomic<int> descriptor{-1};
   std::map<std::string, int> results;
   std::string readBack(data.size(), '\0');
   int bytesRead = -1;
   std::thread worker([&] {
      OvoTest::YoxThreadContext context;
      std::vector<long> numbers;
      for (const Call& call : calls) {
         numbers.push_back(call.number);
      }
      if (!gate.TrapThisThread(numbers)) {
         return;
      }
      Ref<ClusterFileIO::File> file;
      results["open"] = io->OpenFile(path, O_RDWR | O_CREAT, 0644, file);
      if (results["open"] != 0) {
         return;
      }
      // Published between the open and the write: the main thread recognises the open by its path
      // and the later calls by this number.
      descriptor = file->GetDescriptor();
      results["write"] = file->WriteAt(0, data.data(), static_cast<int>(data.size()));
      results["fsync"] = file->Sync();
      results["read"] = file->ReadAt(0, &readBack[0], static_cast<int>(readBack.size()), bytesRead);
      file->Close();
   });
   // Nothing can be held without the trap, so the test is skipped. The join comes first because
   // destroying a joinable std::thread ends the process.
   if (!gate.WaitTrapped()) {
      worker.join();
      GTEST_SKIP() << "this kernel offers no system-call listener";
   }
   const int before = interruptions.load();
   std::map<long, int> interrupted;
   std::map<long, int> ran;
   OvoTest::ClusterFiles::SyscallGate::Call held;
   while (gate.Next(held)) {
      // Only the calls on the test's file; the thread's other I/O runs.
      bool ours = held.number == SYS_openat ? path == OvoTest::ClusterFiles::SyscallGate::Text(held.args[1])
                                             : static_cast<int>(held.args[0]) == descriptor.load();
      // The counts start at 0 per call number. An fsync, for example, is interrupted as 1 and as
      // 2, and its third attempt is let through. A caller that gave up on EINTR would leave its
      // run count at 0.
      if (ours && interrupted[held.number] < kInterruptions) {
         ++interrupted[held.number];
         gate.Interrupt(held);
         continue;
      }
      // Calls on other files pass uncounted, so the later check for exactly one run concerns the
      // test's file alone.
      ran[held.number] += ours ? 1 : 0;
      gate.Let(held);
   }
   worker.join();
   for (const Call& call : calls) {
      EXPECT_EQ(0, results.count(call.name) ? results[call.name] : -1) << call.name;
      EXPECT_EQ(kInterruptions, interrupted[call.number]) << call.name;
      EXPECT_EQ(1, ran[call.number]) << call.name;
   }
#if defined(__SANITIZE_THREAD__)
   // The thread sanitizer runs a handler only at the thread's next call it
   // intercepts, and two signals pending by then run it once: each call's
   // interruptions reach the handler, not each interruption.
   EXPECT_LE(static_cast<int>(calls.size()), interruptions.load() - before);
   // Four calls with two interruptions each: 4 to 8 handler runs pass here, while the branch below
   // wants exactly 8.
   EXPECT_GE(kInterruptions * static_cast<int>(calls.size()), interruptions.load() - before);
#else
   EXPECT_EQ(kInterruptions * static_cast<int>(calls.size()), interruptions.load() - before);
#endif
   EXPECT_EQ(static_cast<int>(data.size()), bytesRead);
   EXPECT_EQ(data, readBack);
   EXPECT_EQ(data, OvoTest::TempDir::Read(path));
}

using ClusterFileIODeathTest = ClusterFileIOTest;

// The file is opened before the mutex is taken, since OpenFile is among the calls that must panic.
// The expected message names ClusterFileIO.cpp, so a panic raised elsewhere does not satisfy a
// case.
TEST_F(ClusterFileIODeathTest, CallsUnderANamedMutexAreFatal)
{
   std::string path = directory.Write("file", "abc");
   Ref<ClusterFileIO::File> file;
   ASSERT_EQ(0, io->OpenFile(path, O_RDWR, 0, file));
   const std::string other = directory.File("other");
   struct stat status;
   char buffer[3];
   int bytesRead = 0;
   struct Case {
      const char* what;
      std::function<void()> call;
   };
   const std::vector<Case> cases = {
      {"OpenFile", [&] { Ref<ClusterFileIO::File> again; io->OpenFile(other, O_RDWR | O_CREAT, 0666, again); }},
      {"Stat", [&] { io->Stat(path, status); }},
      {"Mkdir", [&] { io->Mkdir(other, 0755); }},
      {"Unlink", [&] { io->Unlink(path); }},
      {"Rename", [&] { io->Rename(path, other); }},
      {"ReadAt", [&] { file->ReadAt(0, buffer, 3, bytesRead); }},
      {"WriteAt", [&] { file->WriteAt(0, "xyz", 3); }},
      {"Sync", [&] { file->Sync(); }},
      {"File::Stat", [&] { file->Stat(status); }},
      {"Close", [&] { file->Close(); }},
   };
   Ref<YoxMutex> moduleLock(new YoxMutex("datastoreLock", 3));
   for (const Case& c : cases) {
      OVO_EXPECT_PANIC(
         {
            YoxMutex::ScopedLock hold(moduleLock.Get());
            c.call();
         },
         "ASSERT agent/cluster/datastore/ClusterFileIO.cpp:")
         << c.what;
   }
   // Nothing was done.
   EXPECT_EQ("abc", OvoTest::TempDir::Read(path));
   // OpenFile with O_CREAT, Mkdir and Rename would each have created this path; the content check
   // above covers Unlink, Rename and WriteAt.
   EXPECT_NE(0, access(other.c_str(), F_OK));
}

} // namespace
