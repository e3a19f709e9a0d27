/*
 * Holds the process-wide factory in one atomic pointer, filled by whichever of InitSystemFactory
 * and GetSystemFactory runs first and not replaced here afterwards; the thread pool helpers go
 * through it or through the calling thread's pool.
 */
#include "lattix/system/SystemFactory.h"

#include <atomic>

#include "lattix/asio/ThreadPoolFair.h"
#include "lattix/asio/ThreadPoolTls.h"
#include "lattix/main/Panic.h"
#include "lattix/main/StaticInit.h"
#include "lattix/posix/SystemFactoryPosix.h"

namespace Lattix {
namespace System {

namespace {

std::atomic<SystemFactory*> currentFactory{nullptr};

SystemFactory* DefaultFactory()
{
   // Never destroyed: static destructors of other units may still create objects.
   static SystemFactory* factory = new SystemFactoryPosix;
   return factory;
}

SystemFactory* InstallDefault()
{
   SystemFactory* expected = nullptr;
   // The exchange succeeds only while the pointer is null, so racing callers all end up with the
   // same factory.
   currentFactory.compare_exchange_strong(expected, DefaultFactory());
   return currentFactory.load();
}

} // namespace

SystemFactory* InitSystemFactory()
{
   LATTIX_ASSERT(!IsStaticInitCompleted());
   return InstallDefault();
}

SystemFactory* GetSystemFactory()
{
   SystemFactory* factory = currentFactory.load(std::memory_order_acquire);
   return factory != nullptr ? factory : InstallDefault();
}

ThreadPool* GetThreadPool()
{
   return GetSystemFactory()->GetThreadPool();
}

ThreadPoolWorkBinder* GetCurrentWorkBinder()
{
   return GetCurrentPool()->GetWorkBinder();
}

} // namespace System
} // namespace Lattix
