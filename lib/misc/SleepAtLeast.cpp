#include "lib/misc/SleepAtLeast.h"

#include <unistd.h>

#include <ctime>

namespace {

uint64_t MonotonicMicroseconds()
{
   struct timespec now;
   clock_gettime(CLOCK_MONOTONIC, &now);
   return static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
}

} // namespace

void Util_SleepAtLeast(uint64_t microseconds)
{
   uint64_t end = MonotonicMicroseconds() + microseconds;
   for (uint64_t now = MonotonicMicroseconds(); now < end; now = MonotonicMicroseconds()) {
      usleep(static_cast<useconds_t>(end - now));
   }
}
