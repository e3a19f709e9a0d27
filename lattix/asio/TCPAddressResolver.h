#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "lattix/main/LockableObjectImpl.h"
#include "lattix/main/Ref.h"
#include "lattix/system/SocketAddressResolver.h"

namespace Lattix {
namespace System {

class WorkQueue;

// Resolves a host and port through the system resolver; used for every TCP
// connect and for listens on hosts other than "localhost". Construct it on a
// pool thread: it takes the pool's I/O context and the current work queue.
class TCPAddressResolver : public SocketAddressResolver, public LockableObjectImpl {
public:
   static constexpr int32_t kLockRank = 2000000007;
   // Longer successful resolutions are reported.
   static constexpr int64_t kSlowResolutionMicros = 1000000;

   TCPAddressResolver(const std::string& host, int32_t port, bool passive);

   std::string ToString() const override;
   void Resolve() override;
   void AsyncResolve(const ResolveHandler& handler) override;
   bool GetNextSocket(BindingInfo* localBinding, Ref<StreamSocketObject>& out) override;
   bool GetNextAcceptor(Ref<SocketAcceptorObject>& out, SocketFactory& socketFactory,
                        int32_t& priority) override;
   void Cancel() override;

   // Whether a failure line goes out, after which prefix; unset, every one does.
   void SetFailureGate(const std::function<bool(std::string& prefix)>& gate) { failureGate_ = gate; }
   // The getaddrinfo flags of the query.
   int32_t GetFlags() const { return flags_; }
   // The warning for a successful resolution of durationMicros, when it was slow.
   void ReportSlowResolution(int64_t durationMicros, bool async) const;

protected:
   ~TCPAddressResolver() override;

private:
   using Iterator = boost::asio::ip::tcp::resolver::iterator;

   bool IsLocalhost() const;
   void CheckSlowResolution(int64_t startMicros, bool async) const;
   void AsyncResolved(const boost::system::error_code& error, const Iterator& results,
                      int64_t startMicros, const ResolveHandler& handler);
   void SkipNonLoopback();

   std::string host_;
   std::string portText_;
   int32_t flags_;
   boost::asio::io_context& ioContext_;
   boost::asio::ip::tcp::resolver resolver_;
   // The next endpoint to hand out; the end iterator when none is left.
   Iterator cursor_;
   Ref<WorkQueue> workQueue_;
   std::function<bool(std::string& prefix)> failureGate_;
};

// A socket factory for accepted peers of the protocol on the context.
SocketAddressResolver::SocketFactory MakeTcpSocketFactory(boost::asio::io_context& ioContext,
                                                          const boost::asio::ip::tcp& protocol);
// The local endpoint of an attempt: the binding's, or 0.0.0.0 port 0 without one.
boost::asio::ip::tcp::endpoint LocalEndpointOf(BindingInfo* localBinding);
// "::1" and "127." addresses.
bool IsLoopbackAddressText(const std::string& addressText);

} // namespace System
} // namespace Lattix
