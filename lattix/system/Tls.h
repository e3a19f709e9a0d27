#pragma once

#include <cstdint>

namespace Lattix {
namespace System {

// Thread-local-storage indexes: bits 0-16 the slot, bits 17-31 the generation (1-32767).
const uint32_t kTlsNoSlot = 0x1FFFF;
const uint32_t kTlsSlotMask = 0x1FFFF;
const uint32_t kTlsGenerationShift = 17;

uint32_t AllocateTlsIndex();
// A double or stale release is fatal.
void ReleaseTlsIndex(uint32_t index);

} // namespace System
} // namespace Lattix
