// Reads arbitrary bytes as a cluster file-system volume and scans its heartbeat
// region: the first 512 bytes are the volume header at 1 MiB, the rest is
// placed where the header's data offset puts the region (when that is near).
// No crash, no read outside the buffers; EIO exactly when the header's magic
// or a whole region is missing, then no changes; every change is a known MAC
// with a new value that one of its in-use slots in the file holds.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "agent/cluster/datastore/ClusterFileIO.h"
#include "agent/cluster/datastore/UlmoUtils.h"
#include "tests/fuzz/FuzzApp.h"
#include "tests/fuzz/FuzzReach.h"

namespace {

using Ivex::Cluster::UlmoUtils;

constexpr uint32_t kHeaderOffset = 0x100000;
constexpr size_t kHeaderLength = 512;
constexpr size_t kDataOffsetPosition = 122;
constexpr uint64_t kRegionStart = 0x300000;
constexpr size_t kRegionLength = 0x100000;
constexpr size_t kSlotLength = 512;
// Farther regions are left out of the file, so the read comes up short.
constexpr uint64_t kFarthestRegion = 0x1000000;

std::string directory;

void StartApp()
{
   OvoFuzz::StartApp("heartbeat-region-fuzz");
   Ivex::Cluster::ClusterFileIO::Create();
   directory = OvoFuzz::MakeTempDir("heartbeat-region-volume");
}

template <class Value>
Value Get(const uint8_t* bytes)
{
   uint64_t value = 0;
   for (size_t i = sizeof(Value); i > 0; --i) {
      value = (value << 8) | bytes[i - 1];
   }
   return static_cast<Value>(value);
}

bool InUse(const uint8_t* slot)
{
   uint32_t magic = Get<uint32_t>(slot);
   return magic == 0xabcdef02 || magic == 0xabcdef04;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
   OvoFuzz::CheckReach({"UlmoUtils::ReadHeartbeatRegion"});
   return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
   static bool started = (StartApp(), true);
   (void)started;
   uint8_t header[kHeaderLength] = {};
   std::memcpy(header, data, std::min(size, kHeaderLength));
   const uint8_t* region = data + std::min(size, kHeaderLength);
   size_t regionLength = size - std::min(size, kHeaderLength);
   uint32_t regionPosition = static_cast<uint32_t>(Get<uint64_t>(header + kDataOffsetPosition) + kRegionStart);

   std::string path = directory + "/volume";
   int descriptor = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
   if (descriptor < 0) {
      abort();
   }
   bool written = pwrite(descriptor, header, sizeof header, kHeaderOffset) == static_cast<ssize_t>(sizeof header);
   if (regionPosition >= kHeaderOffset + kHeaderLength && regionPosition <= kFarthestRegion) {
      written = written && pwrite(descriptor, region, regionLength, regionPosition) ==
                              static_cast<ssize_t>(regionLength);
      // An odd last header byte leaves the region as short as the input.
      if ((header[kHeaderLength - 1] & 1) == 0) {
         written = written && ftruncate(descriptor, static_cast<off_t>(regionPosition + kRegionLength)) == 0;
      }
   }
   close(descriptor);
   if (!written) {
      abort();
   }

   // Every second slot's MAC is known, with a value taken from the slot itself.
   UlmoUtils::HeartbeatMap known;
   size_t slots = std::min(regionLength, kRegionLength) / kSlotLength;
   for (size_t slot = 0; slot < slots; slot += 2) {
      const uint8_t* record = region + slot * kSlotLength;
      known[UlmoUtils::FormatMac(record + 38)] = Get<uint64_t>(record + 4);
   }
   UlmoUtils::HeartbeatMap changes;
   int32_t result = UlmoUtils::ReadHeartbeatRegion(path, known, changes);

   // What the file holds where the reader looks, read back independently.
   static std::vector<uint8_t> onDisk(kRegionLength);
   descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
   if (descriptor < 0) {
      abort();
   }
   bool fullRegion = pread(descriptor, onDisk.data(), kRegionLength, regionPosition) ==
                     static_cast<ssize_t>(kRegionLength);
   close(descriptor);
   bool goodHeader = Get<uint32_t>(header) == 0xc001d00d;
   int32_t expected = goodHeader && fullRegion ? 0 : EIO;
   if (result != expected || (result != 0 && !changes.empty())) {
      abort();
   }
   for (const auto& change : changes) {
      auto entry = known.find(change.first);
      if (entry == known.end() || entry->second == change.second) {
         abort();
      }
      bool held = false;
      for (size_t slot = 0; slot < kRegionLength / kSlotLength && !held; ++slot) {
         const uint8_t* record = onDisk.data() + slot * kSlotLength;
         held = InUse(record) && UlmoUtils::FormatMac(record + 38) == change.first &&
                Get<uint64_t>(record + 20) == change.second;
      }
      if (!held) {
         abort();
      }
   }
   return 0;
}
