// Activations: their text form, the thread's current activation and session-scoped identifiers.
#include "plexo/rpc/Activation.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "lattix/main/Session.h"
#include "tests/plexo/rpc/AdapterServerTestSupport.h"
#include "tests/support/CapturedLog.h"

namespace {

using Lattix::Ref;
using Plexo::Activation;

// Checks what an activation prints as text, which activation a thread counts as its current one,
// and how session log keys are built. The fixture brings the serving support up once, then makes
// activations that share the target id gauge-text and the method ping, so the session is the only
// part that varies. The binding test follows reference counts through each set, replace and scope
// end, and each activation must come back to the count it started with.
class ActivationTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { RpcServingTest::EnsureServing(); }

   Ref<Activation> MakeActivation(Lattix::Session* session)
   {
      Ref<Plexo::MoRef> target =
         Plexo::MoRef::Create(RpcServingTest::ManagedType(RpcTest::GetGaugeType()), "gauge-text");
      Ref<RpcServingTest::RecordingResponse> response(new RpcServingTest::RecordingResponse);
      return Ref<Activation>(new Activation(target.Get(), RpcServingTest::GaugeMethod("ping"), {}, session, nullptr,
                                            response.Get(), RpcServingTest::RpcTestVersion()));
   }
};

TEST_F(ActivationTest, TextNamesSessionTargetAndMethod)
{
   Ref<Lattix::Session> session;
   Lattix::CreateSession("activation-text", 60000000, session);
   EXPECT_EQ("<" + session->ToString() + ", gauge-text, rpctest.Gauge.ping>",
             MakeActivation(session.Get())->ToString());
   EXPECT_EQ("<(null), gauge-text, rpctest.Gauge.ping>", MakeActivation(nullptr)->ToString());
}

TEST_F(ActivationTest, TheThreadHoldsItsCurrentActivationForTheScope)
{
   Ref<Activation> first = MakeActivation(nullptr);
   Ref<Activation> second = MakeActivation(nullptr);
   // A baseline taken before anything is bound; the later checks are relative to it, so they don't
   // depend on how many references a new activation starts with.
   int32_t count = first->GetRefCount();
   EXPECT_EQ(nullptr, Plexo::GetCurrentSession());
   {
      Plexo::CurrentSessionScope scope(first.Get());
      EXPECT_EQ(first.Get(), Plexo::GetCurrentSession());
      EXPECT_EQ(count + 1, first->GetRefCount());
      // Starts as first and not as null, so the null check after the join shows that the other
      // thread really read a current activation of its own and found none.
      Activation* seenElsewhere = first.Get();
      std::thread other([&] { seenElsewhere = Plexo::GetCurrentSession(); });
      other.join();
      EXPECT_EQ(nullptr, seenElsewhere);
   }
   EXPECT_EQ(nullptr, Plexo::GetCurrentSession());
   EXPECT_EQ(count, first->GetRefCount());

   // Deferred work binds and replaces the activation itself; the same one twice takes one reference.
   Plexo::SetCurrentSession(first.Get());
   Plexo::SetCurrentSession(first.Get());
   EXPECT_EQ(count + 1, first->GetRefCount());
   Plexo::SetCurrentSession(second.Get());
   EXPECT_EQ(count, first->GetRefCount());
   EXPECT_EQ(second.Get(), Plexo::GetCurrentSession());
   // A scope does not restore what was current before it.
   {
      Plexo::CurrentSessionScope scope(first.Get());
      EXPECT_EQ(first.Get(), Plexo::GetCurrentSession());
   }
   EXPECT_EQ(nullptr, Plexo::GetCurrentSession());
   // The baseline was read from first. It fits second too, because both were built by the same
   // call and each is held by one local Ref.
   EXPECT_EQ(count, second->GetRefCount());
}

TEST_F(ActivationTest, SessionLogKeysAreNewEachTimeAndHideTheSessionKey)
{
   Ref<Lattix::Session> session;
   Lattix::CreateSession("52a1c0de-secret-cookie", 60000000, session);
   std::string prefix = "session[" + Lattix::GetSessionLogId(session->GetKey()) + "]";
   // Both keys are for the same session, so only the UUID part can tell them apart; a repeated key
   // would leave the set with one entry.
   std::set<std::string> keys;
   for (int i = 0; i < 2; ++i) {
      std::string key = Plexo::GetSessionLogKey(session.Get());
      EXPECT_EQ(0u, key.find(prefix)) << key;
      EXPECT_EQ(std::string::npos, key.find(session->GetKey())) << key;
      // A UUID's text follows.
      EXPECT_EQ(prefix.size() + 36, key.size()) << key;
      keys.insert(key);
   }
   EXPECT_EQ(2u, keys.size());
   OVO_EXPECT_PANIC(Plexo::GetSessionLogKey(nullptr), "ASSERT");
}

TEST_F(ActivationTest, ArgumentsMustMatchTheMethodsParameters)
{
   Ref<Plexo::MoRef> target = Plexo::MoRef::Create(RpcServingTest::ManagedType(RpcTest::GetGaugeType()), "gauge-1");
   // The method adjust has parameters, so the empty argument list trips the assertion while the
   // activation is being constructed.
   OVO_EXPECT_PANIC(Ref<Activation>(new Activation(target.Get(), RpcServingTest::GaugeMethod("adjust"), {}, nullptr,
                                                   nullptr, nullptr, RpcServingTest::RpcTestVersion())),
                    "ASSERT");
}

} // namespace
