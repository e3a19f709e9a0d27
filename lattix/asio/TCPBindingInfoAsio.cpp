#include "lattix/asio/TCPBindingInfoAsio.h"

#include "lattix/main/Format.h"

namespace Lattix {
namespace System {

std::string TCPBindingInfoAsio::ToString() const
{
   return FormatToString("<TCP '%1 : %2'>", GetAddress(), GetPort());
}

std::string TCPBindingInfoAsio::GetAddress() const
{
   return endpoint_.address().to_string();
}

int TCPBindingInfoAsio::GetPort() const
{
   return endpoint_.port();
}

} // namespace System
} // namespace Lattix
