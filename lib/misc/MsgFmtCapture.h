#pragma once

#include <cstdarg>
#include <cstddef>

#include "lib/misc/MsgFmt.h"

// Capture of message arguments: a format is parsed into argument directives, the kind of
// every position is decided from its conversions, and the arguments are copied out of the
// argument list into a self-contained array (strings included).

// Flags of MsgFmt_ParseSpec.
constexpr int MSGFMT_FLAG_SPACE = 0x01;
constexpr int MSGFMT_FLAG_ALT = 0x02;       // '#'
constexpr int MSGFMT_FLAG_QUOTE = 0x04;     // "'"
constexpr int MSGFMT_FLAG_PLUS = 0x08;
constexpr int MSGFMT_FLAG_MINUS = 0x10;
constexpr int MSGFMT_FLAG_ZERO = 0x20;

// Normalised size prefixes of MsgFmt_ParseSpec; the other prefixes keep their letter
// ('h', 'l', 'L', 'j', 't', 'z'); I and Z become 'z'.
constexpr char MSGFMT_SIZE_NONE = '\0';
constexpr char MSGFMT_SIZE_CHAR = 'H';  // hh
constexpr char MSGFMT_SIZE_64 = 'q';    // ll, q, I64

// Callbacks of MsgFmt_Parse: a negative result stops the walk and becomes its result.
using MsgFmt_LitFunc = int (*)(void* context, const char* text, unsigned int length);
using MsgFmt_SpecFunc = int (*)(void* context, const char* position, unsigned int positionLength,
                                const char* directive, unsigned int directiveLength);

// 0 when well-formed; -2 for a malformed format; else a callback's negative result. The
// position text of a sequential directive is its running number.
int MsgFmt_Parse(MsgFmt_LitFunc literal, MsgFmt_SpecFunc directive, void* context,
                 const char* format);

// Splits one directive (the text after the '$' or '%' up to the conversion letter); 0 or
// -2. A missing width or precision is -1.
int MsgFmt_ParseSpec(const char* position, unsigned int positionLength, const char* directive,
                     unsigned int directiveLength, int* argumentPosition, int* flags,
                     int* width, int* precision, char* sizePrefix, char* conversion);

// The directive callback of the capture; its context is internal to the capture.
int MsgFmtGetArg1(void* context, const char* position, unsigned int positionLength,
                  const char* directive, unsigned int directiveLength);

// Captures the arguments the format names. Without a buffer, release the array with
// MsgFmt_FreeArgs and an error text with free. With a buffer (bufferSize in: its size; out: the
// bytes used) the array, the string copies and an error text are laid out in it and belong to
// the caller. argumentsOut and countOut may be null.
bool MsgFmt_GetArgsWithBuf(const char* format, va_list args, MsgFmt_Arg** argumentsOut,
                           int* countOut, char** errorOut, void* buffer, size_t* bufferSize);
bool MsgFmt_GetArgs(const char* format, va_list args, MsgFmt_Arg** argumentsOut, int* countOut,
                    char** errorOut);
// For arrays captured without a buffer.
void MsgFmt_FreeArgs(MsgFmt_Arg* arguments, int count);

// The format rendered over captured arguments (release with free), or null.
char* MsgFmt_Asprintf(size_t* length, const char* format, const MsgFmt_Arg* arguments,
                      int count);
