#pragma once

#include <cstdint>
#include <string>

#include "lattix/main/Object.h"

namespace Lattix {
namespace System {

// 1 and 2 ask for the compact "[context]" form; every other value for the full text.
enum FormatType : int32_t {
   FORMAT_FULL = 0,
   FORMAT_COMPACT = 1,
   FORMAT_CONTEXT = 2,
};

// The frame part of a backtrace: count, a reserved word, then the return
// addresses; the entry after the last one is 0 when the room was not filled.
struct StackFrames {
   static constexpr int32_t MAX_FRAMES = 62;

   int32_t count;
   int32_t reserved;
   uint64_t frames[MAX_FRAMES];
};

// The return addresses of one thread at one moment; printed on demand.
class Backtrace : public virtual Object {
public:
   enum ResolveType : int32_t {
      RESOLVE_NONE = 0,
      RESOLVE_SYMBOLS = 1,
      RESOLVE_DEFAULT = 2,   // as the application configures
   };

   using Object::ToString;

   virtual const StackFrames* GetFrames() const = 0;
   virtual std::string ToString(ResolveType resolve, int32_t first, int32_t count,
                                FormatType format) const = 0;
};

// "<module file name>[0x<offset>]", or "(no module)".
void DescribeAddress(uint64_t address, std::string& text);

// What ResolveType 2 means and the tag of the backtrace header: the
// application object sets them from its configuration.
void SetBacktraceDefaults(Backtrace::ResolveType resolve, const std::string& tag);

} // namespace System
} // namespace Lattix
