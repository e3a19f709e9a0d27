#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "agent/cluster/MasterConnection.h"
#include "lattix/main/Ref.h"
#include "tests/support/IdleClusterManager.h"

namespace OvoTest {

// A cluster manager whose answers the test sets: the host id, the master's
// connection (a slave's record; null on the master or without one), the
// isolation and slave-health flags, the datastores in the temporal cache and
// the datastore heartbeat check interval. Safe to read from any thread.
class TestClusterManager : public IdleClusterManager {
public:
   void SetHostId(const std::string& hostId) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      hostId_ = hostId;
   }
   void GetHostId(std::string& out) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      out = hostId_;
   }
   void SetMaster(const Lattix::Ref<Ivex::Cluster::MasterConnection>& master)
   {
      std::lock_guard<std::mutex> guard(lock_);
      master_ = master;
   }
   void GetMaster(Lattix::Ref<Ivex::Cluster::MasterConnection>& out) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      if (master_) {
         out = master_;
      }
   }
   // Datastore root paths.
   void SetTemporalCache(const std::set<std::string>& paths)
   {
      std::lock_guard<std::mutex> guard(lock_);
      temporalCache_ = paths;
   }
   bool IsInTemporalCache(const std::string& path) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      return temporalCache_.count(path) != 0;
   }

   void SetIsolated(bool isolated) { isolated_ = isolated; }
   bool IsIsolated() override { return isolated_.load(); }
   void SetAllHostsConnected(bool connected) { allHostsConnected_ = connected; }
   bool AreAllHostsConnected() override { return allHostsConnected_.load(); }
   void SetUnhealthySlaves(bool unhealthy) { unhealthySlaves_ = unhealthy; }
   bool HasUnhealthySlaves() override { return unhealthySlaves_.load(); }
   void SetDatastoreHeartbeatCheckInterval(int64_t micros) { checkInterval_ = micros; }
   int64_t GetDatastoreHeartbeatCheckInterval() override { return checkInterval_.load(); }

protected:
   ~TestClusterManager() override = default;

private:
   std::mutex lock_;
   std::string hostId_;
   Lattix::Ref<Ivex::Cluster::MasterConnection> master_;
   std::set<std::string> temporalCache_;
   std::atomic<bool> isolated_{false};
   std::atomic<bool> allHostsConnected_{true};
   std::atomic<bool> unhealthySlaves_{false};
   std::atomic<int64_t> checkInterval_{10000000};
};

} // namespace OvoTest
