#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Lattix {
namespace Xml {
namespace Security {

class SignAlgorithm {
public:
   // The signature of the bytes; CryptoException when the key or OpenSSL fails.
   virtual void Sign(const void* data, size_t length, std::vector<uint8_t>& signature) = 0;
   virtual ~SignAlgorithm() = default;
};

} // namespace Security
} // namespace Xml
} // namespace Lattix
