/*
 * Keeps one process-wide reservation receiver behind a mutex and hands out references to it by
 * value, taken while the lock is held.
 */
#include "agent/interfaces/DaktReservationReceiver.h"

#include <mutex>

namespace Ivex {
namespace Policies {

namespace {

std::mutex& PolicyLock()
{
   // Allocated once and never deleted, so it stays usable while other statics are being destroyed.
   static std::mutex* lock = new std::mutex;
   return *lock;
}

Lattix::Ref<DaktReservationReceiver>& Current()
{
   static Lattix::Ref<DaktReservationReceiver>* current = new Lattix::Ref<DaktReservationReceiver>();
   return *current;
}

} // namespace

Lattix::Ref<DaktReservationReceiver> GetDaktReservationReceiver()
{
   std::lock_guard<std::mutex> guard(PolicyLock());
   return Current();
}

void SetDaktReservationReceiver(const Lattix::Ref<DaktReservationReceiver>& policy)
{
   // Declared outside the locked block, so that if this is the last reference to the old receiver,
   // its destructor runs after the mutex is released and may call back in here.
   Lattix::Ref<DaktReservationReceiver> previous;
   {
      std::lock_guard<std::mutex> guard(PolicyLock());
      previous = Current();
      Current() = policy;
   }
}

} // namespace Policies
} // namespace Ivex
