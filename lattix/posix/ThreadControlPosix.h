/*
 * Declares the POSIX form of ThreadControl, which holds no data of its own: threads, pipes and
 * poll lists are handed in or out through the parameters. The shutdown and enlistment hooks do
 * nothing here.
 */
#pragma once

#include "lattix/main/Object.h"
#include "lattix/system/ThreadControl.h"

namespace Lattix {
namespace System {

class ThreadControlPosix : public ThreadControl, public ObjectImpl {
public:
   // StartThread's floor, in bytes although its parameter is in KB: a request for 128 is exactly
   // this size and passes unchanged.
   static const int32_t kMinimumStackBytes = 131072;
   static const int32_t kMaxPollDescriptors = 8192;

   ThreadControlPosix() = default;

   void Configure(Service::Config::View& view) override;
   void PrepareShutdown() override {}
   int32_t GetReserved() override { return 0; }
   void StartThread(const std::function<void()>& functor, int32_t stackSizeKb,
                    Ref<Thread>& out) override;
   void OnThreadEnlisted() override {}
   void OnThreadDelisted() override {}
   void SetThreadName(const std::string& name) override;
   int32_t GetMaxPollDescriptors() override { return kMaxPollDescriptors; }
   void CreateWakePipe(int32_t& readFd, int32_t& writeFd) override;
   void Wake(int32_t writeFd) override;
   void DrainWake(int32_t readFd) override;
   void Poll(const std::vector<PollEntry>& entries, std::vector<int32_t>& readyIndexes) override;

protected:
   ~ThreadControlPosix() override = default;
};

} // namespace System
} // namespace Lattix
