#include "lib/misc/MsgFmtCapture.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "lib/err/Err.h"
#include "lib/log/LogFacility.h"
#include "lib/misc/Assert.h"
#include "lib/string/Format.h"
#include "lib/string/Str.h"

namespace {

constexpr const char kDirectiveBytes[] = " #'+-.0123456789ILZhjlqtz";
constexpr const char kConversions[] = "ACEFGSXacdefginopsux";

bool IsOneOf(char byte, const char* set)
{
   return byte != '\0' && strchr(set, byte) != nullptr;
}

// The capture context: the array (at the start of the caller's buffer when one is given), the
// error text, and the caller's buffer with its fill point.
struct Capture {
   MsgFmt_Arg* args = nullptr;
   int capacity = 0;
   int count = 0;  // highest position seen
   char* error = nullptr;
   char* bufferStart = nullptr;
   char* bufferFill = nullptr;
   char* bufferEnd = nullptr;

   bool HasBuffer() const { return bufferStart != nullptr; }
};

char kNoRoomForError[] = "";

void RecordError(Capture* capture, const char* format, ...) __attribute__((format(printf, 2, 3)));

void RecordError(Capture* capture, const char* format, ...)
{
   if (capture->error != nullptr) {
      return;
   }
   va_list args;
   va_start(args, format);
   if (capture->HasBuffer()) {
      size_t room = static_cast<size_t>(capture->bufferEnd - capture->bufferFill);
      if (room == 0) {
         capture->error = kNoRoomForError;
      } else {
         capture->error = capture->bufferFill;
         Str_Vsnprintf(capture->error, room, format, args);
         capture->bufferFill += strlen(capture->error) + 1;
      }
   } else {
      capture->error = Str_Vasprintf(nullptr, format, args);
      VERIFY(capture->error != nullptr);
   }
   va_end(args);
}

// Room for `size` bytes at the buffer's fill point, or null.
char* TakeFromBuffer(Capture* capture, size_t size)
{
   if (static_cast<size_t>(capture->bufferEnd - capture->bufferFill) < size) {
      return nullptr;
   }
   char* block = capture->bufferFill;
   capture->bufferFill += size;
   return block;
}

bool GrowTo(Capture* capture, int position)
{
   if (position <= capture->capacity) {
      return true;
   }
   int capacity = position + capture->capacity;
   if (capacity < 4) {
      capacity = 4;
   }
   size_t bytes = static_cast<size_t>(capacity) * sizeof(MsgFmt_Arg);
   MsgFmt_Arg* grown;
   if (capture->HasBuffer()) {
      // The array grows in place at the start of the buffer, before anything else is stored.
      if (static_cast<size_t>(capture->bufferEnd - capture->bufferStart) < bytes) {
         return false;
      }
      grown = reinterpret_cast<MsgFmt_Arg*>(capture->bufferStart);
      capture->bufferFill = capture->bufferStart + bytes;
   } else {
      grown = static_cast<MsgFmt_Arg*>(realloc(capture->args, bytes));
      if (grown == nullptr) {
         return false;
      }
   }
   memset(grown + capture->capacity, 0,
          static_cast<size_t>(capacity - capture->capacity) * sizeof(MsgFmt_Arg));
   capture->args = grown;
   capture->capacity = capacity;
   return true;
}

bool IsIntegerConversion(char conversion)
{
   return IsOneOf(conversion, "diouxX");
}

bool IsFloatConversion(char conversion)
{
   return IsOneOf(conversion, "AEFGaefg");
}

bool IsWideSize(char size)
{
   return size == 'l' || size == MSGFMT_SIZE_64 || size == 'j';
}

// The kind of a conversion, or MSGFMT_ARG_INVALID after recording why it is refused.
int32_t KindOf(Capture* capture, char size, char conversion, const char* position,
               unsigned int positionLength, const char* directive,
               unsigned int directiveLength)
{
   if (IsIntegerConversion(conversion)) {
      bool narrow = size == MSGFMT_SIZE_NONE || size == MSGFMT_SIZE_CHAR || size == 'h';
      return narrow ? MSGFMT_ARG_INT32 : MSGFMT_ARG_INT64;
   }
   if (conversion == 'c' || conversion == 'C') {
      return MSGFMT_ARG_INT32;
   }
   if (conversion == 'p') {
      return MSGFMT_ARG_PTR;
   }
   if (IsFloatConversion(conversion)) {
      if (size == 'L' || size == MSGFMT_SIZE_64 || size == 'j') {
         RecordError(capture, "MsgFmtGetArg1: %%%c%c not supported, pos \"%.*s\", type \"%.*s\"",
                     size == 'j' ? 'j' : 'L', conversion, static_cast<int>(positionLength),
                     position, static_cast<int>(directiveLength), directive);
         return MSGFMT_ARG_INVALID;
      }
      return MSGFMT_ARG_FLOAT64;
   }
   if (conversion == 's') {
      return IsWideSize(size) ? MSGFMT_ARG_STRING32 : MSGFMT_ARG_STRING8;
   }
   if (conversion == 'S') {
      return MSGFMT_ARG_STRING32;
   }
   RecordError(capture, "MsgFmtGetArg1: %%n not supported, pos \"%.*s\", type \"%.*s\"",
               static_cast<int>(positionLength), position, static_cast<int>(directiveLength),
               directive);
   return MSGFMT_ARG_INVALID;
}

int ParseNumber(const char** cursor)
{
   int value = 0;
   while (**cursor >= '0' && **cursor <= '9') {
      if (value > (INT_MAX - (**cursor - '0')) / 10) {
         return -2;
      }
      value = value * 10 + (**cursor - '0');
      (*cursor)++;
   }
   return value;
}

// Copies a narrow string up to its NUL or its precision; null stays null.
bool CopyString8(Capture* capture, MsgFmt_Arg* arg)
{
   const char* source = arg->v.string8;
   if (source == nullptr) {
      return true;
   }
   size_t length = arg->precision >= 0 ? strnlen(source, static_cast<size_t>(arg->precision))
                                       : strlen(source);
   char* copy = capture->HasBuffer() ? TakeFromBuffer(capture, length + 1)
                                     : static_cast<char*>(malloc(length + 1));
   if (copy == nullptr) {
      return false;
   }
   memcpy(copy, source, length);
   copy[length] = '\0';
   arg->v.string8 = copy;

   int number = Err_TextToErrno(source);
   if (number == -1) {
      number = Err_String2ErrnoDebug(source);
      if (number != -1) {
         LogFacility_Log("%s: failed to look up copied error string at %p.\n",
                         "MsgFmt_GetArgsWithBuf", static_cast<const void*>(source));
      }
   }
   if (number != -1) {
      arg->type = MSGFMT_ARG_ERRNO;
      arg->errorNumber = number;
   }
   return true;
}

bool CopyString32(Capture* capture, MsgFmt_Arg* arg)
{
   const wchar_t* source = arg->v.string32;
   if (source == nullptr) {
      return true;
   }
   size_t length = 0;
   size_t limit = arg->precision >= 0 ? static_cast<size_t>(arg->precision) : SIZE_MAX;
   while (length < limit && source[length] != 0) {
      length++;
   }
   size_t bytes = (length + 1) * sizeof(wchar_t);
   wchar_t* copy;
   if (capture->HasBuffer()) {
      // Wide units need their alignment inside the caller's buffer.
      size_t misalignment = reinterpret_cast<uintptr_t>(capture->bufferFill) % alignof(wchar_t);
      if (misalignment != 0 &&
          TakeFromBuffer(capture, alignof(wchar_t) - misalignment) == nullptr) {
         return false;
      }
      copy = reinterpret_cast<wchar_t*>(TakeFromBuffer(capture, bytes));
   } else {
      copy = static_cast<wchar_t*>(malloc(bytes));
   }
   if (copy == nullptr) {
      return false;
   }
   wmemcpy(copy, source, length);
   copy[length] = 0;
   arg->v.string32 = copy;
   return true;
}

bool FetchArguments(Capture* capture, va_list args)
{
   for (int index = 0; index < capture->count; index++) {
      MsgFmt_Arg* arg = &capture->args[index];
      switch (arg->type) {
      case MSGFMT_ARG_INT32:
         arg->v.signed32 = va_arg(args, int32_t);
         break;
      case MSGFMT_ARG_INT64:
         arg->v.signed64 = va_arg(args, int64_t);
         break;
      case MSGFMT_ARG_PTR:
         arg->v.pointer = va_arg(args, void*);
         break;
      case MSGFMT_ARG_FLOAT64:
         arg->v.float64 = va_arg(args, double);
         break;
      case MSGFMT_ARG_STRING8:
         arg->v.string8 = va_arg(args, char*);
         if (!CopyString8(capture, arg)) {
            arg->v.string8 = nullptr;
            RecordError(capture, "MsgFmt_GetArgs: out of memory");
            return false;
         }
         break;
      case MSGFMT_ARG_STRING32:
         arg->v.string32 = va_arg(args, wchar_t*);
         if (!CopyString32(capture, arg)) {
            arg->v.string32 = nullptr;
            RecordError(capture, "MsgFmt_GetArgs: out of memory");
            return false;
         }
         break;
      default:
         RecordError(capture, "MsgFmt_GetArgs: gap in arguments at position %d", index + 1);
         return false;
      }
   }
   for (int index = 0; index < capture->count; index++) {
      capture->args[index].precision = 0;
   }
   return true;
}

} // namespace

int MsgFmt_Parse(MsgFmt_LitFunc literal, MsgFmt_SpecFunc directive, void* context,
                 const char* format)
{
   ASSERT(directive != nullptr && format != nullptr);
   const char* cursor = format;
   const char* literalStart = format;
   int sequentialCount = 0;
   int positionalMode = -1;  // unknown until the first directive
   auto reportLiteral = [&](const char* end) {
      if (literal == nullptr || end == literalStart) {
         return 0;
      }
      return literal(context, literalStart, static_cast<unsigned int>(end - literalStart));
   };
   while (*cursor != '\0') {
      if (*cursor != '%') {
         cursor++;
         continue;
      }
      const char* percent = cursor++;
      if (*cursor == '%') {
         // "%%": the run goes on from the second '%', so one '%' stays as text.
         int result = reportLiteral(percent);
         if (result < 0) {
            return result;
         }
         literalStart = cursor++;
         continue;
      }
      const char* position = nullptr;
      unsigned int positionLength = 0;
      const char* directiveStart = cursor;
      if (*cursor >= '1' && *cursor <= '9') {
         const char* digits = cursor;
         while (*digits >= '0' && *digits <= '9') {
            digits++;
         }
         if (*digits == '$') {
            position = cursor;
            positionLength = static_cast<unsigned int>(digits - cursor);
            directiveStart = digits + 1;
         }
         cursor = position != nullptr ? digits + 1 : digits;
      }
      while (IsOneOf(*cursor, kDirectiveBytes)) {
         cursor++;
      }
      if (!IsOneOf(*cursor, kConversions)) {
         return -2;  // a foreign byte or the end of the format
      }
      cursor++;
      int isPositional = position != nullptr ? 1 : 0;
      if (positionalMode == -1) {
         positionalMode = isPositional;
      } else if (positionalMode != isPositional) {
         return -2;
      }
      char sequentialText[16];
      if (position == nullptr) {
         Str_Sprintf(sequentialText, sizeof sequentialText, "%d", ++sequentialCount);
         position = sequentialText;
         positionLength = static_cast<unsigned int>(strlen(sequentialText));
      }
      int result = reportLiteral(percent);
      if (result < 0) {
         return result;
      }
      result = directive(context, position, positionLength, directiveStart,
                             static_cast<unsigned int>(cursor - directiveStart));
      if (result < 0) {
         return result;
      }
      literalStart = cursor;
   }
   int result = reportLiteral(cursor);
   return result < 0 ? result : 0;
}

int MsgFmt_ParseSpec(const char* position, unsigned int positionLength, const char* directive,
                     unsigned int directiveLength, int* argumentPosition, int* flags,
                     int* width, int* precision, char* sizePrefix, char* conversion)
{
   if (positionLength == 0 || position[0] < '1' || position[0] > '9') {
      return -2;
   }
   const char* positionCursor = position;
   int positionValue = ParseNumber(&positionCursor);
   if (positionValue < 0 || positionCursor != position + positionLength) {
      return -2;
   }
   *argumentPosition = positionValue;

   const char* cursor = directive;
   const char* end = directive + directiveLength;
   *flags = 0;
   for (; cursor < end; cursor++) {
      int flag = *cursor == ' '    ? MSGFMT_FLAG_SPACE
                 : *cursor == '#'  ? MSGFMT_FLAG_ALT
                 : *cursor == '\'' ? MSGFMT_FLAG_QUOTE
                 : *cursor == '+'  ? MSGFMT_FLAG_PLUS
                 : *cursor == '-'  ? MSGFMT_FLAG_MINUS
                 : *cursor == '0'  ? MSGFMT_FLAG_ZERO
                                   : 0;
      if (flag == 0) {
         break;
      }
      *flags |= flag;
   }
   *width = -1;
   if (cursor < end && *cursor >= '1' && *cursor <= '9') {
      *width = ParseNumber(&cursor);
      if (*width < 0) {
         return -2;
      }
   }
   *precision = -1;
   if (cursor < end && *cursor == '.') {
      cursor++;
      *precision = ParseNumber(&cursor);
      if (*precision < 0) {
         return -2;
      }
   }
   struct Prefix {
      const char* text;
      char size;
   };
   static const Prefix kPrefixes[] = {
      {"I64", MSGFMT_SIZE_64}, {"I32", MSGFMT_SIZE_NONE}, {"ll", MSGFMT_SIZE_64},
      {"hh", MSGFMT_SIZE_CHAR}, {"q", MSGFMT_SIZE_64},    {"I", 'z'},
      {"Z", 'z'},               {"h", 'h'},               {"l", 'l'},
      {"L", 'L'},               {"j", 'j'},               {"t", 't'},
      {"z", 'z'},
   };
   *sizePrefix = MSGFMT_SIZE_NONE;
   for (const Prefix& prefix : kPrefixes) {
      size_t length = strlen(prefix.text);
      if (static_cast<size_t>(end - cursor) > length && strncmp(cursor, prefix.text, length) == 0) {
         *sizePrefix = prefix.size;
         cursor += length;
         break;
      }
   }
   if (end - cursor != 1 || !IsOneOf(*cursor, kConversions)) {
      return -2;
   }
   *conversion = *cursor;
   return 0;
}

int MsgFmtGetArg1(void* context, const char* position, unsigned int positionLength,
                  const char* directive, unsigned int directiveLength)
{
   Capture* capture = static_cast<Capture*>(context);
   int argumentPosition, flags, width, precision;
   char size, conversion;
   int status = MsgFmt_ParseSpec(position, positionLength, directive, directiveLength,
                                 &argumentPosition, &flags, &width, &precision, &size,
                                 &conversion);
   if (status < 0) {
      RecordError(capture, "MsgFmtGetArg1: bad specifier, status %d, pos \"%.*s\", type \"%.*s\"",
                  status, static_cast<int>(positionLength), position,
                  static_cast<int>(directiveLength), directive);
      return -2;
   }
   if (!GrowTo(capture, argumentPosition)) {
      RecordError(capture, "MsgFmtGetArg1: out of memory at arg %d", argumentPosition);
      return -1;
   }
   int32_t kind = KindOf(capture, size, conversion, position, positionLength, directive,
                         directiveLength);
   if (kind == MSGFMT_ARG_INVALID) {
      return -2;
   }
   MsgFmt_Arg* arg = &capture->args[argumentPosition - 1];
   if (arg->type != MSGFMT_ARG_INVALID && arg->type != kind) {
      RecordError(capture,
                  "MsgFmtGetArg1: incompatible specifiers for argument %d, old type %d, new type "
                  "%d, pos \"%.*s\", type \"%.*s\"",
                  argumentPosition, arg->type, kind, static_cast<int>(positionLength), position,
                  static_cast<int>(directiveLength), directive);
      return -2;
   }
   arg->type = kind;
   if (kind == MSGFMT_ARG_STRING8 || kind == MSGFMT_ARG_STRING32) {
      arg->precision = precision;
   }
   if (argumentPosition > capture->count) {
      capture->count = argumentPosition;
   }
   return 0;
}

bool MsgFmt_GetArgsWithBuf(const char* format, va_list args, MsgFmt_Arg** argumentsOut,
                           int* countOut, char** errorOut, void* buffer, size_t* bufferSize)
{
   ASSERT(format != nullptr);
   Capture capture;
   if (buffer != nullptr) {
      ASSERT(bufferSize != nullptr);
      ASSERT(reinterpret_cast<uintptr_t>(buffer) % alignof(MsgFmt_Arg) == 0);
      capture.bufferStart = static_cast<char*>(buffer);
      capture.bufferFill = capture.bufferStart;
      capture.bufferEnd = capture.bufferStart + *bufferSize;
   }
   int status = MsgFmt_Parse(nullptr, MsgFmtGetArg1, &capture, format);
   if (status < 0) {
      if (status == -2) {
         RecordError(&capture, "MsgFmt_GetArgs: error in format string");
      } else if (status == -1) {
         RecordError(&capture, "MsgFmt_GetArgs: out of memory");
      } else {
         RecordError(&capture, "MsgFmt_GetArgs: error %d", status);
      }
   } else if (!FetchArguments(&capture, args)) {
      status = -1;
   }
   if (status < 0) {
      if (!capture.HasBuffer()) {
         MsgFmt_FreeArgs(capture.args, capture.count);
      }
      if (errorOut != nullptr) {
         *errorOut = capture.error;
      } else if (!capture.HasBuffer()) {
         free(capture.error);
      }
      return false;
   }
   if (argumentsOut != nullptr) {
      *argumentsOut = capture.args;
   } else if (!capture.HasBuffer()) {
      MsgFmt_FreeArgs(capture.args, capture.count);
   }
   if (countOut != nullptr) {
      *countOut = capture.count;
   }
   if (capture.HasBuffer()) {
      *bufferSize = static_cast<size_t>(capture.bufferFill - capture.bufferStart);
   }
   return true;
}

bool MsgFmt_GetArgs(const char* format, va_list args, MsgFmt_Arg** argumentsOut, int* countOut,
                    char** errorOut)
{
   return MsgFmt_GetArgsWithBuf(format, args, argumentsOut, countOut, errorOut, nullptr, nullptr);
}

void MsgFmt_FreeArgs(MsgFmt_Arg* arguments, int count)
{
   if (arguments == nullptr) {
      return;
   }
   for (int index = 0; index < count; index++) {
      switch (arguments[index].type) {
      case MSGFMT_ARG_STRING8:
      case MSGFMT_ARG_ERRNO:
         free(arguments[index].v.string8);
         break;
      case MSGFMT_ARG_STRING32:
         free(arguments[index].v.string32);
         break;
      default:
         break;
      }
   }
   free(arguments);
}

char* MsgFmt_Asprintf(size_t* length, const char* format, const MsgFmt_Arg* arguments, int count)
{
   char* output = nullptr;
   int result = Format_VprintfArgs(&output, 0, format, arguments, count);
   if (result < 0) {
      return nullptr;
   }
   if (length != nullptr) {
      *length = static_cast<size_t>(result);
   }
   return output;
}
