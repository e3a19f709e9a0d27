#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>

#include "agent/common/OvoUtil.h"
#include "agent/interfaces/InventoryObjects.h"

// The text form shared by the state-change records and the peer messages that
// carry them: decimal numbers, bools as 0 or 1, strings with their length in
// front, optional values behind a presence flag.

namespace Ivex {
namespace Notifications {

// A value that can be absent, present but unset, or set.
template <class T>
using NullableOptional = std::optional<std::optional<T>>;

using Inventory::TriState;
using Inventory::TRI_STATE_UNSET;

inline TriState MakeTriState(bool value)
{
   return value ? 1 : 0;
}

// Writes tokens into one line. Field writers put one space before the field;
// the plain writers put nothing, for the first token and for what follows a
// string directly.
class StateChangeWriter {
public:
   void Bool(bool value) { out_ << (value ? '1' : '0'); }
   template <class T>
   void Number(T value)
   {
      static_assert(std::is_integral<T>::value && sizeof(T) >= 2, "a number of at least 16 bits");
      out_ << static_cast<int64_t>(value);
   }
   void Count(size_t count) { out_ << static_cast<uint64_t>(count); }
   void String(const std::string& text) { Ivex::WriteString(text, out_); }
   void Space() { out_ << ' '; }

   void BoolField(bool value)
   {
      Space();
      Bool(value);
   }
   template <class T>
   void NumberField(T value)
   {
      Space();
      Number(value);
   }
   void CountField(size_t count)
   {
      Space();
      Count(count);
   }
   void StringField(const std::string& text)
   {
      Space();
      String(text);
   }
   template <class T>
   void OptionalField(const std::optional<T>& value)
   {
      BoolField(value.has_value());
      if (value) {
         ValueField(*value);
      }
   }
   template <class T>
   void NullableField(const NullableOptional<T>& value)
   {
      BoolField(value.has_value());
      if (!value) {
         return;
      }
      BoolField(!value->has_value());
      if (*value) {
         ValueField(**value);
      }
   }
   void TriStateField(TriState value)
   {
      BoolField(value >= 0);
      if (value >= 0) {
         BoolField(value > 0);
      }
   }

   std::string Text() const { return out_.str(); }

private:
   void ValueField(const std::string& text) { StringField(text); }
   void ValueField(bool value) { BoolField(value); }
   template <class T>
   void ValueField(T value)
   {
      NumberField(value);
   }

   std::ostringstream out_;
};

// Reads the tokens of one line. Every reader answers false on a failed read
// and leaves the stream failed; the caller stops at the first false.
class StateChangeReader {
public:
   explicit StateChangeReader(const std::string& text) : in_(text) {}

   bool Bool(bool& value) { return static_cast<bool>(in_ >> value); }
   template <class T>
   bool Number(T& value)
   {
      static_assert(std::is_integral<T>::value && sizeof(T) >= 2, "a number of at least 16 bits");
      return static_cast<bool>(in_ >> value);
   }
   // Written unsigned, read as int32; a negative count fails.
   bool Count(int32_t& count)
   {
      if (!(in_ >> count)) {
         return false;
      }
      if (count < 0) {
         in_.setstate(std::ios::failbit);
         return false;
      }
      return true;
   }
   bool String(std::string& text)
   {
      if (Ivex::ReadString(in_, text)) {
         return true;
      }
      in_.setstate(std::ios::failbit);
      return false;
   }

   // A map written as "<present> [<count> <entries>]", each entry read into
   // `read` by readEntry(read); the caller keeps its field until all is read.
   template <class Map, class ReadEntry>
   bool PresentMap(bool& present, Map& read, const ReadEntry& readEntry)
   {
      int32_t count = 0;
      present = false;
      if (!Bool(present) || (present && !Count(count))) {
         return false;
      }
      for (int32_t index = 0; present && index < count; ++index) {
         if (!readEntry(read)) {
            return false;
         }
      }
      return true;
   }

   template <class T>
   bool Optional(std::optional<T>& value)
   {
      bool present = false;
      if (!Bool(present)) {
         return false;
      }
      if (!present) {
         return true;
      }
      T read{};
      if (!Value(read)) {
         return false;
      }
      value = read;
      return true;
   }
   template <class T>
   bool Nullable(NullableOptional<T>& value)
   {
      bool present = false;
      if (!Bool(present)) {
         return false;
      }
      if (!present) {
         return true;
      }
      bool unset = false;
      if (!Bool(unset)) {
         return false;
      }
      if (unset) {
         value = std::optional<T>();
         return true;
      }
      T read{};
      if (!Value(read)) {
         return false;
      }
      value = std::optional<T>(read);
      return true;
   }
   bool TriStateBool(TriState& value)
   {
      bool set = false;
      if (!Bool(set)) {
         return false;
      }
      if (!set) {
         return true;
      }
      bool read = false;
      if (!Bool(read)) {
         return false;
      }
      value = MakeTriState(read);
      return true;
   }

   // The set flag, then a number: any other than 0 reads as true.
   bool TriStateNumber(TriState& value)
   {
      bool set = false;
      if (!Bool(set)) {
         return false;
      }
      if (!set) {
         return true;
      }
      int64_t read = 0;
      if (!Number(read)) {
         return false;
      }
      value = MakeTriState(read != 0);
      return true;
   }

   // Failed or bad; the end of the text alone is no failure.
   bool Failed() const { return in_.fail() || in_.bad(); }

private:
   bool Value(std::string& text) { return String(text); }
   bool Value(bool& value) { return Bool(value); }
   template <class T>
   bool Value(T& value)
   {
      return Number(value);
   }

   std::istringstream in_;
};

// Texts for the values in error lines: "<unset>", or "unset", "null" and the
// value for the nullable ones.
template <class T>
std::string ValueText(const std::optional<T>& value)
{
   if (!value) {
      return "<unset>";
   }
   std::ostringstream out;
   out << *value;
   return out.str();
}

template <class T>
std::string NullableText(const NullableOptional<T>& value)
{
   if (!value) {
      return "unset";
   }
   if (!*value) {
      return "null";
   }
   std::ostringstream out;
   out << **value;
   return out.str();
}

inline std::string TriStateText(TriState value)
{
   return value < 0 ? "<unset>" : (value > 0 ? "1" : "0");
}

// The length of the peer message that carries a text of textLength bytes:
// header, the int32 text length, the text.
constexpr int64_t kStateMsgFixedLength = 12;

} // namespace Notifications
} // namespace Ivex
