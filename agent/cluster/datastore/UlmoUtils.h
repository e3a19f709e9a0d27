#pragma once

#include <cstdint>
#include <string>

namespace Ivex {
namespace Cluster {

// What the agent asks of the hypervisor's cluster file system and kernel.
// Without the kernel's library every question is answered 2 (not bound).
class UlmoUtils {
public:
   using HostUuid = uint8_t[16];

   // Each time the host agent's connection comes up.
   static void OnHostAgentConnected();
   // 0 with this host's UUID; else an errno-style code.
   static int32_t GetHostUuid(HostUuid& uuid);
   // 0 with the MAC address inside the UUID ("aa:bb:..."); else an errno-style code.
   static int32_t GetMacAddress(const HostUuid& uuid, std::string& mac);
};

} // namespace Cluster
} // namespace Ivex
