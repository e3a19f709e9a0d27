#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "lattix/main/Object.h"

namespace Zeb { namespace Event { class Event; }}

// The last accepted change-tag position of each reporting host, with which the
// master's agent service drops events it has seen before and events of an
// older run of their host. A change tag reads "<hostId>:<version>:<key>": the
// version changes when the host starts a new sequence, the key counts events
// within one version. No lock: one batch at a time, from one handler.
class YoxEventTracker : public Lattix::ObjectImpl {
public:
   struct Position {
      int32_t version;
      int32_t key;

      bool operator==(const Position& other) const { return version == other.version && key == other.key; }
   };
   // Owned by the caller for one batch: per host.
   using PositionMap = std::unordered_map<std::string, Position>;
   using HostSet = std::unordered_set<std::string>;

   YoxEventTracker() = default;

   // False, logging the event's name and tag at error, unless the tag has
   // exactly three parts of which the second and third are int32 numbers.
   // The event must be present.
   static bool ParseChangeTag(const Zeb::Event::Event* event, std::string& hostId, int32_t& version,
                              int32_t& key);

   // False when the host is not tracked.
   bool GetHostVersion(const std::string& hostId, int32_t& version, int32_t& key) const;
   void SetHost(int32_t version, int32_t key, const std::string& hostId);

   // True when an event at (version, key) from a host tracked at
   // (trackedVersion, trackedKey) is to be dropped: seen before, or of another
   // version once the tracked one was met in this batch. An accepted event
   // becomes the host's latest position of the batch, and its first one also
   // a pending update.
   static bool ShouldIgnore(PositionMap& pendingUpdates, PositionMap& latestPositions, HostSet& confirmedHosts,
                            int32_t trackedVersion, int32_t trackedKey, int32_t version, int32_t key,
                            const std::string& hostId);

   // The host must be tracked and have a latest position in the batch.
   void UpdateHost(const PositionMap& latestPositions, const Position& position, const std::string& hostId);

   // Forgets one host, or every host for the empty identifier.
   void ClearHistory(const std::string& hostId);

private:
   ~YoxEventTracker() override = default;

   std::unordered_map<std::string, Position> hosts_;
};
