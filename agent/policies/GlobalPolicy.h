#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "agent/common/WorkQueue.h"
#include "agent/notifications/QueueingListener.h"
#include "agent/notifications/VmStateChange.h"
#include "agent/policies/ClusterConfigCache.h"
#include "agent/policies/Policy.h"
#include "agent/policies/vmOperations/VmOperationsManager.h"
#include "common/YoxMutex.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/main/Writer.h"

namespace Ivex {
namespace Policies {

// The master's failure policy: turns the cluster's VM power-state and FT
// changes into Place, Cancel and Monitor requests on its VM operations
// manager. It never acts on a VM itself and keeps no per-VM state.
class GlobalPolicy : public Policy,
                     public Notifications::QueueingListener<Notifications::VmStateChange>,
                     public Lattix::ObjectImpl {
public:
   using Changes = Notifications::QueueingListener<Notifications::VmStateChange>::Changes;

   GlobalPolicy(const Lattix::Ref<WorkQueue>& workQueue,
                const Lattix::Ref<VmOperations::VmOperationsManager>& vmOpManager,
                const Lattix::Ref<ClusterConfigCache>& clusterConfigCache);

   // Holds `_lock` while it writes.
   void Dump(Lattix::Writer* writer, int32_t indentation) override;

   // On the work queue, one list at a time.
   void HandleChanges(const Changes& changes) override;

   Lattix::Ref<WorkQueue> _workQueue;
   Lattix::Ref<VmOperations::VmOperationsManager> _vmOpManager;
   Lattix::Ref<ClusterConfigCache> _clusterConfigCache;
   // "GlobalPolicy", rank 3: serialises the requests to `_vmOpManager`.
   Lattix::Ref<YoxMutex> _lock;

protected:
   ~GlobalPolicy() override;

   bool OnEnable() override;
   bool OnDisable() override;

private:
   void HandlePowerStateChange(const Notifications::VmStateChange& change);
   void HandleFtStateChange(const Notifications::VmStateChange& change);
   void CancelPlacements(const std::string& vmId);
   // The VM and, when the inventory knows it, its FT pair.
   void MonitorPowerState(const std::string& vmId, int64_t seconds);

   // True from just before the listener is added until just after it is
   // removed. `_state` changes only once OnEnable or OnDisable has returned,
   // so a list that the queue runs in that window is judged by this flag.
   std::atomic<bool> _listening{false};
};

} // namespace Policies
} // namespace Ivex
