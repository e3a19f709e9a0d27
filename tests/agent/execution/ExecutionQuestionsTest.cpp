// Answering the questions of this host's VMs through the host-layer stand-in:
// which ones are answered, with which choice, and which events follow.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "agent/execution/ActionScheduler.h"
#include "agent/execution/CommandAction.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/schema/Pandl/zeb.option.h"
#include "plexo/schema/Pandl/zeb.vm.h"
#include "tests/agent/execution/ExecutionHostFixture.h"
#include "tests/support/CapturedLog.h"

namespace {

using Ivex::Execution::CommandAction;
using Lattix::Ref;
using OvoStandin::Hal::FakeHost;

const char kLockLostEvent[] = "com.quandrel.dw.HA.AnsweredVmLockLostQuestionEvent";
const char kDeviceLossEvent[] = "com.quandrel.dw.HA.AnsweredVmTerminatePDLEvent";
const char kLockLost[] = "msg.hbacommon.locklost";
const char kDeviceLoss[] = "msg.hbacommon.paniconpermanentdeviceloss";

// An action that stays in the scheduler until the test removes it.
class HeldAction : public CommandAction {
public:
   HeldAction(const std::string& vmId, const std::string& opId)
      : CommandAction(vmId, opId, Ivex::Execution::ACTION_START_SECONDARY)
   {
   }
   void Start() override {}
   bool IsDone() override { return false; }
   void Describe(std::string& text) override { text += "held " + cfgPath; }

protected:
   ~HeldAction() override = default;
};

using Choices = std::vector<std::pair<std::string, std::string>>;

Ref<Zeb::Vm::QuestionInfo> MakeQuestion(const FakeHost::Question& asked)
{
   Ref<Zeb::Vm::QuestionInfo> question(Zeb::Vm::QuestionInfo::Create());
   question->SetId(asked.id);
   question->SetText("text of " + asked.id);
   Ref<Plexo::DataArray<Zeb::ElementDescription>> choiceInfo(Zeb::ElementDescription::CreateArray());
   for (const auto& choice : asked.choices) {
      Ref<Zeb::ElementDescription> element(Zeb::ElementDescription::Create());
      element->SetKey(choice.first);
      element->SetLabel(choice.second);
      element->SetSummary(choice.second);
      choiceInfo->Append(element.Get());
   }
   Ref<Zeb::Option::ChoiceOption> choice(Zeb::Option::ChoiceOption::Create());
   choice->SetChoiceInfo(choiceInfo.Get());
   question->SetChoice(choice.Get());
   Ref<Plexo::DataArray<Zeb::Vm::Message>> messages(Zeb::Vm::Message::CreateArray());
   for (const std::string& id : asked.messageIds) {
      Ref<Zeb::Vm::Message> message(Zeb::Vm::Message::Create());
      message->SetId(id);
      messages->Append(message.Get());
   }
   question->SetMessage(messages.Get());
   return question;
}

class ExecutionQuestionsTest : public OvoTest::Execution::ExecutionHostFixture {
protected:
   void SetUp() override
   {
      ExecutionHostFixture::SetUp();
      InstallRealManager();
   }

   // "choice=<key>" of the host's answers to the question, in order.
   std::vector<std::string> AnswersTo(const std::string& questionId)
   {
      std::vector<std::string> answers;
      for (const std::string& call : HostCalls("AnswerQuestion")) {
         if (call.find(" question=" + questionId + " ") != std::string::npos) {
            answers.push_back(call.substr(call.find(" choice=") + 1));
         }
      }
      return answers;
   }
};

// A VM with a running action is being failed over; one whose action still
// waits behind it is not.
TEST_F(ExecutionQuestionsTest, KnownQuestionsAreAnsweredWithTheirChoiceAndOthersAreLeft)
{
   const std::string idle = AddLocalVm("idle")->id;
   const std::string busy = AddLocalVm("busy")->id;
   const std::string queued = AddLocalVm("queued")->id;
   Ivex::Execution::VmPlacementActionScheduler* scheduler = execution_->GetScheduler();
   Ref<CommandAction> running(new HeldAction(busy, "op-busy"));
   Ref<CommandAction> waiting(new HeldAction(queued, "op-queued"));
   scheduler->ScheduleAction(running);
   scheduler->ScheduleAction(waiting);
   ASSERT_TRUE(scheduler->IsActionRunning(busy));
   ASSERT_FALSE(scheduler->IsActionRunning(queued));

   const Choices two = {{"0", "Cancel"}, {"1", "OK"}};
   const Choices one = {{"0", "OK"}};
   const Choices keys012 = {{"0", "Keep"}, {"1", "Altered"}, {"2", "Moved"}};
   const Choices keys02 = {{"0", "Keep"}, {"2", "Moved"}};
   struct Case {
      const char* name;
      const std::string& vmId;
      std::vector<std::string> messages;
      Choices choices;
      const char* answer;
      const char* event;
   };
   const Case cases[] = {
      {"lock lost with two choices", idle, {kLockLost}, two, nullptr, nullptr},
      {"moved, then lock lost with one choice", idle, {"msg.uuid.moved", kLockLost}, one, "0", kLockLostEvent},
      {"device loss with one choice", idle, {kDeviceLoss}, one, "0", kDeviceLossEvent},
      {"lock lost with two choices while failing over", busy, {kLockLost}, two, nullptr, nullptr},
      {"altered during a failover, keys 0 1 2", busy, {"msg.uuid.altered"}, keys012, "1", nullptr},
      {"altered during a failover, keys 0 2", busy, {"msg.uuid.altered"}, keys02, nullptr, nullptr},
      {"moved during a failover", busy, {"msg.uuid.moved"}, keys012, "2", nullptr},
      {"unplugged during a failover", busy, {"msg.hylaiomgr.retrycontabort.rudeunplug"}, keys012, "1", nullptr},
      {"unknown, one choice, during a failover", busy, {"msg.other"}, one, "0", nullptr},
      {"unknown, then altered, during a failover", busy, {"msg.other", "msg.uuid.altered"}, keys012, "1", nullptr},
      {"unknown, one choice, no failover", idle, {"msg.other"}, one, nullptr, nullptr},
      {"unknown, one choice, action still pending", queued, {"msg.other"}, one, nullptr, nullptr},
   };
   int index = 0;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      FakeHost::Question asked;
      asked.id = "q" + std::to_string(index++);
      asked.text = "text of " + asked.id;
      asked.choices = c.choices;
      asked.messageIds = c.messages;
      host_->AskQuestion(c.vmId, asked);
      const size_t eventsBefore = events_->GetPosted().size();

      execution_->AnswerVmQuestion(c.vmId, MakeQuestion(asked));

      if (c.answer != nullptr) {
         EXPECT_EQ(std::vector<std::string>{std::string("choice=") + c.answer + " result=ok"}, AnswersTo(asked.id));
         EXPECT_EQ("", host_->GetPendingQuestion(c.vmId));
      } else {
         EXPECT_TRUE(AnswersTo(asked.id).empty());
         EXPECT_EQ(asked.id, host_->GetPendingQuestion(c.vmId));
      }
      const auto posted = events_->GetPosted();
      ASSERT_EQ(eventsBefore + (c.event != nullptr ? 1 : 0), posted.size());
      if (c.event != nullptr) {
         EXPECT_EQ(c.event, posted.back().typeId);
         EXPECT_EQ("warning", posted.back().severity);
      }
   }
   scheduler->RemoveAction(running);
   scheduler->RemoveAction(waiting);
}

// Without messages there is nothing to go by; a VM that left the inventory
// cannot be answered, but its lock-lost event is still posted.
TEST_F(ExecutionQuestionsTest, AQuestionWithoutMessagesOrWithoutItsVmIsNotAnswered)
{
   const std::string vmId = AddLocalVm("vm")->id;
   FakeHost::Question asked{"q-none", "text of q-none", {{"0", "OK"}}, {}};
   host_->AskQuestion(vmId, asked);
   Ref<Zeb::Vm::QuestionInfo> bare = MakeQuestion(asked);
   bare->SetMessage(nullptr);
   OvoTest::CapturedLog log;
   execution_->AnswerVmQuestion(vmId, bare);
   EXPECT_NE(std::string::npos, log.Text().find("Cannot programatically answer question on VM " + vmId +
                                                ". Ignoring question: q-none \"text of q-none\""));
   EXPECT_EQ("q-none", host_->GetPendingQuestion(vmId));

   const std::string gone = datastore_ + "/gone/gone.cfg";
   execution_->AnswerVmQuestion(gone, MakeQuestion({"q-gone", "", {{"0", "OK"}}, {kLockLost}}));
   EXPECT_NE(std::string::npos, log.Text().find("Cannot find vm " + gone + " in inventory"));
   EXPECT_TRUE(HostCalls("AnswerQuestion").empty());
   EXPECT_EQ(1u, events_->Count(kLockLostEvent));
}

// The host refusing the answer (here: the VM has asked anew meanwhile) is
// logged; the interrupt queue's thread goes on and the event is posted.
TEST_F(ExecutionQuestionsTest, AnAnswerTheHostRefusesIsLoggedAndTheEventStillPosted)
{
   const std::string vmId = AddLocalVm("vm")->id;
   host_->AskQuestion(vmId, {"q-new", "text of q-new", {{"0", "OK"}}, {kLockLost}});
   OvoTest::CapturedLog log;
   execution_->AnswerVmQuestion(vmId, MakeQuestion({"q-old", "text of q-old", {{"0", "OK"}}, {kLockLost}}));
   ASSERT_EQ(1u, HostCalls("AnswerQuestion").size());
   EXPECT_NE(std::string::npos, HostCalls("AnswerQuestion")[0].find("result=pandl.fault.InvalidArgument"));
   EXPECT_NE(std::string::npos, log.Text().find("Failed to answer question q-old on VM " + vmId));
   EXPECT_EQ("q-new", host_->GetPendingQuestion(vmId));
   EXPECT_EQ(1u, events_->Count(kLockLostEvent));
}

} // namespace
