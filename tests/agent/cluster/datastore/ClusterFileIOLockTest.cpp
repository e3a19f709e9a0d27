/*
 * Checks that ClusterFileIO's host lock keeps a second holder from opening, truncating or
 * replacing a file, and that the lock goes away when its holder closes the file or dies. The same
 * rules are tried between two registries in one process, against death-test children, and against
 * a child driven by commands over a socket pair, in the last two cases also from separate network
 * and mount namespaces. The kernel's lock table serves as a second witness beside the error codes.
 * The final tests stop a thread inside a chosen system call, so that an open and a rename meet at
 * a known point.
 */
#include "agent/cluster/datastore/ClusterFileIO.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/AgreeingRead.h"
#include "tests/support/ChildProgram.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/DeathTestDirectory.h"
#include "tests/support/TempDir.h"
#include "tests/support/YoxThreadContext.h"
#include "tests/support/clusterfiles/SyscallGate.h"

namespace {

using Ivex::Cluster::ClusterFileIO;
using Lattix::Ref;

// Passed together with the ordinary open flags. It asks for the lock and is not left among the
// descriptor's status flags, which DescriptorsAreCloseOnExec checks.
constexpr int kLock = ClusterFileIO::kHostLockFlag;

// Two holders in one process: each registry opens its own descriptions, as two
// agents would.
class HostLockTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      OvoTest::CommonTestApp::Get();
      holder = new ClusterFileIO;
      other = new ClusterFileIO;
   }

   // By convention the first registry owns the lock and the second one is refused; some tests swap
   // the roles to show that neither is special.
   Ref<ClusterFileIO> holder;
   Ref<ClusterFileIO> other;
   OvoTest::TempDir directory;
};

TEST_F(HostLockTest, AHeldFileRefusesEveryOpenWithTheFlagAndKeepsItsContents)
{
   struct Case {
      const char* what;
      int flags;
      int expected;
   };
   // Read-only opens conflict too once they carry the flag, so the lock is exclusive whatever the
   // access mode. An open without the flag does not ask for the lock and succeeds.
   const std::vector<Case> cases = {
      {"read-only with the flag", O_RDONLY | kLock, EBUSY},
      {"read-write with the flag", O_RDWR | kLock, EBUSY},
      {"truncating with the flag", O_RDWR | O_TRUNC | kLock, EBUSY},
      {"creating with the flag", O_RDWR | O_CREAT | O_TRUNC | kLock, EBUSY},
      {"read-only without the flag", O_RDONLY, 0},
   };
   std::string path = directory.Write("protectedlist", "slots");
   Ref<ClusterFileIO::File> held;
   ASSERT_EQ(0, holder->OpenFile(path, O_RDWR | kLock, 0666, held));
   for (const Case& c : cases) {
      Ref<ClusterFileIO::File> file;
      EXPECT_EQ(c.expected, other->OpenFile(path, c.flags, 0666, file)) << c.what;
      // A refused open must not leave the path registered as open.
      EXPECT_EQ(c.expected == 0, other->IsOpen(path)) << c.what;
      EXPECT_EQ("slots", OvoTest::TempDir::Read(path)) << c.what;
      // Closes the file of a successful case, so that nothing of it is left open in the second
      // registry when the lock is tried again below.
      if (file) {
         file->Close();
      }
   }
   // Once the first holder has closed, the open that was refused before has to succeed.
   EXPECT_EQ(0, held->Close());
   Ref<ClusterFileIO::File> file;
   EXPECT_EQ(0, other->OpenFile(path, O_RDONLY | kLock, 0, file));
}

TEST_F(HostLockTest, TruncationWaitsForTheLock)
{
   std::string path = directory.Write("host-1-hb", "old heartbeat");
   Ref<ClusterFileIO::File> file;
   // The open that gets the lock does truncate. The refused one below must not: "new" has to
   // survive an O_TRUNC that ends in EBUSY, so the file may be emptied only after the lock is
   // held.
   ASSERT_EQ(0, holder->OpenFile(path, O_RDWR | O_TRUNC | kLock, 0666, file));
   EXPECT_EQ("", OvoTest::TempDir::Read(path));
   ASSERT_EQ(0, file->WriteAt(0, "new", 3));
   Ref<ClusterFileIO::File> refused;
   EXPECT_EQ(EBUSY, other->OpenFile(path, O_RDWR | O_TRUNC | kLock, 0666, refused));
   EXPECT_EQ("new", OvoTest::TempDir::Read(path));

   std::string created = directory.File("host-2-poweron");
   Ref<ClusterFileIO::File> fresh;
   // A file created by the open is locked as well, so the other registry finds it busy at once.
   EXPECT_EQ(0, other->OpenFile(created, O_RDWR | O_CREAT | O_TRUNC | kLock, 0666, fresh));
   EXPECT_EQ(EBUSY, holder->OpenFile(created, O_RDWR | kLock, 0666, refused));
}

TEST_F(HostLockTest, DescriptorsAreCloseOnExec)
{
   std::string path = directory.Write("file", "x");
   for (int flags : {O_RDONLY, O_RDWR | kLock}) {
      Ref<ClusterFileIO::File> file;
      ASSERT_EQ(0, holder->OpenFile(path, flags, 0, file));
      // Programs started by the process must not inherit the descriptor: a flock belongs to the
      // open file description, and an inherited copy would keep the lock alive after the holder
      // closed its own.
      EXPECT_NE(0, fcntl(file->GetDescriptor(), F_GETFD) & FD_CLOEXEC) << flags;
      // The flag belongs to ClusterFileIO and must not show up in the flags that the kernel
      // reports for the descriptor.
      EXPECT_EQ(0, fcntl(file->GetDescriptor(), F_GETFL) & kLock) << flags;
   }
}

TEST_F(HostLockTest, ARenameOntoAFileAnotherHolderLocksIsRefused)
{
   std::string path = directory.Write("protectedlist", "current");
   std::string temporary = directory.Write("protectedlist_", "next");
   Ref<ClusterFileIO::File> held;
   ASSERT_EQ(0, holder->OpenFile(path, O_RDWR | kLock, 0666, held));
   // The refusal must leave both names as they were, which the two reads below confirm.
   EXPECT_EQ(EBUSY, other->Rename(temporary, path));
   EXPECT_EQ("current", OvoTest::TempDir::Read(path));
   EXPECT_EQ("next", OvoTest::TempDir::Read(temporary));
   // The holder itself may replace its own file, and anyone may once it is released.
   EXPECT_EQ(0, holder->Rename(temporary, path));
   EXPECT_EQ("next", OvoTest::TempDir::Read(path));
   held->Close();
   // The earlier temporary file was moved onto the path, so the second rename needs a new one.
   std::string again = directory.Write("protectedlist_", "after");
   Ref<ClusterFileIO::File> plain;
   // An open without the flag takes no lock, so it does not stand in the way of a rename by the
   // other registry.
   ASSERT_EQ(0, other->OpenFile(path, O_RDONLY, 0, plain));
   EXPECT_EQ(0, holder->Rename(again, path));
   EXPECT_EQ("after", OvoTest::TempDir::Read(path));
   // Onto a path that does not exist.
   std::string last = directory.Write("power_", "p");
   EXPECT_EQ(0, other->Rename(last, directory.File("power")));
}

// Returns the text of the kernel's link, which differs between namespaces, or an empty string when
// it cannot be read. readlink adds no terminating zero, so the string is built from the returned
// length.
std::string NetworkNamespace()
{
   char target[128] = "";
   ssize_t length = readlink("/proc/self/ns/net", target, sizeof target - 1);
   return length > 0 ? std::string(target, static_cast<size_t>(length)) : "";
}

// In the child: moves it into network and mount namespaces of its own, as an
// agent of another host in the harness runs. Exits 98 when that fails.
void EnterOwnNamespaces()
{
   std::string before = NetworkNamespace();
   // Compares the link as well as the result of unshare. If the link cannot be read, both texts
   // are empty and equal, which also counts as a failure.
   if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 || NetworkNamespace() == before) {
      // Leaves at once, without the exit handlers the child has from the test program. The code 98
      // is none of those the tests expect, so the failure is reported.
      _exit(98);
   }
}

struct Placement {
   const char* what;
   bool ownNamespaces;
};

const std::vector<Placement> kPlacements = {
   {"same namespaces", false},
   {"own network and mount namespaces", true},
};

// Found by the test framework through the type's namespace, so that a failure shows the
// description instead of the raw bytes of the struct.
void PrintTo(const Placement& placement, std::ostream* out)
{
   *out << placement.what;
}

// Creating network and mount namespaces needs privileges, which the tests equate with running as
// root.
bool SkipPlacement(const Placement& placement)
{
   return placement.ownNamespaces && geteuid() != 0;
}

// Each child is a fresh process (the test program run again), sharing the
// parent's directory.
class HostLockProcessDeathTest : public HostLockTest {
protected:
   void SetUp() override
   {
      // The style is a setting of the whole program, so the old value is kept for TearDown to put
      // back.
      savedStyle_ = GTEST_FLAG_GET(death_test_style);
      // In this style the child starts the program anew and runs the test from its beginning,
      // SetUp included. Code in front of an EXPECT_EXIT therefore runs in the child as well, which
      // is why the tests ask InDeathTestChild.
      GTEST_FLAG_SET(death_test_style, "threadsafe");
      HostLockTest::SetUp();
      shared.reset(new OvoTest::DeathTestDirectory);
   }
   void TearDown() override { GTEST_FLAG_SET(death_test_style, savedStyle_); }

   std::unique_ptr<OvoTest::DeathTestDirectory> shared;

private:
   std::string savedStyle_;
};

TEST_F(HostLockProcessDeathTest, AnotherProcessSeesTheLock)
{
   std::string path = shared->File("locked-by-parent");
   std::string temporary = path + "_";
   Ref<ClusterFileIO::File> held;
   // Just the parent writes the file and takes the lock. The child comes through here too, and its
   // own attempt would find the file busy and end the test before the death statement.
   if (!::testing::internal::InDeathTestChild()) {
      OvoTest::TempDir::WriteFile(path, "parent");
      ASSERT_EQ(0, holder->OpenFile(path, O_RDWR | kLock, 0666, held));
   }
   for (const Placement& placement : kPlacements) {
      if (SkipPlacement(placement)) {
         std::cout << "[ SKIPPED  ] " << placement.what << ": needs root\n";
         continue;
      }
      // Each child opens, renames and opens without the flag; its exit code tells.
      EXPECT_EXIT(
         {
            if (placement.ownNamespaces) {
               EnterOwnNamespaces();
            }
            Ref<ClusterFileIO> io(new ClusterFileIO);
            Ref<ClusterFileIO::File> file;
            int locked = io->OpenFile(path, O_RDONLY | kLock, 0, file);
            OvoTest::TempDir::WriteFile(temporary, "child");
            int renamed = io->Rename(temporary, path);
            int plain = io->OpenFile(path, O_RDONLY, 0, file);
            _exit(locked == EBUSY && renamed == EBUSY && plain == 0 ? 16 : 1);
         },
         ::testing::ExitedWithCode(16), "")
         << placement.what;
      // A child started for the second placement passes the first one without running its
      // statement and gets here, so the check is left to the parent.
      if (!::testing::internal::InDeathTestChild()) {
         EXPECT_EQ("parent", OvoTest::TempDir::Read(path)) << placement.what;
      }
   }
}

// Waits (ten seconds at most) for the child's line on the FIFO.
std::string ReadLineFrom(const std::string& fifo)
{
   // Read-write: with no writer yet, a reader alone would see the end at once.
   int descriptor = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
   if (descriptor < 0) {
      return "";
   }
   std::string line;
   struct pollfd ready = {descriptor, POLLIN, 0};
   while (line.find('\n') == std::string::npos && poll(&ready, 1, 10000) > 0) {
      char buffer[64];
      ssize_t count = read(descriptor, buffer, sizeof buffer);
      // Covers both the end of the input and an error; what has arrived so far is returned,
      // possibly without a newline.
      if (count <= 0) {
         break;
      }
      line.append(buffer, static_cast<size_t>(count));
   }
   close(descriptor);
   return line;
}

TEST_F(HostLockProcessDeathTest, ADeadHoldersLockGoesWithIt)
{
   std::string path = shared->File("locked-by-child");
   std::string fifo = shared->File("child-ready");
   for (const Placement& placement : kPlacements) {
      if (SkipPlacement(placement)) {
         std::cout << "[ SKIPPED  ] " << placement.what << ": needs root\n";
         continue;
      }
      // No result of an open is -1 here, so the value still standing at the end shows that the
      // probe did not run.
      int whileHeld = -1;
      std::string report;
      std::thread prober;
      // The FIFO and the probing thread belong to the parent. A child that repeated this would
      // remove the FIFO through which it is to report.
      if (!::testing::internal::InDeathTestChild()) {
         // Removes the FIFO of the previous placement, because mkfifo fails on an existing name.
         unlink(fifo.c_str());
         ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
         // While the child holds the file: try it, then kill the child.
         prober = std::thread([&] {
            OvoTest::YoxThreadContext context;
            report = ReadLineFrom(fifo);
            Ref<ClusterFileIO::File> file;
            whileHeld = other->OpenFile(path, O_RDWR | kLock, 0666, file);
            // The child sends its process id, or a text starting with "failed". For that text and
            // for an empty report atoi gives 0, and the test below keeps kill from being called
            // with 0, which would signal the whole process group.
            pid_t child = static_cast<pid_t>(atoi(report.c_str()));
            if (child > 0) {
               kill(child, SIGKILL);
            }
         });
      }
      EXPECT_EXIT(
         {
            if (placement.ownNamespaces) {
               EnterOwnNamespaces();
            }
            Ref<ClusterFileIO> io(new ClusterFileIO);
            Ref<ClusterFileIO::File> file;
            int result = io->OpenFile(path, O_RDWR | O_CREAT | kLock, 0666, file);
            int ready = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
            std::string line = (result == 0 ? std::to_string(getpid()) : "failed " + std::to_string(result)) + "\n";
            if (ready < 0 || write(ready, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
               _exit(2);
            }
            if (result != 0) {
               // The report was sent first, so the parent's message can still show which error the
               // child's open returned.
               _exit(3);
            }
            for (;;) {
               // Keeps the file open and locked until the signal arrives; returning would end the
               // statement in a way other than the expected one.
               pause();
            }
         },
         ::testing::KilledBySignal(SIGKILL), "")
         << placement.what;
      if (::testing::internal::InDeathTestChild()) {
         continue;
      }
      // The join makes the thread's report and result complete before they are read. The child is
      // dead by now, because EXPECT_EXIT has waited for it.
      prober.join();
      EXPECT_EQ(EBUSY, whileHeld) << placement.what << ", child said " << report;
      Ref<ClusterFileIO::File> file;
      EXPECT_EQ(0, other->OpenFile(path, O_RDWR | kLock, 0666, file)) << placement.what;
   }
}

// The processes /proc/locks shows holding a whole-file write lock taken with
// flock on the file the path names, in one pass over the file.
std::vector<pid_t> LockHoldersOnce(const std::string& path)
{
   std::vector<pid_t> holders;
   struct stat status;
   // A path that does not exist has no holders, so the answer is an empty list, not a failure.
   if (stat(path.c_str(), &status) != 0) {
      return holders;
   }
   std::ifstream locks("/proc/locks");
   std::string line;
   while (std::getline(locks, line)) {
      std::istringstream words(line);
      std::string number, kind, type, mode, device;
      long pid = 0;
      // Lines with "->" are processes still waiting for a lock, not holders. A line that counts
      // looks like "1: FLOCK ADVISORY WRITE 1234 08:01:5678 0 EOF".
      if (line.find("->") != std::string::npos || !(words >> number >> kind >> type >> mode >> pid >> device) ||
          kind != "FLOCK" || mode != "WRITE") {
         continue;
      }
      unsigned int majorNumber = 0;
      unsigned int minorNumber = 0;
      unsigned long inode = 0;
      // The device numbers are hexadecimal and the inode decimal: "08:01:5678" gives major 8,
      // minor 1 and inode 5678. All three must match, since inode numbers repeat across file
      // systems.
      if (std::sscanf(device.c_str(), "%x:%x:%lu", &majorNumber, &minorNumber, &inode) == 3 &&
          inode == status.st_ino && majorNumber == major(status.st_dev) && minorNumber == minor(status.st_dev)) {
         holders.push_back(static_cast<pid_t>(pid));
      }
   }
   // The file is read in chunks: a lock taken elsewhere between two of them shifts
   // the entries, so one can be read twice.
   std::sort(holders.begin(), holders.end());
   holders.erase(std::unique(holders.begin(), holders.end()), holders.end());
   return holders;
}

// The kernel hands /proc/locks out a page at a time: a lock released elsewhere
// between two pages shifts the entries back, so one pass can also miss one.
// Passes are repeated until two in a row agree.
std::vector<pid_t> LockHolders(const std::string& path)
{
   return OvoTest::AgreeingRead([&] { return LockHoldersOnce(path); });
}

// Takes the kind as it is called under /proc, such as "net" or "mnt". If the process is gone the
// result is empty, so a caller comparing two processes should have both alive.
std::string NamespaceOf(pid_t pid, const char* kind)
{
   char target[128] = "";
   std::string link = "/proc/" + std::to_string(pid) + "/ns/" + kind;
   ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
   return length > 0 ? std::string(target, static_cast<size_t>(length)) : "";
}

// The child is started as a test, which takes no arguments of its own, so its settings travel in
// the environment.
constexpr const char* kHolderNamespacesVariable = "OVO_TEST_HOLDER_NAMESPACES";
constexpr const char* kHolderDirectoryVariable = "OVO_TEST_HOLDER_DIRECTORY";
constexpr const char* kHolderViewVariable = "OVO_TEST_HOLDER_VIEW";

// Another host's agent: a child (this program again) that opens, closes and
// starts programs through its own ClusterFileIO when told, one command line
// and one answer line at a time. In its own network and mount namespaces it
// sees the datastore directory only through a bind mount of its own.
class ChildHolder {
public:
   ChildHolder(bool ownNamespaces, const std::string& directory, const std::string& view)
   {
      // If no socket pair can be made, the process id and the socket stay -1. poll ignores a
      // negative descriptor, so ReadyAnswer then waits out its time and returns an empty string,
      // which fails the caller's check.
      int ends[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
         return;
      }
      pid_ = OvoTest::ThisProgramRunning("HostLockHolderChild.DISABLED_Serve")
                .Set(kHolderNamespacesVariable, ownNamespaces ? "1" : "0")
                .Set(kHolderDirectoryVariable, directory)
                .Set(kHolderViewVariable, view)
                .Descriptor(3, ends[1])
                .DieWithParent()
                .Start();
      // The parent must not keep the child's end open. With it closed, the child's death ends the
      // stream and ReadLine returns at once instead of waiting out its ten seconds.
      close(ends[1]);
      socket_ = ends[0];
   }
   ~ChildHolder()
   {
      // A test may have killed the child already, in which case the id is -1 and there is nothing
      // to stop.
      if (pid_ > 0) {
         Kill();
      }
      if (socket_ >= 0) {
         close(socket_);
      }
   }
   ChildHolder(const ChildHolder&) = delete;
   ChildHolder& operator=(const ChildHolder&) = delete;

   pid_t Pid() const { return pid_; }

   // The child's first line: 0 once it is set up, else the errno of its namespaces.
   std::string ReadyAnswer() { return ReadLine(socket_); }

   // The answer to one command; "" when the child said nothing within ten seconds.
   std::string Ask(const std::string& command)
   {
      std::string line = command + "\n";
      if (write(socket_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
         return "";
      }
      return ReadLine(socket_);
   }

   // Waits for the child after the signal, so its descriptors are closed and its lock is released
   // when this returns. The id is then reset, because it may be given to another process and the
   // destructor looks at it.
   void Kill()
   {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
   }

private:
   static std::string ReadLine(int descriptor)
   {
      std::string line;
      struct pollfd ready = {descriptor, POLLIN, 0};
      char byte = 0;
      // Reads single bytes, so nothing that follows the newline is taken from the stream and lost
      // between calls. A timeout, the end of the stream or an error ends the line early, and what
      // was read until then is returned.
      while (poll(&ready, 1, 10000) == 1 && read(descriptor, &byte, 1) == 1 && byte != '\n') {
         line += byte;
      }
      return line;
   }

   static void Answer(int descriptor, const std::string& text)
   {
      std::string line = text + "\n";
      if (write(descriptor, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
         _exit(2);
      }
   }

   static int EnterOwnNamespaces(const std::string& directory, const std::string& view)
   {
      // The order matters: first the namespaces of its own, then all mounts made private, then the
      // bind mount. Without the middle step the new mount could spread back into the parent's
      // namespace, and the view would not be the child's alone.
      if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount(directory.c_str(), view.c_str(), nullptr, MS_BIND, nullptr) != 0) {
         return errno;
      }
      return 0;
   }

public:
   // The child's part, on the descriptor of its end. The namespaces come
   // first, while the process has one thread.
   [[noreturn]] static void Serve(int descriptor, bool ownNamespaces, const std::string& directory,
                                  const std::string& view)
   {
      Answer(descriptor, std::to_string(ownNamespaces ? EnterOwnNamespaces(directory, view) : 0));
      OvoTest::CommonTestApp::Get();
      Ref<ClusterFileIO> io(new ClusterFileIO);
      // Stays alive across commands: "open" fills it and "close" uses it, so a close has to follow
      // a successful open.
      Ref<ClusterFileIO::File> file;
      pid_t program = -1;
      int programInput = -1;
      for (;;) {
         std::istringstream command(ReadLine(descriptor));
         std::string verb;
         command >> verb;
         if (verb == "open") {
            int flags = 0;
            std::string path;
            // The flags arrive as a decimal number, the way StartHolder writes them into the
            // command.
            command >> flags >> path;
            Answer(descriptor, std::to_string(io->OpenFile(path, flags, 0666, file)));
         } else if (verb == "close") {
            Answer(descriptor, std::to_string(file->Close()));
         } else if (verb == "spawn") {
            // A program that runs until its input ends: the holder keeps the
            // other end. The answer waits for the exec, which ends the
            // close-on-exec pipe 'started'.
            int pipeEnds[2];
            int started[2];
            // Close-on-exec keeps these ends out of the started program. Were it to hold the
            // writing end of its own input, it would never see that input end.
            if (pipe2(pipeEnds, O_CLOEXEC) != 0 || pipe2(started, O_CLOEXEC) != 0) {
               _exit(3);
            }
            program = fork();
            if (program == 0) {
               // The copy made by dup2 does not carry the close-on-exec mark, so standard input
               // stays open in the new program.
               dup2(pipeEnds[0], 0);
               execl("/bin/cat", "cat", static_cast<char*>(nullptr));
               _exit(127);
            }
            close(pipeEnds[0]);
            // The holder's own writing end must go first, or the read below would never reach the
            // end of the pipe.
            close(started[1]);
            char ignored = 0;
            // Returns once the exec, or the exit after a failed exec, has closed the last writing
            // end. From then on the program no longer has the copy of the locked file that fork
            // gave it.
            while (read(started[0], &ignored, 1) > 0) {
            }
            close(started[0]);
            programInput = pipeEnds[1];
            Answer(descriptor, std::to_string(program));
         } else if (verb == "reap") {
            // Ends the program's input, upon which it exits by itself. The wait below would block
            // forever without this.
            close(programInput);
            int status = -1;
            waitpid(program, &status, 0);
            Answer(descriptor, std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
         } else {
            // An unknown verb ends the child. So does an empty line, which ReadLine returns when
            // the parent has closed its end or has sent nothing for ten seconds.
            _exit(0);
         }
      }
   }

private:
   pid_t pid_ = -1;
   int socket_ = -1;
};

// Not a test by itself but the entry point of the child process. Being disabled it stays out of
// ordinary runs, and ChildHolder names it explicitly.
TEST(HostLockHolderChild, DISABLED_Serve)
{
   const char* namespaces = getenv(kHolderNamespacesVariable);
   const char* directory = getenv(kHolderDirectoryVariable);
   const char* view = getenv(kHolderViewVariable);
   ASSERT_TRUE(namespaces != nullptr && directory != nullptr && view != nullptr);
   // Descriptor 3 is the number under which ChildHolder's constructor passes the child's end of
   // the socket pair. The call does not return.
   ChildHolder::Serve(3, std::string(namespaces) == "1", directory, view);
}

class HostLockHolderTest : public HostLockTest, public ::testing::WithParamInterface<Placement> {
protected:
   void SetUp() override
   {
      // Skipping in SetUp also keeps the test body from running, so the body can rely on the child
      // having its namespaces.
      if (GetParam().ownNamespaces && geteuid() != 0) {
         GTEST_SKIP() << "namespaces need root";
      }
      HostLockTest::SetUp();
      // The mount point for the child's bind mount. In this process it remains an empty directory
      // inside the shared one.
      ASSERT_EQ(0, mkdir(directory.File("view").c_str(), 0755));
   }

   // Starts the holder and has it open the file named in the directory,
   // through its bind mount when it has its own namespaces.
   std::unique_ptr<ChildHolder> StartHolder(const std::string& name)
   {
      auto child = std::make_unique<ChildHolder>(GetParam().ownNamespaces, directory.Path(), directory.File("view"));
      EXPECT_EQ("0", child->ReadyAnswer()) << "the child could not enter its namespaces";
      // Both spellings lead to the same file. Through "view/" the child reaches it by way of its
      // own mount, which checks that the lock belongs to the file and not to the path used to open
      // it.
      std::string seen = GetParam().ownNamespaces ? directory.File("view/" + name) : directory.File(name);
      EXPECT_EQ("0", child->Ask("open " + std::to_string(O_RDWR | kLock) + " " + seen));
      return child;
   }
};

TEST_P(HostLockHolderTest, AnotherHostsOpensWithTheFlagFailWhileTheHolderLives)
{
   const std::string path = directory.Write("protectedlist", "slots");
   std::unique_ptr<ChildHolder> child = StartHolder("protectedlist");
   // Expects the child and nobody else in the lock table, so a refusal below can be traced to this
   // one lock.
   EXPECT_EQ(std::vector<pid_t>{child->Pid()}, LockHolders(path));
   if (GetParam().ownNamespaces) {
      EXPECT_NE(NamespaceOf(getpid(), "net"), NamespaceOf(child->Pid(), "net"));
      EXPECT_NE(NamespaceOf(getpid(), "mnt"), NamespaceOf(child->Pid(), "mnt"));
      // The holder's bind mount is its own.
      EXPECT_EQ(-1, access(directory.File("view/protectedlist").c_str(), F_OK));
   }
   struct Case {
      const char* what;
      int flags;
      int expected;
   };
   const std::vector<Case> cases = {
      {"read-write with the flag", O_RDWR | kLock, EBUSY},
      {"read-only with the flag", O_RDONLY | kLock, EBUSY},
      {"truncating with the flag", O_RDWR | O_TRUNC | kLock, EBUSY},
      {"read-only without the flag", O_RDONLY, 0},
   };
   for (const Case& c : cases) {
      Ref<ClusterFileIO::File> file;
      EXPECT_EQ(c.expected, other->OpenFile(path, c.flags, 0666, file)) << c.what;
      EXPECT_EQ("slots", OvoTest::TempDir::Read(path)) << c.what;
      // Neither a refused open nor one without the flag may leave a lock behind or disturb the
      // child's.
      EXPECT_EQ(std::vector<pid_t>{child->Pid()}, LockHolders(path)) << c.what;
      if (file) {
         file->Close();
      }
   }
   const std::string fresh = directory.Write("protectedlist_", "fresh");
   EXPECT_EQ(EBUSY, other->Rename(fresh, path));
   EXPECT_EQ("slots", OvoTest::TempDir::Read(path));
   EXPECT_EQ("fresh", OvoTest::TempDir::Read(fresh));
}

TEST_P(HostLockHolderTest, TheLockEndsWithTheHolderAndNotWithItsPrograms)
{
   struct End {
      const char* what;
      bool kill;
   };
   const std::vector<End> ends = {
      {"closed while a program it started runs on", false},
      {"killed", true},
   };
   for (const End& end : ends) {
      // Runs for both ways of ending, so the file is written again before a new child opens it.
      const std::string path = directory.Write("protectedlist", "slots");
      std::unique_ptr<ChildHolder> child = StartHolder("protectedlist");
      ASSERT_EQ(std::vector<pid_t>{child->Pid()}, LockHolders(path)) << end.what;
      pid_t program = -1;
      if (end.kill) {
         child->Kill();
      } else {
         // The program is started while the file is open and locked. fork copies the descriptor,
         // so the lock can end with the close below only if the exec has dropped that copy.
         program = static_cast<pid_t>(std::atoi(child->Ask("spawn").c_str()));
         ASSERT_GT(program, 0) << end.what;
         EXPECT_EQ("0", child->Ask("close")) << end.what;
         // Signal 0 sends nothing and just tells whether the process exists. The lock must be gone
         // although the program is still there.
         EXPECT_EQ(0, kill(program, 0)) << end.what << ": the program still runs";
      }
      EXPECT_EQ(std::vector<pid_t>{}, LockHolders(path)) << end.what;
      Ref<ClusterFileIO::File> file;
      EXPECT_EQ(0, other->OpenFile(path, O_RDWR | kLock, 0666, file)) << end.what;
      // This process showing up as the holder also proves that the empty list above was not a
      // failure to find the file's entries.
      EXPECT_EQ(std::vector<pid_t>{getpid()}, LockHolders(path)) << end.what;
      // Gives the lock back, because the child of the next round has to obtain it.
      if (file) {
         file->Close();
      }
      // Ends the started program and collects its status; a killed holder has started none.
      if (program > 0) {
         EXPECT_EQ("0", child->Ask("reap")) << end.what;
      }
   }
}

INSTANTIATE_TEST_SUITE_P(Placements, HostLockHolderTest, ::testing::ValuesIn(kPlacements),
                         [](const ::testing::TestParamInfo<Placement>& info) {
                            // Test names may hold letters, digits and underscores, so the
                            // descriptions with their spaces cannot be used.
                            return info.param.ownNamespaces ? std::string("OwnNamespaces") : std::string("Child");
                         });

// Two holders interleaved at the exact point: the second's open waits at its
// lock while the first renames a fresh file onto the path.
TEST_F(HostLockTest, AnOpenOvertakenByARenameLocksTheFileThePathNames)
{
   const std::string path = directory.Write("protectedlist", "old");
   const std::string fresh = directory.Write("protectedlist_", "new");
   OvoTest::ClusterFiles::SyscallGate gate;
   Ref<ClusterFileIO::File> late;
   int opened = -1;
   std::thread opener([&] {
      OvoTest::YoxThreadContext context;
      // The filter covers the calling thread, so it has to be set from within the opener; the
      // rename done by the test thread runs unhindered.
      if (gate.TrapThisThread({SYS_flock})) {
         opened = other->OpenFile(path, O_RDWR | kLock, 0666, late);
      }
   });
   // The thread has to be joined before the skip, which returns from the test: destroying a thread
   // that is still joinable ends the program.
   if (!gate.WaitTrapped()) {
      opener.join();
      GTEST_SKIP() << "this kernel offers no system-call listener";
   }
   OvoTest::ClusterFiles::SyscallGate::Call lock;
   ASSERT_TRUE(gate.Next(lock));
   // The opener has the old file open but not yet locked, so the rename meets no lock and
   // succeeds. The path now names another file than the one about to be locked.
   EXPECT_EQ(0, holder->Rename(fresh, path));
   gate.Let(lock);
   // Lets any further lock calls of the same open through, as locking the renamed file takes
   // another one after the first.
   gate.LetAll();
   opener.join();
   ASSERT_EQ(0, opened);
   struct stat named;
   struct stat locked;
   ASSERT_EQ(0, stat(path.c_str(), &named));
   ASSERT_EQ(0, late->Stat(locked));
   // A lock on the old file would protect nothing, since no path leads to it any more. Equal inode
   // numbers show that the open noticed the change and ended up with the current file.
   EXPECT_EQ(named.st_ino, locked.st_ino);
   EXPECT_EQ(std::vector<pid_t>{getpid()}, LockHolders(path));
   Ref<ClusterFileIO::File> second;
   EXPECT_EQ(EBUSY, holder->OpenFile(path, O_RDWR | kLock, 0666, second));
}

// ... and the other way round: an open that comes while a rename onto its
// path is under way finds the path busy.
TEST_F(HostLockTest, AnOpenDuringARenameOntoThePathIsRefused)
{
   const std::string path = directory.Write("protectedlist", "old");
   const std::string fresh = directory.Write("protectedlist_", "new");
   OvoTest::ClusterFiles::SyscallGate gate;
   int renamed = -1;
   std::thread renamer([&] {
      OvoTest::YoxThreadContext context;
      // Traps the whole family of rename calls, because the C library may use a different one
      // depending on the platform.
      if (gate.TrapThisThread({SYS_rename, SYS_renameat, SYS_renameat2})) {
         renamed = holder->Rename(fresh, path);
      }
   });
   if (!gate.WaitTrapped()) {
      renamer.join();
      GTEST_SKIP() << "this kernel offers no system-call listener";
   }
   OvoTest::ClusterFiles::SyscallGate::Call rename;
   ASSERT_TRUE(gate.Next(rename));
   Ref<ClusterFileIO::File> file;
   // The rename is stopped before it has taken effect, so the path still names the old file, and
   // the open must be refused all the same.
   EXPECT_EQ(EBUSY, other->OpenFile(path, O_RDWR | kLock, 0666, file));
   gate.Let(rename);
   gate.LetAll();
   renamer.join();
   EXPECT_EQ(0, renamed);
   ASSERT_EQ(0, other->OpenFile(path, O_RDWR | kLock, 0666, file));
   char text[8] = "";
   int bytesRead = 0;
   // Reads through the descriptor just opened, not by path, to show that the lock is on the
   // renamed file.
   EXPECT_EQ(0, file->ReadAt(0, text, sizeof text, bytesRead));
   EXPECT_EQ("new", std::string(text, static_cast<size_t>(bytesRead)));
}

} // namespace
