#pragma once

#include <cstdint>

#include "lattix/main/Object.h"

namespace Lattix {

// Source of bytes copied into a caller's buffer.
class Reader : public virtual Object {
public:
   // The count copied (may be less than asked); -1 at the end of the data;
   // 0 when nothing can be read now and the call may be repeated.
   virtual int32_t Read(void* destination, int32_t length) = 0;
   virtual void Close() = 0;
};

} // namespace Lattix
