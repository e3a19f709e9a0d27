#include "lib/user/UtilBacktrace.h"

#include <dlfcn.h>

namespace {

constexpr int MAX_FRAMES = 256;
constexpr uintptr_t MAX_STACK_SPAN = 0x8000;

// A frame record as the compiler lays it out with frame pointers kept.
struct FrameRecord {
   const FrameRecord* callerFrame;
   uintptr_t returnAddress;
};

bool WithinWalk(const FrameRecord* frame, const FrameRecord* start)
{
   uintptr_t at = reinterpret_cast<uintptr_t>(frame);
   uintptr_t base = reinterpret_cast<uintptr_t>(start);
   return frame != nullptr && at >= base && at - base <= MAX_STACK_SPAN;
}

// Reads the stack of frames the address checker did not instrument.
__attribute__((no_sanitize("address"))) FrameRecord ReadFrame(const FrameRecord* frame)
{
   return *frame;
}

// Addresses are printed whole: a 64-bit process has code and stack above 4 GiB.
void WritePlainFrames(const FrameRecord* start, UtilOutputFunction output, void* data)
{
   const FrameRecord* frame = start;
   for (int i = 0; i < MAX_FRAMES && WithinWalk(frame, start); ++i) {
      FrameRecord record = ReadFrame(frame);
      output(data, "Backtrace[%d] %#08lx eip %#08lx \n", i,
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(record.callerFrame)),
             static_cast<unsigned long>(record.returnAddress));
      frame = record.callerFrame;
   }
}

void WriteSymbolFrames(const FrameRecord* start, UtilOutputFunction output, void* data)
{
   const FrameRecord* frame = start;
   for (int i = 0; i < MAX_FRAMES && WithinWalk(frame, start); ++i) {
      FrameRecord record = ReadFrame(frame);
      unsigned long callerFrame =
         static_cast<unsigned long>(reinterpret_cast<uintptr_t>(record.callerFrame));
      unsigned long returnAddress = static_cast<unsigned long>(record.returnAddress);
      Dl_info info;
      if (dladdr(reinterpret_cast<void*>(record.returnAddress), &info) != 0) {
         output(data, "SymBacktrace[%d] %#08lx eip %#08lx in function %s in object %s loaded at %#08lx\n",
                i, callerFrame, returnAddress, info.dli_sname != nullptr ? info.dli_sname : "(null)",
                info.dli_fname != nullptr ? info.dli_fname : "(null)",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(info.dli_fbase)));
      } else {
         output(data, "SymBacktrace[%d] %#08lx eip %#08lx \n", i, callerFrame, returnAddress);
      }
      frame = record.callerFrame;
   }
}

} // namespace

bool Util_AddressInfo(const void* address, uintptr_t* loadAddress, const char** fileName,
                      uintptr_t* symbolAddress, const char** symbolName)
{
   Dl_info info;
   if (dladdr(address, &info) == 0) {
      return false;
   }
   *loadAddress = reinterpret_cast<uintptr_t>(info.dli_fbase);
   *fileName = info.dli_fname;
   if (symbolAddress != nullptr) {
      *symbolAddress = reinterpret_cast<uintptr_t>(info.dli_saddr);
   }
   if (symbolName != nullptr) {
      *symbolName = info.dli_sname;
   }
   return true;
}

__attribute__((noinline)) void Util_Backtrace(int bugNumber, UtilOutputFunction output, void* data)
{
   if (bugNumber != 0) {
      output(data, "Backtrace for bugNr=%d\n", bugNumber);
   } else {
      output(data, "Backtrace:\n");
   }
   const FrameRecord* start = static_cast<const FrameRecord*>(__builtin_frame_address(0));
   WritePlainFrames(start, output, data);
   WriteSymbolFrames(start, output, data);
}
