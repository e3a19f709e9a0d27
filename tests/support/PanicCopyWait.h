#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace OvoTest {

// True when the lock on dir/lock is free within the time, that is when the
// forked panic copy, which holds it while it writes, has ended.
inline bool WaitForPanicCopy(const std::string& dir, int seconds)
{
   struct State {
      std::mutex mutex;
      std::condition_variable done;
      bool released = false;
   };
   auto state = std::make_shared<State>();
   std::string path = dir + "/lock";
   std::thread([state, path] {
      int descriptor = ::open(path.c_str(), O_CREAT | O_RDWR, 0600);
      flock(descriptor, LOCK_EX);
      ::close(descriptor);
      std::lock_guard<std::mutex> lock(state->mutex);
      state->released = true;
      state->done.notify_all();
   }).detach();
   std::unique_lock<std::mutex> lock(state->mutex);
   return state->done.wait_for(lock, std::chrono::seconds(seconds), [&] { return state->released; });
}

} // namespace OvoTest
