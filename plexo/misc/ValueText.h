#pragma once

#include <cstdint>
#include <string>

#include "lattix/main/Format.h"
#include "lattix/main/Ref.h"
#include "lattix/main/Writer.h"

namespace Plexo {

class Any;
class DataField;

// Text options (bit set).
enum TextOptions : int32_t {
   TEXT_SINGLE_LINE = 1,
   TEXT_NO_TYPE_NAMES = 2,
   TEXT_HEX_INTEGERS = 4,
   TEXT_HIDE_SECRETS = 8,
   TEXT_OMIT_UNSET = 16,
};

// The exception with which the truncating writer ends a rendering.
class StopVisiting {
public:
   int32_t code = 0;
};

// Passes at most limit bytes on, then throws StopVisiting.
class ThrowingTruncatingWriter : public Lattix::Writer, public Lattix::ObjectImpl {
public:
   ThrowingTruncatingWriter(Lattix::Writer* target, int64_t limit);

   void Write(const void* data, int32_t length) override;
   void Close() override;
   void Flush() override {}

private:
   Lattix::Ref<Lattix::Writer> target_;
   int64_t limit_;
   uint64_t written_;
};

// A secret field, or one whose name contains "password" or "chapsecret" in
// any case: its value is never shown where secrets are hidden.
bool IsHiddenField(const DataField* field);

// The indented text form; exceptions reach the caller. A null value gives "".
std::string SerializeAsText(const Any* value, int32_t options);
void SerializeAsTextTo(Lattix::Writer* writer, const Any* value, int32_t options);
// "(null)" for null; at most maxLength bytes (-1: no limit); a framework
// exception while rendering ends the text with "\nFormat Fault " and the exception.
void WriteValueText(Lattix::Writer* writer, const Any* value, int64_t maxLength, int32_t options);
// The formatter's hook for values: WriteValueText with secrets hidden.
void FormatValueArg(Lattix::Writer* writer, const Any* value, int32_t maxLength);
// A formatter argument that writes the value with secrets hidden, no limit.
Lattix::FormatArg ValueArg(const Any* value);

} // namespace Plexo
