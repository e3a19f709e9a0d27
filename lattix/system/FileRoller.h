#pragma once

#include <cstdint>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/main/Writer.h"

namespace Lattix {
namespace System {

// Owns the names and the life of a family of numbered files in one directory
// (ovo-12.log): each roll creates the next file, points the link (ovo.log) at
// it, compresses files that were left and deletes those out of retention.
class FileRoller : public virtual Object {
public:
   enum Flags : int32_t {
      COMPRESS = 1,
      MAINTAIN_LINK = 2,
      SYNCHRONOUS_CLEANUP = 4,
   };

   // The next file opened through the C library; clean-up runs synchronously, no link.
   virtual void RollToDescriptor(int32_t& outDescriptor) = 0;
   // The next file, emptied, as a writer.
   virtual void Roll(Ref<Writer>& out) = 0;

protected:
   virtual ~FileRoller() = default;
};

} // namespace System
} // namespace Lattix
