#include "lattix/main/SessionServices.h"

#include <atomic>

#include "lattix/main/SessionPool.h"
#include "lattix/posix/Time.h"
#include "lattix/system/SystemFactory.h"

namespace Lattix {
namespace {

class DefaultSessionServices : public SessionServices {
public:
   int64_t GetMonotonicTimeMicros() override { return System::GetMonotonicTimeMicros(); }

   bool Schedule(const System::ThreadPool::ScheduledFunctor& callback, int64_t delayMicros,
                 Ref<System::ScheduledItem>& out) override
   {
      System::ThreadPool* pool = System::GetThreadPool();
      if (pool == nullptr) {
         return false;
      }
      pool->Schedule(callback, delayMicros, out);
      return true;
   }

   // The application object hands these out once it exists.
   void GetSessionPool(Ref<SessionPool>& out) override { out = nullptr; }
   void GetConfigRootView(Ref<Service::Config::View>& out) override { out = nullptr; }
};

std::atomic<SessionServices*> installedServices{nullptr};

} // namespace

SessionServices* GetSessionServices()
{
   SessionServices* services = installedServices.load(std::memory_order_acquire);
   if (services != nullptr) {
      return services;
   }
   static DefaultSessionServices defaults;
   return &defaults;
}

void SetSessionServices(SessionServices* services)
{
   installedServices.store(services, std::memory_order_release);
}

} // namespace Lattix
