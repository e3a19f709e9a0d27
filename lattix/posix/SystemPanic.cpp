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

// The thread sanitizer's runtime of this compiler does not hand its
// allocator's locks over to a forked copy, which then hangs on one in its
// first allocation, past its alarm (the runtime runs a handler only once the
// thread leaves it). Its allocator serves the panicking process itself.
#if defined(__SANITIZE_THREAD__)
constexpr bool kPanicForks = false;
#else
constexpr bool kPanicForks = true;
#endif

void ExitOnAlarm(int)
{
   _exit(-1);
}

[[noreturn]] void LogInForkedCopy(const char* message, Service::LogOutputImpl* output,
                                  const Service::LogOutputImpl::ForkHold& hold)
{
   forked = true;
   output->ReleaseInForkedCopy(hold);
   struct sigaction action;
   memset(&action, 0, sizeof action);
   action.sa_handler = ExitOnAlarm;
   sigemptyset(&action.sa_mask);
   if (sigaction(SIGALRM, &action, nullptr) != 0) {
      _exit(-1);
   }
   // The logger may hang on a lock its owner took into the fork: bound it.
   alarm(PANIC_LOG_SECONDS);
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

   if (kPanicForks && !IsHypervisorKernel() && !forked) {
      // A thread in the middle of a record at the fork would leave the copy a
      // log it waits on until its alarm: the log is taken first. The crash
      // handler's thread may hold the allocator, which a first log use needs.
      Service::LogOutputImpl* output = Service::GetDefaultLoggerAtAnyStage()->GetOutputImpl();
      Service::LogOutputImpl::ForkHold hold;
      if (!InCrashHandler()) {
         hold = output->HoldForFork(LOG_HOLD_MICROS);
      }
      long child = ForkPanicCopy();
      if (child > 0) {
         abort();
      }
      if (child == 0) {
         LogInForkedCopy(message, output, hold);
      }
      int forkError = errno;
      output->ReleaseForkHold(hold);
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
