#include "plexo/rpc/CallLogThrottle.h"

#include "lattix/main/Ref.h"
#include "lattix/main/Session.h"
#include "lattix/posix/Time.h"
#include "plexo/rpc/Activation.h"
#include "plexo/typeSystem/types/ManagedMethod.h"

namespace Plexo {

namespace {

constexpr uint32_t kBurstLines = 5;
constexpr int64_t kIntervalMicros = 10 * 1000000;

LogThrottle& CallLogs()
{
   static LogThrottle* throttle = new LogThrottle(kBurstLines, kIntervalMicros);
   return *throttle;
}

bool HasCredentials(Activation* activation)
{
   Lattix::Session* session = activation != nullptr ? activation->GetSession() : nullptr;
   if (session == nullptr) {
      return false;
   }
   Lattix::Ref<Lattix::SessionAuthData> authData;
   session->GetAuthData(authData);
   return !authData.IsNull();
}

} // namespace

LogThrottle::LogThrottle(uint32_t burst, int64_t intervalMicros) : burst_(burst), intervalMicros_(intervalMicros) {}

bool LogThrottle::ShouldLog(const std::string& key, int64_t nowMicros, std::string& prefix)
{
   prefix.clear();
   std::lock_guard<std::mutex> hold(lock_);
   Entry& entry = entries_[key];
   if (nowMicros - entry.lastTime > intervalMicros_) {
      entry.count = 0;
      entry.loggedCount = 0;
   }
   entry.lastTime = nowMicros;
   entry.count += 1;
   if (entry.count > burst_ && nowMicros - entry.lastLogTime <= intervalMicros_) {
      return false;
   }
   const uint32_t represented = entry.count - entry.loggedCount;
   entry.loggedCount = entry.count;
   entry.lastLogTime = nowMicros;
   if (represented > 1) {
      prefix = "[" + std::to_string(represented) + " times] ";
   }
   return true;
}

bool ShouldLogCall(Activation* activation, const char* site, std::string& prefix)
{
   prefix.clear();
   if (HasCredentials(activation)) {
      return true;
   }
   ManagedMethod* method = activation != nullptr ? activation->GetMethod() : nullptr;
   return CallLogs().ShouldLog(std::string(site) + " " + (method != nullptr ? method->GetName() : std::string()),
                               Lattix::System::GetMonotonicTimeMicros(), prefix);
}

bool ShouldLogUncredentialed(const char* reason, std::string& prefix)
{
   return CallLogs().ShouldLog(reason, Lattix::System::GetMonotonicTimeMicros(), prefix);
}

} // namespace Plexo
