#include "agent/cluster/BadIPMap.h"

#include "agent/cluster/ClusterLog.h"
#include "common/YoxClock.h"
#include "common/YoxConfig.h"
#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"

namespace Ivex {
namespace Cluster {
namespace {

using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;

constexpr int64_t kMicrosPerSecond = 1000000;

int64_t WholeSeconds(int64_t micros)
{
   return micros / kMicrosPerSecond;
}

class ScopedLock {
public:
   explicit ScopedLock(YoxMutex* mutex) : mutex_(mutex) { mutex_->Lock(); }
   ~ScopedLock() { mutex_->Unlock(); }
   ScopedLock(const ScopedLock&) = delete;
   ScopedLock& operator=(const ScopedLock&) = delete;

private:
   YoxMutex* mutex_;
};

} // namespace

BadIPThresholds BadIPThresholds::Read()
{
   BadIPThresholds thresholds;
   thresholds.hostBlacklistTime = YoxConfig::GetLong(60, "ovo.hostBlacklistTime") * kMicrosPerSecond;
   thresholds.badHostLogThreshold = YoxConfig::GetLong(300, "ovo.badHostLogThreshold") * kMicrosPerSecond;
   thresholds.unreachableIPCountThreshold =
      static_cast<int32_t>(YoxConfig::GetLong(2, "ovo.unreachableIPCountThreshold"));
   thresholds.maxUnreachableIPTime = YoxConfig::GetLong(60, "ovo.maxUnreachableIPTime") * kMicrosPerSecond;
   return thresholds;
}

void BadIPTypeEntry::PrintTimes(Lattix::Writer* stream, const std::string& prefix, const char* reasonText)
{
   int64_t now = GetYoxClock()->GetMonotonicTimeMicros();
   Lattix::FormatToWriter(stream, "%1%2 for %3 seconds, last time %4 seconds ago\n", prefix, reasonText,
                          WholeSeconds(now - firstTime), WholeSeconds(now - lastTime));
}

int32_t UnreachableIP::Evaluate(const std::string& address, int64_t now)
{
   if (now - lastTime > thresholds_.maxUnreachableIPTime) {
      ClusterLog(LOG_VERBOSE, "%1 seconds since IP %2 declared bad - removing from bad ip map",
                 WholeSeconds(now - lastTime), address);
      return EXPIRED;
   }
   return count >= thresholds_.unreachableIPCountThreshold ? BAD : NOT_BAD;
}

void UnreachableIP::OnMarked(const std::string&, int64_t) {}

void UnreachableIP::Print(Lattix::Writer* stream, const std::string& prefix)
{
   PrintTimes(stream, prefix, "Unreachable");
}

int32_t InvalidCredentialsIP::Evaluate(const std::string& address, int64_t now)
{
   if (now - lastTime <= thresholds_.hostBlacklistTime) {
      return BAD;
   }
   ClusterLog(LOG_VERBOSE, "%1 has been in bad ip map long enough so declaring good", address);
   return NOT_BAD;
}

void InvalidCredentialsIP::OnMarked(const std::string& address, int64_t now)
{
   ClusterLog(LOG_VERBOSE, "Blacklisting ip address %1 for %2 seconds", address,
              WholeSeconds(thresholds_.hostBlacklistTime));
   if (!warned && now - firstTime >= thresholds_.badHostLogThreshold) {
      ClusterLog(LOG_WARNING, "IP %1 has had invalid credentials for more than %2 seconds", address,
                 WholeSeconds(thresholds_.badHostLogThreshold));
      warned = true;
   }
}

void InvalidCredentialsIP::Print(Lattix::Writer* stream, const std::string& prefix)
{
   PrintTimes(stream, prefix, "Invalid Credentials");
}

BadIPMap::BadIPMap(const BadIPThresholds& thresholds)
   : thresholds_(thresholds), badIPLock(new YoxMutex("badIPLock", 1))
{
}

BadIPMap::~BadIPMap() = default;

const char* BadIPMap::ReasonText(int32_t reason)
{
   return reason == INVALID_CREDENTIALS ? "Invalid Credentials" : "Unreachable IP";
}

void BadIPMap::MarkIPBad(const std::string& address, int32_t reason)
{
   LATTIX_ASSERT(reason == INVALID_CREDENTIALS || reason == UNREACHABLE);
   ScopedLock hold(badIPLock.Get());
   int64_t now = GetYoxClock()->GetMonotonicTimeMicros();
   Lattix::Ref<BadIPEntry>& entry = badIpMap[address];
   if (entry.Get() == nullptr) {
      entry = new BadIPEntry;
   }
   Lattix::Ref<BadIPTypeEntry>& slot = entry->types[reason];
   if (slot.Get() == nullptr) {
      if (reason == INVALID_CREDENTIALS) {
         slot = new InvalidCredentialsIP(thresholds_);
      } else {
         slot = new UnreachableIP(thresholds_);
      }
      slot->firstTime = now;
      slot->lastTime = now;
      slot->count = 0;
      ++entry->typeCount;
   }
   ++slot->count;
   slot->OnMarked(address, now);
   slot->lastTime = now;
   ClusterLog(LOG_VERBOSE, "IP %1 marked bad for reason %2", address, ReasonText(reason));
}

bool BadIPMap::IsIPBad(const std::string& address, int32_t& reason)
{
   ScopedLock hold(badIPLock.Get());
   auto found = badIpMap.find(address);
   if (found == badIpMap.end()) {
      return false;
   }
   int64_t now = GetYoxClock()->GetMonotonicTimeMicros();
   // Held here: clearing a reason may take the entry out of the map.
   Lattix::Ref<BadIPEntry> entry = found->second;
   for (int32_t candidate : {INVALID_CREDENTIALS, UNREACHABLE}) {
      Lattix::Ref<BadIPTypeEntry> slot = entry->types[candidate];
      if (slot.Get() == nullptr) {
         continue;
      }
      int32_t verdict = slot->Evaluate(address, now);
      if (verdict == BadIPTypeEntry::EXPIRED) {
         if (!ClearLocked(address, candidate)) {
            return false;
         }
         continue;
      }
      if (verdict == BadIPTypeEntry::BAD) {
         reason = candidate;
         return true;
      }
   }
   return false;
}

void BadIPMap::ClearIPBad(const std::string& address, int32_t reason)
{
   LATTIX_ASSERT(reason == INVALID_CREDENTIALS || reason == UNREACHABLE);
   ScopedLock hold(badIPLock.Get());
   ClearLocked(address, reason);
}

bool BadIPMap::ClearLocked(const std::string& address, int32_t reason)
{
   auto found = badIpMap.find(address);
   if (found == badIpMap.end()) {
      return false;
   }
   BadIPEntry* entry = found->second.Get();
   if (entry->types[reason].Get() == nullptr) {
      return true;
   }
   ClusterLog(LOG_VERBOSE, "IP %1 no longer bad for reason %2", address, ReasonText(reason));
   entry->types[reason] = nullptr;
   LATTIX_ASSERT(entry->typeCount > 0);
   if (--entry->typeCount == 0) {
      badIpMap.erase(found);
      return false;
   }
   return true;
}

void BadIPMap::Dump(Lattix::Writer* stream, const std::string& indent, const std::string& subIndent)
{
   ScopedLock hold(badIPLock.Get());
   if (badIpMap.empty()) {
      return;
   }
   Lattix::FormatToWriter(stream, "%1Bad IPs:\n", indent);
   for (auto& entry : badIpMap) {
      Lattix::FormatToWriter(stream, "%1%2 bad\n", indent, entry.first);
      for (const Lattix::Ref<BadIPTypeEntry>& slot : entry.second->types) {
         if (slot.Get() != nullptr) {
            slot->Print(stream, subIndent);
         }
      }
   }
}

} // namespace Cluster
} // namespace Ivex
