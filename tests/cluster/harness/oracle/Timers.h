#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The agents' timers the failover bounds are made of, and the bounds. Every
// value is in µs; each key is read in seconds unless its name ends in "US" or
// it is "ovo.electionMsgFrequency" (µs). A run that changes a timer gives the
// agents that key in ovo.cfg, and its bounds follow from the same keys.
namespace OvoCluster {
namespace Oracle {

constexpr int64_t kSecond = 1000000;

// Fixed in the agent: the slave's placement rescan (R), the Slave state's
// read, the isolation response's pass, the isolation delay's floor.
constexpr int64_t kRescan = 3 * kSecond;
constexpr int64_t kSlaveRead = 1 * kSecond;
constexpr int64_t kIsolationPass = 5 * kSecond;
constexpr int64_t kIsolationDelayFloor = 30 * kSecond;
// After a partition heals: one AmMaster sender, and each host a slave again.
constexpr int64_t kHealOneMaster = 5 * kSecond;
constexpr int64_t kHealSlaves = 10 * kSecond;
// Formation: no power operation but the local power-ons for so long.
constexpr int64_t kFormationQuiet = 100 * kSecond;

struct Timers {
   // The letter the bounds use, then the key.
   int64_t hostTimeout = 10 * kSecond;                          // H "ovo.hostTimeout"
   int64_t clusterPollInterval = 1 * kSecond;                   // P "ovo.clusterPollInterval"
   int64_t datastoreHBCheckingStartTime = 3 * kSecond;          // B "ovo.datastoreHBCheckingStartTime"
   int64_t datastoreHeartbeatCheckInterval = 10 * kSecond;      // C "ovo.datastoreHeartbeatCheckInterval"
   int64_t datastoreHeartbeatCheckCompletionTime = 5 * kSecond; // W - C "ovo.datastoreHeartbeatCheckCompletionTime"
   int64_t icmpPingTimeout = 5 * kSecond;                       // I "ovo.icmpPingTimeout"
   int64_t unknownStateMonitorPeriod = 10 * kSecond;            // U "ovo.policy.unknownStateMonitorPeriod"
   int64_t datastoreAcquiredMonitorPeriod = 25 * kSecond;       // A "ovo.policy.datastoreAcquiredMonitorPeriod"
   int64_t datastoreCheckTime = 5 * kSecond;                    // Q "ovo.datastoreCheckTime"
   int64_t startupTimeout = 5 * kSecond;                        // E "ovo.startupTimeout" + electionTimeout
   int64_t electionTimeout = 10 * kSecond;                      //   "ovo.electionTimeout"
   int64_t startupDelay = 5 * kSecond;                          // E' - E - H "ovo.startupDelay"
   int64_t rpePlacementTimeout = 15 * kSecond;                  // F "ovo.RpePlacementTimeout"
   int64_t rpeAvailabilityTimeout = 95 * kSecond;               //   "ovo.RpeDWAvailabilityTimeout"
   int64_t isolationPolicyDelay = 30 * kSecond;                 // D "ovo.isolationPolicyDelaySec", 30 s at least
   int64_t lockLeaseTimeout = 30 * kSecond;                     // L "ovo.lockLeaseTimeoutUS"
   int64_t powerOffFileCreateTimeout = 30 * kSecond;            //   "ovo.powerOffFileCreateTimeout"
   int64_t powerOnListWriteInterval = 30 * kSecond;             //   "powerOnListWriteInterval"
   int64_t datastoreHeartbeatWriteInterval = 5 * kSecond;       //   "ovo.datastoreHeartbeatWriteInterval"
   int64_t powerOnListCheckInterval = 15 * kSecond;             //   "powerOnListCheckInterval"
   int64_t electionMsgFrequency = 1 * kSecond;                  //   "ovo.electionMsgFrequency"
   // S: delivery and the host layer's tasks; not an agent timer.
   int64_t allowance = 10 * kSecond;

   int64_t W() const { return datastoreHeartbeatCheckInterval + datastoreHeartbeatCheckCompletionTime; }
   int64_t E() const { return startupTimeout + electionTimeout; }
   int64_t EPrime() const { return E() + startupDelay + hostTimeout; }
   int64_t D() const
   {
      return isolationPolicyDelay > kIsolationDelayFloor ? isolationPolicyDelay : kIsolationDelayFloor;
   }
   // The span in which one part's two AmMaster senders are two masters.
   int64_t AmMasterWindow() const { return 2 * electionMsgFrequency; }

   // The defaults with the keys' values; a value that is not a whole number
   // keeps the default, as the agent does, and is named in problems. Other
   // keys are not timers and are left alone.
   static Timers FromKeys(const std::map<std::string, std::string>& keys, std::vector<std::string>& problems);
   // The same from what the run put into ovo.cfg's root element
   // ("<ovo><hostTimeout>5</hostTimeout></ovo>"); XML that does not read is a problem.
   static Timers FromConfigXml(const std::string& xml, std::vector<std::string>& problems);
};

// The dotted keys of the leaf elements of a fragment of ovo.cfg's root
// element, with their texts; false with the problem when it is no XML.
bool ConfigKeys(const std::string& xml, std::map<std::string, std::string>& keys, std::string& problem);

// µs after the kill or cut.
struct Bound {
   int64_t earliest = 0;
   int64_t latest = 0;
};

// The remote placement engine waits F for the management server while the
// placing master's agent is younger than "ovo.RpeDWAvailabilityTimeout";
// placement cannot start before the bound's earliest, so that is the moment
// that decides.
bool WithPlacementTimeout(const Timers& timers, int64_t masterStartMicros, int64_t placementMicros);

// One AmMaster sender holding every protected list, after the last start and the metadata (45 s).
int64_t FormationLatest(const Timers& timers);
// A slave's VMs powered on elsewhere: B − P + W + U to B + C + W + 2P + U + R + S (27 to 53 s, 68 with F).
Bound DeadSlaveBound(const Timers& timers, bool withPlacementTimeout);
// The master's VMs: H − P + E + A to H + 1 + E' + 2P + Q + A + R + S (49 to 86 s, 101 with F).
Bound DeadMasterBound(const Timers& timers, bool withPlacementTimeout);
// The cut-off host finds itself isolated: H − P + I to H + 1 + E + P.
Bound IsolationDecisionBound(const Timers& timers);
// Its VMs powered off by it: H − P + I + D + L + 5 to H + 1 + E + P + D + L + 5 +
// "ovo.powerOffFileCreateTimeout" + S (79 to 132 s).
Bound IsolationPowerOffBound(const Timers& timers);
// And each powered on elsewhere by then: the power-off's latest + "powerOnListWriteInterval" +
// "ovo.datastoreHeartbeatWriteInterval" + "powerOnListCheckInterval" + C + P + U + R + S (216 s).
int64_t IsolationPowerOnLatest(const Timers& timers);

// A violation when the stamp is outside origin + bound.
std::vector<std::string> CheckWithin(const std::string& what, int64_t origin, int64_t stamp, const Bound& bound);

} // namespace Oracle
} // namespace OvoCluster
