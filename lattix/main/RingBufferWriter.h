#pragma once

#include <cstdint>

#include "lattix/main/Ref.h"
#include "lattix/main/Writer.h"

namespace Lattix {

// A fixed-size buffer that keeps the newest bytes; an end marker of ten "*"
// and three zero bytes follows them. Write takes no lock: callers that share
// one take the lock of the object (System::LockableObject).
class RingBufferWriter : public virtual Writer {
public:
   virtual void Reset() = 0;
   virtual char* GetEnd() = 0;
   virtual char* GetBuffer() = 0;
};

// Its ToString gives the retained text in the order written, oldest first.
void CreateRingStringWriter(int32_t capacity, Ref<RingBufferWriter>& out);

} // namespace Lattix
