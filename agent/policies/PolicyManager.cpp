/*
 * Builds the failure-response policies with the work queue, configuration cache and VM operations
 * managers they share, and switches them when the host's cluster role changes. A role notification
 * picks a row of a table, which turns the global policy and the three local ones on or off. After
 * each batch of the queue a hook has the operations managers process their pending work, reaching
 * them through weak links. InitModule publishes a new manager before initializing it, so
 * GetPolicyManager can return one that has no policies yet.
 */
#include "agent/policies/PolicyManager.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "agent/interfaces/MsgConnection.h"
#include "agent/policies/DumpText.h"
#include "agent/policies/PolicyLog.h"
#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"
#include "lattix/main/WeakLink.h"

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using Ivex::Notifications::ClusterStateChange;
using Ivex::Notifications::DumpStateChange;
using Ivex::Notifications::Notification;
using Ivex::Policies::VmOperations::VmOperationsManager;

namespace Ivex {
namespace Policies {

namespace {

constexpr uint32_t kReservationResultMsgType = 29;

// What each role does to the global policy and to the three local ones.
struct RoleSwitch {
   const char* text;
   bool enableGlobal;
   bool enableLocal;
};

// By Notifications::ClusterState.
const RoleSwitch kRoleSwitches[] = {
   {"Transitioning to uninitialized (%1) and disabling global and local policies", false, false},
   {"Transitioning to startup (%1) and disabling global policy and enabling local policy", false, true},
   {"Transitioning to slave (%1) and disabling global policy and enabling local policy", false, true},
   {"Transitioning to master (%1) and enabling global and local policies", true, true},
   {"Transitioning to isolated master (%1) and disabling global policy and enabling local policy", false, true},
};

// The state is the row index, so a new role needs its row at the matching position. Five rows
// accept states 0 to 4.
constexpr int32_t kRoleCount = static_cast<int32_t>(sizeof kRoleSwitches / sizeof kRoleSwitches[0]);

// The answer of Enable or Disable is dropped, so a policy that refuses does not stop the switches
// after it.
void Switch(Policy* policy, bool enable)
{
   LATTIX_ASSERT(policy != nullptr);
   if (enable) {
      policy->Enable();
   } else {
      policy->Disable();
   }
}

// Guards only the reference in CurrentManager, not the manager's fields. It is never deleted, so
// it stays usable during static destruction.
std::mutex& ManagerLock()
{
   static std::mutex* lock = new std::mutex;
   return *lock;
}

// The process-wide manager; never destroyed.
Ref<PolicyManager>& CurrentManager()
{
   static Ref<PolicyManager>* current = new Ref<PolicyManager>();
   return *current;
}

void WriteLine(Lattix::Writer* writer, int32_t indentation, const char* name, const std::string& value)
{
   Lattix::FormatToWriter(writer, kDumpLine, Indent(indentation), name, value);
}

} // namespace

// What the queue's hook works on. The hook shares ownership of this object instead of capturing
// the PolicyManager, so it neither keeps the policy manager alive nor is left with a dangling
// pointer to it.
struct PolicyManager::PostHookTargets {
   std::mutex mutex;
   Ref<Lattix::WeakLink> local;
   Ref<Lattix::WeakLink> dakt;
   Ref<Lattix::WeakLink> global;

   void Set(VmOperationsManager* localManager, VmOperationsManager* daktManager, VmOperationsManager* globalManager)
   {
      std::lock_guard<std::mutex> guard(mutex);
      localManager->GetWeakLink(local);
      daktManager->GetWeakLink(dakt);
      globalManager->GetWeakLink(global);
   }

   // After each batch of the queue. A manager that was never created is
   // fatal; one already released (the policy manager going away) ends the run.
   void ProcessPendingWork()
   {
      // Copied under the mutex and used after it is released, so no manager does its work with the
      // mutex held.
      Ref<Lattix::WeakLink> links[3];
      {
         std::lock_guard<std::mutex> guard(mutex);
         links[0] = local;
         links[1] = dakt;
         links[2] = global;
      }
      for (const Ref<Lattix::WeakLink>& link : links) {
         LATTIX_ASSERT(link);
         Ref<VmOperationsManager> manager;
         // The strong reference keeps the manager alive through its call. A failure returns
         // instead of skipping: with the local manager gone, the other two are not processed
         // either.
         if (!link->GetStrongRef(manager)) {
            return;
         }
         manager->ProcessPendingWork();
      }
   }
};

PolicyManager::PolicyManager() : _postHookTargets(std::make_shared<PostHookTargets>()) {}

// Drops the manager's own references in a fixed order, the queue last. An object that something
// else still holds outlives its line: _localVmMonitoringPolicy has its own reference to
// _localVmOpManager, so that one lives at least until the policy goes.
PolicyManager::~PolicyManager()
{
   _lock = nullptr;
   _clusterConfigCache = nullptr;
   _daktVmOpManager = nullptr;
   _localVmOpManager = nullptr;
   _globalVmOpManager = nullptr;
   _globalPolicy = nullptr;
   _localDaktPolicy = nullptr;
   _localVmMonitoringPolicy = nullptr;
   _localIsolationPolicy = nullptr;
   _workQueue = nullptr;
}

void PolicyManager::Initialize()
{
   // Dump holds this lock while it calls the policies' dumps. LocalVmMonitoringPolicy has a lock
   // of its own with rank 3, so a changed rank must still suit that nesting.
   _lock = new YoxMutex("PolicyManager", 4);

   std::shared_ptr<PostHookTargets> targets = _postHookTargets;
   _workQueue = new WorkQueue("PolicyManager", [targets]() { targets->ProcessPendingWork(); });

   _globalVmOpManager = new VmOperationsManager(_workQueue);
   _localVmOpManager = new VmOperationsManager(_workQueue);
   _daktVmOpManager = new VmOperationsManager(_workQueue);
   // Must happen before the queue starts, because the hook asserts that the three links are set.
   targets->Set(_localVmOpManager.Get(), _daktVmOpManager.Get(), _globalVmOpManager.Get());

   // The callback captures this local reference, not `this`, so the operations manager stays alive
   // as long as the callback does.
   Ref<VmOperationsManager> daktVmOpManager = _daktVmOpManager;
   RegisterMsgTypeListener(kReservationResultMsgType,
                           [daktVmOpManager](MsgConnection* connection, MsgLib::Msg* message) {
                              daktVmOpManager->HandleReservationResultMsg(connection, message);
                           });

   _clusterConfigCache = new ClusterConfigCache(_workQueue);
   _localIsolationPolicy = new LocalIsolationPolicy(_workQueue, _clusterConfigCache);
   _localVmMonitoringPolicy = new LocalVmMonitoringPolicy(_workQueue, _localVmOpManager, _clusterConfigCache);
   _localDaktPolicy = CreateLocalDaktPolicy(_workQueue, _daktVmOpManager, _clusterConfigCache);
   _globalPolicy = new GlobalPolicy(_workQueue, _globalVmOpManager, _clusterConfigCache);

   _clusterConfigCache->Start();
   _localVmMonitoringPolicy->Start();
   _localDaktPolicy->Start();
   // Started after everything that posts to it has been built, so the work finds its managers and
   // policies in place.
   _workQueue->Start();

   // Added last: a role change handled any earlier would find null policies and fail the assertion
   // in Switch.
   Notification<ClusterStateChange>::AddListener(this);
   Notification<DumpStateChange>::AddListener(this);
}

void PolicyManager::Handle(const Notification<ClusterStateChange>* notification)
{
   // An empty list throws std::out_of_range.
   Ref<ClusterStateChange> change = notification->changes.at(0);
   // Only the first change of the notification is read.
   LATTIX_ASSERT(change);
   const int32_t state = change->state;
   if (state < 0 || state >= kRoleCount) {
      // Logged before the assertion so that the bad value reaches the log.
      PolicyLog(LOG_ERROR, "Received unknown cluster state value: (%1)", state);
      LATTIX_ASSERT(state >= 0 && state < kRoleCount);
   }
   const RoleSwitch& role = kRoleSwitches[state];
   PolicyLog(LOG_TRIVIA, role.text, state);
   // Policies already in the wanted state ignore the call. Going from slave (2) to master (3) runs
   // only the global policy's OnEnable if the local ones are enabled already; going back runs only
   // its OnDisable.
   Switch(_globalPolicy.Get(), role.enableGlobal);
   Switch(_localIsolationPolicy.Get(), role.enableLocal);
   Switch(_localVmMonitoringPolicy.Get(), role.enableLocal);
   Switch(_localDaktPolicy.Get(), role.enableLocal);

   LATTIX_ASSERT(_daktVmOpManager);
   // Told of every valid state, after the policies have been switched and even if none of them
   // changed.
   _daktVmOpManager->HandleClusterStateChange(state);
}

void PolicyManager::Handle(const Notification<DumpStateChange>* notification)
{
   DumpStateChange* record = notification->GetChange();
   LATTIX_ASSERT(record != nullptr);
   LATTIX_ASSERT(record->writer != nullptr);
   // Holds a reference to the writer until the dump ends, since Dump passes it on as a plain
   // pointer.
   Ref<Lattix::Writer> writer(record->writer);
   Dump(record, 0);
}

void PolicyManager::Dump(DumpStateChange* record, int32_t indentation)
{
   Lattix::Writer* writer = record->writer;
   // A manager whose Initialize has not run has no lock yet, and nothing else.
   std::unique_ptr<YoxMutex::ScopedLock> hold;
   if (_lock) {
      hold.reset(new YoxMutex::ScopedLock(_lock.Get()));
   }
   // Called with indentation 0, the object line is at 4, its members at 8 and their own dumps at
   // 12.
   const int32_t members = indentation + 8;
   const int32_t nested = indentation + 12;
   WriteLine(writer, indentation, "\nMODULE", "Policy Management");
   WriteLine(writer, indentation + 4, "PolicyManager", "(object)");

   const std::pair<const char*, Policy*> policies[] = {
      {"_localIsolationPolicy", _localIsolationPolicy.Get()},
      {"_localVmMonitoringPolicy", _localVmMonitoringPolicy.Get()},
      {"_localDaktPolicy", _localDaktPolicy.Get()},
      {"_globalPolicy", _globalPolicy.Get()},
   };
   for (const auto& policy : policies) {
      WriteLine(writer, members, policy.first, AddressText(policy.second));
      if (policy.second != nullptr) {
         policy.second->Dump(writer, nested);
      }
   }

   WriteLine(writer, members, "_workQueue", AddressText(_workQueue.Get()));
   if (_workQueue) {
      _workQueue->Dump(writer, nested);
   }

   const std::pair<const char*, VmOperationsManager*> managers[] = {
      {"_globalVmOpManager", _globalVmOpManager.Get()},
      {"_localVmOpManager", _localVmOpManager.Get()},
   };
   for (const auto& manager : managers) {
      WriteLine(writer, members, manager.first, AddressText(manager.second));
      if (manager.second != nullptr) {
         manager.second->Dump(writer, nested);
      }
   }

   WriteLine(writer, indentation, "\nEND MODULE", "Policy Management");
}

bool InitModule()
{
   GetPolicyLogger();
   PolicyLog(LOG_VERBOSE, "Setting up the policy manager subsystem");
   Ref<PolicyManager> manager(new PolicyManager());
   Ref<PolicyManager> previous;
   {
      std::lock_guard<std::mutex> guard(ManagerLock());
      // Kept in a local so that the old manager's destructor, if this was the last reference, runs
      // after the mutex is released.
      previous = CurrentManager();
      CurrentManager() = manager;
   }
   // Gives up the old manager before the new one registers its listeners.
   previous = nullptr;
   manager->Initialize();
   return true;
}

// Null until InitModule has run. The returned reference keeps its manager alive even if a later
// InitModule replaces it.
Ref<PolicyManager> GetPolicyManager()
{
   std::lock_guard<std::mutex> guard(ManagerLock());
   return CurrentManager();
}

} // namespace Policies
} // namespace Ivex
