#pragma once

#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "lattix/main/Object.h"
#include "lattix/system/BindingInfo.h"

namespace Lattix {
namespace System {

// One TCP endpoint (address and port) as a binding; immutable.
class TCPBindingInfoAsio : public TCPBindingInfo, public ObjectImpl {
public:
   explicit TCPBindingInfoAsio(const boost::asio::ip::tcp::endpoint& endpoint) : endpoint_(endpoint) {}

   // "<TCP 'address : port'>"
   std::string ToString() const override;
   // Asio's text form; a conversion failure throws asio's system error.
   std::string GetAddress() const override;
   int GetPort() const override;

   const boost::asio::ip::tcp::endpoint& GetEndpoint() const { return endpoint_; }

protected:
   ~TCPBindingInfoAsio() override = default;

private:
   const boost::asio::ip::tcp::endpoint endpoint_;
};

} // namespace System
} // namespace Lattix
