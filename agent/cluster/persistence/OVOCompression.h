#pragma once

#include <cstdint>
#include <string>

#include "agent/cluster/persistence/OVOData.h"
#include "lattix/main/Ref.h"

namespace Ivex {
namespace Cluster {

// The most deflate can make of one compressed byte; an uncompressed length
// above this many times the compressed length cannot be honest.
constexpr uint64_t kMaxDeflateRatio = 1032;

// False when the length stated for data of compressedLength bytes cannot be
// what deflate made of them: negative on the wire (above INT32_MAX here), or
// more than kMaxDeflateRatio times the compressed length.
bool IsPlausibleUncompressedLength(int64_t uncompressedLength, uint64_t compressedLength);

// The text as a zlib stream, with its length as the uncompressed length.
bool CompressText(const std::string& text, Lattix::Ref<OVOData>& out);

// The text of a compressed value. The stated uncompressed length is checked
// before anything is allocated, the output grows with what inflate gives,
// and a stream that gives another length than the stated one is refused.
bool UncompressText(const OVOData& data, std::string& text);

} // namespace Cluster
} // namespace Ivex
