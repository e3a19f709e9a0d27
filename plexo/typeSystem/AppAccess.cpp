#include "plexo/typeSystem/AppAccess.h"

#include <atomic>

namespace Plexo {

namespace {

std::atomic<AppAccess*>& InstalledAccess()
{
   static std::atomic<AppAccess*> access{nullptr};
   return access;
}

std::function<void()>& DeferredHook()
{
   static std::function<void()> hook;
   return hook;
}

} // namespace

void SetAppAccess(AppAccess* access)
{
   InstalledAccess().store(access, std::memory_order_release);
   if (access == nullptr || !DeferredHook()) {
      return;
   }
   std::function<void()> hook = std::move(DeferredHook());
   DeferredHook() = nullptr;
   if (access->IsAppInitialized()) {
      hook();
   } else {
      access->SetStaticInitHook(std::move(hook));
   }
}

void SetAppStaticInitHook(std::function<void()> hook)
{
   AppAccess* access = GetAppAccess();
   if (access != nullptr) {
      access->SetStaticInitHook(std::move(hook));
      return;
   }
   DeferredHook() = std::move(hook);
}

AppAccess* GetAppAccess()
{
   return InstalledAccess().load(std::memory_order_acquire);
}

bool IsAppInitialized()
{
   AppAccess* access = GetAppAccess();
   return access != nullptr && access->IsAppInitialized();
}

} // namespace Plexo
