// One start-up of the type system over the schema packages linked in (their
// static initialisers queued them before main). Prints "init_us=N types=N":
// the time inside InitTypeSystem and the size of the type map it built.
// ovo_start_driver runs it as a fresh child, many times.

#include <time.h>

#include <cstdint>
#include <cstdio>

#include "plexo/typeSystem/TypeMap.h"
#include "plexo/typeSystem/TypeSystemInit.h"

namespace {

int64_t MonotonicMicros()
{
   timespec now{};
   clock_gettime(CLOCK_MONOTONIC, &now);
   return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

} // namespace

int main()
{
   int64_t start = MonotonicMicros();
   Plexo::InitTypeSystem();
   int64_t spent = MonotonicMicros() - start;

   int64_t types = 0;
   Plexo::TypeMap::GetInstance()->ForEachType([&types](Plexo::Type*) { ++types; });
   std::printf("init_us=%lld types=%lld\n", static_cast<long long>(spent), static_cast<long long>(types));
   return 0;
}
