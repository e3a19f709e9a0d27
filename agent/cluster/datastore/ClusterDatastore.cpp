#include "agent/cluster/datastore/ClusterDatastore.h"

namespace Ivex {
namespace Cluster {

ClusterDatastore::ClusterDatastore(const std::string& path, int32_t dsType, const std::string& kelpdMoId,
                                   int32_t lodexDsType)
   : datastoreLock_(new YoxMutex("datastoreLock", 3)),
     path_(path),
     dsType_(dsType),
     lodexDsType_(lodexDsType),
     kelpdMoId_(kelpdMoId)
{
}

std::string ClusterDatastore::GetKelpdMoId()
{
   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   return kelpdMoId_;
}

void ClusterDatastore::SetMountedLocally(bool mounted, bool accessible)
{
   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   mountedLocally_ = mounted;
   accessibleLocally_ = accessible;
}

void ClusterDatastore::SetAccessibility(const std::string& mountHost, bool accessible)
{
   // A slave's accessibility belongs to its mount-host record, which comes with
   // the slaves' datastores.
   if (!mountHost.empty()) {
      return;
   }
   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   accessibleLocally_ = accessible;
}

bool ClusterDatastore::IsMountedLocally()
{
   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   return mountedLocally_;
}

bool ClusterDatastore::IsAccessibleLocally()
{
   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   return accessibleLocally_;
}

int32_t ClusterDatastore::GetMountHostCount() { return 0; }

} // namespace Cluster
} // namespace Ivex
