/*
 * Accepts every Writer call and keeps no state, so a caller can go on writing, flushing and
 * closing without effect.
 */
#pragma once

#include <cstdint>

#include "lattix/main/Object.h"
#include "lattix/main/Writer.h"

namespace Lattix {

// Discards everything written to it.
class NullWriter : public virtual Writer, public ObjectImpl {
public:
   void Write(const void*, int32_t) override {}
   void Close() override {}
   void Flush() override {}

protected:
   ~NullWriter() override = default;
};

} // namespace Lattix
