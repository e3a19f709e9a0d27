#include "lattix/posix/ReaperMgr.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "lattix/asio/ThreadPool.h"
#include "lattix/main/Format.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "lattix/posix/CrashHandler.h"
#include "lattix/posix/SysCommandPosix.h"
#include "lattix/posix/ThreadId.h"
#include "lattix/posix/Time.h"
#include "lattix/system/Condition.h"
#include "lattix/system/LockGuard.h"
#include "lattix/system/ProductInfo.h"
#include "lattix/system/SystemFactory.h"

namespace Lattix {
namespace System {

namespace {

struct ReaperState {
   std::string errorText;
   std::atomic<bool> _runReaper{false};
   std::map<int64_t, Ref<SysCommandPosix>> cmdMap;
   int64_t pollIntervalMicros = 0;
   Ref<LockableObject> mapLock;
   Ref<LockableObject> waitLock;
   std::atomic<int32_t> pendingCount{0};
   Ref<Condition> wakeCondition;
   int64_t pollSlackMicros = 0;
   int64_t reaperPid = 0;
   int64_t reaperThreadId = 0;
   std::atomic<uint32_t> sleeps{0};
   std::atomic<uint32_t> waits{0};
   std::atomic<uint8_t> reapFailed{0};
   std::atomic<uint32_t> reaps{0};
   uint8_t writeFailures = 0;
   uint8_t readFailures = 0;
   uint8_t badValues = 0;
   std::atomic<uint16_t> forks{0};
   std::atomic<int32_t> failedDeliveries{0};
   std::atomic<int64_t> lastDeliveryMicros{0};
   Ref<ThreadPool> pool;
};

// Never destroyed: the task and commands may use it until the process ends.
ReaperState& State()
{
   static ReaperState* state = new ReaperState;
   return *state;
}

Service::Logger* Log()
{
   return Service::GetDefaultLoggerAtAnyStage();
}

template <typename... Arguments>
void LogError(const char* format, const Arguments&... arguments)
{
   if (LATTIX_LOG_ENABLED(Log(), Service::LOG_ERROR)) {
      Service::Logger::Log(Log(), Service::LOG_ERROR, format, arguments...);
   }
}

struct Delivery {
   Ref<SysCommandPosix> command;
   int32_t status;
};

struct LostStatus {
   Ref<SysCommandPosix> command;
   int64_t pid;
   int error;
};

struct PassLists {
   std::vector<std::pair<int64_t, Ref<SysCommandPosix>>> exited;
   std::vector<int64_t> stopped;
   std::vector<Delivery> deliveries;
   std::vector<LostStatus> lost;
};

void NoteUnreaped(ReaperState& state, std::map<int64_t, Ref<SysCommandPosix>>::iterator entry,
                  int error, PassLists& lists)
{
   state.reapFailed += 1;
   lists.lost.push_back({entry->second, entry->first, error});
   state.cmdMap.erase(entry);
   state.pendingCount -= 1;
}

// Under mapLock: which children ended or stopped. WNOWAIT leaves an ended
// child a zombie, so its pid (and group id) cannot be reused before it is
// signalled and reaped.
void FindChangedChildren(ReaperState& state, PassLists& lists)
{
   for (auto entry = state.cmdMap.begin(); entry != state.cmdMap.end();) {
      auto current = entry++;
      state.waits += 1;
      siginfo_t info;
      memset(&info, 0, sizeof info);
      int result = waitid(P_PID, static_cast<id_t>(current->first), &info,
                          WEXITED | WSTOPPED | WNOHANG | WNOWAIT);
      if (result < 0) {
         if (errno == ECHILD) {
            NoteUnreaped(state, current, errno, lists);
            continue;
         }
         LATTIX_ASSERT(errno == EINTR);
         continue;
      }
      if (info.si_pid == 0) {
         continue;
      }
      if (info.si_code == CLD_STOPPED || info.si_code == CLD_TRAPPED) {
         lists.stopped.push_back(current->first);
      } else {
         lists.exited.emplace_back(current->first, current->second);
      }
   }
}

// Under mapLock: reaps the children that FindChangedChildren saw end.
void ReapExitedChildren(ReaperState& state, PassLists& lists)
{
   for (auto& child : lists.exited) {
      auto entry = state.cmdMap.find(child.first);
      if (entry == state.cmdMap.end() || entry->second != child.second) {
         continue;
      }
      int status = 0;
      pid_t result;
      do {
         result = waitpid(static_cast<pid_t>(child.first), &status, WNOHANG);
      } while (result < 0 && errno == EINTR);
      if (result < 0) {
         NoteUnreaped(state, entry, errno, lists);
      } else if (result == child.first) {
         state.reaps += 1;
         lists.deliveries.push_back({entry->second, status});
         state.cmdMap.erase(entry);
         state.pendingCount -= 1;
      }
   }
}

void Deliver(ReaperState& state, PassLists& lists)
{
   for (Delivery& delivery : lists.deliveries) {
      if (delivery.command->SetStatus(delivery.status)) {
         state.lastDeliveryMicros = GetMonotonicTimeMicros();
      } else {
         state.failedDeliveries += 1;
      }
      delivery.command.Release();
   }
   for (LostStatus& lost : lists.lost) {
      std::string text = ErrnoText(lost.error);
      LogError("%1: waitpid(pid = %2) failed %3 %4", "UpdateCmdObject", lost.pid, lost.error, text);
      // Collected elsewhere: the status is unknown, never a success.
      lost.command->SetStatusLost("waitpid failed " + text);
      lost.command.Release();
   }
}

void UpdateCmdObject()
{
   ReaperState& state = State();
   PassLists lists;
   {
      LockGuard guard(*state.mapLock);
      FindChangedChildren(state, lists);
   }
   // The zombies still pin their pids: whatever they left in their groups ends with them.
   for (auto& child : lists.exited) {
      ReaperMgr::KillProcessGroup(child.first);
   }
   if (!lists.exited.empty()) {
      LockGuard guard(*state.mapLock);
      ReapExitedChildren(state, lists);
   }
   lists.exited.clear();
   Deliver(state, lists);
   for (int64_t pid : lists.stopped) {
      ReaperMgr::KillProcessGroup(pid);
   }
}

void ResetReaper()
{
   ReaperState& state = State();
   std::map<int64_t, Ref<SysCommandPosix>> released;
   {
      LockGuard guard(*state.mapLock);
      state._runReaper = false;
      state.reaperThreadId = 0;
      state.reaperPid = 0;
      released.swap(state.cmdMap);
   }
}

bool EnableCancellation()
{
   ReaperState& state = State();
   int oldValue;
   int error = pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &oldValue);
   const char* what = "pthread_setcanceltype() failed errno:%1 %2";
   if (error == 0) {
      error = pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &oldValue);
      what = "pthread_setcancelstate() failed errno:%1 %2";
   }
   if (error == 0) {
      return true;
   }
   state.errorText = FormatToString(what, error, ErrnoText(error));
   state._runReaper = false;
   LogError("%1: %2", "ProcessReaps", state.errorText);
   return false;
}

void WaitForRegistration(ReaperState& state)
{
   LockGuard guard(*state.waitLock);
   if (state.pendingCount.load() <= 0) {
      state.wakeCondition->Wait(state.waitLock.Get());
   }
}

void ProcessReaps()
{
   ReaperState& state = State();
   state.reaperThreadId = GetCurrentThreadId();
   state.reaperPid = getpid();
   if (EnableCancellation()) {
      int64_t deadline = GetMonotonicTimeMicros() + state.pollIntervalMicros;
      int64_t sleepMicros = state.pollIntervalMicros;
      while (state._runReaper.load()) {
         if (state.pendingCount.load() == 0) {
            WaitForRegistration(state);
            continue;
         }
         usleep(static_cast<useconds_t>(sleepMicros));
         state.sleeps += 1;
         int64_t remaining = deadline - GetMonotonicTimeMicros();
         if (remaining < state.pollSlackMicros) {
            UpdateCmdObject();
            deadline = GetMonotonicTimeMicros() + state.pollIntervalMicros;
            sleepMicros = state.pollIntervalMicros;
         } else {
            sleepMicros = remaining;
         }
      }
   }
   ResetReaper();
}

int SendToGroup(int64_t pid, int signalNumber)
{
   // The hypervisor kernel has no process groups to signal: the process alone.
   int result = IsHypervisorKernel() ? kill(static_cast<pid_t>(pid), signalNumber)
                                     : killpg(static_cast<pid_t>(pid), signalNumber);
   return result == 0 ? 0 : errno;
}

} // namespace

bool ReaperMgr::InitializeReaper()
{
   ReaperState& state = State();
   LATTIX_ASSERT(!state._runReaper.load());
   ThreadPool* pool = System::GetThreadPool();
   LATTIX_ASSERT(pool != nullptr);
   state.pollIntervalMicros = 50000;
   state.pollSlackMicros = 5000;
   SetSigHandler(SIG_DFL);
   if (state.mapLock.IsNull()) {
      GetSystemFactory()->CreateMutex(0, state.mapLock);
      GetSystemFactory()->CreateMutex(0, state.waitLock);
      GetSystemFactory()->CreateCondition(state.wakeCondition);
   }
   state.pool = pool;
   state._runReaper = true;
   pool->Post([]() { ProcessReaps(); });
   if (LATTIX_LOG_ENABLED(Log(), Service::LOG_INFO)) {
      Service::Logger::Log(Log(), Service::LOG_INFO, "ReaperManager Initialized");
   }
   return true;
}

bool ReaperMgr::SetSigHandler(void (*handler)(int))
{
   struct sigaction action;
   memset(&action, 0, sizeof action);
   action.sa_handler = handler;
   sigemptyset(&action.sa_mask);
   if (sigaction(SIGCHLD, &action, nullptr) != 0) {
      int error = errno;
      LogError("%1: sigaction() failed %2 %3", "SetSigHandler", error, ErrnoText(error));
      return false;
   }
   return true;
}

void ReaperMgr::AddCmdObject(SysCommandPosix* command)
{
   ReaperState& state = State();
   int64_t pid = command->GetPid();
   Ref<SysCommandPosix> replaced;
   {
      LockGuard guard(*state.mapLock);
      auto entry = state.cmdMap.find(pid);
      if (entry != state.cmdMap.end()) {
         LATTIX_ASSERT(entry->second.Get() != command);
         replaced = entry->second;
         entry->second = command;
      } else {
         state.cmdMap.emplace(pid, Ref<SysCommandPosix>(command));
      }
   }
   if (!replaced.IsNull()) {
      LogError("Reaper had to discard pid %1, process exit code may be wrong/missing", pid);
      // The old command never gets its child's status: it must not wait for it forever.
      replaced->SetStatusLost("pid reused before its exit was collected");
      return;
   }
   LockGuard guard(*state.waitLock);
   state.pendingCount += 1;
   state.wakeCondition->Signal();
}

bool ReaperMgr::KillCmdObject(SysCommandPosix* command)
{
   ReaperState& state = State();
   int64_t pid = command->GetPid();
   if (state.mapLock.IsNull()) {
      return KillProcessGroup(pid);
   }
   // Under mapLock the child cannot be reaped, so its pid still names its group.
   LockGuard guard(*state.mapLock);
   auto entry = state.cmdMap.find(pid);
   if (entry == state.cmdMap.end() || entry->second.Get() != command) {
      return false;
   }
   return KillProcessGroup(pid);
}

bool ReaperMgr::KillProcessGroup(int64_t pid)
{
   bool result = true;
   int error = SendToGroup(pid, SIGTERM);
   if (error == ESRCH) {
      return false;
   }
   if (error != 0) {
      LogError("killpg(%1, SIGTERM) failed, error:%2 detail:%3", pid, error, ErrnoText(error));
      result = false;
   } else {
      error = SendToGroup(pid, SIGCONT);
      if (error == ESRCH) {
         return true;
      }
      if (error != 0) {
         LogError("killpg(%1, SIGCONT) failed, error:%2 detail:%3", pid, error, ErrnoText(error));
      }
      result = true;
   }
   sched_yield();
   error = SendToGroup(pid, SIGKILL);
   if (error == 0) {
      sched_yield();
      return true;
   }
   if (error == ESRCH) {
      return result;
   }
   LogError("killpg(%1, SIGKILL) failed, error:%2 detail:%3", pid, error, ErrnoText(error));
   return false;
}

bool ReaperMgr::IsReaperShutDown()
{
   return !State()._runReaper.load();
}

std::string ReaperMgr::GetReaperError()
{
   ReaperState& state = State();
   return state.errorText.empty() ? "ReaperMgr: no such error" : state.errorText;
}

void ReaperMgr::NoteFork()
{
   State().forks += 1;
}

ThreadPool* ReaperMgr::GetPool()
{
   return State().pool.Get();
}

uint32_t ReaperMgr::GetWaits()
{
   return State().waits.load();
}

uint32_t ReaperMgr::GetReaps()
{
   return State().reaps.load();
}

int32_t ReaperMgr::GetPendingCount()
{
   return State().pendingCount.load();
}

std::string ReaperMgr::ToString()
{
   ReaperState& state = State();
   std::string first = FormatToString(
      "CLASS: ReaperMgr {_runReaper(%1), waits(%2), reaps(%3), sleeps(%4), forks(%5), reapFailed(%6)",
      state._runReaper.load(), state.waits.load(), state.reaps.load(), state.sleeps.load(),
      static_cast<uint32_t>(state.forks.load()), static_cast<uint32_t>(state.reapFailed.load()));
   return FormatToString("%1, writeFailures(%2), badValues(%3), readFailures(%4)}", first,
                         static_cast<uint32_t>(state.writeFailures), static_cast<uint32_t>(state.badValues),
                         static_cast<uint32_t>(state.readFailures));
}

} // namespace System
} // namespace Lattix
