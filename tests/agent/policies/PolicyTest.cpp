#include "agent/policies/Policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lattix/main/StringWriter.h"

using Ivex::Policies::Policy;
using Lattix::Ref;

namespace {

// A policy whose hooks answer as the test says and count their calls.
class ScriptedPolicy : public Policy, public Lattix::ObjectImpl {
public:
   bool enableAnswer = true;
   bool disableAnswer = true;
   int32_t enableCalls = 0;
   int32_t disableCalls = 0;

protected:
   ~ScriptedPolicy() override = default;

   bool OnEnable() override
   {
      ++enableCalls;
      return enableAnswer;
   }
   bool OnDisable() override
   {
      ++disableCalls;
      return disableAnswer;
   }
};

// Every row of the policy's state machine: where it starts, the call, the
// hook's answer, what the call returns, the state after and which hook ran.
TEST(PolicyStates, EnableAndDisableCallAHookOnlyOnAChange)
{
   enum Call { ENABLE, DISABLE };
   struct Case {
      const char* name;
      int32_t from;
      Call call;
      bool hookAnswer;
      bool returned;
      int32_t to;
      int32_t enableCalls;
      int32_t disableCalls;
   };
   const Case cases[] = {
      {"enabled by the hook", Policy::DISABLED, ENABLE, true, true, Policy::ENABLED, 1, 0},
      {"enable refused", Policy::DISABLED, ENABLE, false, false, Policy::DISABLED, 1, 0},
      {"disabled by the hook", Policy::ENABLED, DISABLE, true, true, Policy::DISABLED, 0, 1},
      {"disable refused", Policy::ENABLED, DISABLE, false, false, Policy::ENABLED, 0, 1},
      {"enable when enabled", Policy::ENABLED, ENABLE, true, false, Policy::ENABLED, 0, 0},
      {"disable when disabled", Policy::DISABLED, DISABLE, true, false, Policy::DISABLED, 0, 0},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Ref<ScriptedPolicy> policy(new ScriptedPolicy());
      policy->_state = c.from;
      policy->enableAnswer = c.hookAnswer;
      policy->disableAnswer = c.hookAnswer;
      const bool returned = c.call == ENABLE ? policy->Enable() : policy->Disable();
      EXPECT_EQ(c.returned, returned);
      EXPECT_EQ(c.to, policy->_state.load());
      EXPECT_EQ(c.to == Policy::ENABLED, policy->IsEnabled());
      EXPECT_EQ(c.enableCalls, policy->enableCalls);
      EXPECT_EQ(c.disableCalls, policy->disableCalls);
   }
}

// A new policy is DISABLED; a refused enable is tried again on the next
// call and counts once the hook agrees.
TEST(PolicyStates, ARefusedEnableIsTriedAgain)
{
   Ref<ScriptedPolicy> policy(new ScriptedPolicy());
   EXPECT_EQ(Policy::DISABLED, policy->_state.load());
   policy->enableAnswer = false;
   EXPECT_FALSE(policy->Enable());
   EXPECT_FALSE(policy->Enable());
   EXPECT_EQ(2, policy->enableCalls);
   EXPECT_FALSE(policy->IsEnabled());
   policy->enableAnswer = true;
   EXPECT_TRUE(policy->Enable());
   EXPECT_EQ(3, policy->enableCalls);
   EXPECT_TRUE(policy->IsEnabled());
   EXPECT_FALSE(policy->Enable());
   EXPECT_EQ(3, policy->enableCalls);
}

TEST(PolicyDump, WritesTheObjectLineAndTheStateOneLevelDeeper)
{
   struct Case {
      int32_t state;
      int32_t indentation;
      std::string text;
   };
   const Case cases[] = {
      {Policy::DISABLED, 0, "Policy = (object)\n    _state = DISABLED\n"},
      {Policy::ENABLED, 12, "            Policy = (object)\n                _state = ENABLED\n"},
   };
   for (const Case& c : cases) {
      Ref<ScriptedPolicy> policy(new ScriptedPolicy());
      policy->_state = c.state;
      Ref<Lattix::StringWriter> writer = Lattix::CreateStringWriter();
      policy->Dump(writer.Get(), c.indentation);
      EXPECT_EQ(c.text, writer->GetString());
   }
}

} // namespace
