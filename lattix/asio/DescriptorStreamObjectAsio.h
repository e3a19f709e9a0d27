#pragma once

#include <cstdint>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "lattix/asio/asioInt/StreamIoObjectImpl.h"

namespace Lattix {
namespace System {

// The IO object of a descriptor stream: any open descriptor, with readiness
// waits, cancelling and hand-back. It has no binding information.
class DescriptorStreamObjectAsio : public StreamIoObjectImpl<boost::asio::posix::stream_descriptor> {
public:
   // Registers fd with the context's reactor; the "assign" system error leaves fd the caller's.
   DescriptorStreamObjectAsio(boost::asio::io_context& ioService, int32_t fd);

   void AsyncWaitReadable(const WaitHandler& handler) override;
   void AsyncWaitWritable(const WaitHandler& handler) override;

   // NotSupportedException when the object got no descriptor at construction.
   void Cancel();
   // The descriptor, open, deregistered and detached; -1 when none is held.
   int32_t Release();

protected:
   ~DescriptorStreamObjectAsio() override = default;

private:
   bool cancelSupported_;
};

} // namespace System
} // namespace Lattix
