#pragma once

// Marks the point past which a fuzz target's code counts as reached, so the
// target can check at its start that its first seed gets there: a check moved
// in front of the point would otherwise leave the target fuzzing nothing.
// Only the fuzz build (OVO_FUZZ_BUILD) counts; elsewhere a mark is nothing.
//
//    FUZZ_REACHED("ClusterPersistence::HandleFetchReply");
//
// Marks of the same name add up. FuzzReach_Count reads them.

#ifdef OVO_FUZZ_BUILD

#include <atomic>
#include <cstdint>
#include <cstring>

namespace FuzzReach {

// One marked point; made the first time it runs and kept in a list for good.
struct Mark {
   explicit Mark(const char* markName);

   const char* const name;
   std::atomic<uint64_t> count{0};
   Mark* next = nullptr;
};

inline std::atomic<Mark*>& Marks()
{
   static std::atomic<Mark*> first{nullptr};
   return first;
}

inline Mark::Mark(const char* markName) : name(markName), next(Marks().load())
{
   while (!Marks().compare_exchange_weak(next, this)) {
   }
}

} // namespace FuzzReach

// How often the points marked name ran; 0 when none did.
inline uint64_t FuzzReach_Count(const char* name)
{
   uint64_t total = 0;
   for (FuzzReach::Mark* mark = FuzzReach::Marks().load(); mark != nullptr; mark = mark->next) {
      if (std::strcmp(mark->name, name) == 0) {
         total += mark->count.load(std::memory_order_relaxed);
      }
   }
   return total;
}

#define FUZZ_REACHED(name)                                               \
   do {                                                                  \
      static ::FuzzReach::Mark fuzzReachMark(name);                      \
      fuzzReachMark.count.fetch_add(1, std::memory_order_relaxed);       \
   } while (0)

#else

#define FUZZ_REACHED(name) \
   do {                    \
   } while (0)

#endif
