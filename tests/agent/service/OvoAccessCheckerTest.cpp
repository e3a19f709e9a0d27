// The access checker's set-up and the requests a SOAP client cannot make: one
// without a session, one whose session carries auth data of another kind.
// The access table over SOAP is in OvoPlexoTest.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "agent/service/OvoAccessChecker.h"
#include "agent/common/OvoManagedObject.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Session.h"
#include "plexo/rpc/Activation.h"
#include "plexo/schema/Pandl/ivex.fault.h"
#include "plexo/schema/Pandl/ivex.h"
#include "plexo/typeSystem/MethodFault.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/ThrottledLines.h"

namespace {

using Lattix::Ref;

// Stands in for the transport's response, so that a test can read the fault with which CheckAccess
// refuses a call. Results are dropped, since the tests check access without running the method. A
// null fault means that none was set.
class RecordedResponse : public Plexo::ActivationResponse, public Lattix::ObjectImpl {
public:
   void SetResult(Plexo::Any*) override {}
   void SetFault(Plexo::MethodFault* fault) override { this->fault = fault; }

   Ref<Plexo::MethodFault> fault;

protected:
   // Not public, so the object cannot live on the stack or be deleted directly; it is made with
   // new and held by a Ref.
   ~RecordedResponse() override = default;
};

// Auth data of some other login, under the host account's name.
class ForeignAuthData : public Lattix::SessionAuthData, public Lattix::ObjectImpl {
public:
   // The agent's own auth data in the last test carries the same name, so the two sessions differ
   // in the type of their data and not in the user.
   std::string GetUserName() override { return "yoxuser"; }
   void CollectStats(Lattix::PerfCounter::LwStatsBuilder&) override {}
   void OnSessionClosed() override {}

protected:
   ~ForeignAuthData() override = default;
};

class OvoAccessCheckerTest : public ::testing::Test {
protected:
   // Runs once for the whole suite, while the response and the serial number start afresh with
   // each test.
   static void SetUpTestSuite()
   {
      OvoTest::CommonTestApp::Get();
      OvoTest::StartApiTypes();
   }

   // A setHeartBeat call on the service from the session (null: none).
   Ref<Plexo::Activation> Request(Lattix::Session* session)
   {
      auto* type = Plexo::NarrowToType<Plexo::ManagedObjectType>(Ivex::GetOvoServiceType());
      Ref<Plexo::MoRef> target = Plexo::MoRef::Create(type, "ovoService");
      // Each request gets a new response, so a fault left by an earlier call cannot be taken for
      // one of this call. The fixture keeps the reference for the checks that follow, which
      // therefore concern the latest request only.
      response_ = new RecordedResponse;
      return Ref<Plexo::Activation>(new Plexo::Activation(target.Get(), type->GetMethod("setHeartBeat"), {}, session,
                                                          nullptr, response_.Get(), nullptr));
   }

   Ref<Lattix::Session> NewSession(Lattix::SessionAuthData* authData)
   {
      Ref<Lattix::Session> session;
      // The serial number keeps session ids apart within a test: the first is
      // access-checker-test-1, the second access-checker-test-2.
      Lattix::CreateSession("access-checker-test-" + std::to_string(++serial_), 60000000, session);
      if (authData != nullptr) {
         session->SetAuthData(authData);
      }
      return session;
   }

   Ref<RecordedResponse> response_;
   int32_t serial_ = 0;
};

TEST_F(OvoAccessCheckerTest, InitFindsTheRootGroupAndLetsCheckersBeMade)
{
   // Initialisation comes before any checker is made, here and in the other tests.
   ASSERT_TRUE(OvoAccessCheckerInit());
   Ref<OvoAccessChecker> slot;
   OvoCreateAccessChecker(true, slot);
   // Holding the first checker keeps its address in use, so the comparison below proves that the
   // slot received another object.
   Ref<OvoAccessChecker> first = slot;
   OvoCreateAccessChecker(false, slot);
   ASSERT_NE(nullptr, slot.Get());
   EXPECT_NE(first.Get(), slot.Get());
}

TEST_F(OvoAccessCheckerTest, ARequestWithoutSessionIsNotAuthenticated)
{
   ASSERT_TRUE(OvoAccessCheckerInit());
   Ref<OvoAccessChecker> checker;
   OvoCreateAccessChecker(true, checker);
   OvoTest::CapturedLog log;
   Ref<Plexo::Activation> request = Request(nullptr);
   // A refusal has two parts: false as the return value and a fault on the response. The tests
   // check both, since the caller learns the reason only from the fault.
   EXPECT_FALSE(checker->CheckAccess(request.Get()));
   ASSERT_NE(nullptr, response_->fault.Get());
   EXPECT_EQ(Ivex::Fault::NotAuthenticated::GetStaticType(), response_->fault->GetType());
   EXPECT_NE(std::string::npos,
             log.Text().find("No auth data found for privileged operation setHeartBeat (session=<none>)"))
      << log.Text();
}

// Any caller without credentials can call as often as it likes: the refusal's
// line goes through its reason's throttle, while every call is still refused.
TEST_F(OvoAccessCheckerTest, AFloodOfCallsWithoutSessionWritesAtMostABurstOfLines)
{
   ASSERT_TRUE(OvoAccessCheckerInit());
   Ref<OvoAccessChecker> checker;
   OvoCreateAccessChecker(true, checker);
   OvoTest::CapturedLog log;
   // Taken before the first call, so that the limit worked out from it covers the whole run of
   // calls.
   const auto start = std::chrono::steady_clock::now();
   constexpr int kCalls = 200;
   for (int i = 0; i < kCalls; ++i) {
      Ref<Plexo::Activation> request = Request(nullptr);
      EXPECT_FALSE(checker->CheckAccess(request.Get()));
      ASSERT_NE(nullptr, response_->fault.Get());
   }
   size_t lines = OvoTest::OccurrencesOf(log.Text(), "No auth data found for privileged operation");
   // The throttle may thin the lines out but not silence them: at least one has to appear.
   EXPECT_GE(lines, 1u);
   EXPECT_LE(lines, OvoTest::ThrottledLinesSince(start));
}

// The session's auth data must be the agent's own; a disabled checker never looks.
TEST_F(OvoAccessCheckerTest, AuthDataOfAnotherKindIsATypeMismatch)
{
   ASSERT_TRUE(OvoAccessCheckerInit());
   Ref<OvoAccessChecker> enabled;
   OvoCreateAccessChecker(true, enabled);
   Ref<OvoAccessChecker> disabled;
   OvoCreateAccessChecker(false, disabled);

   Ref<Lattix::Session> foreign = NewSession(Ref<ForeignAuthData>(new ForeignAuthData).Get());
   Ref<Plexo::Activation> request = Request(foreign.Get());
   // Foreign auth data raises an exception instead of an ordinary refusal, so no fault is set on
   // the response; the null check below covers this call as well as the next.
   EXPECT_THROW(enabled->CheckAccess(request.Get()), Lattix::TypeMismatchException);
   // The very same request passes the disabled checker, which shows that the exception comes from
   // looking at the auth data and not from building the request.
   EXPECT_TRUE(disabled->CheckAccess(request.Get()));
   EXPECT_EQ(nullptr, response_->fault.Get());

   Ref<Lattix::Session> agent = NewSession(Ref<OvoSessionAuthData>(new OvoSessionAuthData("yoxuser", false)).Get());
   // Building a new request also replaces the response, so the final null check speaks for this
   // call alone.
   request = Request(agent.Get());
   EXPECT_TRUE(enabled->CheckAccess(request.Get()));
   EXPECT_EQ(nullptr, response_->fault.Get());
}

} // namespace
