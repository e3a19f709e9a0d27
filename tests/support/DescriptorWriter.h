#pragma once

#include <unistd.h>

#include <cstdint>

#include "lattix/main/Object.h"
#include "lattix/main/Writer.h"

namespace OvoTest {

// A log writer that appends every record to a file descriptor, so a record
// written by a forked copy of the process survives it.
class DescriptorWriter : public Lattix::Writer, public Lattix::ObjectImpl {
public:
   explicit DescriptorWriter(int descriptor) : descriptor_(descriptor) {}

   void Write(const void* data, int32_t length) override
   {
      const char* bytes = static_cast<const char*>(data);
      while (length > 0) {
         ssize_t written = ::write(descriptor_, bytes, static_cast<size_t>(length));
         if (written <= 0) {
            return;
         }
         bytes += written;
         length -= static_cast<int32_t>(written);
      }
   }
   void Close() override {}

private:
   int descriptor_;
};

} // namespace OvoTest
