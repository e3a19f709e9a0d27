#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "lattix/main/Lockable.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Ref.h"

namespace Lattix {

class SessionPool;

namespace Http {

// One state of the session saturation walk: below low it moves down, above
// high it moves up.
struct SaturationState {
   double low;
   const SaturationState* down;
   double high;
   const SaturationState* up;
   std::string name;
   std::string message;
};

// The three states, built on first use; they live to process exit.
const SaturationState* GetNormalSaturationState();
const SaturationState* GetSaturatedSaturationState();
const SaturationState* GetCriticalSaturationState();

// The registered (logged-in) HTTP sessions per user name, with a warning about
// users who hold unusually many and a rate-limited dump of all counts.
class SessionCounter {
public:
   static constexpr int32_t LOCK_RANK = 2000000003;

   // Logs through the child "SessionCounter" of the map's logger.
   explicit SessionCounter(Service::Logger* mapLogger);
   SessionCounter(const SessionCounter&) = delete;
   SessionCounter& operator=(const SessionCounter&) = delete;

   // The user's new count.
   int32_t AddUserSession(const std::string& userName, int64_t limit);
   // The user's new count; a user without a registered session is fatal.
   int32_t RemoveUserSession(const std::string& userName, int64_t limit);
   // At most once in five seconds (the session services' clock).
   void DumpUserCounts();

   // The sum of all counts.
   int32_t GetTotal() const { return total_.load(); }
   Service::Logger* GetLogger() const { return logger_.Get(); }

private:
   struct UserEntry {
      int32_t count = 0;
      // 0: the warning is armed.
      int32_t lastWarned = 0;
   };

   Ref<Service::Logger> logger_;
   Ref<System::LockableObject> mutex_;
   std::unordered_map<std::string, UserEntry> perUser_;
   std::atomic<int32_t> total_;
   std::atomic<int64_t> lastDump_;
};

// The idle-timeout scale for count registered sessions of maxSessionCount:
// 1.0 up to 70 % of the limit, then falling linearly, never below 0.015.
float PenaltyFactor(int32_t count, int64_t maxSessionCount);

// The session map's UpdateSaturation for count registered sessions: sets the
// pool's idle-timeout scale (pool may be null) when it moves by 0.001 or more,
// then walks saturation to the state the ratio calls for, one warning line on
// mapLogger per state entered. Runs without the map's lock.
void UpdateSaturation(int32_t count, int64_t maxSessionCount,
                      std::atomic<const SaturationState*>& saturation, SessionPool* pool,
                      Service::Logger* mapLogger);

} // namespace Http
} // namespace Lattix
