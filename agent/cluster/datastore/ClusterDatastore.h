#pragma once

#include <cstdint>
#include <string>

#include "common/YoxMutex.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

namespace Ivex {
namespace Cluster {

// One datastore the cluster manager knows, named by its root path. Here it
// records what the cluster manager tells it: whether this host mounts the
// datastore and reaches it. Its lock, protected list, mount hosts and
// heartbeat checks come later.
class ClusterDatastore : public Lattix::ObjectImpl {
public:
   // dsType: 1 and 2 network file datastores, 3 cluster file system, 4 Lodex;
   // lodexDsType: 0 not yet known, 1 invalid, 2 local, 3 remote Lodex.
   ClusterDatastore(const std::string& path, int32_t dsType, const std::string& kelpdMoId, int32_t lodexDsType);
   ClusterDatastore(const ClusterDatastore&) = delete;
   ClusterDatastore& operator=(const ClusterDatastore&) = delete;

   const std::string& GetPath() const { return path_; }
   int32_t GetType() const { return dsType_; }
   int32_t GetLodexType() const { return lodexDsType_; }
   std::string GetKelpdMoId();

   // Whether this host mounts the datastore, and reaches it.
   void SetMountedLocally(bool mounted, bool accessible);
   // An accessibility change on this host (empty host id) or on a slave.
   void SetAccessibility(const std::string& mountHost, bool accessible);
   bool IsMountedLocally();
   bool IsAccessibleLocally();
   // The hosts through which the master reaches the datastore.
   int32_t GetMountHostCount();

   // The cluster manager's datastore generation when the datastore was last
   // added or confirmed; its main loop's own.
   uint64_t GetGeneration() const { return generation_; }
   void SetGeneration(uint64_t generation) { generation_ = generation; }

private:
   ~ClusterDatastore() override = default;

   Lattix::Ref<YoxMutex> datastoreLock_;
   const std::string path_;
   const int32_t dsType_;
   const int32_t lodexDsType_;
   // datastoreLock
   std::string kelpdMoId_;
   bool mountedLocally_ = false;
   bool accessibleLocally_ = false;

   uint64_t generation_ = 0;
};

} // namespace Cluster
} // namespace Ivex
