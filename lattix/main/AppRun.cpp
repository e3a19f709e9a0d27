/*
 * Ends the process by one of three routes: an ordered shutdown that stops the plugins, an exit
 * hook that can turn a plain exit into a quick one, and a failure path that logs the memory state
 * before panicking. Shutdown and the hook read the switches in AppExitState. On the failure path
 * OnAllocationFailure lets a single thread through to the dump functions, so their shared static
 * buffer needs no lock there.
 */
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lattix/asio/ThreadPool.h"
#include "lattix/asio/ThreadPoolTls.h"
#include "lattix/authorize/ImpersonateManager.h"
#include "lattix/main/AppImpl.h"
#include "lattix/main/AppState.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "lattix/main/Plugin.h"
#include "lattix/posix/CrashHandler.h"
#include "lattix/posix/ThreadId.h"
#include "lattix/system/SharedLibrary.h"

namespace Lattix {
namespace Service {

namespace {

constexpr int64_t MICROS_PER_SECOND = 1000000;

// Never reset: the first thread to raise it from 0 owns the failure path until the process ends.
std::atomic<int32_t> allocationFailureEntries{0};
std::atomic<int64_t> allocationFailureThread{0};
// Paths and file pieces of the memory dump: nothing is allocated once memory is exhausted.
char dumpBuffer[4096];

// Tested before each log call of the dump, so strerror and the formatting are skipped when errors
// are not logged.
bool DumpEnabled()
{
   return GetDefaultLogger()->level > LOG_PANIC;
}

} // namespace

void AppImpl::Shutdown()
{
   // The first caller does the work; a later one returns at once, without waiting for the plugins
   // to stop.
   if (GetAppExitState().shutdownStarted.exchange(true)) {
      return;
   }
   int32_t waitSeconds = 15;
   rootView_->Get("app/shutdownWaitTimeInSecs", waitSeconds);
   for (auto& entry : pluginsByName_) {
      while (!entry.second.plugin->Stop(MICROS_PER_SECOND)) {
      }
   }
   // The fair pool's drain returns at once, so the wait time bounds nothing here.
   LATTIX_ASSERT(!threadPool_.IsNull());
   // Reached after each Stop has returned true, so no entry disappears while a plugin is still
   // stopping.
   pluginsByName_.clear();
   // Only the thread Init enlisted leaves: a pool thread running this from a work
   // item belongs to its worker loop, and delisting it there is fatal.
   if (System::IsMarkedMainThread()) {
      threadPool_->DelistThread();
   }
   if (impersonationStarted_) {
      System::ShutdownImpersonateManager();
      impersonationStarted_ = false;
   }
   System::QuickExit(exitCode_);
}

void AppAtExit(int status)
{
   AppExitState& state = GetAppExitState();
   // The warning has to come before the quick exit below, which ends the process.
   if (state.alertOnMissingQuickExit && GetDefaultLogger()->level > LOG_ERROR) {
      Logger::Log(GetDefaultLogger(), LOG_WARNING,
                  "This application is not using QuickExit(). Exiting with status %1.",
                  static_cast<int32_t>(status));
   }
   if (state.quickExitInAtExit) {
      // The status given to exit is kept; only the remaining exit work is skipped.
      System::QuickExit(status);
   }
}

// The path may lie in dumpBuffer itself, as it does for the smaps files. It is opened and logged
// before the first read overwrites it, so the loop must not use it.
bool DumpFileToLog(const char* path)
{
   int fd = open(path, O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      return false;
   }
   Logger* logger = GetDefaultLogger();
   if (DumpEnabled()) {
      Logger::Log(logger, LOG_ERROR, "Dumping %1", path);
   }
   for (;;) {
      // At most 4095 bytes are read, which leaves index 4095 for the terminator. A longer file
      // becomes several log entries, split wherever a read ends.
      ssize_t count = read(fd, dumpBuffer, sizeof dumpBuffer - 1);
      if (count == 0) {
         close(fd);
         return true;
      }
      if (count < 0) {
         if (errno == EINTR) {
            continue;
         }
         // Saved at once, because the logging calls may change errno.
         int error = errno;
         if (DumpEnabled()) {
            Logger::Log(logger, LOG_ERROR, "Read failed: %1", strerror(error));
         }
         close(fd);
         return false;
      }
      dumpBuffer[count] = '\0';
      if (DumpEnabled()) {
         Logger::Log(logger, LOG_ERROR, "%1", static_cast<const char*>(dumpBuffer));
      }
   }
}

void DumpMemoryState()
{
   DumpFileToLog("/proc/meminfo");
   DumpFileToLog("/proc/self/limits");
   DumpFileToLog("/proc/self/maps");
   DIR* directory = opendir("/proc");
   if (directory == nullptr) {
      if (DumpEnabled()) {
         Logger::Log(GetDefaultLogger(), LOG_ERROR, "Can't open /proc: %1", strerror(errno));
      }
      return;
   }
   for (;;) {
      // A null result means either the end or an error, and only errno tells them apart. A failed
      // open in the previous round may have left it set.
      errno = 0;
      struct dirent* entry = readdir(directory);
      if (entry == nullptr) {
         if (errno != 0 && DumpEnabled()) {
            Logger::Log(GetDefaultLogger(), LOG_ERROR, "Couldn't readdir: %1", strerror(errno));
         }
         break;
      }
      // Entries that are not processes, such as meminfo, have no smaps below them; the open fails
      // and the result is ignored.
      snprintf(dumpBuffer, sizeof dumpBuffer, "/proc/%s/smaps", entry->d_name);
      DumpFileToLog(dumpBuffer);
   }
   closedir(directory);
}

void OnAllocationFailure()
{
   if (allocationFailureEntries.fetch_add(1) != 0) {
      // The same thread coming back means that the dump or its logging ran out of memory too, and
      // going on would recurse.
      if (allocationFailureThread.load() == System::GetCurrentThreadId()) {
         System::QuickAbort();
      }
      for (;;) {
         // Other threads are parked here while the first one panics. The value stays below one
         // million, the limit POSIX allows usleep to reject.
         usleep(999999);
      }
   }
   // Stored before any logging, so that a nested failure on this thread recognises itself.
   allocationFailureThread.store(System::GetCurrentThreadId());
   if (GetDefaultLogger()->level > LOG_PANIC) {
      Logger::Log(GetDefaultLogger(), LOG_ERROR, "%1", "Unable to allocate memory");
   }
   DumpMemoryState();
   Lattix::Panic("%s", "Unable to allocate memory");
}

} // namespace Service
} // namespace Lattix
