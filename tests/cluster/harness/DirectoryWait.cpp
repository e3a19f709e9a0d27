/*
 * Blocks a caller until a condition holds, waking on inotify events or a short poll timeout. The
 * process-wide stop flag is looked at before each check, so once it is set a wait returns false
 * even if its condition holds; nothing here clears it.
 */
#include "tests/cluster/harness/DirectoryWait.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace OvoCluster {

namespace {

std::atomic<bool> waitsStopped{false};

} // namespace

void StopWaits()
{
   waitsStopped = true;
}

bool WaitsStopped()
{
   return waitsStopped;
}

bool WaitDirectories(const std::vector<std::string>& directories, const std::function<bool()>& check, int timeoutMs)
{
   auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
   int notifyFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
   bool held = false;
   for (;;) {
      if (WaitsStopped()) {
         break;
      }
      if (notifyFd >= 0) {
         // Watching a directory again just updates its existing watch. Doing it before the check
         // means a change made right after the check still wakes the poll.
         for (const std::string& directory : directories) {
            inotify_add_watch(notifyFd, directory.c_str(), IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_TO |
                                                               IN_CLOSE_WRITE | IN_ATTRIB);
         }
      }
      if (check()) {
         held = true;
         break;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
         break;
      }
      pollfd entry{notifyFd, POLLIN, 0};
      // With 1000 ms left this sleeps at most 250, with 40 left at most 40; without inotify it is
      // a plain sleep.
      if (poll(&entry, notifyFd >= 0 ? 1 : 0, static_cast<int>(std::min<int64_t>(left.count(), 250))) > 0) {
         char buffer[4096];
         while (read(notifyFd, buffer, sizeof buffer) > 0) {
         }
      }
   }
   if (notifyFd >= 0) {
      close(notifyFd);
   }
   return held;
}

} // namespace OvoCluster
