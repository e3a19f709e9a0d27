/*
 * Keeps a time-stamped list of what happens to the power-off files in a set of directories. Start
 * sets up the inotify watches, notes files already there and launches a thread running Read, which
 * turns kernel events into Record calls. The list and the overflow flag are shared under lock_,
 * and WaitFor sleeps on arrived_ until Record signals. The watch map has no lock: it is filled
 * before the thread starts and cleared after Stop has joined it.
 */
#include "tests/cluster/harness/oracle/PowerOffWatcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "tests/cluster/harness/oracle/Processes.h"
#include "tests/support/clusterfiles/ClusterFiles.h"

namespace OvoCluster {
namespace Oracle {

namespace {

// IN_ONLYDIR makes adding the watch fail when the path is not a directory. Writes to an existing
// file are not asked for.
constexpr uint32_t kWatched = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ONLYDIR;

// Resetting to -1 makes a second call harmless, as when Stop runs explicitly and again from the
// destructor.
void CloseDescriptor(int& descriptor)
{
   if (descriptor >= 0) {
      close(descriptor);
      descriptor = -1;
   }
}

} // namespace

const char* KindName(PowerOffEvent::Kind kind)
{
   switch (kind) {
   case PowerOffEvent::Kind::Present:
      return "present";
   case PowerOffEvent::Kind::Created:
      return "created";
   case PowerOffEvent::Kind::MovedIn:
      return "moved in";
   case PowerOffEvent::Kind::MovedOut:
      return "moved out";
   case PowerOffEvent::Kind::Deleted:
      return "deleted";
   }
   return "?";
}

PowerOffWatcher::~PowerOffWatcher() { Stop(); }

bool PowerOffWatcher::Start(const std::map<std::string, std::string>& directoryToVm, std::string& error)
{
   // An open notify_ marks a running watcher. Stop resets it, so Start may be called again; events
   // and the overflow flag of the earlier run are kept.
   if (notify_ >= 0) {
      error = "the watcher runs already";
      return false;
   }
   // Non-blocking, because Read drains the queue until read() fails; a blocking read would hang
   // there and miss the wake-up pipe.
   notify_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
   if (notify_ < 0 || pipe2(wake_, O_CLOEXEC) != 0) {
      // The message is built before Stop, whose close calls may change errno.
      error = std::string("inotify: ") + strerror(errno);
      Stop();
      return false;
   }
   for (const auto& entry : directoryToVm) {
      int watch = inotify_add_watch(notify_, entry.first.c_str(), kWatched);
      if (watch < 0) {
         error = "cannot watch " + entry.first + ": " + strerror(errno);
         Stop();
         return false;
      }
      watches_[watch] = entry.second;
   }
   // After the watches: a file made meanwhile is both present and reported.
   for (const auto& entry : directoryToVm) {
      struct stat status;
      // In the reverse order, a file made between this look and the watch would go unseen. The
      // thread is not running yet, so Present entries precede those it records in this run.
      if (stat((entry.first + "/" + OvoTest::ClusterFiles::kPowerOffFileName).c_str(), &status) == 0) {
         Record(entry.second, PowerOffEvent::Kind::Present);
      }
   }
   thread_ = std::thread([this]() { Read(); });
   return true;
}

void PowerOffWatcher::Stop()
{
   // After a failed Start there is no thread to join, and just the descriptors are closed.
   // Otherwise the join must come first, since Read still polls and reads them.
   if (thread_.joinable()) {
      char one = 1;
      ssize_t written = write(wake_[1], &one, 1);
      (void)written;
      thread_.join();
   }
   CloseDescriptor(notify_);
   CloseDescriptor(wake_[0]);
   CloseDescriptor(wake_[1]);
   watches_.clear();
}

void PowerOffWatcher::Record(const std::string& vm, PowerOffEvent::Kind kind)
{
   {
      std::lock_guard<std::mutex> guard(lock_);
      // The time is taken under the lock, so the list stays in time order.
      events_.push_back(PowerOffEvent{MonotonicMicros(), vm, kind});
   }
   arrived_.notify_all();
}

void PowerOffWatcher::Read()
{
   pollfd entries[2] = {{notify_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
   // The buffer is read through inotify_event pointers and needs that type's alignment.
   alignas(inotify_event) char buffer[16384];
   for (;;) {
      if (poll(entries, 2, -1) < 0) {
         if (errno == EINTR) {
            continue;
         }
         return;
      }
      // Checked before the inotify descriptor, so events still queued when Stop is called are not
      // recorded.
      if (entries[1].revents != 0) {
         return;
      }
      for (;;) {
         ssize_t got = read(notify_, buffer, sizeof buffer);
         if (got <= 0) {
            break;
         }
         for (ssize_t at = 0; at < got;) {
            const inotify_event* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // Records vary in length: a fixed header plus len bytes of padded name. Stepping on
            // before the checks lets each continue below reach the next record.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            // The overflow record belongs to no watch (its wd is -1), so it has to be caught
            // before the lookup.
            if ((event->mask & IN_Q_OVERFLOW) != 0) {
               std::lock_guard<std::mutex> guard(lock_);
               overflowed_ = true;
               continue;
            }
            // Events without a name concern the directory itself, and other files in it are
            // ignored.
            auto watch = watches_.find(event->wd);
            if (watch == watches_.end() || event->len == 0 ||
                std::strcmp(event->name, OvoTest::ClusterFiles::kPowerOffFileName) != 0) {
               continue;
            }
            if ((event->mask & IN_CREATE) != 0) {
               Record(watch->second, PowerOffEvent::Kind::Created);
            } else if ((event->mask & IN_MOVED_TO) != 0) {
               Record(watch->second, PowerOffEvent::Kind::MovedIn);
            } else if ((event->mask & IN_MOVED_FROM) != 0) {
               Record(watch->second, PowerOffEvent::Kind::MovedOut);
            } else if ((event->mask & IN_DELETE) != 0) {
               Record(watch->second, PowerOffEvent::Kind::Deleted);
            }
         }
      }
   }
}

std::vector<PowerOffEvent> PowerOffWatcher::Events() const
{
   std::lock_guard<std::mutex> guard(lock_);
   return events_;
}

std::vector<PowerOffEvent> PowerOffWatcher::EventsOf(const std::string& vm) const
{
   std::vector<PowerOffEvent> found;
   // Events() returns a copy, so the lock is not held while filtering.
   for (const PowerOffEvent& event : Events()) {
      if (event.vm == vm) {
         found.push_back(event);
      }
   }
   return found;
}

bool PowerOffWatcher::WaitFor(const std::function<bool(const std::vector<PowerOffEvent>&)>& check,
                              int timeoutMs) const
{
   std::unique_lock<std::mutex> guard(lock_);
   // The check runs with lock_ held, so it must not call Events, EventsOf or Overflowed, which
   // would lock the same mutex again. It is tried before any waiting, so events already recorded
   // can satisfy it at once.
   return arrived_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&]() { return check(events_); });
}

bool PowerOffWatcher::Overflowed() const
{
   std::lock_guard<std::mutex> guard(lock_);
   return overflowed_;
}

} // namespace Oracle
} // namespace OvoCluster
