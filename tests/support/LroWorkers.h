#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/YoxLRO.h"
#include "common/YoxLroList.h"
#include "common/YoxTask.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/TestTaskManager.h"

// The long-running-operation layer as tests start it, the pool's workers,
// and a wait until none runs.

namespace OvoTest {

// The application, the type system, the test task manager and the task module.
inline void StartTaskModule()
{
   CommonTestApp::Get();
   StartApiTypes();
   TestTaskManager::Install();
   static const bool started = (YoxTask::InitModule(), true);
   (void)started;
}

inline std::mutex& LroWorkerLock()
{
   static std::mutex* lock = new std::mutex();
   return *lock;
}

inline std::condition_variable& LroWorkerChanged()
{
   static std::condition_variable* changed = new std::condition_variable();
   return *changed;
}

// Wakes the waits on the workers' lock; hooks and test bodies call it too.
inline void NotifyLroWaiters()
{
   std::lock_guard<std::mutex> guard(LroWorkerLock());
   LroWorkerChanged().notify_all();
}

// Waits, bounded, until the condition holds; it is tested with the workers'
// lock held whenever a worker ends or NotifyLroWaiters runs.
template <class Condition>
bool WaitForLroEvent(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(60))
{
   std::unique_lock<std::mutex> guard(LroWorkerLock());
   return LroWorkerChanged().wait_for(guard, limit, condition);
}

// The pool's worker entry: tells the waits when a worker ends.
inline void LroWorker()
{
   YoxLroList::ThreadMainEntry();
   NotifyLroWaiters();
}

// True once no worker runs and queued operations number at most queued (the
// held actions' operations wait in the queue). Workers are counted before
// they are posted: with none left, every started operation has run its body.
inline bool WaitForLroWorkersIdle(int32_t queued = 0, std::chrono::milliseconds limit = std::chrono::seconds(30))
{
   std::unique_lock<std::mutex> guard(LroWorkerLock());
   return LroWorkerChanged().wait_for(guard, limit, [&]() {
      return YoxLroList::GetTotalThreads() == 0 && YoxLroList::QueuedCount() <= queued;
   });
}

// The pool afresh under the application's configuration of these settings,
// its task time-outs read, its workers the ones the waits above see.
inline void StartLroPool(const std::string& settings = "")
{
   CommonTestApp::Get().Rewrite(settings);
   YoxLroList::Init(YoxLroList::LroThreadUseDescriptor());
   YoxLRO::ReadTaskTimeouts();
   YoxLroList::SetWorkerEntry(&LroWorker);
}

} // namespace OvoTest
