/*
 * Gives socket tests a running thread pool with a listening loopback acceptor, and a way to make
 * connected pairs on it. Asynchronous operations report into a Completion, which the test thread
 * waits on while the pool runs the handlers. The fixture can choose the poll variant of the
 * reactor; the choice is a global switch, so it is set before the pool is made and cleared once
 * the reactor exists. Small helpers read socket options and tell whether a thread is asleep.
 */
#pragma once

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <gtest/gtest.h>

#include "lattix/asio/DynamicPollReactor.h"
#include "lattix/asio/TCPAcceptorObjectAsio.h"
#include "lattix/asio/TCPSocketObjectAsio.h"
#include "lattix/asio/ThreadPoolFair.h"
#include "lattix/main/Ref.h"
#include "lattix/system/LockGuard.h"
#include "tests/lattix/asio/PoolTestSupport.h"
#include "tests/support/TempDir.h"

namespace OvoTest {

using tcp = boost::asio::ip::tcp;

// An acceptor that tells the port the system gave it.
class PortAcceptor : public Lattix::System::TCPAcceptorObjectAsio {
public:
   using TCPAcceptorObjectAsio::TCPAcceptorObjectAsio;

   // Needs an open, bound acceptor, since this form of local_endpoint() throws on failure. After
   // binding to port 0 it gives the port that was chosen.
   uint16_t GetBoundPort()
   {
      Lattix::System::LockGuard guard(*this);
      return GetAcceptor().local_endpoint().port();
   }
   int GetHandle()
   {
      Lattix::System::LockGuard guard(*this);
      return GetAcceptor().native_handle();
   }
};

// Results of one asynchronous operation, waited for by the test.
struct Completion {
   // Serves one operation: Wait() returns at the first call. The handlers point to this object, so
   // it has to outlive them.
   Counter done;
   boost::system::error_code error;
   std::size_t bytes = 0;

   Lattix::System::StreamIoObject::WaitHandler WaitHandler()
   {
      return [this](const boost::system::error_code& result) {
         // Results are stored before the counter is raised, so they can be read without a lock
         // once Wait() returned true.
         error = result;
         done.Add();
      };
   }
   Lattix::System::StreamIoObject::IoHandler IoHandler()
   {
      return [this](const boost::system::error_code& result, std::size_t transferred) {
         error = result;
         bytes = transferred;
         done.Add();
      };
   }
   bool Wait() { return done.WaitFor(1); }
};

// A running pool and a listening loopback acceptor on it.
class SocketObjectFixture {
public:
   // pollReactor: the pool's context runs the poll variant of the reactor.
   explicit SocketObjectFixture(const tcp::endpoint& listenAt = tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0),
                                bool pollReactor = false)
      : pool_(MakeVariantPool(pollReactor))
   {
      pool_->Init();
      acceptor_ = new PortAcceptor(GetIoContext(), listenAt);
      // The reactor exists once the first socket did.
      boost::asio::detail::dynamic_poll_reactor::force_poll_for_testing(false);
      // The switch is cleared before this point, so pools made later in the process are not
      // affected by it.
      acceptor_->Open();
      acceptor_->BindAndListen();
      // Only the address is kept; GetListenEndpoint() adds the real port, as the requested one is
      // usually 0.
      listenAddress_ = listenAt.address();
   }
   ~SocketObjectFixture()
   {
      // The acceptor is closed and released while the pool still runs; then the shutdown waits
      // until the fixture holds the last reference to the pool.
      acceptor_->Close();
      acceptor_ = nullptr;
      ShutdownAndWait(pool_.Get());
   }
   SocketObjectFixture(const SocketObjectFixture&) = delete;
   SocketObjectFixture& operator=(const SocketObjectFixture&) = delete;

   boost::asio::io_context& GetIoContext() { return pool_->GetIoService(); }
   bool UsesEpoll() { return boost::asio::use_service<boost::asio::detail::dynamic_poll_reactor>(GetIoContext()).uses_epoll(); }
   Lattix::System::ThreadPoolFair* GetPool() { return pool_.Get(); }
   PortAcceptor* GetAcceptor() { return acceptor_.Get(); }
   tcp::endpoint GetListenEndpoint() { return tcp::endpoint(listenAddress_, acceptor_->GetBoundPort()); }

   Lattix::Ref<Lattix::System::TCPSocketObjectAsio> MakeClient()
   {
      return new Lattix::System::TCPSocketObjectAsio(GetIoContext(), tcp::endpoint(), GetListenEndpoint());
   }

   // A connected client (user non-blocking after its connect) and the accepted peer.
   void Connect(Lattix::Ref<Lattix::System::TCPSocketObjectAsio>& client,
                Lattix::Ref<Lattix::System::TCPSocketObjectAsio>& server)
   {
      // The accepting socket is given the protocol of the listening address, so IPv4 and IPv6
      // fixtures both work.
      server = new Lattix::System::TCPSocketObjectAsio(GetIoContext(), GetListenEndpoint().protocol());
      client = MakeClient();
      Completion accepted;
      Completion connected;
      acceptor_->AsyncAccept(server.Get(), accepted.WaitHandler());
      client->AsyncConnect(connected.WaitHandler());
      // Both sides finish on pool threads in either order, so both are awaited before the errors
      // are copied.
      accepted.Wait();
      connected.Wait();
      lastAcceptError = accepted.error;
      lastConnectError = connected.error;
   }

   boost::system::error_code lastAcceptError;
   boost::system::error_code lastConnectError;

private:
   static Lattix::Ref<Lattix::System::ThreadPoolFair> MakeVariantPool(bool pollReactor)
   {
      // Runs from the initializer of pool_, before the constructor body creates the first socket.
      boost::asio::detail::dynamic_poll_reactor::force_poll_for_testing(pollReactor);
      return MakePool({{"threadNamePrefix", "S"}});
   }

   Lattix::Ref<Lattix::System::ThreadPoolFair> pool_;
   Lattix::Ref<PortAcceptor> acceptor_;
   boost::asio::ip::address listenAddress_;
};

inline tcp::endpoint LoopbackV4()
{
   return tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0);
}

// An int socket option as the system reports it.
inline int GetIntOption(int handle, int level, int name)
{
   // Stays -1 if the call fails, besides the failed expectation.
   int value = -1;
   socklen_t length = sizeof(value);
   EXPECT_EQ(0, ::getsockopt(handle, level, name, &value, &length));
   return value;
}

// A thread id and whether that thread now sleeps in the kernel.
inline int64_t CurrentThreadId()
{
   return static_cast<int64_t>(::syscall(SYS_gettid));
}

inline bool IsThreadSleeping(int64_t threadId)
{
   std::string stat = TempDir::Read("/proc/self/task/" + std::to_string(threadId) + "/stat");
   // The state letter follows the thread name in parentheses. The name may itself contain ')' or
   // spaces, so the last ')' is used: in "12 (a) b) S 1" the letter two places after it is S. Text
   // without a ')' counts as not sleeping.
   std::string::size_type end = stat.rfind(')');
   return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
}

} // namespace OvoTest
