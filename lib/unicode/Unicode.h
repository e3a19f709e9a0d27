#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "lib/unicode/UnicodeTypes.h"

// Strings of the library are UTF-8 byte strings. This layer imports buffers of any known
// encoding into them, exports them, validates buffers, and offers the operations that count
// characters (code points) rather than bytes. Results are new heap strings (release with free).

// Code-point indexes and lengths; -1 as a length means up to the end.
using UnicodeIndex = ssize_t;

// Import and export. Byte lengths of -1 mean up to the terminator of the encoding's unit size.

// Lenient import; input that cannot be imported at all ends the process. A null buffer gives
// null when the length is 0 or -1.
char* Unicode_AllocWithLength(const void* buffer, ssize_t lengthInBytes,
                              StringEncoding encoding = STRING_ENCODING_DEFAULT);
// Null when a strict conversion fails.
char* Unicode_ImportBuffer(const void* buffer, size_t lengthInBytes, StringEncoding encoding,
                           bool strict);
bool Unicode_ValidateBuffer(const void* buffer, ssize_t lengthInBytes,
                            StringEncoding encoding = STRING_ENCODING_DEFAULT);
// Null when the text cannot be represented in the encoding. The buffer ends in zero bytes of
// the encoding's unit size; lengthOut (may be null) receives its length without them.
char* Unicode_ExportWithLength(const char* string, StringEncoding encoding,
                               ssize_t lengthInBytes, size_t* lengthOut);
char* Unicode_Export(const char* string, StringEncoding encoding = STRING_ENCODING_DEFAULT);
// On failure false, a null result and errno ERANGE; errno is otherwise left as it was.
bool Unicode_ToCurrentOrErange(const char* string, char** resultOut);
char* Unicode_Dup(const char* string);
bool Unicode_IsUtf8(const char* string);
// For US-ASCII, true when every byte is below 0x80; for every other encoding, true.
bool Unicode_CheckAscii(const void* buffer, ssize_t lengthInBytes, StringEncoding encoding);
// Bytes before the first zero unit of the encoding's unit size.
size_t Unicode_BufferLength(const void* buffer, StringEncoding encoding);
// 16-bit units before the first zero unit.
size_t Unicode_Utf16Length(const uint16_t* units);
// A printable copy: control bytes, the backslash and bytes 0x7F-0xFF as "\xHH"; null when
// memory runs out.
char* Unicode_EscapeBuffer(const void* buffer, ssize_t lengthInBytes, StringEncoding encoding);

// String operations over code points. Malformed UTF-8 given to the searching and cutting
// operations ends the process.

size_t Unicode_ByteLength(const char* string);
// -1 when malformed.
UnicodeIndex Unicode_CodePointCount(const char* string);
// A start of -1 or beyond the end gives an empty string.
char* Unicode_Substr(const char* string, UnicodeIndex start, UnicodeIndex length);
// The index in the whole string of the first (last) occurrence of the second range inside the
// first, -1 when absent; an empty second range is found at the first range's start.
UnicodeIndex Unicode_FindSubstrInRange(const char* string, UnicodeIndex start,
                                       UnicodeIndex length, const char* find,
                                       UnicodeIndex findStart, UnicodeIndex findLength);
UnicodeIndex Unicode_FindLastSubstrInRange(const char* string, UnicodeIndex start,
                                           UnicodeIndex length, const char* find,
                                           UnicodeIndex findStart, UnicodeIndex findLength);
// The first start code points, the replacement range, then the rest after start + length.
char* Unicode_ReplaceRange(const char* destination, UnicodeIndex destinationStart,
                           UnicodeIndex destinationLength, const char* source,
                           UnicodeIndex sourceStart, UnicodeIndex sourceLength);
// The concatenation of the strings up to a null argument; a null first string gives null.
char* Unicode_Join(const char* first, ...) __attribute__((sentinel));
char* Unicode_FormatNew(const char* format, ...) __attribute__((format(printf, 1, 2)));
// -1, 0 or 1; characters above U+FFFF order by code point, and case folding (simple) applies
// with ignoreCase. -1 also when a string cannot be converted.
int Unicode_CompareRanges(const char* string1, UnicodeIndex start1, UnicodeIndex length1,
                          const char* string2, UnicodeIndex start2, UnicodeIndex length2,
                          bool ignoreCase);
