/*
 * Starts a program in a forked child and tells the parent's log what went wrong during the child's
 * setup. The child cannot log between fork and exec, so it sends fixed-size records through a pipe
 * that closes by itself on exec. The parent reads records until the pipe ends, so ForkExecChild
 * returns only after the child has executed its program or exited.
 */
#include "lattix/posix/ChildLaunch.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>

#include "lattix/posix/CrashHandler.h"

namespace Lattix {
namespace System {

namespace {

enum ChildStage : int32_t {
   STAGE_SIGACTION = 1,
   STAGE_SETRLIMIT = 2,
   STAGE_DUP2 = 3,
};

// One setup failure of the child.
struct ChildFailure {
   int32_t stage;
   int32_t detail;
   int32_t error;
};

// Child side: async-signal-safe only.
void Report(int reportFd, int32_t stage, int32_t detail, int32_t error)
{
   // The record is far smaller than PIPE_BUF, so the pipe takes it whole and the reader never sees
   // a partial one.
   ChildFailure failure = {stage, detail, error};
   ssize_t written;
   do {
      written = write(reportFd, &failure, sizeof failure);
   } while (written < 0 && errno == EINTR);
}

void ResetSignals(int reportFd)
{
   struct sigaction action;
   memset(&action, 0, sizeof action);
   action.sa_handler = SIG_DFL;
   sigemptyset(&action.sa_mask);
   // An ignored signal stays ignored across exec, so without this reset the program would inherit,
   // for instance, an ignored SIGPIPE. SIGKILL and SIGSTOP cannot be changed.
   for (int signalNumber = 1; signalNumber <= 31; ++signalNumber) {
      if (signalNumber == SIGKILL || signalNumber == SIGSTOP) {
         continue;
      }
      if (sigaction(signalNumber, &action, nullptr) != 0) {
         Report(reportFd, STAGE_SIGACTION, signalNumber, errno);
      }
   }
}

void RaiseAddressSpaceLimit(int reportFd)
{
   struct rlimit limit;
   // The comma expression lifts the soft limit to the hard one only after getrlimit has filled
   // limit; either call's failure ends in the same report.
   if (getrlimit(RLIMIT_AS, &limit) != 0 || (limit.rlim_cur = limit.rlim_max, setrlimit(RLIMIT_AS, &limit) != 0)) {
      Report(reportFd, STAGE_SETRLIMIT, 0, errno);
   }
}

void DupOrExit(int reportFd, int source, int target)
{
   while (dup2(source, target) < 0) {
      if (errno != EINTR && errno != EBUSY) {
         Report(reportFd, STAGE_DUP2, source, errno);
         // Unlike the signal and limit steps, a missing standard stream is fatal. _exit skips the
         // exit handlers and stdio buffers copied from the parent.
         _exit(127);
      }
   }
}

// Every descriptor above 2 except the report pipe, which exec closes.
void CloseDescriptors(int reportFd, long openMax)
{
   // With reportFd 7 this closes 3 to 6 and the next call 8 and up. With reportFd 3 the lower
   // range would be 3 to 2, which is invalid, so it is skipped.
   bool below = reportFd == 3 || close_range(3, static_cast<unsigned>(reportFd - 1), 0) == 0;
   if (below && close_range(static_cast<unsigned>(reportFd + 1), ~0U, 0) == 0) {
      return;
   }
   // Fallback when either range call fails; closing a descriptor that is not open does no harm.
   for (long fd = openMax - 1; fd >= 3; --fd) {
      if (fd != reportFd) {
         close(static_cast<int>(fd));
      }
   }
}

[[noreturn]] void RunChild(const ChildLaunch& launch, int reportFd, long openMax)
{
   setpgid(0, 0);
   ResetSignals(reportFd);
   RaiseAddressSpaceLimit(reportFd);
   close(launch.stdoutRead);
   close(launch.stdinWrite);
   DupOrExit(reportFd, launch.stdoutWrite, 1);
   DupOrExit(reportFd, launch.stdinRead, 0);
   if (launch.stderrWrite < 0) {
      DupOrExit(reportFd, launch.stdoutWrite, 2);
   } else {
      close(launch.stderrRead);
      DupOrExit(reportFd, launch.stderrWrite, 2);
   }
   // Must follow the dup2 calls, since it closes the pipe ends they copy from.
   CloseDescriptors(reportFd, openMax);
   if (launch.workingDirectory != nullptr && chdir(launch.workingDirectory) != 0) {
      _exit(127);
   }
   execve(launch.path, launch.argv, launch.envp);
   _exit(127);
}

template <typename... Arguments>
void LogChildError(Service::Logger* logger, const char* format, const Arguments&... arguments)
{
   if (LATTIX_LOG_ENABLED(logger, Service::LOG_ERROR)) {
      Service::Logger::Log(logger, Service::LOG_ERROR, format, arguments...);
   }
}

void LogFailure(const ChildFailure& failure, Service::Logger* logger)
{
   std::string text = ErrnoText(failure.error);
   switch (failure.stage) {
   case STAGE_SIGACTION:
      LogChildError(logger, "sigaction(signum=%1) failed %2 %3, ignoring", failure.detail, failure.error, text);
      break;
   case STAGE_SETRLIMIT:
      LogChildError(logger, "setrlimit failed %1 %2, ignoring", failure.error, text);
      break;
   case STAGE_DUP2:
      LogChildError(logger, "dup2(%1) failed %2 %3", failure.detail, failure.error, text);
      break;
   default:
      break;
   }
}

// Until the child's exec (or exit) closes the pipe.
void LogChildFailures(int reportFd, Service::Logger* logger)
{
   ChildFailure failure;
   for (;;) {
      ssize_t got = read(reportFd, &failure, sizeof failure);
      if (got < 0 && errno == EINTR) {
         continue;
      }
      // 0 means that the last write end is closed, the normal end.
      if (got != static_cast<ssize_t>(sizeof failure)) {
         return;
      }
      LogFailure(failure, logger);
   }
}

// A close-on-exec pipe whose write end is above 2, so the child's dup2 calls cannot hit it.
bool OpenReportPipe(int ends[2])
{
   if (pipe2(ends, O_CLOEXEC) != 0) {
      return false;
   }
   if (ends[1] <= 2) {
      int moved = fcntl(ends[1], F_DUPFD_CLOEXEC, 3);
      close(ends[1]);
      ends[1] = moved;
   }
   if (ends[1] < 0) {
      close(ends[0]);
      return false;
   }
   return true;
}

} // namespace

pid_t ForkExecChild(const ChildLaunch& launch, Service::Logger* logger)
{
   int report[2];
   if (!OpenReportPipe(report)) {
      return -1;
   }
   // Asked before the fork, because sysconf is not async-signal-safe.
   long openMax = sysconf(_SC_OPEN_MAX);
   pid_t pid = fork();
   if (pid == 0) {
      close(report[0]);
      RunChild(launch, report[1], openMax);
   }
   int forkError = errno;
   // While the parent kept this end open, its read loop would never see the end of the pipe.
   close(report[1]);
   if (pid > 0) {
      // Parent and child both set the group, so it exists whichever of them runs first.
      setpgid(pid, pid);
      LogChildFailures(report[0], logger);
   }
   close(report[0]);
   errno = forkError;
   return pid;
}

} // namespace System
} // namespace Lattix
