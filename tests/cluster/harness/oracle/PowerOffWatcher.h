#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The power-off files (".PalisorHA-poweroff") of the VMs' directories, as the
// harness sees the shared datastores: inotify reports each one made, moved
// in, moved out or removed, stamped (CLOCK_MONOTONIC µs) when the watcher's
// thread reads the event.
namespace OvoCluster {
namespace Oracle {

struct PowerOffEvent {
   enum class Kind { Present, Created, MovedIn, MovedOut, Deleted };

   int64_t micros = 0;
   std::string vm;
   // Present: the file was there when the watch began.
   Kind kind = Kind::Created;

   // The file is there after the event.
   bool Exists() const { return kind == Kind::Present || kind == Kind::Created || kind == Kind::MovedIn; }
};

const char* KindName(PowerOffEvent::Kind kind);

class PowerOffWatcher {
public:
   PowerOffWatcher() = default;
   ~PowerOffWatcher();
   PowerOffWatcher(const PowerOffWatcher&) = delete;
   PowerOffWatcher& operator=(const PowerOffWatcher&) = delete;

   // Watches each directory, naming its events by the VM given for it; false
   // with the error set, and nothing watched, when one cannot be watched.
   bool Start(const std::map<std::string, std::string>& directoryToVm, std::string& error);
   void Stop();

   std::vector<PowerOffEvent> Events() const;
   // One VM's events in order.
   std::vector<PowerOffEvent> EventsOf(const std::string& vm) const;
   // Waits until the check holds for the events so far; false after the time.
   bool WaitFor(const std::function<bool(const std::vector<PowerOffEvent>&)>& check, int timeoutMs) const;
   // The kernel dropped events: what was read is not the whole story.
   bool Overflowed() const;

private:
   void Read();
   void Record(const std::string& vm, PowerOffEvent::Kind kind);

   int notify_ = -1;
   int wake_[2] = {-1, -1};
   std::map<int, std::string> watches_;
   std::thread thread_;

   mutable std::mutex lock_;
   mutable std::condition_variable arrived_;
   std::vector<PowerOffEvent> events_;
   bool overflowed_ = false;
};

} // namespace Oracle
} // namespace OvoCluster
