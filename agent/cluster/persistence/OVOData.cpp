#include "agent/cluster/persistence/OVOData.h"

#include <cstring>

namespace Ivex {
namespace Cluster {

OVOData::OVOData(uint32_t length, bool compressed, uint32_t uncompressedLength)
   : buffer(new char[length == 0 ? 1 : length]),
     length(length),
     compressed(compressed),
     uncompressedLength(compressed ? uncompressedLength : 0)
{
}

OVOData::OVOData(const void* bytes, uint32_t length, bool compressed, uint32_t uncompressedLength)
   : OVOData(length, compressed, uncompressedLength)
{
   if (length != 0) {
      std::memcpy(buffer.get(), bytes, length);
   }
}

} // namespace Cluster
} // namespace Ivex
