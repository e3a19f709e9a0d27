// One loopback table of the TCP client and server sockets, run under both
// variants of the dynamic poll reactor, and two processes talking over TCP.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/execution_context.hpp>

#include "lattix/asio/DynamicPollReactor.h"
#include "lattix/main/Exception.h"
#include "lattix/system/Stream.h"
#include "lattix/system/SystemFactory.h"
#include "lattix/system/TCPClientSocket.h"
#include "lattix/system/TCPServerSocket.h"
#include "tests/lattix/asio/TcpLoopbackEcho.h"
#include "tests/lattix/asio/TcpTestSupport.h"
#include "tests/support/ChildProgram.h"
#include "tests/support/RefusedPort.h"

namespace {

using boost::asio::detail::dynamic_poll_reactor;
using Lattix::Exception;
using Lattix::Ref;
using Lattix::System::ServerSocket;
using Lattix::System::Stream;
using Lattix::System::TCPClientSocket;
using Lattix::System::TCPServerSocket;
using OvoTest::Accepted;
using OvoTest::AcceptInto;
using OvoTest::MakeClient;
using OvoTest::MakeServer;
using OvoTest::Outcome;
using OvoTest::SeenError;

// A listening server and a client connected to it, both asynchronously.
struct Connection {
   Ref<TCPServerSocket> server;
   uint16_t port = 0;
   Ref<TCPClientSocket> client;
   Ref<Stream> accepted;

   // The accept is pending before the client starts to connect. The two complete independently, so
   // each has its own outcome, and the accepted stream is stored only after both have succeeded.
   void Open()
   {
      server = MakeServer();
      port = OvoTest::ListenOnLoopback(server.Get());
      Outcome<Accepted> accept;
      AcceptInto(server.Get(), accept);
      client = MakeClient();
      SeenError connected = OvoTest::ConnectAsync(client.Get(), "127.0.0.1", port);
      ASSERT_FALSE(connected.failed) << connected.message;
      Accepted seen;
      ASSERT_TRUE(accept.Wait(seen));
      ASSERT_FALSE(seen.error.failed) << seen.error.message;
      accepted = seen.stream;
   }
   // Also works after an Open that stopped half way: members it did not reach are still null and
   // are skipped.
   void Close()
   {
      if (!accepted.IsNull()) {
         accepted->Close();
      }
      if (!client.IsNull()) {
         client->Close();
      }
      if (!server.IsNull()) {
         server->Close();
      }
   }
};

void ConnectCase()
{
   Connection connection;
   connection.Open();
   EXPECT_FALSE(connection.accepted.IsNull());
   connection.Close();
}

void EchoCase()
{
   Connection connection;
   connection.Open();
   // The echo works on the accepted end, while the test thread writes and reads back on the
   // client's.
   std::shared_ptr<OvoTest::AsyncEcho> echo = OvoTest::AsyncEcho::Start(connection.accepted.Get());
   struct Message {
      size_t length;
   };
   // The lengths run from a single byte past 64 KiB, where a message no longer fits one 65536-byte
   // piece. Together they make 1 + 64 + 65537 + 300000 = 365602 bytes, the total that the echo has
   // to report.
   const Message messages[] = {{1}, {64}, {65537}, {300000}};
   int64_t sent = 0;
   for (const Message& m : messages) {
      std::string message = OvoTest::PatternMessage(m.length);
      EXPECT_EQ(message, OvoTest::WriteAndReadBack(connection.client.Get(), message)) << m.length;
      sent += static_cast<int64_t>(m.length);
   }
   // The echo ends when its peer closes, so this has to come before WaitForEnd. The Close at the
   // end then closes the client a second time.
   connection.client->Close();
   int64_t echoed = 0;
   ASSERT_TRUE(echo->WaitForEnd(echoed));
   EXPECT_EQ(sent, echoed);
   connection.Close();
}

void CloseCase()
{
   Connection connection;
   connection.Open();
   char buffer[16];
   Outcome<SeenError> pending;
   connection.client->AsyncRead(buffer, sizeof(buffer), [&pending](Stream*, Exception* exception, int32_t) {
      pending.Set(OvoTest::Describe(exception));
   });
   // The read is still waiting because the peer has sent nothing, so the close has to cancel it.
   connection.client->Close();
   SeenError seen;
   ASSERT_TRUE(pending.Wait(seen));
   EXPECT_TRUE(OvoTest::IsType<Lattix::CanceledException>(seen)) << seen.type << " " << seen.message;
   EXPECT_EQ("Operation was canceled", seen.message);
   Outcome<SeenError> after;
   // A read begun after the close is answered through its handler too, but with a timeout instead
   // of a cancellation.
   connection.client->AsyncRead(buffer, sizeof(buffer), [&after](Stream*, Exception* exception, int32_t) {
      after.Set(OvoTest::Describe(exception));
   });
   ASSERT_TRUE(after.Wait(seen));
   EXPECT_TRUE(OvoTest::IsType<Lattix::TimeoutException>(seen)) << seen.type;
   // Only the start of the message is fixed; the text after the colon is left open.
   EXPECT_EQ(0u, seen.message.find("Operation timed out: ")) << seen.message;
   // The peer sees the end of the stream.
   EXPECT_EQ(0, connection.accepted->Read(buffer, sizeof(buffer)));
   connection.Close();
}

// Once the peer ended the stream, every further read reports the end again.
void EndCase()
{
   Connection connection;
   connection.Open();
   connection.client->Write("abc", 3);
   connection.client->Close();
   char buffer[16];
   EXPECT_EQ(3, connection.accepted->Read(buffer, sizeof(buffer)));
   // A read that blocked would hang the test thread, so the reads run on a thread of their own,
   // and Wait can give up on them. The shared outcome and the copied Ref keep what that thread
   // uses alive.
   auto reads = std::make_shared<Outcome<std::vector<int32_t>>>();
   Ref<Stream> accepted = connection.accepted;
   std::thread reader([reads, accepted]() {
      char more[16];
      std::vector<int32_t> counts;
      for (int i = 0; i < 3; ++i) {
         counts.push_back(accepted->Read(more, sizeof(more)));
      }
      reads->Set(counts);
   });
   std::vector<int32_t> counts;
   bool ended = reads->Wait(counts);
   EXPECT_TRUE(ended) << "a read after the end blocks";
   EXPECT_EQ((std::vector<int32_t>{0, 0, 0}), counts);
   // Closing the connection frees a reader that is still blocked; without it the join below would
   // not return.
   if (!ended) {
      connection.Close();
   }
   reader.join();
   // The asynchronous form must behave the same after the three synchronous reads, and more than
   // once.
   for (int i = 0; i < 2; ++i) {
      Outcome<std::pair<SeenError, int32_t>> read;
      connection.accepted->AsyncRead(buffer, sizeof(buffer), [&read](Stream*, Exception* exception, int32_t count) {
         read.Set({OvoTest::Describe(exception), count});
      });
      std::pair<SeenError, int32_t> seen;
      ASSERT_TRUE(read.Wait(seen)) << "an asynchronous read after the end never completes";
      EXPECT_FALSE(seen.first.failed) << seen.first.message;
      EXPECT_EQ(0, seen.second);
   }
   connection.Close();
}

void RefusedCase()
{
   Ref<TCPClientSocket> client = MakeClient();
   SeenError seen = OvoTest::ConnectAsync(client.Get(), "127.0.0.1", OvoTest::RefusedPort());
   EXPECT_TRUE(OvoTest::IsType<Lattix::SystemException>(seen)) << seen.type;
   // Besides the system error, the message carries a hint for the user about possible causes, and
   // this checks a part of it.
   EXPECT_NE(std::string::npos, seen.message.find("a firewall is rejecting connections.")) << seen.message;
}

void AcceptCase()
{
   Ref<TCPServerSocket> server = MakeServer();
   OvoTest::ListenOnLoopback(server.Get());
   Outcome<Accepted> pending;
   AcceptInto(server.Get(), pending);
   // No client connects, so only the close can complete the pending accept.
   server->Close();
   Accepted seen;
   ASSERT_TRUE(pending.Wait(seen));
   EXPECT_TRUE(OvoTest::IsType<Lattix::CanceledException>(seen.error)) << seen.error.type;
   EXPECT_TRUE(seen.stream.IsNull());
}

enum class Variant { Epoll, Poll };

class TCPSocketLoopback : public ::testing::TestWithParam<Variant> {
protected:
   // The choice has to be made before the test body makes its pool, since the reactor comes into
   // being with the sockets used there. TearDown lifts it again for the tests that follow.
   void SetUp() override { dynamic_poll_reactor::force_poll_for_testing(GetParam() == Variant::Poll); }
   void TearDown() override { dynamic_poll_reactor::force_poll_for_testing(false); }
};

TEST_P(TCPSocketLoopback, TableRunsUnderTheReactorVariant)
{
   OvoTest::EnlistedPool pool(GetParam() == Variant::Poll ? "LP" : "LE");
   struct Case {
      const char* name;
      std::function<void()> run;
   };
   const Case cases[] = {
      {"connect", ConnectCase}, {"echo", EchoCase}, {"close", CloseCase}, {"end", EndCase},
      {"refused", RefusedCase}, {"accept", AcceptCase},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // A fatal assertion inside a case returns from that case's function only, so the remaining
      // rows still run, and the trace above names the row that failed.
      c.run();
   }
   // The sockets above made the context's reactor; it must be the variant asked for.
   EXPECT_EQ(GetParam() == Variant::Epoll, boost::asio::use_service<dynamic_poll_reactor>(pool.IoContext()).uses_epoll());
}

// The generator's names become the suffix of each test's name, so a failure shows under which
// reactor it happened.
INSTANTIATE_TEST_SUITE_P(Reactors, TCPSocketLoopback, ::testing::Values(Variant::Epoll, Variant::Poll),
                         [](const ::testing::TestParamInfo<Variant>& info) {
                            return info.param == Variant::Epoll ? std::string("Epoll") : std::string("Poll");
                         });

// The child: a framework server that echoes one connection; 0 when it
// echoed expectedBytes.
int RunEchoServerChild(int portPipe, int64_t expectedBytes)
{
   // Stays 1 unless the echo ended with exactly the expected count; 2 means that the port could
   // not be sent. The inner block lets the sockets and the pool go before the status is returned.
   int status = 1;
   {
      OvoTest::EnlistedPool pool("Child");
      Ref<TCPServerSocket> server = MakeServer();
      uint16_t port = OvoTest::ListenOnLoopback(server.Get());
      // The port goes out as raw bytes in host order, which the reader on the same machine takes
      // as they are. It is sent only after the server listens, so whoever has read it can connect
      // at once.
      if (write(portPipe, &port, sizeof(port)) != sizeof(port)) {
         return 2;
      }
      close(portPipe);
      Ref<Stream> accepted;
      server->Accept(accepted);
      std::shared_ptr<OvoTest::AsyncEcho> echo = OvoTest::AsyncEcho::Start(accepted.Get());
      int64_t echoed = 0;
      if (echo->WaitForEnd(echoed) && echoed == expectedBytes) {
         status = 0;
      }
      accepted->Close();
      server->Close();
   }
   return status;
}

// Ends the child when the test leaves before it reaped it.
class ChildGuard {
public:
   explicit ChildGuard(pid_t child) : child_(child) {}
   ~ChildGuard()
   {
      // After Reap the member is -1, and kill with -1 would signal every process this user may
      // signal, hence the check.
      if (child_ > 0) {
         kill(child_, SIGKILL);
         // The wait collects the killed child so that it does not stay behind as a zombie.
         waitpid(child_, nullptr, 0);
      }
   }
   // A copy would kill and wait for the same child twice.
   ChildGuard(const ChildGuard&) = delete;
   ChildGuard& operator=(const ChildGuard&) = delete;

   // The child's exit status once it ended by itself.
   int Reap()
   {
      int status = -1;
      pid_t child = child_;
      // Given up before the wait, so that the destructor cannot signal a process id which has been
      // collected and may since belong to another process.
      child_ = -1;
      // This is the raw wait status, to be taken apart with WIFEXITED and WEXITSTATUS, or -1 when
      // the wait itself failed.
      return waitpid(child, &status, 0) == child ? status : -1;
   }

private:
   pid_t child_;
};

// The echo server's process, which the case below starts as this program
// again: its port goes out on descriptor 3, the bytes to echo are named in
// OVO_TEST_ECHO_BYTES.
TEST(TCPSocketLoopbackProcesses, DISABLED_EchoServer)
{
   // The DISABLED_ prefix keeps this test out of ordinary runs, where the variable is not set and
   // nobody reads descriptor 3.
   const char* bytes = getenv("OVO_TEST_ECHO_BYTES");
   ASSERT_NE(nullptr, bytes);
   EXPECT_EQ(0, RunEchoServerChild(3, std::atoll(bytes)));
}

TEST(TCPSocketLoopbackProcesses, TwoProgramsTalkOverLoopback)
{
   const std::string message = OvoTest::PatternMessage(100000);
   int portPipe[2];
   // Close-on-exec keeps both ends from leaking into the new program; it is meant to have just the
   // copy placed on descriptor 3.
   ASSERT_EQ(0, pipe2(portPipe, O_CLOEXEC));
   pid_t child = OvoTest::ThisProgramRunning("TCPSocketLoopbackProcesses.DISABLED_EchoServer")
                    .Set("OVO_TEST_ECHO_BYTES", std::to_string(message.size()))
                    .Descriptor(3, portPipe[1])
                    .DieWithParent()
                    .Start();
   ASSERT_GE(child, 0);
   // From here on, an assertion that leaves the test early still ends the child.
   ChildGuard guard(child);
   // Once this copy of the write end is closed, a child that dies before sending its port makes
   // the read below return 0, and the assertion fails instead of the test blocking.
   close(portPipe[1]);
   uint16_t port = 0;
   ASSERT_EQ(static_cast<ssize_t>(sizeof(port)), read(portPipe[0], &port, sizeof(port)));
   close(portPipe[0]);
   {
      OvoTest::EnlistedPool pool("Parent");
      Ref<TCPClientSocket> client = MakeClient();
      client->Connect("127.0.0.1", port);
      EXPECT_EQ(message, OvoTest::WriteAndReadBack(client.Get(), message));
      // The child's echo ends only when the client closes, so this must come before Reap, which
      // waits without a time limit.
      client->Close();
   }
   int status = guard.Reap();
   // A child ended by a signal fails here, and so does the -1 of a failed wait, so the exit code
   // is looked at only after a normal exit.
   ASSERT_TRUE(WIFEXITED(status));
   EXPECT_EQ(0, WEXITSTATUS(status)) << "the server process did not echo the whole message";
}

} // namespace
