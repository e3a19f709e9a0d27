#pragma once

#include <string>

#include "agent/notifications/Change.h"

namespace Ivex {
namespace Notifications {

// A request to report one VM's whole state again; handled on the
// inventory's work queue, never published.
class VmSnapshotRequest : public Change {
public:
   explicit VmSnapshotRequest(const std::string& vmId) : vmId(vmId) {}

   std::string vmId;
};

} // namespace Notifications
} // namespace Ivex
