#include "lattix/main/StringReader.h"

#include <algorithm>
#include <cstring>

namespace Lattix {

namespace {

class StringReaderImpl : public StringReader, public ObjectImpl {
public:
   explicit StringReaderImpl(const std::string& text) : text_(text) {}

   int32_t Read(void* destination, int32_t length) override
   {
      int64_t remaining = static_cast<int64_t>(text_.size()) - position_;
      if (remaining <= 0) {
         return -1;
      }
      int32_t count = static_cast<int32_t>(std::min<int64_t>(std::max(length, 0), remaining));
      std::memcpy(destination, text_.data() + position_, static_cast<size_t>(count));
      position_ += count;
      return count;
   }
   void Close() override {}
   void SetString(const std::string& text) override
   {
      text_ = text;
      position_ = 0;
   }

private:
   std::string text_;
   int32_t position_ = 0;
};

} // namespace

void CreateStringReader(const std::string& text, Ref<StringReader>& out)
{
   out = new StringReaderImpl(text);
}

} // namespace Lattix
