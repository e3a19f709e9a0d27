#include "lattix/asio/LocalBindingInfoAsio.h"

#include <sys/types.h>

#include "lattix/main/Format.h"
#include "lattix/posix/AuthTokenHelperPosix.h"

namespace Lattix {
namespace System {

std::string LocalBindingInfoAsio::ToString() const
{
   return FormatToString("<UNIX '%1'>", GetPath());
}

std::string LocalBindingInfoAsio::GetPath() const
{
   return endpoint_.path();
}

void LocalBindingInfoAsio::GetAuthToken(Ref<AuthTokenHelper>& out) const
{
   if (userId_ == kNoUserId) {
      out = nullptr;
      return;
   }
   out = new AuthTokenHelperPosix(static_cast<uid_t>(userId_));
}

std::string LocalBindingInfoAsio::GetUserName() const
{
   Ref<AuthTokenHelper> token;
   GetAuthToken(token);
   if (token.IsNull()) {
      return "";
   }
   return token->GetPasswordEntry().pw_name;
}

LocalBindingInfoAsio::Endpoint MakeLocalEndpoint(const std::string& path)
{
   // Asio's endpoint zeroes the address, keeps an abstract name as it is and
   // refuses paths that leave no room for the terminating NUL.
   return LocalBindingInfoAsio::Endpoint(path);
}

} // namespace System
} // namespace Lattix
