#pragma once

// The framework programs' pool: exactly the given number of workers, so that the
// plain twin can run as many threads.

#include <chrono>
#include <string>
#include <thread>

#include "lattix/asio/ThreadPoolFair.h"
#include "lattix/main/Config.h"
#include "lattix/main/Ref.h"
#include "lattix/main/StaticInit.h"
#include "lattix/posix/ThreadControlPosix.h"

namespace OvoBench {

inline Lattix::Ref<Lattix::System::ThreadPoolFair> StartFairPool(int workers)
{
   Lattix::SetStaticInitCompleted();
   Lattix::Ref<Lattix::Service::Config> config;
   Lattix::Service::CreateScratchConfig(config);
   Lattix::Ref<Lattix::Service::Config::View> root;
   config->GetRootView(root);
   root->Set("lattix/threadPool/minThreads", std::to_string(workers));
   root->Set("lattix/threadPool/maxThreads", std::to_string(workers));
   root->Set("lattix/threadPool/threadNamePrefix", "bench");
   Lattix::Ref<Lattix::Service::Config::View> view;
   config->GetView("lattix/threadPool", view);
   Lattix::Ref<Lattix::System::ThreadControl> control(new Lattix::System::ThreadControlPosix);
   Lattix::Ref<Lattix::System::ThreadPoolFair> pool(
      new Lattix::System::ThreadPoolFair(view.Get(), control.Get()));
   pool->Init();
   return pool;
}

// Each pool thread holds a reference until it has left.
inline void StopFairPool(Lattix::System::ThreadPoolFair* pool)
{
   pool->Shutdown();
   auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
   while (pool->GetRefCount() > 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
}

} // namespace OvoBench
