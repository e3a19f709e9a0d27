/*
 * Keeps one state object per VM id and moves it along as events arrive. A single-VM operation gets
 * or creates the entry, picks the state to feed and hands ApplyTransition a call that yields the
 * successor; ApplyTransition stores it and reduces the outcome to a Result. The bulk operations
 * and EvaluateTable send the existing entries through the same step and create none. An entry is
 * empty just between its creation and the end of that operation, and the walks rely on this.
 * Finished states leave through Reap, or when the next single-VM event finds them.
 */
#include "agent/policies/vmOperations/VmOpTable.h"

#include "agent/policies/DumpText.h"
#include "agent/policies/PolicyLog.h"
#include "agent/policies/vmOperations/HeartbeatStates.h"
#include "agent/policies/vmOperations/PlacementStates.h"
#include "agent/policies/vmOperations/Visitor.h"
#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;

namespace Ivex {
namespace Policies {
namespace VmOperations {

namespace {

// Writes every state it visits as one "State" line of the dump.
class PrintingVisitor : public Visitor<State> {
public:
   PrintingVisitor(Lattix::Writer* writer, int32_t indentation) : writer(writer), indentation(indentation) {}

   void Visit(State& state) override
   {
      Lattix::FormatToWriter(writer, kDumpLine, Indent(indentation), "State", state.Describe());
   }

   // Borrowed from the caller of Dump; it has to outlive the visitor.
   Lattix::Writer* writer;
   int32_t indentation;
};

} // namespace

VmOpTable::VmOpTable() = default;

// May return an entry with no state, which the caller has to fill through ApplyTransition or
// remove, since the walks over the table assert on an empty one. vmId must not refer to a key
// inside the table: for a reapable state, erase destroys that key before emplace reads vmId.
VmOpTable::Table::iterator VmOpTable::GetOrCreateEntry(const std::string& vmId)
{
   auto entry = _table.find(vmId);
   if (entry != _table.end()) {
      LATTIX_ASSERT(entry->second);
      if (!entry->second->reap) {
         return entry;
      }
      // A finished state is never fed another event.
      _table.erase(entry);
   }
   return _table.emplace(vmId, nullptr).first;
}

// Runs the transition before touching the entry, so a refused event leaves the previous state in
// place. BadStateTransitionEx ends here as FAILED; other exceptions reach the caller after the
// same cleanup.
uint32_t VmOpTable::ApplyTransition(Table::iterator entry, const Transition& transition)
{
   Ref<State> next;
   try {
      next = transition();
   } catch (const State::BadStateTransitionEx& error) {
      PolicyLog(LOG_ERROR, "State transition error: %1", error.GetMessage());
      // An entry this operation just created holds no state: it goes.
      if (!entry->second) {
         _table.erase(entry);
      }
      return FAILED;
   } catch (...) {
      // Without this, the escaping exception would leave an empty entry for the next walk to
      // assert on.
      if (!entry->second) {
         _table.erase(entry);
      }
      throw;
   }
   LATTIX_ASSERT(next);
   const std::string& vmId = entry->first;
   if (!entry->second) {
      if (PolicyLogEnabled(LOG_TRIVIA)) {
         PolicyLog(LOG_TRIVIA, "VM ID: %1: Added new state to table: %2", vmId, next->Describe());
      }
      entry->second = next;
      return ADDED;
   }
   // A transition may hand back the state already stored; the entry is then left alone and the
   // caller can tell this from a change.
   if (next == entry->second) {
      if (PolicyLogEnabled(LOG_TRIVIA)) {
         PolicyLog(LOG_TRIVIA, "VM ID: %1: Old state: %2 same as new state: %3", vmId, entry->second->Describe(),
                   next->Describe());
      }
      return UNCHANGED;
   }
   if (PolicyLogEnabled(LOG_TRIVIA)) {
      PolicyLog(LOG_TRIVIA, "VM ID: %1: Old state: %2 changed to new state: %3", vmId, entry->second->Describe(),
                next->Describe());
   }
   entry->second = next;
   return CHANGED;
}

namespace {

// The entry's state, or the idle state a new entry starts from.
Ref<State> StateToFeed(const VmOpTable::Table::iterator& entry)
{
   if (entry->second) {
      return entry->second;
   }
   // The idle state itself is not stored here: the entry receives what the event returns, so a
   // refused first event leaves no trace.
   return new InitialState(entry->first);
}

} // namespace

uint32_t VmOpTable::Place(const std::string& vmId, Ivex::PlacementType type)
{
   auto entry = GetOrCreateEntry(vmId);
   // This reference keeps the fed state alive while ApplyTransition replaces it in the entry. The
   // lambda can capture by reference because it runs before Place returns.
   Ref<State> state = StateToFeed(entry);
   return ApplyTransition(entry, [&] { return state->Place(vmId, type); });
}

uint32_t VmOpTable::Cancel(const std::string& vmId, Ivex::PlacementType type)
{
   auto entry = GetOrCreateEntry(vmId);
   Ref<State> state = StateToFeed(entry);
   return ApplyTransition(entry, [&] { return state->Cancel(vmId, type); });
}

uint32_t VmOpTable::Monitor(const std::string& vmId, int64_t seconds)
{
   auto entry = GetOrCreateEntry(vmId);
   Ref<State> state = StateToFeed(entry);
   return ApplyTransition(entry, [&] { return state->Monitor(vmId, seconds); });
}

uint32_t VmOpTable::MonitorHeartbeat(const std::string& vmId, HeartbeatType type, HeartbeatValue value,
                                     bool guestKernelCrashed)
{
   auto entry = GetOrCreateEntry(vmId);
   Ref<State> state = StateToFeed(entry);
   // The provider is read at each event, so a newly set one applies from the next heartbeat on.
   return ApplyTransition(entry, [&] {
      return state->MonitorHeartbeat(vmId, type, value, guestKernelCrashed, _vmMonitoringConfigProvider);
   });
}

uint32_t VmOpTable::MonitorComponent(const std::string& vmId, ComponentType type, ComponentState componentState)
{
   auto entry = GetOrCreateEntry(vmId);
   // Logged before StateToFeed supplies an idle state, so a VM without a live state shows up as
   // "none".
   if (entry->second) {
      if (PolicyLogEnabled(LOG_VERBOSE)) {
         PolicyLog(LOG_VERBOSE, "VM %1 has state: %2", vmId, entry->second->Describe());
      }
   } else {
      PolicyLog(LOG_TRIVIA, "VM %1 has state: none", vmId);
   }
   Ref<State> state = StateToFeed(entry);
   return ApplyTransition(entry,
                          [&] { return state->MonitorComponent(vmId, type, componentState, _daktConfigProvider); });
}

// VMs without an entry are not given one. The counts add up to the table's size: 0, 2, 5, 1 means
// eight VMs, of which two changed, five stayed as they were and one refused.
void VmOpTable::MonitorHeartbeat(HeartbeatType type, HeartbeatValue value, bool guestKernelCrashed, Counts& counts)
{
   counts.assign(4, 0);
   // Storing a state in an existing entry moves nothing in the map, and ApplyTransition erases
   // none that already holds a state, so the iterator and the key reference stay valid.
   for (auto entry = _table.begin(); entry != _table.end(); ++entry) {
      LATTIX_ASSERT(entry->second);
      Ref<State> state = entry->second;
      const std::string& vmId = entry->first;
      uint32_t code = ApplyTransition(entry, [&] {
         return state->MonitorHeartbeat(vmId, type, value, guestKernelCrashed, _vmMonitoringConfigProvider);
      });
      LATTIX_ASSERT(code < 4);
      ++counts[code];
   }
}

// An exception other than a refused transition ends the walk midway; the VMs already visited keep
// their new states.
void VmOpTable::MonitorComponent(ComponentType type, ComponentState componentState, Counts& counts)
{
   counts.assign(4, 0);
   for (auto entry = _table.begin(); entry != _table.end(); ++entry) {
      LATTIX_ASSERT(entry->second);
      Ref<State> state = entry->second;
      const std::string& vmId = entry->first;
      uint32_t code = ApplyTransition(
         entry, [&] { return state->MonitorComponent(vmId, type, componentState, _daktConfigProvider); });
      LATTIX_ASSERT(code < 4);
      ++counts[code];
   }
}

// The new state replaces whatever the VM held, a heartbeat history included.
uint32_t VmOpTable::ImmediateReset(const std::string& vmId)
{
   auto entry = GetOrCreateEntry(vmId);
   // The held state is not asked: the new object evaluates itself and its answer goes into the
   // entry. If that is refused, a live state the VM had stays.
   Ref<ImmediateResetState> state(new ImmediateResetState(vmId));
   return ApplyTransition(entry, [&] { return state->Evaluate(vmId); });
}

// Answers FAILED, with the entry untouched, when the VM is in another kind of state. Without a
// live state, a fresh reset state is cancelled and the result stored.
uint32_t VmOpTable::CancelImmediateReset(const std::string& vmId)
{
   auto entry = GetOrCreateEntry(vmId);
   Ref<ImmediateResetState> state;
   if (entry->second) {
      state = dynamic_cast<ImmediateResetState*>(entry->second.Get());
      if (!state) {
         PolicyLog(LOG_VERBOSE, "No immediate reset state to cancel");
         return FAILED;
      }
   } else {
      state = new ImmediateResetState(vmId);
   }
   return ApplyTransition(entry, [&] { return state->Cancel(vmId, kVmFailover); });
}

void VmOpTable::EvaluateTable()
{
   for (auto entry = _table.begin(); entry != _table.end(); ++entry) {
      LATTIX_ASSERT(entry->second);
      Ref<State> state = entry->second;
      const std::string& vmId = entry->first;
      // The result is dropped: a refusal is already logged, keeps that VM's state and does not
      // stop the walk.
      ApplyTransition(entry, [&] { return state->Evaluate(vmId); });
   }
}

void VmOpTable::Reap()
{
   for (auto entry = _table.begin(); entry != _table.end();) {
      LATTIX_ASSERT(entry->second);
      if (entry->second->reap) {
         // Erasing invalidates this iterator, so the loop continues from the one erase returns.
         entry = _table.erase(entry);
      } else {
         ++entry;
      }
   }
}

void VmOpTable::Dump(Lattix::Writer* writer, int32_t indentation)
{
   std::string members = Indent(indentation + 4);
   Lattix::FormatToWriter(writer, kDumpLine, Indent(indentation), "VmOpTable", "(object)");
   Lattix::FormatToWriter(writer, kDumpLine, members, "_vmMonitoringConfigProvider",
                          AddressText(_vmMonitoringConfigProvider.Get()));
   Lattix::FormatToWriter(writer, kDumpLine, members, "_daktConfigProvider", AddressText(_daktConfigProvider.Get()));
   Lattix::FormatToWriter(writer, kDumpLine, members, "_table", "(hash table)");
   // Called with indentation 8, this prints the header at 8, the members at 12 and the states at
   // 16.
   for (const auto& entry : _table) {
      PrintingVisitor printer(writer, indentation + 8);
      entry.second->Accept(&printer);
   }
}

} // namespace VmOperations
} // namespace Policies
} // namespace Ivex
