#pragma once

#include <cstdint>

// Unicode simple case folding (statuses C and S) of one UTF-16 code unit; units of pages without
// folding fold to themselves.
uint16_t UnicodeSimpleCaseFold(uint16_t unit);
