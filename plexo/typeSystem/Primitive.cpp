/*
 * Implements value helpers for primitives and the parsing, comparing and building of property
 * paths such as a.b[3].c["k"]. Parsing moves a position from one component start to the next:
 * FindComponentEnd supplies the positions, and the Is...At tests tell whether a name, index or key
 * begins there. Malformed paths end in an InvalidProperty fault carrying the full path. Building
 * goes the other way, with the Append functions filling the "[]" placeholders of a pattern from
 * left to right.
 */
#include "plexo/typeSystem/Primitive.h"

#include <cstdint>
#include <cstring>

#include "lattix/main/Format.h"
#include "plexo/propertyCollector/PropertyPathWeights.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/MoRef.h"

namespace Plexo {

namespace Detail {

// Compares the fields, not the instant: 12:00 at offset 60 and 11:00 at offset 0 are the same
// moment but unequal here.
bool ValueEquals(const Lattix::System::DateTime& a, const Lattix::System::DateTime& b)
{
   return a.century == b.century && a.year == b.year && a.month == b.month && a.day == b.day &&
          a.hour == b.hour && a.minute == b.minute && a.second == b.second && a.millisecond == b.millisecond &&
          a.microsecond == b.microsecond && a.zoneOffsetMinutes == b.zoneOffsetMinutes;
}

} // namespace Detail

// The two objects are made on the first call and shared by all callers; the extra reference keeps
// them alive when a caller releases its own.
Primitive<bool>* GetBoolValue(bool value)
{
   // Each holds one reference for the life of the process.
   static Primitive<bool>* const values[2] = {
      [] {
         Primitive<bool>* primitive = Primitive<bool>::Create(false);
         primitive->IncRef();
         return primitive;
      }(),
      [] {
         Primitive<bool>* primitive = Primitive<bool>::Create(true);
         primitive->IncRef();
         return primitive;
      }(),
   };
   return values[value ? 1 : 0];
}

namespace {

bool IsSeparator(char byte)
{
   return byte == '.' || byte == '[';
}

int64_t Length(const std::string& path)
{
   return static_cast<int64_t>(path.size());
}

// Saturates instead of wrapping, so a huge length difference keeps its sign.
int32_t ClampDifference(int64_t difference)
{
   if (difference > INT32_MAX) {
      return INT32_MAX;
   }
   if (difference < INT32_MIN) {
      return INT32_MIN;
   }
   return static_cast<int32_t>(difference);
}

// The position of the closing quote of the key whose opening quote is at
// the position, or -1 when the key does not end.
int64_t FindClosingQuote(const std::string& path, int64_t quote)
{
   int64_t length = Length(path);
   for (int64_t i = quote + 1; i < length; ++i) {
      if (path[static_cast<size_t>(i)] == '"') {
         return i;
      }
      // Skips the escaped character, so an escaped quote does not end the key.
      if (path[static_cast<size_t>(i)] == '\\') {
         ++i;
      }
   }
   return -1;
}

} // namespace

// Looks only at the preceding character, so the position must be 0 or come from FindComponentEnd.
// In a["b.c"] position 5 follows a dot inside the key and would wrongly pass for a name.
bool PropertyPath::IsNameAt(const std::string& path, int64_t position)
{
   if (position < 0 || position >= Length(path)) {
      return false;
   }
   return position == 0 || path[static_cast<size_t>(position - 1)] == '.';
}

// A key's position is that of its opening quote, which is 2 in a["k"].
bool PropertyPath::IsKeyAt(const std::string& path, int64_t position)
{
   if (position <= 0 || position >= Length(path)) {
      return false;
   }
   return path[static_cast<size_t>(position - 1)] == '[' && path[static_cast<size_t>(position)] == '"';
}

// An index's position is the character after the bracket, whatever it is except a quote;
// GetIndexAt checks the digits.
bool PropertyPath::IsIndexAt(const std::string& path, int64_t position)
{
   if (position <= 0 || position >= Length(path)) {
      return false;
   }
   return path[static_cast<size_t>(position - 1)] == '[' && path[static_cast<size_t>(position)] != '"';
}

// Does not return, which callers rely on where they end without a return value.
void PropertyPath::ThrowInvalidProperty(const std::string& path)
{
   Lattix::Ref<Core::InvalidProperty> fault(Core::InvalidProperty::Create());
   fault->SetName(path);
   throw Core::InvalidProperty::Exception(fault.Get());
}

// Returns the start of the next component, or -1 when this one is the last. In a.b[3].c["k"] the
// starts are 0, 2, 4, 7 and 9, and the call at 9 gives -1. An empty path throws, as no kind of
// component begins at 0.
int64_t PropertyPath::FindComponentEnd(const std::string& path, int64_t position)
{
   int64_t length = Length(path);
   int64_t end;
   if (IsNameAt(path, position)) {
      size_t separator = path.find_first_of(".[", static_cast<size_t>(position));
      if (separator == std::string::npos) {
         return -1;
      }
      end = static_cast<int64_t>(separator);
   } else if (IsIndexAt(path, position)) {
      size_t bracket = path.find(']', static_cast<size_t>(position));
      if (bracket == std::string::npos) {
         ThrowInvalidProperty(path);
      }
      end = static_cast<int64_t>(bracket) + 1;
   } else if (IsKeyAt(path, position)) {
      int64_t quote = FindClosingQuote(path, position);
      if (quote < 0 || quote + 1 >= length || path[static_cast<size_t>(quote + 1)] != ']') {
         ThrowInvalidProperty(path);
      }
      end = quote + 2;
   } else {
      ThrowInvalidProperty(path);
   }
   if (end == length) {
      return -1;
   }
   // Something must follow the separator, so "a." is refused; so is "a[1]b", where no separator
   // follows the bracket.
   if (IsSeparator(path[static_cast<size_t>(end)]) && end + 1 != length) {
      return end + 1;
   }
   ThrowInvalidProperty(path);
}

// Walks from the front, because a dot or bracket inside a quoted key would mislead a search from
// the back. The result is 0 for a single component.
int64_t PropertyPath::FindLastComponent(const std::string& path)
{
   int64_t last = 0;
   for (int64_t next = FindComponentEnd(path, 0); next != -1; next = FindComponentEnd(path, next)) {
      last = next;
   }
   return last;
}

std::string PropertyPath::GetComponentAt(const std::string& path, int64_t position)
{
   std::string name;
   return CopyComponentAt(path, position, name);
}

// Stops at the first separator without checking what follows, so the rest of the path may still be
// malformed.
std::string& PropertyPath::CopyComponentAt(const std::string& path, int64_t position, std::string& out)
{
   LATTIX_ASSERT(IsNameAt(path, position));
   size_t start = static_cast<size_t>(position);
   size_t end = path.find_first_of(".[", start);
   out.assign(path, start, end == std::string::npos ? std::string::npos : end - start);
   return out;
}

// Returns everything from the start of the path through the component at the position: "a.b.c"
// with position 2 finds the next start at 4 and gives "a.b".
std::string PropertyPath::GetFirstComponent(const std::string& path, int64_t position)
{
   int64_t next = FindComponentEnd(path, position);
   if (next == -1) {
      return path;
   }
   return path.substr(0, static_cast<size_t>(next - 1));
}

std::string PropertyPath::GetParentPath(const std::string& path)
{
   int64_t last = FindLastComponent(path);
   // A path of one component has no parent.
   if (last == 0) {
      ThrowInvalidProperty(path);
   }
   // The separator before a key's quote is its '['.
   return path.substr(0, static_cast<size_t>(last - 1));
}

std::string PropertyPath::GetKeyAt(const std::string& path, int64_t position)
{
   LATTIX_ASSERT(IsKeyAt(path, position));
   std::string key;
   int64_t length = Length(path);
   for (int64_t i = position + 1; i < length; ++i) {
      char byte = path[static_cast<size_t>(i)];
      if (byte == '"') {
         return key;
      }
      if (byte == '\\') {
         if (++i == length) {
            ThrowInvalidProperty(path);
         }
         // Whatever follows a backslash is taken literally, which undoes the escaping done by
         // AppendKey.
         byte = path[static_cast<size_t>(i)];
      }
      key += byte;
   }
   ThrowInvalidProperty(path);
}

// Accepts an optional minus sign and decimal digits. The value is gathered in 64 bits and checked
// after each digit, so a long run of digits cannot overflow it.
int32_t PropertyPath::GetIndexAt(const std::string& path, int64_t position)
{
   LATTIX_ASSERT(IsIndexAt(path, position));
   size_t start = static_cast<size_t>(position);
   size_t bracket = path.find(']', start);
   if (bracket == std::string::npos || bracket == start) {
      ThrowInvalidProperty(path);
   }
   bool negative = path[start] == '-';
   size_t digits = negative ? start + 1 : start;
   if (digits == bracket) {
      ThrowInvalidProperty(path);
   }
   int64_t value = 0;
   for (size_t i = digits; i < bracket; ++i) {
      char byte = path[i];
      if (byte < '0' || byte > '9') {
         ThrowInvalidProperty(path);
      }
      value = value * 10 + (byte - '0');
      // One past the largest magnitude is enough to know it does not fit.
      if (value > static_cast<int64_t>(INT32_MAX) + 1) {
         ThrowInvalidProperty(path);
      }
   }
   if (negative) {
      value = -value;
   }
   // The loop lets 2147483648 through because its negative fits in 32 bits; without the minus sign
   // it is refused here.
   if (value > INT32_MAX || value < INT32_MIN) {
      ThrowInvalidProperty(path);
   }
   return static_cast<int32_t>(value);
}

bool PropertyPath::HasPrefix(const std::string& path, const std::string& prefix)
{
   if (prefix.size() > path.size() || path.compare(0, prefix.size(), prefix) != 0) {
      return false;
   }
   // The match must end at a component border: "a.b" is a prefix of "a.b.c" and "a.b[1]" but not
   // of "a.bc".
   return prefix.size() == path.size() || IsSeparator(path[prefix.size()]);
}

// The first differing character decides by weight; otherwise the shorter path comes first, so "ab"
// against "abcd" gives -2. Callers should rely on the sign only.
int32_t PropertyPath::Compare(const std::string& a, const std::string& b)
{
   size_t shorter = a.size() < b.size() ? a.size() : b.size();
   for (size_t i = 0; i < shorter; ++i) {
      // A zero byte ends b here, as it does in the overload that takes a C string.
      if (b[i] == '\0') {
         return ClampDifference(static_cast<int64_t>(a.size() - i));
      }
      if (a[i] != b[i]) {
         return GetPropertyPathWeight(a[i]) - GetPropertyPathWeight(b[i]);
      }
   }
   return ClampDifference(static_cast<int64_t>(a.size()) - static_cast<int64_t>(b.size()));
}

int32_t PropertyPath::Compare(const std::string& a, const char* b)
{
   size_t i = 0;
   for (; i < a.size(); ++i) {
      if (b[i] == '\0') {
         return ClampDifference(static_cast<int64_t>(a.size() - i));
      }
      if (a[i] != b[i]) {
         return GetPropertyPathWeight(a[i]) - GetPropertyPathWeight(b[i]);
      }
   }
   // Here a has ended, so the result is minus what is left of b, or 0 when both end together.
   return -ClampDifference(static_cast<int64_t>(std::strlen(b + i)));
}

std::string PropertyPath::PropertyRangeEnd(const std::string& propertyName)
{
   return propertyName + 'A';
}

// Components are reported while the path is still being checked, so a visitor may have received
// some before a later part throws: "a[1]b" reports the name and the index first.
void PropertyPath::Visit(const std::string& path, PropertyPathVisitor& visitor)
{
   int64_t position = 0;
   do {
      if (IsNameAt(path, position)) {
         visitor.OnName(GetComponentAt(path, position));
      } else if (IsIndexAt(path, position)) {
         visitor.OnIndex(GetIndexAt(path, position));
      } else if (IsKeyAt(path, position)) {
         visitor.OnKey(GetKeyAt(path, position));
      } else {
         ThrowInvalidProperty(path);
      }
      position = FindComponentEnd(path, position);
   } while (position != -1);
}

// The path's own text stays the pattern while built_ grows. A position_ of 0 means not started, -1
// means all filled, otherwise it is the next placeholder. For a[].b[] the first selector [1] gives
// a[1].b, and the second, [2], gives a[1].b[2]. A pattern without placeholders, or one selector
// too many, throws.
PropertyPath& PropertyPath::Fill(PropertyPath& path, const std::string& selector)
{
   const std::string& pattern = path;
   if (path.position_ == 0) {
      size_t first = pattern.find('[');
      if (first == std::string::npos) {
         throw Lattix::InvalidArgumentException();
      }
      path.position_ = static_cast<int64_t>(first);
      path.built_.reserve(pattern.size() * 2);
      path.built_.assign(pattern, 0, first);
   }
   if (path.position_ == -1) {
      throw Lattix::InvalidArgumentException();
   }
   path.built_ += selector;
   // The placeholder is taken to be "[]".
   size_t next = static_cast<size_t>(path.position_) + 2;
   if (next >= pattern.size()) {
      path.position_ = -1;
      return path;
   }
   size_t bracket = pattern.find('[', next);
   path.position_ = bracket == std::string::npos ? -1 : static_cast<int64_t>(bracket);
   // Copies the fixed text up to the next placeholder, or to the end, so built_ is complete once
   // position_ is -1.
   path.built_.append(pattern, next, bracket == std::string::npos ? std::string::npos : bracket - next);
   return path;
}

PropertyPath& PropertyPath::AppendKey(PropertyPath& path, const std::string& key)
{
   std::string selector;
   // The 4 covers the brackets and quotes; escaped characters may still make the string grow.
   selector.reserve(key.size() + 4);
   selector += "[\"";
   for (char byte : key) {
      if (byte == '"' || byte == '\\') {
         selector += '\\';
      }
      selector += byte;
   }
   selector += "\"]";
   return Fill(path, selector);
}

PropertyPath& PropertyPath::AppendKey(PropertyPath& path, const MoRef* moRef)
{
   LATTIX_ASSERT(moRef != nullptr);
   // Only the id enters the path; managed type and server GUID are dropped, in line with
   // MoRefEquals.
   return AppendKey(path, moRef->GetId());
}

PropertyPath& PropertyPath::AppendIndex(PropertyPath& path, int32_t index)
{
   return Fill(path, Lattix::FormatToString("[%1]", index));
}

// Accepts a fully filled pattern or a path that never had placeholders; a partly filled one fails
// the assertion. The result refers into the path object and must not outlive it.
const std::string& PropertyPath::GetPropertyName(const PropertyPath& path)
{
   if (path.position_ == -1) {
      return path.built_;
   }
   LATTIX_ASSERT(path.position_ == 0 && path.find('[') == std::string::npos);
   return path;
}

} // namespace Plexo
