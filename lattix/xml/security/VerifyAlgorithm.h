#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Lattix {
namespace Xml {
namespace Security {

class VerifyAlgorithm {
public:
   // Whether the signature matches the bytes; a mismatch is false, not an exception.
   virtual bool Verify(const void* data, size_t length, const std::vector<uint8_t>& signature) = 0;
   virtual ~VerifyAlgorithm() = default;
};

} // namespace Security
} // namespace Xml
} // namespace Lattix
