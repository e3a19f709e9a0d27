#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "agent/common/WorkQueue.h"
#include "agent/interfaces/InventoryObjects.h"
#include "agent/notifications/IsolationChange.h"
#include "agent/notifications/Notification.h"
#include "agent/policies/ClusterConfigCache.h"
#include "agent/policies/Policy.h"
#include "common/YoxMutex.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

namespace Ivex {
namespace Policies {

// One VM the isolation response acts on.
class VmIsolationInfo : public Lattix::ObjectImpl {
public:
   Lattix::Ref<Inventory::Vm> vm;
   // "powerOff" or "shutdown".
   std::string response;
};

// The VMs of one datastore in a handling run.
class DatastoreIsolationInfo : public Lattix::ObjectImpl {
public:
   // Monotonic microseconds of the last lock check issued; 0 for none.
   int64_t lastLockCheck = 0;
   int32_t datastoreType = 0;
   std::list<Lattix::Ref<VmIsolationInfo>> vms;
};

// One handling run's datastores by root path.
class IsolationResponseInfo : public Lattix::ObjectImpl {
public:
   std::unordered_map<std::string, Lattix::Ref<DatastoreIsolationInfo>> datastores;
};

// A guest shutdown the policy started.
class VmShutdownInfo : public Lattix::ObjectImpl {
public:
   Lattix::Ref<Inventory::Vm> vm;
   // Monotonic microseconds of the request.
   int64_t startTime = 0;
   // Set when the request failed and a power-off went out instead.
   std::atomic<bool> failed{false};
};

// Acts on this host's VMs when the host finds itself isolated: datastore by
// datastore, once another host holds the datastore's lock (after writing the
// VM into its power-off file) or the lock cannot be checked.
class LocalIsolationPolicy : public Policy,
                             public Notifications::NotificationHandler<Notifications::IsolationChange>,
                             public Lattix::ObjectImpl {
public:
   // Lock states of `_datastoreMap`: 1 to 4 are the cluster manager's.
   enum DatastoreLockState : int32_t {
      Pending = 0,
      LockedBySelf = 1,
      LockedByOther = 2,
      Unlocked = 3,
      Unknown = 4,
   };

   LocalIsolationPolicy(const Lattix::Ref<WorkQueue>& workQueue, const Lattix::Ref<ClusterConfigCache>& clusterConfigCache);

   void Handle(const Notifications::Notification<Notifications::IsolationChange>* notification) override;
   void Dump(Lattix::Writer* writer, int32_t indentation) override;

   // The handling run.
   void HandleNetworkIsolation();
   bool CheckDone(bool force);
   Lattix::Ref<IsolationResponseInfo> BuildIsolationResponseInfo();
   void LogIsolationResponseInfo(const Lattix::Ref<IsolationResponseInfo>& info);
   std::string GetIsolationResponse(const std::string& vmId, bool& disabledByPriority);
   bool ProcessDatastore(const std::string& rootPath, const Lattix::Ref<DatastoreIsolationInfo>& datastore);
   void RecordLockState(const std::string& rootPath, int32_t lockState);
   void InitiateCreatePowerOffFiles(const std::list<Lattix::Ref<VmIsolationInfo>>& vms);
   void ApplyIsolationResponse(const std::string& vmId, int32_t powerOffFileStatus, const Lattix::Ref<VmIsolationInfo>& vm);
   bool CancelPendingResponses();

   // The VM actions.
   void DoVmPowerOff(const std::string& vmId, bool afterShutdown);
   void PowerOffCompleteCallback(const std::string& vmId, bool afterShutdown);
   void DoVmTerminate(const std::string& vmId);
   void TerminateVms(const std::list<Lattix::Ref<VmIsolationInfo>>& vms);
   bool InitiateVmGuestShutdown(const Lattix::Ref<Inventory::Vm>& vm, Lattix::Ref<VmShutdownInfo>& out);
   void ProcessShutdownGuestResult(const Lattix::Ref<VmShutdownInfo>& info);
   void CheckVmGuestShutdown();

   Lattix::Ref<WorkQueue> _workQueue;
   Lattix::Ref<ClusterConfigCache> _clusterConfigCache;
   bool _isolated = false;
   bool _scheduled = false;
   std::unordered_map<std::string, int32_t> _datastoreMap;
   std::unordered_set<std::string> _pendingVms;
   std::unordered_map<std::string, Lattix::Ref<VmShutdownInfo>> _shutdownVms;
   // "LocalIsolationPolicy", rank 3.
   Lattix::Ref<YoxMutex> _lock;

protected:
   ~LocalIsolationPolicy() override;

   bool OnEnable() override;
   bool OnDisable() override;

private:
   // The body of HandleNetworkIsolation.
   void RunNetworkIsolation();
};

} // namespace Policies
} // namespace Ivex
