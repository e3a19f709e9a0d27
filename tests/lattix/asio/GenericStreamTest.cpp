/*
 * Exercises the shared read and write behaviour of GenericStream, for the most part over both a
 * TCP socket object and a descriptor stream. Connect builds the stream on the pool and leaves the
 * test with a plain descriptor for the other end, which PeerWrite and PeerRead use with blocking
 * calls. Stream operations are normally started inside Pool::Run, and their callbacks report to an
 * Outcome or a Counter that the test thread waits on. Reads and writes are separate directions,
 * each taking one operation at a time, and most tests turn on when a direction is taken or free.
 */
#include "lattix/asio/GenericStream.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "lattix/asio/DescriptorStreamAsio.h"
#include "lattix/asio/TCPSocketObjectAsio.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Ref.h"
#include "tests/lattix/asio/StreamTestSupport.h"
#include "tests/support/CapturedLog.h"

namespace {

using Lattix::Ref;
using Lattix::System::DescriptorStreamAsio;
using Lattix::System::GenericStream;
using Lattix::System::Stream;
using Lattix::System::TCPSocketObjectAsio;
using OvoTest::StreamTest::CallScope;
using OvoTest::StreamTest::MessageOf;
using OvoTest::StreamTest::Outcome;
using OvoTest::StreamTest::Pool;
using OvoTest::StreamTest::TcpPair;

// The two stream kinds over a loopback TCP connection: the generic stream over
// the TCP socket object, and the descriptor stream over the connected socket's descriptor.
enum class Kind {
   TcpSocketObject,
   DescriptorOverTcp,
};

// Tests that loop over this array must hold for both kinds; the others depend on one kind or need
// just one.
const Kind kKinds[] = {Kind::TcpSocketObject, Kind::DescriptorOverTcp};

const char* NameOf(Kind kind)
{
   return kind == Kind::TcpSocketObject ? "TCP socket object" : "descriptor over TCP";
}

// A stream whose read record the test can watch.
template <class Base>
class Probed : public Base {
public:
   using Base::Base;
   // The state is read through this because Base is a template parameter, so the compiler does not
   // look for the member there by itself. The load is atomic, so the test thread may poll while a
   // worker changes the state.
   int32_t ReadState() const { return this->readOp_.state.load(); }

protected:
   // Protected, so that nobody can delete a probed stream directly; its lifetime is left to the
   // references held on it.
   ~Probed() override = default;
};

// The stream under test and the plain descriptor of the other end.
struct Connection {
   Ref<GenericStream> stream;
   // The function captures a bare pointer and holds no reference, so it may be called only while
   // something else keeps the stream alive.
   std::function<int32_t()> readState;
   TcpPair pair;

   int Peer() const { return pair.server; }
};

// Must run on a pool thread, as it does inside Connect. It blocks until the connect has completed,
// so another thread of the pool has to deliver that completion. On return the pair's server
// descriptor is the peer of the new stream.
Ref<GenericStream> ConnectSocketObject(Pool& pool, TcpPair& pair)
{
   // The stream's own socket connects to a listener of its own; the pair's client is dropped.
   int listener = socket(AF_INET, SOCK_STREAM, 0);
   // The zeroed port lets the kernel choose one, which getsockname reads back for the remote
   // endpoint.
   sockaddr_in address{};
   address.sin_family = AF_INET;
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   socklen_t length = sizeof(address);
   EXPECT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), length));
   EXPECT_EQ(0, listen(listener, 1));
   EXPECT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length));
   boost::asio::ip::tcp::endpoint remote(boost::asio::ip::address_v4::loopback(), ntohs(address.sin_port));
   Ref<TCPSocketObjectAsio> socketObject(
      new TCPSocketObjectAsio(pool.Get()->GetIoService(), boost::asio::ip::tcp::endpoint(), remote));
   // The callback shares ownership of the promise, so the promise stays valid for as long as
   // either side needs it.
   auto connected = std::make_shared<std::promise<boost::system::error_code>>();
   socketObject->AsyncConnect([connected](const boost::system::error_code& error) { connected->set_value(error); });
   // An error code converts to true when it holds an error, so false means connected.
   EXPECT_FALSE(connected->get_future().get());
   // The pair arrives with a connection of its own. Both ends are closed before the server side is
   // replaced, otherwise its descriptor would leak.
   TcpPair::CloseIfOpen(pair.server);
   TcpPair::CloseIfOpen(pair.client);
   // The connect has succeeded, so the connection is already queued and accept returns at once.
   // The accepted socket does not depend on the listener, which can be closed.
   pair.server = accept(listener, nullptr, nullptr);
   close(listener);
   return Ref<GenericStream>(new Probed<GenericStream>(socketObject.Get(), pool.Queue()));
}

std::unique_ptr<Connection> Connect(Pool& pool, Kind kind)
{
   std::unique_ptr<Connection> connection(new Connection);
   pool.Run([&]() {
      if (kind == Kind::TcpSocketObject) {
         connection->stream = ConnectSocketObject(pool, connection->pair);
         // The cast is valid because ConnectSocketObject creates exactly this type behind the
         // GenericStream reference.
         auto* probed = static_cast<Probed<GenericStream>*>(connection->stream.Get());
         connection->readState = [probed]() { return probed->ReadState(); };
      } else {
         auto* probed = new Probed<DescriptorStreamAsio>(connection->pair.client, pool.Queue());
         connection->stream = probed;
         connection->readState = [probed]() { return probed->ReadState(); };
         // The descriptor stream has taken over the client descriptor, so the pair must forget it
         // or there would be two owners.
         connection->pair.client = -1;
      }
   });
   return connection;
}

// The helper returns void because ASSERT_EQ leaves the function with a plain return. A failure in
// here is recorded but does not stop the calling test.
void PeerWrite(const Connection& connection, const std::string& text)
{
   ASSERT_EQ(static_cast<ssize_t>(text.size()), write(connection.Peer(), text.data(), text.size()));
}

// TCP keeps no message borders, so one read may return less than was asked for: "firstsecond" may
// arrive as 5 and then 6 bytes. The loop goes on until the size is reached.
std::string PeerRead(const Connection& connection, size_t size)
{
   std::string text(size, '\0');
   size_t done = 0;
   while (done < size) {
      ssize_t got = read(connection.Peer(), &text[done], size - done);
      // An end of data or an error stops the loop, and the text is cut to what arrived, so the
      // caller's comparison shows what is missing. A peer that stays silent blocks the read
      // instead.
      if (got <= 0) {
         break;
      }
      done += static_cast<size_t>(got);
   }
   text.resize(done);
   return text;
}

TEST(GenericStream, ASecondReadIsRefusedWhileTheFirstRunsAndCallbacksRunOnCompletionWorkers)
{
   for (Kind kind : kKinds) {
      SCOPED_TRACE(NameOf(kind));
      Pool pool;
      std::unique_ptr<Connection> connection = Connect(pool, kind);
      Outcome first;
      Outcome second;
      char firstBuffer[16];
      char secondBuffer[16];
      std::string syncRefusal;
      pool.Run([&]() {
         // Marks the time spent inside the call, so that an Outcome can tell whether its callback
         // ran on the caller's stack. A refusal must be posted, because a caller may hold state or
         // locks that its callback needs.
         CallScope inside;
         // The peer has sent nothing yet, so this read stays pending and keeps the read direction
         // taken for the two refusals.
         connection->stream->AsyncRead(firstBuffer, sizeof(firstBuffer), first.ReadCallback(pool.Get()));
         connection->stream->AsyncRead(secondBuffer, sizeof(secondBuffer), second.ReadCallback(pool.Get()));
         // The same refusal reaches a synchronous caller as an exception, since it has no callback
         // to report to.
         try {
            connection->stream->Read(secondBuffer, sizeof(secondBuffer));
         } catch (const Lattix::InProgressException& refused) {
            syncRefusal = refused.what();
         }
      });
      ASSERT_TRUE(second.Wait());
      EXPECT_FALSE(second.ranInsideCall);
      ASSERT_TRUE(second.seenException != nullptr);
      EXPECT_TRUE(dynamic_cast<Lattix::InProgressException*>(second.seenException.get()) != nullptr);
      EXPECT_EQ("Operation is already in progress", MessageOf(second));
      EXPECT_EQ("Operation is already in progress", syncRefusal);
      // The refused calls must leave the running read alone; it ends later, with the peer's data
      // in its own buffer.
      EXPECT_FALSE(first.Called());

      PeerWrite(*connection, "abc");
      ASSERT_TRUE(first.Wait());
      EXPECT_EQ(nullptr, first.seenException);
      EXPECT_EQ(3, first.seenBytes);
      EXPECT_EQ("abc", std::string(firstBuffer, 3));
      EXPECT_NE(std::string::npos, first.seenThread.find("worker")) << first.seenThread;
      EXPECT_EQ(pool.CompletionQueue(), first.seenQueue);
      pool.Run([&]() { connection->stream->Close(); });
   }
}

TEST(GenericStream, CloseCancelsAPendingReadAndLaterCallsTimeOut)
{
   for (Kind kind : kKinds) {
      SCOPED_TRACE(NameOf(kind));
      Pool pool;
      std::unique_ptr<Connection> connection = Connect(pool, kind);
      Outcome pending;
      Outcome late;
      char buffer[16];
      pool.Run([&]() { connection->stream->AsyncRead(buffer, sizeof(buffer), pending.ReadCallback(pool.Get())); });
      // A separate Run makes sure that the read has been started before the close, otherwise the
      // read would be a late call and time out.
      pool.Run([&]() { connection->stream->Close(); });
      ASSERT_TRUE(pending.Wait());
      EXPECT_TRUE(dynamic_cast<Lattix::CanceledException*>(pending.seenException.get()) != nullptr);
      EXPECT_EQ("Operation was canceled", MessageOf(pending)) << pending.seenBytes;
      EXPECT_EQ(0, pending.seenBytes);

      std::string syncText;
      pool.Run([&]() {
         CallScope inside;
         connection->stream->AsyncRead(buffer, sizeof(buffer), late.ReadCallback(pool.Get()));
         try {
            // After the close a new operation reports a timeout and not a cancellation, in both
            // the synchronous and the asynchronous form.
            connection->stream->Write("x", 1);
         } catch (const Lattix::TimeoutException& timedOut) {
            syncText = timedOut.what();
         }
      });
      ASSERT_TRUE(late.Wait());
      EXPECT_FALSE(late.ranInsideCall);
      EXPECT_TRUE(dynamic_cast<Lattix::TimeoutException*>(late.seenException.get()) != nullptr);
      std::string expectedStart = "Operation timed out: Stream: " + connection->stream->ToString() + ", duration: ";
      // Only the beginning is compared, because the duration at the end differs from run to run.
      EXPECT_EQ(0u, MessageOf(late).rfind(expectedStart, 0)) << MessageOf(late);
      // The write direction never began: the short form of the description.
      EXPECT_EQ("Operation timed out: Stream: " + connection->stream->ToString() + ".", syncText);
   }
}

TEST(GenericStream, ArgumentErrorsAreThrownBySynchronousCallsAndPostedByAsynchronousOnes)
{
   Pool pool;
   std::unique_ptr<Connection> connection = Connect(pool, Kind::TcpSocketObject);
   struct Case {
      const char* name;
      // One signature serves both forms: the synchronous cases ignore the outcome and throw, the
      // asynchronous ones hand it their callback.
      std::function<void(Stream*, Outcome&)> start;
      std::string message;
   };
   char buffer[4];
   const Case cases[] = {
      {"Write 0", [](Stream* stream, Outcome&) { stream->Write("x", 0); }, "Write buffer length must be positive"},
      {"Read -1", [&](Stream* stream, Outcome&) { stream->Read(buffer, -1); }, "Read buffer size must be non-negative"},
      {"AsyncWrite -1",
       [&](Stream* stream, Outcome& outcome) { stream->AsyncWrite("x", -1, outcome.WriteCallback(pool.Get())); },
       "Write buffer length must be positive"},
      {"AsyncWriteV empty",
       [&](Stream* stream, Outcome& outcome) { stream->AsyncWriteV({}, outcome.WriteCallback(pool.Get())); },
       "Valid IoVecs must be passed"},
      {"AsyncRead -1",
       [&](Stream* stream, Outcome& outcome) { stream->AsyncRead(buffer, -1, outcome.ReadCallback(pool.Get())); },
       "Read buffer size must be non-negative"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Outcome outcome;
      std::string thrown;
      pool.Run([&]() {
         CallScope inside;
         try {
            c.start(connection->stream.Get(), outcome);
         } catch (const Lattix::InvalidArgumentException& invalid) {
            thrown = invalid.what();
         }
      });
      // No text means that the call returned normally, so the error has to come through the
      // callback. Afterwards both ways hold their message in the same variable.
      if (thrown.empty()) {
         ASSERT_TRUE(outcome.Wait());
         EXPECT_FALSE(outcome.ranInsideCall);
         EXPECT_TRUE(dynamic_cast<Lattix::InvalidArgumentException*>(outcome.seenException.get()) != nullptr);
         thrown = MessageOf(outcome);
      }
      EXPECT_EQ(c.message, thrown);
   }
   // The refusals left both directions free.
   Outcome written;
   // A refused argument that had taken the write direction would make this write fail as already
   // in progress.
   pool.Run([&]() { connection->stream->AsyncWrite("hey", 3, written.WriteCallback(pool.Get())); });
   ASSERT_TRUE(written.Wait());
   EXPECT_EQ(nullptr, written.seenException);
   EXPECT_EQ("hey", PeerRead(*connection, 3));
}

TEST(GenericStream, ReadsAndWritesOfBothDirectionsRunTogether)
{
   for (Kind kind : kKinds) {
      SCOPED_TRACE(NameOf(kind));
      Pool pool;
      std::unique_ptr<Connection> connection = Connect(pool, kind);
      Outcome read;
      Outcome written;
      Outcome ready;
      char buffer[16];
      // The strings live outside the posted function, because the write may still be using their
      // bytes after Run has returned.
      std::string first = "first";
      std::string second = "second";
      pool.Run([&]() {
         // The peer stays silent until "reply", so this read is pending during both writes and
         // shows that they do not wait for it.
         connection->stream->AsyncRead(buffer, sizeof(buffer), read.ReadCallback(pool.Get()));
         std::vector<struct iovec> buffers = {{&first[0], first.size()}, {&second[0], second.size()}};
         connection->stream->AsyncWriteV(buffers, written.WriteCallback(pool.Get()));
      });
      ASSERT_TRUE(written.Wait());
      EXPECT_EQ(nullptr, written.seenException);
      // Five and six bytes from two buffers arrive as 11 in the order of the vector, without a
      // gap.
      EXPECT_EQ("firstsecond", PeerRead(*connection, 11));
      // A zero-length write on a socket waits for writability and transfers nothing.
      pool.Run([&]() { connection->stream->AsyncWrite(nullptr, 0, ready.WriteCallback(pool.Get())); });
      ASSERT_TRUE(ready.Wait());
      EXPECT_EQ(nullptr, ready.seenException);
      PeerWrite(*connection, "reply");
      ASSERT_TRUE(read.Wait());
      EXPECT_EQ("reply", std::string(buffer, static_cast<size_t>(read.seenBytes)));

      int32_t count = 0;
      pool.Run([&]() {
         connection->stream->Write("sync", 4);
         // An iovec has no const form; the cast is fine because a write only reads from the
         // buffers.
         struct iovec pieces[2] = {{const_cast<char*>("ab"), 2}, {const_cast<char*>("cd"), 2}};
         connection->stream->WriteV(pieces, 2);
      });
      EXPECT_EQ("syncabcd", PeerRead(*connection, 8));
      PeerWrite(*connection, "back");
      pool.Run([&]() { count = connection->stream->Read(buffer, sizeof(buffer)); });
      EXPECT_EQ("back", std::string(buffer, static_cast<size_t>(count)));
   }
}

TEST(GenericStream, ACallbackThatThrowsIsLoggedAndTheNextReadWorks)
{
   OvoTest::CapturedLog log;
   Pool pool;
   std::unique_ptr<Connection> connection = Connect(pool, Kind::TcpSocketObject);
   OvoTest::Counter thrown;
   char buffer[8];
   pool.Run([&]() {
      connection->stream->AsyncRead(buffer, sizeof(buffer), [&](Stream*, Lattix::Exception*, int32_t) {
         // Counted before the throw, so the count says that the callback ran but not that its
         // exception was logged. That is why the log is polled afterwards.
         thrown.Add();
         throw Lattix::InvalidStateException("callback failed");
      });
   });
   PeerWrite(*connection, "1");
   ASSERT_TRUE(thrown.WaitFor(1));
   Outcome next;
   ASSERT_TRUE(OvoTest::WaitUntil([&]() {
      std::string text = log.Text();
      // The later searches start at this position, so matching text that stands before the first
      // "panic" does not count.
      size_t line = text.find("panic");
      return line != std::string::npos &&
             text.find("Unexpected exception in readFun.Invoke: ", line) != std::string::npos &&
             text.find("(callback failed)", line) != std::string::npos;
   })) << log.Text();
   // This read can only start if the throwing callback left the read direction free.
   pool.Run([&]() { connection->stream->AsyncRead(buffer, sizeof(buffer), next.ReadCallback(pool.Get())); });
   PeerWrite(*connection, "2");
   ASSERT_TRUE(next.Wait());
   EXPECT_EQ(nullptr, next.seenException);
   EXPECT_EQ('2', buffer[0]);
}

TEST(GenericStream, APendingReadKeepsTheStreamAliveAfterItsLastUserReference)
{
   Pool pool;
   std::unique_ptr<Connection> connection = Connect(pool, Kind::DescriptorOverTcp);
   Outcome read;
   std::string description;
   char buffer[8];
   // The callback uses the stream it is given, because connection->stream has been released by the
   // time it runs.
   Stream::ReadCallback callback = [&](Stream* stream, Lattix::Exception* exception, int32_t bytes) {
      description = stream->ToString();
      read.Record(exception, bytes, pool.Get());
   };
   std::string before = connection->stream->ToString();
   pool.Run([&]() { connection->stream->AsyncRead(buffer, sizeof(buffer), callback); });
   // Drops the test's reference while the read is still pending. From here on the operation itself
   // has to keep the stream alive.
   connection->stream.Release();
   PeerWrite(*connection, "late");
   ASSERT_TRUE(read.Wait());
   EXPECT_EQ(4, read.seenBytes);
   // An equal description shows that the callback was given the same stream, still intact.
   EXPECT_EQ(before, description);
}

TEST(GenericStream, AnAsynchronousCallOffThePoolIsRefusedBeforeItsDirectionIsTaken)
{
   Pool pool;
   std::unique_ptr<Connection> connection = Connect(pool, Kind::DescriptorOverTcp);
   char buffer[8];
   Outcome refused;
   // Thrown directly on the test thread and not posted, so the callback never runs, as the last
   // check confirms.
   EXPECT_THROW(connection->stream->AsyncRead(buffer, sizeof(buffer), refused.ReadCallback(nullptr)),
                Lattix::WrongThreadException);
   Outcome read;
   // Had the refused call taken the read direction, this read would fail as already in progress.
   pool.Run([&]() { connection->stream->AsyncRead(buffer, sizeof(buffer), read.ReadCallback(pool.Get())); });
   PeerWrite(*connection, "ok");
   ASSERT_TRUE(read.Wait());
   EXPECT_EQ(nullptr, read.seenException);
   EXPECT_EQ(2, read.seenBytes);
   EXPECT_FALSE(refused.Called());
}

TEST(GenericStream, CloseEndsABlockedSynchronousReadWithTheCancellation)
{
   for (Kind kind : kKinds) {
      SCOPED_TRACE(NameOf(kind));
      OvoTest::CapturedLog log;
      Pool pool;
      std::unique_ptr<Connection> connection = Connect(pool, kind);
      // Shared with the posted function, which may still be running if a failed assertion ends the
      // test early.
      auto blocked = std::make_shared<std::promise<std::string>>();
      Ref<GenericStream> stream = connection->stream;
      // Posted and not run through Run, because the read blocks its worker and the test thread has
      // to go on to close the stream.
      pool.Queue()->Post([stream, blocked]() {
         char buffer[8];
         try {
            stream->Read(buffer, sizeof(buffer));
            blocked->set_value("no exception");
         } catch (const Lattix::CanceledException& cancelled) {
            // The cancellation must be caught before the general Exception, which would otherwise
            // take it and report it as "other".
            blocked->set_value(cancelled.what());
         } catch (const Lattix::Exception& other) {
            blocked->set_value(std::string("other: ") + other.what());
         }
      });
      std::future<std::string> result = blocked->get_future();
      // The read blocks once its direction is taken; the record gives no event.
      ASSERT_TRUE(OvoTest::WaitUntil([&]() {
         return connection->readState() == Lattix::System::StreamBase::OperationState::InProgress;
      }));
      pool.Run([&]() { stream->Close(); });
      // The bounded wait turns a close that does not wake the reader into a failed test instead of
      // a hang; get is called only once the result is there.
      ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(10)));
      EXPECT_EQ("Operation was canceled", result.get()) << NameOf(kind);
      // A synchronous failure is logged as such on "IO.Connection".
      std::string text = log.Text();
      EXPECT_NE(std::string::npos, text.find("Failed to read buffer from stream; ")) << text;
      EXPECT_NE(std::string::npos, text.find("async: false"));
   }
}

// Bounded: messages flow both ways at once through one stream (descriptor over
// TCP), each direction keeping one operation running.
TEST(GenericStream, ConcurrentReadsAndWritesOnOneStreamLoseNothing)
{
   Pool pool;
   std::unique_ptr<Connection> connection = Connect(pool, Kind::DescriptorOverTcp);
   const int kMessages = 200;
   const std::string message = "0123456789abcdef";
   // The peer needs two threads of its own, one per direction, so that its blocking reads and
   // writes do not hold each other up while the stream does both.
   std::thread peerWriter([&]() {
      for (int i = 0; i < kMessages; ++i) {
         PeerWrite(*connection, message);
      }
   });
   std::string peerReceived;
   std::thread peerReader([&]() { peerReceived = PeerRead(*connection, message.size() * kMessages); });

   OvoTest::Counter writesDone;
   OvoTest::Counter bytesRead;
   std::string received;
   char buffer[64];
   // Starts the write for the index and, from its callback, the next one, so at most one write
   // runs at a time. The indexes 0 to 199 write, and 200 ends the chain.
   std::function<void(int)> writeNext = [&](int index) {
      if (index == kMessages) {
         return;
      }
      connection->stream->AsyncWrite(message.data(), static_cast<int32_t>(message.size()),
                                     [&, index](Stream*, Lattix::Exception* exception) {
                                        EXPECT_EQ(nullptr, exception);
                                        writesDone.Add();
                                        writeNext(index + 1);
                                     });
   };
   // The reads form the same kind of chain, but end on the number of bytes, because one read may
   // return part of a message or several.
   std::function<void()> readNext = [&]() {
      connection->stream->AsyncRead(buffer, sizeof(buffer), [&](Stream*, Lattix::Exception* exception, int32_t bytes) {
         EXPECT_EQ(nullptr, exception);
         if (exception != nullptr) {
            return;
         }
         // The bytes are copied out before the next read starts, since that read fills the same
         // buffer.
         received.append(buffer, static_cast<size_t>(bytes));
         bool more = received.size() < message.size() * kMessages;
         if (more) {
            readNext();
         }
         // Counted last, after the data was appended and the next read started. Once the full
         // count of 16 * 200 = 3200 bytes is reached, all appends are done and the test may look
         // at the received text.
         bytesRead.Add(bytes);
      });
   };
   pool.Run([&]() {
      writeNext(0);
      readNext();
   });
   // These checks do not return on failure: leaving here with the two threads still joinable would
   // terminate the process.
   EXPECT_TRUE(writesDone.WaitFor(kMessages));
   EXPECT_TRUE(bytesRead.WaitFor(static_cast<int64_t>(message.size()) * kMessages));
   // The reader thread fills peerReceived, so the text may be compared only after the join.
   peerWriter.join();
   peerReader.join();
   std::string expected;
   for (int i = 0; i < kMessages; ++i) {
      expected += message;
   }
   EXPECT_EQ(expected, received);
   EXPECT_EQ(expected, peerReceived);
   pool.Run([&]() { connection->stream->Close(); });
}

} // namespace
