#pragma once

#include <cstdarg>
#include <cstddef>

#include "lib/misc/MsgFmt.h"

// The library's own printf engine: one dialect on every platform (positional arguments
// everywhere, the size prefixes I, I32, I64, q, Z, grouping with "'", UTF-8-aware string cuts,
// wide strings written as UTF-8, "%p" as bare upper-case hexadecimal).
//
// Output modes: with *output set, at most size - 1 bytes and a NUL are stored there (size 0
// stores nothing); with *output null, the result is allocated (release with free) and stored in
// *output. Either way the result is the complete output length (without the NUL), so a result of
// size or more tells a fixed-buffer caller that the text was cut; -1 on failure (and then, when
// allocating, *output stays null).

// Takes the decimal point, thousands separator and grouping of the current locale.
int Format_Vprintf(char** output, size_t size, const char* format, va_list args);

int Format_VprintfCore(char** output, const char* grouping, char thousandsSeparator,
                       const char* decimalPoint, size_t size, const char* format,
                       va_list args);

// The same over captured arguments: a missing argument or one of a kind that does not fit its
// conversion fails the whole formatting, as do n and long-double conversions. A narrow string
// that begins with a message identifier prints only the text after it.
int Format_VprintfArgs(char** output, size_t size, const char* format, const MsgFmt_Arg* args,
                       int count);
