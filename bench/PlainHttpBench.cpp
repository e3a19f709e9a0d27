// The plain twin of HttpBench.cpp: an asynchronous Boost.Beast server on loopback
// TCP answering GET, and POST after reading the whole body, with 13 bytes, on
// --threads=N threads of one io_context. Prints "port N"; serves until SIGINT or SIGTERM.

#include <signal.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "BenchSupport.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

const char kAnswer[] = "Hello, world!";

// One connection, with one operation pending at a time: read, write, then read again. Each handler
// holds a shared pointer to the session, so it lives while an operation is outstanding. When a
// handler starts no further one, the last reference goes and the socket closes.
class Session : public std::enable_shared_from_this<Session> {
public:
   explicit Session(tcp::socket socket) : stream_(std::move(socket)) {}

   void Read()
   {
      // The parser needs an empty message each time. buffer_ is kept, as it may already hold the
      // start of the next request.
      request_ = {};
      http::async_read(stream_, buffer_, request_,
                       [self = shared_from_this()](beast::error_code error, size_t) { self->OnRead(error); });
   }

private:
   void OnRead(beast::error_code error)
   {
      // A client closing the connection also arrives here, as an end-of-stream error.
      if (error) {
         stream_.socket().shutdown(tcp::socket::shutdown_send, error);
         return;
      }
      response_ = {};
      response_.result(http::status::ok);
      response_.version(request_.version());
      response_.set(http::field::content_type, "text/plain");
      response_.keep_alive(request_.keep_alive());
      response_.body() = kAnswer;
      // Sets Content-Length from the body, so it must follow the body's assignment.
      response_.prepare_payload();
      // The response is a member because async_write uses it until the handler runs.
      http::async_write(stream_, response_, [self = shared_from_this()](beast::error_code failure, size_t) {
         if (!failure && self->response_.keep_alive()) {
            self->Read();
         }
      });
   }

   beast::tcp_stream stream_;
   beast::flat_buffer buffer_;
   http::request<http::string_body> request_;
   http::response<http::string_body> response_;
};

class Listener : public std::enable_shared_from_this<Listener> {
public:
   // Port 0 lets the system pick a free port, which Port() then reports.
   explicit Listener(asio::io_context& context)
      : context_(context), acceptor_(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0))
   {
   }

   int Port() const { return acceptor_.local_endpoint().port(); }

   void Accept()
   {
      // Each connection gets its own strand, so its handlers never overlap although several
      // threads run the context.
      acceptor_.async_accept(asio::make_strand(context_),
                             [self = shared_from_this()](beast::error_code error, tcp::socket socket) {
                                // Any accept error ends the loop, including the one caused by
                                // Close.
                                if (error) {
                                   return;
                                }
                                socket.set_option(tcp::no_delay(true));
                                std::make_shared<Session>(std::move(socket))->Read();
                                self->Accept();
                             });
   }

   void Close()
   {
      beast::error_code ignored;
      acceptor_.close(ignored);
   }

private:
   asio::io_context& context_;
   tcp::acceptor acceptor_;
};

} // namespace

int main(int argc, char** argv)
{
   int threads = OvoBench::TakeThreadCount(argc, argv);
   asio::io_context context(threads);
   auto listener = std::make_shared<Listener>(context);
   listener->Accept();
   asio::signal_set stop(context, SIGINT, SIGTERM);
   stop.async_wait([&](beast::error_code, int) {
      listener->Close();
      // Makes every run() return, dropping connections still open.
      context.stop();
   });
   std::printf("port %d\n", listener->Port());
   // Output to a pipe is buffered, so without the flush a parent process would not see the port
   // while the server runs.
   std::fflush(stdout);
   std::vector<std::thread> workers;
   // Starts at 1 because the main thread is the remaining worker.
   for (int i = 1; i < threads; ++i) {
      workers.emplace_back([&context] { context.run(); });
   }
   context.run();
   for (std::thread& worker : workers) {
      worker.join();
   }
   return 0;
}
