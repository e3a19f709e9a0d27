/*
 * Adopts an open descriptor into an asio stream object, turning an assign failure into a thrown
 * system error once the lock is released, and describes both ends by one shared binding.
 */
#include "lattix/asio/FdIoObject.h"

#include <boost/system/system_error.hpp>

#include "lattix/asio/FdBindingInfoAsio.h"
#include "lattix/system/AnonPipeBindingInfo.h"
#include "lattix/system/LockGuard.h"

namespace Lattix {
namespace System {

FdIoObject::FdIoObject(boost::asio::io_context& ioService, int32_t fd) : StreamIoObjectImpl(ioService)
{
   boost::system::error_code error;
   {
      LockGuard guard(*this);
      GetStream().assign(fd, error);
   }
   if (error) {
      throw boost::system::system_error(error, "assign");
   }
}

void FdIoObject::GetBindingInfo(const std::type_info*& type, Ref<BindingInfo>& local, Ref<BindingInfo>& remote)
{
   Ref<BindingInfo> binding(new FdBindingInfoAsio(GetNativeHandle()));
   // The reported type is the interface, not the concrete class created above.
   type = &typeid(AnonPipeBindingInfo);
   local = binding;
   remote = binding;
}

} // namespace System
} // namespace Lattix
