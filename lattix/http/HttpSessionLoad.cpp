#include "lattix/http/HttpSessionLoad.h"

#include <cmath>

#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"
#include "lattix/main/SessionPool.h"
#include "lattix/main/SessionServices.h"
#include "lattix/system/LockGuard.h"
#include "lattix/system/SystemFactory.h"

namespace Lattix {
namespace Http {

using Service::Logger;

namespace {

// The thresholds are single-precision constants; the critical state's lower
// bound is the float just below 0.85f, so that 85 % itself stays critical.
constexpr double NORMAL_HIGH = 0.7f;
constexpr double SATURATED_LOW = 0.65f;
constexpr double SATURATED_HIGH = 0.9f;
constexpr double CRITICAL_LOW = 0.84999996f;
constexpr double MIN_PENALTY_FACTOR = 0.015;
constexpr float SCALE_STEP = 0.001f;
constexpr int64_t DUMP_INTERVAL_US = 5000000;

struct SaturationStates {
   SaturationState normal;
   SaturationState saturated;
   SaturationState critical;

   SaturationStates()
      : normal{0.0, &normal, NORMAL_HIGH, &saturated, "normal",
               "Session timeout durations are back to their normal values."},
        saturated{SATURATED_LOW, &normal, SATURATED_HIGH, &critical, "saturated",
                  "Session timeout durations are decreased."},
        critical{CRITICAL_LOW, &saturated, 1.0, &critical, "critical",
                 "Session timeout durations are at their minimum."}
   {
   }
};

const SaturationStates& GetSaturationStates()
{
   static const SaturationStates* states = new SaturationStates;
   return *states;
}

double SessionRatio(int32_t count, int64_t maxSessionCount)
{
   if (maxSessionCount <= 0) {
      return 0.0;
   }
   return double(count) / double(maxSessionCount);
}

void SetPoolScale(SessionPool* pool, float factor)
{
   if (pool == nullptr) {
      return;
   }
   if (std::fabs(factor - pool->GetIdleTimeoutFactor()) >= SCALE_STEP) {
      pool->SetIdleTimeoutFactor(factor);
   }
}

// The state the walk enters from state for ratio, or state itself.
const SaturationState* NextState(const SaturationState* state, double ratio)
{
   if (ratio < state->low) {
      return state->down;
   }
   if (ratio > state->high) {
      return state->up;
   }
   return state;
}

} // namespace

const SaturationState* GetNormalSaturationState()
{
   return &GetSaturationStates().normal;
}

const SaturationState* GetSaturatedSaturationState()
{
   return &GetSaturationStates().saturated;
}

const SaturationState* GetCriticalSaturationState()
{
   return &GetSaturationStates().critical;
}

SessionCounter::SessionCounter(Service::Logger* mapLogger)
   : logger_(mapLogger->CreateChild("SessionCounter")), total_(0), lastDump_(0)
{
   System::GetSystemFactory()->CreateMutex(LOCK_RANK, mutex_);
}

int32_t SessionCounter::AddUserSession(const std::string& userName, int64_t limit)
{
   int32_t count = 0;
   bool warn = false;
   {
      System::LockGuard guard(*mutex_);
      UserEntry& entry = perUser_[userName];
      count = ++entry.count;
      ++total_;
      float warnFrom = 0.25f * float(limit);
      float warnStep = 0.05f * float(limit);
      // Without a limit no count is unusual: the thresholds would be 0.
      if (limit > 0 && float(count) >= warnFrom &&
          float(count - entry.lastWarned) >= warnStep) {
         entry.lastWarned = count;
         warn = true;
      }
   }
   if (warn && LATTIX_LOG_ENABLED(logger_, Service::LOG_WARNING)) {
      Logger::Log(logger_.Get(), Service::LOG_WARNING,
                  "Unusually high amount of sessions (%1) opened by user %2", count, userName);
   }
   return count;
}

int32_t SessionCounter::RemoveUserSession(const std::string& userName, int64_t limit)
{
   System::LockGuard guard(*mutex_);
   auto position = perUser_.find(userName);
   LATTIX_ASSERT(position != perUser_.end() && position->second.count > 0);
   UserEntry& entry = position->second;
   int32_t count = --entry.count;
   --total_;
   if (count == 0) {
      perUser_.erase(position);
   } else if (entry.lastWarned != 0 && float(count) < 0.25f * float(limit)) {
      entry.lastWarned = 0;
   }
   return count;
}

void SessionCounter::DumpUserCounts()
{
   int64_t now = GetSessionServices()->GetMonotonicTimeMicros();
   int64_t last = lastDump_.load();
   // One caller per period wins the exchange; the others write nothing.
   if (now - last <= DUMP_INTERVAL_US || !lastDump_.compare_exchange_strong(last, now)) {
      return;
   }
   std::string text = "Count of sessions per user:";
   {
      System::LockGuard guard(*mutex_);
      for (const auto& entry : perUser_) {
         FormatAppend(text, "\n%1: %2", entry.first, entry.second.count);
      }
   }
   if (LATTIX_LOG_ENABLED(logger_, Service::LOG_ERROR)) {
      Logger::Log(logger_.Get(), Service::LOG_ERROR, "%1", text);
   }
}

float PenaltyFactor(int32_t count, int64_t maxSessionCount)
{
   double ratio = SessionRatio(count, maxSessionCount);
   double factor = (SATURATED_HIGH - ratio) / (SATURATED_HIGH - NORMAL_HIGH);
   if (factor < MIN_PENALTY_FACTOR) {
      factor = MIN_PENALTY_FACTOR;
   } else if (factor > 1.0) {
      factor = 1.0;
   }
   return float(factor);
}

void UpdateSaturation(int32_t count, int64_t maxSessionCount,
                      std::atomic<const SaturationState*>& saturation, SessionPool* pool,
                      Service::Logger* mapLogger)
{
   SetPoolScale(pool, PenaltyFactor(count, maxSessionCount));
   double ratio = SessionRatio(count, maxSessionCount);
   const SaturationState* state = saturation.load();
   for (;;) {
      const SaturationState* next = NextState(state, ratio);
      if (next == state) {
         return;
      }
      // A concurrent walk moved the state: go on from where it left it.
      if (!saturation.compare_exchange_strong(state, next)) {
         continue;
      }
      state = next;
      if (LATTIX_LOG_ENABLED(mapLogger, Service::LOG_WARNING)) {
         Logger::Log(mapLogger, Service::LOG_WARNING,
                     "Session saturation state is now %1.\nSession count is %2 (%3%% of the "
                     "limit).\n%4",
                     state->name, count, ratio * 100, state->message);
      }
   }
}

} // namespace Http
} // namespace Lattix
