// Answers the VM questions that would stall a failover or a VM after a
// storage failure; every other question is left to the user.

#include <string>

#include "agent/execution/ActionScheduler.h"
#include "agent/execution/ExecutionLog.h"
#include "agent/execution/ExecutionManagerImpl.h"
#include "agent/interfaces/OvoPostEvent.h"
#include "agent/interfaces/InventoryManager.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Panic.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/schema/Pandl/zeb.option.h"
#include "plexo/schema/Pandl/zeb.vm.h"
#include "plexo/typeSystem/MethodFault.h"

namespace Ivex {
namespace Execution {

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_VERBOSE;

namespace {

using Choices = Plexo::DataArray<Zeb::ElementDescription>;

// Pairs a message id with the event posted after the answer; the choice is not stored, because
// only a question with a single choice is answered this way.
struct AlwaysAnswered {
   const char* messageId;
   const char* eventTypeId;
};

// Answered whenever they offer a single choice, with an event.
const AlwaysAnswered kAlwaysAnswered[] = {
   {"msg.hbacommon.locklost", "com.quandrel.dw.HA.AnsweredVmLockLostQuestionEvent"},
   {"msg.hbacommon.paniconpermanentdeviceloss", "com.quandrel.dw.HA.AnsweredVmTerminatePDLEvent"},
};

// choiceKey is the key of a choice, not its position in the list, and is looked up among the
// choices the question really offers.
struct KeyedAnswer {
   const char* messageId;
   const char* choiceKey;
};

// Answered with the given choice while the VM is being failed over.
const KeyedAnswer kFailoverAnswers[] = {
   {"msg.uuid.altered", "1"},
   {"msg.uuid.moved", "2"},
   {"msg.hylaiomgr.retrycontabort.rudeunplug", "1"},
   {"msg.hylaiomgr.retryabort.rudeunplug", "1"},
};

// The id must match in full, including case. The result points into the static table and stays
// valid.
const AlwaysAnswered* FindAlwaysAnswered(const std::string& messageId)
{
   for (const AlwaysAnswered& entry : kAlwaysAnswered) {
      if (messageId == entry.messageId) {
         return &entry;
      }
   }
   return nullptr;
}

// Null means that no answer is laid down for this message, which leaves the question to the user
// unless it has a single choice.
const char* FailoverChoiceKey(const std::string& messageId)
{
   for (const KeyedAnswer& entry : kFailoverAnswers) {
      if (messageId == entry.messageId) {
         return entry.choiceKey;
      }
   }
   return nullptr;
}

// Zero for a null list, which lets FindChoice skip its loop without a null check of its own.
int32_t ChoiceCount(const Choices* choices)
{
   return choices != nullptr ? choices->GetLength() : 0;
}

// The first choice with the key, in array order; null without one.
Zeb::ElementDescription* FindChoice(const Choices* choices, const std::string& key)
{
   for (int32_t index = 0; index < ChoiceCount(choices); ++index) {
      Zeb::ElementDescription* choice = choices->GetAt(index);
      if (choice != nullptr && choice->GetKey() == key) {
         return choice;
      }
   }
   return nullptr;
}

} // namespace

// Gives at most one answer per question: messages are tried in order and the first that yields an
// answer ends the search. If none does, the method returns quietly and the question stays open for
// the user.
void ExecutionManagerImpl::AnswerVmQuestion(const std::string& vmId, const Ref<Zeb::Vm::QuestionInfo>& question)
{
   LATTIX_ASSERT(question.Get() != nullptr);
   Plexo::DataArray<Zeb::Vm::Message>* messages = question->GetMessage();
   // Answers are picked by message id, so a question without messages cannot be matched and is
   // only logged.
   if (!question->IsSetMessage() || messages == nullptr) {
      ExecLog(LOG_ERROR, "Cannot programatically answer question on VM %1. Ignoring question: %2 \"%3\"", vmId,
              question->GetId(), question->GetText());
      return;
   }
   Zeb::Option::ChoiceOption* choice = question->GetChoice();
   const Choices* choices = choice != nullptr ? choice->GetChoiceInfo() : nullptr;
   const int32_t choiceCount = ChoiceCount(choices);
   // Null when there are no choices or several, and also when the single entry itself is null. The
   // tests below rely on this one pointer for all those cases.
   Zeb::ElementDescription* onlyChoice = choiceCount == 1 ? choices->GetAt(0) : nullptr;

   for (int32_t index = 0; index < messages->GetLength(); ++index) {
      Zeb::Vm::Message* message = messages->GetAt(index);
      if (message == nullptr) {
         continue;
      }
      const std::string messageId = message->GetId();
      // Comes before the test for a running action, so these messages are answered even when the
      // VM is not being failed over.
      if (const AlwaysAnswered* entry = FindAlwaysAnswered(messageId)) {
         // With several choices there is no safe pick, so this message is passed over; it does not
         // fall through to the failover answers either.
         if (onlyChoice == nullptr) {
            continue;
         }
         ExecLog(LOG_VERBOSE, "Answering question %1 on VM %2", messageId, vmId);
         AnswerQuestion(vmId, question->GetId(), onlyChoice->GetKey());
         ExecLog(LOG_VERBOSE, "Answered question %1 on VM %2 with choice %3", messageId, vmId, onlyChoice->GetLabel());
         OvoPostEvent(vmId, entry->eventTypeId, "warning", Ref<Plexo::DataArray<Plexo::KeyAnyValue>>(),
                      Ref<Plexo::MethodFault>());
         return;
      }
      // Outside a running action the remaining questions belong to the user, even those with a
      // single choice.
      if (!scheduler->IsActionRunning(vmId)) {
         continue;
      }
      ExecLog(LOG_VERBOSE, "Answering question %1 while failing over VM %2", messageId, vmId);
      // While an action runs, a single choice is taken whatever the message id, since there is
      // nothing to decide; the table is consulted only when there are several.
      if (onlyChoice != nullptr) {
         AnswerQuestion(vmId, question->GetId(), onlyChoice->GetKey());
         ExecLog(LOG_VERBOSE, "Answered single choice question %1 on VM %2 with choice %3", messageId, vmId,
                 onlyChoice->GetLabel());
         return;
      }
      const char* key = FailoverChoiceKey(messageId);
      // For msg.uuid.moved the table gives key 2. If the question offers keys 1 and 2, the second
      // is sent; if it offers no key 2, nothing is sent and the next message is tried.
      Zeb::ElementDescription* keyed = key != nullptr ? FindChoice(choices, key) : nullptr;
      if (keyed != nullptr) {
         AnswerQuestion(vmId, question->GetId(), keyed->GetKey());
         ExecLog(LOG_VERBOSE, "Answered question %1 on VM %2 with choice %3", messageId, vmId, keyed->GetLabel());
         return;
      }
   }
}

// Sends the answer through the inventory's operation provider. False covers both a VM missing from
// the inventory and a call that throws; each is logged here, and the exception does not reach the
// caller.
bool ExecutionManagerImpl::AnswerQuestion(const std::string& vmId, const std::string& questionId,
                                          const std::string& choiceKey)
{
   Ref<Inventory::Vm> vm;
   if (!inventory->GetVm(vmId, vm) || !vm) {
      ExecLog(LOG_ERROR, "Cannot find vm %1 in inventory", vmId);
      return false;
   }
   try {
      inventory->GetOperationProvider()->AnswerVmQuestionOnHost(vmId, questionId, choiceKey);
   } catch (const Lattix::Exception& error) {
      // The VM may have gone from the host since the lookup; the question stays.
      ExecLog(LOG_ERROR, "Failed to answer question %1 on VM %2: %3", questionId, vmId, error);
      return false;
   }
   return true;
}

} // namespace Execution
} // namespace Ivex
