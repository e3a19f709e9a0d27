/*
 * Hashes byte ranges with the digest that an algorithm id selects.
 */
#pragma once

#include "lattix/xml/security/HashAlgorithm.h"

namespace Lattix {
namespace Xml {
namespace Security {

class HashAlgorithmImpl : public HashAlgorithm {
public:
   explicit HashAlgorithmImpl(int algorithmId) : algorithmId_(algorithmId) {}

   void Compute(const void* data, size_t length, std::vector<uint8_t>& digest) override;

private:
   // Not checked on construction; an unknown id throws only when Compute runs.
   int algorithmId_;
};

} // namespace Security
} // namespace Xml
} // namespace Lattix
