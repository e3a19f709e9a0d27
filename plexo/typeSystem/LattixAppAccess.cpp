#include "plexo/typeSystem/LattixAppAccess.h"

#include <mutex>
#include <utility>

#include "lattix/asio/ScheduledItem.h"
#include "lattix/asio/ThreadPool.h"
#include "lattix/main/App.h"
#include "lattix/main/Config.h"

namespace Plexo {

namespace {

// The application takes a plain function as its hook; the stored hook runs through it.
std::function<void()>& StoredHook()
{
   static std::function<void()> hook;
   return hook;
}

std::mutex& StoredHookMutex()
{
   static std::mutex mutex;
   return mutex;
}

void RunStoredHook()
{
   std::function<void()> hook;
   {
      std::lock_guard<std::mutex> guard(StoredHookMutex());
      hook = std::move(StoredHook());
      StoredHook() = nullptr;
   }
   if (hook) {
      hook();
   }
}

class LattixAppAccess : public AppAccess {
public:
   bool IsAppInitialized() override { return Lattix::Service::IsAppInitialized(); }

   void GetConfig(Lattix::Ref<Lattix::Service::Config>& out) override
   {
      out = Lattix::Service::GetApp()->GetConfig();
   }

   void SetStaticInitHook(std::function<void()> hook) override
   {
      {
         std::lock_guard<std::mutex> guard(StoredHookMutex());
         StoredHook() = std::move(hook);
      }
      // The application refuses a second hook and one set after its initialisation.
      Lattix::Service::SetStaticInitHook(&RunStoredHook);
   }

   void ScheduleOnce(int64_t delayMicros, std::function<void()> function) override
   {
      Lattix::Ref<Lattix::System::ScheduledItem> item;
      Lattix::Service::GetApp()->GetThreadPool()->Schedule(
         [function = std::move(function)](Lattix::System::ScheduledItem*) { function(); }, delayMicros, item);
   }
};

} // namespace

AppAccess& GetLattixAppAccess()
{
   static LattixAppAccess access;
   return access;
}

} // namespace Plexo
