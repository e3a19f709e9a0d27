#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/ivex.h"

namespace Ivex {
namespace Cluster {

class MasterConnection;

// The agent's master/slave core as the other modules reach it.
class ClusterManager : public virtual Lattix::Object {
public:
   virtual void Start() = 0;
   virtual void SetHostId(const std::string& hostId) = 0;
   virtual void GetHostId(std::string& out) = 0;
   virtual std::string GetFaultDomainId() = 0;
   // A clone of the host list's API object.
   virtual void CopyHostList(Lattix::Ref<Ivex::HostList>& out) = 0;
   virtual int64_t GetHostListVersion() = 0;
   // On a slave, the record of its master; otherwise out is left as it was.
   virtual void GetMaster(Lattix::Ref<MasterConnection>& out) = 0;
   virtual void GetHeartbeatDatastoreCounts(int32_t& total, int32_t& usable) = 0;
   virtual void GetIsolationAddresses(std::set<std::string>& out) = 0;
   virtual bool IsIsolated() = 0;
   virtual bool AreAllHostsConnected() = 0;
   virtual bool HasUnhealthySlaves() = 0;
   virtual bool HasLiveSlaves() = 0;
   virtual void SetMasterEligible(bool eligible) = 0;
   virtual void ForceMaster() = 0;
   // Appends this host's zuknic names.
   virtual void GetLocalZukNics(std::vector<std::string>& zuknics) = 0;
   virtual int32_t GetFailoverTestMode() = 0;
   virtual void SetFailoverTestMode(int32_t mode) = 0;

protected:
   virtual ~ClusterManager() = default;
};

// The process-wide reference, set by the cluster module's initialisation;
// empty before it.
Lattix::Ref<ClusterManager> GetClusterManager();

} // namespace Cluster
} // namespace Ivex
