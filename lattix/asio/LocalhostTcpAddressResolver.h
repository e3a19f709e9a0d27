#pragma once

#include <cstdint>
#include <set>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "lattix/main/Object.h"
#include "lattix/system/SocketAddressResolver.h"

namespace Lattix {
namespace System {

// The resolver of listens on "localhost": resolves the name once per address
// family and keeps only loopback addresses, IPv4 ones first. Construct it on a
// pool thread.
class LocalhostTcpAddressResolver : public SocketAddressResolver, public ObjectImpl {
public:
   explicit LocalhostTcpAddressResolver(int32_t port);

   std::string ToString() const override;
   // Never throws: a family that fails is logged and skipped.
   void Resolve() override;
   // Runs Resolve on a pool worker, then the handler with success.
   void AsyncResolve(const ResolveHandler& handler) override;
   bool GetNextSocket(BindingInfo* localBinding, Ref<StreamSocketObject>& out) override;
   bool GetNextAcceptor(Ref<SocketAcceptorObject>& out, SocketFactory& socketFactory,
                        int32_t& priority) override;
   void Cancel() override {}

protected:
   ~LocalhostTcpAddressResolver() override = default;

private:
   void ResolveFamily(boost::asio::ip::tcp::resolver& resolver, const boost::asio::ip::tcp& family,
                      const char* familyName);

   std::string portText_;
   // Asio orders endpoints by family (IPv4 first), address, scope id, then port.
   std::set<boost::asio::ip::tcp::endpoint> endpoints_;
   boost::asio::io_context& ioContext_;
};

} // namespace System
} // namespace Lattix
