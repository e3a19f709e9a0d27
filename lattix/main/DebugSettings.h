#pragma once

#include <cstdint>
#include <vector>

namespace Lattix {
namespace Service {

// Written by the application's initialisation before other threads run,
// read without locks afterwards.
struct DebugSettings {
   bool prefetchSymbols = false;
   bool prefetchCoreDumpLibs = false;
   bool resolveSymbols = false;
   int32_t exceptionBacktraceLogSize = 64;
   // Frames every captured backtrace begins with.
   std::vector<uint64_t> commonExceptionFrames;
};

DebugSettings& GetDebugSettings();

} // namespace Service
} // namespace Lattix
