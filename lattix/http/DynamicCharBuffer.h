#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "lattix/http/CharBuffer.h"
#include "lattix/main/Object.h"

namespace Lattix {
namespace Http {

// A queue of equal chunks that grows by whole chunks and never moves written
// bytes. Offset o lies in chunk o / allocationSize at byte o % allocationSize.
class DynamicCharBuffer : public CharBuffer, public ObjectImpl {
public:
   // InvalidArgumentException "Prepend reserve exceeds allocation size" when
   // prependReserve > allocationSize, else "Allocation size must be non-zero".
   DynamicCharBuffer(uint64_t allocationSize, uint64_t prependReserve);

   // The number of chunks times the allocation size.
   uint64_t GetCapacity() const override;
   uint64_t GetPrependReserve() const override;
   uint64_t GetPosition() const override;
   uint64_t GetStart() const override;
   uint64_t GetLimit() const override;
   void Clear() override;
   void Flip() override;
   void Compact() override;
   uint64_t Write(const char* data, uint64_t count) override;
   uint64_t Prepend(const char* data, uint64_t count) override;
   uint64_t Read(char* destination, uint64_t count) override;
   void WriteOut(const SyncWriter& writer) override;
   void AsyncWriteOut(const AsyncWriter& writer, const Completion& completion) override;

protected:
   ~DynamicCharBuffer() override;

private:
   char* At(uint64_t offset) const;
   // The bytes from position to the end of its chunk or to limit.
   uint64_t PieceAtPosition() const;
   void AppendChunk();
   void CopyIn(uint64_t offset, const char* data, uint64_t count);
   void CopyOut(uint64_t offset, char* destination, uint64_t count) const;
   void WriteNextChunk(bool finishThroughPool);
   void OnWritten(Exception* exception);
   void CompleteWriteOut(Exception* exception);

   uint64_t allocationSize_;
   uint64_t prependReserve_;
   uint64_t position_;
   uint64_t start_;
   uint64_t limit_;
   std::deque<std::shared_ptr<char[]>> chunks_;
   AsyncWriter pendingWriter_;
   Completion pendingCompletion_;
};

} // namespace Http
} // namespace Lattix
