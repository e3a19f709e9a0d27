/*
 * Drives GenericClientSocket through successful, refused, cancelled and misused connects over
 * loopback. The resolvers decide which endpoints a connect sees and when the resolution ends, so a
 * test can hold the socket in a chosen state. ConnectAsync turns the exception handed to the
 * callback into a SeenError, which the test thread then waits for. Several tests also count log
 * lines, because these show how many endpoints were tried. The EnlistedPool is created first in
 * each test, since the resolvers take its io context.
 */
#include "lattix/main/LogTyped.h"
#include "lattix/asio/GenericClientSocket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>

#include "lattix/main/Exception.h"
#include "tests/lattix/asio/TcpTestSupport.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/RefusedPort.h"
#include "tests/support/ThrottledLines.h"

namespace {

using Lattix::Exception;
using Lattix::Ref;
using Lattix::System::GenericClientSocket;
using OvoTest::FixedEndpointResolver;
using OvoTest::Outcome;
using OvoTest::SeenError;

// A plain listening socket on 127.0.0.1 that the test accepts from itself.
class RawListener {
public:
   // The address is zeroed, so bind asks for port 0 and the kernel picks a free one. The port can
   // be read back with getsockname once the socket is bound. The backlog matters to the test that
   // needs a connect to hang.
   explicit RawListener(int backlog = 8)
   {
      fd_ = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
      listen(fd_, backlog);
      socklen_t length = sizeof(address);
      getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
      port_ = ntohs(address.sin_port);
   }
   ~RawListener() { close(fd_); }
   uint16_t Port() const { return port_; }
   int Accept() { return accept(fd_, nullptr, nullptr); }

private:
   int fd_;
   uint16_t port_;
};

// AsyncResolve waits until Cancel, which ends it with the abort.
class HangingResolver : public FixedEndpointResolver {
public:
   // No endpoints are passed on, because this resolver never delivers any: its handler is called
   // with the abort or not at all.
   explicit HangingResolver(boost::asio::io_context& ioContext) : FixedEndpointResolver(ioContext, {}) {}
   void AsyncResolve(const ResolveHandler& handler) override
   {
      std::lock_guard<std::mutex> guard(mutex_);
      handler_ = handler;
   }
   void Cancel() override
   {
      // The handler is swapped out under the lock, so a second Cancel finds nothing and the abort
      // is delivered once. Cancel and AsyncResolve may come from different threads, which is why
      // both take the mutex.
      ResolveHandler handler;
      {
         std::lock_guard<std::mutex> guard(mutex_);
         handler.swap(handler_);
      }
      if (handler) {
         // Posting makes the handler run from the pool, not on the stack of the thread that called
         // Cancel and may be in the middle of closing the socket.
         Lattix::System::GetThreadPool()->Post(
            [handler]() { handler(boost::asio::error::operation_aborted); });
      }
   }

private:
   std::mutex mutex_;
   ResolveHandler handler_;
};

// The callback keeps a reference to the outcome, so the outcome must live until the callback has
// run. The exception is turned into a SeenError inside the callback, so the test thread never
// touches the exception object itself.
void ConnectAsync(GenericClientSocket* socket, Lattix::System::SocketAddressResolver* resolver,
                  Outcome<SeenError>& outcome)
{
   socket->AsyncConnect(resolver, [&outcome](GenericClientSocket*, Exception* exception) {
      outcome.Set(OvoTest::Describe(exception));
   });
}

TEST(GenericClientSocket, RefusedEndpointIsSkippedForTheNextOne)
{
   OvoTest::EnlistedPool pool("CA");
   OvoTest::CapturedLog log;
   RawListener listener;
   // The refusing port comes first, otherwise the connect would succeed at once and never need the
   // second endpoint.
   Ref<FixedEndpointResolver> resolver(new FixedEndpointResolver(
      pool.IoContext(), {OvoTest::Loopback4(OvoTest::RefusedPort()), OvoTest::Loopback4(listener.Port())}));
   Ref<GenericClientSocket> socket(new GenericClientSocket());
   Outcome<SeenError> outcome;
   ConnectAsync(socket.Get(), resolver.Get(), outcome);
   SeenError seen;
   ASSERT_TRUE(outcome.Wait(seen));
   EXPECT_FALSE(seen.failed) << seen.message;
   // One line for two endpoints: the refused one is logged, the one that connected is not.
   EXPECT_EQ(1u, OvoTest::CountOf(log.Text(), "Failed to connect; ")) << log.Text();
   EXPECT_TRUE(std::regex_search(log.Text(), std::regex("Failed to connect; .*, e: .*, duration: [0-9]+msec")))
      << log.Text();

   // The kernel completes the handshake into the listener's backlog, so accepting after the
   // connect has finished does not block.
   int peer = listener.Accept();
   ASSERT_GE(peer, 0);
   socket->Write("ping", 4);
   char received[8] = {};
   ASSERT_EQ(4, read(peer, received, sizeof(received)));
   EXPECT_EQ(std::string("ping"), std::string(received, 4));
   ASSERT_EQ(4, write(peer, "pong", 4));
   char answer[8] = {};
   EXPECT_EQ(4, socket->Read(answer, sizeof(answer)));
   EXPECT_EQ(std::string("pong"), std::string(answer, 4));
   close(peer);
   EXPECT_EQ(0, socket->Read(answer, sizeof(answer))) << "the peer's close is a plain end of data";
   socket->Close();
}

// A caller can make the process connect to a port that refuses as often as
// it likes (a login's check against a host agent that is down): however
// many attempts fail, the failure writes at most its throttle's burst, and
// each attempt still reaches its callback.
TEST(GenericClientSocket, RefusedConnectsWriteAtMostTheirBurst)
{
   OvoTest::EnlistedPool pool("CF");
   OvoTest::CapturedLog log;
   // Starting one throttle interval in the past makes the time span given to ThrottledLinesSince
   // at least one full interval, even if the 40 attempts take far less.
   const auto start = std::chrono::steady_clock::now() -
                      std::chrono::microseconds(Lattix::Service::LineThrottle::INTERVAL_US);
   constexpr int kAttempts = 40;
   for (int attempt = 0; attempt < kAttempts; ++attempt) {
      Ref<FixedEndpointResolver> resolver(
         new FixedEndpointResolver(pool.IoContext(), {OvoTest::Loopback4(OvoTest::RefusedPort())}));
      // Each attempt needs a socket of its own, because a socket whose connect failed answers the
      // next one with an invalid state.
      Ref<GenericClientSocket> socket(new GenericClientSocket());
      Outcome<SeenError> outcome;
      ConnectAsync(socket.Get(), resolver.Get(), outcome);
      SeenError seen;
      ASSERT_TRUE(outcome.Wait(seen));
      EXPECT_TRUE(seen.failed);
   }
   EXPECT_LE(OvoTest::CountOf(log.Text(), "Failed to connect; "), OvoTest::ThrottledLinesSince(start)) << log.Text();
   // The lower bound keeps the test from passing when nothing is logged at all.
   EXPECT_GE(OvoTest::CountOf(log.Text(), "Failed to connect; "), 1u);
}

TEST(GenericClientSocket, ConnectFailuresReachTheCallback)
{
   OvoTest::EnlistedPool pool("CB");
   struct Case {
      const char* name;
      std::vector<boost::asio::ip::tcp::endpoint> endpoints;
      std::string messagePart;
   };
   const Case cases[] = {
      {"all refuse", {OvoTest::Loopback4(OvoTest::RefusedPort()), OvoTest::Loopback4(OvoTest::RefusedPort())},
       "a firewall is rejecting connections."},
      // A resolution without endpoints must not look like a connected socket.
      {"no endpoints", {}, "not found"},
   };
   for (const Case& c : cases) {
      Ref<FixedEndpointResolver> resolver(new FixedEndpointResolver(pool.IoContext(), c.endpoints));
      Ref<GenericClientSocket> socket(new GenericClientSocket());
      Outcome<SeenError> outcome;
      ConnectAsync(socket.Get(), resolver.Get(), outcome);
      SeenError seen;
      ASSERT_TRUE(outcome.Wait(seen)) << c.name;
      EXPECT_TRUE(seen.failed) << c.name;
      EXPECT_TRUE(OvoTest::IsType<Lattix::SystemException>(seen)) << c.name << ": " << seen.type;
      EXPECT_NE(std::string::npos, seen.message.find(c.messagePart)) << c.name << ": " << seen.message;
      // A failed socket is not reused.
      Outcome<SeenError> again;
      // The same resolver is passed again, so the different exception type can only come from the
      // state of the socket, not from the endpoints.
      ConnectAsync(socket.Get(), resolver.Get(), again);
      ASSERT_TRUE(again.Wait(seen)) << c.name;
      EXPECT_TRUE(OvoTest::IsType<Lattix::InvalidStateException>(seen)) << c.name;
      EXPECT_EQ("Invalid state", seen.message);
   }
}

TEST(GenericClientSocket, SecondConnectWhileConnectingIsRefused)
{
   OvoTest::EnlistedPool pool("CC");
   Ref<HangingResolver> resolver(new HangingResolver(pool.IoContext()));
   Ref<GenericClientSocket> socket(new GenericClientSocket());
   Outcome<SeenError> first;
   Outcome<SeenError> second;
   // The resolver holds on to the first connect's handler, so the socket is certain to be still
   // connecting when the second call arrives.
   ConnectAsync(socket.Get(), resolver.Get(), first);
   ConnectAsync(socket.Get(), resolver.Get(), second);
   SeenError seen;
   ASSERT_TRUE(second.Wait(seen));
   EXPECT_TRUE(OvoTest::IsType<Lattix::InProgressException>(seen)) << seen.type;
   EXPECT_EQ("Operation is already in progress", seen.message);
   // The refusal must go to the second callback alone; ending the first connect as well would make
   // the count 1.
   EXPECT_EQ(0u, first.Count()) << "the first connect goes on";

   // Closing during the resolution cancels it.
   socket->Close();
   ASSERT_TRUE(first.Wait(seen));
   EXPECT_TRUE(OvoTest::IsType<Lattix::CanceledException>(seen)) << seen.type;
   EXPECT_EQ("Operation was canceled", seen.message);
   // Closing does not bring the socket back to idle, so the setters stay refused.
   EXPECT_THROW(socket->SetReceiveBufferSize(10), Lattix::InvalidStateException);
}

TEST(GenericClientSocket, CloseDuringTheConnectAbortsTheAttempt)
{
   // The test follows the connect attempts through their log lines, so the level of the IO logger
   // is raised before the first attempt starts.
   OvoTest::RaisedLogLevel io(Lattix::System::GetIoLogger(), 7);
   OvoTest::EnlistedPool pool("CG");
   OvoTest::CapturedLog log;
   // A full backlog that nobody accepts from: the next connect hangs in its handshake.
   RawListener listener(0);
   Ref<FixedEndpointResolver> first(new FixedEndpointResolver(pool.IoContext(), {OvoTest::Loopback4(listener.Port())}));
   Ref<GenericClientSocket> filler(new GenericClientSocket());
   // With a backlog of 0 Linux still queues one finished connection. The filler takes that place
   // and keeps it, as the test never accepts.
   filler->Connect(first.Get());
   // Two endpoints are given so that a wrong continuation would show: the filler logs one attempt
   // and this socket one, which makes 2, and moving on to the second endpoint would make it 3.
   Ref<FixedEndpointResolver> resolver(new FixedEndpointResolver(
      pool.IoContext(), {OvoTest::Loopback4(listener.Port()), OvoTest::Loopback4(listener.Port())}));
   Ref<GenericClientSocket> socket(new GenericClientSocket());
   Outcome<SeenError> outcome;
   ConnectAsync(socket.Get(), resolver.Get(), outcome);
   // The filler's attempt and this one's.
   ASSERT_TRUE(OvoTest::WaitUntil([&]() { return OvoTest::CountOf(log.Text(), "AsyncConnect; <io_obj") == 2; }));
   // Closing any earlier could hit the resolution instead of the handshake, which is why the log
   // line is awaited first.
   socket->Close();
   SeenError seen;
   ASSERT_TRUE(outcome.Wait(seen));
   EXPECT_TRUE(OvoTest::IsType<Lattix::CanceledException>(seen)) << seen.type << " " << seen.message;
   EXPECT_NE(std::string::npos, log.Text().find("(Socked was closed manually), last e: ")) << log.Text();
   EXPECT_EQ(2u, OvoTest::CountOf(log.Text(), "AsyncConnect; <io_obj")) << "no further endpoint after a close";
   filler->Close();
}

// Runs the hook when the connect asks how to resolve: before its first stage began.
class HookedResolver : public FixedEndpointResolver {
public:
   HookedResolver(boost::asio::io_context& ioContext, std::vector<boost::asio::ip::tcp::endpoint> endpoints,
                  bool asyncResolve, std::function<void()> hook)
      : FixedEndpointResolver(ioContext, std::move(endpoints), asyncResolve), hook_(std::move(hook))
   {
   }
   bool IsAsyncResolve() override
   {
      // The hook runs inside the connect's own call, on the same thread, before the answer is
      // given. The socket is therefore closed at a point that a second thread could not hit
      // reliably.
      if (hook_) {
         hook_();
      }
      return FixedEndpointResolver::IsAsyncResolve();
   }

private:
   std::function<void()> hook_;
};

TEST(GenericClientSocket, CloseBeforeTheResolveBeganEndsTheConnect)
{
   OvoTest::EnlistedPool pool("CH");
   RawListener listener;
   // The answer to IsAsyncResolve selects how the connect goes on, so the close has to be noticed
   // on both ways.
   const bool asyncResolves[] = {true, false};
   for (bool asyncResolve : asyncResolves) {
      SCOPED_TRACE(asyncResolve ? "asynchronous resolve" : "synchronous resolve");
      Ref<GenericClientSocket> socket(new GenericClientSocket());
      // The listener would accept this connect, so a missed close would show up as a success
      // instead of a cancellation.
      Ref<HookedResolver> resolver(new HookedResolver(pool.IoContext(), {OvoTest::Loopback4(listener.Port())},
                                                      asyncResolve, [&socket]() { socket->Close(); }));
      Outcome<SeenError> outcome;
      ConnectAsync(socket.Get(), resolver.Get(), outcome);
      SeenError seen;
      ASSERT_TRUE(outcome.Wait(seen));
      EXPECT_TRUE(OvoTest::IsType<Lattix::CanceledException>(seen)) << seen.type << " " << seen.message;
      // A close and a connect that both report the end would call the callback twice.
      EXPECT_EQ(1u, outcome.Count());
   }
}

TEST(GenericClientSocket, SettersAreForTheIdleSocketOnly)
{
   OvoTest::EnlistedPool pool("CD");
   Ref<GenericClientSocket> socket(new GenericClientSocket());
   try {
      // The socket is still idle here, so it is the value that is refused and not the state. Zero,
      // set next, is the smallest size accepted.
      socket->SetSendBufferSize(-1);
      ADD_FAILURE() << "a negative size is accepted";
   } catch (const Lattix::InvalidArgumentException& error) {
      EXPECT_EQ(std::string("Buffer size must be non-negative"), error.what());
   }
   socket->SetSendBufferSize(0);
   socket->SetReceiveBufferSize(65536);
   Ref<HangingResolver> resolver(new HangingResolver(pool.IoContext()));
   Outcome<SeenError> outcome;
   // With the hanging resolver the connect cannot finish, so all the cases below meet a socket
   // that is connecting.
   ConnectAsync(socket.Get(), resolver.Get(), outcome);
   struct Case {
      const char* name;
      std::function<void()> call;
   };
   Ref<Lattix::System::TCPBindingInfoAsio> binding(
      new Lattix::System::TCPBindingInfoAsio(boost::asio::ip::tcp::endpoint()));
   const Case cases[] = {
      {"receive buffer", [&]() { socket->SetReceiveBufferSize(10); }},
      {"send buffer", [&]() { socket->SetSendBufferSize(10); }},
      {"setup", [&]() { socket->SetSocketSetup([](int32_t) { return 0; }); }},
      {"bind", [&]() { socket->Bind(binding.Get()); }},
   };
   for (const Case& c : cases) {
      try {
         c.call();
         ADD_FAILURE() << c.name << " accepted while connecting";
      } catch (const Lattix::InvalidStateException& error) {
         EXPECT_EQ(std::string("Invalid state"), error.what()) << c.name;
      }
   }
   // The close ends the pending connect, and the wait that follows keeps the outcome alive until
   // the callback has written to it.
   socket->Close();
   SeenError seen;
   EXPECT_TRUE(outcome.Wait(seen));
}

TEST(GenericClientSocket, FailingSetupEndsTheConnectAtOnce)
{
   OvoTest::EnlistedPool pool("CE");
   OvoTest::CapturedLog log;
   RawListener listener;
   // Both endpoints would accept a connection, so a second call of the setup could only mean that
   // the failure did not end the connect.
   Ref<FixedEndpointResolver> resolver(new FixedEndpointResolver(
      pool.IoContext(), {OvoTest::Loopback4(listener.Port()), OvoTest::Loopback4(listener.Port())}));
   Ref<GenericClientSocket> socket(new GenericClientSocket());
   int seenHandle = -1;
   struct stat seenSocket {};
   int calls = 0;
   socket->SetSocketSetup([&](int32_t handle) {
      seenHandle = handle;
      // Device and inode are recorded while the handle is open, because they identify the socket
      // after its number has been given to something else.
      fstat(handle, &seenSocket);
      ++calls;
      // The setup reports its failure as system calls do, with -1 and the reason in errno.
      errno = EPERM;
      return -1;
   });
   Outcome<SeenError> outcome;
   ConnectAsync(socket.Get(), resolver.Get(), outcome);
   SeenError seen;
   ASSERT_TRUE(outcome.Wait(seen));
   EXPECT_TRUE(seen.failed);
   EXPECT_EQ(1, calls) << "no further endpoint is tried";
   EXPECT_GE(seenHandle, 0);
   EXPECT_EQ(1u, OvoTest::CountOf(log.Text(), "Failed to set socket option; ")) << log.Text();
   // Another thread may have been given the same number since; the socket itself must be gone.
   struct stat now {};
   // It is the same socket only if the number is open and both device and inode match; a failing
   // fstat already means that it is closed.
   bool stillOpen = fstat(seenHandle, &now) == 0 && now.st_dev == seenSocket.st_dev && now.st_ino == seenSocket.st_ino;
   EXPECT_FALSE(stillOpen) << "the attempt's socket is closed";
}

TEST(GenericClientSocket, SynchronousConnectThrowsTheFailure)
{
   OvoTest::EnlistedPool pool("CF");
   struct Case {
      bool asyncResolve;
   };
   // The synchronous connect must throw the same error whichever way its resolver works.
   const Case cases[] = {{true}, {false}};
   for (const Case& c : cases) {
      Ref<FixedEndpointResolver> resolver(new FixedEndpointResolver(
         pool.IoContext(), {OvoTest::Loopback4(OvoTest::RefusedPort())}, c.asyncResolve));
      Ref<GenericClientSocket> socket(new GenericClientSocket());
      try {
         socket->Connect(resolver.Get());
         ADD_FAILURE() << "connected to a closed port";
      } catch (const Lattix::SystemException& error) {
         // The code is the plain errno value, so a caller can tell a refusal from other failures
         // without reading the message.
         EXPECT_EQ(ECONNREFUSED, error.GetErrorCode());
      }
   }
   RawListener listener;
   Ref<FixedEndpointResolver> resolver(new FixedEndpointResolver(pool.IoContext(), {OvoTest::Loopback4(listener.Port())}));
   Ref<GenericClientSocket> socket(new GenericClientSocket());
   socket->Connect(resolver.Get());
   int peer = listener.Accept();
   socket->Write("x", 1);
   char byte = 0;
   EXPECT_EQ(1, read(peer, &byte, 1));
   close(peer);
}

} // namespace
