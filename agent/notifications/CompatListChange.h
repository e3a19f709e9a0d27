#pragma once

#include <string>
#include <unordered_set>

#include "agent/notifications/Change.h"

namespace Ivex {
namespace Notifications {

// VM-to-host compatibility is to be read again. The inventory names the VMs
// it deleted from the compatibility matrix; other publishers leave the set empty.
class CompatListChange : public Change {
public:
   CompatListChange() = default;
   explicit CompatListChange(const std::unordered_set<std::string>& vms) : vms(vms) {}

   std::unordered_set<std::string> vms;
};

} // namespace Notifications
} // namespace Ivex
