/*
 * Starts detached pthreads and lets one thread interrupt another's poll through a non-blocking
 * pipe. StartThread passes a heap record to RunThread, which installs the thread object as current
 * before it runs the functor. For waking, the read end from CreateWakePipe can stand among Poll's
 * entries: Wake writes a byte to the other end, and DrainWake empties the pipe so that a later
 * Poll can block again. Failures to start a thread, use the pipe or poll throw SystemException,
 * while a failed SetThreadName is only logged.
 */
#include "lattix/posix/ThreadControlPosix.h"

#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "lattix/posix/ThreadInt.h"
#include "lattix/posix/ThreadPosix.h"
#include "lattix/system/ResourceChecker.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/time.h>
#include <unistd.h>

namespace Lattix {
namespace System {

namespace {

// Owned by the new thread from the moment it runs.
struct StartRecord {
   Ref<ThreadPosix> thread;
   std::function<void()> functor;
   struct itimerval profilingTimer;
};

void* RunThread(void* argument)
{
   // Stays on this stack until the functor returns, so whatever the functor captured lives for the
   // whole run.
   std::unique_ptr<StartRecord> record(static_cast<StartRecord*>(argument));
   setitimer(ITIMER_PROF, &record->profilingTimer, nullptr);
   SetCurrentThread(record->thread.Get());
   // An exception that leaves the functor ends the process through terminate.
   record->functor();
   return nullptr;
}

// Takes the error number as an argument because pthread functions return it instead of setting
// errno.
void ThrowOnError(int result)
{
   if (result != 0) {
      throw SystemException(result);
   }
}

void SetNonBlocking(int fd)
{
   int flags = fcntl(fd, F_GETFL);
   if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
      throw SystemException(errno);
   }
}

// Closes the attributes also when creating the thread throws.
class ThreadAttributes {
public:
   ThreadAttributes() { ThrowOnError(pthread_attr_init(&attributes_)); }
   ~ThreadAttributes() { pthread_attr_destroy(&attributes_); }
   pthread_attr_t* Get() { return &attributes_; }

private:
   pthread_attr_t attributes_;
};

} // namespace

void ThreadControlPosix::Configure(Service::Config::View& view)
{
   int32_t maxFds = -1;
   view.Get("MaxFdsPerThread", maxFds);
   if (maxFds <= 0) {
      return;
   }
   Ref<ResourceChecker> checker;
   CreateHandleChecker(checker);
   checker->Configure(0, 0, 0, maxFds);
}

void ThreadControlPosix::StartThread(const std::function<void()>& functor, int32_t stackSizeKb,
                                     Ref<Thread>& out)
{
   Ref<ThreadPosix> thread(new ThreadPosix);
   std::unique_ptr<StartRecord> record(new StartRecord{thread, functor, {}});
   // Read in the starting thread, so that RunThread can apply the same profiling timer in the new
   // one.
   getitimer(ITIMER_PROF, &record->profilingTimer);

   ThreadAttributes attributes;
   int64_t stackBytes = static_cast<int64_t>(stackSizeKb) * 1024;
   // Raises small, zero and negative requests: 64 KB is 65536 bytes and becomes 131072, while 256
   // KB stays 262144.
   if (stackBytes < kMinimumStackBytes) {
      stackBytes = kMinimumStackBytes;
   }
   ThrowOnError(pthread_attr_setstacksize(attributes.Get(), static_cast<size_t>(stackBytes)));

   pthread_t handle;
   ThrowOnError(pthread_create(&handle, attributes.Get(), RunThread, record.get()));
   // Once the create succeeds the new thread owns the record and may already have deleted it, so
   // the pointer is only let go of here. When the create throws, the unique_ptr still frees the
   // record.
   record.release();
   ThrowOnError(pthread_detach(handle));
   out = thread;
}

void ThreadControlPosix::SetThreadName(const std::string& name)
{
   // Names the calling thread; Linux keeps at most 15 bytes of the name and silently cuts the
   // rest.
   if (prctl(PR_SET_NAME, name.c_str(), 0, 0, 0) == 0) {
      return;
   }
   // Saved first, because the logger calls may change errno.
   int errorNumber = errno;
   Service::Logger* logger = Service::GetDefaultLoggerAtAnyStage();
   if (logger != nullptr && LATTIX_LOG_ENABLED(logger, Service::LOG_ERROR)) {
      Service::Logger::Log(logger, Service::LOG_ERROR, "prctl(PR_SET_NAME, '%1') failed; errno: %2(%3)",
                           FormatArg(name), FormatArg(errorNumber), FormatArg(strerror(errorNumber)));
   }
}

void ThreadControlPosix::CreateWakePipe(int32_t& readFd, int32_t& writeFd)
{
   int fds[2];
   if (pipe(fds) != 0) {
      throw SystemException(errno);
   }
   try {
      SetNonBlocking(fds[0]);
      SetNonBlocking(fds[1]);
   } catch (...) {
      close(fds[0]);
      close(fds[1]);
      throw;
   }
   // Assigned only when both ends are ready, so the caller's variables stay unchanged on a throw.
   readFd = fds[0];
   writeFd = fds[1];
}

void ThreadControlPosix::Wake(int32_t writeFd)
{
   const char byte = 'a';
   for (;;) {
      if (write(writeFd, &byte, 1) == 1) {
         return;
      }
      // A full pipe already makes the read end readable, so the wake-up is not lost without this
      // byte.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
         return;
      }
      if (errno != EINTR) {
         throw SystemException(errno);
      }
   }
}

void ThreadControlPosix::DrainWake(int32_t readFd)
{
   char buffer[256];
   for (;;) {
      ssize_t count = read(readFd, buffer, sizeof buffer);
      if (count >= 0) {
         // A short read means the pipe was emptied: 300 waiting bytes give 256, then 44, and the
         // loop ends. With exactly 256 the second read reports EAGAIN, which needs a non-blocking
         // read end.
         if (count < static_cast<ssize_t>(sizeof buffer)) {
            return;
         }
         continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
         return;
      }
      if (errno != EINTR) {
         throw SystemException(errno);
      }
   }
}

void ThreadControlPosix::Poll(const std::vector<PollEntry>& entries, std::vector<int32_t>& readyIndexes)
{
   std::vector<struct pollfd> records(entries.size());
   for (size_t i = 0; i < entries.size(); ++i) {
      records[i].fd = entries[i].fd;
      records[i].events = entries[i].kind == PollEntry::kWritable ? POLLOUT : POLLIN;
      records[i].revents = 0;
   }
   int ready;
   do {
      ready = poll(records.data(), records.size(), -1);
   } while (ready < 0 && errno == EINTR);
   if (ready < 0) {
      int errorNumber = errno;
      Service::Logger* logger = Service::GetDefaultLoggerAtAnyStage();
      if (logger != nullptr && LATTIX_LOG_ENABLED(logger, Service::LOG_PANIC)) {
         Service::Logger::Log(logger, Service::LOG_PANIC, "DoPoll exception %1",
                              FormatArg(strerror(errorNumber)));
      }
      throw SystemException(errorNumber);
   }
   readyIndexes.clear();
   // Any non-zero revents counts, including POLLERR and POLLHUP, which poll reports unasked. The
   // indexes come out ascending, and the scan stops once it has found as many entries as poll
   // counted.
   for (size_t i = 0; i < records.size() && static_cast<int>(readyIndexes.size()) < ready; ++i) {
      if (records[i].revents != 0) {
         readyIndexes.push_back(static_cast<int32_t>(i));
      }
   }
}

} // namespace System
} // namespace Lattix
