/*
 * Stores bytes in separately allocated blocks that Write fills and Read copies out. One block and
 * offset pair is the position in both phases, so the first Read ends writing for good and moves
 * the pair to the start. The size is fixed from then on, and Rewind only moves the read position.
 */
#include "lattix/main/WriteReadBuffer.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "lattix/main/Exception.h"

namespace Lattix {

namespace {

const int32_t kBlockSize = 1024;

class WriteReadBufferImpl : public WriteReadBuffer, public ObjectImpl {
public:
   WriteReadBufferImpl()
   {
      blocks_.reserve(10);
      blocks_.emplace_back(new char[kBlockSize]);
   }

   void Write(const void* data, int32_t length) override
   {
      if (reading_) {
         throw InvalidStateException();
      }
      const char* source = static_cast<const char*>(data);
      while (length > 0) {
         int32_t count = std::min(length, kBlockSize - offset_);
         std::memcpy(blocks_[block_].get() + offset_, source, static_cast<size_t>(count));
         source += count;
         length -= count;
         offset_ += count;
         // A full block gets its successor at once, so the current block has room whenever a copy
         // starts. After exactly 1024 bytes the position is block 1, offset 0.
         if (offset_ == kBlockSize) {
            blocks_.emplace_back(new char[kBlockSize]);
            ++block_;
            offset_ = 0;
         }
      }
      // After 1500 bytes this is 1 * 1024 + 476.
      size_ = block_ * kBlockSize + offset_;
   }

   int32_t Read(void* destination, int32_t length) override
   {
      if (!reading_) {
         reading_ = true;
         block_ = 0;
         offset_ = 0;
      }
      int32_t remaining = size_ - (block_ * kBlockSize + offset_);
      // Tested before the length: a used-up buffer gives -1 even for a length of 0, while an
      // earlier call with a length of 0 or less gives 0.
      if (remaining == 0) {
         return -1;
      }
      char* target = static_cast<char*>(destination);
      int32_t total = std::min(std::max(length, 0), remaining);
      int32_t left = total;
      while (left > 0) {
         int32_t count = std::min(left, kBlockSize - offset_);
         std::memcpy(target, blocks_[block_].get() + offset_, static_cast<size_t>(count));
         target += count;
         left -= count;
         offset_ += count;
         if (offset_ == kBlockSize) {
            ++block_;
            offset_ = 0;
         }
      }
      return total;
   }

   void Close() override {}
   int32_t GetSize() const override { return size_; }

   void Rewind() override
   {
      if (!reading_) {
         throw InvalidStateException();
      }
      block_ = 0;
      offset_ = 0;
   }

private:
   std::vector<std::unique_ptr<char[]>> blocks_;
   // The write position while writing, the read position once reading began.
   int32_t block_ = 0;
   int32_t offset_ = 0;
   int32_t size_ = 0;
   bool reading_ = false;
};

} // namespace

void CreateWriteReadBuffer(Ref<WriteReadBuffer>& out)
{
   out = new WriteReadBufferImpl();
}

} // namespace Lattix
