#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Lattix {
namespace Xml {
namespace Security {

class HashAlgorithm {
public:
   // The digest of the bytes; CryptoException when OpenSSL fails.
   virtual void Compute(const void* data, size_t length, std::vector<uint8_t>& digest) = 0;
   virtual ~HashAlgorithm() = default;
};

} // namespace Security
} // namespace Xml
} // namespace Lattix
