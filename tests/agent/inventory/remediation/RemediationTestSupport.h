#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/cluster/ClusterHostList.h"
#include "agent/cluster/RemoteHost.h"
#include "agent/cluster/datastore/ClusterFileIO.h"
#include "agent/cluster/datastore/UlmoUtils.h"
#include "agent/interfaces/MsgConnection.h"
#include "agent/common/WorkQueue.h"
#include "agent/interfaces/ExecutionManager.h"
#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/interfaces/InventoryObjects.h"
#include "agent/notifications/ClusterStateChange.h"
#include "agent/notifications/Notification.h"
#include "agent/inventory/remediation/DuplicateVmRemediator.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Ref.h"
#include "tests/agent/inventory/InventoryTestSupport.h"
#include "tests/support/HostListFile.h"
#include "tests/support/LockOwnerRecord.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestClock.h"
#include "tests/support/execution/RecordingEventManager.h"
#include "tests/support/execution/RecordingExecutionManager.h"

// What the remediation tests share: a cluster manager that answers the
// datastore's access host, the slaves and their connections as the test sets
// them; lock-owner records written as a network file system writes them,
// read by the agent's own reader; waits for the remediator's queue; and a
// fixture with the master's remediator over a real inventory.

namespace OvoTest {
namespace Remediation {

// The MACs of the hosts the host list names.
constexpr uint8_t kMacOfHost1 = 0x01;
constexpr uint8_t kMacOfHost2 = 0x02;
constexpr uint8_t kMacOfNoHost = 0x33;

class RemediationClusterManager : public OvoTest::Inventory::FakeClusterManager {
public:
   // GetDatastoreLockOwner's answer for every datastore; none: no host reaches it.
   void SetAccessHost(const std::optional<std::string>& host)
   {
      std::lock_guard<std::mutex> guard(lock_);
      accessHost_ = host;
   }
   void AddSlave(const std::string& hostId, const Lattix::Ref<Ivex::Cluster::RemoteHost>& slave,
                 MsgConnection* connection)
   {
      std::lock_guard<std::mutex> guard(lock_);
      slaves_[hostId] = slave;
      slaveConnections_.emplace_back(connection);
   }

   bool GetDatastoreLockOwner(const std::string&, std::string& hostId) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      if (!accessHost_) {
         return false;
      }
      hostId = *accessHost_;
      return true;
   }
   bool FindSlave(const std::string& hostId, Lattix::Ref<Ivex::Cluster::RemoteHost>& out) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      auto found = slaves_.find(hostId);
      if (found == slaves_.end()) {
         return false;
      }
      out = found->second;
      return true;
   }
   bool IsFromSlave(MsgConnection* connection, int32_t) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      for (const Lattix::Ref<MsgConnection>& known : slaveConnections_) {
         if (known.Get() == connection) {
            return true;
         }
      }
      return false;
   }

protected:
   ~RemediationClusterManager() override = default;

private:
   std::mutex lock_;
   std::optional<std::string> accessHost_ = std::string("__localhost__");
   std::map<std::string, Lattix::Ref<Ivex::Cluster::RemoteHost>> slaves_;
   // Held, so that no later connection takes the address of one of them.
   std::vector<Lattix::Ref<MsgConnection>> slaveConnections_;
};

// A slave's record that sends on a connection of the test's.
class LinkedSlave : public Ivex::Cluster::RemoteHost {
public:
   LinkedSlave(const std::string& hostId, MsgConnection* connection) : hostId_(hostId), connection_(connection) {}
   void Send(const Lattix::Ref<MsgLib::Msg>& message) override { connection_->Send(message); }
   std::string GetHostId() override { return hostId_; }

protected:
   ~LinkedSlave() override = default;

private:
   std::string hostId_;
   Lattix::Ref<MsgConnection> connection_;
};

inline std::string Mac(uint8_t last)
{
   char text[18];
   std::snprintf(text, sizeof text, "00:50:56:aa:bb:%.2x", last);
   return text;
}

// VM files below a directory standing for "/ulmo/volumes", and their locks'
// owner records; the agent reads the owners with its own network file-system
// reader (the host list names host-1 and host-2 by their MACs).
class LockOwnerFiles {
public:
   // Where the agent finds a VM's files: below the test's own directory, or
   // where the mapping says (a fake host's volumes).
   using PathMapping = std::function<std::string(const std::string& vmId)>;

   explicit LockOwnerFiles(const PathMapping& mapping = PathMapping(), const std::string& host1Mac = Mac(kMacOfHost1))
   {
      Ivex::Cluster::ClusterFileIO::Create();
      Lattix::Ref<Ivex::Cluster::ClusterHostList> hostList = Ivex::Cluster::ClusterHostList::Create(
         OvoTest::MakeHostList("fd-1", 1,
                               {OvoTest::MakeHostInfo("host-1", "T1", {"198.18.1.10"}, {host1Mac}),
                                OvoTest::MakeHostInfo("host-2", "T2", {"198.18.1.20"}, {Mac(kMacOfHost2)})})
            .Get(),
         "");
      Ivex::Cluster::UlmoUtils::Settings settings;
      settings.userLibraryPath = temp_.Path() + "/none.so";
      settings.fsLibraryPath = temp_.Path() + "/none.so";
      Ivex::Cluster::UlmoUtils::Create(inventory_, settings, [hostList]() { return hostList; });
      const std::string root = temp_.Path();
      PathMapping toReal = mapping;
      if (!toReal) {
         toReal = [root](const std::string& vmId) { return RealPath(root, vmId); };
      }
      Ivex::Inventory::DuplicateVmRemediator::SetLockOwnerReader([toReal](const std::string& vmId, std::string& owner) {
         return Ivex::Cluster::UlmoUtils::ReadDuplicateVmLockOwner(toReal(vmId), true, owner);
      });
   }
   ~LockOwnerFiles() { Ivex::Inventory::DuplicateVmRemediator::SetLockOwnerReader({}); }
   LockOwnerFiles(const LockOwnerFiles&) = delete;
   LockOwnerFiles& operator=(const LockOwnerFiles&) = delete;

   // "/ulmo/volumes/ds1/<name>/<name>.cfg", its directory made.
   std::string MakeVm(const std::string& name)
   {
      mkdir((temp_.Path() + "/ds1").c_str(), 0755);
      mkdir((temp_.Path() + "/ds1/" + name).c_str(), 0755);
      return "/ulmo/volumes/ds1/" + name + "/" + name + ".cfg";
   }
   // The VM's lock file and the record naming the MAC as exclusive holder.
   void Lock(const std::string& vmId, uint8_t macLast)
   {
      const std::string lockPath = RealPath(temp_.Path(), vmId) + ".lck";
      WriteFile(lockPath, "");
      struct stat status;
      ASSERT_EQ(0, stat(lockPath.c_str(), &status));
      const std::string directory = lockPath.substr(0, lockPath.rfind('/'));
      WriteFile(directory + "/" +
                   Ivex::Cluster::UlmoUtils::MakeNfsOwnerRecordName(static_cast<uint64_t>(status.st_ino)),
                NfsOwnerRecord(1, macLast));
   }

   static std::string RealPath(const std::string& root, const std::string& vmId)
   {
      return root + vmId.substr(std::strlen("/ulmo/volumes"));
   }

private:
   static void WriteFile(const std::string& path, const std::string& contents)
   {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << contents;
      ASSERT_TRUE(out.good()) << path;
   }

   TempDir temp_;
   NoClusterInventory inventory_;
};

// Waits until everything queued on the remediator's detection queue so far has run.
inline void DrainDetections(Ivex::Inventory::DuplicateVmRemediator& remediator)
{
   auto done = std::make_shared<std::promise<void>>();
   std::future<void> finished = done->get_future();
   remediator.GetWorkQueue()->Enqueue([done]() { done->set_value(); });
   ASSERT_EQ(std::future_status::ready, finished.wait_for(std::chrono::seconds(20)))
      << "the detection queue did not reach the marker";
}

// Until the condition holds, for at most 20 s of real time: for work a pool
// thread picks up on its own (the first re-evaluation of a Start).
inline bool Eventually(const std::function<bool()>& condition)
{
   const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
   while (!condition()) {
      if (std::chrono::steady_clock::now() > limit) {
         return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   return true;
}

// The master's remediator over a real inventory, with the cluster manager
// above (host "host-1") and the recording event and execution managers; the
// test makes the remediator, puts VMs on hosts, writes lock-owner records
// and moves the clock.
class RemediatorFixture : public OvoTest::Inventory::InventoryFixture {
protected:
   void SetUp() override
   {
      cluster_ = new RemediationClusterManager();
      cluster_->SetHostId("host-1");
      Ivex::Cluster::SetClusterManager(cluster_);
      events_ = new OvoTest::RecordingEventManager();
      events_->Install();
      execution_ = new OvoTest::RecordingExecutionManager();
      Ivex::Execution::SetExecutionManager(execution_);
   }
   void TearDown() override
   {
      remediator_->Stop();
      Uninstall();
   }
   // What SetUp installed and the remediator, taken down.
   void Uninstall()
   {
      Ivex::Inventory::SetDuplicateVmRemediator(Lattix::Ref<Ivex::Inventory::DuplicateVmRemediator>());
      Ivex::Execution::SetExecutionManager(Lattix::Ref<Ivex::Execution::ExecutionManager>());
      events_->Uninstall();
   }

   void SetClusterState(int32_t state)
   {
      Ivex::Notifications::Notification<Ivex::Notifications::ClusterStateChange> notification(
         Lattix::Ref<Ivex::Notifications::ClusterStateChange>(new Ivex::Notifications::ClusterStateChange(state)));
      remediator_->Handle(&notification);
   }
   // Master, with the first re-evaluation run and the next one on the clock.
   void BecomeMaster()
   {
      SetClusterState(Ivex::Notifications::CLUSTER_MASTER);
      ASSERT_TRUE(Eventually([this]() { return !clock_.PendingDueTimes().empty(); }));
   }

   // A VM the inventory sees on the hosts; this host's copy runs.
   std::string AddDuplicate(const std::string& name,
                            const std::vector<std::string>& hosts = {Ivex::Inventory::kLocalHostKey, "host-2"})
   {
      const std::string vmId = files_.MakeVm(name);
      Lattix::Ref<Ivex::Inventory::Vm> vm = AddVm(vmId, hosts);
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      vm->localPowerState = Ivex::Inventory::POWERED_ON;
      return vmId;
   }
   void Insert(const std::string& vmId,
               const std::vector<std::string>& hosts = {Ivex::Inventory::kLocalHostKey, "host-2"})
   {
      remediator_->Insert(vmId, Ivex::Inventory::DuplicateVmRemediator::HostIdSet(hosts.begin(), hosts.end()), false);
      DrainDetections(*remediator_);
   }
   // The remediator's state and workflow state of the VM; none when it holds no entry.
   std::optional<std::pair<int32_t, int32_t>> Step(const std::string& vmId)
   {
      Lattix::Ref<Ivex::Inventory::DuplicateVmRemediator::DupVmInfo> info;
      if (!remediator_->GetDupVmInfo(vmId, info)) {
         return std::nullopt;
      }
      return std::make_pair(info->state, info->workflowState);
   }

   LockOwnerFiles files_;
   Lattix::Ref<RemediationClusterManager> cluster_;
   Lattix::Ref<OvoTest::RecordingEventManager> events_;
   Lattix::Ref<OvoTest::RecordingExecutionManager> execution_;
   Lattix::Ref<Ivex::Inventory::DuplicateVmRemediator> remediator_;
};

} // namespace Remediation
} // namespace OvoTest
