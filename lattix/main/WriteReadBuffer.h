#pragma once

#include <cstdint>

#include "lattix/main/Reader.h"
#include "lattix/main/Ref.h"
#include "lattix/main/Writer.h"

namespace Lattix {

// Written first, then read (and re-read after Rewind); grows in 1024-byte
// blocks and never moves what was written.
class WriteReadBuffer : public virtual Writer, public virtual Reader {
public:
   virtual int32_t GetSize() const = 0;
   virtual void Rewind() = 0;
};

void CreateWriteReadBuffer(Ref<WriteReadBuffer>& out);

} // namespace Lattix
