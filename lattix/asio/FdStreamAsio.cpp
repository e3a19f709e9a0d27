/*
 * Builds a stream over a descriptor by wrapping it in an IO object on the current work binder's
 * context.
 */
#include "lattix/asio/FdStreamAsio.h"

#include "lattix/asio/FdIoObject.h"
#include "lattix/asio/ThreadPoolWorkBinder.h"
#include "lattix/system/SystemFactory.h"

namespace Lattix {
namespace System {

namespace {

Ref<StreamIoObject> MakeFdIoObject(int32_t fd)
{
   boost::asio::io_context& ioService = GetCurrentWorkBinder()->GetIoService();
   return Ref<StreamIoObject>(new FdIoObject(ioService, fd));
}

} // namespace

// The temporary Ref holds the object until the GenericStream constructor has returned.
FdStreamAsio::FdStreamAsio(int32_t fd) : GenericStream(MakeFdIoObject(fd).Get())
{
   IgnoreEndOfFile();
}

} // namespace System
} // namespace Lattix
