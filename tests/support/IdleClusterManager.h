#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/interfaces/ClusterManager.h"
#include "agent/interfaces/MasterConnection.h"
#include "agent/cluster/RemoteHost.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

namespace OvoTest {

// A cluster manager that does nothing and knows nothing: no host id, no
// master, every connection a slave's. Fakes override what they answer.
class IdleClusterManager : public Ivex::Cluster::ClusterManager, public Lattix::ObjectImpl {
public:
   void Start() override {}
   void SetHostId(const std::string&) override {}
   void GetHostId(std::string&) override {}
   std::string GetFaultDomainId() override { return std::string(); }
   void CopyHostList(Lattix::Ref<Ivex::HostList>&) override {}
   int64_t GetHostListVersion() override { return 0; }
   void GetMaster(Lattix::Ref<Ivex::Cluster::MasterConnection>&) override {}
   void GetSlaves(std::map<std::string, Lattix::Ref<Ivex::Cluster::RemoteHost>>&) override {}
   bool FindSlave(const std::string&, Lattix::Ref<Ivex::Cluster::RemoteHost>&) override { return false; }
   bool IsFromSlave(MsgConnection*, int32_t) override { return true; }
   bool IsFromConnectedSlave(MsgConnection*, int32_t) override { return true; }
   void GetHeartbeatDatastoreCounts(int32_t& total, int32_t& usable) override { total = usable = 0; }
   void GetIsolationAddresses(std::set<std::string>&) override {}
   bool IsIsolated() override { return false; }
   bool AreAllHostsConnected() override { return true; }
   bool HasUnhealthySlaves() override { return false; }
   bool HasLiveSlaves() override { return false; }
   int64_t GetDatastoreHeartbeatCheckInterval() override { return 10000000; }
   void SetMasterEligible(bool) override {}
   void ForceMaster() override {}
   void GetLocalZukNics(std::vector<std::string>&) override {}
   int32_t GetFailoverTestMode() override { return 0; }
   void SetFailoverTestMode(int32_t) override {}
   void SetHostList(const Lattix::Ref<Ivex::HostList>&) override {}
   void GetHostMap(Ivex::Cluster::ClusterHostList::HostMap&) override {}
   bool GetHostInfo(const std::string&, Lattix::Ref<Ivex::HostInfo>&) override { return false; }
   void SetClusterConfig(const Lattix::Ref<Ivex::ConfigInfoEx>&) override {}
   void GetClusterConfig(Lattix::Ref<Ivex::ConfigInfoEx>&) override {}
   void SetVmMetadata(const Lattix::Ref<Ivex::VirtualMachineMetadata>&, bool) override {}
   bool SetKvStore(const Lattix::Ref<Ivex::KvStore>&, const std::string&, bool) override { return false; }
   bool SetKey(const std::string&, const std::string&) override { return false; }
   bool GetKey(const std::string&, std::string&) override { return false; }
   bool DeleteKey(const std::string&) override { return false; }
   void WatchKey(const std::string&, const KvWatcher&, bool) override {}
   bool CheckDatastoreLock(const std::string&, const LockStateCallback&) override { return false; }
   bool CreatePowerOffFile(const std::string&, const PowerOffFileCallback&) override { return false; }
   int32_t CancelStatus(const std::string&) override { return 1; }
   bool CheckPowerOffFile(const std::string&, const PowerOffFileCallback&) override { return false; }
   bool RemovePowerOffFile(const std::string&) override { return false; }
   bool GetDatastoreLockOwner(const std::string&, std::string&) override { return false; }
   bool IsHeartbeatDatastore(const std::string&) override { return false; }
   bool IsInTemporalCache(const std::string&) override { return false; }
   bool VerifyVmProtection(const std::set<std::string>&, const std::string&, const std::optional<int64_t>&,
                           const std::optional<std::string>&) override
   {
      return true;
   }
   void UpdateIsolationAddresses(const Ivex::Cluster::ClusterConfigValues&) override {}

protected:
   ~IdleClusterManager() override = default;
};

} // namespace OvoTest
