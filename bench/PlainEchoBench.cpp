// Loopback TCP echo written directly on Boost.Asio, the yardstick of the framework's streams.
// Built without the project's include paths: Asio's stock reactor.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/detail/reactor_fwd.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "EchoBench.h"

// Runs echo clients and an echo server in one process over loopback, on one io_context driven by a
// pool of threads. A client connection writes a message and reads it back at the same time, while
// a server session alternates between reading a piece and writing it back. Completion handlers
// start the next step, so after setup the traffic runs on the pool's threads. Client connections
// and the acceptor are captured as raw pointers and must outlive those threads; sessions keep
// themselves alive.
static_assert(std::is_same<boost::asio::detail::reactor, boost::asio::detail::epoll_reactor>::value,
              "the plain benchmarks must run on Asio's stock reactor");

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

const size_t kEchoBufferSize = 64 * 1024;

void FailOn(const error_code& error, const char* what)
{
   if (error) {
      std::fprintf(stderr, "echo: %s: %s\n", what, error.message().c_str());
      std::abort();
   }
}

// The server's end of one connection: sends back whatever arrives until the peer closes.
class EchoSession : public std::enable_shared_from_this<EchoSession> {
public:
   explicit EchoSession(tcp::socket socket) : socket_(std::move(socket)), buffer_(kEchoBufferSize) {}

   // Needs a shared_ptr owner already, so it cannot be called from the constructor. The handlers
   // hold self; when a read or write fails, no new operation starts, the last reference goes and
   // the socket closes.
   void ReadSome()
   {
      std::shared_ptr<EchoSession> self = shared_from_this();
      socket_.async_read_some(asio::buffer(buffer_), [self](const error_code& error, size_t count) {
         if (error) {
            return;
         }
         // The next read waits for this write to finish, since both use buffer_. A 100,000-byte
         // message takes at least two such turns, as one read yields at most 65,536 bytes.
         asio::async_write(self->socket_, asio::buffer(self->buffer_.data(), count),
                           [self](const error_code& error, size_t) {
                              if (!error) {
                                 self->ReadSome();
                              }
                           });
      });
   }

private:
   tcp::socket socket_;
   std::vector<char> buffer_;
};

class EchoServer {
public:
   // Port 0 lets the system pick a free port, which GetEndpoint reads back for the clients.
   explicit EchoServer(asio::io_context& io)
      : acceptor_(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0))
   {
      Accept();
   }

   tcp::endpoint GetEndpoint() const { return acceptor_.local_endpoint(); }

private:
   void Accept()
   {
      acceptor_.async_accept([this](const error_code& error, tcp::socket socket) {
         if (error) {
            return;
         }
         socket.set_option(tcp::no_delay(true));
         std::make_shared<EchoSession>(std::move(socket))->ReadSome();
         Accept();
      });
   }

   tcp::acceptor acceptor_;
};

// The client's end: a round trip writes one message and reads it back, both at once.
class EchoConnection {
public:
   EchoConnection(asio::io_context& io, const tcp::endpoint& server, size_t size)
      : socket_(io), message_(size, 'e'), reply_(size)
   {
      socket_.connect(server);
      socket_.set_option(tcp::no_delay(true));
   }

   void Run(int rounds, OvoBench::Latch& latch)
   {
      rounds_.Begin(rounds, latch);
      StartRound();
   }

private:
   void StartRound()
   {
      // Comes before the operations start, because their handlers may run on another thread before
      // this method returns.
      rounds_.StartRound();
      asio::async_write(socket_, asio::buffer(message_),
                        [this](const error_code& error, size_t) { HalfDone(error, "write"); });
      // Reading must not wait for the write to end: the server stops reading while it sends, so a
      // message larger than the socket buffers could block both sides.
      asio::async_read(socket_, asio::buffer(reply_),
                       [this](const error_code& error, size_t) { HalfDone(error, "read"); });
   }

   void HalfDone(const error_code& error, const char* what)
   {
      FailOn(error, what);
      if (rounds_.HalfDone()) {
         StartRound();
      }
   }

   tcp::socket socket_;
   std::vector<char> message_;
   std::vector<char> reply_;
   OvoBench::EchoRounds rounds_;
};

} // namespace

int main(int argc, char** argv)
{
   int threads = OvoBench::StartBenchmarks(argc, argv);
   if (threads == 0) {
      return 1;
   }
   asio::io_context io(threads);
   // Without the guard, run() would return at once in threads that start before the server has
   // queued its first accept.
   auto work = asio::make_work_guard(io);
   std::vector<std::thread> runners;
   for (int i = 0; i < threads; ++i) {
      runners.emplace_back([&io]() { io.run(); });
   }
   {
      EchoServer server(io);
      tcp::endpoint endpoint = server.GetEndpoint();
      OvoBench::EchoClients<EchoConnection> clients([&io, endpoint](size_t size) {
         return std::make_unique<EchoConnection>(io, endpoint, size);
      });
      OvoBench::RegisterEchoBenchmarks(clients);
      OvoBench::RunBenchmarks("plain asio sockets, " + std::to_string(threads) + " threads");
      // The pending accept and the work guard would keep run() going, so stop comes before the
      // joins, and both before clients and server are destroyed.
      io.stop();
      for (std::thread& runner : runners) {
         runner.join();
      }
   }
   return 0;
}
