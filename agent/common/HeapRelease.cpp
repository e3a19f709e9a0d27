#include "agent/common/HeapRelease.h"

#include <malloc.h>

namespace Ivex {

bool HeapRelease::RunIfDue(int64_t nowMicros)
{
   if (!last_) {
      last_ = nowMicros;
      return false;
   }
   if (nowMicros - *last_ < intervalMicros_) {
      return false;
   }
   last_ = nowMicros;
   // Every arena, also the free pages between live blocks, not only the top.
   malloc_trim(0);
   return true;
}

} // namespace Ivex
