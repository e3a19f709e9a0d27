#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lattix/main/Object.h"

namespace Ivex {
namespace Notifications {

// One datastore's change as the inventory manager publishes it.
class DsStateChange : public Lattix::ObjectImpl {
public:
   // The kinds of change; 0 is taken as a removal.
   enum ChangeType : int32_t {
      Removed = 1,
      Added = 2,
      Locked = 3,
      Unlocked = 4,
      Disabled = 5,
      Enabled = 6,
      LockedRemotely = 7,
      LockedError = 8,
      AccessibilityUpdate = 9,
   };

   DsStateChange(const std::string& path, int32_t changeType, int32_t datastoreType,
                 const std::string& headPartitionPath = std::string())
      : path(path), changeType(changeType), datastoreType(datastoreType), headPartitionPath(headPartitionPath)
   {
   }

   // The datastore's root path.
   std::string path;
   std::optional<std::string> kelpdMoId;
   int32_t changeType = 0;
   std::optional<int32_t> datastoreType;
   std::optional<int32_t> lodexType;
   std::optional<std::string> headPartitionPath;
   std::optional<bool> accessible;
   std::optional<bool> recheckLodexProtection;
   // The host that reported the change; empty: this host.
   std::string mountHost;
};

} // namespace Notifications
} // namespace Ivex
