#include "lattix/main/Format.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "lattix/main/Exception.h"
#include "lattix/main/Object.h"
#include "lattix/main/Panic.h"
#include "lattix/main/StackStringWriter.h"
#include "lattix/main/Writer.h"
#include "lattix/main/XmlNode.h"
#include "lattix/system/Backtrace.h"
#include "lattix/system/DateTime.h"

namespace Lattix {

namespace {

// Buffer sizes of the printf kinds.
constexpr size_t CHAR_BUFFER = 5;
constexpr size_t INT32_BUFFER = 24;
constexpr size_t INT64_BUFFER = 50;
constexpr size_t POINTER_BUFFER = 20;
constexpr size_t REAL_BUFFER = 50;

struct ExceptionBacktraceFormat {
   int32_t logSize;
   std::vector<uint64_t> commonFrames;
};

// Set at start-up, read whenever a framework exception is formatted.
std::mutex& GetExceptionBacktraceFormatLock()
{
   static std::mutex lock;
   return lock;
}

ExceptionBacktraceFormat& GetExceptionBacktraceFormat()
{
   static ExceptionBacktraceFormat format{64, {}};
   return format;
}

void WriteText(Writer* writer, const char* text)
{
   writer->Write(text, static_cast<int32_t>(strlen(text)));
}

void WriteText(Writer* writer, const std::string& text)
{
   writer->Write(text.data(), static_cast<int32_t>(text.size()));
}

void WriteUnsigned(Writer* writer, uint64_t value, bool negative)
{
   char digits[21];
   char* at = digits + sizeof(digits);
   do {
      *--at = static_cast<char>('0' + value % 10);
      value /= 10;
   } while (value != 0);
   if (negative) {
      *--at = '-';
   }
   writer->Write(at, static_cast<int32_t>(digits + sizeof(digits) - at));
}

void WriteSigned(Writer* writer, int64_t value)
{
   // The magnitude in the unsigned type, so the most negative value prints too.
   uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
   WriteUnsigned(writer, magnitude, value < 0);
}

void WriteDateTime(Writer* writer, const uint64_t* value, const char*)
{
   const System::DateTime* dateTime = *reinterpret_cast<const System::DateTime* const*>(value);
   WriteText(writer, dateTime->ToIso8601String());
}

} // namespace

void SetExceptionBacktraceFormat(int32_t logSize, const std::vector<uint64_t>& commonFrames)
{
   std::lock_guard<std::mutex> guard(GetExceptionBacktraceFormatLock());
   GetExceptionBacktraceFormat() = ExceptionBacktraceFormat{logSize, commonFrames};
}

FormatArg::FormatArg(const Exception& value) : FormatArg(EXCEPTION)
{
   value_.pointer = &value;
}

FormatArg::FormatArg(const Exception* value) : FormatArg(EXCEPTION)
{
   value_.pointer = value;
}

FormatArg::FormatArg(const boost::system::system_error& value) : FormatArg(SYSTEM_ERROR)
{
   value_.pointer = &value;
}

FormatArg::FormatArg(const System::DateTime& value) : FormatArg(CUSTOM)
{
   value_.pointer = &value;
   callback_ = WriteDateTime;
}

void FormatArg::WritePrintf(Writer* writer, size_t bufferSize) const
{
   char buffer[INT64_BUFFER];
   int length = -1;
   switch (kind_) {
   case CHAR_CONVERSION:
      length = snprintf(buffer, bufferSize, conversion_, static_cast<int>(value_.character));
      break;
   case INT32_CONVERSION:
      length = snprintf(buffer, bufferSize, conversion_, static_cast<int32_t>(value_.int64));
      break;
   case UINT32_CONVERSION:
      length = snprintf(buffer, bufferSize, conversion_, static_cast<uint32_t>(value_.uint64));
      break;
   case INT64_CONVERSION:
      length = snprintf(buffer, bufferSize, conversion_, static_cast<long>(value_.int64));
      break;
   case UINT64_CONVERSION:
      length = snprintf(buffer, bufferSize, conversion_, static_cast<unsigned long>(value_.uint64));
      break;
   case POINTER:
      length = snprintf(buffer, bufferSize, "%016lx", reinterpret_cast<unsigned long>(value_.pointer));
      break;
   case POINTER_CONVERSION:
      length = snprintf(buffer, bufferSize, conversion_, value_.pointer);
      break;
   case FLOAT:
      length = snprintf(buffer, bufferSize, "%f", value_.real);
      break;
   case DOUBLE:
      length = snprintf(buffer, bufferSize, "%g", value_.real);
      break;
   case FLOAT_CONVERSION:
   case DOUBLE_CONVERSION:
      length = snprintf(buffer, bufferSize, conversion_, value_.real);
      break;
   default:
      LATTIX_NOT_REACHED();
   }
   // A conversion whose output does not fit is the caller's broken invariant.
   LATTIX_ASSERT(length >= 0 && static_cast<size_t>(length) < bufferSize);
   writer->Write(buffer, length);
}

void FormatArg::WriteException(Writer* writer) const
{
   const Exception* framework = kind_ == EXCEPTION ? static_cast<const Exception*>(value_.pointer) : nullptr;
   const std::exception* exception =
      kind_ == EXCEPTION ? framework : static_cast<const std::exception*>(value_.pointer);
   if (exception == nullptr) {
      WriteText(writer, "(null)");
      return;
   }
   WriteText(writer, GetTypeName(typeid(*exception)));
   WriteText(writer, "(");
   WriteText(writer, exception->what());
   WriteText(writer, ")");
   if (framework == nullptr) {
      return;
   }
   ExceptionBacktraceFormat format;
   {
      std::lock_guard<std::mutex> guard(GetExceptionBacktraceFormatLock());
      format = GetExceptionBacktraceFormat();
   }
   System::Backtrace* backtrace = framework->GetBacktrace();
   if (format.logSize == 0 || backtrace == nullptr) {
      return;
   }
   // Leave out the leading frames of the capture machinery.
   const System::StackFrames* frames = backtrace->GetFrames();
   int32_t first = static_cast<int32_t>(format.commonFrames.size());
   for (; first > 0; --first) {
      if (first - 1 < frames->count && frames->frames[first - 1] == format.commonFrames[first - 1]) {
         break;
      }
   }
   WriteText(writer, "\n");
   WriteText(writer, backtrace->ToString(System::Backtrace::RESOLVE_DEFAULT, first, format.logSize,
                                         System::FORMAT_CONTEXT));
}

void FormatArg::Write(Writer* writer) const
{
   switch (kind_) {
   case BOOL:
      WriteText(writer, value_.boolean ? "true" : "false");
      break;
   case CHAR:
      writer->Write(&value_.character, 1);
      break;
   case CHAR_CONVERSION:
      WritePrintf(writer, CHAR_BUFFER);
      break;
   case INT32:
   case INT64:
      WriteSigned(writer, value_.int64);
      break;
   case UINT32:
   case UINT64:
      WriteUnsigned(writer, value_.uint64, false);
      break;
   case INT32_CONVERSION:
   case UINT32_CONVERSION:
      WritePrintf(writer, INT32_BUFFER);
      break;
   case INT64_CONVERSION:
   case UINT64_CONVERSION:
      WritePrintf(writer, INT64_BUFFER);
      break;
   case C_STRING:
      WriteText(writer, value_.pointer != nullptr ? static_cast<const char*>(value_.pointer) : "(null)");
      break;
   case STRING:
      WriteText(writer, *static_cast<const std::string*>(value_.pointer));
      break;
   case TEXT_SPAN:
      writer->Write(value_.pointer, static_cast<int32_t>(second_));
      break;
   case OBJECT:
      if (value_.pointer == nullptr) {
         WriteText(writer, "(null)");
      } else {
         WriteText(writer, static_cast<const Object*>(value_.pointer)->ToString());
      }
      break;
   case POINTER:
   case POINTER_CONVERSION:
      WritePrintf(writer, POINTER_BUFFER);
      break;
   case FLOAT:
   case FLOAT_CONVERSION:
   case DOUBLE:
   case DOUBLE_CONVERSION:
      WritePrintf(writer, REAL_BUFFER);
      break;
   case SELF_WRITING:
      // Level 0: the indented form.
      const_cast<Xml::Node*>(static_cast<const Xml::Node*>(value_.pointer))->WriteIndented(writer);
      break;
   case STD_EXCEPTION:
   case EXCEPTION:
      WriteException(writer);
      break;
   case CUSTOM:
      LATTIX_ASSERT(callback_ != nullptr);
      callback_(writer, &value_.word, conversion_);
      break;
   case ERROR_CODE: {
      const boost::system::error_code* error = static_cast<const boost::system::error_code*>(value_.pointer);
      WriteSigned(writer, error->value());
      WriteText(writer, "(");
      WriteText(writer, error->message());
      WriteText(writer, ")");
      break;
   }
   case SYSTEM_ERROR: {
      const boost::system::system_error* error = static_cast<const boost::system::system_error*>(value_.pointer);
      WriteSigned(writer, error->code().value());
      WriteText(writer, "(");
      WriteText(writer, error->what());
      WriteText(writer, ")");
      break;
   }
   default:
      LATTIX_NOT_REACHED();
   }
}

size_t FormatArg::EstimateSize() const
{
   switch (kind_) {
   case BOOL:
      return value_.boolean ? 4 : 5;
   case CHAR:
   case CHAR_CONVERSION:
      return 1;
   case INT32:
   case INT32_CONVERSION:
   case UINT32:
   case UINT32_CONVERSION: {
      uint32_t value = static_cast<uint32_t>(value_.uint64);
      return value < 100 ? 2 : value < 10000 ? 4 : 11;
   }
   case INT64:
   case INT64_CONVERSION:
   case UINT64:
   case UINT64_CONVERSION:
      return value_.uint64 < 1000000 ? 6 : 20;
   case C_STRING:
      return value_.pointer != nullptr ? strlen(static_cast<const char*>(value_.pointer)) : 6;
   case STRING:
      return static_cast<const std::string*>(value_.pointer)->size();
   case POINTER:
   case POINTER_CONVERSION:
      return 8;
   case FLOAT:
   case FLOAT_CONVERSION:
   case DOUBLE:
   case DOUBLE_CONVERSION:
      return 22;
   case SELF_WRITING:
   case ERROR_CODE:
   case SYSTEM_ERROR:
      return 100;
   case CUSTOM:
      return 50;
   case OBJECT:
   case STD_EXCEPTION:
   case EXCEPTION:
      return 200;
   case TEXT_SPAN:
   default:
      LATTIX_NOT_REACHED();
   }
}

void FormatArg::AppendToString(std::string& text) const
{
   StackStringWriter writer(text);
   Write(&writer);
}

void FormatArg::AssignToString(std::string& text) const
{
   text.clear();
   AppendToString(text);
}

std::string FormatArg::ToString() const
{
   std::string text;
   AppendToString(text);
   return text;
}

void FormatArgs(Writer* writer, const char* format, const FormatArg* const* arguments, int count)
{
   const char* at = format;
   for (;;) {
      const char* runEnd = at;
      while (*runEnd != '\0' && *runEnd != '%') {
         ++runEnd;
      }
      if (runEnd != at) {
         writer->Write(at, static_cast<int32_t>(runEnd - at));
      }
      if (*runEnd == '\0') {
         return;
      }
      char next = runEnd[1];
      if (next == '\0') {
         return;
      }
      if (next >= '1' && next <= '9') {
         int index = next - '1';
         LATTIX_ASSERT(index < count);
         arguments[index]->Write(writer);
      } else if (next == '%') {
         writer->Write("%", 1);
      } else {
         writer->Write(runEnd, 2);
      }
      at = runEnd + 2;
   }
}

void FormatAppendArray(std::string& text, const char* format, const FormatArg* const* arguments, int count)
{
   size_t formatLength = strlen(format);
   size_t placeholders = 2 * static_cast<size_t>(count);
   size_t reserve = (formatLength > placeholders ? formatLength - placeholders : 0) + text.size();
   for (int i = 0; i < count; ++i) {
      reserve += arguments[i]->EstimateSize();
   }
   if (reserve > text.capacity()) {
      text.reserve(reserve);
   }
   StackStringWriter writer(text);
   FormatArgs(&writer, format, arguments, count);
}

} // namespace Lattix
