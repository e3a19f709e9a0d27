#include "plexo/propertyCollector/PropertyPathWeights.h"

namespace Plexo {

namespace {

constexpr bool IsNameCharacter(int character)
{
   return (character >= 'A' && character <= 'Z') || (character >= 'a' && character <= 'z') || character == '_';
}

constexpr std::array<int32_t, 256> MakeWeights()
{
   std::array<int32_t, 256> weights{};
   for (int character = 0; character < 256; ++character) {
      weights[character] = IsNameCharacter(character) ? character * 255 : character;
   }
   return weights;
}

constexpr std::array<int32_t, 256> WEIGHTS = MakeWeights();

} // namespace

const std::array<int32_t, 256>& GetPropertyPathWeights()
{
   return WEIGHTS;
}

} // namespace Plexo
