#include "lattix/main/RingBufferWriter.h"

#include <cstring>
#include <memory>

#include "lattix/main/Exception.h"
#include "lattix/main/LockableObjectImpl.h"

namespace Lattix {

namespace {

const int32_t kMarkerSize = 13;
const char kEndMarker[kMarkerSize] = {'*', '*', '*', '*', '*', '*', '*', '*', '*', '*', 0, 0, 0};

class RingBufferWriterImpl : public RingBufferWriter, public System::LockableObjectImpl {
public:
   explicit RingBufferWriterImpl(int32_t capacity)
      : buffer_(new char[capacity + kMarkerSize]()), capacity_(capacity) {}

   void Write(const void* data, int32_t length) override
   {
      if (length > capacity_) {
         throw NotSupportedException();
      }
      if (length <= 0) {
         return;
      }
      const char* source = static_cast<const char*>(data);
      if (position_ + length > capacity_) {
         int32_t head = capacity_ - position_;
         std::memcpy(buffer_.get() + position_, source, static_cast<size_t>(head));
         std::memset(buffer_.get() + capacity_, 0, kMarkerSize);
         position_ = 0;
         source += head;
         length -= head;
      }
      std::memcpy(buffer_.get() + position_, source, static_cast<size_t>(length));
      position_ += length;
      std::memcpy(buffer_.get() + position_, kEndMarker, kMarkerSize);
   }

   void Close() override { Reset(); }
   void Reset() override { position_ = 0; }
   char* GetEnd() override { return buffer_.get() + position_; }
   char* GetBuffer() override { return buffer_.get(); }

protected:
   std::unique_ptr<char[]> buffer_;
   int32_t capacity_;
   int32_t position_ = 0;
};

class RingStringWriter : public RingBufferWriterImpl {
public:
   explicit RingStringWriter(int32_t capacity)
      : RingBufferWriterImpl(capacity), stringCapacity_(capacity) {}

   std::string ToString() const override
   {
      std::string text;
      if (position_ < stringCapacity_) {
         // The oldest bytes start behind the marker and end at the zeroed tail.
         const char* oldest = buffer_.get() + position_ + kMarkerSize;
         const char* limit = buffer_.get() + stringCapacity_ + kMarkerSize;
         const char* end = static_cast<const char*>(std::memchr(oldest, 0, limit - oldest));
         text.assign(oldest, end != nullptr ? end : limit);
      }
      text.append(buffer_.get(), static_cast<size_t>(position_));
      return text;
   }

private:
   int32_t stringCapacity_;
};

} // namespace

void CreateRingStringWriter(int32_t capacity, Ref<RingBufferWriter>& out)
{
   out = new RingStringWriter(capacity);
}

} // namespace Lattix
