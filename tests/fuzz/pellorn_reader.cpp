// The reader tool over whole file contents, with and without mask expansion.
#include "agent/scripts/PellornReader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <streambuf>

#include "tests/fuzz/FuzzReach.h"

namespace {

// Larger inputs only allocate more (the text may be 1024 times n); -max_len keeps to this too.
constexpr size_t kMaxInput = 4096;

// Touches every byte written, so out-of-range output is seen, and keeps nothing.
class TouchingBuffer : public std::streambuf {
public:
   unsigned sum = 0;

protected:
   int_type overflow(int_type c) override
   {
      sum += static_cast<unsigned>(c);
      return traits_type::not_eof(c);
   }
   std::streamsize xsputn(const char* s, std::streamsize count) override
   {
      for (std::streamsize i = 0; i < count; ++i) {
         sum += static_cast<unsigned char>(s[i]);
      }
      return count;
   }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
   OvoFuzz::CheckReach({"Pellorn::PrintState"});
   return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
   if (size > kMaxInput) {
      return 0;
   }
   for (bool expand : {false, true}) {
      size_t offset = 0;
      auto read = [&](void* buffer, size_t count) -> long {
         size_t available = std::min(count, size - offset);
         if (available > 0) {
            memcpy(buffer, data + offset, available);
         }
         offset += available;
         return static_cast<long>(available);
      };
      TouchingBuffer buffer;
      std::ostream sink(&buffer);
      Pellorn::PrintState("fuzz", static_cast<int32_t>(size), read, expand, sink, sink);
   }
   return 0;
}
