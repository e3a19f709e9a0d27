#pragma once

#include <cstdint>
#include <functional>

#include "lattix/main/Ref.h"

namespace Lattix {
namespace Service {
class Config;
}
} // namespace Lattix

namespace Plexo {

// What the type system needs of the application object: whether it is
// initialised, its configuration, its initialisation hook and its thread
// pool. The application installs one when it is created; until then the
// application counts as not initialised.
class AppAccess {
public:
   virtual bool IsAppInitialized() = 0;
   // The application's configuration; only asked once it is initialised.
   virtual void GetConfig(Lattix::Ref<Lattix::Service::Config>& out) = 0;
   // Stored and run as the last step of the application's initialisation;
   // setting it once the application is initialised, or twice, is fatal.
   virtual void SetStaticInitHook(std::function<void()> hook) = 0;
   // Runs the function once on the application's thread pool after the delay.
   virtual void ScheduleOnce(int64_t delayMicros, std::function<void()> function) = 0;

protected:
   ~AppAccess() = default;
};

// Not owned; null uninstalls. A hook deferred before installation is handed
// to the application (or run at once when it is initialised already).
void SetAppAccess(AppAccess* access);
// The application's SetStaticInitHook, deferred while no application is installed.
void SetAppStaticInitHook(std::function<void()> hook);
AppAccess* GetAppAccess();
// False while no application is installed.
bool IsAppInitialized();

} // namespace Plexo
