#include "lattix/perfCounter/ThreadStats.h"

#include <atomic>

#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "lattix/posix/ThreadPosix.h"
#include "lattix/system/Tls.h"

namespace Lattix {
namespace PerfCounter {

namespace {

// 0 before the index is allocated and after it is released at exit.
std::atomic<uint32_t> g_tlsIndex{0};
std::atomic<bool> g_tlsIndexReleased{false};

uint32_t AllocateStatsTlsIndex()
{
   uint32_t fresh = System::AllocateTlsIndex();
   uint32_t expected = 0;
   if (g_tlsIndex.compare_exchange_strong(expected, fresh)) {
      return fresh;
   }
   System::ReleaseTlsIndex(fresh);
   return expected;
}

struct TlsIndexHolder {
   TlsIndexHolder() { AllocateStatsTlsIndex(); }
   ~TlsIndexHolder()
   {
      g_tlsIndexReleased.store(true);
      uint32_t index = g_tlsIndex.exchange(0);
      if (index != 0) {
         System::ReleaseTlsIndex(index);
      }
   }
};

TlsIndexHolder g_tlsIndexHolder;

// Also serves callers that run before this file's static data is initialised.
uint32_t GetStatsTlsIndex()
{
   uint32_t index = g_tlsIndex.load(std::memory_order_acquire);
   if (index != 0 || g_tlsIndexReleased.load()) {
      return index;
   }
   return AllocateStatsTlsIndex();
}

// The pool opens and closes a scope around every item it runs: the thread keeps the
// cast of the object its slot held last, so that only a new object is cast again.
TlsMapObj* GetThreadMap(uint32_t index)
{
   thread_local Object* castHeld = nullptr;
   thread_local TlsMapObj* castMap = nullptr;
   Object* held = System::GetCurrentThread()->GetTlsObject(index);
   if (held != castHeld) {
      castMap = dynamic_cast<TlsMapObj*>(held);
      castHeld = held;
   }
   return castMap;
}

TlsMapObj* GetOrCreateThreadMap(uint32_t index)
{
   TlsMapObj* map = GetThreadMap(index);
   if (map == nullptr) {
      map = new TlsMapObj();
      System::GetCurrentThread()->SetTlsObject(index, map);
   }
   return map;
}

void MergeBuilders(TlsMapObj& threadMap)
{
   for (auto& entry : threadMap.builders) {
      try {
         entry.first->Merge(entry.second);
      } catch (const Exception& e) {
         Service::Logger* logger = Service::GetDefaultLoggerAtAnyStage();
         if (logger != nullptr && LATTIX_LOG_ENABLED(logger, Service::LOG_ERROR)) {
            Service::Logger::Log(logger, Service::LOG_ERROR, "While merging TLS counters: %1", e);
         }
      }
   }
   threadMap.builders.clear();
}

} // namespace

void BeginThreadStats()
{
   uint32_t index = GetStatsTlsIndex();
   if (index == 0) {
      return;
   }
   GetOrCreateThreadMap(index)->nesting += 1;
}

LwStatsBuilder* GetStatsBuilderFor(PublishedAccumulatorMap* map)
{
   uint32_t index = GetStatsTlsIndex();
   if (index == 0) {
      // The process is exiting: what is added now is never merged.
      thread_local LwStatsBuilderImpl discarded;
      discarded.Reset();
      return &discarded;
   }
   TlsMapObj* threadMap = GetOrCreateThreadMap(index);
   return &threadMap->builders[Ref<PublishedAccumulatorMap>(map)];
}

void EndThreadStats()
{
   uint32_t index = GetStatsTlsIndex();
   if (index == 0) {
      return;
   }
   TlsMapObj* threadMap = GetThreadMap(index);
   if (threadMap == nullptr || threadMap->nesting <= 0) {
      return;
   }
   threadMap->nesting -= 1;
   if (threadMap->nesting == 0) {
      MergeBuilders(*threadMap);
   }
}

} // namespace PerfCounter
} // namespace Lattix
