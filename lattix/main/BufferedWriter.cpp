/*
 * Gathers small writes in a fixed buffer and passes them on in call order; destruction does not
 * flush, so Flush or Close must come before the last release.
 */
#include "lattix/main/BufferedWriter.h"

#include <cstring>
#include <memory>

namespace Lattix {

namespace {

class BufferedWriterImpl : public BufferedWriter, public ObjectImpl {
public:
   BufferedWriterImpl(int32_t capacity, const Ref<Writer>& target)
      : buffer_(new char[capacity > 0 ? capacity : 1]), capacity_(capacity), target_(target) {}

   void Write(const void* data, int32_t length) override
   {
      if (length > capacity_) {
         Flush();
         target_->Write(data, length);
         return;
      }
      // With capacity 8 and 6 bytes held, 3 more would make 9 and flush first, while 2 more fill
      // the buffer exactly and stay held.
      if (held_ + length > capacity_) {
         Flush();
      }
      if (length > 0) {
         std::memcpy(buffer_.get() + held_, data, static_cast<size_t>(length));
         held_ += length;
      }
   }

   // The target's own Flush is left to Close.
   void Flush() override
   {
      if (held_ > 0) {
         target_->Write(buffer_.get(), held_);
         // Reset after the write returns, so the bytes stay held if the target throws.
         held_ = 0;
      }
   }

   void Close() override
   {
      Flush();
      target_->Flush();
      target_->Close();
   }

private:
   std::unique_ptr<char[]> buffer_;
   int32_t capacity_;
   int32_t held_ = 0;
   Ref<Writer> target_;
};

} // namespace

void CreateBufferedWriter(int32_t capacity, const Ref<Writer>& target, Ref<BufferedWriter>& out)
{
   out = new BufferedWriterImpl(capacity, target);
}

} // namespace Lattix
