#include <exception>

#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/inventory/hal/HalHost.h"
#include "agent/inventory/hal/OvoInvtHost.h"
#include "agent/notifications/InventoryLog.h"
#include "common/YoxClock.h"
#include "lattix/main/Panic.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/schema/Pandl/zeb.host.h"

namespace Ivex {
namespace Inventory {

using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;
using Notifications::InvtLog;

namespace {

// The host may be asked to save its configuration once in ten minutes.
constexpr int64_t kBackupSpacingMicros = 600000000;
constexpr int64_t kMicrosPerSecond = 1000000;
constexpr const char* kFtPrincipal = "yoxuser";
constexpr const char* kFtOwnerTag = "Quandrel.Qav.Ft";

Lattix::Ref<Plexo::Array<std::string>> ToArray(const std::unordered_set<std::string>& thumbprints)
{
   Lattix::Ref<Plexo::Array<std::string>> array(Plexo::Array<std::string>::Create());
   for (const std::string& thumbprint : thumbprints) {
      array->Append(thumbprint);
   }
   return array;
}

} // namespace

bool IsHostAgentConnected()
{
   return OvoInvtHost::IsConnected();
}

void InventoryManagerImpl::PushFtThumbprints(const std::unordered_set<std::string>& add,
                                             const std::unordered_set<std::string>& remove)
{
   Lattix::Ref<InventoryOperationProvider> provider = GetOperationProvider();
   LATTIX_ASSERT(provider);
   if (!IsHostAgentConnected()) {
      InvtLog(LOG_WARNING,
              "Connection to kelpd is not ready yet, it will be retried once the connection is established");
      return;
   }
   Lattix::Ref<Zeb::Host::SslThumbprintInfo> info(Zeb::Host::SslThumbprintInfo::Create());
   info->SetPrincipal(kFtPrincipal);
   info->SetOwnerTag(kFtOwnerTag);
   InvtLog(LOG_VERBOSE, "Push thumbprints using add(%1)/remove(%2) semantic", add.size(), remove.size());
   if (!add.empty()) {
      info->SetSslThumbprints(ToArray(add).Get());
      provider->UpdateSslThumbprintInfo(info, "add");
   }
   if (!remove.empty()) {
      info->SetSslThumbprints(ToArray(remove).Get());
      provider->UpdateSslThumbprintInfo(info, "remove");
   }
}

void InventoryManagerImpl::UpdateSslThumbprintInfo(const Lattix::Ref<Zeb::Host::SslThumbprintInfo>& info,
                                                   const std::string& action)
{
   HalHost::GetInstance().UpdateSslThumbprintInfo(info.Get(), action);
}

bool InventoryManagerImpl::RequestStateBackup()
{
   LATTIX_ASSERT(backupCallback);
   return backupCallback->Request(backupStateDelaySecs * kMicrosPerSecond, false);
}

void InventoryManagerImpl::BackupState()
{
   LATTIX_ASSERT(lastBackupTime >= 0);
   int64_t now = GetYoxClock()->GetMonotonicTimeMicros();
   int64_t dueAt = lastBackupTime + kBackupSpacingMicros;
   if (now < dueAt) {
      int64_t remaining = dueAt - now;
      InvtLog(LOG_VERBOSE, "Delaying state backup for %1 usec", remaining);
      backupCallback->Request(remaining, false);
      return;
   }
   backupAfterReconnect = false;
   try {
      HalHost::GetInstance().SyncConfiguration();
      lastBackupTime = now;
   } catch (const Zeb::Fault::TooManyWrites::Exception& failure) {
      InvtLog(LOG_WARNING, "State backup request exceeded write quota (%1),state will be saved within one hour",
              failure);
      lastBackupTime = now;
      backupCallback->Request(kBackupSpacingMicros, false);
   } catch (const std::exception& failure) {
      InvtLog(LOG_ERROR,
              "State backup request failed %1, request will be re-attempted when kelpd connectivity is restored",
              failure);
      backupAfterReconnect = true;
   }
}

} // namespace Inventory
} // namespace Ivex
