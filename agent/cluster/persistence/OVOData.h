#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lattix/main/Object.h"

namespace Ivex {
namespace Cluster {

// One stored value of a replicated object: its bytes as persisted and sent to
// peers (a zlib stream, or the host list's text), never changed once made.
class OVOData : public Lattix::ObjectImpl {
public:
   // A copy of length bytes; uncompressedLength is kept only for compressed data.
   OVOData(const void* bytes, uint32_t length, bool compressed, uint32_t uncompressedLength);
   // Uninitialised room for length bytes, filled by a reader before it shares the object.
   OVOData(uint32_t length, bool compressed, uint32_t uncompressedLength);

   char* GetBuffer() const { return buffer.get(); }
   uint32_t GetLength() const { return length; }
   bool IsCompressed() const { return compressed; }
   uint32_t GetUncompressedLength() const { return uncompressedLength; }
   std::string ToText() const { return std::string(buffer.get(), length); }

private:
   std::unique_ptr<char[]> buffer;
   uint32_t length;
   bool compressed;
   uint32_t uncompressedLength;
};

} // namespace Cluster
} // namespace Ivex
