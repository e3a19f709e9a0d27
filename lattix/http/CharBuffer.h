#pragma once

#include <cstdint>
#include <functional>

#include "lattix/main/Object.h"

namespace Lattix {

class Exception;

namespace System {
class Stream;
}

namespace Http {

// A byte buffer with a prepend reserve: bytes kept free in front of the data so
// that a head or a chunk-size line can go in front of a body without moving it.
// Offsets are byte offsets into the buffer's own storage. Write mode: data runs
// from start to position, Write appends at position, Prepend adds before start.
// Flip switches to read mode: unread data runs from position to limit. Clear or
// Compact return to write mode. The buffer has no lock: one owner at a time.
class CharBuffer : public virtual Object {
public:
   // Receives one readable region; throws on failure.
   using SyncWriter = std::function<void(const char* data, int32_t length)>;
   // Called once when an asynchronous writer is done; a null exception is success.
   using Continuation = std::function<void(System::Stream* stream, Exception* exception)>;
   // Writes all the bytes, then calls the continuation once (possibly before it returns).
   using AsyncWriter = std::function<void(const char* data, int32_t length, const Continuation& continuation)>;
   // The end of an asynchronous write-out; the stream is always null.
   using Completion = std::function<void(System::Stream* stream, Exception* exception)>;

   virtual uint64_t GetCapacity() const = 0;
   virtual uint64_t GetPrependReserve() const = 0;
   virtual uint64_t GetPosition() const = 0;
   virtual uint64_t GetStart() const = 0;
   virtual uint64_t GetLimit() const = 0;
   // Empties the buffer back to write mode with the full reserve.
   virtual void Clear() = 0;
   // Write mode to read mode.
   virtual void Flip() = 0;
   // Read mode to write mode, keeping the unread bytes.
   virtual void Compact() = 0;
   // Returns the bytes taken (a fixed buffer takes only what fits).
   virtual uint64_t Write(const char* data, uint64_t count) = 0;
   // Returns the bytes put in front, at most the free room before start.
   virtual uint64_t Prepend(const char* data, uint64_t count) = 0;
   // Returns the bytes copied.
   virtual uint64_t Read(char* destination, uint64_t count) = 0;
   // Hands the unread bytes to the writer; the writer's exception passes through.
   virtual void WriteOut(const SyncWriter& writer) = 0;
   // Hands the unread bytes to the writer; the completion runs once, on a pool
   // thread or inside the continuation of the last writer call.
   virtual void AsyncWriteOut(const AsyncWriter& writer, const Completion& completion) = 0;

protected:
   virtual ~CharBuffer() = default;
};

} // namespace Http
} // namespace Lattix
