/*
 * Counts waiting writes against the limit with atomics alone, without a lock.
 */
#include "lattix/http/StrangerWriteWaits.h"

namespace Lattix {
namespace Http {

bool StrangerWriteWaits::BeginWait()
{
   // A failed exchange reloads waiting, so the limit is checked again.
   int32_t waiting = waiting_.load();
   do {
      if (waiting >= limit_) {
         refused_.fetch_add(1);
         return false;
      }
   } while (!waiting_.compare_exchange_weak(waiting, waiting + 1));
   return true;
}

void StrangerWriteWaits::EndWait()
{
   waiting_.fetch_sub(1);
}

} // namespace Http
} // namespace Lattix
