#pragma once

#include <cstdint>
#include <string>

#include "lattix/main/StackAllocated.h"
#include "lattix/main/Writer.h"

namespace Lattix {

// A writer that appends to a string its caller owns, without a counted
// object. It belongs to the thread that created it.
class StackStringWriter : public Writer, public StackAllocated {
public:
   explicit StackStringWriter(std::string& target);
   // Fatal while someone still references it.
   ~StackStringWriter();
   StackStringWriter(const StackStringWriter&) = delete;
   StackStringWriter& operator=(const StackStringWriter&) = delete;

   void IncRef() override;
   // Fatal when it would take the count to 0.
   void DecRef() override;
   std::string ToString() const override;
   int32_t GetRefCount() const override;

   void Write(const void* data, int32_t length) override;
   // Empties the target.
   void Close() override;
   void Flush() override {}

private:
   void CheckOwner() const;

   std::string* target_;
   int32_t useCount_;
   int64_t ownerThread_;
};

} // namespace Lattix
