/*
 * Fixes the offsets, lengths and magic numbers of a volume file and its heartbeat slots, with
 * helpers that store and load integers low byte first, one byte at a time, so that neither the
 * host's byte order nor alignment matters.
 */
#pragma once

#include <cstddef>
#include <cstdint>

// The on-disk layouts the fakes and the tests share.
namespace FakeUlmo {

constexpr uint32_t kVolumeHeaderOffset = 0x100000;
constexpr size_t kVolumeHeaderLength = 512;
constexpr uint32_t kVolumeHeaderMagic = 0xc001d00d;
constexpr size_t kDataOffsetPosition = 122;
constexpr uint64_t kHeartbeatRegionStart = 0x300000;
constexpr size_t kHeartbeatRegionLength = 0x100000;
constexpr size_t kSlotLength = 512;
// 1 MiB of region in 512-byte slots makes 2048 slots.
constexpr size_t kSlotCount = kHeartbeatRegionLength / kSlotLength;
constexpr uint32_t kSlotMagic = 0xabcdef02;
constexpr uint32_t kSlotMagicToo = 0xabcdef04;
constexpr size_t kSlotValuePosition = 20;
constexpr size_t kSlotUuidPosition = 28;
constexpr size_t kUuidMacPosition = 10;

// A status that carries an errno, as the fake kernel library makes them.
constexpr uint32_t kStatusTag = 0x0bad0000;
// StatusFor(5) is 0x0bad0005; an errno above 0xffff would spill into the tag.
constexpr uint32_t StatusFor(int errnoValue) { return kStatusTag | static_cast<uint32_t>(errnoValue); }

// As uint32_t, 0x0bad0005 is stored as 05 00 ad 0b.
template <class Value>
void PutLittleEndian(uint8_t* bytes, Value value)
{
   for (size_t i = 0; i < sizeof(Value); ++i) {
      bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
   }
}

template <class Value>
Value GetLittleEndian(const uint8_t* bytes)
{
   uint64_t value = 0;
   for (size_t i = sizeof(Value); i > 0; --i) {
      value = (value << 8) | bytes[i - 1];
   }
   return static_cast<Value>(value);
}

} // namespace FakeUlmo
