#include "lattix/posix/DebugSymbolsPosix.h"

#include <execinfo.h>

#include <cstdlib>

namespace Lattix {
namespace System {

namespace {

bool CanNameAFrame()
{
   void* frame[1];
   int count = backtrace(frame, 1);
   char** names = backtrace_symbols(frame, count);
   if (names == nullptr) {
      return false;
   }
   free(names);
   return true;
}

} // namespace

bool DebugSymbolsPosix::Load()
{
   std::call_once(loaded_, [this] { available_ = CanNameAFrame(); });
   return available_;
}

DebugSymbols* GetDebugSymbols()
{
   static DebugSymbolsPosix* instance = new DebugSymbolsPosix;
   return instance;
}

} // namespace System
} // namespace Lattix
