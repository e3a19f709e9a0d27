#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "agent/interfaces/Msg.h"
#include "agent/common/OvoUtil.h"
#include "agent/dakt/DaktVmReservationManagerImpl.h"
#include "agent/interfaces/VmReservationResult.h"
#include "agent/execution/ExecutionCommands.h"
#include "agent/notifications/StateChangeMessage.h"
#include "agent/notifications/VmReservationRequest.h"
#include "agent/notifications/VmStateChange.h"
#include "agent/interfaces/PlacementTypes.h"
#include "agent/policies/vmOperations/VmOperationsManager.h"
#include "lattix/main/Ref.h"
#include "tests/cluster/harness/PeerInjector.h"
#include "tests/support/CommonTestApp.h"

// The cluster harness's own encoders of peer messages 7, 12, 28 and 29 held
// against the agent: a well-formed payload is byte for byte what the agent's
// writer makes of the same record, and every payload reads in the agent's
// readers as the case it stands for.

namespace {

using Lattix::Ref;

const std::string kVmId = "/ulmo/volumes/ds1/vm-a/vm-a.cfg";
const std::string kOtherVmId = "/ulmo/volumes/ds2/vm-b/vm-b.cfg";
const std::string kPairId = "/ulmo/volumes/ds2/vm-a-pair/vm-a-pair.cfg";
const std::string kOffDatastoreId = "/tmp/vm-a/vm-a.cfg";

Ref<MsgLib::Msg> MakeMsg(int32_t type, const std::string& payload)
{
   Ref<MsgLib::Msg> message(new MsgLib::Msg(static_cast<uint32_t>(payload.size()), type));
   std::memcpy(message->GetData(), payload.data(), payload.size());
   return message;
}

std::string PayloadOf(const Ref<MsgLib::Msg>& message)
{
   return std::string(message->GetData(), message->GetDataLength());
}

// The agent's writers.
std::string AgentVmState(const std::string& id, const std::string& moId, int32_t powerState,
                         const std::optional<std::string>& pair)
{
   Ref<Ivex::Notifications::VmStateChange> change(new Ivex::Notifications::VmStateChange(id));
   change->moId = moId;
   change->pwrState = powerState;
   if (pair) {
      change->ftPaircfg.emplace(*pair);
   }
   std::string text;
   change->Serialize(text);
   return PayloadOf(Ivex::Notifications::MakeStateChangeMsg(OvoCluster::kVmStateChangeMessage, text));
}

std::string AgentFailover(const std::string& commandId, const std::vector<std::string>& vmIds,
                          const std::vector<bool>& flags)
{
   Ref<Ivex::Execution::VmFailoverCommand> command(new Ivex::Execution::VmFailoverCommand(commandId));
   command->vmIds = vmIds;
   command->isVmPMemFailoverEnabled = flags;
   std::string text;
   command->Serialize(text);
   return PayloadOf(Ivex::Notifications::MakeStateChangeMsg(OvoCluster::kExecutionMessage, text));
}

std::string AgentRequest(const Ivex::Notifications::VmReservationRequest::PlacementTypes& types,
                         const std::string& hostId, int64_t issueTime)
{
   Ref<Ivex::Notifications::VmReservationRequest> request(
      new Ivex::Notifications::VmReservationRequest(types, hostId, issueTime));
   std::string text;
   request->Serialize(text);
   return PayloadOf(Ivex::Notifications::MakeStateChangeMsg(OvoCluster::kReservationRequestMessage, text));
}

std::string AgentResult(const std::vector<Ivex::VmReservationResult::Entry>& entries)
{
   Ivex::VmReservationResult result;
   result.entries = entries;
   return PayloadOf(Ivex::Dakt::DaktVmReservationManagerImpl::MakeReservationResultMsg(result));
}

std::string ReadVmState(const std::string& text)
{
   Ref<Ivex::Notifications::VmStateChange> change;
   if (!Ivex::Notifications::VmStateChange::Create(text, change)) {
      return "unreadable";
   }
   const bool pairSet = change->ftPaircfg && *change->ftPaircfg;
   // The master's own test before it takes the datastore roots of the paths.
   const bool onDatastores =
      Ivex::IsBelowDatastoreRoot(change->id) && (!pairSet || Ivex::IsBelowDatastoreRoot(**change->ftPaircfg));
   return "vm " + change->id + " moId " + change->moId + " power " +
          (change->pwrState ? std::to_string(*change->pwrState) : "-") + " pair " +
          (pairSet ? **change->ftPaircfg : "-") + (onDatastores ? ", on the datastores" : ", off the datastores");
}

std::string ReadFailover(const std::string& text)
{
   Ref<Ivex::Execution::ExecutionCommand> command = Ivex::Execution::ExecutionCommand::Read(text);
   Ref<Ivex::Execution::VmFailoverCommand> failover = Lattix::RefCast<Ivex::Execution::VmFailoverCommand>(command);
   if (!failover) {
      return "unreadable";
   }
   std::string reading = "failover " + failover->commandId + ":";
   for (size_t index = 0; index < failover->vmIds.size(); ++index) {
      reading += " " + failover->vmIds[index] + "=" + (failover->isVmPMemFailoverEnabled[index] ? "1" : "0");
   }
   return reading;
}

std::string ReadRequest(const std::string& text)
{
   Ref<Ivex::Notifications::VmReservationRequest> request;
   if (!Ivex::Notifications::VmReservationRequest::Create(text, request)) {
      return "unreadable";
   }
   std::string reading = "request of " + request->hostId + " at " + std::to_string(request->issueTime) + ":";
   for (const auto& entry : request->placementTypes) {
      reading += " " + entry.first + "=" + std::to_string(entry.second) +
                 (Ivex::Placement::IsReservationType(entry.second) ? "" : " (no reservation type)");
   }
   return reading;
}

std::string ReadResult(const std::string& text)
{
   Ref<Ivex::VmReservationResult> result;
   if (!Ivex::Policies::VmOperations::VmOperationsManager::DeserializeVmReservationResult(text, result)) {
      return "unreadable";
   }
   std::string reading = "result:";
   for (const Ivex::VmReservationResult::Entry& entry : result->entries) {
      reading += " " + entry.vmId + "=" + std::to_string(entry.result) + "@" + std::to_string(entry.requestIssueTime);
   }
   return reading;
}

// What the receiving agent reads in the message: the framing first, then the
// reader of the type.
std::string AgentReading(int32_t type, const std::string& payload)
{
   Ref<MsgLib::Msg> message = MakeMsg(type, payload);
   Ivex::Notifications::StateChangeMsgText read = Ivex::Notifications::ReadStateChangeMsgText(message.Get());
   if (read.result != Ivex::Notifications::StateChangeMsgText::Ok) {
      return "framing refused";
   }
   switch (type) {
   case OvoCluster::kVmStateChangeMessage:
      return ReadVmState(read.text);
   case OvoCluster::kExecutionMessage:
      return ReadFailover(read.text);
   case OvoCluster::kReservationRequestMessage:
      return ReadRequest(read.text);
   default:
      return ReadResult(read.text);
   }
}

class InjectedPeerMessages : public ::testing::Test {
protected:
   static void SetUpTestSuite() { OvoTest::CommonTestApp::Get(); }
};

TEST_F(InjectedPeerMessages, AreTheAgentWritersBytesAndReadAsTheirCases)
{
   using OvoCluster::FailoverCommandVm;
   using OvoCluster::ReservationResultEntry;
   using OvoCluster::VmStateRecord;
   struct Case {
      const char* name;
      int32_t type;
      std::string harness;
      // The agent writer's payload of the same record; empty where no agent
      // writes one.
      std::string agent;
      std::string reading;
   };
   const Case cases[] = {
      {"7, a powered-on VM with its pair", OvoCluster::kVmStateChangeMessage,
       OvoCluster::EncodeVmStateChangePayload(VmStateRecord{kVmId, "vm-12", 0, kPairId}),
       AgentVmState(kVmId, "vm-12", 0, kPairId),
       "vm " + kVmId + " moId vm-12 power 0 pair " + kPairId + ", on the datastores"},
      {"7, a powered-off VM without an object id", OvoCluster::kVmStateChangeMessage,
       OvoCluster::EncodeVmStateChangePayload(VmStateRecord{kVmId, "", 1, std::nullopt}),
       AgentVmState(kVmId, "", 1, std::nullopt), "vm " + kVmId + " moId  power 1 pair -, on the datastores"},
      {"7, a VM id outside the datastores", OvoCluster::kVmStateChangeMessage,
       OvoCluster::EncodeVmStateChangePayload(VmStateRecord{kOffDatastoreId, "vm-12", 0, std::nullopt}),
       AgentVmState(kOffDatastoreId, "vm-12", 0, std::nullopt),
       "vm " + kOffDatastoreId + " moId vm-12 power 0 pair -, off the datastores"},
      {"7, a pair path outside the datastores", OvoCluster::kVmStateChangeMessage,
       OvoCluster::EncodeVmStateChangePayload(VmStateRecord{kVmId, "vm-12", 0, kOffDatastoreId}),
       AgentVmState(kVmId, "vm-12", 0, kOffDatastoreId),
       "vm " + kVmId + " moId vm-12 power 0 pair " + kOffDatastoreId + ", off the datastores"},
      {"12, a failover of two VMs", OvoCluster::kExecutionMessage,
       OvoCluster::EncodeFailoverCommandPayload("host-5:1:a0",
                                                {FailoverCommandVm{kVmId, true}, FailoverCommandVm{kOtherVmId, false}}),
       AgentFailover("host-5:1:a0", {kVmId, kOtherVmId}, {true, false}),
       "failover host-5:1:a0: " + kVmId + "=1 " + kOtherVmId + "=0"},
      {"28, a reservation", OvoCluster::kReservationRequestMessage,
       OvoCluster::EncodeReservationRequestPayload({{kVmId, OvoCluster::kVmReservationPlacement}}, "host-5", 1234567),
       AgentRequest({{kVmId, 2}}, "host-5", 1234567), "request of host-5 at 1234567: " + kVmId + "=2"},
      {"28, placement type 0 beside a reservation", OvoCluster::kReservationRequestMessage,
       OvoCluster::EncodeReservationRequestPayload(
          {{kVmId, OvoCluster::kVmFailoverPlacement}, {kOtherVmId, OvoCluster::kVmReservationPlacement}}, "host-5", 7),
       AgentRequest({{kVmId, 0}, {kOtherVmId, 2}}, "host-5", 7),
       "request of host-5 at 7: " + kVmId + "=0 (no reservation type) " + kOtherVmId + "=2"},
      {"29, two answers", OvoCluster::kReservationResultMessage,
       OvoCluster::EncodeReservationResultPayload({ReservationResultEntry{kVmId, 0, 42}, ReservationResultEntry{kOtherVmId, 3, 43}}),
       AgentResult({{kVmId, 0, 42}, {kOtherVmId, 3, 43}}), "result: " + kVmId + "=0@42 " + kOtherVmId + "=3@43"},
      // Read as far as the id, the answer would be 0, enough resource.
      {"29, the only result cut off", OvoCluster::kReservationResultMessage,
       OvoCluster::EncodeTruncatedReservationResultPayload({ReservationResultEntry{kVmId, 1, 42}}), "", "unreadable"},
      {"29, the second of two results cut off", OvoCluster::kReservationResultMessage,
       OvoCluster::EncodeTruncatedReservationResultPayload({ReservationResultEntry{kVmId, 0, 42}, ReservationResultEntry{kOtherVmId, 1, 43}}),
       "", "unreadable"},
   };
   for (const Case& testCase : cases) {
      SCOPED_TRACE(testCase.name);
      if (!testCase.agent.empty()) {
         EXPECT_EQ(testCase.agent, testCase.harness);
      }
      EXPECT_EQ(testCase.reading, AgentReading(testCase.type, testCase.harness));
   }
}

} // namespace
