#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/cluster/msg/MsgLib.h"
#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/inventory/notifications/Notification.h"
#include "agent/inventory/notifications/DumpStateChange.h"
#include "agent/inventory/notifications/ClusterConfigChange.h"
#include "agent/inventory/hal/ChangeApplier.h"
#include "agent/inventory/notifications/ClusterStateChange.h"
#include "agent/inventory/notifications/DsStateChange.h"
#include "agent/inventory/notifications/HostStateChange.h"
#include "agent/inventory/notifications/VmHeartbeatStateChange.h"
#include "agent/inventory/notifications/VmStateChange.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/PeerTransportTestSupport.h"
#include "tests/support/TestEvent.h"
#include "tests/support/WatchedLog.h"
#include "tests/support/statechange/StateChangeDecoder.h"

// A slave's records, written by the record classes and read off a real
// loopback connection by the master, reach the master's inventory through
// the inventory's own apply rules with the sender as reporting host.

namespace {

using Lattix::Ref;
using OvoTest::StateChange::MessageBytes;
using namespace Ivex::Notifications;

const std::string kVmId = "/ulmo/volumes/ds1/a/a.cfg";
const std::string kSlave = "host-s";

class ApplyPeerRecords : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      OvoTest::StartPeerTransportApp();
      OvoTest::StartApiTypes();
   }

   void SetUp() override
   {
      ASSERT_TRUE(InitModule());
      MsgLib::Initialize(false);
      MsgLib::Start();
      ASSERT_TRUE(Ivex::Inventory::InventoryManager::Init());
      manager_ = Ivex::Inventory::GetInventoryManagerImpl();
      ASSERT_TRUE(manager_);
      manager_->clusterState = CLUSTER_MASTER;
      Ivex::Hal::SetChangeApplier(nullptr);
      manager_->updateQueue->Start(true);
      MsgLib::CreateAcceptor(
         "127.0.0.1", port_,
         [this](MsgLib::Acceptor*, MsgConnection* connection, DeadCnxCallback& dead) {
            {
               std::lock_guard<std::mutex> guard(lock_);
               accepted_.push_back(connection);
            }
            accepted_event_.Raise();
            dead = [](MsgConnection*) {};
         },
         acceptor_);
   }

   void TearDown() override
   {
      // The module's initialisation made its manager a listener of the process's
      // notifications, where it would hear every later case's.
      if (Ref<Ivex::Inventory::InventoryManagerImpl> listening = Ivex::Inventory::GetInventoryManagerImpl()) {
         Ivex::Notifications::Notification<Ivex::Notifications::DumpStateChange>::RemoveListener(listening.Get());
         Ivex::Notifications::Notification<Ivex::Notifications::ClusterConfigChange>::RemoveListener(listening.Get());
      }
      acceptor_->Close();
      {
         std::lock_guard<std::mutex> guard(lock_);
         for (const Ref<MsgConnection>& connection : accepted_) {
            connection->Close();
         }
      }
      manager_->updateQueue->Stop(false);
   }

   std::unique_ptr<OvoTest::RawPeer> Connect()
   {
      auto peer = std::make_unique<OvoTest::RawPeer>(port_, false);
      EXPECT_TRUE(accepted_event_.WaitFor(1));
      std::lock_guard<std::mutex> guard(lock_);
      accepted_.at(0)->SetPeerName(kSlave);
      return peer;
   }

   static std::string Bytes(Change& change)
   {
      std::string text;
      change.Serialize(text);
      return MessageBytes(change.GetMsgType(), text);
   }

   // Polls the inventory, under its lock, until the check holds.
   bool WaitFor(const std::function<bool()>& check)
   {
      for (int attempt = 0; attempt < 1000; ++attempt) {
         {
            YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
            if (check()) {
               return true;
            }
         }
         std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return false;
   }

   OvoTest::WatchedLog log_;
   Ref<Ivex::Inventory::InventoryManagerImpl> manager_;
   Ref<MsgLib::Acceptor> acceptor_;
   int port_ = 0;
   std::mutex lock_;
   std::vector<Ref<MsgConnection>> accepted_;
   OvoTest::TestEvent accepted_event_;
};

TEST_F(ApplyPeerRecords, EachKindIsAppliedForTheSendingHost)
{
   auto peer = Connect();

   Ref<HostStateChange> host(new HostStateChange("ignored-by-the-master"));
   host->reservedMem = 2048;
   host->version = "7.0.3";
   peer->Write(Bytes(*host));
   ASSERT_TRUE(WaitFor([&] {
      auto found = manager_->hosts.find(kSlave);
      return found != manager_->hosts.end() && found->second->version == "7.0.3";
   })) << log_.Text();
   EXPECT_EQ(2048, manager_->hosts.at(kSlave)->reservedMem);

   Ref<DsStateChange> datastore(new DsStateChange("/ulmo/volumes/ds1", DsStateChange::Added,
                                                  Ivex::Inventory::DATASTORE_TYPE_NFS));
   datastore->kelpdMoId = "datastore-3";
   datastore->accessible = true;
   peer->Write(Bytes(*datastore));
   ASSERT_TRUE(WaitFor([&] {
      Ref<Ivex::Inventory::Datastore> entry = manager_->LookupDatastore("/ulmo/volumes/ds1");
      return entry && entry->hosts.count(kSlave) != 0;
   }));
   EXPECT_EQ(1u, manager_->datastores.at("/ulmo/volumes/ds1")->accessibleHosts.count(kSlave));

   Ref<VmStateChange> vm(new VmStateChange(kVmId));
   vm->moId = "vm-5";
   vm->pwrState = Ivex::Inventory::POWERED_ON;
   peer->Write(Bytes(*vm));
   ASSERT_TRUE(WaitFor([&] { return static_cast<bool>(manager_->LookupEntry(kVmId)); }));
   {
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      Ref<Ivex::Inventory::Vm> entry = manager_->LookupEntry(kVmId);
      EXPECT_EQ((Ivex::Inventory::Vm::HostMoIds{{kSlave, "vm-5"}}), entry->hostMoIds);
      EXPECT_EQ(Ivex::Inventory::POWERED_ON, entry->powerState);
      EXPECT_FALSE(entry->localPowerState);
   }

   Ref<VmHeartbeatStateChange> heartbeat(new VmHeartbeatStateChange(kVmId));
   heartbeat->toolsStatus = 3;
   peer->Write(Bytes(*heartbeat));
   ASSERT_TRUE(WaitFor([&] { return manager_->LookupEntry(kVmId)->toolsStatus == std::optional<int32_t>(3); }));

   // The slave's unclean power-off of the only instance: unknown, off the slave.
   Ref<VmStateChange> off(new VmStateChange(kVmId));
   off->moId = "vm-5";
   off->pwrState = Ivex::Inventory::POWERED_OFF;
   off->cleanPwrOff = std::optional<bool>(false);
   peer->Write(Bytes(*off));
   ASSERT_TRUE(WaitFor([&] {
      Ref<Ivex::Inventory::Vm> entry = manager_->LookupEntry(kVmId);
      return !entry || entry->hostMoIds.empty();
   }));
}

} // namespace
