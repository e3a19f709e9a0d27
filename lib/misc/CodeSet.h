#pragma once

#include <cstddef>

// The largest offset not beyond the given one at which the UTF-8 bytes can be cut without
// splitting a character.
size_t CodeSet_Utf8CutBoundary(const char* bytes, size_t offset);
