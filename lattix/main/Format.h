#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <type_traits>
#include <vector>

#include "lattix/main/Ref.h"

namespace boost {
namespace system {
class error_code;
class system_error;
} // namespace system
} // namespace boost

namespace Lattix {

class Exception;
class Object;
class Writer;

namespace System {
class DateTime;
}

namespace Xml {
class Node;
}

// One argument of the "%1".."%9" formatter, built on the caller's stack. It
// does not own what it points to: the caller keeps that alive until the
// formatting call returns.
class FormatArg {
public:
   enum Kind : uint8_t {
      BOOL = 0,
      CHAR = 1,
      CHAR_CONVERSION = 2,
      INT32 = 3,
      INT32_CONVERSION = 4,
      UINT32 = 5,
      UINT32_CONVERSION = 6,
      INT64 = 7,
      INT64_CONVERSION = 8,
      UINT64 = 9,
      UINT64_CONVERSION = 10,
      C_STRING = 11,
      STRING = 12,
      TEXT_SPAN = 13,
      OBJECT = 14,
      POINTER = 15,
      POINTER_CONVERSION = 16,
      FLOAT = 17,
      FLOAT_CONVERSION = 18,
      DOUBLE = 19,
      DOUBLE_CONVERSION = 20,
      SELF_WRITING = 21,
      STD_EXCEPTION = 22,
      EXCEPTION = 23,
      CUSTOM = 24,
      ERROR_CODE = 25,
      SYSTEM_ERROR = 26,
   };

   // Writes the text of the value word (custom kind).
   typedef void (*Callback)(Writer* writer, const uint64_t* value, const char* conversion);

   FormatArg(bool value) : FormatArg(BOOL) { value_.boolean = value; }
   FormatArg(char value) : FormatArg(CHAR) { value_.character = value; }
   FormatArg(int32_t value) : FormatArg(INT32) { value_.int64 = value; }
   FormatArg(uint32_t value) : FormatArg(UINT32) { value_.uint64 = value; }
   FormatArg(long value) : FormatArg(INT64) { value_.int64 = value; }
   FormatArg(unsigned long value) : FormatArg(UINT64) { value_.uint64 = value; }
   FormatArg(long long value) : FormatArg(INT64) { value_.int64 = value; }
   FormatArg(unsigned long long value) : FormatArg(UINT64) { value_.uint64 = value; }
   FormatArg(const char* value) : FormatArg(C_STRING) { value_.pointer = value; }
   FormatArg(const std::string& value) : FormatArg(STRING) { value_.pointer = &value; }
   FormatArg(const Object* value) : FormatArg(OBJECT) { value_.pointer = value; }
   template <class T, class = std::enable_if_t<std::is_base_of<Object, T>::value>>
   FormatArg(const Ref<T>& value) : FormatArg(static_cast<const Object*>(value.Get())) {}
   FormatArg(const void* value) : FormatArg(POINTER) { value_.pointer = value; }
   FormatArg(float value) : FormatArg(FLOAT) { value_.real = value; }
   FormatArg(double value) : FormatArg(DOUBLE) { value_.real = value; }
   FormatArg(const Xml::Node* value) : FormatArg(SELF_WRITING) { value_.pointer = value; }
   FormatArg(const std::exception& value) : FormatArg(STD_EXCEPTION) { value_.pointer = &value; }
   FormatArg(const std::exception* value) : FormatArg(STD_EXCEPTION) { value_.pointer = value; }
   FormatArg(const Exception& value);
   FormatArg(const Exception* value);
   FormatArg(const boost::system::error_code& value) : FormatArg(ERROR_CODE) { value_.pointer = &value; }
   FormatArg(const boost::system::system_error& value);
   // Its ISO 8601 text.
   FormatArg(const System::DateTime& value);

   // With a printf-style conversion ("%x"); its output must fit the kind's buffer.
   FormatArg(char value, const char* conversion) : FormatArg(CHAR_CONVERSION, conversion) { value_.character = value; }
   FormatArg(int32_t value, const char* conversion) : FormatArg(INT32_CONVERSION, conversion) { value_.int64 = value; }
   FormatArg(uint32_t value, const char* conversion) : FormatArg(UINT32_CONVERSION, conversion) { value_.uint64 = value; }
   FormatArg(long value, const char* conversion) : FormatArg(INT64_CONVERSION, conversion) { value_.int64 = value; }
   FormatArg(unsigned long value, const char* conversion) : FormatArg(UINT64_CONVERSION, conversion) { value_.uint64 = value; }
   FormatArg(long long value, const char* conversion) : FormatArg(INT64_CONVERSION, conversion) { value_.int64 = value; }
   FormatArg(unsigned long long value, const char* conversion) : FormatArg(UINT64_CONVERSION, conversion) { value_.uint64 = value; }
   FormatArg(float value, const char* conversion) : FormatArg(FLOAT_CONVERSION, conversion) { value_.real = value; }
   FormatArg(double value, const char* conversion) : FormatArg(DOUBLE_CONVERSION, conversion) { value_.real = value; }

   // Exactly length bytes; only for the writer forms (the string forms cannot estimate it).
   static FormatArg Span(const char* data, size_t length)
   {
      FormatArg argument(TEXT_SPAN);
      argument.value_.pointer = data;
      argument.second_ = length;
      return argument;
   }
   // A pointer-sized value printed with a conversion.
   static FormatArg Pointer(const void* value, const char* conversion)
   {
      FormatArg argument(POINTER_CONVERSION, conversion);
      argument.value_.pointer = value;
      return argument;
   }
   // The callback writes the text; it receives the value word and the conversion.
   static FormatArg Custom(Callback callback, const void* value, const char* conversion = nullptr)
   {
      FormatArg argument(CUSTOM, conversion);
      argument.value_.pointer = value;
      argument.callback_ = callback;
      return argument;
   }

   Kind GetKind() const { return kind_; }

   // Writes this argument's text.
   void Write(Writer* writer) const;
   void AppendToString(std::string& text) const;
   // Empties the string first.
   void AssignToString(std::string& text) const;
   std::string ToString() const;
   // The expected length of the text, to reserve a string once.
   size_t EstimateSize() const;

private:
   explicit FormatArg(Kind kind, const char* conversion = nullptr)
      : kind_(kind), second_(0), callback_(nullptr), conversion_(conversion)
   {
      value_.uint64 = 0;
   }

   void WritePrintf(Writer* writer, size_t bufferSize) const;
   void WriteException(Writer* writer) const;

   Kind kind_;
   union {
      bool boolean;
      char character;
      int64_t int64;
      uint64_t uint64;
      double real;
      const void* pointer;
      uint64_t word;
   } value_;
   uint64_t second_;
   Callback callback_;
   const char* conversion_;
};

// Copies the format to the writer, each "%1".."%9" replaced by the argument
// it names. "%%" is one "%"; a "%" before any other byte stays; a lone "%" at
// the end is dropped; a placeholder without its argument is fatal.
void FormatArgs(Writer* writer, const char* format, const FormatArg* const* arguments, int count);
void FormatAppendArray(std::string& text, const char* format, const FormatArg* const* arguments, int count);

// What a framework exception argument appends: at most logSize frames of its
// backtrace in the compact form (0: nothing), after the leading frames that
// equal commonFrames (those of the capture machinery). The application object
// sets them from its debug settings; until then 64 frames and no common ones.
void SetExceptionBacktraceFormat(int32_t logSize, const std::vector<uint64_t>& commonFrames);

namespace Detail {

template <class Function, class... Args>
void WithArgumentArray(Function function, const Args&... arguments)
{
   static_assert(sizeof...(Args) <= 9, "at most nine arguments");
   const FormatArg converted[sizeof...(Args) + 1] = {FormatArg(arguments)..., FormatArg(false)};
   const FormatArg* pointers[sizeof...(Args) + 1] = {};
   for (size_t i = 0; i < sizeof...(Args); ++i) {
      pointers[i] = &converted[i];
   }
   function(pointers, static_cast<int>(sizeof...(Args)));
}

} // namespace Detail

template <class... Args>
void FormatToWriter(Writer* writer, const char* format, const Args&... arguments)
{
   Detail::WithArgumentArray(
      [&](const FormatArg* const* pointers, int count) { FormatArgs(writer, format, pointers, count); },
      arguments...);
}

template <class... Args>
void FormatAppend(std::string& text, const char* format, const Args&... arguments)
{
   Detail::WithArgumentArray(
      [&](const FormatArg* const* pointers, int count) { FormatAppendArray(text, format, pointers, count); },
      arguments...);
}

template <class... Args>
std::string FormatToString(const char* format, const Args&... arguments)
{
   std::string text;
   FormatAppend(text, format, arguments...);
   return text;
}

} // namespace Lattix
