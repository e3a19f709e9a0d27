#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/misc/DynBuf.h"

// Code-set conversion at the library's edges: text inside the library is UTF-8. Results are new
// heap buffers (release with free) followed by four zero bytes, a terminator for 8-, 16- and
// 32-bit text alike; reported lengths exclude them.

// Conversion policies.
constexpr int CSGTG_NORMAL = 0;    // strict: any invalid input fails
constexpr int CSGTG_TRANSLIT = 1;  // lenient: transliterate, stop at the first invalid input
constexpr int CSGTG_IGNORE = 2;    // lenient, as CSGTG_TRANSLIT

// From G_FILENAME_ENCODING, G_BROKEN_FILENAMES and the locale; the same string for the life of
// the process.
const char* CodeSet_CurrentName();

// Appends the converted bytes to the buffer.
bool CodeSet_ConvertInto(const char* fromName, const char* buffer, size_t size,
                         const char* toName, int policy, DynBuf* output);
// lengthOut may be null; on failure nothing is handed out.
bool CodeSet_Convert(const char* fromName, const char* buffer, size_t size, const char* toName,
                     int policy, char** resultOut, size_t* lengthOut);
bool CodeSet_CurrentToUtf8(const char* buffer, size_t size, char** resultOut, size_t* lengthOut);
// True when the buffer converts strictly from the code set to UTF-8.
bool CodeSet_CheckEncoding(const char* buffer, size_t size, const char* name);

// Written by hand, independent of the platform's converters.
bool CodeSet_Utf16LeToUtf8(const char* units, size_t size, char** resultOut, size_t* lengthOut);
bool CodeSet_Utf8ToUtf16Le(const char* bytes, size_t size, char** resultOut, size_t* lengthOut);

bool CodeSet_IsWellFormedUtf8(const char* string);
// A NUL byte is an ordinary character here.
bool CodeSet_IsWellFormedUtf8Bytes(const unsigned char* bytes, size_t count);

// The byte length (1-4) of the character at the position, 0 when malformed. Surrogates and
// values up to 0x13FFFF pass. The position must lie before the end.
int CodeSet_DecodeUtf8Char(const unsigned char* position, const unsigned char* end,
                           uint32_t* codePointOut);
// The number of characters, -1 when one is malformed.
int CodeSet_CountCodePoints(const char* string);

// UTF-32 arrays end in a 0 entry. A null input gives a null result and true.
bool CodeSet_Utf8ToUtf32(const char* string, uint32_t** resultOut);
bool CodeSet_Utf32ToUtf8(const uint32_t* codePoints, char** resultOut);

// Results of CodeSet_Utf32ToUtf8Step.
constexpr int CODESET_STEP_OK = 0;               // the source is used up
constexpr int CODESET_STEP_TARGET_EXHAUSTED = 2;  // the next character does not fit
constexpr int CODESET_STEP_SOURCE_ILLEGAL = 3;

// Converts as far as it can and leaves the positions after the last converted unit and byte.
// A surrogate stops it unless lenient (then it is written as three bytes); a value above
// U+10FFFF is written as U+FFFD and the result becomes CODESET_STEP_SOURCE_ILLEGAL.
int CodeSet_Utf32ToUtf8Step(const uint32_t** source, const uint32_t* sourceEnd, char** target,
                            const char* targetEnd, bool lenient);
