#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>

#include "agent/cluster/ClusterInventory.h"

// What the agent's lock-owner reader needs from a test: an inventory that
// answers nothing, and the owner record a network file system writes beside
// a lock.

namespace OvoTest {

class NoClusterInventory : public Ivex::Cluster::ClusterInventory {
public:
   bool ConfigureFirewall(bool, uint32_t, uint32_t) override { return true; }
   void PostEvent(const Ivex::Cluster::ElectionReadiness::Event&) override {}
   int32_t GetInventoryAccessibleDatastoreCount() override { return 0; }
   int64_t GetConfiguredNodeGoodness() override { return 0; }
   void QueueClusterChange(int32_t, int32_t) override {}
   void QueueSlaveStateChange(const std::string&, const std::optional<int32_t>&) override {}
   void PushSslThumbprints(const std::set<std::string>&, const std::set<std::string>&) override {}
};

// The owner record of a lock: the lock type (1: exclusive) at 16, little
// endian, and the owner's MAC 00:50:56:aa:bb:<macLast> at 62; cut to length.
inline std::string NfsOwnerRecord(uint32_t lockType, uint8_t macLast, size_t length = 92)
{
   std::string record(length, '\0');
   if (length >= 20) {
      for (size_t i = 0; i < sizeof lockType; ++i) {
         record[16 + i] = static_cast<char>(static_cast<uint8_t>(lockType >> (8 * i)));
      }
   }
   if (length >= 68) {
      const uint8_t mac[6] = {0x00, 0x50, 0x56, 0xaa, 0xbb, macLast};
      std::memcpy(&record[62], mac, sizeof mac);
   }
   return record;
}

} // namespace OvoTest
