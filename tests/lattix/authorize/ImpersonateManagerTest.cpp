#include "lattix/authorize/ImpersonateManager.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "lattix/authorize/ImpersonateSessionObject.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Session.h"
#include "lattix/main/StaticInit.h"
#include "tests/support/FakeSessionServices.h"
#include "tests/lattix/posix/OwnProcess.h"
#include "tests/support/CapturedLog.h"

using namespace Lattix::Impersonate;
using Lattix::Ref;

namespace {

const char kSessionId[] = "cookie-value-0123456789";

class OtherSessionObject : public Lattix::SessionObject, public Lattix::ObjectImpl {
public:
   void CollectStats(Lattix::PerfCounter::LwStatsBuilder&) override {}
   void OnSessionClosed() override {}
};

class ImpersonateManagerTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      Lattix::SetStaticInitCompleted();
      Lattix::System::InitImpersonateManager();
      GetImpersonateManager(manager);
      Lattix::CreateSession(kSessionId, 1000000, session);
   }
   void TearDown() override
   {
      session->CloseSession();
      Lattix::System::ShutdownImpersonateManager();
   }

   static uid_t ThreadEffectiveUser() { return static_cast<uid_t>(syscall(SYS_geteuid)); }

   OvoTest::FakeSessionServices services;
   Ref<ImpersonateManager> manager;
   Ref<Lattix::Session> session;
};

TEST_F(ImpersonateManagerTest, MarkingFollowsImpersonateAndStop)
{
   OvoTest::CapturedLog log;
   EXPECT_FALSE(manager->IsImpersonating(session.Get()));
   manager->Impersonate(session.Get(), "nobody", nullptr);
   EXPECT_TRUE(manager->IsImpersonating(session.Get()));
   manager->StopImpersonating(session.Get());
   EXPECT_FALSE(manager->IsImpersonating(session.Get()));

   std::string text = log.Text();
   std::string logId = Lattix::GetSessionLogId(kSessionId);
   EXPECT_NE(std::string::npos, text.find("Impersonating user nobody in session " + logId));
   EXPECT_NE(std::string::npos, text.find("Stopped impersonating in session " + logId));
   EXPECT_EQ(std::string::npos, text.find(kSessionId));
}

TEST_F(ImpersonateManagerTest, ManagerLifecycle)
{
   try {
      Lattix::System::InitImpersonateManager();
      FAIL() << "no exception";
   } catch (const Lattix::AlreadyInitializedException& e) {
      EXPECT_STREQ("Already initialized", e.what());
   }
   Lattix::System::ShutdownImpersonateManager();
   Ref<ImpersonateManager> none;
   GetImpersonateManager(none);
   EXPECT_TRUE(none.IsNull());
   try {
      manager->Impersonate(session.Get(), "nobody", nullptr);
      FAIL() << "no exception";
   } catch (const Lattix::NotInitializedException& e) {
      EXPECT_STREQ("impersonation not initialized", e.what());
   }
   EXPECT_FALSE(manager->IsImpersonating(session.Get()));
   Lattix::System::InitImpersonateManager();
}

TEST_F(ImpersonateManagerTest, UnmarkedOrForeignSessionObject)
{
   EXPECT_FALSE(manager->ApplySessionUser(session.Get()));
   EXPECT_EQ(0u, ThreadEffectiveUser());
   session->SetSessionObject("ImpersonationContext", new OtherSessionObject);
   EXPECT_THROW(manager->ApplySessionUser(session.Get()), Lattix::TypeMismatchException);
   EXPECT_EQ(0u, ThreadEffectiveUser());
}

TEST_F(ImpersonateManagerTest, SessionUserAppliesToCallingThreadOnly)
{
   std::string failure = OvoTest::RunInOwnProcess([&]() -> std::string {
      manager->Impersonate(session.Get(), "nobody", nullptr);
      std::string inWorker;
      std::thread worker([&] {
         if (!manager->ApplySessionUser(session.Get())) {
            inWorker = "ApplySessionUser answered false";
            return;
         }
         if (manager->GetEffectiveUser() != "nobody") {
            inWorker = "worker is " + manager->GetEffectiveUser();
         }
         manager->RevertToSelf();
         if (manager->GetEffectiveUser() != "root") {
            inWorker += " not reverted";
         }
         manager->ApplySessionUser(session.Get());
      });
      worker.join();
      if (ThreadEffectiveUser() != 0 || manager->GetEffectiveUser() != "root") {
         inWorker += " main thread switched";
      }
      return inWorker;
   });
   EXPECT_EQ("", failure);
}

} // namespace
