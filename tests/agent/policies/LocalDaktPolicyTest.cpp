// Component protection of the local VMs: the policy on the real notification
// bus, inventory, cluster configuration cache and VM operations manager, over
// the host-layer stand-in, on the test clock.

#include "agent/policies/LocalDaktPolicy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/cluster/VmMetadataUtils.h"
#include "agent/dakt/DaktVmReservationManagerImpl.h"
#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/notifications/ClusterConfigChange.h"
#include "agent/notifications/ClusterStateChange.h"
#include "agent/notifications/CompatListChange.h"
#include "agent/notifications/DsStateChange.h"
#include "agent/notifications/HostAgentCnxChange.h"
#include "agent/notifications/Notification.h"
#include "agent/notifications/VmReservationRequest.h"
#include "agent/notifications/VmStateChange.h"
#include "agent/interfaces/PlacementManager.h"
#include "agent/policies/ClusterConfigCache.h"
#include "agent/interfaces/DaktReservationReceiver.h"
#include "agent/policies/DumpText.h"
#include "agent/policies/PolicyFeatures.h"
#include "agent/policies/PolicyLog.h"
#include "agent/policies/vmOperations/ComponentStates.h"
#include "agent/policies/vmOperations/VmOperationsManager.h"
#include "common/ClusterConfigValues.h"
#include "lattix/main/Ref.h"
#include "lattix/main/StringWriter.h"
#include "plexo/schema/Pandl/ivex.h"
#include "plexo/schema/Pandl/zeb.cluster.h"
#include "plexo/schema/Pandl/zeb.event.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/Primitive.h"
#include "tests/agent/execution/ExecutionHostFixture.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/execution/RecordingPlacement.h"
#include "tests/support/standin/hal/FakeHost.h"
#include "tests/support/standin/hal/StandinChangeApplier.h"

namespace {

namespace Inv = Ivex::Inventory;
namespace Notifications = Ivex::Notifications;
namespace Op = OvoStandin::Hal::Op;
using Ivex::Cluster::VmMetadataUtils::QuickDictionary;
using Ivex::Policies::LocalDaktPolicy;
using Ivex::Policies::VmOperations::MonitorComponentState;
using Ivex::Policies::VmOperations::Storage;
using Ivex::Policies::VmOperations::TerminateState;
using Ivex::Policies::VmOperations::VmOperationsManager;
using Lattix::Ref;
using OvoStandin::Hal::InjectedFault;
using OvoTest::Execution::kTaskDelay;
using Settings = Zeb::Cluster::VmComponentProtectionSettings;

constexpr int64_t kSecond = 1000000;
// No entry for the VM in the operation table, or one without a storage state.
constexpr int32_t kNoState = -1;
constexpr int32_t kAccessible = 2;
constexpr int32_t kApdStart = 3;
constexpr int32_t kApdTimeout = 4;
constexpr int32_t kApdCleared = 5;
constexpr int32_t kPdl = 6;
constexpr const char* kEventPrefix = "com.quandrel.dw.HA.";
constexpr const char* kGhostOption = "LODEX.AutoTerminateGhostVm";
constexpr const char* kOwnHostId = "host-own";

std::string VmPath(const std::string& datastore, const std::string& name)
{
   return "/ulmo/volumes/" + datastore + "/" + name + "/" + name + ".cfg";
}

Ref<Settings> Dakt(const std::string& apd, const std::string& pdl, int32_t delay, const std::string& apdCleared)
{
   Ref<Settings> settings(Settings::Create());
   settings->SetVmStorageProtectionForAPD(apd);
   settings->SetVmStorageProtectionForPDL(pdl);
   settings->SetVmTerminateDelayForAPDSec(delay);
   settings->SetVmReactionOnAPDCleared(apdCleared);
   return settings;
}

// A cluster configuration with failover and host monitoring on, component
// protection on or off, cluster defaults and per-VM settings.
struct Config {
   bool protection = true;
   Ref<Settings> defaults = Dakt("restartConservative", "restartAggressive", 60, "none");
   std::map<std::string, Ref<Settings>> perVm;

   Ref<Notifications::ClusterConfigChange> Change() const
   {
      Ref<Ivex::ConfigInfoEx> config(Ivex::ConfigInfoEx::Create());
      Ref<Zeb::Cluster::QavConfigInfo> qav(Zeb::Cluster::QavConfigInfo::Create());
      qav->SetEnabled(true);
      qav->SetHostMonitoring("enabled");
      qav->SetVmComponentProtecting(protection ? "enabled" : "disabled");
      Ref<Zeb::Cluster::QavVmSettings> clusterDefaults(Zeb::Cluster::QavVmSettings::Create());
      clusterDefaults->SetRestartPriority("medium");
      clusterDefaults->SetVmComponentProtectionSettings(static_cast<Settings*>(defaults->Clone()));
      qav->SetDefaultVmSettings(clusterDefaults.Get());
      config->SetQavConfig(qav.Get());
      Ref<Plexo::DataArray<Zeb::Cluster::QavVmConfigInfo>> entries(Zeb::Cluster::QavVmConfigInfo::CreateArray());
      for (const auto& entry : perVm) {
         Ref<Zeb::Cluster::QavVmSettings> settings(Zeb::Cluster::QavVmSettings::Create());
         settings->SetVmComponentProtectionSettings(static_cast<Settings*>(entry.second->Clone()));
         Ref<Ivex::QavVmConfigInfo> vm(Ivex::QavVmConfigInfo::Create());
         vm->SetCfgFilePath(entry.first);
         vm->SetQavSettings(settings.Get());
         entries->Append(vm.Get());
      }
      config->SetQavVmConfig(entries.Get());
      Ref<Notifications::ClusterConfigChange> change(new Notifications::ClusterConfigChange);
      change->config = config;
      std::map<std::string, std::string> rejected;
      Ivex::Cluster::BuildClusterConfigValues(config.Get(), change->values, rejected);
      return change;
   }
};

Ref<Inv::DictionaryEntries> Entries(const std::vector<std::string>& names)
{
   Ref<Inv::DictionaryEntries> array(Inv::DictionaryEntries::Create());
   for (size_t index = 0; index < names.size(); ++index) {
      Ref<Ivex::DictionaryEntry> element(Ivex::DictionaryEntry::Create());
      element->SetIndex(static_cast<int32_t>(index));
      element->SetName(names[index]);
      array->Append(element.Get());
   }
   return array;
}

// A listener of the bus that the test can wait on.
template <class T>
class WaitingListener : public Notifications::NotificationHandler<T>, public Lattix::ObjectImpl {
public:
   void Handle(const Notifications::Notification<T>* notification) override
   {
      {
         std::lock_guard<std::mutex> guard(lock_);
         for (const Ref<T>& change : notification->changes) {
            seen_.push_back(change);
         }
      }
      changed_.notify_all();
   }
   bool WaitFor(size_t count)
   {
      std::unique_lock<std::mutex> guard(lock_);
      return changed_.wait_for(guard, std::chrono::seconds(30), [&] { return seen_.size() >= count; });
   }
   std::vector<Ref<T>> Seen()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return seen_;
   }

private:
   std::mutex lock_;
   std::condition_variable changed_;
   std::vector<Ref<T>> seen_;
};

// Records what reaches placement and lets the test wait for it.
class WaitingPlacement : public OvoTest::RecordingPlacement {
public:
   void AddVmsToPlace(const VmTypes& vms) override
   {
      RecordingPlacement::AddVmsToPlace(vms);
      // Taken after the record: a waiter between its check and its wait
      // cannot miss the notification.
      std::lock_guard<std::mutex> guard(waitLock_);
      changed_.notify_all();
   }
   bool WaitForPlaced(size_t count)
   {
      std::unique_lock<std::mutex> guard(waitLock_);
      return changed_.wait_for(guard, std::chrono::seconds(30), [&] { return Placed().size() >= count; });
   }

private:
   std::mutex waitLock_;
   std::condition_variable changed_;
};

// The policy with its own work queue, VM operations manager and cache, on a
// real inventory of this host. The queue's post hook runs the pending work
// only where the fixture asks for it, so that the table shows the states the
// policy asked for.
class LocalDaktPolicyTest : public OvoTest::Execution::ExecutionHostFixture {
protected:
   void SetUp() override
   {
      ExecutionHostFixture::SetUp();
      manager_->updateQueue->Start(true);
      waitingPlacement_ = new WaitingPlacement();
      Ivex::Placement::SetPlacementManager(waitingPlacement_);
      std::shared_ptr<HookTarget> target = hookTarget_;
      queue_ = new Ivex::WorkQueue("PolicyManager", [target] { target->Run(); });
      vmOps_ = new VmOperationsManager(queue_);
      if (runsPendingWork_) {
         hookTarget_->Set(vmOps_);
      }
      cache_ = new Ivex::Policies::ClusterConfigCache(queue_);
      policy_ = Ivex::Policies::CreateLocalDaktPolicy(queue_, vmOps_, cache_);
      cache_->Start();
      policy_->Start();
      queue_->Start(true);
   }

   void TearDown() override
   {
      if (!policy_) {
         ExecutionHostFixture::TearDown();
         return;
      }
      if (policy_->IsEnabled()) {
         policy_->Disable();
      }
      DrainPolicy();
      Notifications::Notification<Notifications::ClusterConfigChange>::RemoveListener(policy_.Get());
      cache_->Stop();
      queue_->Stop(false);
      // A hook that is running ends before the fixture goes.
      hookTarget_->Set(Ref<VmOperationsManager>());
      Ivex::Policies::SetDaktReservationReceiver(nullptr);
      Ivex::Policies::OverrideLodexComponentProtection(std::nullopt);
      ExecutionHostFixture::TearDown();
   }

   // Every item queued so far has run, and the post hook after it.
   void DrainPolicy()
   {
      for (int32_t round = 0; round < 2; ++round) {
         auto done = std::make_shared<std::promise<void>>();
         std::future<void> reached = done->get_future();
         queue_->Enqueue([done] { done->set_value(); });
         ASSERT_EQ(std::future_status::ready, reached.wait_for(std::chrono::seconds(30)))
            << "the policy queue did not reach the marker";
      }
   }

   template <class T>
   void Publish(const Ref<T>& change)
   {
      Ref<Notifications::Notification<T>> notification(new Notifications::Notification<T>(change));
      notification->Dispatch();
   }

   void Configure(const Config& config)
   {
      Publish(config.Change());
      DrainPolicy();
   }

   void EnableWith(const Config& config)
   {
      Configure(config);
      ASSERT_TRUE(policy_->Enable());
      DrainPolicy();
   }

   // A datastore of the local host in the inventory, with the state its
   // datastore monitor reports: reachable, or not with the host agent's
   // reason (the inventory keeps it in auxText). Its managed-object id.
   std::string AddLocalDatastore(const std::string& name, int32_t type = Inv::DATASTORE_TYPE_NFS,
                                 bool accessible = true, const std::optional<std::string>& reason = std::nullopt)
   {
      Ref<Inv::Datastore> record(new Inv::Datastore("/ulmo/volumes/" + name));
      record->moId = "mo-" + name;
      record->datastoreType = type;
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      Inv::DatastoreList records{record};
      manager_->AddDatastoreToHost(records, Inv::kLocalHostKey);
      Ref<Inv::Datastore> live = manager_->LookupDatastore(record->id);
      if (accessible) {
         live->accessibleHosts.insert(Inv::kLocalHostKey);
      }
      live->auxText = reason;
      moIds_[name] = record->moId;
      return record->moId;
   }

   void SetDatastoreState(const std::string& name, bool accessible, const std::optional<std::string>& reason)
   {
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      Ref<Inv::Datastore> live = manager_->LookupDatastore("/ulmo/volumes/" + name);
      ASSERT_TRUE(live) << name;
      if (accessible) {
         live->accessibleHosts.insert(Inv::kLocalHostKey);
      } else {
         live->accessibleHosts.erase(Inv::kLocalHostKey);
      }
      live->auxText = reason;
   }

   void RemoveLocalDatastore(const std::string& name)
   {
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      manager_->RemoveDatastoreFromHost("/ulmo/volumes/" + name, Inv::kLocalHostKey);
      ASSERT_FALSE(manager_->LookupDatastore("/ulmo/volumes/" + name)) << name;
   }

   // A VM powered on here, using the datastores (the first holds its files);
   // protected ones are in the cluster's compatibility dictionary.
   std::string AddRunningVm(const std::string& name, const std::vector<std::string>& datastores, bool protect = true,
                            const std::string& moId = std::string())
   {
      const std::string vmId = VmPath(datastores.front(), name);
      Ref<Inv::Vm> vm = AddVm(vmId, {Inv::kLocalHostKey});
      {
         YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
         if (!moId.empty()) {
            vm->hostMoIds[Inv::kLocalHostKey] = moId;
         }
         vm->moId = vm->hostMoIds[Inv::kLocalHostKey];
         vm->powerState = Inv::POWERED_ON;
         vm->localPowerState = Inv::POWERED_ON;
         vm->datastoresInUse = std::make_shared<Inv::Vm::DatastoresInUse>();
         for (const std::string& datastore : datastores) {
            (*vm->datastoresInUse)[std::make_shared<Ivex::StringKey>(moIds_.at(datastore))] = false;
         }
      }
      if (protect) {
         Protect(vmId);
      }
      return vmId;
   }

   // The VM joins the compatibility dictionary; the inventory tells the bus.
   void Protect(const std::string& vmId)
   {
      protected_.push_back(vmId);
      Ref<Ivex::HostVmDictionary> dictionary(Ivex::HostVmDictionary::Create());
      dictionary->SetHosts(Entries({kOwnHostId}).Get());
      dictionary->SetVms(Entries(protected_).Get());
      Ref<Ivex::VmCompatMatrix> matrix(Ivex::VmCompatMatrix::Create());
      matrix->SetRestartCompat(Plexo::DataArray<Ivex::VmCompatibility>::Create());
      matrix->SetGlissenCompat(Plexo::DataArray<Ivex::VmCompatibility>::Create());
      manager_->SetVmCompatMatrix(matrix, new QuickDictionary(dictionary.Get()));
      Drain();
   }

   void SetLocalPowerState(const std::string& vmId, std::optional<int32_t> state)
   {
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      manager_->vms.at(vmId)->localPowerState = state;
   }

   void PublishPowerChange(const std::string& vmId, int32_t state, const std::string& host = std::string())
   {
      Ref<Notifications::VmStateChange> change(new Notifications::VmStateChange(vmId, host));
      change->pwrState = state;
      Publish(change);
      DrainPolicy();
   }

   // What the datastore monitor publishes after applying an accessibility
   // change of the local host.
   void PublishDatastoreChange(const std::string& name, int32_t type, std::optional<bool> accessible,
                               const std::string& reporter = std::string(), bool withMoId = true)
   {
      Ref<Notifications::DsStateChange> change(
         new Notifications::DsStateChange("/ulmo/volumes/" + name, type, Inv::DATASTORE_TYPE_NFS));
      if (withMoId) {
         change->kelpdMoId = moIds_.at(name);
      }
      change->accessible = accessible;
      change->mountHost = reporter;
      Publish(change);
      DrainPolicy();
   }

   // The storage state of the VM in the operation table.
   int32_t TableState(const std::string& vmId)
   {
      YoxMutex::ScopedLock hold(vmOps_->_lock.Get());
      auto found = vmOps_->_vmOpTable->_table.find(vmId);
      if (found == vmOps_->_vmOpTable->_table.end()) {
         return kNoState;
      }
      MonitorComponentState* health = dynamic_cast<MonitorComponentState*>(found->second.Get());
      if (auto* terminate = dynamic_cast<TerminateState*>(found->second.Get())) {
         health = terminate->healthState.Get();
      }
      if (health == nullptr || health->componentStates.count(Storage) == 0) {
         return kNoState;
      }
      return health->componentStates.at(Storage);
   }

   // The states asked for the VM since the log's mark, in order.
   static std::vector<int32_t> Requested(const std::string& log, const std::string& vmId)
   {
      std::vector<int32_t> states;
      const std::string marker = "Request monitoring for VM " + vmId + " with state ";
      for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
         states.push_back(log[at + marker.size()] - '0');
      }
      return states;
   }

   // The VM's events since the mark: the type id after its prefix and its
   // string arguments, "DaktStorageFailureDetectedForVm failureType=pdl".
   std::vector<std::string> EventsOf(const std::string& vmId, size_t since)
   {
      std::vector<std::string> texts;
      const std::vector<OvoTest::RecordingEventManager::Posted> posted = events_->GetPosted();
      for (size_t index = since; index < posted.size(); ++index) {
         if (posted[index].vmId != vmId) {
            continue;
         }
         std::string text = posted[index].typeId;
         if (text.compare(0, std::string(kEventPrefix).size(), kEventPrefix) == 0) {
            text.erase(0, std::string(kEventPrefix).size());
         }
         auto* extended = dynamic_cast<Zeb::Event::EventEx*>(posted[index].event.Get());
         for (int32_t at = 0; extended != nullptr && extended->GetArguments() != nullptr &&
                              at < extended->GetArguments()->GetLength();
              ++at) {
            const Plexo::KeyAnyValue* argument = extended->GetArguments()->GetAt(at);
            auto* value = dynamic_cast<Plexo::Primitive<std::string>*>(argument->GetValue());
            text += " " + argument->GetKey() + "=" + (value != nullptr ? value->GetValue() : std::string("?"));
         }
         texts.push_back(text);
      }
      return texts;
   }

   // What the queue's post hook runs: the manager's pending work, or nothing.
   class HookTarget {
   public:
      void Set(const Ref<VmOperationsManager>& manager)
      {
         std::lock_guard<std::mutex> guard(lock_);
         manager_ = manager;
      }
      void Run()
      {
         std::lock_guard<std::mutex> guard(lock_);
         if (manager_) {
            manager_->ProcessPendingWork();
         }
      }

   private:
      std::mutex lock_;
      Ref<VmOperationsManager> manager_;
   };

   OvoTest::RaisedLogLevel level_{Ivex::Policies::GetPolicyLogger(), Lattix::Service::LOG_TRIVIA};
   bool runsPendingWork_ = false;
   std::shared_ptr<HookTarget> hookTarget_ = std::make_shared<HookTarget>();
   Ref<WaitingPlacement> waitingPlacement_;
   Ref<Ivex::WorkQueue> queue_;
   Ref<VmOperationsManager> vmOps_;
   Ref<Ivex::Policies::ClusterConfigCache> cache_;
   Ref<LocalDaktPolicy> policy_;
   std::map<std::string, std::string> moIds_;
   std::vector<std::string> protected_;
};

// Each row: a powered-on, protected VM on its datastores, evaluated with them
// as the row puts them (at once, or healthy first and failing afterwards),
// then one change; the states the policy asks for, the storage state the
// operation table holds, and the VM's events.
TEST_F(LocalDaktPolicyTest, StorageChangesBecomeComponentStatesAndEvents)
{
   struct Store {
      int32_t type;
      bool accessible;
      std::optional<std::string> reason;
   };
   enum Change {
      PowerOn,
      LocalUpdate,
      RemoteUpdate,
      LockedType,
      WithoutMoId,
      GoneFromInventory,
      BackAccessible,
      PowerOff,
      RemotePowerOn,
      NoPowerNorDatastores,
   };
   struct Case {
      const char* name;
      std::vector<Store> stores;
      // Null: the cluster defaults (APD conservative after 60 s, PDL aggressive).
      Ref<Settings> settings;
      // The stores fail only after the VM was evaluated with all of them healthy.
      bool failLater;
      Change change;
      std::vector<int32_t> requested;
      int32_t table;
      std::vector<std::string> events;
   };
   const int32_t nfs = Inv::DATASTORE_TYPE_NFS;
   const std::string apdTimeout = "AllPathsDown_Timeout";
   const std::string pdl = "PermanentDeviceLoss";
   const std::string detectedApd = "DaktStorageFailureDetectedForVm failureType=apdTimeout";
   const std::string detectedPdl = "DaktStorageFailureDetectedForVm failureType=pdl";
   const std::string notTerminated = "DaktNotTerminateVmWithInaccessibleDatastore reason=terminateNotEnabled";
   const Case cases[] = {
      {"APD timeout on one datastore and PDL on the other", {{nfs, false, apdTimeout}, {nfs, false, pdl}}, nullptr,
       false, PowerOn, {kApdTimeout, kPdl}, kPdl, {detectedApd, detectedPdl}},
      {"APD start on one datastore, the other accessible", {{nfs, false, std::string("AllPathsDown_Start")}, {nfs, true, {}}},
       nullptr, false, PowerOn, {}, kNoState, {}},
      {"the same when its datastore changes", {{nfs, false, std::string("AllPathsDown_Start")}, {nfs, true, {}}},
       nullptr, true, LocalUpdate, {kAccessible}, kNoState, {}},
      {"an Obol datastore with a PDL reason", {{Inv::DATASTORE_TYPE_OBOL, false, pdl}}, nullptr, true, LocalUpdate,
       {kAccessible}, kNoState, {}},
      {"an unknown reason counts as accessible", {{nfs, false, std::string("Flooded")}}, nullptr, true, LocalUpdate,
       {kAccessible}, kNoState, {}},
      {"no reason counts as accessible", {{nfs, false, {}}}, nullptr, true, LocalUpdate, {kAccessible}, kNoState, {}},
      {"PDL of a datastore the VM uses", {{nfs, false, pdl}}, nullptr, true, LocalUpdate, {kPdl}, kPdl, {detectedPdl}},
      {"inaccessible and gone from the inventory", {{nfs, true, {}}}, nullptr, true, GoneFromInventory, {kApdTimeout},
       kApdTimeout, {detectedApd}},
      {"back after an APD timeout", {{nfs, false, apdTimeout}}, nullptr, false, BackAccessible, {kAccessible},
       kApdCleared, {}},
      {"PDL disabled and PDL terminate off", {{nfs, false, pdl}}, Dakt("restartConservative", "disabled", 60, "none"),
       true, LocalUpdate, {kPdl}, kNoState, {notTerminated}},
      {"APD warning with a reset when it clears", {{nfs, false, apdTimeout}}, Dakt("warning", "warning", 60, "reset"),
       false, PowerOn, {kApdTimeout}, kApdTimeout, {detectedApd}},
      {"APD warning without a reset", {{nfs, false, apdTimeout}}, Dakt("warning", "warning", 60, "none"), false,
       PowerOn, {kApdTimeout}, kNoState, {detectedApd, notTerminated}},
      {"a datastore change another host reported", {{nfs, false, pdl}}, nullptr, true, RemoteUpdate, {}, kNoState, {}},
      {"a lock state change", {{nfs, false, pdl}}, nullptr, true, LockedType, {}, kNoState, {}},
      {"a datastore change without kelpdMoId", {{nfs, false, pdl}}, nullptr, true, WithoutMoId, {}, kNoState, {}},
      {"powered off after a PDL", {{nfs, false, pdl}}, nullptr, false, PowerOff, {}, 0, {}},
      {"a VM change another host reported", {{nfs, false, pdl}}, nullptr, true, RemotePowerOn, {}, kNoState, {}},
      {"a VM change without power state or datastores", {{nfs, false, pdl}}, nullptr, true, NoPowerNorDatastores, {},
       kNoState, {}},
   };

   // The VMs' own settings are the configuration's.
   Config config;
   for (size_t row = 0; row < sizeof cases / sizeof cases[0]; ++row) {
      if (cases[row].settings) {
         config.perVm[VmPath("row" + std::to_string(row) + "-0", "vm")] = cases[row].settings;
      }
   }
   EnableWith(config);

   for (size_t row = 0; row < sizeof cases / sizeof cases[0]; ++row) {
      const Case& c = cases[row];
      SCOPED_TRACE(c.name);
      std::vector<std::string> names;
      for (size_t index = 0; index < c.stores.size(); ++index) {
         const Store& store = c.stores[index];
         names.push_back("row" + std::to_string(row) + "-" + std::to_string(index));
         if (c.failLater) {
            AddLocalDatastore(names.back(), store.type);
         } else {
            AddLocalDatastore(names.back(), store.type, store.accessible, store.reason);
         }
      }
      const std::string vmId = AddRunningVm("vm", names);
      if (c.failLater || c.change != PowerOn) {
         PublishPowerChange(vmId, Inv::POWERED_ON);
      }
      if (c.failLater) {
         for (size_t index = 0; index < c.stores.size(); ++index) {
            SetDatastoreState(names[index], c.stores[index].accessible, c.stores[index].reason);
         }
      }

      OvoTest::CapturedLog log;
      const size_t eventMark = events_->GetPosted().size();
      switch (c.change) {
      case PowerOn:
         PublishPowerChange(vmId, Inv::POWERED_ON);
         break;
      case LocalUpdate:
         PublishDatastoreChange(names[0], Notifications::DsStateChange::AccessibilityUpdate, false);
         break;
      case RemoteUpdate:
         PublishDatastoreChange(names[0], Notifications::DsStateChange::AccessibilityUpdate, false, "host-2");
         break;
      case LockedType:
         for (int32_t type = Notifications::DsStateChange::Locked; type <= Notifications::DsStateChange::LockedError;
              ++type) {
            PublishDatastoreChange(names[0], type, false);
         }
         break;
      case WithoutMoId:
         PublishDatastoreChange(names[0], Notifications::DsStateChange::AccessibilityUpdate, false, "", false);
         break;
      case GoneFromInventory:
         RemoveLocalDatastore(names[0]);
         PublishDatastoreChange(names[0], Notifications::DsStateChange::AccessibilityUpdate, false);
         break;
      case BackAccessible:
         SetDatastoreState(names[0], true, std::nullopt);
         PublishDatastoreChange(names[0], Notifications::DsStateChange::AccessibilityUpdate, true);
         break;
      case PowerOff:
         SetLocalPowerState(vmId, Inv::POWERED_OFF);
         PublishPowerChange(vmId, Inv::POWERED_OFF);
         break;
      case RemotePowerOn:
         PublishPowerChange(vmId, Inv::POWERED_ON, "host-2");
         break;
      case NoPowerNorDatastores:
         Publish(Ref<Notifications::VmStateChange>(new Notifications::VmStateChange(vmId)));
         DrainPolicy();
         break;
      }

      EXPECT_EQ(c.requested, Requested(log.Text(), vmId));
      EXPECT_EQ(c.table, TableState(vmId));
      EXPECT_EQ(c.events, EventsOf(vmId, eventMark));
   }
}

// A datastore reported inaccessible (an NFS datastore's change carries
// "accessible" false and no Lodex mark) is remembered; when it is back the
// cleared event names the VMs that recovered, and only then.
TEST_F(LocalDaktPolicyTest, ADatastoreBackFromFailurePostsTheClearedEventOnce)
{
   EnableWith(Config());
   AddLocalDatastore("ds-a");
   const std::string vmId = AddRunningVm("vm", {"ds-a"});
   PublishPowerChange(vmId, Inv::POWERED_ON);

   SetDatastoreState("ds-a", false, std::string("AllPathsDown_Timeout"));
   PublishDatastoreChange("ds-a", Notifications::DsStateChange::AccessibilityUpdate, false);
   EXPECT_EQ(kApdTimeout, TableState(vmId));
   EXPECT_EQ(1u, policy_->_inaccessibleDs.count("mo-ds-a"));
   EXPECT_EQ(0u, events_->Count("com.quandrel.dw.HA.DaktStorageFailureCleared"));

   SetDatastoreState("ds-a", true, std::nullopt);
   PublishDatastoreChange("ds-a", Notifications::DsStateChange::AccessibilityUpdate, true);
   EXPECT_EQ(kApdCleared, TableState(vmId));
   ASSERT_EQ(1u, events_->Count("com.quandrel.dw.HA.DaktStorageFailureCleared"));
   for (const OvoTest::RecordingEventManager::Posted& posted : events_->GetPosted()) {
      if (posted.typeId != "com.quandrel.dw.HA.DaktStorageFailureCleared") {
         continue;
      }
      auto* event = dynamic_cast<Zeb::Event::EventEx*>(posted.event.Get());
      ASSERT_NE(nullptr, event);
      ASSERT_EQ(1, event->GetArguments()->GetLength());
      auto* vms = dynamic_cast<Plexo::Array<std::string>*>(event->GetArguments()->GetAt(0)->GetValue());
      ASSERT_NE(nullptr, vms);
      EXPECT_EQ(std::vector<std::string>{vmId}, vms->GetElements());
   }

   // Accessible again and again: nothing more to clear.
   PublishDatastoreChange("ds-a", Notifications::DsStateChange::AccessibilityUpdate, true);
   EXPECT_EQ(1u, events_->Count("com.quandrel.dw.HA.DaktStorageFailureCleared"));
   EXPECT_TRUE(policy_->_inaccessibleDs.empty());
}

// A powered-on VM outside the compatibility dictionary waits in
// _unprotectedVms; the compatibility changes re-evaluate it, and once it is
// protected its storage failure is handled.
TEST_F(LocalDaktPolicyTest, AnUnprotectedVmWaitsForTheCompatibilityList)
{
   EnableWith(Config());
   AddLocalDatastore("ds-u", Inv::DATASTORE_TYPE_NFS, false, std::string("AllPathsDown_Timeout"));
   const std::string vmId = AddRunningVm("vm", {"ds-u"}, false);
   OvoTest::CapturedLog log;
   PublishPowerChange(vmId, Inv::POWERED_ON);
   EXPECT_EQ(std::set<std::string>{vmId}, policy_->_unprotectedVms);
   EXPECT_TRUE(Requested(log.Text(), vmId).empty());

   // Another VM joins the dictionary: this one is looked at again and stays.
   AddLocalDatastore("ds-other");
   AddRunningVm("other", {"ds-other"});
   DrainPolicy();
   EXPECT_NE(std::string::npos, log.Text().find("Process 1 unprotected VMs"));
   EXPECT_EQ(std::set<std::string>{vmId}, policy_->_unprotectedVms);
   EXPECT_TRUE(Requested(log.Text(), vmId).empty());

   Protect(vmId);
   DrainPolicy();
   EXPECT_TRUE(policy_->_unprotectedVms.empty());
   EXPECT_EQ(std::vector<int32_t>{kApdTimeout}, Requested(log.Text(), vmId));
   EXPECT_EQ(kApdTimeout, TableState(vmId));
}

// Protection switched on evaluates every local VM; off, every VM of the table
// is Unmonitored and VM changes are no longer heard.
TEST_F(LocalDaktPolicyTest, SwitchingProtectionEvaluatesOrReleasesEveryVm)
{
   Config off;
   off.protection = false;
   EnableWith(off);
   AddLocalDatastore("ds-p", Inv::DATASTORE_TYPE_NFS, false, std::string("PermanentDeviceLoss"));
   AddLocalDatastore("ds-q");
   const std::string failing = AddRunningVm("failing", {"ds-p"});
   const std::string healthy = AddRunningVm("healthy", {"ds-q"});
   PublishPowerChange(failing, Inv::POWERED_ON);
   EXPECT_EQ(kNoState, TableState(failing));

   OvoTest::CapturedLog log;
   Configure(Config());
   EXPECT_EQ(std::vector<int32_t>{kPdl}, Requested(log.Text(), failing));
   EXPECT_TRUE(Requested(log.Text(), healthy).empty());
   EXPECT_NE(std::string::npos, log.Text().find("No component failure for VM " + healthy));
   EXPECT_EQ(kPdl, TableState(failing));
   EXPECT_EQ(2u, policy_->_vmDatastores.Size());
   EXPECT_EQ(2u, policy_->_datastoreVms.Size());

   Configure(off);
   EXPECT_EQ(0, TableState(failing));
   EXPECT_NE(std::string::npos, log.Text().find("Stopped monitoring all VMs' components"));
   const size_t mark = log.Text().size();
   PublishPowerChange(failing, Inv::POWERED_ON);
   EXPECT_EQ(std::string::npos, log.Text().find("Request monitoring", mark));
   EXPECT_EQ(0, TableState(failing));
}

// Losing the host agent puts every VM out of monitoring and VM changes are
// skipped until it is back; coming back re-evaluates nothing by itself.
TEST_F(LocalDaktPolicyTest, WithoutTheHostAgentVmChangesWait)
{
   EnableWith(Config());
   AddLocalDatastore("ds-h", Inv::DATASTORE_TYPE_NFS, false, std::string("PermanentDeviceLoss"));
   const std::string vmId = AddRunningVm("vm", {"ds-h"});
   PublishPowerChange(vmId, Inv::POWERED_ON);
   ASSERT_EQ(kPdl, TableState(vmId));

   OvoTest::CapturedLog log;
   Publish(Ref<Notifications::HostAgentCnxChange>(
      new Notifications::HostAgentCnxChange(Notifications::HostAgentCnxChange::DISCONNECTED)));
   DrainPolicy();
   EXPECT_FALSE(policy_->_isConnected);
   EXPECT_EQ(0, TableState(vmId));
   PublishPowerChange(vmId, Inv::POWERED_ON);
   EXPECT_NE(std::string::npos, log.Text().find("Disconnected from kelpd. Skip processing changes."));
   EXPECT_TRUE(Requested(log.Text(), vmId).empty());

   Publish(Ref<Notifications::HostAgentCnxChange>(
      new Notifications::HostAgentCnxChange(Notifications::HostAgentCnxChange::CONNECTED)));
   DrainPolicy();
   EXPECT_TRUE(policy_->_isConnected);
   EXPECT_TRUE(Requested(log.Text(), vmId).empty());
   PublishPowerChange(vmId, Inv::POWERED_ON);
   EXPECT_EQ(std::vector<int32_t>{kPdl}, Requested(log.Text(), vmId));
}

// On the Lodex path the host agent's configuration summary tells the state
// of a VM on its Lodex datastore; the cluster's own Lodex datastores are not
// read from the inventory.
TEST_F(LocalDaktPolicyTest, TheSummaryTellsTheStateOfALodexVm)
{
   enum Summary { Resolves, Unresolved, Fails };
   struct Case {
      const char* name;
      bool featureOn;
      Summary summary;
      std::optional<int32_t> connection;
      // A second datastore, NFS, with a PDL.
      bool withPdlDatastore;
      std::vector<int32_t> requested;
      std::vector<std::string> logged;
   };
   const Case cases[] = {
      {"the datastore resolves", true, Resolves, std::nullopt, false, {kAccessible}, {}},
      {"it does not resolve", true, Unresolved, std::nullopt, false, {kApdTimeout}, {}},
      {"it does not resolve and the running VM is inaccessible", true, Unresolved, 3, false, {},
       {": Connection state is 'inaccessible', LocalPowerState: powered on"}},
      {"the summary cannot be read", true, Fails, std::nullopt, false, {},
       {"Failed to determine storage accessibility for VM '", "Failed to get config summary for VM "}},
      {"resolves, on a PDL datastore too", true, Resolves, std::nullopt, true, {kPdl}, {}},
      {"the feature switch off", false, Unresolved, std::nullopt, false, {}, {}},
   };
   EnableWith(Config());
   int32_t row = 0;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Ivex::Policies::OverrideLodexComponentProtection(c.featureOn);
      const std::string lodex = "lx" + std::to_string(++row);
      // The inventory's entry of the Lodex datastore says APD timeout: it is
      // never asked.
      AddLocalDatastore(lodex, Inv::DATASTORE_TYPE_LODEX, false, std::string("AllPathsDown_Timeout"));
      host_->AddDatastore(lodex);
      const std::string vmId = host_->CreateVmFiles(lodex, "vm");
      const std::string moId = host_->AddRegisteredVm(vmId);
      std::vector<std::string> datastores{lodex};
      if (c.withPdlDatastore) {
         datastores.push_back(lodex + "-pdl");
         AddLocalDatastore(datastores.back(), Inv::DATASTORE_TYPE_NFS, false, std::string("PermanentDeviceLoss"));
      }
      ASSERT_EQ(vmId, AddRunningVm("vm", datastores, true, moId));
      if (c.connection) {
         YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
         manager_->vms.at(vmId)->connectionState = *c.connection;
      }
      if (c.summary == Unresolved) {
         host_->SetDatastoreAccessible(lodex, false);
      } else if (c.summary == Fails) {
         host_->InjectFault(Op::GetVmConfigSummary, InjectedFault::ManagedObjectNotFound);
      }

      OvoTest::CapturedLog log;
      const size_t reads = HostCalls(Op::GetVmConfigSummary).size();
      PublishPowerChange(vmId, Inv::POWERED_ON);
      EXPECT_EQ(c.requested, Requested(log.Text(), vmId));
      for (const std::string& text : c.logged) {
         EXPECT_NE(std::string::npos, log.Text().find(text)) << text;
      }
      EXPECT_EQ(c.featureOn ? 1u : 0u, HostCalls(Op::GetVmConfigSummary).size() - reads);
   }
}

// The summary names the VM's file in its datastore while that resolves.
TEST_F(LocalDaktPolicyTest, TheStandInSummaryNamesTheDatastoreWhileItResolves)
{
   host_->AddDatastore("sx");
   const std::string vmId = host_->CreateVmFiles("sx", "web");
   const std::string moId = host_->AddRegisteredVm(vmId);
   Ref<Zeb::Vm::Summary::ConfigSummary> summary;
   host_->GetVm().GetVmConfigSummary(moId, summary);
   ASSERT_TRUE(summary);
   EXPECT_EQ("[sx] web/web.cfg", summary->GetVmPathName());
   EXPECT_EQ("web", summary->GetName());
   host_->SetDatastoreAccessible("sx", false);
   host_->GetVm().GetVmConfigSummary(moId, summary);
   EXPECT_EQ("[]" + vmId, summary->GetVmPathName());
   host_->UnmountDatastore("sx");
   host_->SetDatastoreAccessible("sx", true);
   host_->GetVm().GetVmConfigSummary(moId, summary);
   EXPECT_EQ("[]" + vmId, summary->GetVmPathName());
}

// With the Lodex feature switch on, each switch of protection sets the host's
// "LODEX.AutoTerminateGhostVm" to the other answer once; the host's refusals
// are logged and not retried.
TEST_F(LocalDaktPolicyTest, TheGhostVmOptionFollowsTheProtectionSwitch)
{
   struct Case {
      const char* name;
      bool featureOn;
      bool hostKnowsOption;
      std::optional<InjectedFault> fault;
      bool hostAgentUp;
      std::vector<bool> protection;
      std::vector<std::string> calls;
      std::string logged;
   };
   const std::string option = std::string(kGhostOption);
   const Case cases[] = {
      {"the host does not know the option", true, false, std::nullopt, true, {true},
       {option + "=0 result=zeb.fault.InvalidName"}, "Advanced option '" + option + "' is not existing, skip option update."},
      {"on, then off", true, true, std::nullopt, true, {true, false},
       {option + "=0 result=ok", option + "=1 result=ok"}, "Updated advanced option: " + option + "=1."},
      {"on, and on again", true, true, std::nullopt, true, {true, true}, {option + "=0 result=ok"},
       "Updated advanced option: " + option + "=0."},
      {"the feature switch off", false, true, std::nullopt, true, {true, false}, {}, ""},
      {"the host has no option manager", true, true, InjectedFault::NotSupported, true, {true},
       {option + "=0 result=pandl.fault.NotSupported"},
       "Skip advanced option update for " + option + ", host doesn't support it."},
      {"the host agent fails the call", true, true, InjectedFault::HostCommunication, true, {true},
       {option + "=0 result=pandl.fault.HostCommunication"}, "Failed to update advanced option (" + option + "=0): "},
      {"the host agent is away", true, true, std::nullopt, false, {true}, {},
       "Skip advanced option update for " + option + ", kelpd is disconnected."},
   };
   Config off;
   off.protection = false;
   EnableWith(off);
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Ivex::Policies::OverrideLodexComponentProtection(c.featureOn);
      if (c.hostKnowsOption) {
         host_->SetAdvancedOption(kGhostOption, 1);
      }
      if (c.fault) {
         host_->InjectFault(Op::UpdateOptions, *c.fault);
      }
      if (!c.hostAgentUp) {
         host_->StopHostAgent();
      }
      const size_t mark = HostCalls(Op::UpdateOptions).size();
      OvoTest::CapturedLog log;
      for (bool on : c.protection) {
         Config config;
         config.protection = on;
         Configure(config);
      }
      std::vector<std::string> calls = HostCalls(Op::UpdateOptions);
      calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(mark));
      ASSERT_EQ(c.calls.size(), calls.size());
      for (size_t index = 0; index < calls.size(); ++index) {
         EXPECT_NE(std::string::npos, calls[index].find("target=" + c.calls[index])) << calls[index];
      }
      EXPECT_NE(std::string::npos, log.Text().find(c.logged)) << log.Text();

      // Back to protection off, the host as it was, for the next row.
      Ivex::Policies::OverrideLodexComponentProtection(false);
      Configure(off);
      if (!c.hostAgentUp) {
         host_->StartHostAgent();
         clock_.Advance(kTaskDelay);
         ASSERT_TRUE(host_->IsConnected());
      }
   }
   EXPECT_EQ(std::optional<int64_t>(1), host_->GetAdvancedOption(kGhostOption));
}

// Remote Lodex datastores of a Vrek-capable host go into the provider's set
// as they are added and leave it as they are removed; without Vrek they are
// not kept.
TEST_F(LocalDaktPolicyTest, RemoteLodexDatastoresAreKeptInTheProvider)
{
   EnableWith(Config());
   struct Case {
      const char* name;
      bool vrek;
      int32_t lodexType;
      bool kept;
   };
   const Case cases[] = {
      {"remote Lodex on a Vrek host", true, Inv::LODEX_REMOTE, true},
      {"local Lodex on a Vrek host", true, Inv::LODEX_LOCAL, false},
      {"remote Lodex without Vrek", false, Inv::LODEX_REMOTE, false},
   };
   int32_t row = 0;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      host_->SetVrekSupported(c.vrek);
      const std::string path = "/ulmo/volumes/lodex:remote" + std::to_string(++row);
      auto publish = [&](int32_t type) {
         Ref<Notifications::DsStateChange> change(
            new Notifications::DsStateChange(path, type, Inv::DATASTORE_TYPE_LODEX));
         change->lodexType = c.lodexType;
         Publish(change);
         DrainPolicy();
      };
      auto kept = [&]() {
         Ref<Ivex::Policies::VmOperations::DaktConfigProvider> provider = policy_->_daktConfigProvider;
         YoxMutex::ScopedLock hold(provider->setsLock.Get());
         return provider->remoteLodexDatastores.count(path) != 0;
      };
      publish(Notifications::DsStateChange::Added);
      EXPECT_EQ(c.kept, kept());
      publish(Notifications::DsStateChange::Removed);
      EXPECT_FALSE(kept());
   }
}

// Disabled, the policy drops its provider and every VM leaves monitoring; a
// VM change the bus handed over just before still arrives and is ignored.
TEST_F(LocalDaktPolicyTest, ADisabledPolicyIgnoresLateChanges)
{
   EnableWith(Config());
   AddLocalDatastore("ds-d", Inv::DATASTORE_TYPE_NFS, false, std::string("PermanentDeviceLoss"));
   const std::string vmId = AddRunningVm("vm", {"ds-d"});
   PublishPowerChange(vmId, Inv::POWERED_ON);
   ASSERT_EQ(kPdl, TableState(vmId));

   ASSERT_TRUE(policy_->Disable());
   DrainPolicy();
   EXPECT_FALSE(policy_->_isPolicyEnabled);
   EXPECT_FALSE(policy_->_daktConfigProvider);
   EXPECT_EQ(0, TableState(vmId));

   OvoTest::CapturedLog log;
   Ref<Notifications::VmStateChange> late(new Notifications::VmStateChange(vmId));
   late->pwrState = Inv::POWERED_ON;
   queue_->Enqueue([this, late] { policy_->HandleVmStateChanges({late}); });
   DrainPolicy();
   EXPECT_NE(std::string::npos, log.Text().find("DAKT is not enabled. Ignore"));
   EXPECT_TRUE(Requested(log.Text(), vmId).empty());

   // Enabled again, the configuration the cache holds applies at once.
   ASSERT_TRUE(policy_->Enable());
   DrainPolicy();
   EXPECT_EQ(std::vector<int32_t>{kPdl}, Requested(log.Text(), vmId));
}

// The dump: the policy's members, its four listener bases and its Policy
// base, 4 blanks deeper than the object.
TEST_F(LocalDaktPolicyTest, TheDumpListsTheMembersAndBases)
{
   EnableWith(Config());
   Ref<Lattix::StringWriter> text(Lattix::CreateStringWriter());
   policy_->Dump(text.Get(), 4);
   const std::string dump = text->GetString();
   const std::vector<std::string> lines = {
      "    LocalDaktPolicy = (object)\n",
      "        _vmOpManager = " + Ivex::Policies::AddressText(vmOps_.Get()) + "\n",
      "        _isPolicyEnabled = true\n",
      "        _isConnected = true\n",
      "        _workQueue = " + Ivex::Policies::AddressText(queue_.Get()) + "\n",
      "        base class = QueueingListener<ClusterConfigChange>\n",
      "        base class = QueueingListener<DsStateChange>\n",
      "        base class = QueueingListener<HostAgentCnxChange>\n",
      "        base class = QueueingListener<VmStateChange>\n",
      "        base class = Policy\n",
      "            Policy = (object)\n",
      "                _state = ENABLED\n",
      "        _clusterConfigCache = " + Ivex::Policies::AddressText(cache_.Get()) + "\n",
   };
   size_t at = 0;
   for (const std::string& line : lines) {
      const size_t found = dump.find(line, at);
      ASSERT_NE(std::string::npos, found) << line << " after " << at << " in\n" << dump;
      at = found + line.size();
   }

   Ref<LocalDaktPolicy> bare(new LocalDaktPolicy(queue_, Ref<VmOperationsManager>(), cache_));
   Ref<Lattix::StringWriter> bareText(Lattix::CreateStringWriter());
   bare->Dump(bareText.Get(), 0);
   EXPECT_NE(std::string::npos, bareText->GetString().find("    _vmOpManager = NULL\n"));
   EXPECT_NE(std::string::npos, bareText->GetString().find("    _isPolicyEnabled = false\n"));
}

// The whole road on one host: the host's own reports through the real
// inventory, the policy, the VM operations manager's pending work after each
// batch and its rescans, and the host's terminate.
class LocalDaktEngineTest : public LocalDaktPolicyTest {
protected:
   void SetUp() override
   {
      runsPendingWork_ = true;
      LocalDaktPolicyTest::SetUp();
      host_->SetReportSink(OvoStandin::Hal::QueueOnInventory());
   }

   // The host's due reports go out and are applied, and the policy has
   // handled what the inventory published.
   void Settle()
   {
      for (int32_t round = 0; round < 3; ++round) {
         clock_.Advance(kTaskDelay);
         Drain();
         DrainPolicy();
      }
   }

   // A datastore the host mounts and reports; the VM on it registered and
   // powered on by the host, with the datastore in use.
   std::string AddReportedVm(const std::string& datastore, const std::string& name)
   {
      host_->MountDatastore(datastore);
      Settle();
      moIds_[datastore] = host_->GetDatastoreMoId(datastore);
      const std::string vmId = host_->CreateVmFiles(datastore, name);
      const std::string moId = host_->AddRegisteredVm(vmId);
      AddRunningVm(name, {datastore}, true, moId);
      SetLocalPowerState(vmId, Inv::POWERED_OFF);
      host_->SetLocalPowerStates({{vmId, true}});
      Settle();
      return vmId;
   }

   // The host agent reports the datastore lost with the reason its datastore
   // monitor keeps in the inventory.
   void FailDatastore(const std::string& datastore, const std::string& reason)
   {
      {
         YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
         manager_->LookupDatastore("/ulmo/volumes/" + datastore)->auxText = reason;
      }
      host_->SetDatastoreAccessible(datastore, false);
      Settle();
   }

   // The terminate the policy's work started on the inventory's operation
   // queue has ended (its completion posts the event); the host's report of
   // the VM going off is applied.
   void WaitForTerminate()
   {
      ASSERT_TRUE(events_->WaitFor("com.quandrel.dw.HA.DaktTerminatingVm", 1)) << "no terminate ended";
      Settle();
   }

   std::vector<std::string> Terminates(const std::string& vmId)
   {
      std::vector<std::string> calls;
      for (const std::string& call : HostCalls(Op::Terminate)) {
         if (call.find("target=" + host_->GetMoId(vmId) + " ") != std::string::npos) {
            calls.push_back(call);
         }
      }
      return calls;
   }

   // Moves the clock a second at a time, as the rescans see it go.
   void AdvanceSeconds(int32_t seconds)
   {
      for (int32_t second = 0; second < seconds; ++second) {
         clock_.Advance(kSecond);
         DrainPolicy();
      }
   }
};

TEST_F(LocalDaktEngineTest, APdlTerminatesTheProtectedVmOnce)
{
   EnableWith(Config());
   const std::string vmId = AddReportedVm("pdl-ds", "victim");
   ASSERT_TRUE(host_->IsPoweredOn(vmId));
   ASSERT_EQ(kNoState, TableState(vmId));

   FailDatastore("pdl-ds", "PermanentDeviceLoss");
   WaitForTerminate();
   EXPECT_FALSE(host_->IsPoweredOn(vmId));
   const std::vector<std::string> terminates = Terminates(vmId);
   ASSERT_EQ(1u, terminates.size());
   EXPECT_NE(std::string::npos, terminates[0].find("result=ok")) << terminates[0];
   const std::vector<std::string> events = EventsOf(vmId, 0);
   ASSERT_FALSE(events.empty());
   EXPECT_EQ("DaktStorageFailureDetectedForVm failureType=pdl", events.front());
   EXPECT_EQ(1u, events_->Count("com.quandrel.dw.HA.DaktTerminatingVm"));

   // Powered off, the VM left monitoring: the retry interval passes without
   // a second terminate.
   AdvanceSeconds(70);
   EXPECT_EQ(1u, Terminates(vmId).size());
   EXPECT_TRUE(policy_->_vmDatastores.GetMap().empty());
}

// On the master, an APD timeout terminates only after the master's own
// reservation manager has reserved room for the VM and handed the result
// back to this host's policy.
TEST_F(LocalDaktEngineTest, OnTheMasterAnApdTimeoutWaitsForItsOwnReservation)
{
   using Requests = Notifications::Notification<Notifications::VmReservationRequest>;
   Ref<Ivex::Dakt::DaktVmReservationManagerImpl> dakt(new Ivex::Dakt::DaktVmReservationManagerImpl());
   Ref<Notifications::Notification<Notifications::ClusterStateChange>> master(
      new Notifications::Notification<Notifications::ClusterStateChange>(
         Ref<Notifications::ClusterStateChange>(new Notifications::ClusterStateChange(Notifications::CLUSTER_MASTER))));
   dakt->Handle(master.Get());
   Ref<WaitingListener<Notifications::VmReservationRequest>> requests(
      new WaitingListener<Notifications::VmReservationRequest>());
   // The reservation manager hears the request first, as the only one of the agent.
   Requests::AddListener(dakt.Get());
   Requests::AddListener(requests.Get());
   struct Unlisten {
      Ref<Ivex::Dakt::DaktVmReservationManagerImpl> dakt;
      Ref<WaitingListener<Notifications::VmReservationRequest>> requests;
      ~Unlisten()
      {
         Requests::RemoveListener(requests.Get());
         Requests::RemoveListener(dakt.Get());
      }
   } unlisten{dakt, requests};
   ASSERT_EQ(Ivex::Policies::GetDaktReservationReceiver().Get(),
             static_cast<Ivex::Policies::DaktReservationReceiver*>(policy_.Get()));

   EnableWith(Config());
   const std::string vmId = AddReportedVm("apd-ds", "victim");
   FailDatastore("apd-ds", "AllPathsDown_Timeout");
   EXPECT_EQ(kApdTimeout, TableState(vmId));

   // The terminate delay of 60 s passes: the reservation is asked for.
   AdvanceSeconds(65);
   ASSERT_TRUE(requests->WaitFor(1));
   const Ref<Notifications::VmReservationRequest> request = requests->Seen().front();
   EXPECT_EQ(kOwnHostId, request->hostId);
   EXPECT_EQ(1u, request->placementTypes.count(vmId));
   EXPECT_TRUE(Terminates(vmId).empty());

   // The batch goes to placement 30 s later; still no terminate.
   clock_.Advance(30 * kSecond);
   ASSERT_TRUE(waitingPlacement_->WaitForPlaced(1));
   EXPECT_EQ(1u, waitingPlacement_->Placed().front().count(vmId));
   DrainPolicy();
   EXPECT_TRUE(Terminates(vmId).empty());
   EXPECT_TRUE(host_->IsPoweredOn(vmId));

   // Placement reserves room on another host; the master's result for its
   // own host comes back through DeliverReservationResults.
   Ivex::Dakt::DaktVmReservationManagerImpl::ReservationResults results;
   dakt->ProcessRecommendation(vmId, "host-2", "VmReservation", results);
   ASSERT_EQ(1u, results.count(kOwnHostId));
   dakt->SendReservationResults(results);
   clock_.Advance(3 * kSecond);
   WaitForTerminate();
   EXPECT_EQ(1u, Terminates(vmId).size());
   EXPECT_FALSE(host_->IsPoweredOn(vmId));
}

} // namespace
