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
#include <vector>

#include "agent/cluster/ClusterHostList.h"
#include "agent/cluster/ClusterInventory.h"
#include "agent/cluster/RemoteHost.h"
#include "agent/cluster/datastore/ClusterFileIO.h"
#include "agent/cluster/datastore/UlmoUtils.h"
#include "agent/cluster/msg/MsgConnection.h"
#include "agent/common/WorkQueue.h"
#include "agent/inventory/remediation/DuplicateVmRemediator.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Ref.h"
#include "tests/agent/inventory/InventoryTestSupport.h"
#include "tests/support/HostListFile.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestClock.h"

// What the remediation tests share: a cluster manager that answers the
// datastore's access host, the slaves and their connections as the test sets
// them; lock-owner records written as a network file system writes them,
// read by the agent's own reader; waits for the remediator's queue.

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

// The inventory the lock-owner reader asks nothing of.
class NoClusterInventory : public Ivex::Cluster::ClusterInventory {
public:
   bool ConfigureFirewall(bool, uint32_t, uint32_t) override { return true; }
   void PostEvent(const Ivex::Cluster::ElectionReadiness::Event&) override {}
   int32_t GetInventoryAccessibleDatastoreCount() override { return 0; }
   int64_t GetConfiguredNodeGoodness() override { return 0; }
   void QueueClusterChange(int32_t, int32_t) override {}
   void QueueSlaveStateChange(const std::string&, const std::optional<int32_t>&) override {}
   void PushSslThumbprints(const std::set<std::string>&, const std::set<std::string>&) override {}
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
      std::string record(92, '\0');
      const uint32_t exclusive = 1;
      std::memcpy(&record[16], &exclusive, sizeof exclusive);
      const uint8_t mac[6] = {0x00, 0x50, 0x56, 0xaa, 0xbb, macLast};
      std::memcpy(&record[62], mac, sizeof mac);
      const std::string directory = lockPath.substr(0, lockPath.rfind('/'));
      WriteFile(directory + "/" +
                   Ivex::Cluster::UlmoUtils::MakeNfsOwnerRecordName(static_cast<uint64_t>(status.st_ino)),
                record);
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

} // namespace Remediation
} // namespace OvoTest
