// Feeds arbitrary payloads to component protection's reader of reservation
// results (message type 29) and checks that nothing is applied from another
// host than the master, nor from a message whose text length disagrees with
// its size or whose text does not read; that an answer is applied exactly
// once to each pending VM the text names, in its order; and that every other
// request stays pending.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/interfaces/ClusterManager.h"
#include "agent/interfaces/MasterConnection.h"
#include "agent/interfaces/Msg.h"
#include "agent/interfaces/MsgConnection.h"
#include "agent/common/OvoUtil.h"
#include "agent/policies/vmOperations/ComponentStates.h"
#include "agent/policies/vmOperations/VmOperationsManager.h"
#include "tests/fuzz/FuzzApp.h"
#include "tests/fuzz/FuzzPeerConnection.h"
#include "tests/fuzz/FuzzReach.h"
#include "tests/support/IdleClusterManager.h"
#include "tests/support/TestClock.h"

namespace {

using Ivex::VmReservationResult;
using Ivex::Policies::VmOperations::MonitorComponentState;
using Ivex::Policies::VmOperations::TerminateState;
using Ivex::Policies::VmOperations::VmOperationsManager;
using Lattix::Ref;

// The VMs with a pending request; the first id is 29 bytes long, as in the
// seed of one entry.
const char* const kPendingVms[] = {"/ulmo/volumes/ds1/vm/abcd.cfg", "/ulmo/volumes/ds1/b/b.cfg"};

using OvoFuzz::PeerConnection;

class SlaveClusterManager : public OvoTest::IdleClusterManager {
public:
   explicit SlaveClusterManager(MsgConnection* master) : master_(new Ivex::Cluster::MasterConnection(master, "master"))
   {
   }
   void GetMaster(Ref<Ivex::Cluster::MasterConnection>& out) override { out = master_; }

private:
   Ref<Ivex::Cluster::MasterConnection> master_;
};

struct Harness {
   // Rescans wait on this clock, which never moves.
   OvoTest::TestClock clock;
   Ref<PeerConnection> master{new PeerConnection()};
   Ref<PeerConnection> other{new PeerConnection()};
   Ref<VmOperationsManager> manager{new VmOperationsManager(Ref<Ivex::WorkQueue>())};
   // The completions in the order they ran: VM id and result.
   std::vector<std::pair<std::string, int32_t>> applied;
};

Harness& GetHarness()
{
   // Kept for the whole run, reachable from this static.
   static Harness* harness = [] {
      OvoFuzz::StartApp("vm-reservation-result-fuzz");
      auto* made = new Harness();
      Ivex::Cluster::SetClusterManager(new SlaveClusterManager(made->master.Get()));
      return made;
   }();
   return *harness;
}

// A fresh request for each pending VM, whose terminate is past its
// reservation in the table, so that the answer changes nothing there.
void ResetRequests(Harness& harness)
{
   VmOperationsManager* manager = harness.manager.Get();
   YoxMutex::ScopedLock hold(manager->_lock.Get());
   manager->_daktReservationRequests.clear();
   manager->_vmOpTable->_table.clear();
   harness.applied.clear();
   for (const char* vmId : kPendingVms) {
      Ref<TerminateState> state(new TerminateState(vmId, false, new MonitorComponentState(vmId)));
      manager->_vmOpTable->_table[vmId] = state;
      std::vector<std::pair<std::string, int32_t>>* applied = &harness.applied;
      manager->_daktReservationRequests[vmId] = new VmOperationsManager::RequestVmReservationOperation(
         vmId, state, nullptr,
         [manager, applied](const std::string& answered, const Ref<TerminateState>& answeredState,
                            VmReservationResult::ResultValue result) {
            applied->emplace_back(answered, static_cast<int32_t>(result));
            manager->OnReservationResult(answered, answeredState, result);
         });
   }
}

std::set<std::string> Pending(Harness& harness)
{
   YoxMutex::ScopedLock hold(harness.manager->_lock.Get());
   std::set<std::string> pending;
   for (const auto& entry : harness.manager->_daktReservationRequests) {
      pending.insert(entry.first);
   }
   return pending;
}

// What the reader must have applied: each pending VM's first answer in the
// text, in the text's order; nothing when the message does not read.
std::vector<std::pair<std::string, int32_t>> Expected(const uint8_t* data, size_t size)
{
   std::vector<std::pair<std::string, int32_t>> expected;
   uint32_t textLength = 0;
   if (size < sizeof textLength) {
      return expected;
   }
   std::memcpy(&textLength, data, sizeof textLength);
   if (static_cast<uint64_t>(textLength) + sizeof textLength != size) {
      return expected;
   }
   const std::string text(reinterpret_cast<const char*>(data) + sizeof textLength, textLength);
   Ref<VmReservationResult> record;
   if (!VmOperationsManager::DeserializeVmReservationResult(text, record)) {
      return expected;
   }
   if (!record || record->entries.size() > text.size()) {
      abort();
   }
   std::set<std::string> pending(std::begin(kPendingVms), std::end(kPendingVms));
   for (const VmReservationResult::Entry& entry : record->entries) {
      if (entry.vmId.size() > static_cast<size_t>(Ivex::kMaxStringLength)) {
         abort();
      }
      if (pending.erase(entry.vmId) != 0) {
         expected.emplace_back(entry.vmId, entry.result);
      }
   }
   return expected;
}

void Deliver(Harness& harness, MsgConnection* from, const uint8_t* data, size_t size)
{
   Ref<MsgLib::Msg> message(new MsgLib::Msg(static_cast<uint32_t>(size), 29));
   if (size != 0) {
      std::memcpy(message->GetData(), data, size);
   }
   harness.manager->HandleReservationResultMsg(from, message.Get());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
   OvoFuzz::CheckReach({"VmOperationsManager::HandleReservationResultMsg"});
   return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
   Harness& harness = GetHarness();
   if (size > static_cast<size_t>(MsgLib::kMaxMsgLength) - sizeof(MsgLib::MsgHdr)) {
      return 0;
   }
   const std::set<std::string> all(std::begin(kPendingVms), std::end(kPendingVms));

   ResetRequests(harness);
   Deliver(harness, harness.other.Get(), data, size);
   if (!harness.applied.empty() || Pending(harness) != all) {
      abort();
   }

   Deliver(harness, harness.master.Get(), data, size);
   if (harness.applied != Expected(data, size)) {
      abort();
   }
   std::set<std::string> left = all;
   for (const auto& answer : harness.applied) {
      left.erase(answer.first);
   }
   if (Pending(harness) != left) {
      abort();
   }
   return 0;
}
