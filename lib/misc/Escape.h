#pragma once

#include <cstddef>

// Escape sets: 256 flags (bool escapeSet[256]), one per byte value; a set flag means the byte is escaped as the escape
// string followed by its value in two upper-case hexadecimal digits. Results are new
// NUL-terminated heap buffers (release with free), null when memory runs out; the output size
// excludes the NUL.

// The escape string's first byte must itself be in the set, so escaping can be undone.
char* Escape_DoString(const char* escape, const bool* escapeSet, const void* input,
                      size_t inputSize, size_t* outputSize);
char* Escape_Do(char escape, const bool* escapeSet, const void* input, size_t inputSize,
                size_t* outputSize);
// Every escape byte followed by two hexadecimal digits (either case) becomes the byte they give.
char* Escape_Undo(char escape, const void* input, size_t inputSize, size_t* outputSize);
