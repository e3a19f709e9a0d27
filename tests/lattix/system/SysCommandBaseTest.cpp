#include "lattix/system/SysCommandBase.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "lattix/asio/GenericStream.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "lattix/posix/SysCommandPosix.h"
#include "tests/lattix/posix/ReaperPool.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/TempDir.h"

namespace {

using Lattix::Ref;
using Lattix::System::SC_STREAM_ERR;
using Lattix::System::SC_STREAM_IN;
using Lattix::System::SC_STREAM_OUT;
using Lattix::System::SC_STREAM_OUTERR;
using Lattix::System::SysCommandPosix;
using OvoTest::MakeCommand;
using OvoTest::ReaperPool;

TEST(SysCommandPipes, MergedOutputIsOnePipe)
{
   ReaperPool& pool = ReaperPool::Get();
   Ref<SysCommandPosix> command = MakeCommand("/bin/sh", {"-c", "echo out; echo err >&2"});
   pool.Run([&]() {
      ASSERT_TRUE(command->Invoke(true));
      EXPECT_EQ("out\n", command->ReadLine(SC_STREAM_ERR));
      EXPECT_EQ("err\n", command->ReadLine(SC_STREAM_OUTERR));
      EXPECT_EQ("", command->Read(SC_STREAM_ERR, 16, true));
      EXPECT_TRUE(command->IsEof(SC_STREAM_OUT));
      EXPECT_EQ(command->IsEof(SC_STREAM_OUT), command->IsEof(SC_STREAM_ERR));
      // Closing either name closes the one pipe.
      command->CloseStream(SC_STREAM_ERR);
      Ref<Lattix::System::GenericStream> stream;
      EXPECT_THROW(command->GetStream(SC_STREAM_OUT, stream), Lattix::InvalidStateException);
      ASSERT_TRUE(command->WaitForExit(-1));
   });
}

TEST(SysCommandPipes, SeparateErrorPipe)
{
   ReaperPool& pool = ReaperPool::Get();
   Ref<SysCommandPosix> command = MakeCommand("/bin/sh", {"-c", "echo out; echo err >&2"});
   pool.Run([&]() {
      ASSERT_TRUE(command->Invoke(false));
      EXPECT_THROW(command->Read(SC_STREAM_OUTERR, 16, true), Lattix::InvalidArgumentException);
      EXPECT_EQ("err\n", command->Read(SC_STREAM_ERR, 16, true));
      EXPECT_TRUE(command->IsEof(SC_STREAM_ERR));
      EXPECT_FALSE(command->IsEof(SC_STREAM_OUT));
      EXPECT_EQ("out\n", command->Read(SC_STREAM_OUT, 16, true));
      ASSERT_TRUE(command->WaitForExit(-1));
   });
}

TEST(SysCommandPipes, ReadsAsText)
{
   ReaperPool& pool = ReaperPool::Get();
   Ref<SysCommandPosix> command = MakeCommand("/bin/sh", {"-c", "printf 'one\\ntwo\\0three'"});
   pool.Run([&]() {
      ASSERT_TRUE(command->Invoke(false));
      EXPECT_EQ("one\n", command->ReadLine(SC_STREAM_OUT));
      // A NUL byte ends the text; the bytes after it were read all the same.
      EXPECT_EQ("two", command->Read(SC_STREAM_OUT, 64, true));
      EXPECT_TRUE(command->IsEof(SC_STREAM_OUT));
      char byte;
      int32_t count = -1;
      EXPECT_FALSE(command->ReadInt(SC_STREAM_OUT, &byte, 1, count));
      EXPECT_EQ(0, count);
      EXPECT_EQ("", command->Read(SC_STREAM_IN, 4, true));
      EXPECT_EQ("invalid argument stream", command->GetLastError());
      EXPECT_EQ("", command->Read(SC_STREAM_OUT, 0, true));
      EXPECT_EQ("invalid argument bufsize", command->GetLastError());
      EXPECT_FALSE(command->ReadInt(SC_STREAM_OUT, nullptr, 1, count));
      EXPECT_EQ("ReadInt: Invalid argument buf is null", command->GetLastError());
      ASSERT_TRUE(command->WaitForExit(-1));
   });
}

TEST(SysCommandPipes, ClosedStreamsAreGone)
{
   ReaperPool& pool = ReaperPool::Get();
   Ref<SysCommandPosix> command = MakeCommand("/bin/cat");
   pool.Run([&]() {
      Ref<Lattix::System::GenericStream> stream;
      EXPECT_THROW(command->GetStream(SC_STREAM_OUT, stream), Lattix::InvalidStateException);
      ASSERT_TRUE(command->Invoke(false));
      command->GetStream(SC_STREAM_OUT, stream);
      EXPECT_FALSE(stream.IsNull());
      stream.Release();
      EXPECT_THROW(command->GetStream(SC_STREAM_IN, stream), Lattix::InvalidArgumentException);
      command->CloseStream(SC_STREAM_OUT);
      try {
         command->GetStream(SC_STREAM_OUT, stream);
         ADD_FAILURE() << "no exception";
      } catch (const Lattix::InvalidStateException& error) {
         EXPECT_STREQ("Stream is not initialized", error.what());
      }
      command->GetStdinStream(stream);
      stream.Release();
      command->CloseStream(SC_STREAM_IN);
      EXPECT_THROW(command->GetStdinStream(stream), Lattix::InvalidStateException);
      ASSERT_TRUE(command->WaitForExit(-1));
   });
   int32_t code = -1;
   ASSERT_TRUE(command->GetExitCode(code));
   EXPECT_EQ(0, code);
}

TEST(SysCommandPipes, AsynchronousReadOfTheOutputStream)
{
   ReaperPool& pool = ReaperPool::Get();
   Ref<SysCommandPosix> command = MakeCommand("/bin/sh", {"-c", "echo async"});
   std::string text;
   pool.Run([&]() {
      ASSERT_TRUE(command->Invoke(false));
      Ref<Lattix::System::GenericStream> stream;
      command->GetStream(SC_STREAM_OUT, stream);
      char buffer[16];
      int32_t count = stream->Read(buffer, sizeof buffer);
      text.assign(buffer, count > 0 ? count : 0);
      ASSERT_TRUE(command->WaitForExit(-1));
   });
   EXPECT_EQ("async\n", text);
}

// The thread's system call number from /proc, -1 while it runs in user space.
long CurrentSystemCall(pid_t thread)
{
   std::string text = OvoTest::TempDir::Read("/proc/self/task/" + std::to_string(thread) + "/syscall");
   return text.empty() || text.compare(0, 7, "running") == 0 ? -1 : std::stol(text);
}

// A reader waiting for output is released by the close of its pipe, and the
// descriptor is closed only after the reader has left it.
TEST(SysCommandPipes, CloseReleasesAWaitingReader)
{
   ReaperPool& pool = ReaperPool::Get();
   struct Case {
      uint32_t readType;
      uint32_t closeType;
   };
   const Case cases[] = {{SC_STREAM_OUT, SC_STREAM_OUT}, {SC_STREAM_ERR, SC_STREAM_ERR}};
   for (const Case& c : cases) {
      Ref<SysCommandPosix> command = MakeCommand("/bin/cat");
      std::atomic<pid_t> readerThread{0};
      OvoTest::Counter readerDone;
      std::string line = "unset";
      std::string error;
      pool.Run([&]() { ASSERT_TRUE(command->Invoke(false)); });
      pool.Pool()->Post([&]() {
         readerThread = static_cast<pid_t>(syscall(SYS_gettid));
         line = command->ReadLine(c.readType);
         error = command->GetLastError();
         readerDone.Add();
      });
      ASSERT_TRUE(OvoTest::WaitUntil([&]() {
         long call = readerThread.load() != 0 ? CurrentSystemCall(readerThread.load()) : -1;
         return call == SYS_poll || call == SYS_read;
      }));
      pool.Run([&]() { command->CloseStream(c.closeType); });
      ASSERT_TRUE(readerDone.WaitFor(1));
      EXPECT_EQ("", line);
      EXPECT_EQ("Stream is closed", error);
      pool.Run([&]() {
         command->CloseStream(SC_STREAM_IN);
         ASSERT_TRUE(command->WaitForExit(-1));
      });
   }
}

// A write after the child's input was closed meets no descriptor at all: the
// bad-descriptor answer, never a write to a number reused since.
TEST(SysCommandPipes, WriteAfterClosingInputIsABadDescriptor)
{
   ReaperPool& pool = ReaperPool::Get();
   Ref<SysCommandPosix> command = MakeCommand("/bin/sleep", {"30"});
   OvoTest::CapturedLog log;
   pool.Run([&]() {
      ASSERT_TRUE(command->Invoke(false));
      command->CloseStream(SC_STREAM_IN);
      EXPECT_FALSE(command->Write("late\n"));
      EXPECT_EQ("Write failed reasonBad file descriptor", command->GetLastError());
      EXPECT_TRUE(command->Kill());
   });
   EXPECT_NE(std::string::npos, log.Text().find(std::string(" error ") + Lattix::Service::GetComponentName() + "[")) << log.Text();
   EXPECT_NE(std::string::npos, log.Text().find("write() failed 9, Bad file descriptor\n")) << log.Text();
}

// After an asynchronous read the descriptor is non-blocking: a synchronous
// read with nothing in the pipe answers at once instead of waiting.
TEST(SysCommandPipes, ReadOnADescriptorMadeNonBlockingAnswersNothingReady)
{
   ReaperPool& pool = ReaperPool::Get();
   Ref<SysCommandPosix> command = MakeCommand("/bin/sh", {"-c", "echo first; read rest"});
   char buffer[16];
   OvoTest::Counter reads;
   int32_t count = -1;
   pool.Run([&]() {
      ASSERT_TRUE(command->Invoke(false));
      Ref<Lattix::System::GenericStream> stream;
      command->GetStream(SC_STREAM_OUT, stream);
      stream->AsyncRead(buffer, sizeof buffer, [&](Lattix::System::Stream*, Lattix::Exception*, int32_t got) {
         count = got;
         reads.Add();
      });
   });
   ASSERT_TRUE(reads.WaitFor(1));
   EXPECT_EQ("first\n", std::string(buffer, count > 0 ? count : 0));
   pool.Run([&]() {
      EXPECT_EQ("", command->Read(SC_STREAM_OUT, 16, false));
      EXPECT_EQ("Nothing ready to read", command->GetLastError());
      EXPECT_FALSE(command->IsEof(SC_STREAM_OUT));
      command->CloseStream(SC_STREAM_IN);
      ASSERT_TRUE(command->WaitForExit(-1));
   });
}

} // namespace
