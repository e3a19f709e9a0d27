#include "lattix/posix/HypervisorForkExec.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/posix/CrashHandler.h"
#include "lattix/system/ProductInfo.h"

namespace Lattix {
namespace System {

namespace {

using ForkExecFunction = int (*)(const char* path, char* const* argv, char* const* envp, int directoryFd,
                                 const int* fds, int fdCount, int flags, pid_t* pid);
using CodeToErrnoFunction = void (*)(int status, int* error);

struct Binding {
   std::mutex mutex;
   std::string libraryPath = "/lib64/libzukuser.so.0";
   ForkExecFunction forkExec = nullptr;
   CodeToErrnoFunction codeToErrno = nullptr;
};

Binding& GetBinding()
{
   static Binding* binding = new Binding;
   return *binding;
}

std::atomic<bool> forcedForTesting{false};

template <typename... Arguments>
void LogAt(Service::Logger* logger, int32_t level, const char* format, const Arguments&... arguments)
{
   if (LATTIX_LOG_ENABLED(logger, level)) {
      Service::Logger::Log(logger, level, format, arguments...);
   }
}

// Once per process; the library stays bound once both entry points are found.
void Bind(Binding& binding, Service::Logger* logger)
{
   std::lock_guard<std::mutex> guard(binding.mutex);
   if (binding.forkExec != nullptr) {
      return;
   }
   void* library = dlopen(binding.libraryPath.c_str(), RTLD_LAZY | RTLD_GLOBAL);
   if (library == nullptr) {
      LogAt(logger, Service::LOG_ERROR, "zukuser isn't usable: %1", dlerror());
      throw InvalidStateException("Failed to load zukuser");
   }
   void* forkExec = dlvsym(library, "ZukuserCompat_ForkExec", "QUANDREL_ZUKUSERCOMPAT_0.0");
   void* codeToErrno = dlsym(library, "ZukuserStatus_CodeToErrno");
   if (forkExec == nullptr || codeToErrno == nullptr) {
      const char* error = dlerror();
      LogAt(logger, Service::LOG_ERROR, "Error getting symbols from libzukuser: %1, %2, %3",
            error != nullptr ? error : "", forkExec != nullptr, codeToErrno != nullptr);
      throw InvalidStateException("Failed to resolve zukuser symbols");
   }
   binding.codeToErrno = reinterpret_cast<CodeToErrnoFunction>(codeToErrno);
   binding.forkExec = reinterpret_cast<ForkExecFunction>(forkExec);
}

// Closed when the start is over, whichever way it ends.
class DirectoryFd {
public:
   DirectoryFd(const char* path, Service::Logger* logger)
   {
      if (path == nullptr) {
         return;
      }
      do {
         fd_ = open(path, O_RDONLY | O_CLOEXEC);
      } while (fd_ < 0 && errno == EINTR);
      if (fd_ < 0) {
         std::string text = ErrnoText(errno);
         LogAt(logger, Service::LOG_INFO, "Failed to open working directory %1 : %2", path, text);
         throw FileIOException(path, "Failed to open working directory - Error: " + text);
      }
   }
   ~DirectoryFd()
   {
      if (fd_ >= 0) {
         close(fd_);
      }
   }
   DirectoryFd(const DirectoryFd&) = delete;
   DirectoryFd& operator=(const DirectoryFd&) = delete;
   int Get() const { return fd_; }

private:
   int fd_ = -1;
};

} // namespace

bool UsesHypervisorFork()
{
   return forcedForTesting.load() || IsHypervisorKernel();
}

void SetHypervisorForkForTesting(bool enabled)
{
   forcedForTesting = enabled;
}

void SetHypervisorForkLibraryPath(const std::string& path)
{
   Binding& binding = GetBinding();
   std::lock_guard<std::mutex> guard(binding.mutex);
   binding.libraryPath = path;
}

pid_t HypervisorForkExec(const ChildLaunch& launch, const std::vector<std::string>& arguments,
                         Service::Logger* logger, std::string& errorText)
{
   DirectoryFd directory(launch.workingDirectory, logger);
   Binding& binding = GetBinding();
   Bind(binding, logger);
   int fds[3] = {launch.stdinRead, launch.stdoutWrite, launch.stderrWrite >= 0 ? launch.stderrWrite : launch.stdoutWrite};
   pid_t pid = -1;
   int status = binding.forkExec(launch.path, launch.argv, launch.envp, directory.Get(), fds, 3, 0, &pid);
   if (status != 0) {
      int error = 0;
      binding.codeToErrno(status, &error);
      std::string text = ErrnoText(error);
      LogAt(logger, Service::LOG_ERROR, "Failed to ForkExec %1: %2", launch.path, text);
      errorText = "ZukuserCompat_ForkExec - Error " + text;
      return -1;
   }
   if (arguments.empty()) {
      LogAt(logger, Service::LOG_INFO, "ForkExec(%1) %2", launch.path, static_cast<int32_t>(pid));
   } else {
      std::string joined;
      for (const std::string& argument : arguments) {
         joined += argument + " ";
      }
      LogAt(logger, Service::LOG_INFO, "ForkExec(%1 %2) %3", launch.path, joined, static_cast<int32_t>(pid));
   }
   setpgid(pid, pid);
   return pid;
}

} // namespace System
} // namespace Lattix
