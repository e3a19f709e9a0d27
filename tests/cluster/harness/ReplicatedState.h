#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/ivex.h"
#include "tests/cluster/harness/ClusterRun.h"
#include "tests/cluster/harness/PersistedFiles.h"

// What the replicated-state scenarios and the benchmark share: a formed
// cluster, the objects the management client sends, and waits on the
// persisted files as the harness's decoder reads them.
namespace OvoCluster {

// The run's fault-domain id, the one of its host list.
std::string RunFaultDomain(const ClusterRun& run);

// Every agent started with its host agent connected; the greatest id is
// master once its journal has every slave Live and each slave's reports
// Slave. The master's index, or -1 with why set. The default time is the
// election's longest (30 s) and the start-up of agents on a loaded machine.
int FormCluster(ClusterRun& run, std::vector<int>& slaves, std::string& why, int timeoutMs = 90000);

// The run's host list (every host, as the run wrote it, heartbeat datastores
// included) at the version.
Lattix::Ref<Ivex::HostList> RunHostList(const ClusterRun& run, int64_t version);
// A cluster configuration with the advanced options (key, value).
Lattix::Ref<Ivex::ConfigInfoEx> MakeClusterConfig(const std::string& faultDomainId, int64_t version,
                                                  const std::vector<std::pair<std::string, std::string>>& options);
// A full VM metadata object with empty dictionary, compatibility matrix and
// protection list.
Lattix::Ref<Ivex::VirtualMachineMetadata> MakeVmMetadata(const std::string& faultDomainId, int64_t version);
// The metadata at the version protecting the VMs (configuration paths),
// each compatible with every host of the run.
Lattix::Ref<Ivex::VirtualMachineMetadata> MakeProtectingMetadata(const ClusterRun& run,
                                                                 const std::vector<std::string>& vms, int64_t version);
Lattix::Ref<Ivex::KvStore> MakeKvStore(const std::string& faultDomainId, int64_t version,
                                       const std::vector<std::pair<std::string, std::string>>& pairs);

// The host's persisted file of that name.
PersistedFile ReadHostPersisted(const ClusterRun& run, int index, const std::string& name);
// The version its decoded file holds; -1 when none.
int64_t HostPersistedVersion(const ClusterRun& run, int index, const std::string& name);
// Waits on the host's configuration directory until the file holds the
// version; false after the time.
bool WaitPersistedVersion(const ClusterRun& run, int index, const std::string& name, int64_t version, int timeoutMs);

} // namespace OvoCluster
