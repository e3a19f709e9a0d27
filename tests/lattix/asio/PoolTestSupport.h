#pragma once

#include <dirent.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lattix/asio/ThreadPoolFair.h"
#include "lattix/main/Config.h"
#include "lattix/main/Ref.h"
#include "lattix/main/StaticInit.h"
#include "lattix/posix/ThreadControlPosix.h"
#include "tests/support/TempDir.h"

namespace OvoTest {

using Settings = std::vector<std::pair<std::string, std::string>>;

// A configuration whose "lattix/threadPool" node holds the given keys; its views
// live only as long as it does.
inline Lattix::Ref<Lattix::Service::Config> MakePoolConfig(const Settings& settings)
{
   Lattix::Ref<Lattix::Service::Config> config;
   Lattix::Service::CreateScratchConfig(config);
   Lattix::Ref<Lattix::Service::Config::View> root;
   config->GetRootView(root);
   for (const auto& setting : settings) {
      root->Set("lattix/threadPool/" + setting.first, setting.second);
   }
   return config;
}

inline Lattix::Ref<Lattix::Service::Config::View> GetPoolView(Lattix::Service::Config* config)
{
   Lattix::Ref<Lattix::Service::Config::View> view;
   config->GetView("lattix/threadPool", view);
   return view;
}

// A constructed pool; Init is left to the test.
inline Lattix::Ref<Lattix::System::ThreadPoolFair> MakePool(const Settings& settings)
{
   Lattix::SetStaticInitCompleted();
   Lattix::Ref<Lattix::System::ThreadControl> control(new Lattix::System::ThreadControlPosix);
   Lattix::Ref<Lattix::Service::Config> config = MakePoolConfig(settings);
   return Lattix::Ref<Lattix::System::ThreadPoolFair>(
      new Lattix::System::ThreadPoolFair(GetPoolView(config.Get()).Get(), control.Get()));
}

// Waits up to limit for the condition, re-checking every millisecond; for states
// that give no event (thread names, threads leaving the pool).
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
{
   auto deadline = std::chrono::steady_clock::now() + limit;
   while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) {
         return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   return true;
}

// Thread names of the process, counted.
inline std::map<std::string, int> CountThreadNames()
{
   std::map<std::string, int> counts;
   DIR* tasks = opendir("/proc/self/task");
   if (tasks == nullptr) {
      return counts;
   }
   while (struct dirent* entry = readdir(tasks)) {
      if (entry->d_name[0] == '.') {
         continue;
      }
      std::string name = TempDir::Read(std::string("/proc/self/task/") + entry->d_name + "/comm");
      if (!name.empty() && name.back() == '\n') {
         name.pop_back();
      }
      counts[name] += 1;
   }
   closedir(tasks);
   return counts;
}

inline int CountThreadsNamed(const std::string& name)
{
   std::map<std::string, int> counts = CountThreadNames();
   auto found = counts.find(name);
   return found == counts.end() ? 0 : found->second;
}

// Shuts the pool down and waits until its threads have left it (each holds a reference).
inline bool ShutdownAndWait(Lattix::System::ThreadPoolFair* pool, int32_t otherReferences = 0)
{
   pool->Shutdown();
   return WaitUntil([&]() { return pool->GetRefCount() <= 1 + otherReferences; });
}

// A count that threads raise and a test waits on.
class Counter {
public:
   void Add(int64_t amount = 1)
   {
      std::lock_guard<std::mutex> guard(mutex_);
      value_ += amount;
      changed_.notify_all();
   }
   int64_t Get()
   {
      std::lock_guard<std::mutex> guard(mutex_);
      return value_;
   }
   bool WaitFor(int64_t target, std::chrono::milliseconds limit = std::chrono::milliseconds(10000))
   {
      std::unique_lock<std::mutex> guard(mutex_);
      return changed_.wait_for(guard, limit, [&]() { return value_ >= target; });
   }

private:
   std::mutex mutex_;
   std::condition_variable changed_;
   int64_t value_ = 0;
};

// Holds work items until opened.
class Gate {
public:
   void Open()
   {
      std::lock_guard<std::mutex> guard(mutex_);
      open_ = true;
      changed_.notify_all();
   }
   void Pass()
   {
      std::unique_lock<std::mutex> guard(mutex_);
      changed_.wait(guard, [&]() { return open_; });
   }

private:
   std::mutex mutex_;
   std::condition_variable changed_;
   bool open_ = false;
};

} // namespace OvoTest
