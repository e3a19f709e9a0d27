#pragma once

#include <optional>

namespace Ivex {
namespace Policies {

// The feature switch "LodexComponentProtection" (off in the shipped table):
// component protection terminates VMs on Lodex datastores without a
// reservation.
bool IsLodexComponentProtectionEnabled();
// Replaces the switch's state for this process; nullopt restores the table's.
void OverrideLodexComponentProtection(std::optional<bool> enabled);

} // namespace Policies
} // namespace Ivex
