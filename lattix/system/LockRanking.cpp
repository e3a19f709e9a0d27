#include "lattix/system/LockRanking.h"

#include "lattix/main/Format.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "lattix/system/Backtrace.h"
#include "lattix/system/SystemFactory.h"

#include <pthread.h>
#include <vector>

namespace Lattix {
namespace System {
namespace Ranking {

namespace {

struct RankStack {
   std::vector<LockRank> ranks;
   bool violationReported = false;
};

// A plain pointer, freed by a key destructor: those run after the thread's C++
// thread-local destructors, which may still take ranked locks.
thread_local RankStack* rankStack = nullptr;

void FreeRankStack(void* stack)
{
   if (rankStack == stack) {
      rankStack = nullptr;
   }
   delete static_cast<RankStack*>(stack);
}

pthread_key_t RankStackKey()
{
   static pthread_key_t key = [] {
      pthread_key_t created;
      int result = pthread_key_create(&created, FreeRankStack);
      LATTIX_ASSERT(result == 0);
      return created;
   }();
   return key;
}

RankStack& GetRankStack()
{
   InitThreadRankStack();
   return *rankStack;
}

void LogViolation(const RankStack& stack, LockRank refused)
{
   Service::Logger* logger = Service::GetDefaultLoggerAtAnyStage();
   if (logger == nullptr || !LATTIX_LOG_ENABLED(logger, Service::LOG_ERROR)) {
      return;
   }
   Service::Logger::Log(logger, Service::LOG_ERROR, "Lock ranking violation. Lock stack:");
   for (LockRank rank : stack.ranks) {
      Service::Logger::Log(logger, Service::LOG_ERROR, "%1", FormatArg(static_cast<int32_t>(rank)));
   }
   Service::Logger::Log(logger, Service::LOG_ERROR, "%1 <-- FAILED! ", FormatArg(static_cast<int32_t>(refused)));
   Ref<Backtrace> backtrace;
   GetSystemFactory()->CreateFrameWalkBacktrace(backtrace);
   std::string text = backtrace->ToString(Backtrace::RESOLVE_SYMBOLS, 0, backtrace->GetFrames()->count,
                                          FORMAT_FULL);
   Service::Logger::Log(logger, Service::LOG_ERROR, "%1", FormatArg(text));
   logger->Flush();
}

} // namespace

void InitThreadRankStack()
{
   if (rankStack != nullptr) {
      return;
   }
   RankStack* stack = new RankStack;
   stack->ranks.push_back(0);
   int result = pthread_setspecific(RankStackKey(), stack);
   LATTIX_ASSERT(result == 0);
   rankStack = stack;
}

void ValidateAndPushRank(LockRank rank)
{
   if (rank == 0) {
      return;
   }
   RankStack& stack = GetRankStack();
   if (rank > stack.ranks.back()) {
      stack.ranks.push_back(rank);
      return;
   }
   if (!stack.violationReported) {
      stack.violationReported = true;
      LogViolation(stack, rank);
   }
   LATTIX_ASSERT(!"lock ranking violation");
}

void PopRank(LockRank rank)
{
   if (rank == 0) {
      return;
   }
   RankStack& stack = GetRankStack();
   LATTIX_ASSERT(stack.ranks.size() > 1 && stack.ranks.back() == rank);
   stack.ranks.pop_back();
}

void PushRank(LockRank rank)
{
   if (rank == 0) {
      return;
   }
   GetRankStack().ranks.push_back(rank);
}

} // namespace Ranking
} // namespace System
} // namespace Lattix
