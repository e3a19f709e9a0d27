#pragma once

#include <cstdint>
#include <string>

#include "lattix/main/Writer.h"

namespace Lattix {

// A writer over a caller's string, for use on the stack: it is never
// counted or freed through its references.
class ScratchStringWriter : public Writer {
public:
   explicit ScratchStringWriter(std::string& target) : target_(&target) {}
   ScratchStringWriter(const ScratchStringWriter&) = delete;
   ScratchStringWriter& operator=(const ScratchStringWriter&) = delete;

   void IncRef() override {}
   void DecRef() override {}
   std::string ToString() const override { return *target_; }
   int32_t GetRefCount() const override { return 1; }

   void Write(const void* data, int32_t length) override
   {
      if (length > 0) {
         target_->append(static_cast<const char*>(data), static_cast<size_t>(length));
      }
   }
   void Close() override {}
   void Flush() override {}

private:
   std::string* target_;
};

} // namespace Lattix
