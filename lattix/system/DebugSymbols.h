#pragma once

namespace Lattix {
namespace System {

// Whether the system can resolve the program's symbol names.
class DebugSymbols {
public:
   // Worked out on the first call and remembered.
   virtual bool Load() = 0;

protected:
   virtual ~DebugSymbols() = default;
};

// The process-wide instance, made on first use.
DebugSymbols* GetDebugSymbols();

} // namespace System
} // namespace Lattix
