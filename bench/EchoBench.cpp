// Loopback TCP echo through the framework's streams and TCP sockets, on the fair pool.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "EchoBench.h"
#include "FairPool.h"
#include "lattix/asio/ThreadPoolFair.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Ref.h"
#include "lattix/system/BindingInfo.h"
#include "lattix/system/Stream.h"
#include "lattix/system/SystemFactory.h"
#include "lattix/system/TCPClientSocket.h"
#include "lattix/system/TCPServerSocket.h"

namespace {

using Lattix::Exception;
using Lattix::Ref;
using Lattix::System::ServerSocket;
using Lattix::System::Stream;
using Lattix::System::TCPClientSocket;
using Lattix::System::TCPServerSocket;

// As large as the biggest message in kEchoSizes, so one read can take in a whole message when it
// has arrived.
const int32_t kEchoBufferSize = 64 * 1024;

// Ends the process on an error. A half that failed would never be counted, so the latch would stay
// up and RunEcho would wait for good.
void FailOn(const Exception* exception, const char* what)
{
   if (exception != nullptr) {
      std::fprintf(stderr, "echo: %s: %s\n", what, exception->what());
      std::abort();
   }
}

// The server's end of one connection: sends back whatever arrives until the peer closes.
class EchoSession : public std::enable_shared_from_this<EchoSession> {
public:
   // live_ refers to the server's counter, so the server must outlive its sessions.
   EchoSession(Stream* stream, std::atomic<int>& live)
      : stream_(stream), buffer_(kEchoBufferSize), live_(live)
   {
      live_ += 1;
   }
   ~EchoSession() { live_ -= 1; }

   void ReadSome()
   {
      // The callback's copy of self is what keeps the session alive between operations; no list
      // holds it. shared_from_this needs a shared_ptr owner, hence make_shared in Accept.
      std::shared_ptr<EchoSession> self = shared_from_this();
      stream_->AsyncRead(buffer_.data(), kEchoBufferSize, [self](Stream*, Exception* error, int32_t bytes) {
         self->Echo(error, bytes);
      });
   }

private:
   void Echo(const Exception* exception, int32_t bytes)
   {
      // Zero bytes means the peer closed. No new operation starts here, so the last reference goes
      // with the callback and the destructor lowers live_.
      if (exception != nullptr || bytes == 0) {
         stream_->Close();
         return;
      }
      std::shared_ptr<EchoSession> self = shared_from_this();
      // The next read starts only once the write has ended, because both use buffer_: an earlier
      // read could overwrite bytes still being sent.
      stream_->AsyncWrite(buffer_.data(), bytes, [self](Stream*, Exception* failure) {
         if (failure == nullptr) {
            self->ReadSome();
         }
      });
   }

   Ref<Stream> stream_;
   std::vector<char> buffer_;
   std::atomic<int>& live_;
};

class EchoServer {
public:
   EchoServer()
   {
      Lattix::System::GetSystemFactory()->CreateServerSocket(server_);
      // Port 0 lets the system pick a free port, so the real one can be read from the binding only
      // after Listen.
      server_->Listen("127.0.0.1", 0);
      Ref<Lattix::System::TCPBindingInfo> binding;
      server_->GetLocalBinding(binding);
      port_ = binding->GetPort();
      Accept();
   }

   // After the clients closed: the sessions end, and drop their streams, before the pool goes.
   ~EchoServer()
   {
      // Closed first so that no new session joins the count. Sessions lower live_, a member of
      // this object, so the destructor polls it, for 10 seconds at most.
      server_->Close();
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (live_.load() > 0 && std::chrono::steady_clock::now() < deadline) {
         std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
   }

   int GetPort() const { return port_; }

private:
   void Accept()
   {
      // One accept is pending at a time, and its callback asks for the next. An error ends the
      // chain.
      server_->AsyncAccept([this](ServerSocket*, Exception* exception, Stream* stream) {
         if (exception != nullptr) {
            return;
         }
         std::make_shared<EchoSession>(stream, live_)->ReadSome();
         Accept();
      });
   }

   Ref<TCPServerSocket> server_;
   int port_ = 0;
   std::atomic<int> live_{0};
};

// The client's end: a round trip writes one message and reads it back, both at once.
class EchoConnection {
public:
   EchoConnection(int port, size_t size) : message_(size, 'e'), reply_(size)
   {
      Lattix::System::GetSystemFactory()->CreateClientSocket(socket_);
      socket_->Connect("127.0.0.1", port);
   }
   ~EchoConnection() { socket_->Close(); }

   void Run(int rounds, OvoBench::Latch& latch)
   {
      rounds_.Begin(rounds, latch);
      StartRound();
   }

private:
   void StartRound()
   {
      // Both halves and received_ are set before either operation starts, since a callback may run
      // on another pool thread at once.
      rounds_.StartRound();
      received_ = 0;
      // The read does not wait for the write: the server echoes pieces as they arrive, and with 64
      // KB messages undrained replies could fill the socket buffers and stall both ends.
      socket_->AsyncWrite(message_.data(), static_cast<int32_t>(message_.size()),
                          [this](Stream*, Exception* exception) { HalfDone(exception, "write"); });
      ReadRest();
   }

   void ReadRest()
   {
      // TCP may split the reply. If 40,000 of 65,536 bytes come first, the next read asks for
      // 25,536 at offset 40,000.
      socket_->AsyncRead(reply_.data() + received_, static_cast<int32_t>(reply_.size() - received_),
                         [this](Stream*, Exception* exception, int32_t bytes) {
                            FailOn(exception, "read");
                            if (bytes == 0) {
                               std::fprintf(stderr, "echo: the server closed\n");
                               std::abort();
                            }
                            received_ += static_cast<size_t>(bytes);
                            if (received_ < reply_.size()) {
                               ReadRest();
                               return;
                            }
                            HalfDone(nullptr, "read");
                         });
   }

   void HalfDone(const Exception* exception, const char* what)
   {
      FailOn(exception, what);
      // Whichever half ends second gets here with true while rounds remain, and starts the next
      // one from its own callback. After the last round EchoRounds has counted the latch down.
      if (rounds_.HalfDone()) {
         StartRound();
      }
   }

   Ref<TCPClientSocket> socket_;
   std::vector<char> message_;
   std::vector<char> reply_;
   size_t received_ = 0;
   OvoBench::EchoRounds rounds_;
};

} // namespace

int main(int argc, char** argv)
{
   int threads = OvoBench::StartBenchmarks(argc, argv);
   if (threads == 0) {
      return 1;
   }
   Ref<Lattix::System::ThreadPoolFair> pool = OvoBench::StartFairPool(threads);
   // Streams are made and driven from pool threads: the benchmark's own thread joins the pool.
   pool->EnlistThread();
   {
      // Declared before the clients, so destroyed after them: the connections close first and the
      // sessions can end. The block closes before the pool is stopped.
      EchoServer server;
      int port = server.GetPort();
      OvoBench::EchoClients<EchoConnection> clients(
         [port](size_t size) { return std::make_unique<EchoConnection>(port, size); });
      // The registered benchmarks hold a reference to clients, which must live until RunBenchmarks
      // returns.
      OvoBench::RegisterEchoBenchmarks(clients);
      OvoBench::RunBenchmarks("framework streams on the fair pool, " + std::to_string(threads) +
                              " workers");
   }
   pool->DelistThread();
   OvoBench::StopFairPool(pool.Get());
   return 0;
}
