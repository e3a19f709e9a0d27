/*
 * Allocates the entry storage of a trace ring and keeps one process-wide logger in a lazily built
 * slot.
 */
#include "lattix/main/TraceHistory.h"

#include <mutex>
#include <new>

#include "lattix/main/AtomicRef.h"
#include "lattix/main/Logger.h"

namespace Lattix {
namespace Service {
namespace {

std::unique_ptr<TraceHistory::Entry[]> AllocateEntries(int32_t capacity)
{
   // Tested before new, where a negative count would be converted to a huge size.
   if (capacity < 0) {
      throw std::bad_array_new_length();
   }
   // The trailing parentheses zero the entries.
   return std::unique_ptr<TraceHistory::Entry[]>(new TraceHistory::Entry[capacity]());
}

AtomicRef<Logger>& StackTracerSlot()
{
   static AtomicRef<Logger>* slot = new AtomicRef<Logger>();
   return *slot;
}

} // namespace

TraceHistory::TraceHistory(int32_t capacity)
   : entries_(AllocateEntries(capacity)), capacity_(capacity), position_(0)
{
}

void InitStackTracerLogger()
{
   AtomicRef<Logger>& slot = StackTracerSlot();
   if (slot.Get()) {
      return;
   }
   // Created outside the lock, so two racing callers may each build a logger; the second check
   // below lets just one be stored.
   Ref<Logger> created = CreateLogger("StackTracer");
   // A racing caller may have stored one meanwhile: keep that one.
   static std::mutex storeLock;
   std::lock_guard<std::mutex> guard(storeLock);
   if (!slot.Get()) {
      slot.Set(std::move(created));
   }
}

Ref<Logger> GetStackTracerLogger()
{
   return StackTracerSlot().Get();
}

} // namespace Service
} // namespace Lattix
