#include "agent/service/LogsvcManager.h"

#include <mutex>
#include <utility>
#include <vector>

#include "common/YoxPlexo.h"
#include "lattix/main/LogManager.h"
#include "lattix/main/Panic.h"
#include "lattix/system/RWLockGuard.h"

using Lattix::Ref;

namespace {

struct Instance {
   std::mutex lock;
   Ref<LogsvcManager> manager;
};

Instance& GetInstanceRecord()
{
   static Instance* const record = new Instance;
   return *record;
}

// A replaced instance must leave the registry: the new one takes its name.
void Withdraw(LogsvcManager* earlier)
{
   if (earlier == nullptr || earlier->GetRegistrationState() != YoxMoBase::REGISTERED) {
      return;
   }
   Lattix::System::WriteLockGuard hold(earlier);
   YoxPlexo::UnregisterManagedObject(earlier);
}

} // namespace

LogsvcManager::LogsvcManager(const std::string& objectId) : OvoManagedObject(objectId, kLockRank)
{
}

LogsvcManager::~LogsvcManager() = default;

void LogsvcManager::SetLogLevel(const std::string& name, const std::string& level, bool prefix)
{
   Lattix::Service::LogManager::Get()->SetLoggerLevel(name, level, prefix);
}

Ref<Plexo::DataArray<Ivex::LogsvcManager::LogInfo>> LogsvcManager::GetLoggers(const std::string& prefix)
{
   Ref<Plexo::DataArray<LogInfo>> listed(LogInfo::CreateArray());
   for (const auto& logger : Lattix::Service::LogManager::Get()->GetLoggers(prefix)) {
      Ref<LogInfo> info(LogInfo::Create());
      info->SetName(logger.first);
      info->SetLogLevel(logger.second);
      listed->AppendElement(info.Get());
   }
   return listed;
}

bool InitLogsvcManager()
{
   Ref<LogsvcManager> manager(new LogsvcManager(LogsvcManager::kObjectId));
   Ref<LogsvcManager> earlier;
   {
      Instance& record = GetInstanceRecord();
      std::lock_guard<std::mutex> guard(record.lock);
      earlier = std::move(record.manager);
      record.manager = manager;
   }
   Withdraw(earlier.Get());
   LATTIX_ASSERT(!GetLogsvcManager().IsNull());
   return true;
}

bool OvoRegisterLogServiceManager()
{
   Ref<LogsvcManager> manager = GetLogsvcManager();
   LATTIX_ASSERT(!manager.IsNull());
   YoxPlexo::RegisterManagedObject(manager.Get(), LogsvcManager::kObjectId);
   return true;
}

Ref<LogsvcManager> GetLogsvcManager()
{
   Instance& record = GetInstanceRecord();
   std::lock_guard<std::mutex> guard(record.lock);
   return record.manager;
}
