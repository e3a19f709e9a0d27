// Component protection's reservation requests: one request per VM to the
// master before a terminate that needs room elsewhere, kept until its answer
// (peer message 29, or the master's own answer handed over locally) is fed
// into the VM's TerminateState.
#include <cstring>
#include <sstream>

#include "agent/interfaces/ClusterManager.h"
#include "agent/interfaces/MasterConnection.h"
#include "agent/common/OvoUtil.h"
#include "agent/interfaces/InventoryManager.h"
#include "agent/notifications/ClusterStateChange.h"
#include "agent/notifications/VmReservationRequest.h"
#include "agent/policies/PolicyClock.h"
#include "agent/policies/PolicyLog.h"
#include "agent/policies/vmOperations/CompletionVisitors.h"
#include "agent/policies/vmOperations/VmOperationsManager.h"
#include "lattix/main/Panic.h"
#include "lib/misc/FuzzReach.h"

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;

namespace Ivex {
namespace Policies {
namespace VmOperations {

namespace {

constexpr int32_t kReservationResultMsgType = 29;
// Ivex::PlacementType VmReservation.
constexpr int32_t kVmReservationPlacementType = 2;

// Message 29 is the master's answer to this host: it counts only while this
// host is a slave and only on the connection to its current master.
bool IsFromCurrentMaster(MsgConnection* connection)
{
   Ref<Cluster::ClusterManager> cluster = Cluster::GetClusterManager();
   if (!cluster) {
      return false;
   }
   Ref<Cluster::MasterConnection> master;
   cluster->GetMaster(master);
   // Without a cluster manager or a known master the answer is no, so the message is dropped. The
   // comparison is by connection object, so a message on another connection does not count, even
   // from the same host.
   return master && master->GetConnection() == connection;
}

} // namespace

RequestVmReservationCompletionVisitor::RequestVmReservationCompletionVisitor(
   const std::string& vmId, const Ref<TerminateState>& state, Ivex::VmReservationResult::ResultValue result)
   : vmId(vmId), state(state), result(result)
{
}

RequestVmReservationCompletionVisitor::~RequestVmReservationCompletionVisitor() = default;

void RequestVmReservationCompletionVisitor::Visit(TerminateState& visited)
{
   // The VM may have moved on while the master was deciding. An answer that finds another VM, or a
   // state that no longer waits in REQUESTRESERVATION, changes nothing.
   if (visited.vmId != vmId || visited.progress != TerminateState::REQUESTRESERVATION) {
      return;
   }
   if (result == Ivex::VmReservationResult::ENOUGH_RESOURCE) {
      visited.ReservationGranted(state);
      return;
   }
   LATTIX_ASSERT(visited.healthState);
   // Without an answer from the master only an aggressive restart goes on.
   const bool restartAggressive = visited.healthState->IsRestartAggressive(vmId);
   // UNKNOWN_RESOURCE with an aggressive restart is treated like ENOUGH_RESOURCE. With any other
   // setting it falls through to ReservationFailed.
   if (result == Ivex::VmReservationResult::UNKNOWN_RESOURCE && restartAggressive) {
      visited.ReservationGranted(state);
      return;
   }
   // The flag separates a request the master rejected from a lack of room: INVALID_REQUEST passes
   // true, while UNKNOWN_RESOURCE without an aggressive restart passes false.
   visited.ReservationFailed(state, result == Ivex::VmReservationResult::INVALID_REQUEST);
}

VmOperationsManager::RequestVmReservationOperation::RequestVmReservationOperation(
   const std::string& vmId, const Ref<TerminateState>& state, const Ref<DaktConfigProvider>& daktConfigProvider,
   const Completion& completion)
   : vmId(vmId), state(state), _daktConfigProvider(daktConfigProvider), completion(completion)
{
}

// Builds a new request for this one VM at each call, so a resend carries a fresh issue time. Both
// callers hold `_lock` here, and neither learns whether the request was queued.
void VmOperationsManager::RequestVmReservationOperation::SendRequest(const std::string& hostId)
{
   Ref<Notifications::VmReservationRequest> request(new Notifications::VmReservationRequest(
      Notifications::VmReservationRequest::PlacementTypes{{vmId, kVmReservationPlacementType}}, hostId,
      NowMicros()));
   Ref<Inventory::InventoryManager> inventory = Inventory::GetInventoryManager();
   if (!inventory) {
      // Still pending: a new master gets it again.
      PolicyLog(LOG_ERROR, "No inventory to send the reservation request for VM %1", vmId);
      return;
   }
   inventory->QueueVmReservationRequest(request);
}

void VmOperationsManager::PerformVmReservationRequest(const TerminateStates& requests)
{
   // The lock is taken further down, after the cluster manager has been asked, so a caller must
   // not come in holding it.
   LATTIX_ASSERT(!_lock->IsLockedByCurrentThread());
   if (requests.empty()) {
      PolicyLog(LOG_TRIVIA, "No VMs need request reservation");
      return;
   }
   PolicyLog(LOG_INFO, "Requesting reservation on a list of %1 VMs", requests.size());
   // Asked before `_lock`, as every cluster manager call is.
   bool isolated = false;
   std::string hostId;
   Ref<Cluster::ClusterManager> cluster = Cluster::GetClusterManager();
   if (cluster) {
      isolated = cluster->IsIsolated();
      cluster->GetHostId(hostId);
   }

   // Held over the whole loop, because OnReservationResult asserts it and the pending map is
   // changed for each VM.
   YoxMutex::ScopedLock hold(_lock.Get());
   for (const auto& entry : requests) {
      const std::string& vmId = entry.first;
      // An isolated host sends nothing: the unknown result is fed to the state at once and no
      // entry is made in the pending map. Whether the VM is still terminated then depends on its
      // restart setting.
      if (isolated) {
         PolicyLog(LOG_VERBOSE, "Local host is isolated. Return UNKNOWN_RESOURCE for VM %1", vmId);
         OnReservationResult(vmId, entry.second, Ivex::VmReservationResult::UNKNOWN_RESOURCE);
         continue;
      }
      // The manager owns every pending operation and runs the completions
      // itself, so the completion needs no reference of its own to it (one
      // would keep a manager with an unanswered request alive for ever).
      VmOperationsManager* manager = this;
      Ref<RequestVmReservationOperation> operation(new RequestVmReservationOperation(
         vmId, entry.second, _daktConfigProvider,
         [manager](const std::string& answeredVmId, const Ref<TerminateState>& state,
                   Ivex::VmReservationResult::ResultValue result) {
            manager->OnReservationResult(answeredVmId, state, result);
         }));
      if (_daktReservationRequests.count(vmId) != 0) {
         PolicyLog(LOG_ERROR, "VM %1 already in _daktReservationRequests. Overwrite with the new request", vmId);
      }
      // Stored before sending and kept even when SendRequest finds no inventory, so that
      // HandleClusterStateChange can send it again. Answers are looked up by VM id alone, hence
      // one entry per VM.
      _daktReservationRequests[vmId] = operation;
      PolicyLog(LOG_TRIVIA, "Add VM %1 to _daktReservationRequests", vmId);
      operation->SendRequest(hostId);
   }
}

void VmOperationsManager::OnReservationResult(const std::string& vmId, const Ref<TerminateState>& state,
                                              Ivex::VmReservationResult::ResultValue result)
{
   // Every path to this method already holds the lock: the isolated case in
   // PerformVmReservationRequest and the completions run by ApplyReservationResults. Taking it
   // here as well would lock it twice on one thread.
   LATTIX_ASSERT(_lock->IsLockedByCurrentThread());
   PolicyLog(LOG_VERBOSE, "Result of VM reservation for VM %1: %2", vmId, static_cast<int32_t>(result));
   auto current = _vmOpTable->_table.find(vmId);
   // The VM may have left the table or have an empty slot. The result is then dropped, but the
   // pending entry is still removed and a rescan still requested.
   if (current != _vmOpTable->_table.end() && current->second) {
      RequestVmReservationCompletionVisitor visitor(vmId, state, result);
      current->second->Accept(&visitor);
   }
   _daktReservationRequests.erase(vmId);
   RequestRescan(_rescanDelaySecs);
}

void VmOperationsManager::ApplyReservationResults(const Ref<Ivex::VmReservationResult>& results)
{
   LATTIX_ASSERT(results);
   YoxMutex::ScopedLock hold(_lock.Get());
   // Each entry stands alone, and an unknown VM does not stop the rest. If a VM is listed twice,
   // the first entry completes and erases its request, so the second finds nothing and is only
   // logged.
   for (const Ivex::VmReservationResult::Entry& entry : results->entries) {
      auto pending = _daktReservationRequests.find(entry.vmId);
      if (pending == _daktReservationRequests.end()) {
         PolicyLog(LOG_WARNING, "Can't find cached vmId %1, ignore", entry.vmId);
         continue;
      }
      // Held here: the completion removes the entry that holds it.
      Ref<RequestVmReservationOperation> operation = pending->second;
      LATTIX_ASSERT(operation);
      LATTIX_ASSERT(operation->vmId == entry.vmId);
      operation->completion(entry.vmId, operation->state,
                            static_cast<Ivex::VmReservationResult::ResultValue>(entry.result));
   }
}

// Checks the message from the outside in: type, sender, length, then text. The first check that
// fails drops the whole message, so pending requests stay as they were. The lock is not taken here
// but in ApplyReservationResults.
void VmOperationsManager::HandleReservationResultMsg(MsgConnection* connection, MsgLib::Msg* message)
{
   std::string address;
   int port = 0;
   connection->GetPeerAddress(address, port);
   PolicyLog(LOG_TRIVIA, "Received a message from %1", address);
   LATTIX_ASSERT(message->GetType() == kReservationResultMsgType);
   if (!IsFromCurrentMaster(connection)) {
      PolicyLog(LOG_ERROR, "Dropping OVOVmReservationResultMsg from %1 since it is not from the master", address);
      return;
   }

   FUZZ_REACHED("VmOperationsManager::HandleReservationResultMsg");
   // The message length counts the header too. Both sides are widened to signed 64 bits, so a
   // message shorter than its header gives a negative payload, which the next check rejects,
   // instead of a huge unsigned one.
   const int64_t payloadLength =
      static_cast<int64_t>(message->GetLength()) - static_cast<int64_t>(sizeof(MsgLib::MsgHdr));
   // The payload starts with a four byte text length, so three bytes or fewer cannot even hold
   // that.
   if (payloadLength <= 3) {
      PolicyLog(LOG_ERROR, "Short OVOVmReservationResultMsg");
      return;
   }
   uint32_t textLength = 0;
   // Copied bytewise because the payload need not be aligned for a uint32_t. The value is taken in
   // the byte order of this host.
   std::memcpy(&textLength, message->GetData(), sizeof textLength);
   // The prefix must account for the payload exactly: a text length of 10 needs a payload of 14
   // bytes. The sum is made in 64 bits, as 4294967295 plus 4 would wrap to 3 in 32 bits and could
   // pass for a short payload.
   const int64_t expectedLength = static_cast<int64_t>(textLength) + static_cast<int64_t>(sizeof textLength);
   if (expectedLength != payloadLength) {
      PolicyLog(LOG_ERROR, "Expected OVOVmReservationResultMsg length of %1, but got %2", expectedLength,
                payloadLength);
      return;
   }
   Ref<Ivex::VmReservationResult> results;
   if (!DeserializeVmReservationResult(std::string(message->GetData() + sizeof textLength, textLength), results)) {
      PolicyLog(LOG_ERROR, "Deserializing OVOVmReservationResultMsg failed");
      return;
   }
   ApplyReservationResults(results);
}

void VmOperationsManager::HandleClusterStateChange(int32_t state)
{
   std::string hostId;
   // Both states mean that a master exists: another host in the first, this one in the second.
   const bool newMaster = state == Notifications::CLUSTER_SLAVE || state == Notifications::CLUSTER_MASTER;
   Ref<Cluster::ClusterManager> cluster = Cluster::GetClusterManager();
   if (newMaster && cluster) {
      // Before `_lock`, as every cluster manager call is.
      cluster->GetHostId(hostId);
   }

   YoxMutex::ScopedLock hold(_lock.Get());
   if (_daktReservationRequests.empty()) {
      return;
   }
   const size_t pending = _daktReservationRequests.size();
   if (newMaster) {
      PolicyLog(LOG_INFO,
                "There is a new master elected. Resend all the pending %1 reservation requests to the new master",
                pending);
      // SendRequest leaves the map alone, so it can be called while iterating. The entries stay
      // until an answer arrives.
      for (const auto& entry : _daktReservationRequests) {
         entry.second->SendRequest(hostId);
         PolicyLog(LOG_TRIVIA, "Resend reservation request for VM %1", entry.first);
      }
      return;
   }
   // States other than this one and the two with a master leave the requests pending.
   if (state == Notifications::CLUSTER_UNINITIALIZED) {
      PolicyLog(LOG_INFO, "Host is in Uninitailized state. Remove all the pending %1 requests", pending);
      _daktReservationRequests.clear();
   }
}

// Reads a count and then, for each entry, a VM id, a result and an issue time. `out` is assigned
// only at the very end, so a text that fails halfway leaves the caller's reference untouched.
bool VmOperationsManager::DeserializeVmReservationResult(const std::string& text,
                                                         Ref<Ivex::VmReservationResult>& out)
{
   std::istringstream in(text);
   int32_t count = 0;
   in >> count;
   // A count of zero or less is a failure, not an empty result. The count only limits the loop and
   // reserves no memory, so a huge one ends with the text.
   if (in.fail() || count <= 0) {
      return false;
   }
   Ref<Ivex::VmReservationResult> result(new Ivex::VmReservationResult());
   for (int32_t index = 0; index < count; ++index) {
      // The blank after the last entry is the end of the text.
      in >> std::ws;
      if (in.eof()) {
         break;
      }
      Ivex::VmReservationResult::Entry entry;
      if (!ReadString(in, entry.vmId)) {
         return false;
      }
      // A result or time that does not read fails the whole text: a garbled
      // result must never count as ENOUGH_RESOURCE.
      in >> entry.result >> entry.requestIssueTime;
      if (in.fail()) {
         return false;
      }
      result->entries.push_back(entry);
   }
   out = result;
   return true;
}

} // namespace VmOperations
} // namespace Policies
} // namespace Ivex
