#pragma once

namespace Ivex {
namespace Cluster {

// This host's isolation decision as the election and the cluster manager's
// interface read it. No isolation detection runs in this agent yet: the host
// is never isolated, and hearing a peer has no isolation to end.
class ClusterIsolation {
public:
   bool IsIsolated() const { return false; }
   void ClearIsolation() {}
};

} // namespace Cluster
} // namespace Ivex
