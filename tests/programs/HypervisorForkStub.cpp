// Stands in for the hypervisor kernel's user library in tests: its fork-exec
// entry point forks and executes with the given ends as 0, 1 and 2.

#include <errno.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstring>

namespace {

constexpr int kRefusedStatus = 0x2D;

} // namespace

extern "C" {

// A path ending in "refused" is refused with kRefusedStatus.
int ZukuserCompat_ForkExec(const char* path, char* const* argv, char* const* envp, int directoryFd,
                           const int* fds, int fdCount, int, pid_t* pid)
{
   size_t length = strlen(path);
   if (fdCount != 3 || (length >= 7 && strcmp(path + length - 7, "refused") == 0)) {
      return kRefusedStatus;
   }
   pid_t child = fork();
   if (child < 0) {
      return kRefusedStatus;
   }
   if (child == 0) {
      int moved[3];
      for (int i = 0; i < 3; ++i) {
         moved[i] = fcntl(fds[i], F_DUPFD, 10);
      }
      for (int i = 0; i < 3; ++i) {
         dup2(moved[i], i);
      }
      if (directoryFd >= 0 && fchdir(directoryFd) != 0) {
         _exit(127);
      }
      close_range(3, ~0U, 0);
      execve(path, argv, envp);
      _exit(127);
   }
   *pid = child;
   return 0;
}

void ZukuserStatus_CodeToErrno(int status, int* error)
{
   *error = status == kRefusedStatus ? EACCES : EIO;
}

} // extern "C"
