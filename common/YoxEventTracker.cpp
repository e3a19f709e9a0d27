/*
 * Reads change tags and decides which events of a batch are new, measured against the position
 * recorded for each host. The steps build on each other: ParseChangeTag yields a position,
 * GetHostVersion the tracked one, ShouldIgnore compares the two, and UpdateHost records the
 * outcome. ShouldIgnore is static and writes only to the caller's maps, so the tracked positions
 * change only through SetHost, UpdateHost and ClearHistory.
 */
#include "common/YoxEventTracker.h"

#include <limits>
#include <vector>

#include "common/YoxLog.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "plexo/schema/Pandl/zeb.event.h"
#include "plexo/typeSystem/types/Type.h"

namespace {

using Lattix::Service::Logger;

template <typename... Arguments>
void LogAt(int32_t level, const char* format, const Arguments&... arguments)
{
   Logger* logger = YoxLog::GetQavLogger();
   if (LATTIX_LOG_ENABLED(logger, level)) {
      Logger::Log(logger, level, format, arguments...);
   }
}

// Every piece between colons, empty ones included.
std::vector<std::string> SplitAtColons(const std::string& text)
{
   // Gives one part more than there are colons: "h:3:7" and "h::7" both give three, and an empty
   // text gives one empty part.
   std::vector<std::string> parts;
   size_t start = 0;
   while (true) {
      size_t colon = text.find(':', start);
      if (colon == std::string::npos) {
         parts.push_back(text.substr(start));
         return parts;
      }
      parts.push_back(text.substr(start, colon - start));
      start = colon + 1;
   }
}

// An optional sign and decimal digits to the end, within int32.
bool ParseInt32(const std::string& text, int32_t& value)
{
   size_t at = 0;
   bool negative = false;
   if (at < text.size() && (text[at] == '-' || text[at] == '+')) {
      negative = text[at] == '-';
      ++at;
   }
   // Refuses an empty text and a lone sign.
   if (at == text.size()) {
      return false;
   }
   int64_t magnitude = 0;
   for (; at < text.size(); ++at) {
      if (text[at] < '0' || text[at] > '9') {
         return false;
      }
      magnitude = magnitude * 10 + (text[at] - '0');
      // Tested after each digit, so the 64-bit magnitude cannot overflow however long the text is.
      // The extra 1 lets 2147483648 through for the negative limit; the check after the loop then
      // refuses it without a minus sign.
      if (magnitude > static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1) {
         return false;
      }
   }
   int64_t result = negative ? -magnitude : magnitude;
   if (result > std::numeric_limits<int32_t>::max()) {
      return false;
   }
   value = static_cast<int32_t>(result);
   return true;
}

std::string EventName(const Zeb::Event::Event* event)
{
   // An EventEx is named by its own event type id, other events by their schema type.
   auto* extended = dynamic_cast<const Zeb::Event::EventEx*>(event);
   if (extended != nullptr) {
      return extended->GetEventTypeId();
   }
   return event->GetType()->GetName();
}

} // namespace

bool YoxEventTracker::ParseChangeTag(const Zeb::Event::Event* event, std::string& hostId, int32_t& version,
                                     int32_t& key)
{
   LATTIX_ASSERT(event != nullptr);
   // An event without a tag is malformed like any other.
   const std::string tag = event->IsSetChangeTag() ? event->GetChangeTag() : std::string();
   std::vector<std::string> parts = SplitAtColons(tag);
   // Parsed into locals so that the caller's variables keep their values when the tag is refused.
   int32_t parsedVersion = 0;
   int32_t parsedKey = 0;
   // The count is tested first because parts[1] and parts[2] exist only when it holds. A missing
   // tag gives one part and fails here.
   if (parts.size() != 3 || !ParseInt32(parts[1], parsedVersion) || !ParseInt32(parts[2], parsedKey)) {
      LogAt(Lattix::Service::LOG_ERROR, "Invalid change tag for event %1: %2 - skipping event", EventName(event),
            tag);
      return false;
   }
   hostId = parts[0];
   version = parsedVersion;
   key = parsedKey;
   return true;
}

bool YoxEventTracker::GetHostVersion(const std::string& hostId, int32_t& version, int32_t& key) const
{
   auto found = hosts_.find(hostId);
   if (found == hosts_.end()) {
      return false;
   }
   version = found->second.version;
   key = found->second.key;
   return true;
}

void YoxEventTracker::SetHost(int32_t version, int32_t key, const std::string& hostId)
{
   // Starts tracking a new host or overwrites the position of a known one.
   hosts_[hostId] = Position{version, key};
}

// Versions are compared for equality only, not for order. With a host tracked at (3, 7), an event
// at (3, 5) is dropped and one at (3, 8) accepted; after either, (2, 9) is dropped because version
// 3 has been met. Had (4, 1) come before any event of version 3, it would be accepted.
bool YoxEventTracker::ShouldIgnore(PositionMap& pendingUpdates, PositionMap& latestPositions,
                                   HostSet& confirmedHosts, int32_t trackedVersion, int32_t trackedKey,
                                   int32_t version, int32_t key, const std::string& hostId)
{
   if (version == trackedVersion) {
      // Recorded even when the key makes this event a repeat: meeting the version is what counts.
      confirmedHosts.insert(hostId);
      if (trackedKey >= key) {
         LogAt(Lattix::Service::LOG_VERBOSE,
               "Ignoring event which we've seen before from host %1: currentVersion=%2, version=%3, "
               "currentKey=%4, newKey=%5",
               hostId, trackedVersion, version, trackedKey, key);
         return true;
      }
   } else if (confirmedHosts.count(hostId) != 0) {
      LogAt(Lattix::Service::LOG_VERBOSE,
            "Ignoring event from host %1 with version %2 since it comes before current version %3", hostId, version,
            trackedVersion);
      return true;
   }
   const Position position{version, key};
   // Has to be tested before the assignment below, which makes the host present. After (3, 8) and
   // (3, 9) the pending update is (3, 8) and the latest position (3, 9).
   if (latestPositions.count(hostId) == 0) {
      pendingUpdates[hostId] = position;
   }
   latestPositions[hostId] = position;
   return false;
}

void YoxEventTracker::UpdateHost(const PositionMap& latestPositions, const Position& position,
                                 const std::string& hostId)
{
   auto tracked = hosts_.find(hostId);
   // Only hosts already tracked can be moved; a new one goes through SetHost. The batch map is
   // checked but not copied from.
   LATTIX_ASSERT(tracked != hosts_.end());
   LATTIX_ASSERT(latestPositions.count(hostId) != 0);
   tracked->second = position;
}

void YoxEventTracker::ClearHistory(const std::string& hostId)
{
   if (hostId.empty()) {
      LogAt(Lattix::Service::LOG_VERBOSE,
            "Clearing out all the event tracking history since the host has transitioned to a non-master state");
      hosts_.clear();
      return;
   }
   auto tracked = hosts_.find(hostId);
   if (tracked == hosts_.end()) {
      LogAt(Lattix::Service::LOG_VERBOSE, "Cannot find hostId %1", hostId);
      return;
   }
   LogAt(Lattix::Service::LOG_VERBOSE, "Clearing out event tracking history for hostId %1", hostId);
   hosts_.erase(tracked);
}
