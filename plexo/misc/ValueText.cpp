#include "plexo/misc/ValueText.h"

#include <algorithm>
#include <cstring>

#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"
#include "lattix/main/StringUtils.h"
#include "plexo/misc/ScratchStringWriter.h"
#include "plexo/typeSystem/Any.h"
#include "plexo/typeSystem/types/DataField.h"

namespace Plexo {

namespace {

const char* const HIDDEN_NAME_PARTS[] = {"password", "chapsecret"};

void WriteString(Lattix::Writer* writer, const std::string& text)
{
   writer->Write(text.data(), static_cast<int32_t>(text.size()));
}

void WriteValueArgText(Lattix::Writer* writer, const uint64_t* value, const char*)
{
   const void* pointer;
   std::memcpy(&pointer, value, sizeof(pointer));
   WriteValueText(writer, static_cast<const Any*>(pointer), -1, TEXT_HIDE_SECRETS);
}

// Renders, ending silently at the limit; a framework exception becomes a note.
void RenderGuarded(Lattix::Writer* target, const Any* value, int32_t options)
{
   try {
      SerializeAsTextTo(target, value, options);
   } catch (const StopVisiting&) {
   } catch (const Lattix::Exception& exception) {
      try {
         WriteString(target, Lattix::FormatToString("\nFormat Fault %1", exception));
      } catch (const StopVisiting&) {
      }
   }
}

} // namespace

ThrowingTruncatingWriter::ThrowingTruncatingWriter(Lattix::Writer* target, int64_t limit)
   : target_(target), limit_(limit), written_(0)
{
}

void ThrowingTruncatingWriter::Write(const void* data, int32_t length)
{
   if (length < 0) {
      return;
   }
   uint64_t limit = limit_ > 0 ? static_cast<uint64_t>(limit_) : 0;
   uint64_t room = written_ < limit ? limit - written_ : 0;
   if (room >= static_cast<uint64_t>(length)) {
      target_->Write(data, length);
      written_ += static_cast<uint64_t>(length);
      return;
   }
   if (room > 0) {
      target_->Write(data, static_cast<int32_t>(room));
      written_ += room;
   }
   throw StopVisiting();
}

void ThrowingTruncatingWriter::Close()
{
   target_->Close();
}

bool IsHiddenField(const DataField* field)
{
   if (field == nullptr) {
      return false;
   }
   if (field->IsSecret()) {
      return true;
   }
   std::string name = Lattix::ToLower(field->GetName());
   return std::any_of(std::begin(HIDDEN_NAME_PARTS), std::end(HIDDEN_NAME_PARTS),
                      [&name](const char* part) { return name.find(part) != std::string::npos; });
}

std::string SerializeAsText(const Any* value, int32_t options)
{
   std::string text;
   Lattix::ScratchStringWriter writer(text);
   SerializeAsTextTo(&writer, value, options);
   return text;
}

void WriteValueText(Lattix::Writer* writer, const Any* value, int64_t maxLength, int32_t options)
{
   if (value == nullptr) {
      WriteString(writer, "(null)");
      return;
   }
   if (maxLength == -1) {
      RenderGuarded(writer, value, options);
      return;
   }
   Lattix::Ref<ThrowingTruncatingWriter> truncating(new ThrowingTruncatingWriter(writer, maxLength));
   RenderGuarded(truncating.Get(), value, options);
}

void FormatValueArg(Lattix::Writer* writer, const Any* value, int32_t maxLength)
{
   WriteValueText(writer, value, maxLength, TEXT_HIDE_SECRETS);
}

Lattix::FormatArg ValueArg(const Any* value)
{
   return Lattix::FormatArg::Custom(WriteValueArgText, value);
}

} // namespace Plexo
