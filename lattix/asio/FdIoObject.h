#pragma once

#include <cstdint>
#include <typeinfo>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "lattix/asio/asioInt/StreamIoObjectImpl.h"

namespace Lattix {
namespace System {

// The IO object of a pipe stream: a descriptor without readiness waits whose
// binding names the descriptor. It owns the descriptor once constructed.
class FdIoObject : public StreamIoObjectImpl<boost::asio::posix::stream_descriptor> {
public:
   // Registers fd with the context's reactor; the "assign" system error leaves fd the caller's.
   FdIoObject(boost::asio::io_context& ioService, int32_t fd);

   // AnonPipeBindingInfo: "<fd N>" on both ends.
   void GetBindingInfo(const std::type_info*& type, Ref<BindingInfo>& local, Ref<BindingInfo>& remote) override;

protected:
   ~FdIoObject() override = default;
};

} // namespace System
} // namespace Lattix
