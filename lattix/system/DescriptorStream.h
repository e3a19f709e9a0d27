#pragma once

#include <cstdint>

#include "lattix/system/Stream.h"

namespace Lattix {
namespace System {

// A stream over a descriptor the process already holds. The end of the data
// is an error; the stream owns the descriptor until Release hands it back.
class DescriptorStream : public virtual Stream {
public:
   // Ends every outstanding asynchronous operation with the cancellation error.
   virtual void Cancel() = 0;
   // The descriptor, still open and detached from the stream; -1 when none is held.
   virtual int32_t Release() = 0;

protected:
   ~DescriptorStream() override = default;
};

} // namespace System
} // namespace Lattix
