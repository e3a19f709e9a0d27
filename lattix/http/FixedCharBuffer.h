#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lattix/http/CharBuffer.h"
#include "lattix/main/Object.h"

namespace Lattix {
namespace Http {

// One contiguous array of a fixed capacity; a write beyond it takes only what fits.
class FixedCharBuffer : public CharBuffer, public ObjectImpl {
public:
   // InvalidArgumentException "Prepend reserve exceeds capacity" when prependReserve > capacity.
   FixedCharBuffer(uint64_t capacity, uint64_t prependReserve);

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
   ~FixedCharBuffer() override;

private:
   void OnWritten(Exception* exception);
   void CompleteWriteOut(Exception* exception);

   uint64_t capacity_;
   uint64_t prependReserve_;
   uint64_t position_;
   uint64_t start_;
   uint64_t limit_;
   std::unique_ptr<char[]> data_;
   Completion pendingCompletion_;
};

} // namespace Http
} // namespace Lattix
