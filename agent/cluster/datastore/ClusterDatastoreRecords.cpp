/*
 * Merges and compares the protection values of a VM and turns a Lodex record into text and back. A
 * change is folded into a state by Merge, a state is checked against the inventory by
 * CompareWithInventory, and a change made into a record is written by
 * SerializeLodexProtectionRecord as blank-separated fields. DeserializeLodexProtectionRecord reads
 * them back in the same order with small readers that report failure by returning false, so writer
 * and reader must change together. Nothing here takes a lock or keeps state of its own.
 */
#include "agent/cluster/datastore/ClusterDatastoreRecords.h"

#include <charconv>
#include <limits>
#include <sstream>

#include "agent/cluster/ClusterLog.h"
#include "agent/common/OvoUtil.h"
#include "lib/misc/FuzzReach.h"

namespace Ivex {
namespace Cluster {

using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;

namespace {

// A carried numeric field: a value replaces, unset clears.
template <class T>
bool MergeNumber(Lattix::Optional<T>& current, const ClusterDatastore::VmProtectionChange::Field<T>& field)
{
   // With 512 held: not carried keeps 512 and returns false, carried 1024 stores it and returns
   // true, carried unset clears the value and returns true. Clearing what is already unset is no
   // change.
   if (!field.carried) {
      return false;
   }
   if (field.value.IsSet()) {
      bool changed = current != field.value;
      current = field.value;
      return changed;
   }
   if (!current.IsSet()) {
      return false;
   }
   current.Reset();
   return true;
}

// A carried string takes a value; carried as unset it is left alone.
bool MergeString(Lattix::Optional<std::string>& current,
                 const ClusterDatastore::VmProtectionChange::Field<std::string>& field)
{
   if (!field.carried || !field.value.IsSet()) {
      return false;
   }
   bool changed = current != field.value;
   current = field.value;
   return changed;
}

// The inventory's value when it has one, else ours; true when that differs.
template <class T>
bool TakeFromInventory(const Lattix::Optional<T>& ours, const Lattix::Optional<T>& inventory,
                       Lattix::Optional<T>& result)
{
   // result is assigned on both paths, so the caller gets a value to use even when nothing
   // differs. With 512 here and 1024 in the inventory the result is 1024 and true; with the
   // inventory unset it is 512 and false.
   if (!inventory.IsSet()) {
      result = ours;
      return false;
   }
   result = inventory;
   return ours != inventory;
}

} // namespace

// Folds with |= and not ||, since a short circuit after the first changed field would leave the
// later ones unmerged. version, isProtected and generation are not touched and stay the caller's
// concern.
bool ClusterDatastore::VmProtectionState::Merge(const VmProtectionChange& change)
{
   bool changed = false;
   changed |= MergeNumber(memReservation, change.memReservation);
   changed |= MergeNumber(cpuReservation, change.cpuReservation);
   changed |= MergeNumber(staticMemOverhead, change.staticMemOverhead);
   changed |= MergeString(vmFdId, change.vmFdId);
   changed |= MergeString(stmVMFailoverPreferredHostId, change.stmVMFailoverPreferredHostId);
   changed |= MergeNumber(stmStartTimeUSecs, change.stmStartTimeUSecs);
   changed |= MergeNumber(agentVmType, change.agentVmType);
   // Values other than 0 and 1 are ignored, so a change can set this flag but never return it to
   // -1.
   if (change.pmemFailoverEnabled == 0 || change.pmemFailoverEnabled == 1) {
      changed |= pmemFailoverEnabled != change.pmemFailoverEnabled;
      pmemFailoverEnabled = change.pmemFailoverEnabled;
   }
   return changed;
}

// Fills newValues field by field from the inventory, falling back to this state. For a null
// inventory it returns false and leaves newValues as it was, so false alone does not mean
// newValues was filled.
bool ClusterDatastore::VmProtectionState::CompareWithInventory(const std::string& cfgPath,
                                                               const VmProtectionState* inventory,
                                                               VmProtectionState& newValues) const
{
   if (inventory == nullptr) {
      ClusterLog(LOG_VERBOSE, "Inventory manager doesn't know about vm %1", cfgPath);
      return false;
   }
   bool differs = false;
   differs |= TakeFromInventory(memReservation, inventory->memReservation, newValues.memReservation);
   differs |= TakeFromInventory(cpuReservation, inventory->cpuReservation, newValues.cpuReservation);
   differs |= TakeFromInventory(staticMemOverhead, inventory->staticMemOverhead, newValues.staticMemOverhead);
   differs |= TakeFromInventory(vmFdId, inventory->vmFdId, newValues.vmFdId);
   differs |= TakeFromInventory(stmVMFailoverPreferredHostId, inventory->stmVMFailoverPreferredHostId,
                                newValues.stmVMFailoverPreferredHostId);
   differs |= TakeFromInventory(stmStartTimeUSecs, inventory->stmStartTimeUSecs, newValues.stmStartTimeUSecs);
   differs |= TakeFromInventory(agentVmType, inventory->agentVmType, newValues.agentVmType);
   if (inventory->pmemFailoverEnabled >= 0) {
      differs |= pmemFailoverEnabled != inventory->pmemFailoverEnabled;
      newValues.pmemFailoverEnabled = inventory->pmemFailoverEnabled;
   } else {
      newValues.pmemFailoverEnabled = pmemFailoverEnabled;
   }
   // These two are kept from this state whatever the inventory holds; generation is not copied, so
   // newValues keeps its own.
   newValues.version = version;
   newValues.isProtected = isProtected;
   return differs;
}

// A value carried as unset and one not carried both end up unset, as a record has no way to tell
// them apart. staticMemOverhead is taken without asking whether it is carried.
ClusterDatastore::LodexVmProtectionRec::LodexVmProtectionRec(const VmProtectionChange& change,
                                                             const std::string& faultDomainId)
   : version(kRecordVersion),
     faultDomainId(faultDomainId),
     protectionListVersion(static_cast<int64_t>(change.version)),
     staticMemOverhead(change.staticMemOverhead.value),
     pmemFailoverEnabled(change.pmemFailoverEnabled)
{
   auto copy = [](const auto& field, auto& target) {
      if (field.carried) {
         target = field.value;
      }
   };
   copy(change.memReservation, memReservation);
   copy(change.cpuReservation, cpuReservation);
   copy(change.vmFdId, vmFdId);
   copy(change.stmVMFailoverPreferredHostId, stmVMFailoverPreferredHostId);
   copy(change.stmStartTimeUSecs, stmStartTimeUSecs);
   copy(change.agentVmType, agentVmType);
}

namespace {

// Puts its separating blank first, so fields can follow one another with no blank left at the end:
// 4096 gives " 1 4096", unset gives " 0".
template <class T>
void WriteNumberField(std::ostream& out, const Lattix::Optional<T>& field)
{
   out << ' ';
   if (!field.IsSet()) {
      out << '0';
      return;
   }
   out << "1 " << static_cast<int64_t>(field.GetValue());
}

void WriteStringField(std::ostream& out, const Lattix::Optional<std::string>& field)
{
   out << ' ';
   if (!field.IsSet()) {
      out << '0';
      return;
   }
   out << "1 ";
   WriteString(field.GetValue(), out);
}

// A whole blank-delimited decimal token within [minimum, maximum].
bool ReadNumber(std::istream& in, int64_t minimum, int64_t maximum, int64_t& out)
{
   std::string token;
   if (!(in >> token)) {
      return false;
   }
   int64_t value = 0;
   const char* end = token.data() + token.size();
   // The whole token must be consumed: "12x" stops before the end and fails, "+5" is not accepted
   // by from_chars, and a number too large for 64 bits sets ec. out is written only on success.
   auto parsed = std::from_chars(token.data(), end, value);
   if (parsed.ec != std::errc() || parsed.ptr != end || value < minimum || value > maximum) {
      return false;
   }
   out = value;
   return true;
}

// "0" or "1".
bool ReadFlag(std::istream& in, bool& set)
{
   int64_t flag = 0;
   if (!ReadNumber(in, 0, 1, flag)) {
      return false;
   }
   set = flag == 1;
   return true;
}

// Leaves field alone when the flag is 0, so the caller must have reset it before.
template <class T>
bool ReadNumberField(std::istream& in, Lattix::Optional<T>& field)
{
   bool set = false;
   if (!ReadFlag(in, set)) {
      return false;
   }
   if (!set) {
      return true;
   }
   int64_t value = 0;
   // The limits of T make the cast below exact: for an int32_t field 2147483648 is refused and not
   // wrapped.
   if (!ReadNumber(in, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), value)) {
      return false;
   }
   field = static_cast<T>(value);
   return true;
}

bool ReadStringField(std::istream& in, Lattix::Optional<std::string>& field)
{
   bool set = false;
   if (!ReadFlag(in, set)) {
      return false;
   }
   if (!set) {
      return true;
   }
   std::string value;
   if (!ReadString(in, value)) {
      return false;
   }
   field = value;
   return true;
}

// Blanks at the end are skipped first, so "0 " counts as finished. Only eof() is asked, since
// reading the last token may already have set it.
bool AtEnd(std::istream& in)
{
   in >> std::ws;
   return in.eof();
}

template <class T>
std::string Shown(const Lattix::Optional<T>& field)
{
   if (!field.IsSet()) {
      return "unset";
   }
   std::ostringstream text;
   text << field.GetValue();
   return text.str();
}

bool ReadHeaderFields(std::istream& in, ClusterDatastore::LodexVmProtectionRec& rec)
{
   if (!ReadNumber(in, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), rec.version)) {
      return false;
   }
   ClusterLog(LOG_TRIVIA, "version: %1", rec.version);
   // The id is read as one token, so it must not be empty or hold a blank. With an empty id the
   // text "1  7" would give 7 as the id and shift the rest.
   if (!(in >> rec.faultDomainId)) {
      return false;
   }
   ClusterLog(LOG_TRIVIA, "faultDomainId: %1", rec.faultDomainId);
   return true;
}

} // namespace

// The order of fields is the format. Version 1, domain fd1, list version 7 and a memReservation of
// 512 with nothing else set give "1 fd1 7 1 512 0 0 0 0 0 0 0".
std::string SerializeLodexProtectionRecord(const ClusterDatastore::LodexVmProtectionRec& rec)
{
   std::ostringstream out;
   out << rec.version << ' ' << rec.faultDomainId << ' ' << rec.protectionListVersion;
   WriteNumberField(out, rec.memReservation);
   WriteNumberField(out, rec.cpuReservation);
   WriteNumberField(out, rec.staticMemOverhead);
   WriteStringField(out, rec.vmFdId);
   WriteStringField(out, rec.stmVMFailoverPreferredHostId);
   WriteNumberField(out, rec.stmStartTimeUSecs);
   WriteNumberField(out, rec.agentVmType);
   out << ' ';
   if (rec.pmemFailoverEnabled < 0) {
      out << '0';
   } else {
      out << "1 " << (rec.pmemFailoverEnabled != 0 ? 1 : 0);
   }
   std::string text = out.str();
   ClusterLog(LOG_TRIVIA, "Writing protection record: %1", text);
   return text;
}

bool DeserializeLodexProtectionRecord(ClusterDatastore::LodexVmProtectionRec& rec, const std::string& text)
{
   ClusterLog(LOG_TRIVIA, "Deserializing protection record: %1", text);
   // Needed for a reused rec: the field readers leave a value alone when its flag is 0, and an
   // early end leaves the later ones unread. On failure the fields read so far stay in rec.
   rec.version = 0;
   rec.faultDomainId.clear();
   rec.protectionListVersion = 0;
   rec.memReservation.Reset();
   rec.cpuReservation.Reset();
   rec.staticMemOverhead.Reset();
   rec.vmFdId.Reset();
   rec.stmVMFailoverPreferredHostId.Reset();
   rec.stmStartTimeUSecs.Reset();
   rec.agentVmType.Reset();
   rec.pmemFailoverEnabled = -1;

   std::istringstream in(text);
   if (!ReadHeaderFields(in, rec)) {
      ClusterLog(LOG_TRIVIA, "Error Deserializing record header: %1", text);
      return false;
   }
   if (!ReadNumber(in, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                   rec.protectionListVersion)) {
      ClusterLog(LOG_TRIVIA, "Error Deserializing protectionListVersion: %1", text);
      return false;
   }
   ClusterLog(LOG_TRIVIA, "protectionListVersion: %1", rec.protectionListVersion);
   FUZZ_REACHED("DeserializeLodexProtectionRecord");

   if (!ReadNumberField(in, rec.memReservation)) {
      ClusterLog(LOG_TRIVIA, "Error Deserializing memReservation: %1", text);
      return false;
   }
   ClusterLog(LOG_TRIVIA, "memReservation=%1", Shown(rec.memReservation));
   if (!ReadNumberField(in, rec.cpuReservation)) {
      ClusterLog(LOG_TRIVIA, "Error Deserializing cpuReservation: %1", text);
      return false;
   }
   ClusterLog(LOG_TRIVIA, "cpuReservation=%1", Shown(rec.cpuReservation));
   if (!ReadNumberField(in, rec.staticMemOverhead)) {
      ClusterLog(LOG_TRIVIA, "Error Deserializing staticMemOverhead: %1", text);
      return false;
   }
   ClusterLog(LOG_TRIVIA, "staticMemOverhead=%1", Shown(rec.staticMemOverhead));
   if (!ReadStringField(in, rec.vmFdId)) {
      ClusterLog(LOG_TRIVIA, "Error Deserializing vmFdId: %1", text);
      return false;
   }
   ClusterLog(LOG_TRIVIA, "vmFdId=%1", Shown(rec.vmFdId));
   // Records of older writers end here, or after the start time or the agent VM type.
   if (AtEnd(in)) {
      return true;
   }
   if (!ReadStringField(in, rec.stmVMFailoverPreferredHostId)) {
      ClusterLog(LOG_TRIVIA, "Error Deserializing stmVMFailoverPreferredHostId: %1", text);
      return false;
   }
   ClusterLog(LOG_TRIVIA, "stmVMFailoverPreferredHostId=%1", Shown(rec.stmVMFailoverPreferredHostId));
   // No end is allowed between the preferred host and the start time, so a text that stops there
   // is refused.
   if (!ReadNumberField(in, rec.stmStartTimeUSecs)) {
      ClusterLog(LOG_TRIVIA, "Error Deserializing stmStartTimeUSecs: %1", text);
      return false;
   }
   ClusterLog(LOG_TRIVIA, "stmStartTimeUSecs=%1", Shown(rec.stmStartTimeUSecs));
   if (AtEnd(in)) {
      return true;
   }
   if (!ReadNumberField(in, rec.agentVmType)) {
      ClusterLog(LOG_TRIVIA, "Error Deserializing agentVmType: %1", text);
      return false;
   }
   if (AtEnd(in)) {
      return true;
   }
   bool pmemSet = false;
   int64_t pmemValue = 0;
   // A flag of 0 has no value after it. The last AtEnd refuses extra text, so "1 1" passes here
   // and "1 1 9" does not.
   if (!ReadFlag(in, pmemSet) || (pmemSet && !ReadNumber(in, 0, 1, pmemValue)) || !AtEnd(in)) {
      ClusterLog(LOG_VERBOSE, "Error Deserializing pmemFailoverEnabled: %1", text);
      return false;
   }
   rec.pmemFailoverEnabled = pmemSet ? static_cast<int8_t>(pmemValue) : -1;
   return true;
}

// Resets nothing: fields other than version and faultDomainId keep what rec held, and the rest of
// the text is not checked.
bool DeserializeLodexRecordHeader(ClusterDatastore::LodexVmProtectionRec& rec, const std::string& text)
{
   ClusterLog(LOG_TRIVIA, "Deserializing fault domain id from: %1", text);
   std::istringstream in(text);
   return ReadHeaderFields(in, rec);
}

} // namespace Cluster
} // namespace Ivex
