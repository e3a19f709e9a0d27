#pragma once

#include <cstddef>
#include <cstdint>

namespace Plexo {

// The 64-bit CityHash of the 1.0 releases (the ones that still have the
// constant k3). Later releases hash differently, and the version-set codec
// identifiers that peers compare depend on exactly these values.
uint64_t CityHash64(const char* data, size_t length);
// CityHash64WithSeeds with the constant k2 as the first seed.
uint64_t CityHash64WithSeed(const char* data, size_t length, uint64_t seed);
uint64_t CityHash64WithSeeds(const char* data, size_t length, uint64_t seed0, uint64_t seed1);

} // namespace Plexo
