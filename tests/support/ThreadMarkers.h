#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <thread>

#include "lattix/main/Ref.h"
#include "lattix/system/ThreadState.h"

namespace OvoTest {

// The thread-state markers a thread shows now.
inline std::set<std::string> MarkersOf(int64_t threadId)
{
   std::set<std::string> names;
   for (const auto& entry : Lattix::System::GetThreadStateRegistry()->GetEntries()) {
      Lattix::Ref<Lattix::System::ThreadState> state;
      if (entry.first != threadId || !entry.second->GetStrongRef(state)) {
         continue;
      }
      Lattix::System::ThreadState::Slot slots[Lattix::System::kThreadStateSlots];
      uint64_t overflow = 0;
      while (!state->ReadSnapshot(slots, overflow)) {
      }
      for (const auto& slot : slots) {
         if (slot.sequence != 0) {
            names.insert(slot.name);
         }
      }
   }
   return names;
}

// Polls until the condition holds, for at most ten seconds.
template <class Condition>
bool Eventually(Condition condition)
{
   auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
   while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) {
         return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   return true;
}

} // namespace OvoTest
