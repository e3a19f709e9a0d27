#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/interfaces/ClusterManager.h"
#include "agent/interfaces/MasterConnection.h"
#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/notifications/ChangeApplier.h"
#include "agent/inventory/hal/HalCnx.h"
#include "agent/inventory/hal/HalHostMonitor.h"
#include "agent/notifications/DsStateChange.h"
#include "agent/notifications/HostStateChange.h"
#include "agent/notifications/Notification.h"
#include "agent/notifications/NotificationSupport.h"
#include "agent/notifications/VmAppStateChange.h"
#include "agent/notifications/VmHeartbeatStateChange.h"
#include "agent/notifications/VmStateChange.h"
#include "common/YoxMutex.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/zeb.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/IdleClusterManager.h"
#include "tests/support/PanicToStandardError.h"
#include "tests/support/TestClock.h"

// A death test whose statement panics: the panic record goes to standard
// error, where the text is matched.
#define INVENTORY_EXPECT_PANIC(statement, text) \
   EXPECT_DEATH(                                \
      {                                         \
         OvoTest::LogPanicsToStandardError();   \
         statement;                             \
      },                                        \
      text)

namespace OvoTest {
namespace Inventory {

// The process's application, API types and notification bus; once.
inline void StartInventoryProcess()
{
   static bool started = [] {
      CommonTestApp::Get();
      StartApiTypes();
      return Ivex::Notifications::InitModule();
   }();
   (void)started;
}

// One call of the host layer's apply rules, as the recording applier saw it.
struct AppliedChange {
   std::string kind;
   std::string id;
   bool lockHeld = false;
   std::thread::id thread;
};

// The host layer as the inventory's tests see it: a host-agent connection
// that never connects by itself (the test reports connect states through the
// stored callback), a host monitor with a settable Vrek answer, and apply
// rules that record every call and answer through `answer` (true by default).
class RecordingHostLayer : public HalCnx, public Ivex::HalHostMonitor,
                           public Ivex::Hal::ChangeApplier {
public:
   using Answer = std::function<bool(const std::string& kind, const std::string& id)>;

   RecordingHostLayer()
   {
      HalCnx::SetInstance(this);
      Ivex::HalHostMonitor::SetInstance(this);
      Ivex::Hal::SetChangeApplier(this);
   }
   ~RecordingHostLayer()
   {
      Ivex::Hal::SetChangeApplier(nullptr);
      Ivex::HalHostMonitor::SetInstance(nullptr);
      HalCnx::SetInstance(nullptr);
   }
   RecordingHostLayer(const RecordingHostLayer&) = delete;
   RecordingHostLayer& operator=(const RecordingHostLayer&) = delete;

   // HalCnx.
   const std::string& GetServerName() override { return serverName_; }
   OvoInvtHost::ConnectState GetConnectState() override { return OvoInvtHost::NotConnected; }
   void SetConnectStateCallback(const OvoInvtHost::ConnectStateCallback& callback) override
   {
      {
         std::lock_guard<std::mutex> guard(lock_);
         callback_ = callback;
      }
      monitor_.Connect();
   }
   KelpdMonitor& GetKelpdMonitor() override { return monitor_; }
   bool Connect() override { return false; }
   bool ConnectToHost(const std::string&, const std::string&, int32_t, uint8_t&) override { return false; }
   int32_t GetHttpPort() override { return httpPort; }
   Lattix::Ref<Zeb::AboutInfo> GetAboutInfo() override { return aboutInfo; }
   void LoadVerifyLocations(const std::string&, const std::string&) override {}

   // HalHostMonitor.
   bool IsVrekSupportedHost() override { return vrekSupported; }

   // ChangeApplier.
   bool ApplyVmChange(Ivex::Notifications::VmStateChange& change, bool& vnicResvDec) override
   {
      vnicResvDec = lowersVnicReservation(change.id);
      return Record("vm", change.id);
   }
   bool ApplyVmHeartbeatChange(Ivex::Notifications::VmHeartbeatStateChange& change) override
   {
      return Record("heartbeat", change.vmId);
   }
   bool ApplyVmAppChange(Ivex::Notifications::VmAppStateChange& change) override
   {
      return Record("app", change.vmId);
   }
   bool ApplyDsChange(Ivex::Notifications::DsStateChange& change) override { return Record("ds", change.path); }
   bool ApplyHostChange(Ivex::Notifications::HostStateChange& change) override
   {
      return Record("host", change.hostId);
   }

   // Reports a connect state as the host connection does.
   void ReportConnectState(OvoInvtHost::ConnectState state)
   {
      OvoInvtHost::ConnectStateCallback callback;
      {
         std::lock_guard<std::mutex> guard(lock_);
         callback = callback_;
      }
      ASSERT_TRUE(callback) << "no connect-state callback registered";
      callback(state);
   }
   bool HasConnectStateCallback()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return static_cast<bool>(callback_);
   }

   std::vector<AppliedChange> Applied()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return applied_;
   }

   Answer answer = [](const std::string&, const std::string&) { return true; };
   // Whether applying the VM's change lowers its virtual NIC reservations.
   std::function<bool(const std::string& vmId)> lowersVnicReservation = [](const std::string&) { return false; };
   bool vrekSupported = false;
   int32_t httpPort = 80;
   // The host agent's about record; none until the test sets one.
   Lattix::Ref<Zeb::AboutInfo> aboutInfo;
   std::atomic<int32_t> connectAttempts{0};

private:
   // Counts the starts of the connection; nothing connects.
   class Monitor : public HalCnx::KelpdMonitor {
   public:
      explicit Monitor(std::atomic<int32_t>& attempts) : attempts_(attempts) {}
      void Connect() override { ++attempts_; }

   private:
      std::atomic<int32_t>& attempts_;
   };

   bool Record(const std::string& kind, const std::string& id)
   {
      Ivex::Inventory::InventoryManagerImpl* manager = Ivex::Inventory::GetInventoryManagerImpl().Get();
      AppliedChange entry{kind, id, manager != nullptr && manager->inventoryLock->IsLockedByCurrentThread(),
                          std::this_thread::get_id()};
      {
         std::lock_guard<std::mutex> guard(lock_);
         applied_.push_back(entry);
      }
      return answer(kind, id);
   }

   std::string serverName_ = "localhost";
   std::mutex lock_;
   OvoInvtHost::ConnectStateCallback callback_;
   std::vector<AppliedChange> applied_;
   Monitor monitor_{connectAttempts};
};

// The cluster manager as the inventory sees it, installed process-wide for
// the fixture's lifetime: the own host id and the master (none by default)
// are the test's; GetMaster calls are counted, one per record sent.
class FakeClusterManager : public OvoTest::IdleClusterManager {
public:
   void SetHostId(const std::string& id) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      hostId_ = id;
   }
   void GetHostId(std::string& out) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      out = hostId_;
   }
   void GetMaster(Lattix::Ref<Ivex::Cluster::MasterConnection>& out) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      ++masterRequests_;
      if (master_) {
         out = master_;
      }
   }
   bool GetHostInfo(const std::string& hostId, Lattix::Ref<Ivex::HostInfo>& out) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      auto found = hostInfos_.find(hostId);
      if (found == hostInfos_.end()) {
         return false;
      }
      out = found->second;
      return true;
   }

   // GetHostInfo's answer for the host.
   void AddHostInfo(const std::string& hostId, const Lattix::Ref<Ivex::HostInfo>& info)
   {
      std::lock_guard<std::mutex> guard(lock_);
      hostInfos_[hostId] = info;
   }
   void SetMaster(const Lattix::Ref<Ivex::Cluster::MasterConnection>& master)
   {
      std::lock_guard<std::mutex> guard(lock_);
      master_ = master;
   }
   int32_t MasterRequests()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return masterRequests_;
   }

protected:
   ~FakeClusterManager() override = default;

private:
   std::mutex lock_;
   std::string hostId_ = "host-own";
   Lattix::Ref<Ivex::Cluster::MasterConnection> master_;
   int32_t masterRequests_ = 0;
   std::map<std::string, Lattix::Ref<Ivex::HostInfo>> hostInfos_;
};

// A listener of one notification type that records each dispatch: the ids
// the batch carried, its complete-state flag, and whether the dispatching
// thread held any named mutex.
template <class T>
class RecordingListener : public Ivex::Notifications::NotificationHandler<T>, public Lattix::ObjectImpl {
public:
   struct Dispatch {
      std::vector<Lattix::Ref<T>> changes;
      bool isCompleteState = false;
      bool heldNamedMutex = false;
   };

   static Lattix::Ref<RecordingListener> Install()
   {
      Lattix::Ref<RecordingListener> listener(new RecordingListener);
      Ivex::Notifications::Notification<T>::AddListener(listener.Get());
      return listener;
   }
   void Uninstall() { Ivex::Notifications::Notification<T>::RemoveListener(this); }

   void Handle(const Ivex::Notifications::Notification<T>* notification) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      dispatches_.push_back({notification->changes, notification->isCompleteState, !YoxMutex::NoneHeldByCurrentThread()});
   }

   std::vector<Dispatch> Dispatches()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return dispatches_;
   }

protected:
   ~RecordingListener() override = default;

private:
   std::mutex lock_;
   std::vector<Dispatch> dispatches_;
};

// A manager of its own, installed process-wide, on the test clock and the
// recording host layer; not started unless the test starts it. Listeners are
// removed again when the fixture ends.
class InventoryFixture : public ::testing::Test {
protected:
   static void SetUpTestSuite() { StartInventoryProcess(); }

   InventoryFixture() : clusterManager_(new FakeClusterManager), manager_(new Ivex::Inventory::InventoryManagerImpl())
   {
      Ivex::Cluster::SetClusterManager(clusterManager_);
      Ivex::Inventory::SetInventoryManager(manager_);
   }
   ~InventoryFixture() override
   {
      if (manager_->updateQueue->IsStarted()) {
         Drain();
      }
      for (const std::function<void()>& uninstall : uninstall_) {
         uninstall();
      }
      Ivex::Inventory::SetInventoryManager(Lattix::Ref<Ivex::Inventory::InventoryManager>());
      Ivex::Cluster::SetClusterManager(Lattix::Ref<Ivex::Cluster::ClusterManager>());
   }

   template <class T>
   Lattix::Ref<RecordingListener<T>> Listen()
   {
      Lattix::Ref<RecordingListener<T>> listener = RecordingListener<T>::Install();
      uninstall_.push_back([listener]() { listener->Uninstall(); });
      return listener;
   }

   // Waits until every item queued so far has run on the update queue.
   void Drain()
   {
      auto done = std::make_shared<std::promise<void>>();
      std::future<void> finished = done->get_future();
      manager_->EnqueueUpdate([done]() { done->set_value(); });
      ASSERT_EQ(std::future_status::ready, finished.wait_for(std::chrono::seconds(30)))
         << "the update queue did not reach the marker";
   }

   // Puts a record into the tables as the apply rules would.
   Lattix::Ref<Ivex::Inventory::Vm> AddVm(const std::string& vmId, const std::vector<std::string>& hostKeys)
   {
      Lattix::Ref<Ivex::Inventory::Vm> vm(new Ivex::Inventory::Vm(vmId));
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      for (const std::string& hostKey : hostKeys) {
         vm->hostMoIds[hostKey] = "vm-" + std::to_string(manager_->vms.size() + 1);
         manager_->vmsByHost[hostKey].insert(vm);
      }
      manager_->vms[vmId] = vm;
      return vm;
   }
   Lattix::Ref<Ivex::Inventory::Datastore> AddDatastore(const std::string& id, int32_t datastoreType,
                                                         int32_t lodexDsType = Ivex::Inventory::LODEX_UNKNOWN)
   {
      Lattix::Ref<Ivex::Inventory::Datastore> datastore(new Ivex::Inventory::Datastore(id));
      datastore->moId = "datastore-" + std::to_string(manager_->datastores.size() + 1);
      datastore->datastoreType = datastoreType;
      datastore->LodexDsType = lodexDsType;
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      manager_->datastores[id] = datastore;
      manager_->datastoresByMoId[datastore->moId] = datastore;
      return datastore;
   }

   TestClock clock_;
   RecordingHostLayer hostLayer_;
   Lattix::Ref<FakeClusterManager> clusterManager_;
   Lattix::Ref<Ivex::Inventory::InventoryManagerImpl> manager_;

private:
   std::vector<std::function<void()>> uninstall_;
};

} // namespace Inventory
} // namespace OvoTest
