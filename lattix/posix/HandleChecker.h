#pragma once

#include <cstdint>
#include <string>

#include "lattix/system/ResourceChecker.h"

namespace Lattix {
namespace System {

// The entries of the process's descriptor directory.
class HandleChecker : public ResourceChecker {
public:
   static constexpr const char* kDescriptorDirectory = "/proc/self/fd";

   // directory: another directory to count, for tests.
   explicit HandleChecker(const std::string& directory = kDescriptorDirectory);

   // RLIMIT_NOFILE, soft and hard.
   void SetSystemLimit(int32_t limit) override;
   // -1 when the directory cannot be listed.
   int64_t GetCurrentUsage() override;

protected:
   ~HandleChecker() override = default;

private:
   std::string directory_;
};

} // namespace System
} // namespace Lattix
