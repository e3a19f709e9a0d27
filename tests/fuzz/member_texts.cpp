// Feeds the texts a member sends once its sender check has passed to their
// readers: the execution commands and their updates (message types 12 and
// 13), the remediation commands and their updates (33 and 34), and the event
// of type 17. Each input is a run of records: a byte choosing the type, a
// little-endian 16-bit payload length (what is left when the input ends
// first) and the payload. A text either is refused or reads into a record
// that, written again, reads back into the same record; an event read has
// its change tag.
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "agent/execution/ExecutionCommands.h"
#include "agent/interfaces/ClusterManager.h"
#include "agent/interfaces/Msg.h"
#include "agent/notifications/StateChangeMessage.h"
#include "agent/service/EventManagerImpl.h"
#include "plexo/schema/Pandl/zeb.event.h"
#include "tests/fuzz/FuzzApp.h"
#include "tests/fuzz/FuzzReach.h"
#include "tests/support/ApiTypes.h"

namespace {

using Ivex::Execution::ExecutionCommand;
using Ivex::Execution::ExecutionCommandUpdate;
using Ivex::Execution::RemediationCommand;
using Ivex::Execution::RemediationCommandUpdate;
using Lattix::Ref;

constexpr uint8_t kTypes[] = {12, 13, 33, 34, 17};

EventManagerImpl& GetEvents()
{
   // Kept for the whole run, reachable from this static.
   static Ref<EventManagerImpl>* events = [] {
      OvoFuzz::StartApp("member-texts-fuzz");
      OvoTest::StartApiTypes();
      auto* held = new Ref<EventManagerImpl>(new EventManagerImpl(
         []() { return Ref<Ivex::Cluster::ClusterManager>(); },
         [](size_t length, void* buffer) {
            std::memset(buffer, 7, length);
            return true;
         }));
      (*held)->Init();
      return held;
   }();
   return **events;
}

// The text of a state-change framed payload; false when the framing refuses it.
bool TextOf(const MsgLib::Msg& message, std::string& text)
{
   Ivex::Notifications::StateChangeMsgText read = Ivex::Notifications::ReadStateChangeMsgText(&message);
   if (read.result != Ivex::Notifications::StateChangeMsgText::Ok) {
      return false;
   }
   text.swap(read.text);
   return true;
}

// Commands compare by their written form, which keeps the order of their VMs.
template <class Command, class Reader>
void CheckCommand(const std::string& text, Reader read)
{
   Ref<Command> command = read(text);
   if (!command) {
      return;
   }
   std::string written;
   command->Serialize(written);
   Ref<Command> again = read(written);
   if (!again) {
      abort();
   }
   std::string rewritten;
   again->Serialize(rewritten);
   if (rewritten != written || again->commandId != command->commandId) {
      abort();
   }
}

// Updates hold their VMs in unordered sets: they compare field by field.
bool SameUpdate(const ExecutionCommandUpdate& first, const ExecutionCommandUpdate& second)
{
   return first.type == second.type && first.opId == second.opId && first.reportingHost == second.reportingHost &&
          first.completedVms == second.completedVms && first.failedVms == second.failedVms;
}

bool SameUpdate(const RemediationCommandUpdate& first, const RemediationCommandUpdate& second)
{
   return first.skipLockOwnerCheck == second.skipLockOwnerCheck &&
          SameUpdate(static_cast<const ExecutionCommandUpdate&>(first),
                     static_cast<const ExecutionCommandUpdate&>(second));
}

template <class Update>
void CheckUpdate(const std::string& text)
{
   Ref<Update> update = Update::Read(text);
   if (!update) {
      return;
   }
   std::string written;
   update->Serialize(written);
   Ref<Update> again = Update::Read(written);
   if (!again || !SameUpdate(*update, *again)) {
      abort();
   }
}

void Read(uint8_t type, const MsgLib::Msg& message)
{
   if (type == 17) {
      Ref<Zeb::Event::Event> event = GetEvents().ParseEventMsg(const_cast<MsgLib::Msg*>(&message));
      if (event && !event->IsSetChangeTag()) {
         abort();
      }
      return;
   }
   std::string text;
   if (!TextOf(message, text)) {
      return;
   }
   switch (type) {
   case 12:
      CheckCommand<ExecutionCommand>(text, [](const std::string& read) { return ExecutionCommand::Read(read); });
      return;
   case 13:
      CheckUpdate<ExecutionCommandUpdate>(text);
      return;
   case 33:
      CheckCommand<RemediationCommand>(text, [](const std::string& read) { return RemediationCommand::Read(read); });
      return;
   default:
      CheckUpdate<RemediationCommandUpdate>(text);
      return;
   }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
   OvoFuzz::CheckReach({"ExecutionCommand::Read", "ExecutionCommandUpdate::Read", "RemediationCommand::Read",
                        "RemediationCommandUpdate::Read", "EventManagerImpl::ParseEventMsg"});
   return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
   GetEvents();
   size_t at = 0;
   while (at < size) {
      const uint8_t type = kTypes[data[at] % sizeof kTypes];
      ++at;
      size_t length = size - at;
      if (length >= 2) {
         length = std::min<size_t>(length - 2, data[at] | static_cast<size_t>(data[at + 1]) << 8);
         at += 2;
      }
      Ref<MsgLib::Msg> message(new MsgLib::Msg(static_cast<uint32_t>(length), type));
      if (length != 0) {
         std::memcpy(message->GetData(), data + at, length);
      }
      at += length;
      Read(type, *message);
   }
   return 0;
}
