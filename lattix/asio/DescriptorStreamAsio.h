#pragma once

#include <cstdint>

#include "lattix/asio/DescriptorStreamObjectAsio.h"
#include "lattix/asio/GenericStream.h"
#include "lattix/asio/WorkQueue.h"
#include "lattix/main/Ref.h"
#include "lattix/system/DescriptorStream.h"

namespace Lattix {
namespace System {

// The generic stream over a descriptor the process holds; no read error is
// ignored, so the end of the data is an error.
class DescriptorStreamAsio : public DescriptorStream, public GenericStream {
public:
   // On a pool thread of the pool whose I/O service serves the descriptor
   // (WrongThreadException otherwise). The "assign" system error leaves fd the caller's.
   explicit DescriptorStreamAsio(int32_t fd);
   DescriptorStreamAsio(int32_t fd, WorkQueue* queue);
   DescriptorStreamAsio(int32_t fd, WorkQueue* queue, WorkQueue* completionQueue);

   void Cancel() override;
   int32_t Release() override;

protected:
   ~DescriptorStreamAsio() override = default;

private:
   void AttachDescriptor(int32_t fd);

   Ref<DescriptorStreamObjectAsio> descriptorObject_;
};

} // namespace System
} // namespace Lattix
