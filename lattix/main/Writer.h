#pragma once

#include <cstdint>

#include "lattix/main/Object.h"

namespace Lattix {

// Sink of (data, length) pieces: loggers, log outputs, files, sockets and
// the formatter all write through it.
class Writer : public virtual Object {
public:
   virtual void Write(const void* data, int32_t length) = 0;
   virtual void Close() = 0;
   // Only a writer that keeps data back has something to flush.
   virtual void Flush() {}
};

} // namespace Lattix
