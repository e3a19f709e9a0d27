#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/cluster/harness/ClusterRun.h"
#include "tests/cluster/harness/DirectoryWait.h"
#include "tests/cluster/harness/oracle/Processes.h"

// The agents' files on the shared datastores as the harness reads them: the
// heartbeat file (8 bytes, the writer's monotonic µs, little-endian), the
// power-on list ("<version>\n<isolated>\n<count>\n" and "<length> <id>\n" per
// VM) and who holds a file's lock in /proc/locks.
namespace OvoCluster {

// "<datastore>/.Palisor-HA/OVO-<the run's fault domain>" as the harness sees it.
std::string AgentDirectory(const ClusterRun& run, const std::string& datastore);
std::string HeartbeatFilePath(const ClusterRun& run, const std::string& datastore, const std::string& hostId);
std::string PowerOnFilePath(const ClusterRun& run, const std::string& datastore, const std::string& hostId);

struct HeartbeatFile {
   bool exists = false;
   // Exactly 8 bytes.
   bool wellFormed = false;
   int64_t stamp = 0;
   uint64_t inode = 0;
};
HeartbeatFile ReadHeartbeatFile(const std::string& path);

// The processes holding a flock on the file; empty when none or no file.
std::vector<pid_t> LockHolders(const std::string& path);

using Oracle::HoldsFlock;

struct PowerOnList {
   bool exists = false;
   bool parsed = false;
   // What does not parse, when parsed is false.
   std::string error;
   int64_t version = 0;
   bool isolated = false;
   std::vector<std::string> vms;
};
// Strict: every item ended by a line feed, the count and each length exact,
// nothing after the last VM.
PowerOnList ParsePowerOnList(const std::string& text);
PowerOnList ReadPowerOnList(const std::string& path);

} // namespace OvoCluster
