#include "agent/cluster/persistence/OVOCompression.h"

#include <zlib.h>

#include <cstring>
#include <limits>
#include <memory>

#include "agent/cluster/ClusterLog.h"

using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_VERBOSE;

namespace Ivex {
namespace Cluster {
namespace {

// What one inflate call may add to the text.
constexpr size_t kInflateChunk = 64 * 1024;

// Z_OK once the stream ended, else the zlib code (Z_BUF_ERROR for a stream
// that ends early). Stops with tooLong as soon as the output passes limit;
// trailing counts the bytes left after the stream's end.
int Inflate(const OVOData& data, uint32_t limit, std::string& text, bool& tooLong, uint32_t& trailing)
{
   tooLong = false;
   trailing = 0;
   z_stream stream;
   std::memset(&stream, 0, sizeof(stream));
   int result = inflateInit(&stream);
   if (result != Z_OK) {
      return result;
   }
   stream.next_in = reinterpret_cast<Bytef*>(data.GetBuffer());
   stream.avail_in = data.GetLength();
   std::unique_ptr<char[]> chunk(new char[kInflateChunk]);
   do {
      stream.next_out = reinterpret_cast<Bytef*>(chunk.get());
      stream.avail_out = kInflateChunk;
      result = inflate(&stream, Z_NO_FLUSH);
      size_t produced = kInflateChunk - stream.avail_out;
      if (text.size() + produced > limit) {
         tooLong = true;
         break;
      }
      text.append(chunk.get(), produced);
   } while (result == Z_OK);
   trailing = result == Z_STREAM_END ? stream.avail_in : 0;
   inflateEnd(&stream);
   return result == Z_STREAM_END ? Z_OK : result;
}

} // namespace

bool IsPlausibleUncompressedLength(int64_t uncompressedLength, uint64_t compressedLength)
{
   if (uncompressedLength < 0 || uncompressedLength > std::numeric_limits<int32_t>::max()) {
      return false;
   }
   return static_cast<uint64_t>(uncompressedLength) <= kMaxDeflateRatio * compressedLength;
}

bool CompressText(const std::string& text, Lattix::Ref<OVOData>& out)
{
   if (text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
      ClusterLog(LOG_ERROR, "failed to compress with error %1", Z_BUF_ERROR);
      return false;
   }
   uLong bound = compressBound(static_cast<uLong>(text.size()));
   std::string compressed(bound, '\0');
   uLongf compressedLength = bound;
   int result = compress(reinterpret_cast<Bytef*>(&compressed[0]), &compressedLength,
                         reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()));
   if (result != Z_OK) {
      ClusterLog(LOG_ERROR, "failed to compress with error %1", result);
      return false;
   }
   ClusterLog(LOG_VERBOSE, "compressed from size %1 to size %2 (max %3)", static_cast<uint64_t>(text.size()),
              static_cast<uint64_t>(compressedLength), static_cast<uint64_t>(bound));
   out = new OVOData(compressed.data(), static_cast<uint32_t>(compressedLength), true,
                     static_cast<uint32_t>(text.size()));
   return true;
}

bool UncompressText(const OVOData& data, std::string& text)
{
   if (!data.IsCompressed() || data.GetUncompressedLength() == 0) {
      ClusterLog(LOG_ERROR, "Not a compressed value (uncompressed length %1)", data.GetUncompressedLength());
      return false;
   }
   if (!IsPlausibleUncompressedLength(data.GetUncompressedLength(), data.GetLength())) {
      ClusterLog(LOG_ERROR, "Refusing uncompressed length %1 for %2 compressed bytes", data.GetUncompressedLength(),
                 data.GetLength());
      return false;
   }
   std::string inflated;
   bool tooLong = false;
   uint32_t trailing = 0;
   int result = Inflate(data, data.GetUncompressedLength(), inflated, tooLong, trailing);
   if (tooLong) {
      ClusterLog(LOG_ERROR, "Uncompressed data is longer than the stated %1", data.GetUncompressedLength());
      return false;
   }
   if (result != Z_OK) {
      ClusterLog(LOG_ERROR, "failed to uncompress with error %1", result);
      return false;
   }
   // Bytes after the stream are no part of the value; kept, they would be
   // held in memory and handed to every peer that fetches it.
   if (trailing != 0) {
      ClusterLog(LOG_ERROR, "Compressed value has %1 bytes after its stream", trailing);
      return false;
   }
   if (inflated.size() != data.GetUncompressedLength()) {
      ClusterLog(LOG_ERROR, "Uncompressed length %1 differs from the stated %2",
                 static_cast<uint64_t>(inflated.size()), data.GetUncompressedLength());
      return false;
   }
   ClusterLog(LOG_VERBOSE, "Uncompressed from size %1 to size %2", data.GetLength(),
              static_cast<uint64_t>(inflated.size()));
   text.swap(inflated);
   return true;
}

} // namespace Cluster
} // namespace Ivex
