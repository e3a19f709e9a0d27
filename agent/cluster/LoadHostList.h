#pragma once

#include <cstdint>
#include <string>

#include "agent/cluster/ClusterHostList.h"
#include "agent/cluster/persistence/ClusterPersistence.h"
#include "lattix/main/Ref.h"

namespace Ivex {
namespace Cluster {

// The name the host list is persisted under.
constexpr const char* kHostListName = "hostlist";

// Reads the persisted host list: this host's id, a line end, then the
// serialized list. hostId is set once the id is read; hostList and found only
// when the whole value reads. ioError is the persistence's error (0 for a
// missing file).
void LoadHostList(ClusterPersistence& persistence, const std::string& name, std::string& hostId,
                  Lattix::Ref<ClusterHostList>& hostList, bool& found, int32_t& ioError);

// The start-up form: LoadHostList, and an empty list (version 0, no fault
// domain) when nothing was read, so hostList is never null afterwards. A
// non-zero ioError is the caller's to raise as a store failure.
void LoadStartupHostList(ClusterPersistence& persistence, std::string& hostId,
                         Lattix::Ref<ClusterHostList>& hostList, int32_t& ioError);

} // namespace Cluster
} // namespace Ivex
