#pragma once

#include <string>

namespace Ivex {
class ConfigInfoEx;
class HostList;
class KvStore;
class VirtualMachineMetadata;
} // namespace Ivex

// The tests' client of the management stand-in in a host's agent
// (tests/support/standin/StandinManagement.h): one connection per request,
// the answer as the agent gives it ("ok", "ok true", "ok false", "fault
// <text>"), or "error <text>" when the request did not get one in the time.
namespace OvoCluster {

class ManagementClient {
public:
   // The host's directory in the run (ClusterHost::directory).
   explicit ManagementClient(const std::string& hostDirectory);

   std::string SetHostList(const Ivex::HostList& list, int timeoutMs = 10000) const;
   std::string SetClusterConfig(const Ivex::ConfigInfoEx& config, int timeoutMs = 10000) const;
   std::string SetVmMetadata(const Ivex::VirtualMachineMetadata& metadata, bool skipUnprotectingVMs,
                             int timeoutMs = 10000) const;
   // The manager waits up to 10 s for its quorum.
   std::string SetKvStore(const Ivex::KvStore& store, int timeoutMs = 20000) const;
   // The dump lands in the host's run directory under the name.
   std::string DumpDebugInfo(const std::string& fileName, int timeoutMs = 10000) const;
   // The agent's clock readings: "ok monotonic=<µs> utc=<µs>".
   std::string ReadClock(int timeoutMs = 10000) const;

   // One framed request body.
   std::string Send(const std::string& body, int timeoutMs) const;
   // The bytes as given, framed or not, then the answer.
   std::string SendRaw(const std::string& bytes, int timeoutMs) const;
   const std::string& SocketPath() const { return socketPath_; }

private:
   std::string socketPath_;
};

} // namespace OvoCluster
