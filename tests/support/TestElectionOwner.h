/*
 * Plays the election for an ElectionMessenger: a test sets the public fields, the overrides answer
 * from them, and reported newer versions pile up for the test to read. Such a report leaves the
 * election's own versions as they were.
 */
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "agent/cluster/election/ElectionMessenger.h"
#include "agent/common/OvoShouldLogError.h"

namespace OvoTest {

// The election's side of the messenger: state, versions, the bad-IP map and
// the per-address throttle with the election's limits (5, 60 s).
class TestElectionOwner : public Ivex::Cluster::ElectionMessenger::Owner {
public:
   struct Newer {
      int32_t type;
      int64_t version;
      std::string hostId;
      std::string address;
      int32_t tcpPort;
   };

   int32_t state = Ivex::Cluster::ELECTION_STARTUP;
   int64_t versions[Ivex::Cluster::kElectionVersionCount] = {};
   bool versionsPending = false;
   int64_t pendingVersions[Ivex::Cluster::kElectionVersionCount] = {};
   std::vector<Newer> newer;
   std::map<std::string, int32_t> badIps;
   LogErrorMap errorLogEntries;
   Ivex::Cluster::ElectionMsgSource source;

   int32_t GetState() override { return state; }
   // No range check: type must be from 0 to kElectionVersionCount - 1.
   int64_t GetVersion(int32_t type) override { return versions[type]; }
   bool GetPendingVersion(int32_t type, int64_t& pending) override
   {
      // Written even when the result is false, so only the return value tells whether a version is
      // pending.
      pending = pendingVersions[type];
      return versionsPending;
   }
   bool OnNewerVersion(int32_t type, int64_t version, const std::string& hostId,
                       const Ivex::Cluster::ElectionMsgRecord& record, int32_t tcpPort) override
   {
      // Not compared with versions or earlier entries: the same version reported twice gives two
      // entries.
      newer.push_back(Newer{type, version, hostId, record.address, tcpPort});
      return true;
   }
   bool IsIPBad(const std::string& address, int32_t& reason) override
   {
      auto found = badIps.find(address);
      if (found == badIps.end()) {
         // reason keeps the caller's value here.
         return false;
      }
      reason = found->second;
      return true;
   }
   bool ShouldLogError(const std::string& address, std::string& prefix) override
   {
      // The window is in microseconds: 60 * 1000000 is 60 s.
      return OvoShouldLogError(address, errorLogEntries, 5, 60 * 1000000, prefix);
   }
   Ivex::Cluster::ElectionMsgSource GetMessageSource() override
   {
      Ivex::Cluster::ElectionMsgSource copy = source;
      for (int i = 0; i < Ivex::Cluster::kElectionVersionCount; ++i) {
         // Replaces whatever source.versions holds, so the message agrees with GetVersion.
         copy.versions[i] = versions[i];
      }
      return copy;
   }
};

} // namespace OvoTest
