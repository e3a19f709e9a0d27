#pragma once

#include <cstdint>
#include <optional>

namespace Ivex {

// Gives the pages of freed heap memory back to the system. After a burst of
// work (a cluster's VM metadata, a failover) the allocator keeps the freed
// blocks resident, also those between live ones, which no later free returns.
class HeapRelease {
public:
   explicit HeapRelease(int64_t intervalMicros) : intervalMicros_(intervalMicros) {}

   // Releases once the interval has passed since the last release, the first
   // call counting as one; true when it released. One caller at a time.
   bool RunIfDue(int64_t nowMicros);

private:
   int64_t intervalMicros_;
   std::optional<int64_t> last_;
};

} // namespace Ivex
