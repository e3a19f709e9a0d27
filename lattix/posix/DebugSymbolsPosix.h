#pragma once

#include <mutex>

#include "lattix/system/DebugSymbols.h"

namespace Lattix {
namespace System {

// Asks the C library to name one frame of a backtrace.
class DebugSymbolsPosix : public DebugSymbols {
public:
   bool Load() override;

private:
   std::once_flag loaded_;
   bool available_ = false;
};

} // namespace System
} // namespace Lattix
