/*
 * Reads the system clocks and converts the readings to whole microseconds, dropping the rest: 2 s
 * and 1999 ns become 2000001.
 */
#include "lattix/posix/Time.h"

#include "lattix/main/Panic.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

namespace Lattix {
namespace System {

int64_t GetSystemTimeMicros()
{
   struct timeval now;
   int result = gettimeofday(&now, nullptr);
   LATTIX_ASSERT(result == 0);
   return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
}

int64_t GetMonotonicTimeMicros()
{
   struct timespec now;
   // Tries the raw system call when the library call fails, and settles for wall-clock time when
   // both do.
   if (clock_gettime(CLOCK_MONOTONIC, &now) != 0 &&
       syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now) != 0) {
      return GetSystemTimeMicros();
   }
   return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

uint64_t GetSystemTimerMicros()
{
   struct timespec now;
   int result = clock_gettime(CLOCK_MONOTONIC, &now);
   LATTIX_ASSERT(result == 0);
   uint64_t nanos = static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
   return nanos / 1000;
}

} // namespace System
} // namespace Lattix
