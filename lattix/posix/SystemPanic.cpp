#include "lattix/posix/CrashHandler.h"

#include <errno.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/lock/MXUser.h"
#include "lib/misc/CodeSetConvert.h"
#include "lattix/main/Format.h"
#include "lattix/main/LogOutputImpl.h"
#include "lattix/main/Logger.h"
#include "lattix/system/Backtrace.h"
#include "lattix/system/DateTime.h"
#include "lattix/system/ProductInfo.h"
#include "lattix/system/SystemFactory.h"

namespace Lattix {
namespace System {

namespace {

constexpr unsigned PANIC_LOG_SECONDS = 15;
// How long the panic waits, before its fork, for a thread that is writing a record.
constexpr int64_t LOG_HOLD_MICROS = 500000;
constexpr size_t ERRNO_TEXT_LIMIT = 2048;

thread_local bool inPanic = false;
thread_local bool forked = false;

// The sanitizers' allocators of this compiler take no part in a fork: a copy
// of a threaded process may find one of their locks held for ever by a thread
// that did not come along (and the thread sanitizer runs the copy's alarm
// handler only once the thread leaves its runtime). Under them the panic logs
// in place, within the same bound.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool LOG_IN_PLACE = true;
#else
constexpr bool LOG_IN_PLACE = false;
#endif

void ExitOnAlarm(int)
{
   _exit(-1);
}

void AbortOnAlarm(int)
{
   abort();
}

// The logger may wait for ever on a lock (in a copy, one its owner took into the
// fork): the alarm bounds it.
bool BoundLogging(void (*onAlarm)(int))
{
   struct sigaction action;
   memset(&action, 0, sizeof action);
   action.sa_handler = onAlarm;
   sigemptyset(&action.sa_mask);
   if (sigaction(SIGALRM, &action, nullptr) != 0) {
      return false;
   }
   alarm(PANIC_LOG_SECONDS);
   return true;
}

// Other threads' records would keep the record of the panic waiting: it goes
// first, as before a fork.
[[noreturn]] void LogInPlace(const char* message)
{
   Service::LogOutputImpl* output = Service::GetDefaultLoggerAtAnyStage()->GetOutputImpl();
   Service::LogOutputImpl::ForkHold hold = output->HoldForFork(LOG_HOLD_MICROS);
   output->KeepExclusiveOfForkHold(hold);
   if (BoundLogging(AbortOnAlarm)) {
      LogPanicMessage(message);
      Service::GetDefaultLoggerAtAnyStage()->Close();
   }
   fflush(nullptr);
   abort();
}

// What the panicking thread takes before its fork for the copy.
struct ForkState {
   Service::LogOutputImpl::ForkHold hold;
   bool clockRead = false;
   DateTime now;
};

[[noreturn]] void LogInForkedCopy(const char* message, Service::LogOutputImpl* output,
                                  const ForkState& state)
{
   forked = true;
   if (state.clockRead) {
      Service::FixLogClock(state.now);
   }
   output->ReleaseInForkedCopy(state.hold);
   if (!BoundLogging(ExitOnAlarm)) {
      _exit(-1);
   }
   LogPanicMessage(message);
   // Closing the writers is what gets the record onto disk before the copy exits.
   Service::GetDefaultLoggerAtAnyStage()->Close();
   fflush(nullptr);
   _exit(-1);
}

// The C library's fork hands the allocator over to the copy, which it needs to
// log while other threads allocate. The crash handler's thread may itself hold
// an allocator lock, where that fork would hang the process before its abort: a
// plain clone there, whose copy at worst ends at its alarm.
long ForkPanicCopy()
{
   if (InCrashHandler()) {
      return syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
   }
   return fork();
}

// The text in the current locale's encoding, as UTF-8; false when it cannot be converted.
bool CurrentToUtf8(const char* text, std::string& utf8)
{
   char* converted = nullptr;
   size_t length = 0;
   if (!CodeSet_CurrentToUtf8(text, strlen(text), &converted, &length)) {
      return false;
   }
   utf8.assign(converted, length);
   free(converted);
   return true;
}

} // namespace

void SystemPanic(const char* message)
{
   if (inPanic) {
      abort();
   }
   MXUser_SetInPanic();
   inPanic = true;

   if (LOG_IN_PLACE && !IsHypervisorKernel() && !InCrashHandler()) {
      LogInPlace(message);
   }
   if (!IsHypervisorKernel() && !forked) {
      // A thread in the middle of a record at the fork would leave the copy a
      // log it waits on until its alarm: the log is taken first. The crash
      // handler's thread may hold the allocator, which a first log use needs.
      // The record's time is read here too: the local time takes the C library's
      // time-zone lock, which another thread's record may hold at the fork, and
      // which the copy would then wait on.
      Service::LogOutputImpl* output = Service::GetDefaultLoggerAtAnyStage()->GetOutputImpl();
      ForkState state;
      if (!InCrashHandler()) {
         state.now = Service::ReadLogClock();
         state.clockRead = true;
         state.hold = output->HoldForFork(LOG_HOLD_MICROS);
      }
      long child = ForkPanicCopy();
      if (child > 0) {
         abort();
      }
      if (child == 0) {
         LogInForkedCopy(message, output, state);
      }
      int forkError = errno;
      output->ReleaseForkHold(state.hold);
      if (forkError == 0) {
         abort();
      }
   }
   LogPanicMessage(message);
   fflush(nullptr);
   abort();
}

void LogPanicMessage(const char* message)
{
   Ref<Backtrace> backtrace;
   GetSystemFactory()->CreateBacktrace(backtrace);
   Service::Logger* logger = Service::GetDefaultLoggerAtAnyStage();
   if (LATTIX_LOG_ENABLED(logger, Service::LOG_PANIC)) {
      std::string text = backtrace->ToString();
      Service::Logger::Log(logger, Service::LOG_PANIC, "\n\nPanic: %1\nBacktrace:\n%2",
                           FormatArg(message), FormatArg(text));
   }
}

void QuickExit(int32_t status)
{
   fflush(nullptr);
   _exit(status);
}

void AbortProcess()
{
   abort();
}

void QuickAbort()
{
   fflush(nullptr);
   abort();
}

std::string ErrnoText(int error)
{
   char buffer[ERRNO_TEXT_LIMIT];
   const char* text = strerror_r(error, buffer, sizeof buffer);
   std::string utf8;
   if (text != nullptr && CurrentToUtf8(text, utf8) && utf8.size() < ERRNO_TEXT_LIMIT) {
      return utf8;
   }
   char fallback[64];
   snprintf(fallback, sizeof fallback, "Unknown error %d (0x%x)\n", error, error);
   return fallback;
}

} // namespace System
} // namespace Lattix
