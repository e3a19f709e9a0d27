#pragma once

#include "lattix/main/Config.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/system/Thread.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Lattix {
namespace System {

// One descriptor to poll: kind 2 waits for writability, every other kind for input.
struct PollEntry {
   static const int32_t kWritable = 2;

   int32_t fd;
   int32_t kind;
};

// How the thread pool starts, names and polls for its threads.
class ThreadControl : public virtual Object {
public:
   virtual void Configure(Service::Config::View& view) = 0;
   virtual void PrepareShutdown() = 0;
   // Reserved; answers 0.
   virtual int32_t GetReserved() = 0;
   // Starts a detached thread running the functor, with a stack of at least 128 KiB.
   virtual void StartThread(const std::function<void()>& functor, int32_t stackSizeKb,
                            Ref<Thread>& out) = 0;
   virtual void OnThreadEnlisted() = 0;
   virtual void OnThreadDelisted() = 0;
   // The kernel keeps the first 15 bytes; a failure is only logged.
   virtual void SetThreadName(const std::string& name) = 0;
   virtual int32_t GetMaxPollDescriptors() = 0;
   // A pipe with both ends non-blocking.
   virtual void CreateWakePipe(int32_t& readFd, int32_t& writeFd) = 0;
   virtual void Wake(int32_t writeFd) = 0;
   virtual void DrainWake(int32_t readFd) = 0;
   // Waits without limit; answers the positions of the ready entries, in order.
   virtual void Poll(const std::vector<PollEntry>& entries, std::vector<int32_t>& readyIndexes) = 0;

protected:
   virtual ~ThreadControl() = default;
};

} // namespace System
} // namespace Lattix
