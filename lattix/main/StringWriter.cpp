/*
 * Collects written bytes in one in-memory string, which callers can copy out or edit in place
 * through a reference.
 */
#include "lattix/main/StringWriter.h"

namespace Lattix {

namespace {

class StringWriterImpl : public StringWriter, public ObjectImpl {
public:
   void Write(const void* data, int32_t length) override
   {
      // Zero and negative lengths append nothing, so a negative length never reaches the cast to
      // size_t.
      if (length > 0) {
         text_.append(static_cast<const char*>(data), static_cast<size_t>(length));
      }
   }
   // Closing discards the text; read it first.
   void Close() override { Clear(); }
   void Clear() override { text_.clear(); }
   size_t GetLength() const override { return text_.size(); }
   std::string& GetString() override { return text_; }
   void Reserve(size_t size) override { text_.reserve(size); }
   std::string ToString() const override { return text_; }

private:
   std::string text_;
};

} // namespace

Ref<StringWriter> CreateStringWriter()
{
   return Ref<StringWriter>(new StringWriterImpl());
}

} // namespace Lattix
