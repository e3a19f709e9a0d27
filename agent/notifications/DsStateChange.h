#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agent/notifications/Change.h"
#include "agent/notifications/StateChangeText.h"
#include "lattix/main/Ref.h"

namespace Ivex {
namespace Notifications {

// One datastore's change (peer message type 10).
class DsStateChange : public Change {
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

   // A property update with every optional unset.
   explicit DsStateChange(const std::string& path) : path(path), changeType(AccessibilityUpdate) {}
   DsStateChange(const std::string& path, int32_t changeType, int32_t datastoreType,
                 const std::optional<std::string>& headPartitionPath = std::nullopt)
      : path(path), changeType(changeType), datastoreType(datastoreType), headPartitionPath(headPartitionPath)
   {
   }

   // An empty record read from text; false (logged) when the text does not read.
   static bool Create(const std::string& text, Lattix::Ref<DsStateChange>& out);

   void Serialize(std::string& out) override;
   bool Deserialize(const std::string& text) override;
   int32_t GetMsgType() override { return 10; }
   bool Apply() override;

   // The datastore's root path.
   std::string path;
   std::optional<std::string> kelpdMoId;
   int32_t changeType = 0;
   std::optional<int32_t> datastoreType;
   std::optional<int32_t> lodexType;
   std::optional<std::string> headPartitionPath;
   // Unset, false or true: written as a set flag and the value.
   std::optional<bool> accessible;

   // Not in the text form.
   std::optional<bool> recheckLodexProtection;
   // Why the host agent finds the datastore inaccessible: unset, null (no
   // reason) or the text.
   NullableOptional<std::string> inaccessibleReason;
   // The Lodex cluster membership and access generation the reporting host sees.
   std::optional<std::string> membershipUuid;
   std::optional<int32_t> accessGenNo;
   // The host that reported the change; empty: this host. The master sets it
   // to the sending slave.
   std::string mountHost;

private:
   DsStateChange() = default;
};

} // namespace Notifications
} // namespace Ivex
