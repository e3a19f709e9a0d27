#include "lattix/asio/DescriptorStreamAsio.h"

#include "lattix/asio/ThreadPoolWorkBinder.h"
#include "lattix/posix/SystemFactoryPosix.h"
#include "lattix/system/SystemFactory.h"

namespace Lattix {
namespace System {

DescriptorStreamAsio::DescriptorStreamAsio(int32_t fd) : GenericStream()
{
   AttachDescriptor(fd);
}

DescriptorStreamAsio::DescriptorStreamAsio(int32_t fd, WorkQueue* queue) : GenericStream(queue)
{
   AttachDescriptor(fd);
}

DescriptorStreamAsio::DescriptorStreamAsio(int32_t fd, WorkQueue* queue, WorkQueue* completionQueue)
   : GenericStream(queue, completionQueue)
{
   AttachDescriptor(fd);
}

void DescriptorStreamAsio::AttachDescriptor(int32_t fd)
{
   boost::asio::io_context& ioService = GetCurrentWorkBinder()->GetIoService();
   descriptorObject_ = new DescriptorStreamObjectAsio(ioService, fd);
   AttachIoObject(descriptorObject_.Get());
}

void DescriptorStreamAsio::Cancel()
{
   descriptorObject_->Cancel();
}

int32_t DescriptorStreamAsio::Release()
{
   return descriptorObject_->Release();
}

Ref<DescriptorStream>& SystemFactoryPosix::CreateDescriptorStream(int32_t fd, Ref<DescriptorStream>& out)
{
   out = new DescriptorStreamAsio(fd);
   return out;
}

Ref<DescriptorStream>& SystemFactoryPosix::CreateDescriptorStream(int32_t fd, WorkQueue* queue,
                                                                  Ref<DescriptorStream>& out)
{
   out = new DescriptorStreamAsio(fd, queue);
   return out;
}

Ref<DescriptorStream>& SystemFactoryPosix::CreateDescriptorStream(int32_t fd, WorkQueue* queue,
                                                                  WorkQueue* completionQueue,
                                                                  Ref<DescriptorStream>& out)
{
   out = new DescriptorStreamAsio(fd, queue, completionQueue);
   return out;
}

} // namespace System
} // namespace Lattix
