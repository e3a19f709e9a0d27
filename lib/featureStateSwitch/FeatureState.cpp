/*
 * Finds feature names in a constant table by a linear search and runs a one-time initialisation
 * guarded by an atomic state. The lookup does not consult that state.
 */
#include "lib/featureStateSwitch/FeatureState.h"

#include <unistd.h>

#include <atomic>
#include <cstring>

#include "lib/misc/Assert.h"

namespace {

constexpr uint8_t ENABLED = 1;
constexpr uint8_t DISABLED = 0;
constexpr useconds_t INIT_POLL_MICROS = 100;

struct FeatureSwitch {
   const char* name;
   const uint8_t* state;
};

// The entries point at two shared constants, so features with equal states have the same address
// and a state pointer does not identify its feature.
const FeatureSwitch FEATURE_SWITCHES[] = {
   {"AdmissionControlSlotPolicy", &ENABLED},
   {"ClusterHeartbeatDatastores", &ENABLED},
   {"ComponentProtection", &ENABLED},
   {"ConfigStorePhase2", &DISABLED},
   {"DatastoreHeartbeatRetry", &ENABLED},
   {"ElectionOverIPv6", &ENABLED},
   {"FaultDomainManagerRpc", &ENABLED},
   {"HostIsolationResponse", &ENABLED},
   {"LodexComponentProtection", &DISABLED},
   {"MaintenanceModeFastPath", &DISABLED},
   {"NamespaceService", &DISABLED},
   {"PANDL_FSS", &DISABLED},
   {"PreemptibleVMs", &ENABLED},
   {"ProactiveRecovery", &DISABLED},
   {"RestartPriorityTimeout", &ENABLED},
   {"SessionTicketReuse", &DISABLED},
   {"VersionNegotiation", &ENABLED},
   {"VmMonitoringAppLevel", &DISABLED},
   {"VmOverrides_PerVm", &ENABLED},
};

// 0 not started, 1 in progress, 2 done.
std::atomic<int> initState{0};

} // namespace

void FeatureState_Init()
{
   int expected = 0;
   // One caller moves the state from 0 to 1; for the others the exchange fails and they poll
   // below. The release store of 2 pairs with their acquire load, so whatever is written before it
   // is visible to them.
   if (initState.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
      ASSERT(initState.load(std::memory_order_acquire) == 1);
      initState.store(2, std::memory_order_release);
      return;
   }
   while (initState.load(std::memory_order_acquire) != 2) {
      usleep(INIT_POLL_MICROS);
   }
}

const uint8_t* FeatureState_Lookup(const char* name)
{
   for (const FeatureSwitch& feature : FEATURE_SWITCHES) {
      if (strcmp(feature.name, name) == 0) {
         return feature.state;
      }
   }
   return nullptr;
}
