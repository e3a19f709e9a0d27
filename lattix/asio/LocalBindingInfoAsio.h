#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/local/stream_protocol.hpp>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/system/BindingInfo.h"

namespace Lattix {
namespace System {

// One end of a UNIX-domain connection: its socket path and, for the peer end,
// the peer's user id; immutable.
class LocalBindingInfoAsio : public NamedPipeBindingInfo, public ObjectImpl {
public:
   using Endpoint = boost::asio::local::stream_protocol::endpoint;

   // No user id: the local end, or a peer whose credentials could not be read.
   static constexpr int32_t kNoUserId = -1;

   LocalBindingInfoAsio(const Endpoint& endpoint, int32_t userId) : endpoint_(endpoint), userId_(userId) {}

   // "<UNIX 'path'>", the path unescaped.
   std::string ToString() const override;
   std::string GetPath() const override;
   std::string GetUserName() const override;
   void GetAuthToken(Ref<AuthTokenHelper>& out) const override;

   const Endpoint& GetEndpoint() const { return endpoint_; }
   int32_t GetUserId() const { return userId_; }

protected:
   ~LocalBindingInfoAsio() override = default;

private:
   const Endpoint endpoint_;
   const int32_t userId_;
};

// The endpoint of a socket path; a path of more than 107 bytes throws asio's
// system error ENAMETOOLONG. A leading NUL (an abstract name) is kept.
LocalBindingInfoAsio::Endpoint MakeLocalEndpoint(const std::string& path);

} // namespace System
} // namespace Lattix
