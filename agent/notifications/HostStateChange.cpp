/*
 * Converts a host change to and from the positional text that peers exchange, and hands the record
 * to the inventory. Serialize and Deserialize walk the same fields in the same order, with a
 * writer and reader pair of helpers for each of the three maps. The map writers put a presence
 * flag first, so that an unset map stays distinct from an empty one. Deserialize stops at the
 * first failure it detects, leaving the fields read until then in the record. Apply passes the
 * whole record to the change applier.
 */
#include "agent/notifications/HostStateChange.h"

#include <algorithm>
#include <vector>

#include "agent/notifications/ChangeApplier.h"
#include "agent/notifications/InventoryLog.h"
#include "lib/misc/FuzzReach.h"

namespace Ivex {
namespace Notifications {

using Inventory::Host;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_TRIVIA;

namespace {

// Hash containers are written in key order, so that one record always gives one text.
template <class Container>
std::vector<typename Container::const_iterator> InKeyOrder(const Container& container)
{
   // Iterators are sorted instead of copied entries, so the container must stay unchanged while
   // the result is in use. String keys compare character by character, which puts vmnic10 before
   // vmnic2.
   std::vector<typename Container::const_iterator> ordered;
   for (auto position = container.begin(); position != container.end(); ++position) {
      ordered.push_back(position);
   }
   std::sort(ordered.begin(), ordered.end(),
             [](const auto& left, const auto& right) { return left->first < right->first; });
   return ordered;
}

// Writes a count and then the strings in sorted order, whatever order the container has. A set
// holding vmnic1 and vmnic0 is written as 2, vmnic0, vmnic1; an empty one is just the count 0.
template <class Strings>
void WriteStrings(StateChangeWriter& writer, const Strings& strings)
{
   std::vector<std::string> ordered(strings.begin(), strings.end());
   std::sort(ordered.begin(), ordered.end());
   writer.CountField(ordered.size());
   for (const std::string& text : ordered) {
      writer.StringField(text);
   }
}

// Reads what WriteStrings wrote. Inserting at the end suits both container kinds: a vector keeps
// the order of the text, while a set takes the position as a mere hint. Strings already in the
// container stay, so callers pass a fresh one; after a failure it may hold the strings read so
// far.
template <class Strings>
bool ReadStrings(StateChangeReader& reader, Strings& strings)
{
   int32_t count = 0;
   if (!reader.Count(count)) {
      return false;
   }
   for (int32_t index = 0; index < count; ++index) {
      std::string text;
      if (!reader.String(text)) {
         return false;
      }
      strings.insert(strings.end(), text);
   }
   return true;
}

// An unset map is written as the false flag alone, an empty one as the true flag and the count 0.
// The difference matters because unset means that the switches did not change. Each entry is its
// key, uuid, ports and physical NICs, the order ReadSwitches expects, and its info reference must
// not be null.
void WriteSwitches(StateChangeWriter& writer, const std::optional<Host::ProxySwitches>& switches)
{
   writer.BoolField(switches.has_value());
   if (!switches) {
      return;
   }
   writer.CountField(switches->size());
   for (const auto& entry : InKeyOrder(*switches)) {
      writer.StringField(entry->first);
      writer.StringField(entry->second->uuid);
      writer.NumberField(entry->second->ports);
      WriteStrings(writer, entry->second->pnics);
   }
}

// Networks and their NICs are written in the order their containers hold them, without sorting.
// Each NIC list has the same count and strings layout that WriteStrings produces, so ReadStrings
// can read it back, and reading into a vector keeps the NIC order.
void WriteNetworks(StateChangeWriter& writer, const std::optional<Host::OpaqueNetworks>& networks)
{
   writer.BoolField(networks.has_value());
   if (!networks) {
      return;
   }
   writer.CountField(networks->size());
   for (const auto& entry : *networks) {
      writer.StringField(entry.first);
      writer.CountField(entry.second.size());
      for (const std::string& pnic : entry.second) {
         writer.StringField(pnic);
      }
   }
}

// Uses the same layout as WriteSwitches: flag, count, then entries by key, here with the bandwidth
// and the VM NICs.
void WriteNics(StateChangeWriter& writer, const std::optional<Host::PhysicalNics>& nics)
{
   writer.BoolField(nics.has_value());
   if (!nics) {
      return;
   }
   writer.CountField(nics->size());
   for (const auto& entry : InKeyOrder(*nics)) {
      writer.StringField(entry->first);
      writer.NumberField(entry->second->availBandwidth);
      WriteStrings(writer, entry->second->vnics);
   }
}

// A map is read whole into a fresh one; a failure leaves the field as it was.
bool ReadSwitches(StateChangeReader& reader, std::optional<Host::ProxySwitches>& switches)
{
   bool present = false;
   Host::ProxySwitches read;
   // The callback reads one entry from the same reader, so it must consume exactly the tokens
   // WriteSwitches writes for an entry. Reading too few or too many would shift every later field
   // of the record.
   const bool ok = reader.PresentMap(present, read, [&reader](Host::ProxySwitches& map) {
      std::string key;
      Lattix::Ref<Host::ProxySwitchInfo> info(new Host::ProxySwitchInfo);
      if (!reader.String(key) || !reader.String(info->uuid) || !reader.Number(info->ports) ||
          !ReadStrings(reader, info->pnics)) {
         return false;
      }
      // An entry is stored once all its parts have been read. If a key comes twice, the later
      // entry replaces the earlier one.
      map[key] = info;
      return true;
   });
   // A map marked as absent is a successful read that leaves the target alone. A present but empty
   // map does replace it, with an empty map.
   if (ok && present) {
      switches = std::move(read);
   }
   return ok;
}

bool ReadNetworks(StateChangeReader& reader, std::optional<Host::OpaqueNetworks>& networks)
{
   bool present = false;
   Host::OpaqueNetworks read;
   const bool ok = reader.PresentMap(present, read, [&reader](Host::OpaqueNetworks& map) {
      std::string key;
      std::vector<std::string> pnics;
      if (!reader.String(key) || !ReadStrings(reader, pnics)) {
         return false;
      }
      map[key] = std::move(pnics);
      return true;
   });
   if (ok && present) {
      networks = std::move(read);
   }
   return ok;
}

bool ReadNics(StateChangeReader& reader, std::optional<Host::PhysicalNics>& nics)
{
   bool present = false;
   Host::PhysicalNics read;
   const bool ok = reader.PresentMap(present, read, [&reader](Host::PhysicalNics& map) {
      std::string key;
      // The bandwidth is read into a 64-bit local and moved to the info once the whole entry has
      // been read.
      int64_t bandwidth = 0;
      Lattix::Ref<Host::PhysicalNicInfo> info(new Host::PhysicalNicInfo);
      if (!reader.String(key) || !reader.Number(bandwidth) || !ReadStrings(reader, info->vnics)) {
         return false;
      }
      info->availBandwidth = bandwidth;
      map[key] = info;
      return true;
   });
   if (ok && present) {
      nics = std::move(read);
   }
   return ok;
}

} // namespace

bool HostStateChange::Create(const std::string& text, Lattix::Ref<HostStateChange>& out)
{
   FUZZ_REACHED("HostStateChange::Create");
   // The record exists even when the read fails, so callers must check the result before using it.
   // hostId is empty at this point, since the text does not carry it, and has to be set before the
   // change can be tied to a host.
   out = new HostStateChange;
   return out->Deserialize(text);
}

void HostStateChange::Serialize(std::string& out)
{
   // The order of these calls is the format: values are written without names, and Deserialize
   // must read them in the same sequence. Swapping reservedMem and reservedCpu here alone would
   // exchange the two numbers at the receiver without any read error.
   StateChangeWriter writer;
   writer.Bool(removed);
   writer.OptionalField(reservedMem);
   writer.OptionalField(reservedCpu);
   writer.OptionalField(unreservedMem);
   writer.OptionalField(unreservedCpu);
   writer.BoolField(capacityIncreased);
   writer.OptionalField(kelpdHttpPort);
   WriteSwitches(writer, dvsSwitchInfoMap);
   WriteNetworks(writer, xyqNetworkInfoMap);
   writer.OptionalField(version);
   writer.NullableField(maxVm);
   writer.NullableField(maxVCpu);
   writer.TriStateField(inMaintenanceMode);
   WriteNics(writer, physicalNicInfoMap);
   writer.OptionalField(cpuLoadMHz);
   writer.OptionalField(memLoadMB);
   writer.OptionalField(cpuFrequencyHz);
   writer.OptionalField(numCpuCores);
   writer.OptionalField(totalMemoryBytes);
   out = writer.Text();
}

bool HostStateChange::Deserialize(const std::string& text)
{
   InvtLog(LOG_TRIVIA, "Deserializing host state message: %1", text);
   StateChangeReader reader(text);
   // A failed read of the first token shows at the next field.
   reader.Bool(removed);
   InvtLog(LOG_TRIVIA, "Removed=%1", removed);
   // The value member is a reference to a field of this record, so the loop below stores straight
   // into the record even though it sees each entry as const.
   struct Reservation {
      std::optional<int64_t>& value;
      const char* error;
      const char* trace;
   };
   // The entries must stay in the order in which Serialize writes the four reservations, because
   // the loop reads the next value from the text for each one in turn.
   for (const Reservation& field :
        {Reservation{reservedMem, "Error deserializing reservedMem: %1 (%2)", "ReservedMem=%1"},
         Reservation{reservedCpu, "Error deserializing reservedCpu: %1 (%2)", "ReservedCpu=%1"},
         Reservation{unreservedMem, "Error deserializing unreservedMem: %1 (%2)", "UnreservedMem=%1"},
         Reservation{unreservedCpu, "Error deserializing unreservedCpu: %1 (%2)", "UnreservedCpu=%1"}}) {
      if (!reader.Optional(field.value)) {
         InvtLog(LOG_ERROR, field.error, ValueText(field.value), text);
         return false;
      }
      InvtLog(LOG_TRIVIA, field.trace, ValueText(field.value));
   }
   if (!reader.Bool(capacityIncreased)) {
      InvtLog(LOG_ERROR, "Invalid input stream: capacityIncreased");
      return false;
   }
   InvtLog(LOG_TRIVIA, "CapacityIncreased=%1", capacityIncreased);
   // The port and the core count have no error text of their own.
   if (!reader.Optional(kelpdHttpPort)) {
      return false;
   }
   InvtLog(LOG_TRIVIA, "KelpdHttpPort=%1", ValueText(kelpdHttpPort));
   if (!ReadSwitches(reader, dvsSwitchInfoMap)) {
      InvtLog(LOG_ERROR, "Error deserializing dvsSwitchInfoMap: data=%1", text);
      return false;
   }
   if (!ReadNetworks(reader, xyqNetworkInfoMap)) {
      InvtLog(LOG_ERROR, "Error deserializing xyqNetworkInfoMap: data=%1", text);
      return false;
   }
   if (!reader.Optional(version)) {
      InvtLog(LOG_ERROR, "Error deserializing version: data=%1", text);
      return false;
   }
   InvtLog(LOG_TRIVIA, "Version=%1", ValueText(version));
   // A nullable field has three outcomes: unset, null or a number. Unset means no change, so it
   // must not be merged with null, which is itself a reported value.
   if (!reader.Nullable(maxVm)) {
      InvtLog(LOG_ERROR, "Error deserializing maxVm: data=%1", text);
      return false;
   }
   InvtLog(LOG_TRIVIA, "MaxVm=%1", NullableText(maxVm));
   if (!reader.Nullable(maxVCpu)) {
      InvtLog(LOG_ERROR, "Error deserializing maxVCpu: data=%1", text);
      return false;
   }
   InvtLog(LOG_TRIVIA, "MaxVCpu=%1", NullableText(maxVCpu));
   if (!reader.TriStateBool(inMaintenanceMode)) {
      InvtLog(LOG_ERROR, "Error deserializing inMaintenanceMode: data=%1", text);
      return false;
   }
   InvtLog(LOG_TRIVIA, "inMaintenanceMode=%1", TriStateText(inMaintenanceMode));
   if (!ReadNics(reader, physicalNicInfoMap)) {
      InvtLog(LOG_ERROR, "Error deserializing physicalNicInfoMap: data=%1", text);
      return false;
   }
   // The level is tested here because the map has to be turned into text before InvtLog could test
   // it. Without the check, the sorting and writing would run for every message even with trivia
   // logging off.
   if (LATTIX_LOG_ENABLED(GetInvtLogger(), LOG_TRIVIA)) {
      StateChangeWriter nics;
      WriteNics(nics, physicalNicInfoMap);
      InvtLog(LOG_TRIVIA, "physicalNicInfoMap=%1", nics.Text());
   }
   if (!reader.Optional(cpuLoadMHz)) {
      InvtLog(LOG_ERROR, "Error deserializing cpuLoadMHz: %1 (%2)", ValueText(cpuLoadMHz), text);
      return false;
   }
   InvtLog(LOG_TRIVIA, "CpuLoadMHz=%1", ValueText(cpuLoadMHz));
   if (!reader.Optional(memLoadMB)) {
      InvtLog(LOG_ERROR, "Error deserializing memLoadMB: %1 (%2)", ValueText(memLoadMB), text);
      return false;
   }
   InvtLog(LOG_TRIVIA, "MemLoadMB=%1", ValueText(memLoadMB));
   if (!reader.Optional(cpuFrequencyHz)) {
      InvtLog(LOG_ERROR, "Error deserializing cpuFrequencyHz: data=%1", text);
      return false;
   }
   InvtLog(LOG_TRIVIA, "cpuFrequencyHz=%1", ValueText(cpuFrequencyHz));
   if (!reader.Optional(numCpuCores)) {
      return false;
   }
   InvtLog(LOG_TRIVIA, "numCpuCores=%1", ValueText(numCpuCores));
   if (!reader.Optional(totalMemoryBytes)) {
      InvtLog(LOG_ERROR, "Error deserializing totalMemoryBytes: data=%1", text);
      return false;
   }
   InvtLog(LOG_TRIVIA, "totalMemoryBytes=%1", ValueText(totalMemoryBytes));
   return true;
}

// The applier decides what the change does to the inventory, and its result is returned unaltered.
bool HostStateChange::Apply()
{
   return Hal::GetChangeApplier().ApplyHostChange(*this);
}

} // namespace Notifications
} // namespace Ivex
