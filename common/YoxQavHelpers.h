#pragma once

#include <cstdint>
#include <string>

#include "lattix/main/Ref.h"

namespace Ivex {
class VirtualMachineMetadata;
} // namespace Ivex

namespace Zeb {
namespace Cluster {
class VmComponentProtectionSettings;
} // namespace Cluster
} // namespace Zeb

// Small helpers of the HA service that the agent's modules share.
namespace YoxQav {

// zlib compress at the default level. destLength is the capacity on entry and
// the compressed size on return; the answer is zlib's status (0 on success).
// Null buffers are fatal.
int Compress(void* dest, uint32_t& destLength, const void* source, uint32_t sourceLength);
// The same with zlib uncompress.
int Uncompress(void* dest, uint32_t& destLength, const void* source, uint32_t sourceLength);

// The default storage-failure responses. With warningOnly false, settings is
// created when empty and every field takes its default. With warningOnly true
// (settings must exist) each response already chosen becomes "warning", the
// unchosen ones take their defaults, and the delay and the host timeout stay.
void ApplyDefaultDaktSettings(bool warningOnly, Lattix::Ref<Zeb::Cluster::VmComponentProtectionSettings>& settings);

} // namespace YoxQav

namespace Ivex {

// Replaces metadata with a new object: no fault domain, version 0, and a new,
// empty dictionary, compatibility matrix and protection list.
void MakeEmptyVmMetadata(Lattix::Ref<Ivex::VirtualMachineMetadata>& metadata);

// The name of a slave state ("Live", "OVOUnreachable", "Dead", "Partitioned",
// "Isolated"); another value throws the enumeration's InvalidArgumentException.
std::string SlaveStateName(int32_t state);

} // namespace Ivex
