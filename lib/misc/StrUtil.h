#pragma once

#include <cstdint>

// The next token of the string from *index as a new heap string (release with free), or null
// when only delimiters remain. The index is left on the byte after the token.
char* StrUtil_NextToken(unsigned int* index, const char* string, const char* delimiters);

// Parses an unsigned 32-bit decimal number at *cursor and moves the cursor past it; false (and
// nothing changed) when there is none or it is out of range.
bool StrUtil_TakeUint32(uint32_t* value, const char** cursor);
