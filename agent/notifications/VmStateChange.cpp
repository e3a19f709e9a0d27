#include "agent/notifications/VmStateChange.h"

#include <sstream>

#include "agent/notifications/ChangeApplier.h"
#include "agent/notifications/InventoryLog.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Panic.h"
#include "lib/misc/FuzzReach.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/typeSystem/types/EnumType.h"

namespace Ivex {
namespace Notifications {

using Inventory::Vm;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_TRIVIA;

namespace {

const char kVmMonitorSource[] = "vmMonitor";

// Makes a field present whatever it holds: an empty value becomes present but unset, written as "
// 1 1", while 5 becomes " 1 0 5".
template <class T>
NullableOptional<T> PresentAs(const std::optional<T>& value)
{
   return NullableOptional<T>(std::in_place, value);
}

// A present field that holds no map is written as absent.
template <class Map>
const Map* HeldMap(const VmStateChange::SharedMapField<Map>& field)
{
   return field && *field ? field->get() : nullptr;
}

// A null map gives " 0" and an empty one " 1 0", so the reader can tell them apart. Each entry is
// a key and two strings, in the order ReadDvsSwitches expects.
void WriteDvsSwitches(StateChangeWriter& writer, const Vm::DvsSwitchMap* switches)
{
   writer.BoolField(switches != nullptr);
   if (switches == nullptr) {
      return;
   }
   writer.CountField(switches->size());
   for (const auto& entry : *switches) {
      writer.NumberField(entry.first);
      writer.StringField(entry.second.first);
      writer.StringField(entry.second.second);
   }
}

// Laid out like the switch map, with four tokens an entry. Entries are dereferenced directly, so
// the map must hold no null reservation.
void WriteVnicReservations(StateChangeWriter& writer, const Vm::VnicResInfo* reservations)
{
   writer.BoolField(reservations != nullptr);
   if (reservations == nullptr) {
      return;
   }
   writer.CountField(reservations->size());
   for (const auto& entry : *reservations) {
      writer.NumberField(entry.first);
      writer.StringField(entry.second->backingId);
      writer.NumberField(entry.second->reservation);
      writer.NumberField(entry.second->switchType);
   }
}

bool ReadDvsSwitches(StateChangeReader& reader, VmStateChange::SharedMapField<Vm::DvsSwitchMap>& field)
{
   bool present = false;
   // Entries go into a map of their own, and the field is assigned only when all of them have been
   // read. A failure halfway, or a text that marks the map absent, leaves the field as it was.
   auto read = std::make_shared<Vm::DvsSwitchMap>();
   const bool ok = reader.PresentMap(present, *read, [&reader](Vm::DvsSwitchMap& map) {
      int32_t key = 0;
      std::pair<std::string, std::string> value;
      if (!reader.Number(key) || !reader.String(value.first) || !reader.String(value.second)) {
         return false;
      }
      // If a key comes twice, the later entry wins.
      map[key] = value;
      return true;
   });
   if (ok && present) {
      field = read;
   }
   return ok;
}

bool ReadVnicReservations(StateChangeReader& reader, VmStateChange::SharedMapField<Vm::VnicResInfo>& field)
{
   bool present = false;
   auto read = std::make_shared<Vm::VnicResInfo>();
   const bool ok = reader.PresentMap(present, *read, [&reader](Vm::VnicResInfo& map) {
      int32_t key = 0;
      Lattix::Ref<Vm::VnicReservation> reservation(new Vm::VnicReservation);
      if (!reader.Number(key) || !reader.String(reservation->backingId) ||
          !reader.Number(reservation->reservation) || !reader.Number(reservation->switchType)) {
         return false;
      }
      // Only the three network types have names: another would end the
      // process wherever the record is logged.
      if (reservation->switchType < Inventory::NETWORK_TURV || reservation->switchType > Inventory::NETWORK_XYQ) {
         // The stream itself has not failed here, so the false result alone makes Deserialize
         // refuse the text.
         return false;
      }
      map[key] = reservation;
      return true;
   });
   if (ok && present) {
      field = read;
   }
   return ok;
}

// There is no presence flag as with the other maps: a null and an empty map both give " 0", and
// either reads back as no map.
void WriteDatastores(StateChangeWriter& writer, const Vm::DatastoresInUse* datastores)
{
   if (datastores == nullptr) {
      writer.CountField(0);
      return;
   }
   writer.CountField(datastores->size());
   for (const auto& entry : *datastores) {
      writer.StringField(entry.first->GetKey());
      writer.BoolField(entry.second);
   }
}

// A count of 0 or less leaves the record without a map; a count that does
// not read shows in the last check.
bool ReadDatastores(StateChangeReader& reader, std::shared_ptr<Vm::DatastoresInUse>& datastores,
                    const std::string& text)
{
   int32_t count = 0;
   // Read with Number, since Count would fail the stream on a negative value: -1 passes here as no
   // datastores. After a count that does not read, the stream stays failed and the caller's later
   // guarded reads are skipped.
   if (!reader.Number(count) || count <= 0) {
      return true;
   }
   auto read = std::make_shared<Vm::DatastoresInUse>();
   for (int32_t index = 0; index < count; ++index) {
      std::string key;
      bool swapOnly = false;
      if (!reader.String(key)) {
         InvtLog(LOG_ERROR, "Error deserializing datastoresInUse: %1, %2 (%3)", key, index, text);
         return false;
      }
      if (!reader.Bool(swapOnly)) {
         InvtLog(LOG_ERROR, "Error deserializing datastoresInUse: %1, %2 (%3)", key, index, text);
         return false;
      }
      (*read)[std::make_shared<StringKey>(key)] = swapOnly;
   }
   // Assigned only after the last entry, so an error on the way leaves the record's former map in
   // place.
   datastores = read;
   return true;
}

// A value outside the three states gives an empty text, so the log line then shows the label with
// nothing behind it.
const char* PowerStateName(int32_t state)
{
   switch (state) {
   case Inventory::POWERED_ON:
      return "powered on";
   case Inventory::POWERED_OFF:
      return "powered off";
   case Inventory::POWER_STATE_UNKNOWN:
      return "unknown";
   default:
      return "";
   }
}

const char* PowerStateReasonName(int32_t reason)
{
   switch (reason) {
   case 0:
      return "user action";
   case 1:
      return "ovo power off";
   default:
      return "";
   }
}

// The pieces of the log line: a label and a value, both only when set.
class LineBuilder {
public:
   // Keeps a reference to the line, which must outlive the builder.
   explicit LineBuilder(std::string& line) : line_(line) {}

   // Unlike the other pieces this one is written without a test, so callers check optional values
   // themselves.
   void Text(const char* label, const std::string& value) { line_ += label + value; }
   template <class T>
   void Number(const char* label, const std::optional<T>& value)
   {
      if (value) {
         line_ += label + std::to_string(*value);
      }
   }
   void Bool(const char* label, const std::optional<bool>& value)
   {
      if (value) {
         // The value has to be a std::string: the label is a plain character pointer, and two of
         // those cannot be joined with +.
         line_ += label + std::string(*value ? "1" : "0");
      }
   }
   void TriState(const char* label, Inventory::TriState value)
   {
      if (value >= 0) {
         line_ += label + std::string(value > 0 ? "1" : "0");
      }
   }
   template <class T>
   void Nullable(const char* label, const NullableOptional<T>& value)
   {
      if (!value) {
         return;
      }
      // Absent adds nothing, present but unset adds " memRes=(null)", and 1024 adds "
      // memRes=1024".
      line_ += label;
      line_ += *value ? Show(**value) : std::string("(null)");
   }

private:
   // Overload resolution prefers these two to the template for an exact match, which keeps strings
   // away from std::to_string.
   static std::string Show(const std::string& value) { return value; }
   static std::string Show(bool value) { return value ? "1" : "0"; }
   template <class T>
   static std::string Show(T value)
   {
      return std::to_string(value);
   }

   std::string& line_;
};

} // namespace

// Builds a full picture of the VM, but host, cnxState, pwrStateReason and unProtectReq are not
// taken from it and must be set separately where needed.
VmStateChange::VmStateChange(const Vm& vm) : id(vm.id)
{
   FillFromVm(vm);
}

bool VmStateChange::Create(const std::string& text, Lattix::Ref<VmStateChange>& out)
{
   FUZZ_REACHED("VmStateChange::Create");
   // The caller's reference is replaced first, so on a false result it points to a partly read
   // record that should not be applied.
   out = new VmStateChange(std::string());
   return out->Deserialize(text);
}

// A token is known only by its position, so a new field must be added at the same place here and
// in Deserialize. The host, the connection state, pwrLocalHost and the three protection flags are
// not written, so a peer does not receive them.
void VmStateChange::Serialize(std::string& out)
{
   StateChangeWriter writer;
   writer.String(id);
   writer.String(moId);
   writer.OptionalField(pwrState);
   writer.OptionalField(pwrStateReason);
   writer.OptionalField(ftState);
   // The second flag of a nullable field means "unset": " 0" is absent, " 1 1" present but unset,
   // and " 1 0" comes before a value.
   writer.NullableField(ftPaircfg);
   writer.OptionalField(type);
   writer.TriStateField(isCptFt);
   writer.NullableField(cleanPwrOff);
   writer.NullableField(memRes);
   writer.NullableField(cpuRes);
   writer.OptionalField(overhead);
   writer.TriStateField(removed);
   WriteDvsSwitches(writer, HeldMap(dvsSwitchMap));
   WriteVnicReservations(writer, HeldMap(vnicResInfo));
   writer.OptionalField(numCpu);
   writer.OptionalField(configuredMemoryMB);
   writer.OptionalField(vmFaultDomainId);
   writer.NullableField(stmVMFailoverPreferredHostId);
   writer.NullableField(stmStartTimeUSecs);
   WriteDatastores(writer, datastoresInUse.get());
   writer.NullableField(agentVmType);
   writer.TriStateField(pmemFailoverEnabled);
   out = writer.Text();
   InvtLog(LOG_TRIVIA, "VM state change %1", out);
}

// Fields marked absent mostly keep what the record held, so a full read needs a fresh record, as
// Create makes. Most steps run only while the stream is good; an earlier failure of a field
// without its own message then falls through to the last check instead of being blamed on a later
// field.
bool VmStateChange::Deserialize(const std::string& text)
{
   InvtLog(LOG_TRIVIA, "Deserializing vm state message: %1", text);
   StateChangeReader reader(text);
   if (!reader.String(id)) {
      InvtLog(LOG_ERROR, "Error deserializing vmId: %1 (%2)", id, text);
      return false;
   }
   if (!reader.String(moId)) {
      InvtLog(LOG_ERROR, "Error deserializing kelpdMoId: %1 (%2)", moId, text);
      return false;
   }
   // Fields without an error text of their own are caught by the last check.
   reader.Optional(pwrState);
   // The rest of the text is still read; the record is refused at the end,
   // since placement would go wrong on it.
   const bool poweredOnWithoutMoId = pwrState == Inventory::POWERED_ON && moId.empty();
   // An absent power state compares unequal to POWERED_ON, so a change that leaves it out may come
   // without a moId.
   if (poweredOnWithoutMoId) {
      InvtLog(LOG_ERROR,
              "MoID missing for powered on vm %1. If exists when processing a failure, the PM may make incorrect "
              "placements",
              id);
   }
   reader.Optional(pwrStateReason);
   reader.Optional(ftState);
   if (!reader.Failed() && !reader.Nullable(ftPaircfg)) {
      InvtLog(LOG_ERROR, "Error deserializing ftPairCfg: %1 (%2)", NullableText(ftPaircfg), text);
      return false;
   }
   reader.Optional(type);
   // After the set flag only 0 or 1 is accepted; a 2 fails the stream.
   if (!reader.Failed() && !reader.TriStateBool(isCptFt)) {
      InvtLog(LOG_ERROR, "Error deserializing isCptFt. data=%1", text);
      return false;
   }
   if (!reader.Failed() && !reader.Nullable(cleanPwrOff)) {
      InvtLog(LOG_ERROR, "Error deserializing cleanPowerOff: %1 (%2)", NullableText(cleanPwrOff), text);
      return false;
   }
   if (!reader.Failed() && !reader.Nullable(memRes)) {
      InvtLog(LOG_ERROR, "Error deserializing memoryReservation: %1 (%2)", NullableText(memRes), text);
      return false;
   }
   if (!reader.Failed() && !reader.Nullable(cpuRes)) {
      InvtLog(LOG_ERROR, "Error deserializing cpuReservation: %1 (%2)", NullableText(cpuRes), text);
      return false;
   }
   reader.Optional(overhead);
   if (!reader.Failed() && !reader.TriStateBool(removed)) {
      InvtLog(LOG_ERROR, "Error deserializing removed: %1 (%2)", TriStateText(removed), text);
      return false;
   }
   if (!reader.Failed() && !ReadDvsSwitches(reader, dvsSwitchMap)) {
      InvtLog(LOG_ERROR, "Error deserializing dvsSwitchMap. data=%1", text);
      return false;
   }
   if (!reader.Failed() && !ReadVnicReservations(reader, vnicResInfo)) {
      InvtLog(LOG_ERROR, "Error deserializing vnic reservation list, data=%1", text);
      return false;
   }
   if (!reader.Failed() && !reader.Optional(numCpu)) {
      InvtLog(LOG_ERROR, "Error deserializing numCpu. data=%1", text);
      return false;
   }
   if (!reader.Failed() && !reader.Optional(configuredMemoryMB)) {
      InvtLog(LOG_ERROR, "Error deserializing configuredMemoryMB. data=%1", text);
      return false;
   }
   if (!reader.Failed() && !reader.Optional(vmFaultDomainId)) {
      InvtLog(LOG_ERROR, "Error deserializing vmFdId. data=%1", text);
      return false;
   }
   // Both failover values, or neither.
   NullableOptional<std::string> preferredHost;
   NullableOptional<int64_t> startTime;
   if (!reader.Failed() && !reader.Nullable(preferredHost)) {
      InvtLog(LOG_ERROR, "Error deserializing stmVMFailoverPreferredHostId. data=%1", text);
      return false;
   }
   if (!reader.Failed() && !reader.Nullable(startTime)) {
      InvtLog(LOG_ERROR, "Error deserializing stmStartTimeUSecs. data=%1", text);
      return false;
   }
   // Unlike the other optional fields, these two are overwritten even when the text marks them
   // absent, which clears any former value.
   if (!reader.Failed()) {
      stmVMFailoverPreferredHostId = preferredHost;
      stmStartTimeUSecs = startTime;
   }
   // No message here, since ReadDatastores has logged the failing entry with its index.
   if (!reader.Failed() && !ReadDatastores(reader, datastoresInUse, text)) {
      return false;
   }
   if (!reader.Failed() && !reader.Nullable(agentVmType)) {
      InvtLog(LOG_ERROR, "Error deserializing _agentVmType. data=%1", text);
      return false;
   }
   if (!reader.Failed() && !reader.TriStateBool(pmemFailoverEnabled)) {
      InvtLog(LOG_ERROR, "[pmem-ha] Error deserializing _pMemFailoverEnabled: %1 (%2)",
              TriStateText(pmemFailoverEnabled), text);
      return false;
   }
   // Reaching the end of the text while reading the last token is not a failure, so a text that
   // ends right after its last flag passes.
   if (reader.Failed()) {
      InvtLog(LOG_ERROR, "Error deserializing vm state message: %1", text);
      return false;
   }
   // The fields are filled even when this is false; the result alone tells the caller that the
   // record is refused.
   return !poweredOnWithoutMoId;
}

// Shows a change by the fields that are set; id and host are always there. It also holds values
// that Serialize leaves out, such as cnxState, and is not a form that Deserialize reads.
std::string VmStateChange::ToString()
{
   std::string line;
   LineBuilder add(line);
   add.Text("id=", id);
   if (!moId.empty()) {
      add.Text(" moId=", moId);
   }
   add.Text(" host=", host);
   add.TriState(" removed=", removed);
   if (pwrState) {
      add.Text(" pwrState=", PowerStateName(*pwrState));
   }
   if (pwrStateReason) {
      add.Text(" pwrStateReason=", PowerStateReasonName(*pwrStateReason));
   }
   add.Nullable(" cleanPwrOff=", cleanPwrOff);
   add.Bool(" pwrLocalHost=", pwrLocalHost);
   add.Bool(" protected=", isProtected);
   add.Bool(" desireProtected=", desireProtected);
   add.Bool(" unProtectReq=", unProtectReq);
   if (cnxState) {
      add.Text(" cnxState=", ConnectionStateName(*cnxState));
   }
   add.Nullable(" memRes=", memRes);
   add.Nullable(" cpuRes=", cpuRes);
   add.Number(" overhead=", overhead);
   if (type) {
      add.Text(" type=", Inventory::FtRoleName(*type));
   }
   add.Number(" ftState=", ftState);
   add.Nullable(" ftPaircfg=", ftPaircfg);
   add.TriState(" isCptFt=", isCptFt);
   if (const Vm::DvsSwitchMap* switches = HeldMap(dvsSwitchMap)) {
      line += " dvsSwitchMap=";
      for (const auto& entry : *switches) {
         line += " [" + std::to_string(entry.first) + " : " + entry.second.first + " : " + entry.second.second + "]";
      }
   }
   if (const Vm::VnicResInfo* reservations = HeldMap(vnicResInfo)) {
      line += " vnicResInfo=";
      for (const auto& entry : *reservations) {
         line += " [" + std::to_string(entry.first) + " : " + entry.second->backingId + " : " +
                 std::to_string(entry.second->reservation) + " : " +
                 Inventory::NetworkTypeName(entry.second->switchType) + "]";
      }
   }
   add.Number(" numCpu=", numCpu);
   add.Number(" configuredMemoryMB=", configuredMemoryMB);
   if (vmFaultDomainId) {
      add.Text(" vmFaultDomainId=", *vmFaultDomainId);
   }
   add.Nullable(" stmVMFailoverPreferredHostId=", stmVMFailoverPreferredHostId);
   add.Nullable(" stmStartTimeUSecs=", stmStartTimeUSecs);
   // An empty map is left out like a missing one, which matters because FillFromVm always creates
   // a map.
   if (datastoresInUse && !datastoresInUse->empty()) {
      std::ostringstream keys;
      for (const auto& entry : *datastoresInUse) {
         // Written with its length in front, so keys that follow each other without a separator
         // can still be told apart.
         Ivex::WriteString(entry.first->GetKey(), keys);
         if (entry.second) {
            keys << " SwapOnly";
         }
      }
      add.Text(" datastoresInUse:", keys.str());
   }
   add.TriState(" pmemFailoverEnabled=", pmemFailoverEnabled);
   add.Nullable(" agentVmType=", agentVmType);
   return line;
}

// For callers that do not expect the applier to set vnicResvDec: a true flag ends the process,
// after the applier has already run. A caller that can meet that case has to use ApplyEx and
// handle the flag.
bool VmStateChange::Apply()
{
   bool vnicResvDec = false;
   const bool applied = ApplyEx(vnicResvDec);
   if (vnicResvDec) {
      Lattix::Panic("ASSERT %s:%d\n", kVmMonitorSource, __LINE__);
   }
   return applied;
}

bool VmStateChange::ApplyEx(bool& vnicResvDec)
{
   // Cleared first, so a value left over from the caller cannot be taken for the applier's answer.
   vnicResvDec = false;
   return Hal::GetChangeApplier().ApplyVmChange(*this, vnicResvDec);
}

// Overwrites most fields, but those behind an if keep their former value when vm has none. On a
// new record that means absent.
void VmStateChange::FillFromVm(const Vm& vm)
{
   id = vm.id;
   moId = vm.moId;
   pwrState = vm.powerState;
   ftState = vm.ftState;
   type = vm.ftRole;
   // A VM without a pair is sent as present but unset, which tells the receiver that there is none
   // rather than that the change says nothing about it.
   ftPaircfg = PresentAs(vm.ftPair);
   isCptFt = vm.isCptFt;
   pmemFailoverEnabled = vm.pmemFailoverEnabled;
   // Turns the three-way number into a nullable bool: a negative value becomes present but unset,
   // 0 false and 1 true.
   cleanPwrOff = PresentAs(vm.cleanPowerOff >= 0 ? std::optional<bool>(vm.cleanPowerOff > 0) : std::nullopt);
   memRes = PresentAs(std::optional<int64_t>(vm.memRes));
   cpuRes = PresentAs(std::optional<int64_t>(vm.cpuRes));
   overhead = vm.memOvrd;
   configuredMemoryMB = vm.configuredMemoryMB;
   numCpu = vm.numCpu;
   vmFaultDomainId = vm.vmFaultDomainId;
   // Here a missing value leaves the field absent in a new change instead of present but unset, as
   // it would be for ftPaircfg; the same holds for the start time and agentVmType.
   if (vm.stmVMFailoverPreferredHostId) {
      stmVMFailoverPreferredHostId = PresentAs(vm.stmVMFailoverPreferredHostId);
   }
   if (vm.stmStartTimeUSecs) {
      stmStartTimeUSecs = PresentAs(vm.stmStartTimeUSecs);
   }
   if (vm.agentVmType) {
      agentVmType = PresentAs(vm.agentVmType);
   }
   // Reset so that filling a change again from a VM does not keep an earlier removal mark.
   removed = Inventory::TRI_STATE_UNSET;
   isProtected = vm.actualProtected;
   desireProtected = vm.desiredProtected;
   if (vm.localPowerState) {
      // Any local state other than POWERED_ON, unknown included, counts as false.
      pwrLocalHost = *vm.localPowerState == Inventory::POWERED_ON;
   }
   // These fields hold shared pointers, so no entries are copied. A null pointer makes the field
   // present without a map, which HeldMap lets Serialize write as absent.
   dvsSwitchMap = vm.dvsSwitchMap;
   vnicResInfo = vm.vnicResInfo;
   // Keys of its own: the change shares neither the record's map nor its keys.
   datastoresInUse = std::make_shared<Vm::DatastoresInUse>();
   // Without datastores the new map stays empty, and Serialize writes a count of 0.
   if (vm.datastoresInUse) {
      for (const auto& entry : *vm.datastoresInUse) {
         (*datastoresInUse)[std::make_shared<StringKey>(entry.first->GetKey())] = entry.second;
      }
   }
}

} // namespace Notifications
} // namespace Ivex
