#pragma once

// Character encodings known to the library: numbers 0 to 323 name encodings (two rows of the
// table may share a number); the operations treat the Unicode forms and US-ASCII themselves and
// hand every other encoding to the code-set converter under its preferred name.

using StringEncoding = int;

constexpr StringEncoding STRING_ENCODING_DEFAULT = -1;  // the process's current encoding
constexpr StringEncoding STRING_ENCODING_UNKNOWN = -2;  // no usable encoding
constexpr StringEncoding STRING_ENCODING_UTF8 = 0;
constexpr StringEncoding STRING_ENCODING_UTF16_LE = 1;
constexpr StringEncoding STRING_ENCODING_UTF16_BE = 2;
constexpr StringEncoding STRING_ENCODING_UTF16_XE = 3;
constexpr StringEncoding STRING_ENCODING_UTF32_LE = 4;
constexpr StringEncoding STRING_ENCODING_UTF32_BE = 5;
constexpr StringEncoding STRING_ENCODING_UTF32_XE = 6;
constexpr StringEncoding STRING_ENCODING_US_ASCII = 7;
constexpr StringEncoding STRING_ENCODING_ISO_8859_1 = 8;
constexpr StringEncoding STRING_ENCODING_MAX_SPECIFIED = 324;

// The encoding number of a supported row that knows the name (IANA names, aliases, converter
// names, "windows-" and a code page), STRING_ENCODING_UNKNOWN otherwise; a name no row knows is
// logged.
StringEncoding UnicodeIANALookup(const char* name);
// The preferred name of the first row with the number (-1 allowed).
const char* Unicode_EncodingEnumToName(StringEncoding encoding);
// A new string (release with free) of the name's letters and digits, lower-cased.
char* Unicode_NormalizeEncodingName(const char* name);
bool Unicode_EncodingInRange(StringEncoding encoding);
// The number of CodeSet_CurrentName, looked up once and kept.
StringEncoding Unicode_CurrentEncoding();
// STRING_ENCODING_DEFAULT becomes the current encoding; the result must be in range.
StringEncoding Unicode_ResolveEncoding(StringEncoding encoding);
