#include "lattix/asio/DescriptorStreamObjectAsio.h"

#include <boost/system/system_error.hpp>

#include "lattix/main/Exception.h"
#include "lattix/system/LockGuard.h"

namespace Lattix {
namespace System {

DescriptorStreamObjectAsio::DescriptorStreamObjectAsio(boost::asio::io_context& ioService, int32_t fd)
   : StreamIoObjectImpl(ioService), cancelSupported_(false)
{
   boost::system::error_code error;
   LockGuard guard(*this);
   GetStream().assign(fd, error);
   if (error) {
      throw boost::system::system_error(error, "assign");
   }
   boost::system::error_code cancelError;
   GetStream().cancel(cancelError);
   cancelSupported_ = !cancelError;
}

void DescriptorStreamObjectAsio::AsyncWaitReadable(const WaitHandler& handler)
{
   StartReadinessWait(true, handler);
}

void DescriptorStreamObjectAsio::AsyncWaitWritable(const WaitHandler& handler)
{
   StartReadinessWait(false, handler);
}

void DescriptorStreamObjectAsio::Cancel()
{
   if (!cancelSupported_) {
      throw NotSupportedException();
   }
   LockGuard guard(*this);
   boost::system::error_code ignored;
   GetStream().cancel(ignored);
}

int32_t DescriptorStreamObjectAsio::Release()
{
   LockGuard guard(*this);
   if (!GetStream().is_open()) {
      return -1;
   }
   return GetStream().release();
}

} // namespace System
} // namespace Lattix
