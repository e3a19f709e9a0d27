/*
 * Gives the TCP tests a running pool, a way to wait for callback results, and short helpers to
 * listen, accept and connect on loopback. Callbacks turn their exception into a plain value and
 * put it into an Outcome, where the test thread waits with a time limit. A resolver with a fixed
 * endpoint list stands in for name resolution. The pool has to be created first and destroyed
 * last, as sockets and streams depend on it.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "lattix/asio/TCPBindingInfoAsio.h"
#include "lattix/asio/TCPSocketObjectAsio.h"
#include "lattix/asio/ThreadPoolFair.h"
#include "lattix/asio/ThreadPoolWorkBinder.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Ref.h"
#include "lattix/system/SocketAddressResolver.h"
#include "lattix/system/Stream.h"
#include "lattix/system/SystemFactory.h"
#include "lattix/system/TCPClientSocket.h"
#include "lattix/system/TCPServerSocket.h"
#include "tests/lattix/asio/PoolTestSupport.h"

namespace OvoTest {

// A started pool with the test thread enlisted in it, so that the test thread
// is a pool thread (current work queue, completion waiter). Streams and sockets
// must be released before the pool goes.
class EnlistedPool {
public:
   explicit EnlistedPool(const std::string& prefix, const Settings& extra = {})
   {
      // Works on a copy, so the caller's settings stay as they are; the thread name prefix is
      // added at the end.
      Settings settings = extra;
      settings.push_back({"threadNamePrefix", prefix});
      pool_ = MakePool(settings);
      pool_->Init();
      pool_->EnlistThread();
   }
   ~EnlistedPool()
   {
      // Undoes the constructor in reverse: the test thread leaves the pool before the shutdown is
      // waited for.
      pool_->DelistThread();
      ShutdownAndWait(pool_.Get());
   }
   // A copy would delist the thread and shut the same pool down a second time.
   EnlistedPool(const EnlistedPool&) = delete;
   EnlistedPool& operator=(const EnlistedPool&) = delete;

   Lattix::System::ThreadPoolFair* Get() const { return pool_.Get(); }
   boost::asio::io_context& IoContext() const { return pool_->GetIoService(); }

private:
   Lattix::Ref<Lattix::System::ThreadPoolFair> pool_;
};

// One outcome delivered by a callback on a worker, waited for by the test.
template <typename Value>
class Outcome {
public:
   void Set(const Value& value)
   {
      std::lock_guard<std::mutex> guard(mutex_);
      // Values are appended and kept, so a result that arrives before Wait is not lost and the
      // same index can be read again. All waiters are woken because each may wait for a different
      // index.
      values_.push_back(value);
      changed_.notify_all();
   }
   // The n-th delivered value (0-based); false when it did not come in time.
   bool Wait(Value& out, size_t index = 0, std::chrono::milliseconds limit = std::chrono::milliseconds(10000))
   {
      std::unique_lock<std::mutex> guard(mutex_);
      // Index 0 needs one value, index 9 needs ten. On a timeout the output stays untouched.
      if (!changed_.wait_for(guard, limit, [&]() { return values_.size() > index; })) {
         return false;
      }
      out = values_[index];
      return true;
   }
   size_t Count()
   {
      std::lock_guard<std::mutex> guard(mutex_);
      return values_.size();
   }

private:
   std::mutex mutex_;
   std::condition_variable changed_;
   std::vector<Value> values_;
};

// What a callback saw of its exception: empty text and no type for success.
struct SeenError {
   bool failed = false;
   std::string message;
   std::string type;
};

// Copies the text and the type name, so the result does not depend on the exception object after
// the callback returns.
inline SeenError Describe(const Lattix::Exception* exception)
{
   SeenError seen;
   if (exception != nullptr) {
      seen.failed = true;
      seen.message = exception->what();
      seen.type = typeid(*exception).name();
   }
   return seen;
}

// Compares exact type names: a derived exception does not match its base class, and a success,
// with its empty type, matches nothing.
template <typename ExceptionType>
bool IsType(const SeenError& seen)
{
   return seen.type == typeid(ExceptionType).name();
}

inline size_t CountOf(const std::string& text, const std::string& part)
{
   size_t count = 0;
   // The search resumes one character after each hit, so overlapping matches count: "aa" occurs
   // twice in "aaa".
   for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
      ++count;
   }
   return count;
}

// Hands out a fixed list of endpoints to connect to; no acceptors.
class FixedEndpointResolver : public Lattix::System::SocketAddressResolver, public Lattix::ObjectImpl {
public:
   // The io context is held by reference and must outlive the resolver. The flag only decides what
   // IsAsyncResolve answers; both ways of resolving work with either value.
   FixedEndpointResolver(boost::asio::io_context& ioContext, std::vector<boost::asio::ip::tcp::endpoint> endpoints,
                         bool asyncResolve = true)
      : ioContext_(ioContext), endpoints_(std::move(endpoints)), asyncResolve_(asyncResolve)
   {
   }

   std::string ToString() const override { return "<fixed resolver>"; }
   bool IsAsyncResolve() override { return asyncResolve_; }
   void Resolve() override { next_ = 0; }
   void AsyncResolve(const ResolveHandler& handler) override
   {
      next_ = 0;
      // The handler is copied into the posted task, since the reference may be gone when the task
      // runs. It reports success.
      Lattix::System::GetThreadPool()->Post([handler]() { handler(boost::system::error_code()); });
   }
   bool GetNextSocket(Lattix::System::BindingInfo*, Lattix::Ref<Lattix::System::StreamSocketObject>& out) override
   {
      // The list is handed out once per resolve: with two endpoints the third call returns false
      // and leaves the output alone, until a resolve sets the index back to 0.
      if (next_ >= endpoints_.size()) {
         return false;
      }
      // The default local endpoint leaves the choice of the local address to the system.
      out = new Lattix::System::TCPSocketObjectAsio(ioContext_, boost::asio::ip::tcp::endpoint(),
                                                    endpoints_[next_++]);
      return true;
   }
   bool GetNextAcceptor(Lattix::Ref<Lattix::System::SocketAcceptorObject>&, SocketFactory&, int32_t&) override
   {
      return false;
   }
   // Does nothing, so a handler already posted by AsyncResolve still runs.
   void Cancel() override {}

private:
   boost::asio::io_context& ioContext_;
   std::vector<boost::asio::ip::tcp::endpoint> endpoints_;
   bool asyncResolve_;
   size_t next_ = 0;
};

inline boost::asio::ip::tcp::endpoint Loopback4(uint16_t port)
{
   return boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port);
}

inline boost::asio::ip::tcp::endpoint Loopback6(uint16_t port)
{
   return boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v6::loopback(), port);
}

inline Lattix::Ref<Lattix::System::TCPServerSocket> MakeServer()
{
   Lattix::Ref<Lattix::System::TCPServerSocket> server;
   Lattix::System::GetSystemFactory()->CreateServerSocket(server);
   return server;
}

inline Lattix::Ref<Lattix::System::TCPClientSocket> MakeClient()
{
   Lattix::Ref<Lattix::System::TCPClientSocket> client;
   Lattix::System::GetSystemFactory()->CreateClientSocket(client);
   return client;
}

// Listens on 127.0.0.1 at an ephemeral port; answers the port the server reports.
inline uint16_t ListenOnLoopback(Lattix::System::TCPServerSocket* server)
{
   server->Listen("127.0.0.1", 0);
   Lattix::Ref<Lattix::System::TCPBindingInfo> binding;
   server->GetLocalBinding(binding);
   // Port 0 lets the kernel choose a free port, so the real one can only be read after Listen.
   return static_cast<uint16_t>(binding->GetPort());
}

// What an accept callback received.
struct Accepted {
   SeenError error;
   // Holds a reference, so the accepted stream stays usable after the callback has returned.
   Lattix::Ref<Lattix::System::Stream> stream;
};

// Returns at once. The outcome is captured by reference and must live until the callback has run.
inline void AcceptInto(Lattix::System::TCPServerSocket* server, Outcome<Accepted>& outcome)
{
   server->AsyncAccept([&outcome](Lattix::System::ServerSocket*, Lattix::Exception* exception,
                                  Lattix::System::Stream* stream) {
      outcome.Set(Accepted{Describe(exception), stream});
   });
}

// An AsyncConnect waited for; a handler that gets another socket counts as a failure.
inline SeenError ConnectAsync(Lattix::System::TCPClientSocket* client, const std::string& host, int32_t port)
{
   Outcome<SeenError> outcome;
   client->AsyncConnect(host, port,
                        [&outcome, client](Lattix::System::TCPClientSocket* socket, Lattix::Exception* exception) {
                           SeenError seen = Describe(exception);
                           // Checks the socket's identity inside the callback, so a mix-up reaches
                           // the caller as a failed result even when the connect itself succeeded.
                           if (socket != client) {
                              seen.failed = true;
                              seen.message = "the handler got another socket";
                           }
                           outcome.Set(seen);
                        });
   SeenError seen;
   // A missing callback also becomes a failed result, so callers need to check only one value.
   if (!outcome.Wait(seen)) {
      seen.failed = true;
      seen.message = "no callback";
   }
   return seen;
}

} // namespace OvoTest
