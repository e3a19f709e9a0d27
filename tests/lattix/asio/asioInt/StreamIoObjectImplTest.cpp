/*
 * Exercises stream IO objects over loopback TCP connections and pipes: reading, writing, waiting,
 * closing, and describing themselves. A fixture supplies the io context, its threads and a
 * listener, and each TCP test connects a client to an accepted peer. The two ends differ in their
 * user non-blocking flag, which decides whether a read or write tries the descriptor at once or
 * goes through asio, so many tests run for both ends. Asynchronous results arrive in a Completion
 * on another thread and are read after its Wait.
 */
#include "lattix/asio/asioInt/StreamIoObjectImpl.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/system_error.hpp>

#include "lattix/asio/TCPBindingInfoAsio.h"
#include "lattix/main/Exception.h"
#include "tests/lattix/asio/SocketObjectTestSupport.h"
#include "tests/support/CapturedLog.h"

namespace {

using Lattix::Ref;
using Lattix::System::BindingInfo;
using Lattix::System::StreamIoObject;
using Lattix::System::TCPBindingInfo;
using Lattix::System::TCPSocketObjectAsio;
using OvoTest::Completion;
using OvoTest::SocketObjectFixture;

// Reads a single byte and turns the exception into its error code, so tests can compare codes. A
// read that succeeds gives the default code, which means no error; exceptions of other types pass
// through.
boost::system::error_code SyncReadError(StreamIoObject* object)
{
   char byte = 0;
   try {
      object->ReadSome(boost::asio::buffer(&byte, 1));
   } catch (const boost::system::system_error& error) {
      return error.code();
   }
   return boost::system::error_code();
}

// The connected client has been switched to user non-blocking mode, the
// accepted peer has not: the two take the two roads of ReadSome and AsyncWrite.
struct Side {
   const char* name;
   bool client;
   bool poll;
};
const Side kSides[] = {{"connected client", true, false}, {"accepted peer", false, false}};
const Side kSidesUnderBothReactors[] = {
   {"connected client, epoll", true, false},
   {"accepted peer, epoll", false, false},
   {"connected client, poll", true, true},
   {"accepted peer, poll", false, true},
};

TEST(StreamIoObjectImpl, ReadSomeAfterThePeerClosedThrowsEndOfFile)
{
   for (const Side& side : kSidesUnderBothReactors) {
      SocketObjectFixture fixture(OvoTest::LoopbackV4(), side.poll);
      // Confirms that the fixture really runs on the reactor the case names. Otherwise the poll
      // cases could quietly repeat the epoll ones.
      ASSERT_NE(side.poll, fixture.UsesEpoll());
      Ref<TCPSocketObjectAsio> client;
      Ref<TCPSocketObjectAsio> server;
      fixture.Connect(client, server);
      // The side named by the case is the one under test, the other end only acts as its peer.
      StreamIoObject* reader = side.client ? client.Get() : server.Get();
      StreamIoObject* closer = side.client ? server.Get() : client.Get();
      closer->Close();
      EXPECT_EQ(boost::asio::error::eof, SyncReadError(reader)) << side.name;
   }
}

TEST(StreamIoObjectImpl, CloseDuringABlockedReadSomeEndsItWithOperationAborted)
{
   for (const Side& side : kSidesUnderBothReactors) {
      SocketObjectFixture fixture(OvoTest::LoopbackV4(), side.poll);
      ASSERT_NE(side.poll, fixture.UsesEpoll());
      Ref<TCPSocketObjectAsio> client;
      Ref<TCPSocketObjectAsio> server;
      fixture.Connect(client, server);
      Ref<TCPSocketObjectAsio> reader = side.client ? client : server;
      // 0 stands for a thread that has not started yet. The waiting condition below checks for it
      // before asking whether the thread sleeps.
      std::atomic<int64_t> readerThread(0);
      boost::system::error_code seen;
      std::thread blocked([&]() {
         readerThread = OvoTest::CurrentThreadId();
         seen = SyncReadError(reader.Get());
      });
      // Close must meet a read that is already blocked. If it came first, the read would start on
      // a closed object and fail with bad_descriptor instead of operation_aborted.
      ASSERT_TRUE(OvoTest::WaitUntil([&]() {
         return readerThread != 0 && OvoTest::IsThreadSleeping(readerThread);
      }));
      reader->Close();
      // The join also makes the reader's write to seen visible here.
      blocked.join();
      EXPECT_EQ(boost::asio::error::operation_aborted, seen) << side.name;
   }
}

TEST(StreamIoObjectImpl, ReadSomeIntoAnEmptyBufferReturnsZeroAtOnce)
{
   for (const Side& side : kSides) {
      SocketObjectFixture fixture;
      Ref<TCPSocketObjectAsio> client;
      Ref<TCPSocketObjectAsio> server;
      fixture.Connect(client, server);
      StreamIoObject* reader = side.client ? client.Get() : server.Get();
      // Nothing has been sent, so a read with room for even one byte would block. The empty buffer
      // must return without waiting for data.
      EXPECT_EQ(0u, reader->ReadSome(boost::asio::mutable_buffer())) << side.name;
   }
}

TEST(StreamIoObjectImpl, WriteReturnsOnlyWhenEveryByteIsWritten)
{
   const size_t kSize = 1024 * 1024 + 17;
   std::vector<char> data(kSize);
   for (size_t i = 0; i < kSize; ++i) {
      // The first term repeats every 256 bytes; the second adds one more every 251 bytes. A block
      // that is lost, repeated or out of place therefore changes the comparison.
      data[i] = static_cast<char>(i * 7 + i / 251);
   }
   struct Case {
      const char* name;
      bool sequence;
   };
   const Case cases[] = {{"one buffer", false}, {"sequence of 40 buffers", true}};
   for (const Case& c : cases) {
      SocketObjectFixture fixture;
      Ref<TCPSocketObjectAsio> client;
      Ref<TCPSocketObjectAsio> server;
      fixture.Connect(client, server);
      std::vector<char> received;
      // Has to run while Write is in progress: the data may exceed what the socket buffers hold,
      // and Write would then wait for a reader that has not started. The vector is read by the
      // test only after the join.
      std::thread reader([&]() {
         char chunk[70000];
         while (received.size() < kSize) {
            size_t count = server->ReadSome(boost::asio::buffer(chunk));
            received.insert(received.end(), chunk, chunk + count);
         }
      });
      if (c.sequence) {
         StreamIoObject::ConstBufferSequence buffers;
         // Rounded up so that 40 parts cover everything. For 1048593 bytes the part size is 26215:
         // 39 full parts make 1022385 bytes and the last one holds the remaining 26208, which is
         // why the loop takes the smaller of the two sizes.
         size_t partSize = kSize / 40 + 1;
         for (size_t offset = 0; offset < kSize; offset += partSize) {
            buffers.push_back(boost::asio::buffer(data.data() + offset, std::min(partSize, kSize - offset)));
         }
         client->Write(buffers);
      } else {
         client->Write(boost::asio::buffer(data));
      }
      reader.join();
      EXPECT_TRUE(received == data) << c.name;
   }
}

TEST(StreamIoObjectImpl, AsyncWriteOnANonBlockingSocketCompletesBeforeItReturns)
{
   for (const Side& side : kSidesUnderBothReactors) {
      SocketObjectFixture fixture(OvoTest::LoopbackV4(), side.poll);
      ASSERT_NE(side.poll, fixture.UsesEpoll());
      Ref<TCPSocketObjectAsio> client;
      Ref<TCPSocketObjectAsio> server;
      fixture.Connect(client, server);
      StreamIoObject* writer = side.client ? client.Get() : server.Get();
      StreamIoObject* reader = side.client ? server.Get() : client.Get();
      const char text[] = "hello";
      Completion written;
      int64_t caller = OvoTest::CurrentThreadId();
      std::atomic<int64_t> handlerThread(0);
      writer->AsyncWrite(boost::asio::buffer(text, 5),
                         [&](const boost::system::error_code& error, std::size_t bytes) {
                            // Stored before the completion is signalled, so the value is in place
                            // once Wait has returned.
                            handlerThread = OvoTest::CurrentThreadId();
                            written.IoHandler()(error, bytes);
                         });
      ASSERT_TRUE(written.Wait());
      EXPECT_FALSE(written.error);
      EXPECT_EQ(5u, written.bytes);
      // Only the non-blocking client writes at once, on the calling thread.
      EXPECT_EQ(side.client, handlerThread == caller) << side.name;
      char buffer[5];
      size_t total = 0;
      // A stream may deliver the five bytes in pieces, so the read is repeated at the position
      // reached so far.
      while (total < 5) {
         total += reader->ReadSome(boost::asio::buffer(buffer + total, 5 - total));
      }
      EXPECT_EQ(0, std::memcmp(text, buffer, 5));
   }
}

// A socket object whose user non-blocking flag a test can read and set.
class ModeSettableSocket : public TCPSocketObjectAsio {
public:
   using TCPSocketObjectAsio::TCPSocketObjectAsio;

   // Reports asio's user flag, which is kept apart from the descriptor's own O_NONBLOCK. The lock
   // is held because the stream is shared with operations on the IO threads.
   bool IsNonBlocking()
   {
      Lattix::System::LockGuard guard(*this);
      return GetStream().non_blocking();
   }
   void SetNonBlocking(bool nonBlocking)
   {
      Lattix::System::LockGuard guard(*this);
      GetStream().non_blocking(nonBlocking);
   }

protected:
   // Not public, so the object cannot live on the stack or be deleted directly; it ends through
   // its reference count.
   ~ModeSettableSocket() override = default;
};

// A connected client (user non-blocking) and the peer accepted from it (not).
struct Connection {
   Ref<ModeSettableSocket> client;
   Ref<ModeSettableSocket> server;
};

// Connects two sockets by hand, since the fixture's own Connect creates objects without the mode
// accessors. The server object starts with just a protocol and gets its connection from the
// acceptor. Both handlers write to locals, so both completions are awaited before returning. The
// last checks pin down the modes that the tests below start from.
Connection ConnectPair(SocketObjectFixture& fixture)
{
   Connection connection;
   connection.server = new ModeSettableSocket(fixture.GetIoContext(), fixture.GetListenEndpoint().protocol());
   connection.client =
      new ModeSettableSocket(fixture.GetIoContext(), OvoTest::tcp::endpoint(), fixture.GetListenEndpoint());
   Completion accepted;
   Completion connected;
   fixture.GetAcceptor()->AsyncAccept(connection.server.Get(), accepted.WaitHandler());
   connection.client->AsyncConnect(connected.WaitHandler());
   // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used
   // in a function that returns one.
   EXPECT_TRUE(accepted.Wait());
   EXPECT_TRUE(connected.Wait());
   EXPECT_FALSE(accepted.error);
   EXPECT_FALSE(connected.error);
   EXPECT_TRUE(connection.client->IsNonBlocking());
   EXPECT_FALSE(connection.server->IsNonBlocking());
   return connection;
}

bool DescriptorIsNonBlocking(int handle)
{
   // Needs an open descriptor: on failure fcntl returns -1, which has every bit set and would read
   // as non-blocking.
   return (::fcntl(handle, F_GETFL) & O_NONBLOCK) != 0;
}

// Keeps every IO thread of the fixture's pool (the default two) inside a
// handler until destroyed: meanwhile nothing completes and no descriptor is
// polled.
class IoThreadsHeld {
public:
   // released_ is made from release_, so release_ has to stay declared before it; members are
   // initialized in the order of declaration.
   explicit IoThreadsHeld(boost::asio::io_context& context) : released_(release_.get_future().share())
   {
      const int kIoThreads = 2;
      for (int i = 0; i < kIoThreads; ++i) {
         // Each handler waits on its own copy of the shared future, so it does not touch this
         // object after the release, when the object may already be gone. The counter pointer is
         // used only before that wait.
         std::shared_future<void> wait = released_;
         OvoTest::Counter* running = &running_;
         boost::asio::post(context, [wait, running]() {
            running->Add();
            wait.wait();
         });
      }
      // A handler that has counted itself blocks its thread, so two counts mean two different
      // threads are held. Returning earlier would leave a thread free to complete operations.
      EXPECT_TRUE(running_.WaitFor(kIoThreads));
   }
   ~IoThreadsHeld() { Release(); }
   void Release()
   {
      // Setting a promise twice throws, and this runs once more from the destructor after an
      // explicit call.
      if (!done_) {
         done_ = true;
         release_.set_value();
      }
   }

private:
   std::promise<void> release_;
   std::shared_future<void> released_;
   OvoTest::Counter running_;
   bool done_ = false;
};

// Reads until end of file from an object's descriptor (non-blocking, as asio
// leaves it) while nothing else reads it.
std::string ReadToEnd(int handle)
{
   // Works on the raw descriptor and not through ReadSome, so it needs no IO thread and no lock of
   // the object.
   std::string text;
   char chunk[65536];
   for (;;) {
      ssize_t got = ::recv(handle, chunk, sizeof(chunk), 0);
      // No data yet, or a signal came in between: wait without a time limit until the descriptor
      // is ready, then try again.
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
         pollfd ready = {handle, POLLIN, 0};
         ::poll(&ready, 1, -1);
         continue;
      }
      // 0 is the end of the stream. Any other error ends the reading too and returns what has
      // arrived so far, so callers compare the length as well as the content.
      if (got <= 0) {
         return text;
      }
      text.append(chunk, static_cast<size_t>(got));
   }
}

std::string Pattern(size_t size)
{
   std::string text(size, '\0');
   for (size_t i = 0; i < size; ++i) {
      // Steps by 7 letters per byte and by one more every 4093 bytes: positions 0, 1 and 4 give a,
      // h and c. Since 7 and 26 have no common factor, all 26 letters occur before the step
      // pattern repeats.
      text[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
   }
   return text;
}

// The writer closes right after Write returns: whatever Write had not yet
// handed to the system would be lost, so the reader seeing every byte before
// the end of file shows that Write returned only once all was written.
TEST(StreamIoObjectImpl, WriteReturnsAfterEveryByteWhetherTheSocketTakesItAtOnceOrAfterASlowReader)
{
   struct Case {
      const char* name;
      size_t size;
      bool userNonBlocking;
   };
   const Case cases[] = {
      {"taken at once", 5, false},
      {"waits for a slow reader", 32 * 1024 * 1024, false},
      {"taken at once, user non-blocking", 5, true},
      {"waits for a slow reader, user non-blocking", 32 * 1024 * 1024, true},
   };
   for (const Case& c : cases) {
      SocketObjectFixture fixture;
      Connection connection = ConnectPair(fixture);
      Ref<ModeSettableSocket> server = connection.server;
      server->SetNonBlocking(c.userNonBlocking);
      const std::string data = Pattern(c.size);
      // The descriptor is read directly further down; the client object only has to stay alive to
      // keep it open.
      int reader = connection.client->GetNativeHandle();
      std::atomic<int64_t> writerThread(0);
      std::promise<void> returned;
      std::thread writer([&]() {
         writerThread = OvoTest::CurrentThreadId();
         server->Write(boost::asio::buffer(data));
         // Signalled between Write and Close, so the future tells when Write returned and not when
         // the thread ended.
         returned.set_value();
         server->Close();
      });
      std::future<void> done = returned.get_future();
      // Separates the 5-byte cases, which the socket takes whole, from the 32 MiB ones, which have
      // to wait.
      if (c.size > 1024 * 1024) {
         // The socket cannot take it all: Write waits until the reader reads.
         EXPECT_TRUE(OvoTest::WaitUntil([&]() {
            return writerThread != 0 && OvoTest::IsThreadSleeping(writerThread);
         })) << c.name;
         // A zero timeout only asks for the state: the thread sleeps and the promise is unset, so
         // it is still inside Write.
         EXPECT_EQ(std::future_status::timeout, done.wait_for(std::chrono::milliseconds(0))) << c.name;
      }
      // Must come before the join. The writer cannot finish a large write until someone reads, so
      // joining first would hang.
      std::string received = ReadToEnd(reader);
      writer.join();
      EXPECT_EQ(data.size(), received.size()) << c.name;
      EXPECT_TRUE(received == data) << c.name;
   }
}

// A socket that takes the bytes whole needs no IO thread: Write returns on the
// calling thread while every IO thread is held. The accepted socket stays as
// it was accepted, in blocking mode: neither the user flag nor the
// descriptor's own flag is set before or after.
TEST(StreamIoObjectImpl, AWriteTheSocketTakesWholeReturnsWithoutAnIoThread)
{
   SocketObjectFixture fixture;
   Connection connection = ConnectPair(fixture);
   Ref<ModeSettableSocket> client = connection.client;
   Ref<ModeSettableSocket> server = connection.server;
   ASSERT_FALSE(DescriptorIsNonBlocking(server->GetNativeHandle()));
   // Four bytes from a single buffer and then two and three from a sequence make the nine bytes of
   // "one hello", covering both overloads.
   StreamIoObject::ConstBufferSequence parts{boost::asio::buffer("he", 2), boost::asio::buffer("llo", 3)};
   std::promise<void> returned;
   std::future<void> done = returned.get_future();
   std::thread writer;
   {
      // The inner block ends the hold before the join. If a write did need an IO thread, the check
      // below would fail after 10 s, and the writer could still finish once the threads are free.
      IoThreadsHeld held(fixture.GetIoContext());
      writer = std::thread([&]() {
         server->Write(boost::asio::buffer("one ", 4));
         server->Write(parts);
         returned.set_value();
      });
      EXPECT_EQ(std::future_status::ready, done.wait_for(std::chrono::seconds(10)));
   }
   writer.join();
   char buffer[9];
   size_t total = 0;
   while (total < sizeof(buffer)) {
      total += client->ReadSome(boost::asio::buffer(buffer + total, sizeof(buffer) - total));
   }
   EXPECT_EQ("one hello", std::string(buffer, sizeof(buffer)));
   // Both flags are checked again, since a temporary switch to non-blocking mode that was not
   // undone would show here.
   EXPECT_FALSE(server->IsNonBlocking());
   EXPECT_FALSE(DescriptorIsNonBlocking(server->GetNativeHandle()));
}

// While an asynchronous write is pending, Write sends nothing at once even
// where the socket has room: it goes the asynchronous way behind it.
TEST(StreamIoObjectImpl, WriteNeverPassesAPendingAsynchronousWrite)
{
   SocketObjectFixture fixture;
   Connection connection = ConnectPair(fixture);
   // The user non-blocking client: its AsyncWrite fills the socket at once, so
   // that the remainder's send waits in the reactor.
   Ref<ModeSettableSocket> sender = connection.client;
   // Far more than the socket buffers are expected to take; the drain below checks that part of it
   // really stays behind.
   const std::string first = Pattern(32 * 1024 * 1024);
   const std::string second = "TAIL";
   int reader = connection.server->GetNativeHandle();
   std::string received;
   Completion firstWritten;
   std::promise<void> returned;
   std::future<void> done = returned.get_future();
   std::atomic<int64_t> writerThread(0);
   std::thread writer;
   {
      IoThreadsHeld held(fixture.GetIoContext());
      // Part goes out at once; the rest waits for the reactor, which no thread runs.
      sender->AsyncWrite(boost::asio::buffer(first), firstWritten.IoHandler());
      char chunk[65536];
      // Until the sender's queue is empty too: bytes the kernel still holds
      // there arrive later and would read as a send of Write's. Bounded at 30 s.
      const int senderDescriptor = sender->GetNativeHandle();
      const auto drainLimit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      for (;;) {
         // The accepted descriptor is in blocking mode, so the call itself has to ask not to wait.
         ssize_t got = ::recv(reader, chunk, sizeof(chunk), MSG_DONTWAIT);
         if (got > 0) {
            received.append(chunk, static_cast<size_t>(got));
            continue;
         }
         int unsent = 0;
         // Asks how many bytes are still in the sender's queue. An empty read alone is not enough
         // to stop, as bytes may still be on their way from there.
         ASSERT_EQ(0, ::ioctl(senderDescriptor, SIOCOUTQ, &unsent));
         if (unsent == 0 || std::chrono::steady_clock::now() > drainLimit) {
            break;
         }
         // A short wait of 10 ms, because the loop also has to look at the sender's queue again
         // when no data arrives.
         pollfd ready = {reader, POLLIN, 0};
         ::poll(&ready, 1, 10);
      }
      // Shows that the first write is incomplete. This and the assertion in the loop come before
      // the writer thread starts: leaving the test with a running, unjoined thread would end the
      // process.
      ASSERT_LT(received.size(), first.size());
      // The socket has room again while the first write is still pending.
      writer = std::thread([&]() {
         writerThread = OvoTest::CurrentThreadId();
         sender->Write(boost::asio::buffer(second));
         returned.set_value();
      });
      // The second write must be seen waiting before its absence from the stream is checked, or
      // the check could pass just because the thread had not got that far.
      EXPECT_TRUE(OvoTest::WaitUntil([&]() {
         return writerThread != 0 && OvoTest::IsThreadSleeping(writerThread);
      }));
      EXPECT_EQ(std::future_status::timeout, done.wait_for(std::chrono::milliseconds(0)));
      // A peek: bytes that passed must still be counted below.
      EXPECT_EQ(-1, ::recv(reader, chunk, sizeof(chunk), MSG_PEEK | MSG_DONTWAIT));
   }
   // Marks where the stream stood while the IO threads were held. The block above has just
   // released them, so the bytes from here on are sent by the resumed operations.
   size_t drained = received.size();
   while (received.size() < first.size() + second.size()) {
      char chunk[65536];
      ssize_t got = ::recv(reader, chunk, sizeof(chunk), MSG_DONTWAIT);
      if (got > 0) {
         received.append(chunk, static_cast<size_t>(got));
         continue;
      }
      // 0 means that the stream ended and other errors cannot be waited out. The length check
      // further down reports the missing bytes.
      if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
         break;
      }
      // Bounded: a lost byte ends the test with a failure, not a hang.
      pollfd ready = {reader, POLLIN, 0};
      if (::poll(&ready, 1, 30000) == 0) {
         break;
      }
   }
   EXPECT_EQ(std::future_status::ready, done.wait_for(std::chrono::seconds(30)));
   // Joined before the assertions that follow, which may leave the test early.
   writer.join();
   ASSERT_TRUE(firstWritten.Wait());
   EXPECT_FALSE(firstWritten.error);
   EXPECT_EQ(first.size(), firstWritten.bytes);
   // Nothing lost or doubled. The first write's send that was queued when
   // Write came went out before the second write; a send at once would have
   // put it right after the drained bytes. (Later sends of the first write
   // may follow it: asio queues each send of a composed write anew.)
   ASSERT_EQ(first.size() + second.size(), received.size());
   // The pattern has only lower-case letters, so the capitals can match nowhere but in the second
   // write. Had it been sent at once, it would be found exactly at drained, and the strict
   // comparison would fail.
   size_t at = received.find(second);
   ASSERT_NE(std::string::npos, at);
   EXPECT_GT(at, drained);
   // Cutting the four bytes out must give back the first write in full and in order.
   EXPECT_TRUE(received.substr(0, at) + received.substr(at + second.size()) == first);
}

// After the peer reset the connection, Write of a buffer or a sequence throws
// the error of the composed asynchronous write (the road Write waits on when
// the socket cannot take the bytes at once), on either end, and keeps failing.
// The composed write is asked once only: after a failed send the reactor
// waits for a readiness edge that a broken socket no longer gives.
TEST(StreamIoObjectImpl, WriteToAResetPeerFailsAsBeforeOnBothRoads)
{
   enum Road { kWriteBuffer, kWriteSequence, kComposedWrite };
   const char* const roadNames[] = {"Write of a buffer", "Write of a sequence", "composed write"};
   for (bool writerIsClient : {false, true}) {
      std::vector<boost::system::error_code> seen[3];
      // The composed write goes first because its error is the reference that the two Write roads
      // are compared with.
      for (Road road : {kComposedWrite, kWriteBuffer, kWriteSequence}) {
         std::string name = std::string(writerIsClient ? "connected client, " : "accepted peer, ") + roadNames[road];
         SocketObjectFixture fixture;
         Connection connection = ConnectPair(fixture);
         Ref<ModeSettableSocket> writer = writerIsClient ? connection.client : connection.server;
         Ref<ModeSettableSocket> peer = writerIsClient ? connection.server : connection.client;
         if (road == kComposedWrite) {
            // AsyncWrite tries no send of its own then.
            writer->SetNonBlocking(false);
         }
         // Lingering switched on with zero seconds makes the close send a reset instead of an
         // orderly end. It has to be set before Close.
         struct linger reset = {1, 0};
         ASSERT_EQ(0, ::setsockopt(peer->GetNativeHandle(), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset)));
         peer->Close();
         std::vector<boost::system::error_code>& errors = seen[road];
         char chunk[4096] = {};
         // The Write roads go on to a second error, which shows that they keep failing after the
         // first one has been reported.
         const size_t wanted = road == kComposedWrite ? 1 : 2;
         // The first writes may still succeed if the reset has not been processed yet, so writing
         // goes on until enough errors are collected. The limit of 1000 turns a write that never
         // fails into a test failure.
         for (int i = 0; i < 1000 && errors.size() < wanted; ++i) {
            try {
               if (road == kComposedWrite) {
                  Completion written;
                  writer->AsyncWrite(boost::asio::buffer(chunk), written.IoHandler());
                  ASSERT_TRUE(written.Wait()) << name;
                  if (written.error) {
                     errors.push_back(written.error);
                  }
               } else if (road == kWriteSequence) {
                  // 1000 and 3096 bytes make up the same 4096 as the single buffer, so the roads
                  // differ in the form of the call only.
                  writer->Write(StreamIoObject::ConstBufferSequence{boost::asio::buffer(chunk, 1000),
                                                                    boost::asio::buffer(chunk + 1000, 3096)});
               } else {
                  writer->Write(boost::asio::buffer(chunk));
               }
            } catch (const boost::system::system_error& error) {
               errors.push_back(error.code());
            }
         }
         ASSERT_EQ(wanted, errors.size()) << name;
         EXPECT_TRUE(errors[0] == boost::asio::error::connection_reset || errors[0] == boost::asio::error::broken_pipe)
            << name << ": " << errors[0];
         EXPECT_EQ(seen[kComposedWrite][0], errors[0]) << name;
         if (road != kComposedWrite) {
            // The first failing send uses up the socket's pending error. Later ones find a
            // connection that can no longer be written to, which is reported as a broken pipe.
            EXPECT_EQ(boost::asio::error::broken_pipe, errors[1]) << name;
         }
      }
   }
}

TEST(StreamIoObjectImpl, EveryOperationOnAClosedObjectFailsWithBadDescriptor)
{
   SocketObjectFixture fixture;
   Ref<TCPSocketObjectAsio> client;
   Ref<TCPSocketObjectAsio> server;
   fixture.Connect(client, server);
   client->Close();
   char byte = 'x';
   EXPECT_EQ(boost::asio::error::bad_descriptor, SyncReadError(client.Get()));
   // The synchronous calls throw, while the asynchronous ones below have to deliver the same code
   // through their handler.
   try {
      client->Write(boost::asio::buffer(&byte, 1));
      ADD_FAILURE() << "Write on a closed object";
   } catch (const boost::system::system_error& error) {
      EXPECT_EQ(boost::asio::error::bad_descriptor, error.code());
   }
   struct Case {
      const char* name;
      std::function<void(Completion&)> start;
   };
   const Case cases[] = {
      {"AsyncReadSome", [&](Completion& c) { client->AsyncReadSome(boost::asio::buffer(&byte, 1), c.IoHandler()); }},
      {"AsyncWrite", [&](Completion& c) { client->AsyncWrite(boost::asio::buffer(&byte, 1), c.IoHandler()); }},
      {"AsyncWrite sequence",
       [&](Completion& c) { client->AsyncWrite(StreamIoObject::ConstBufferSequence{boost::asio::buffer(&byte, 1)}, c.IoHandler()); }},
      {"AsyncWaitReadable", [&](Completion& c) { client->AsyncWaitReadable(c.WaitHandler()); }},
      {"AsyncWaitWritable", [&](Completion& c) { client->AsyncWaitWritable(c.WaitHandler()); }},
   };
   for (const Case& c : cases) {
      Completion completion;
      c.start(completion);
      ASSERT_TRUE(completion.Wait()) << c.name;
      EXPECT_EQ(boost::asio::error::bad_descriptor, completion.error) << c.name;
   }
}

TEST(StreamIoObjectImpl, CloseOfAClosedObjectDoesNothing)
{
   SocketObjectFixture fixture;
   Ref<TCPSocketObjectAsio> client;
   Ref<TCPSocketObjectAsio> server;
   fixture.Connect(client, server);
   EXPECT_TRUE(server->IsOpen());
   EXPECT_GE(server->GetNativeHandle(), 0);
   // Done before the log capture starts, so the captured text belongs to the second Close alone.
   server->Close();
   OvoTest::CapturedLog log;
   server->Close();
   EXPECT_FALSE(server->IsOpen());
   EXPECT_EQ(-1, server->GetNativeHandle());
   EXPECT_EQ(std::string::npos, log.Text().find("Failed to close IO stream"));
}

TEST(StreamIoObjectImpl, ReadinessWaitsCompleteWhenTheSocketIsReadyAndEndWhenItCloses)
{
   SocketObjectFixture fixture;
   Ref<TCPSocketObjectAsio> client;
   Ref<TCPSocketObjectAsio> server;
   fixture.Connect(client, server);
   Completion writable;
   // Nothing has been written yet, so there is room to send and the wait can complete without help
   // from the peer.
   server->AsyncWaitWritable(writable.WaitHandler());
   ASSERT_TRUE(writable.Wait());
   EXPECT_FALSE(writable.error);

   Completion readable;
   // Started before the client writes, so the wait is completed by data that arrives later.
   server->AsyncWaitReadable(readable.WaitHandler());
   client->Write(boost::asio::buffer("x", 1));
   ASSERT_TRUE(readable.Wait());
   EXPECT_FALSE(readable.error);

   char byte = 0;
   // Takes the one byte out again. The socket is then no longer readable, and the next wait stays
   // pending until Close ends it.
   EXPECT_EQ(1u, server->ReadSome(boost::asio::buffer(&byte, 1)));
   Completion aborted;
   server->AsyncWaitReadable(aborted.WaitHandler());
   server->Close();
   ASSERT_TRUE(aborted.Wait());
   EXPECT_EQ(boost::asio::error::operation_aborted, aborted.error);
}

TEST(StreamIoObjectImpl, DescriptionShowsTheHandleAndBothBindings)
{
   SocketObjectFixture fixture;
   Ref<TCPSocketObjectAsio> client;
   Ref<TCPSocketObjectAsio> server;
   fixture.Connect(client, server);
   std::string port = std::to_string(fixture.GetListenEndpoint().port());
   std::string open = client->ToString();
   // The client's own port is chosen by the system and matched as any number, while the remote one
   // must be the listener's. The pointer is written with 16 hex digits.
   std::regex expected("<io_obj p:0x[0-9a-f]{16}, h:" + std::to_string(client->GetNativeHandle()) +
                       ", <TCP '127\\.0\\.0\\.1 : [0-9]+'>, <TCP '127\\.0\\.0\\.1 : " + port + "'>>");
   EXPECT_TRUE(std::regex_match(open, expected)) << open;
   client->Close();
   std::string closed = client->ToString();
   // The endpoints of the connection survive the close.
   EXPECT_EQ(std::regex_replace(open, std::regex("h:[0-9]+"), "h:-1"), closed);
}

TEST(StreamIoObjectImpl, TakeIfTypeHandsOutTheBindingsOnlyForTheObjectsBindingKind)
{
   SocketObjectFixture fixture;
   Ref<TCPSocketObjectAsio> client;
   Ref<TCPSocketObjectAsio> server;
   fixture.Connect(client, server);
   // One output is filled beforehand and the other is null, so the refused call shows that it
   // neither replaces nor clears what the caller passed in.
   Ref<BindingInfo> keptLocal(new Lattix::System::TCPBindingInfoAsio(OvoTest::tcp::endpoint()));
   Ref<BindingInfo> local = keptLocal;
   Ref<BindingInfo> remote;
   EXPECT_FALSE(client->TakeIfType(typeid(Lattix::System::SSLBindingInfo), local, remote));
   EXPECT_EQ(keptLocal.Get(), local.Get());
   EXPECT_TRUE(remote.IsNull());

   ASSERT_TRUE(client->TakeIfType(typeid(TCPBindingInfo), local, remote));
   auto* localTcp = dynamic_cast<TCPBindingInfo*>(local.Get());
   auto* remoteTcp = dynamic_cast<TCPBindingInfo*>(remote.Get());
   ASSERT_NE(nullptr, localTcp);
   ASSERT_NE(nullptr, remoteTcp);
   EXPECT_EQ(fixture.GetListenEndpoint().port(), remoteTcp->GetPort());
   // The client was bound without a fixed port, so it is enough that the system assigned one.
   EXPECT_NE(0, localTcp->GetPort());
}

// The template over a pipe's descriptor, with bindings of the test's choice.
class PipeObject : public Lattix::System::StreamIoObjectImpl<boost::asio::posix::stream_descriptor> {
public:
   PipeObject(boost::asio::io_context& context, int descriptor, BindingInfo* local, BindingInfo* remote,
              bool bindings)
      : StreamIoObjectImpl(context, descriptor), local_(local), remote_(remote), bindings_(bindings)
   {
   }

   void GetBindingInfo(const std::type_info*& type, Ref<BindingInfo>& local, Ref<BindingInfo>& remote) override
   {
      if (!bindings_) {
         StreamIoObjectImpl::GetBindingInfo(type, local, remote);
      }
      type = &typeid(TCPBindingInfo);
      local = local_;
      remote = remote_;
   }

   // Moves the object to the road that tries the descriptor first; the pipe test runs once before
   // and once after this.
   void SetNonBlocking()
   {
      Lattix::System::LockGuard guard(*this);
      GetStream().non_blocking(true);
   }

private:
   Ref<BindingInfo> local_;
   Ref<BindingInfo> remote_;
   bool bindings_;
};

// Owns the two ends of a pipe, 0 for reading and 1 for writing, and closes on destruction those
// that were not taken.
struct Pipe {
   Pipe() { EXPECT_EQ(0, ::pipe(ends)); }
   ~Pipe()
   {
      for (int end : ends) {
         if (end >= 0) {
            ::close(end);
         }
      }
   }
   // Hands the end over to an IO object.
   int Take(int index)
   {
      int end = ends[index];
      // Marks the end as given away. Otherwise the destructor would close a descriptor that now
      // belongs to the IO object, or one that has since been reused under the same number.
      ends[index] = -1;
      return end;
   }
   int ends[2];
};

TEST(StreamIoObjectImpl, DescriptionJoinsTheBindingsOnlyWhenBothArePresent)
{
   SocketObjectFixture fixture;
   Ref<BindingInfo> tcpBinding(
      new Lattix::System::TCPBindingInfoAsio(OvoTest::tcp::endpoint(boost::asio::ip::make_address("10.0.0.5"), 8182)));
   struct Case {
      const char* name;
      BindingInfo* local;
      BindingInfo* remote;
      bool bindings;
      std::string parts;
   };
   const Case cases[] = {
      {"both", tcpBinding.Get(), tcpBinding.Get(), true, "<TCP '10.0.0.5 : 8182'>, <TCP '10.0.0.5 : 8182'>"},
      {"local only", tcpBinding.Get(), nullptr, true, "<TCP '10.0.0.5 : 8182'>"},
      {"remote only", nullptr, tcpBinding.Get(), true, "<TCP '10.0.0.5 : 8182'>"},
      {"kind without bindings", nullptr, nullptr, false, ""},
   };
   for (const Case& c : cases) {
      Pipe pipe;
      Ref<PipeObject> object(new PipeObject(fixture.GetIoContext(), pipe.Take(0), c.local, c.remote, c.bindings));
      // The comma after the handle stays even when there are no parts: with handle 9 the text ends
      // in "h:9, >".
      std::string expected = "h:" + std::to_string(object->GetNativeHandle()) + ", " + c.parts + ">";
      std::string description = object->ToString();
      EXPECT_EQ(0u, description.find("<io_obj p:0x")) << c.name;
      // Checks the ending: the last occurrence must start exactly its own length before the end.
      // For a description of 60 characters and an expected text of 40 that is position 20.
      EXPECT_EQ(description.size() - expected.size(), description.rfind(expected)) << c.name << ": " << description;
   }
}

TEST(StreamIoObjectImpl, DescriptorObjectsReadWriteAndRefuseWhatTheTemplateDoesNotSupport)
{
   SocketObjectFixture fixture;
   Pipe pipe;
   Ref<PipeObject> reader(new PipeObject(fixture.GetIoContext(), pipe.Take(0), nullptr, nullptr, false));
   Ref<PipeObject> writer(new PipeObject(fixture.GetIoContext(), pipe.Take(1), nullptr, nullptr, false));
   // The refusal is thrown by the call itself, so the handler passed in has nothing to do.
   EXPECT_THROW(reader->AsyncWaitReadable([](const boost::system::error_code&) {}), Lattix::NotSupportedException);
   EXPECT_THROW(reader->AsyncWaitWritable([](const boost::system::error_code&) {}), Lattix::NotSupportedException);

   // The blocking road and the non-blocking one.
   for (bool nonBlocking : {false, true}) {
      // The flags are set in the second round only and not taken back, so the blocking round has
      // to come first.
      if (nonBlocking) {
         reader->SetNonBlocking();
         writer->SetNonBlocking();
      }
      Completion written;
      writer->AsyncWrite(boost::asio::buffer("abc", 3), written.IoHandler());
      ASSERT_TRUE(written.Wait());
      EXPECT_FALSE(written.error);
      EXPECT_EQ(3u, written.bytes);
      char buffer[3];
      size_t total = 0;
      while (total < 3) {
         total += reader->ReadSome(boost::asio::buffer(buffer + total, 3 - total));
      }
      EXPECT_EQ(0, std::memcmp("abc", buffer, 3)) << nonBlocking;
   }
   // With the only write end closed, the emptied pipe reports the end of the stream.
   writer->Close();
   EXPECT_EQ(boost::asio::error::eof, SyncReadError(reader.Get()));
}

TEST(StreamIoObjectImpl, APendingOperationHoldsAReferenceAndItsHandlerRunsUnlocked)
{
   SocketObjectFixture fixture;
   Ref<TCPSocketObjectAsio> client;
   Ref<TCPSocketObjectAsio> server;
   fixture.Connect(client, server);
   Completion read;
   char byte = 0;
   // A plain pointer, so that the handler does not hold a reference of its own and change the
   // count checked below.
   TCPSocketObjectAsio* raw = server.Get();
   // Both flags start with the opposite of what is expected, so a handler that did not set them
   // cannot pass the test.
   bool lockedInHandler = true;
   bool openInHandler = false;
   server->AsyncReadSome(boost::asio::buffer(&byte, 1), [&](const boost::system::error_code& error, std::size_t n) {
      // The handler runs with the lock released: it may call the object again.
      lockedInHandler = raw->IsLockedByCurrentThread();
      openInHandler = raw->IsOpen();
      read.IoHandler()(error, n);
   });
   // One reference is the test's own, the other belongs to the pending read. Nothing has been
   // sent, so the read cannot have completed yet.
   EXPECT_EQ(2, raw->GetRefCount());
   client->Write(boost::asio::buffer("z", 1));
   ASSERT_TRUE(read.Wait());
   EXPECT_EQ(1u, read.bytes);
   EXPECT_EQ('z', byte);
   EXPECT_FALSE(lockedInHandler);
   EXPECT_TRUE(openInHandler);
   // The handler signals before the finished operation has let go of its reference, so the drop to
   // 1 may come a little later.
   EXPECT_TRUE(OvoTest::WaitUntil([&]() { return raw->GetRefCount() == 1; }));
}

} // namespace
