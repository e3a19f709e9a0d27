#include "plexo/typeSystem/LattixAppAccess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include <unistd.h>

#include "lattix/main/App.h"
#include "lattix/main/Config.h"
#include "tests/lattix/main/AppTestSupport.h"
#include "tests/support/DeathTestDirectory.h"

namespace {

// The adapter hands the type system the running application: its state, its
// configuration, its initialisation hook and its pool. The child starts the
// process's one application; an earlier suite may have started one here.
void StartAndReachTheApplication()
{
   OvoTest::DeathTestDirectory directory;
   std::string path = OvoTest::WriteAppConfig(
      directory.Path(), OvoTest::FileLogSettings(directory.Path()) + "<plexoTest><answer>42</answer></plexoTest>");

   Plexo::SetAppAccess(&Plexo::GetLattixAppAccess());
   bool hookRan = false;
   Plexo::SetAppStaticInitHook([&]() { hookRan = true; });
   EXPECT_FALSE(Plexo::IsAppInitialized());

   OvoTest::StartTestApp(path);
   EXPECT_TRUE(hookRan);
   EXPECT_TRUE(Plexo::IsAppInitialized());

   Lattix::Ref<Lattix::Service::Config> config;
   Plexo::GetAppAccess()->GetConfig(config);
   ASSERT_NE(nullptr, config.Get());
   Lattix::Ref<Lattix::Service::Config::View> view;
   ASSERT_TRUE(config->GetView("plexoTest", view));
   int32_t answer = 0;
   EXPECT_TRUE(view->Get("answer", answer));
   EXPECT_EQ(42, answer);

   std::mutex mutex;
   std::condition_variable ran;
   bool done = false;
   Plexo::GetAppAccess()->ScheduleOnce(1000, [&]() {
      std::lock_guard<std::mutex> guard(mutex);
      done = true;
      ran.notify_all();
   });
   std::unique_lock<std::mutex> guard(mutex);
   EXPECT_TRUE(ran.wait_for(guard, std::chrono::seconds(10), [&]() { return done; }));
}

TEST(LattixAppAccess, ReachesTheRunningApplication)
{
   EXPECT_EXIT(
      {
         StartAndReachTheApplication();
         _exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

} // namespace
