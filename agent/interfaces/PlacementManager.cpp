/*
 * Holds the process-wide placement manager behind one mutex; getters receive their own reference,
 * which stays valid after a replacement.
 */
#include "agent/interfaces/PlacementManager.h"

#include <mutex>

namespace Ivex {
namespace Placement {

namespace {

std::mutex& ManagerLock()
{
   static std::mutex* lock = new std::mutex;
   return *lock;
}

Lattix::Ref<PlacementManager>& Current()
{
   static Lattix::Ref<PlacementManager>* current = new Lattix::Ref<PlacementManager>();
   return *current;
}

} // namespace

Lattix::Ref<PlacementManager> GetPlacementManager()
{
   std::lock_guard<std::mutex> guard(ManagerLock());
   return Current();
}

void SetPlacementManager(const Lattix::Ref<PlacementManager>& manager)
{
   // Declared outside the locked block so the old manager's reference is dropped after unlocking;
   // its destructor could otherwise deadlock by calling GetPlacementManager.
   Lattix::Ref<PlacementManager> previous;
   {
      std::lock_guard<std::mutex> guard(ManagerLock());
      previous = Current();
      Current() = manager;
   }
}

} // namespace Placement
} // namespace Ivex
