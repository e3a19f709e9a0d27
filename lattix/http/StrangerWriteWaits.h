#pragma once

#include <atomic>
#include <cstdint>

#include "lattix/system/WriteWaitGate.h"

namespace Lattix {
namespace Http {

// The write gate of answers to callers without credentials on one service:
// at most a few of their handler threads wait on peers that take nothing;
// the write of any other fails at once and ends its connection, so that such
// callers cannot hold every thread for the write time-out. A signed-in
// answer passes no gate and always waits.
class StrangerWriteWaits final : public System::WriteWaitGate {
public:
   static constexpr int32_t DEFAULT_LIMIT = 4;

   explicit StrangerWriteWaits(int32_t limit = DEFAULT_LIMIT) : limit_(limit) {}

   bool BeginWait() override;
   void EndWait() override;
   int32_t GetWaiting() const { return waiting_.load(); }
   int32_t GetLimit() const { return limit_; }
   // The writes that found every wait taken.
   uint64_t GetRefused() const { return refused_.load(); }

private:
   const int32_t limit_;
   std::atomic<int32_t> waiting_{0};
   std::atomic<uint64_t> refused_{0};
};

} // namespace Http
} // namespace Lattix
