#include <string>

#include "agent/cluster/ClusterLog.h"
#include "agent/cluster/RemoteHost.h"
#include "agent/cluster/datastore/ClusterDatastore.h"
#include "agent/cluster/datastore/ClusterDatastoreRecords.h"
#include "agent/notifications/HostStateChange.h"
#include "agent/notifications/Notification.h"

using Lattix::Ref;

// The cluster manager's services that keep only the state it reads back.

namespace Ivex {
namespace Cluster {

bool ClusterDatastore::GetLockHolderHost(std::string& hostId)
{
   const std::optional<int32_t> answer = Report("GetLockHolderHost");
   if (answer) {
      return *answer != 0;
   }
   Ref<ClusterSlave> proxy;
   {
      YoxMutex::ScopedLock hold(GetDatastoreLock());
      if (!protectedListInfo_ || remotePeer_) {
         return false;
      }
      proxy = proxySlave_;
   }
   hostId = proxy ? proxy->GetHostId() : Manager()->GetHostId();
   return true;
}

} // namespace Cluster
} // namespace Ivex
