#pragma once

#include <cstdint>
#include <memory>

#include "agent/common/WorkQueue.h"
#include "agent/notifications/ClusterStateChange.h"
#include "agent/notifications/DumpStateChange.h"
#include "agent/notifications/Notification.h"
#include "agent/policies/ClusterConfigCache.h"
#include "agent/policies/GlobalPolicy.h"
#include "agent/policies/LocalDaktPolicy.h"
#include "agent/policies/LocalIsolationPolicy.h"
#include "agent/policies/LocalVmMonitoringPolicy.h"
#include "agent/policies/vmOperations/VmOperationsManager.h"
#include "common/YoxMutex.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

namespace Ivex {
namespace Policies {

// Owns the failure-response subsystem and switches its policies with the
// host's role: the global policy only as master, the three local ones in
// every role but Uninitialized. The work queue's post hook runs the pending
// work of the local, component-protection and global VM operations managers,
// in that order, after each batch.
class PolicyManager : public Notifications::NotificationHandler<Notifications::ClusterStateChange>,
                      public Notifications::NotificationHandler<Notifications::DumpStateChange>,
                      public Lattix::ObjectImpl {
public:
   // Every field null.
   PolicyManager();

   // Builds the subsystem; every policy stays DISABLED until the first role.
   void Initialize();

   // The first record's role switches the policies, global first; a role
   // outside the table is fatal. On the publishing thread, without `_lock`.
   void Handle(const Notifications::Notification<Notifications::ClusterStateChange>* notification) override;
   // Exactly one record with a writer, else fatal.
   void Handle(const Notifications::Notification<Notifications::DumpStateChange>* notification) override;
   // The subsystem's dump section, under `_lock`; "NULL" for a member not created.
   void Dump(Notifications::DumpStateChange* record, int32_t indentation);

   Lattix::Ref<WorkQueue> _workQueue;
   Lattix::Ref<LocalIsolationPolicy> _localIsolationPolicy;
   Lattix::Ref<LocalVmMonitoringPolicy> _localVmMonitoringPolicy;
   Lattix::Ref<LocalDaktPolicy> _localDaktPolicy;
   Lattix::Ref<GlobalPolicy> _globalPolicy;
   Lattix::Ref<VmOperations::VmOperationsManager> _globalVmOpManager;
   Lattix::Ref<VmOperations::VmOperationsManager> _localVmOpManager;
   Lattix::Ref<VmOperations::VmOperationsManager> _daktVmOpManager;
   Lattix::Ref<ClusterConfigCache> _clusterConfigCache;
   // "PolicyManager", rank 4.
   Lattix::Ref<YoxMutex> _lock;

protected:
   // Releases the fields in reverse order.
   ~PolicyManager() override;

private:
   struct PostHookTargets;

   // What the post hook reaches the managers through: weak links, so the
   // queue never keeps them.
   std::shared_ptr<PostHookTargets> _postHookTargets;
};

// The policies module initialiser: builds the process-wide manager.
bool InitModule();
// The process-wide manager; null before InitModule.
Lattix::Ref<PolicyManager> GetPolicyManager();

} // namespace Policies
} // namespace Ivex
