/*
 * Renders a pipe descriptor's binding as text, so descriptor 7 gives "<fd 7>".
 */
#include "lattix/asio/FdBindingInfoAsio.h"

#include "lattix/main/Format.h"

namespace Lattix {
namespace System {

std::string FdBindingInfoAsio::ToString() const
{
   return FormatToString("<fd %1>", fd_);
}

} // namespace System
} // namespace Lattix
