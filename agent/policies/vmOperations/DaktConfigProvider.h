#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>

#include "common/YoxMutex.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/zeb.cluster.h"

namespace Ivex {
namespace Policies {
namespace VmOperations {

// The per-VM answers of component protection's settings, and the values the
// component states read directly.
class DaktConfigProvider : public virtual Lattix::Object {
public:
   using Settings = Zeb::Cluster::VmComponentProtectionSettings;

   // "qav.dakt.maxTerminates"
   int32_t maxTerminates = 3;
   // "qav.dakt.terminateRetryIntervalSec"
   int32_t terminateRetryIntervalSec = 30;
   // "qav.dakt.maxResets"
   int32_t maxResets = 3;
   // "qav.dakt.reservationRequestRetryIntervalSec"
   int32_t reservationRequestRetryIntervalSec = 180;
   // "qav.restartVmsWithoutResourceChecks"
   bool restartVmsWithoutResourceChecks = false;
   // Root paths of the remote Lodex datastores of a Vrek-capable host; the
   // local component-protection policy keeps it, under setsLock.
   std::unordered_set<std::string> remoteLodexDatastores;
   // Guards remoteLodexDatastores and the sets an implementation updates in
   // place, which change while the states read them on other threads
   // ("DaktConfigProviderSets", rank 1: taken under the managers' and the
   // cache's locks, nothing taken under it).
   const Lattix::Ref<YoxMutex> setsLock;

   virtual Lattix::Ref<Settings> GetVmSettings(const std::string& vmId) = 0;
   virtual bool IsDaktEnabled() = 0;
   // settings: what GetVmSettings answered for the VM; null is fatal.
   virtual bool IsApdResponseEnabled(const std::string& vmId, const Lattix::Ref<Settings>& settings) = 0;
   virtual bool IsApdTerminateEnabled(const std::string& vmId, const Lattix::Ref<Settings>& settings) = 0;
   virtual bool IsPdlTerminateEnabled(const std::string& vmId, const Lattix::Ref<Settings>& settings) = 0;
   virtual bool IsReservationNotNeeded(const std::string& vmId, const Lattix::Ref<Settings>& settings) = 0;

protected:
   DaktConfigProvider();
   virtual ~DaktConfigProvider() = default;
};

} // namespace VmOperations
} // namespace Policies
} // namespace Ivex
