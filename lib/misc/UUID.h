#pragma once

#include <cstddef>
#include <cstdint>

// Text forms of a 16-byte UUID, bytes in stored order: the spaced form
// "xx xx xx xx xx xx xx xx-xx xx xx xx xx xx xx xx" and the canonical
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (lower case).

constexpr size_t UUID_MAXLEN = 48;          // the spaced form and its NUL, with room to spare
constexpr size_t UUID_CANONICAL_SIZE = 37;  // the canonical form and its NUL

// True when the text holds exactly 16 numbers of at most 255 laid out as the spaced form.
bool UUID_FromSpacedString(uint8_t bytes[16], const char* text);
// The buffer holding the canonical form, or null when the text does not parse or the buffer is
// too small.
char* UUID_ToString(const char* spacedText, char* buffer, size_t size);
// A new string in the spaced form (release with free), or null when memory runs out.
char* UUID_ToSpacedString(const uint8_t bytes[16]);
