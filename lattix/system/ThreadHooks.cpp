/*
 * Keeps a process-wide list of start and exit functor pairs, filled before the application is
 * initialised, then walked forwards for starting threads and backwards for ending ones.
 */
#include "lattix/system/ThreadHooks.h"

#include <utility>
#include <vector>

#include "lattix/main/App.h"
#include "lattix/main/Panic.h"

namespace Lattix {
namespace System {

namespace {

struct ThreadHooks {
   std::function<void()> onStart;
   std::function<void()> onExit;
};

// Written only before the application is initialised, read afterwards without a lock.
std::vector<ThreadHooks>& GetThreadHooks()
{
   // Allocated once and never freed, so threads still ending during process exit find the list
   // intact.
   static std::vector<ThreadHooks>* hooks = new std::vector<ThreadHooks>;
   return *hooks;
}

} // namespace

void RegisterThreadHooks(std::function<void()> onStart, std::function<void()> onExit)
{
   LATTIX_ASSERT(!Service::IsAppInitialized());
   GetThreadHooks().push_back(ThreadHooks{std::move(onStart), std::move(onExit)});
}

void RunThreadStartHooks()
{
   for (const ThreadHooks& hooks : GetThreadHooks()) {
      if (hooks.onStart) {
         hooks.onStart();
      }
   }
}

void RunThreadExitHooks()
{
   std::vector<ThreadHooks>& all = GetThreadHooks();
   // With A registered before B, a thread runs B's clean-up first, while what A set up still
   // exists.
   for (auto hooks = all.rbegin(); hooks != all.rend(); ++hooks) {
      if (hooks->onExit) {
         hooks->onExit();
      }
   }
}

bool IsLibraryLoggingEnabled()
{
   return true;
}

} // namespace System
} // namespace Lattix
