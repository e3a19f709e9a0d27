#pragma once

#include <cstdint>
#include <string>

#include "lattix/system/ResourceChecker.h"

namespace Lattix {
namespace System {

// The "VmSize" of the process status file, in kilobytes.
class MemoryChecker : public ResourceChecker {
public:
   static constexpr const char* kStatusPath = "/proc/self/status";

   // statusPath: another status file, for tests.
   explicit MemoryChecker(const std::string& statusPath = kStatusPath);

   // RLIMIT_AS, soft and hard.
   void SetSystemLimit(int32_t limit) override;
   // 0 when no line holds the size; -1 (and the checker stops) when the file
   // cannot be opened. Called with the checker's lock held.
   int64_t GetCurrentUsage() override;

protected:
   ~MemoryChecker() override = default;

private:
   std::string statusPath_;
};

} // namespace System
} // namespace Lattix
