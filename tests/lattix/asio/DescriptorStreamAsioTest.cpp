/*
 * Runs a stream over raw descriptors, mostly pipe ends, and checks what it does to the descriptor
 * and what its callbacks receive. Work on a stream is mostly handed to a pool through Run, while
 * the test thread feeds the other pipe end and waits on an Outcome that the callback fills.
 * Ownership is the common thread: a pipe end passes to the stream, which closes it with the last
 * reference unless it was released first. Some tests repeat under the epoll and poll variants of
 * the reactor, and others swap the ioctl underneath or create streams through the factory.
 */
#include "lattix/asio/DescriptorStreamAsio.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>

#include <boost/system/system_error.hpp>

#include "lattix/asio/DynamicPollReactor.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Ref.h"
#include "lattix/system/IoctlFionbioCompat.h"
#include "lattix/system/SystemFactory.h"
#include "tests/lattix/asio/StreamTestSupport.h"
#include "tests/support/TempDir.h"

namespace {

using Lattix::Ref;
using Lattix::System::DescriptorStreamAsio;
using OvoTest::StreamTest::IsNonBlocking;
using OvoTest::StreamTest::IsOpenDescriptor;
using OvoTest::StreamTest::MessageOf;
using OvoTest::StreamTest::Outcome;
using OvoTest::StreamTest::Pool;

// Pools made while it lives run the poll variant of the reactor.
class ForcedPollReactor {
public:
   // The switch is a static one, not tied to a pool, so this object has to be declared before the
   // Pool it is meant to affect. The destructor sets false and not the earlier value, so two of
   // these must not be nested.
   explicit ForcedPollReactor(bool poll) { boost::asio::detail::dynamic_poll_reactor::force_poll_for_testing(poll); }
   ~ForcedPollReactor() { boost::asio::detail::dynamic_poll_reactor::force_poll_for_testing(false); }
   // A copy would switch the forcing off when it died, while the first object was still in use.
   ForcedPollReactor(const ForcedPollReactor&) = delete;
   ForcedPollReactor& operator=(const ForcedPollReactor&) = delete;
};

// Owns both ends of a pipe until one is closed or handed over; -1 marks an end that it no longer
// owns.
struct Pipe {
   int ends[2] = {-1, -1};
   Pipe() { EXPECT_EQ(0, pipe(ends)); }
   ~Pipe()
   {
      for (int end : ends) {
         if (end >= 0) {
            close(end);
         }
      }
   }
   // The stream takes the end over.
   int TakeReadEnd()
   {
      // Forgetting the number keeps the destructor from closing it a second time, which could hit
      // an unrelated descriptor that has since been given the same number.
      int end = ends[0];
      ends[0] = -1;
      return end;
   }
   void CloseWriteEnd()
   {
      // With no writer left, a reader of the empty pipe gets the end of file instead of waiting.
      close(ends[1]);
      ends[1] = -1;
   }
};

template <class Expected>
bool Is(const Outcome& outcome)
{
   // Accepts classes derived from Expected as well, and gives false when the callback received no
   // exception.
   return dynamic_cast<Expected*>(outcome.seenException.get()) != nullptr;
}

TEST(DescriptorStreamAsio, TheEndOfAPipeIsAnError)
{
   Pool pool;
   Pipe syncPipe;
   Pipe asyncPipe;
   // Both writers go before any read starts. Otherwise the synchronous Read below would find an
   // empty pipe with a live writer and have nothing to return.
   syncPipe.CloseWriteEnd();
   asyncPipe.CloseWriteEnd();
   Ref<DescriptorStreamAsio> syncStream;
   Ref<DescriptorStreamAsio> asyncStream;
   std::string thrown;
   Outcome read;
   char buffer[8];
   pool.Run([&]() {
      syncStream = new DescriptorStreamAsio(syncPipe.TakeReadEnd());
      asyncStream = new DescriptorStreamAsio(asyncPipe.TakeReadEnd(), pool.Queue());
      try {
         syncStream->Read(buffer, sizeof(buffer));
      } catch (const Lattix::SystemException& endOfFile) {
         thrown = endOfFile.what();
      }
      // The buffer and the Outcome are locals of the test, so the test must wait for the callback
      // before it leaves.
      asyncStream->AsyncRead(buffer, sizeof(buffer), read.ReadCallback(pool.Get()));
   });
   EXPECT_EQ("End of file", thrown);
   ASSERT_TRUE(read.Wait());
   EXPECT_TRUE(Is<Lattix::SystemException>(read));
   EXPECT_EQ("End of file", MessageOf(read));
   EXPECT_EQ(0, read.seenBytes);
   Ref<Lattix::System::BindingInfo> local;
   Ref<Lattix::System::BindingInfo> remote;
   // A pipe has no TCP endpoints to report, so the request is refused and not answered with empty
   // references.
   EXPECT_THROW(syncStream->GetBindingInfo(typeid(Lattix::System::TCPBindingInfo), local, remote),
                Lattix::NotSupportedException);
}

TEST(DescriptorStreamAsio, ReleaseHandsTheDescriptorBackOpen)
{
   Pool pool;
   Pipe used;
   Pipe untouched;
   // The numbers are kept apart from the Pipe, which forgets them on handing over; the test needs
   // them to compare and finally to close.
   int usedEnd = used.TakeReadEnd();
   int untouchedEnd = untouched.TakeReadEnd();
   Ref<DescriptorStreamAsio> usedStream;
   Ref<DescriptorStreamAsio> untouchedStream;
   Outcome pending;
   char buffer[8];
   pool.Run([&]() {
      usedStream = new DescriptorStreamAsio(usedEnd);
      untouchedStream = new DescriptorStreamAsio(untouchedEnd, pool.Queue(), pool.CompletionQueue());
      // Nothing is written and the writer stays open, so this read is still pending when Release
      // is called. Starting it also turns the descriptor non-blocking, which the later check
      // relies on.
      usedStream->AsyncRead(buffer, sizeof(buffer), pending.ReadCallback(pool.Get()));
   });
   // Differs from -1, the answer of a stream that has already been released, so a call that never
   // ran cannot pass for one that did.
   int released = -2;
   int again = -2;
   std::string refusal;
   pool.Run([&]() {
      // The first call gives the descriptor up and ends the pending read as canceled; the second
      // finds nothing left and returns -1.
      released = usedStream->Release();
      again = usedStream->Release();
      try {
         usedStream->Read(buffer, sizeof(buffer));
      } catch (const Lattix::TimeoutException& closed) {
         refusal = closed.what();
      }
   });
   ASSERT_TRUE(pending.Wait());
   EXPECT_TRUE(Is<Lattix::CanceledException>(pending));
   EXPECT_EQ(usedEnd, released);
   EXPECT_EQ(-1, again);
   // Searching backwards from position 0 can match only at the start, so this tests for a prefix
   // and leaves the rest of the message open.
   EXPECT_EQ(0u, refusal.rfind("Operation timed out: Stream: ", 0)) << refusal;
   // The dot calls Release on the reference, which drops the stream; the arrow used above calls
   // the stream's own Release. The descriptor must survive the end of the stream.
   usedStream.Release();
   EXPECT_TRUE(IsOpenDescriptor(usedEnd));
   EXPECT_TRUE(IsNonBlocking(usedEnd));

   // No operation ran: the descriptor keeps its mode.
   pool.Run([&]() { released = untouchedStream->Release(); });
   EXPECT_EQ(untouchedEnd, released);
   untouchedStream.Release();
   EXPECT_TRUE(IsOpenDescriptor(untouchedEnd));
   EXPECT_FALSE(IsNonBlocking(untouchedEnd));
   // After Release the numbers belong to the test again, and nothing else would close them.
   close(usedEnd);
   close(untouchedEnd);
}

TEST(DescriptorStreamAsio, CancelEndsThePendingReadAndTheDescriptorStaysUsable)
{
   Pool pool;
   Pipe pipeEnds;
   int readEnd = pipeEnds.TakeReadEnd();
   Ref<DescriptorStreamAsio> stream;
   Outcome cancelled;
   Outcome next;
   char buffer[8];
   pool.Run([&]() {
      stream = new DescriptorStreamAsio(readEnd);
      stream->AsyncRead(buffer, sizeof(buffer), cancelled.ReadCallback(pool.Get()));
      // Runs in the same job as the read, before anything is written, so there is a pending
      // operation to cancel.
      stream->Cancel();
   });
   ASSERT_TRUE(cancelled.Wait());
   EXPECT_TRUE(Is<Lattix::CanceledException>(cancelled));
   EXPECT_EQ("Operation was canceled", MessageOf(cancelled));
   // Reads again on the same stream, since Cancel ends the operation and not the stream. The two
   // bytes "go" complete it although the buffer has room for eight.
   pool.Run([&]() { stream->AsyncRead(buffer, sizeof(buffer), next.ReadCallback(pool.Get())); });
   ASSERT_EQ(2, write(pipeEnds.ends[1], "go", 2));
   ASSERT_TRUE(next.Wait());
   EXPECT_EQ(nullptr, next.seenException);
   EXPECT_EQ(2, next.seenBytes);
   // The last reference, which the finished completion drops on its worker,
   // closes a descriptor the stream still holds.
   stream.Release();
   // Polls for the result, because the closing may happen on a worker after Wait has returned.
   EXPECT_TRUE(OvoTest::WaitUntil([readEnd]() { return !IsOpenDescriptor(readEnd); }));
}

// A zero-length read waits for readiness: a pipe with data is simply ready; a
// regular file has no readiness under epoll (EOPNOTSUPP) and is always ready under poll.
TEST(DescriptorStreamAsio, ReadinessWaitsFollowTheReactorVariant)
{
   OvoTest::TempDir directory;
   std::string file = directory.Write("data", "content");
   for (bool poll : {false, true}) {
      SCOPED_TRACE(poll ? "poll" : "epoll");
      // Declared ahead of the pool, so the choice is in force when the reactor is made and is
      // withdrawn only after the pool has gone.
      ForcedPollReactor variant(poll);
      Pool pool;
      Ref<DescriptorStreamAsio> fileStream;
      Outcome waited;
      int32_t count = 0;
      char buffer[16];
      pool.Run([&]() {
         fileStream = new DescriptorStreamAsio(open(file.c_str(), O_RDONLY));
         fileStream->AsyncRead(buffer, 0, waited.ReadCallback(pool.Get()));
      });
      ASSERT_TRUE(waited.Wait());
      if (poll) {
         EXPECT_EQ(nullptr, waited.seenException) << MessageOf(waited);
      } else {
         auto* failure = dynamic_cast<Lattix::SystemException*>(waited.seenException.get());
         ASSERT_TRUE(failure != nullptr) << MessageOf(waited);
         EXPECT_EQ(EOPNOTSUPP, failure->GetErrorCode());
      }
      // Runs under both variants, so it also shows that the failed wait under epoll leaves the
      // stream usable. The file holds 7 bytes, fewer than the buffer's 16, and one Read brings
      // them all.
      pool.Run([&]() { count = fileStream->Read(buffer, sizeof(buffer)); });
      EXPECT_EQ("content", std::string(buffer, static_cast<size_t>(count)));

      Pipe pipeEnds;
      Ref<DescriptorStreamAsio> pipeStream;
      Outcome ready;
      // The byte is there before the wait begins. It stays in the pipe, as a zero-length read
      // reports 0 bytes even when data is ready.
      ASSERT_EQ(1, write(pipeEnds.ends[1], "x", 1));
      pool.Run([&]() {
         pipeStream = new DescriptorStreamAsio(pipeEnds.TakeReadEnd());
         pipeStream->AsyncRead(buffer, 0, ready.ReadCallback(pool.Get()));
      });
      ASSERT_TRUE(ready.Wait());
      EXPECT_EQ(nullptr, ready.seenException);
      EXPECT_EQ(0, ready.seenBytes);
   }
}

// A descriptor of -1: epoll refuses it at assignment; poll takes it, and the
// stream is closed from the start.
TEST(DescriptorStreamAsio, ADescriptorOfMinusOneFollowsTheReactorVariant)
{
   for (bool poll : {false, true}) {
      SCOPED_TRACE(poll ? "poll" : "epoll");
      ForcedPollReactor variant(poll);
      Pool pool;
      std::string assignError;
      Ref<DescriptorStreamAsio> stream;
      pool.Run([&]() {
         // The failure leaves the constructor as Boost's own system_error and not as a framework
         // exception. The assignment is then never reached, so the reference stays null.
         try {
            stream = new DescriptorStreamAsio(-1);
         } catch (const boost::system::system_error& error) {
            assignError = error.what();
         }
      });
      if (!poll) {
         EXPECT_EQ(0u, assignError.rfind("assign", 0)) << assignError;
         EXPECT_TRUE(stream.IsNull());
         continue;
      }
      ASSERT_FALSE(stream.IsNull()) << assignError;
      Outcome refused;
      char buffer[4];
      pool.Run([&]() { stream->AsyncRead(buffer, sizeof(buffer), refused.ReadCallback(pool.Get())); });
      ASSERT_TRUE(refused.Wait());
      EXPECT_TRUE(Is<Lattix::TimeoutException>(refused));
      // On this closed stream Cancel throws, whereas reading and writing report a timeout: the
      // read through its callback, the write by throwing.
      pool.Run([&]() { EXPECT_THROW(stream->Cancel(), Lattix::NotSupportedException); });
      EXPECT_THROW(stream->Write("x", 1), Lattix::TimeoutException);
   }
}

// Counted by whichever thread calls ioctl and read by the test thread, hence atomic.
std::atomic<int> refusedFionbio{0};

// The factory's three forms; callbacks run on the completion queue each form chose.
TEST(DescriptorStreamAsio, TheFactoryMakesStreamsOnTheChosenQueues)
{
   Pool pool;
   Lattix::Ref<Lattix::System::WorkQueue> ownCompletions;
   Lattix::System::WorkQueueSpec spec;
   spec.name = "StreamTestCompletions";
   spec.priority = 8;
   pool.Get()->CreateWorkQueue(spec, ownCompletions);
   Lattix::System::SystemFactory* factory = Lattix::System::GetSystemFactory();
   // Each row wraps one form of the factory call and names the queue on which its callback is
   // expected. The first two forms are given no completion queue and must end up on the pool's
   // own.
   struct Case {
      const char* name;
      std::function<void(int, Ref<Lattix::System::DescriptorStream>&)> create;
      Lattix::System::WorkQueue* completions;
   };
   const Case cases[] = {
      {"current queue", [&](int fd, Ref<Lattix::System::DescriptorStream>& out) { factory->CreateDescriptorStream(fd, out); },
       pool.CompletionQueue()},
      {"given queue",
       [&](int fd, Ref<Lattix::System::DescriptorStream>& out) { factory->CreateDescriptorStream(fd, pool.Queue(), out); },
       pool.CompletionQueue()},
      {"given queues",
       [&](int fd, Ref<Lattix::System::DescriptorStream>& out) {
          EXPECT_EQ(out.Get(), factory->CreateDescriptorStream(fd, pool.Queue(), ownCompletions.Get(), out).Get());
       },
       ownCompletions.Get()},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Pipe pipeEnds;
      Ref<Lattix::System::DescriptorStream> stream;
      Outcome read;
      char buffer[4];
      pool.Run([&]() {
         // Creation happens on the pool because the form without a queue takes the current one;
         // the check after the loop shows it refusing elsewhere.
         c.create(pipeEnds.TakeReadEnd(), stream);
         stream->AsyncRead(buffer, sizeof(buffer), read.ReadCallback(pool.Get()));
      });
      ASSERT_EQ(1, write(pipeEnds.ends[1], "q", 1));
      ASSERT_TRUE(read.Wait());
      EXPECT_EQ(1, read.seenBytes);
      EXPECT_EQ(c.completions, read.seenQueue);
   }
   // Off the pool the first form refuses and leaves the reference untouched.
   Pipe pipeEnds;
   Ref<Lattix::System::DescriptorStream> untouched;
   // The number is passed without being taken from the Pipe, since a refused call must leave the
   // descriptor with its owner. The Pipe still closes it at the end.
   EXPECT_THROW(factory->CreateDescriptorStream(pipeEnds.ends[0], untouched), Lattix::WrongThreadException);
   EXPECT_TRUE(untouched.IsNull());
   EXPECT_TRUE(IsOpenDescriptor(pipeEnds.ends[0]));
}

// Takes the place of the next ioctl: it fails FIONBIO as a driver that does not know the request
// would, and passes other requests on.
int FionbioRefused(int fd, unsigned long request, void* argument)
{
   if (request == FIONBIO) {
      refusedFionbio.fetch_add(1);
      errno = ENOTTY;
      return -1;
   }
   using Next = int (*)(int, unsigned long, ...);
   // RTLD_NEXT finds the ioctl that follows the program's own in the lookup order; a plain lookup
   // could lead back to the program's version. The static keeps the address after the first call.
   static Next next = reinterpret_cast<Next>(dlsym(RTLD_NEXT, "ioctl"));
   return next(fd, request, argument);
}

TEST(DescriptorStreamAsio, ADriverWithoutFionbioIsMadeNonBlockingThroughTheStatusFlags)
{
   Pool pool;
   // Installed before the stream exists, so that the stream's first switch to non-blocking mode
   // already meets the refusal.
   Lattix::System::SetNextIoctlForTesting(FionbioRefused);
   Pipe pipeEnds;
   int readEnd = pipeEnds.TakeReadEnd();
   Ref<DescriptorStreamAsio> stream;
   Outcome read;
   char buffer[8];
   pool.Run([&]() {
      stream = new DescriptorStreamAsio(readEnd);
      stream->AsyncRead(buffer, sizeof(buffer), read.ReadCallback(pool.Get()));
   });
   ASSERT_EQ(3, write(pipeEnds.ends[1], "abc", 3));
   ASSERT_TRUE(read.Wait());
   EXPECT_EQ(nullptr, read.seenException) << MessageOf(read);
   EXPECT_EQ(3, read.seenBytes);
   // FIONBIO was refused, so the mode can only have been set another way, through the descriptor's
   // status flags.
   EXPECT_TRUE(IsNonBlocking(readEnd));
   // Asio's own switch to non-blocking mode went through the program's ioctl.
   EXPECT_GE(refusedFionbio.load(), 1);
   // The replacement would otherwise stay in force for the tests that run after this one.
   Lattix::System::SetNextIoctlForTesting(nullptr);
}

} // namespace
