#pragma once

#include <cstdint>

#include "lattix/asio/ScheduledItem.h"
#include "lattix/asio/ThreadPool.h"
#include "lattix/main/Config.h"
#include "lattix/main/Ref.h"

namespace Lattix {

class SessionPool;

// What sessions and the session pool take from the process: the monotonic
// clock, the thread pool's delayed callbacks, and the application object's
// session pool and configuration. Tests install their own clock and pool.
class SessionServices {
public:
   virtual int64_t GetMonotonicTimeMicros() = 0;
   // Runs callback once after the delay; false (out untouched) when no thread
   // pool is there to run it.
   virtual bool Schedule(const System::ThreadPool::ScheduledFunctor& callback,
                         int64_t delayMicros, Ref<System::ScheduledItem>& out) = 0;
   // The application's session pool; null while there is none.
   virtual void GetSessionPool(Ref<SessionPool>& out) = 0;
   // The application configuration's root view; null while there is none.
   virtual void GetConfigRootView(Ref<Service::Config::View>& out) = 0;

protected:
   ~SessionServices() = default;
};

// The installed services, or the process defaults: the system's monotonic
// clock, Lattix::System::GetThreadPool, no pool and no configuration.
SessionServices* GetSessionServices();
// Null restores the defaults. The services must outlive every session and pool.
void SetSessionServices(SessionServices* services);

} // namespace Lattix
