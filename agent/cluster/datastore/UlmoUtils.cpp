#include "agent/cluster/datastore/UlmoUtils.h"

#include "agent/cluster/ClusterLog.h"

namespace Ivex {
namespace Cluster {

namespace {

// ENOENT: the kernel's library is not bound.
constexpr int32_t kNotBound = 2;

} // namespace

void UlmoUtils::OnHostAgentConnected() { ClusterLog(Lattix::Service::LOG_VERBOSE, "Kelpd is connected"); }

int32_t UlmoUtils::GetHostUuid(HostUuid&) { return kNotBound; }

int32_t UlmoUtils::GetMacAddress(const HostUuid&, std::string&) { return kNotBound; }

} // namespace Cluster
} // namespace Ivex
