#pragma once

#include <array>
#include <cstdint>

namespace Plexo {

// The weights by which property paths order their characters: a character's
// own value, times 255 for the letters and the underscore, so that every other
// character sorts before any of those. Two characters compare by the
// difference of their weights.
const std::array<int32_t, 256>& GetPropertyPathWeights();

inline int32_t GetPropertyPathWeight(char character)
{
   return GetPropertyPathWeights()[static_cast<unsigned char>(character)];
}

} // namespace Plexo
