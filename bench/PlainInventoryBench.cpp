// The inventory benchmarks on plain hash maps, the yardstick of the inventory
// manager: the same messages decoded, the same updates (the host-layer
// stand-in's apply rules) and the same lookups, on the calling thread, with
// no queue, lock, record copies or notifications. Built without the
// project's include paths.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "InventoryBench.h"

namespace {

namespace Fleet = OvoBench::Fleet;
using Clock = std::chrono::steady_clock;
using Fleet::VmMessageKind;

const char kVolumesPrefix[] = "/ulmo/volumes/";
// sizeof counts the terminating NUL, so 15 bytes give a prefix of 14 characters.
constexpr size_t kVolumesPrefixLength = sizeof kVolumesPrefix - 1;
constexpr int64_t kMaxStringLength = 2048;

// Absent, present but unset, or set.
template <class T>
using Nullable = std::optional<std::optional<T>>;

// Every field of the VM record's text form.
struct VmChange {
   std::string id;
   std::string moId;
   std::optional<int64_t> pwrState;
   std::optional<int64_t> pwrStateReason;
   std::optional<int64_t> ftState;
   // An empty outer optional means the message does not mention the field; a set outer with an
   // empty inner one means it clears the field explicitly.
   Nullable<std::string> ftPaircfg;
   std::optional<int64_t> type;
   // -1 when the message leaves the field out, otherwise 0 or 1 as TriState stores it. removed and
   // pmemFailoverEnabled work the same way.
   int isCptFt = -1;
   Nullable<bool> cleanPwrOff;
   Nullable<int64_t> memRes;
   Nullable<int64_t> cpuRes;
   std::optional<int64_t> overhead;
   int removed = -1;
   // Keyed by the number read in front of each entry, so a repeated key keeps the last entry.
   std::optional<std::map<int64_t, std::pair<std::string, std::string>>> dvsSwitches;
   struct Vnic {
      std::string backingId;
      int64_t reservation = 0;
      int64_t switchType = 0;
   };
   std::optional<std::map<int64_t, Vnic>> vnics;
   std::optional<int64_t> numCpu;
   std::optional<int64_t> configuredMemoryMB;
   std::optional<std::string> vmFaultDomainId;
   Nullable<std::string> stmPreferredHost;
   Nullable<int64_t> stmStartTime;
   std::vector<std::pair<std::string, bool>> datastoresInUse;
   Nullable<int64_t> agentVmType;
   int pmemFailoverEnabled = -1;
};

// Reads the text form in place: a field is one space and its token, a
// string its length, one space and the bytes.
class TextReader {
public:
   // Keeps only pointers, so the text must outlive the reader. A failed read may leave the cursor
   // in the middle of a field, so decoding has to stop at the first false.
   TextReader(const char* text, size_t length) : at_(text), end_(text + length) {}

   // Checked at the end of decoding, so that bytes left over after the last field reject the
   // message.
   bool Finished() const { return at_ == end_; }

   // Takes no leading space and moves the cursor only on success; a lone "-" fails.
   bool Number(int64_t& value)
   {
      bool negative = at_ < end_ && *at_ == '-';
      const char* digits = negative ? at_ + 1 : at_;
      const char* position = digits;
      int64_t read = 0;
      // At most 18 digits are taken, which always fit in 64 bits. A 19th digit stays unread and
      // makes the next field fail, as that must begin with a space.
      while (position < end_ && *position >= '0' && *position <= '9' && position - digits < 18) {
         read = read * 10 + (*position - '0');
         ++position;
      }
      if (position == digits) {
         return false;
      }
      at_ = position;
      value = negative ? -read : read;
      return true;
   }
   // "3 abc" yields abc and leaves the cursor right behind the c. Lengths that are negative or
   // above kMaxStringLength are refused before anything is copied.
   bool String(std::string& text)
   {
      int64_t length = 0;
      if (!Number(length) || length < 0 || length > kMaxStringLength) {
         return false;
      }
      // An empty string still has the space after its length, so an empty string followed by the
      // field 1 reads "0  1". The first space is taken here and the second is left for the next
      // field.
      if (length == 0) {
         if (at_ < end_ && *at_ == ' ') {
            ++at_;
         }
         text.clear();
         return true;
      }
      // The length is compared with the bytes remaining, so no pointer beyond the end is formed.
      if (!Space() || end_ - at_ < length) {
         return false;
      }
      text.assign(at_, static_cast<size_t>(length));
      at_ += length;
      return true;
   }
   bool Field(int64_t& value) { return Space() && Number(value); }
   // Numbers other than 0 and 1 are an error rather than true, which catches a text whose fields
   // have shifted.
   bool Flag(bool& value)
   {
      int64_t read = 0;
      if (!Field(read) || (read != 0 && read != 1)) {
         return false;
      }
      value = read == 1;
      return true;
   }
   // These overloads let the templates below choose the decoder from the field's type. Each
   // expects the separating space first.
   bool Value(int64_t& value) { return Field(value); }
   bool Value(bool& value) { return Flag(value); }
   bool Value(std::string& value) { return Space() && String(value); }

   // A presence flag, then the value: " 0" leaves the optional empty and " 1 5" stores 5. True
   // means the text was well formed, not that a value was present.
   template <class T>
   bool Optional(std::optional<T>& value)
   {
      bool present = false;
      if (!Flag(present)) {
         return false;
      }
      if (!present) {
         return true;
      }
      T read{};
      if (!Value(read)) {
         return false;
      }
      value = read;
      return true;
   }
   // Presence, then an unset flag, then the value. " 0" is absent, " 1 1" is present but unset,
   // and " 1 0 5" stores 5. Note that 1 in the second place means there is no value to follow.
   template <class T>
   bool NullableValue(Nullable<T>& value)
   {
      bool present = false;
      bool unset = false;
      if (!Flag(present)) {
         return false;
      }
      if (!present) {
         return true;
      }
      if (!Flag(unset)) {
         return false;
      }
      if (unset) {
         value = std::optional<T>();
         return true;
      }
      T read{};
      if (!Value(read)) {
         return false;
      }
      value = std::optional<T>(read);
      return true;
   }
   // " 0" leaves the caller's -1 in place, " 1 0" stores 0 and " 1 1" stores 1.
   bool TriState(int& value)
   {
      bool set = false;
      bool read = false;
      if (!Flag(set)) {
         return false;
      }
      if (!set) {
         return true;
      }
      if (!Flag(read)) {
         return false;
      }
      value = read ? 1 : 0;
      return true;
   }
   // The count is not compared with the text left; the loops that use it stop when an entry cannot
   // be read.
   bool Count(int64_t& count) { return Field(count) && count >= 0; }

private:
   // Takes exactly one space, so doubled separators fail except after an empty string.
   bool Space()
   {
      if (at_ < end_ && *at_ == ' ') {
         ++at_;
         return true;
      }
      return false;
   }

   const char* at_;
   const char* end_;
};

bool ReadDvsSwitches(TextReader& reader, VmChange& change)
{
   bool present = false;
   int64_t count = 0;
   if (!reader.Flag(present) || (present && !reader.Count(count))) {
      return false;
   }
   if (!present) {
      return true;
   }
   // Created before the loop so that a present list of zero entries stays distinct from an absent
   // one.
   change.dvsSwitches.emplace();
   for (int64_t index = 0; index < count; ++index) {
      int64_t key = 0;
      std::pair<std::string, std::string> value;
      if (!reader.Field(key) || !reader.Value(value.first) || !reader.Value(value.second)) {
         return false;
      }
      (*change.dvsSwitches)[key] = value;
   }
   return true;
}

// Same layout as the switches: presence flag, count, then the entries, each here a key, a backing
// id and two numbers.
bool ReadVnics(TextReader& reader, VmChange& change)
{
   bool present = false;
   int64_t count = 0;
   if (!reader.Flag(present) || (present && !reader.Count(count))) {
      return false;
   }
   if (!present) {
      return true;
   }
   change.vnics.emplace();
   for (int64_t index = 0; index < count; ++index) {
      int64_t key = 0;
      VmChange::Vnic vnic;
      if (!reader.Field(key) || !reader.Value(vnic.backingId) || !reader.Field(vnic.reservation) ||
          !reader.Field(vnic.switchType)) {
         return false;
      }
      (*change.vnics)[key] = vnic;
   }
   return true;
}

// Unlike the two maps, this list has no presence flag; its count is always there and may be 0.
// Order and duplicates are kept.
bool ReadDatastores(TextReader& reader, VmChange& change)
{
   int64_t count = 0;
   if (!reader.Count(count)) {
      return false;
   }
   for (int64_t index = 0; index < count; ++index) {
      std::pair<std::string, bool> entry;
      if (!reader.Value(entry.first) || !reader.Flag(entry.second)) {
         return false;
      }
      change.datastoresInUse.push_back(entry);
   }
   return true;
}

// Requires the prefix, a non-empty datastore name and a slash after it. "/ulmo/volumes/ds1/a"
// passes with the slash at 17; "/ulmo/volumes/ds1" has none, and "/ulmo/volumes//a" has it at 14,
// directly behind the prefix.
bool IsDatastorePath(const std::string& path)
{
   if (path.compare(0, kVolumesPrefixLength, kVolumesPrefix) != 0) {
      return false;
   }
   const size_t end = path.find('/', kVolumesPrefixLength);
   return end != std::string::npos && end > kVolumesPrefixLength;
}

// "/ulmo/volumes/ds1/a" gives "/ulmo/volumes/ds1", without the trailing slash. A path with no
// slash after the prefix comes back whole.
std::string DatastoreRootOf(const std::string& path)
{
   return path.substr(0, path.find('/', kVolumesPrefixLength));
}

// A type-7 message framed whole, read into change; false for anything the
// master would drop.
bool DecodeVmMessage(const std::string& bytes, VmChange& change)
{
   int32_t total = 0;
   int32_t type = 0;
   int32_t textLength = 0;
   if (bytes.size() < 3 * sizeof(int32_t)) {
      return false;
   }
   std::memcpy(&total, bytes.data(), sizeof total);
   std::memcpy(&type, bytes.data() + 4, sizeof type);
   std::memcpy(&textLength, bytes.data() + 8, sizeof textLength);
   // The total includes the 12 header bytes and must equal the size received. The text length is
   // widened to 64 bits before 12 is added, so a large value cannot wrap into a match. Passing
   // both tests also proves it is not negative.
   if (type != Fleet::kVmStateMsgType || static_cast<size_t>(total) != bytes.size() ||
       static_cast<int64_t>(textLength) + 12 != static_cast<int64_t>(total)) {
      return false;
   }
   TextReader reader(bytes.data() + 12, static_cast<size_t>(textLength));
   // The moId's length follows the id's last byte with no space between, which is why both use
   // String rather than Value.
   bool read = reader.String(change.id) && reader.String(change.moId) && reader.Optional(change.pwrState);
   // A VM reported as powered on must carry a moId, so such a message is dropped before the rest
   // is parsed.
   if (!read || (change.pwrState == Fleet::kPoweredOn && change.moId.empty())) {
      return false;
   }
   // The order of these calls is the order of the fields in the text. Moving one would make every
   // later field read the wrong bytes. Evaluation stops at the first failure, and Finished then
   // demands that nothing is left.
   read = reader.Optional(change.pwrStateReason) && reader.Optional(change.ftState) &&
          reader.NullableValue(change.ftPaircfg) && reader.Optional(change.type) && reader.TriState(change.isCptFt) &&
          reader.NullableValue(change.cleanPwrOff) && reader.NullableValue(change.memRes) &&
          reader.NullableValue(change.cpuRes) && reader.Optional(change.overhead) && reader.TriState(change.removed) &&
          ReadDvsSwitches(reader, change) && ReadVnics(reader, change) && reader.Optional(change.numCpu) &&
          reader.Optional(change.configuredMemoryMB) && reader.Optional(change.vmFaultDomainId) &&
          reader.NullableValue(change.stmPreferredHost) && reader.NullableValue(change.stmStartTime) &&
          ReadDatastores(reader, change) && reader.NullableValue(change.agentVmType) &&
          reader.TriState(change.pmemFailoverEnabled) && reader.Finished();
   // Later steps cut the home datastore out of the id, so an id without one is refused here.
   if (!read || !IsDatastorePath(change.id)) {
      return false;
   }
   // An absent or explicitly unset pair path is accepted; only a given one must lie on a
   // datastore.
   return !change.ftPaircfg || !*change.ftPaircfg || IsDatastorePath(**change.ftPaircfg);
}

struct Host {
   std::string id;
   int32_t state = Fleet::kSlaveLive;
};

// hostMoIds maps each host key to the VM's moId on that host. RemoveVmFromHost deletes the record
// when the last entry goes. localPowerState is set only for the own host's VMs.
struct Vm {
   std::string id;
   std::map<std::string, std::string> hostMoIds;
   int32_t powerState = Fleet::kPowerUnknown;
   std::optional<int32_t> localPowerState;
   std::optional<int64_t> numCpu;
   int64_t configuredMemoryMB = 0;
   bool componentHealth = true;
};

// accessibleHosts is the set IsAccessible consults; it is filled and emptied together with hosts.
struct Datastore {
   std::string id;
   std::string moId;
   std::unordered_set<std::string> hosts;
   std::unordered_set<std::string> accessibleHosts;
};

using HostList = std::shared_ptr<const std::vector<std::string>>;

// The own host, number 0, is stored under a fixed local key instead of its host id. Lookups in the
// host maps must use this form.
std::string HostKey(int host)
{
   return host == 0 ? std::string(Fleet::kLocalHostKey) : Fleet::HostId(host);
}

double Seconds(Clock::time_point start, Clock::time_point end)
{
   return std::chrono::duration<double>(end - start).count();
}

// The benchmark methods may run in any order and any number of times. Each one first calls the
// Ensure methods, which use the flags at the end of the class to bring the inventory into the
// state it needs, outside the timed part. It then times its own work, updates the flags and checks
// the counts. The result is the seconds, or -1 with the reason in Error().
class PlainInventory {
public:
   PlainInventory()
   {
      for (VmMessageKind kind : {VmMessageKind::Registration, VmMessageKind::PowerOff, VmMessageKind::PowerOn}) {
         // Built in advance so that no benchmark times the encoding. The order is host by host,
         // which Deliver relies on for its index.
         std::vector<std::string>& messages = messages_[kind];
         for (int host = 1; host <= Fleet::kSlaveCount; ++host) {
            for (int vm = 0; vm < Fleet::kVmsPerHost; ++vm) {
               messages.push_back(Fleet::VmMessage(host, vm, kind));
            }
         }
      }
      hostNames_.resize(Fleet::kHostCount);
      for (int host = 0; host < Fleet::kHostCount; ++host) {
         hostNames_[static_cast<size_t>(host)] = Fleet::HostId(host);
         for (int vm = 0; vm < Fleet::kVmsPerHost; ++vm) {
            vmIndexes_[Fleet::VmId(host, vm)] = Fleet::VmIndex(host, vm);
            restartMasks_[Fleet::VmIndex(host, vm)] = Fleet::RestartMask(host);
         }
      }
      hosts_[HostKey(0)] = Host{HostKey(0), Fleet::kSlaveLive};
      for (int datastore = 0; datastore < Fleet::kDatastoreCount; ++datastore) {
         Datastore& record = datastores_[Fleet::DatastoreRoot(datastore)];
         record.id = Fleet::DatastoreRoot(datastore);
         record.moId = Fleet::DatastoreMoId(datastore);
         record.hosts.insert(HostKey(0));
         record.accessibleHosts.insert(HostKey(0));
         // Pointers to elements of an unordered_map survive rehashing, and no datastore is ever
         // erased, so both indexes can hold raw pointers.
         datastoresByMoId_[record.moId] = &record;
         datastoresByHost_[HostKey(0)].insert(&record);
      }
      for (int vm = 0; vm < Fleet::kVmsPerHost; ++vm) {
         Vm* record = AddVm(Fleet::VmId(0, vm));
         record->hostMoIds[HostKey(0)] = Fleet::LocalVmMoId(vm);
         record->powerState = Fleet::kPoweredOn;
         record->localPowerState = Fleet::kPoweredOn;
         vmsByHost_[HostKey(0)].insert(record);
      }
      JoinSlaves();
   }

   // Measures decoding and first-time insertion. Slave VMs from an earlier run are removed first,
   // because Apply reports a repeated registration as no change and the count would fall short.
   double ApplyRegistrations()
   {
      EnsureCluster();
      EnsureDeadSlaveLive();
      if (registered_) {
         ForgetSlaveVms();
      }
      const Clock::time_point start = Clock::now();
      const size_t applied = Deliver(1, Fleet::kSlaveCount, VmMessageKind::Registration);
      const Clock::time_point end = Clock::now();
      registered_ = true;
      power_ = VmMessageKind::Registration;
      deadSlaveVmsUnknown_ = false;
      if (applied != static_cast<size_t>(Fleet::kSlaveVmCount) ||
          vms_.size() != static_cast<size_t>(Fleet::kSlaveVmCount + Fleet::kVmsPerHost)) {
         return Fail("the registrations were not all applied");
      }
      return Seconds(start, end);
   }

   // Each run sends the opposite of the last state, since Apply counts only real changes. After a
   // registration or a power-on comes a power-off, after a power-off a power-on.
   double ApplyPowerChanges()
   {
      EnsureRegistered();
      EnsureDeadSlaveLive();
      EnsureDeadSlaveVmsKnown();
      const VmMessageKind next = power_ == VmMessageKind::PowerOff ? VmMessageKind::PowerOn : VmMessageKind::PowerOff;
      const Clock::time_point start = Clock::now();
      const size_t applied = Deliver(1, Fleet::kSlaveCount, next);
      const Clock::time_point end = Clock::now();
      power_ = next;
      if (applied != static_cast<size_t>(Fleet::kSlaveVmCount)) {
         return Fail("the power changes were not all applied");
      }
      return Seconds(start, end);
   }

   // SetSlaveState counts only VMs that were not yet unknown. A second run therefore has to revive
   // the slave and redeliver its VMs' power states first, or the count would be 0.
   double MarkSlaveDead()
   {
      EnsureRegistered();
      EnsureDeadSlaveLive();
      EnsureDeadSlaveVmsKnown();
      const Clock::time_point start = Clock::now();
      const size_t unknown = SetSlaveState(Fleet::HostId(Fleet::kDeadSlave), Fleet::kSlaveDead);
      const Clock::time_point end = Clock::now();
      deadSlaveDead_ = true;
      deadSlaveVmsUnknown_ = true;
      if (unknown != static_cast<size_t>(Fleet::kVmsPerHost)) {
         return Fail("the dead slave's VMs were not all marked unknown");
      }
      return Seconds(start, end);
   }

   // Asks for the restart hosts of all VMs of the dead slave. The id set is built before the clock
   // starts, and the size of every list is checked after it stops.
   double GetRestartCompatSets()
   {
      EnsureRegistered();
      EnsureDeadSlaveDead();
      std::unordered_set<std::string> vmIds;
      for (int vm = 0; vm < Fleet::kVmsPerHost; ++vm) {
         vmIds.insert(Fleet::VmId(Fleet::kDeadSlave, vm));
      }
      std::unordered_map<std::string, HostList> sets;
      const Clock::time_point start = Clock::now();
      RestartSets(vmIds, sets);
      const Clock::time_point end = Clock::now();
      if (sets.size() != vmIds.size()) {
         return Fail("a dead slave's VM has no restart set");
      }
      for (const auto& entry : sets) {
         if (entry.second->size() != static_cast<size_t>(Fleet::kSlaveCount)) {
            return Fail("a restart set does not list the 64 other hosts");
         }
      }
      return Seconds(start, end);
   }

   // Gathers pointers, not copies. A host without VMs still appears among the hosts but gets no VM
   // list.
   double GetHostsAndVms()
   {
      EnsureRegistered();
      std::unordered_map<std::string, const Host*> hosts;
      std::unordered_map<std::string, std::vector<const Vm*>> vmsByHost;
      const Clock::time_point start = Clock::now();
      for (const auto& entry : hosts_) {
         hosts[entry.first] = &entry.second;
         auto hostVms = vmsByHost_.find(entry.first);
         if (hostVms == vmsByHost_.end()) {
            continue;
         }
         std::vector<const Vm*>& listed = vmsByHost[entry.first];
         for (const Vm* vm : hostVms->second) {
            // On the own host, VMs known to be powered off locally are left out. An empty
            // localPowerState does not equal kPoweredOff, so such a VM is listed.
            if (entry.first == Fleet::kLocalHostKey && vm->localPowerState == Fleet::kPoweredOff) {
               continue;
            }
            listed.push_back(vm);
         }
      }
      const Clock::time_point end = Clock::now();
      size_t vms = 0;
      for (const auto& entry : vmsByHost) {
         vms += entry.second.size();
      }
      if (hosts.size() != static_cast<size_t>(Fleet::kHostCount) ||
          vms != static_cast<size_t>(Fleet::kSlaveVmCount + Fleet::kVmsPerHost)) {
         return Fail("not every host and VM was listed");
      }
      return Seconds(start, end);
   }

   // From Startup, where only the own host is kept, to Master: the own VMs
   // and datastores and every host collected for republication.
   double ChangeRole()
   {
      // Going back to the own host alone is preparation and not timed. The next benchmark that
      // needs the slaves joins and registers them again.
      if (clusterJoined_) {
         KeepOnlyOwnHost();
      }
      std::vector<const Vm*> vms;
      std::vector<const Datastore*> datastores;
      std::vector<const Host*> hosts;
      const Clock::time_point start = Clock::now();
      for (const Vm* vm : vmsByHost_[Fleet::kLocalHostKey]) {
         vms.push_back(vm);
      }
      for (const Datastore* datastore : datastoresByHost_[Fleet::kLocalHostKey]) {
         datastores.push_back(datastore);
      }
      for (const auto& entry : hosts_) {
         hosts.push_back(&entry.second);
      }
      const Clock::time_point end = Clock::now();
      if (vms.size() != static_cast<size_t>(Fleet::kVmsPerHost) ||
          datastores.size() != static_cast<size_t>(Fleet::kDatastoreCount)) {
         return Fail("the own host's state is incomplete");
      }
      return Seconds(start, end);
   }

   const std::string& Error() const { return error_; }

private:
   double Fail(const std::string& error)
   {
      error_ = error;
      return -1;
   }

   Vm* FindVm(const std::string& id)
   {
      auto found = vms_.find(id);
      return found == vms_.end() ? nullptr : found->second.get();
   }

   // Any record already under this id is destroyed, which would leave its pointers in vmsByHost_
   // dangling. Callers therefore add only ids that are not yet in vms_.
   Vm* AddVm(const std::string& id)
   {
      std::unique_ptr<Vm>& slot = vms_[id];
      slot.reset(new Vm);
      slot->id = id;
      return slot.get();
   }

   // The stand-in's rule for a slave's change: the VM joins the host under
   // its moId and takes the power state and the fields the change carries.
   bool Apply(const VmChange& change, const std::string& host)
   {
      Vm* vm = FindVm(change.id);
      // A removal is decided first and ignores the other fields. It counts as applied only if the
      // VM was known on this host.
      if (change.removed == 1) {
         if (vm == nullptr || vm->hostMoIds.count(host) == 0) {
            return false;
         }
         RemoveVmFromHost(*vm, host);
         return true;
      }
      bool changed = false;
      if (vm == nullptr) {
         vm = AddVm(change.id);
         changed = true;
      }
      if (!change.moId.empty()) {
         auto known = vm->hostMoIds.find(host);
         // The host index is touched only when the host is new to the VM or its moId changed, so
         // power messages for registered VMs skip both writes.
         if (known == vm->hostMoIds.end() || known->second != change.moId) {
            vm->hostMoIds[host] = change.moId;
            vmsByHost_[host].insert(vm);
            changed = true;
         }
      }
      // Absent fields leave the record as it is, and equal values do not count as a change. The
      // return value is what Deliver adds up, so the benchmarks' checks depend on these
      // comparisons.
      if (change.pwrState && vm->powerState != *change.pwrState) {
         vm->powerState = static_cast<int32_t>(*change.pwrState);
         changed = true;
      }
      if (change.numCpu && vm->numCpu != change.numCpu) {
         vm->numCpu = change.numCpu;
         changed = true;
      }
      if (change.configuredMemoryMB && vm->configuredMemoryMB != *change.configuredMemoryMB) {
         vm->configuredMemoryMB = *change.configuredMemoryMB;
         changed = true;
      }
      return changed;
   }

   void RemoveVmFromHost(Vm& vm, const std::string& host)
   {
      vm.hostMoIds.erase(host);
      // The pointer leaves the host's set before the record can be destroyed below. After this
      // call the reference may be dead, so callers must not use the VM again.
      vmsByHost_[host].erase(&vm);
      if (vm.hostMoIds.empty()) {
         vms_.erase(vm.id);
      }
   }

   // A live host must reach the VM's home datastore; another host's view is not known.
   bool IsAccessible(const std::string& hostKey, const Vm& vm)
   {
      auto host = hosts_.find(hostKey);
      if (host == hosts_.end()) {
         return false;
      }
      if (host->second.state != Fleet::kSlaveLive) {
         // A dead host therefore passes, and stays in the restart lists that RestartSets filters
         // with this method.
         return true;
      }
      auto home = datastores_.find(DatastoreRootOf(vm.id));
      return home != datastores_.end() && home->second.accessibleHosts.count(hostKey) != 0;
   }

   // The VM's health on the first of its hosts that is known.
   void UpdateHealth(Vm& vm)
   {
      // The map is ordered by host key, so the first known host is the same on every call. If none
      // is known, the health keeps its old value.
      for (const auto& entry : vm.hostMoIds) {
         auto host = hosts_.find(entry.first);
         if (host == hosts_.end()) {
            continue;
         }
         vm.componentHealth = host->second.state == Fleet::kSlaveLive && IsAccessible(entry.first, vm);
         return;
      }
   }

   // Slaves first to last, each message decoded and applied; the count applied.
   size_t Deliver(int first, int last, VmMessageKind kind)
   {
      const std::vector<std::string>& messages = messages_[kind];
      size_t applied = 0;
      for (int host = first; host <= last; ++host) {
         const std::string hostKey = Fleet::HostId(host);
         for (int vm = 0; vm < Fleet::kVmsPerHost; ++vm) {
            // A fresh change per message is needed because the reader leaves absent fields
            // untouched, and old values would leak into the next VM.
            VmChange change;
            // Messages lie host by host from host 1. With 10 VMs per host, VM 4 of host 3 would be
            // at 2 * 10 + 4 = 24. A message that does not decode is skipped and lowers the count.
            if (!DecodeVmMessage(messages[static_cast<size_t>((host - 1) * Fleet::kVmsPerHost + vm)], change)) {
               continue;
            }
            // Looked up before Apply, so a VM this message creates gets no health update and keeps
            // its default of healthy. For a removal it stays null, because Apply may destroy the
            // record.
            Vm* known = change.removed == 1 ? nullptr : FindVm(change.id);
            if (Apply(change, hostKey)) {
               ++applied;
            }
            if (known != nullptr) {
               UpdateHealth(*known);
            }
         }
      }
      return applied;
   }

   // Live and Dead mark the host's VMs unknown; the VMs marked.
   size_t SetSlaveState(const std::string& hostKey, int32_t state)
   {
      hosts_[hostKey].state = state;
      size_t marked = 0;
      for (Vm* vm : vmsByHost_[hostKey]) {
         if (vm->powerState != Fleet::kPowerUnknown) {
            vm->powerState = Fleet::kPowerUnknown;
            ++marked;
         }
         // Going dead clears the health, but going live does not restore it; the next delivered
         // message does, through UpdateHealth.
         if (state != Fleet::kSlaveLive) {
            vm->componentHealth = false;
         }
      }
      return marked;
   }

   void RestartSets(const std::unordered_set<std::string>& vmIds, std::unordered_map<std::string, HostList>& sets)
   {
      const std::string ownHostId = Fleet::HostId(0);
      // Hosts are expanded once per distinct mask, and VMs with equal masks share the list. An
      // ordered map is used because it can compare byte vectors directly, while std::hash does not
      // cover them.
      std::map<std::vector<uint8_t>, HostList> listsByMask;
      for (const std::string& vmId : vmIds) {
         auto index = vmIndexes_.find(vmId);
         // A VM without an index or mask gets no entry at all, which the caller notices by
         // comparing sizes.
         if (index == vmIndexes_.end()) {
            continue;
         }
         auto mask = restartMasks_.find(index->second);
         if (mask == restartMasks_.end()) {
            continue;
         }
         HostList& list = listsByMask[mask->second];
         if (!list) {
            auto hosts = std::make_shared<std::vector<std::string>>();
            for (size_t bit = 0; bit < mask->second.size() * 8; ++bit) {
               // Bits are numbered from the lowest of each byte, so bit 10 is bit 2 of byte 1. The
               // position is the host number, and padding bits beyond the last host are ignored.
               if (((mask->second[bit / 8] >> (bit % 8)) & 1) != 0 && bit < hostNames_.size()) {
                  const std::string& name = hostNames_[bit];
                  // hostNames_ holds the own host's id, while the host maps know it by the local
                  // key, so it is translated here for IsAccessible to find it.
                  hosts->push_back(name == ownHostId ? std::string(Fleet::kLocalHostKey) : name);
               }
            }
            list = hosts;
         }
         const Vm* vm = FindVm(vmId);
         auto kept = std::make_shared<std::vector<std::string>>();
         for (const std::string& hostKey : *list) {
            if (vm != nullptr && IsAccessible(hostKey, *vm)) {
               kept->push_back(hostKey);
            }
         }
         // If no host was filtered out, the shared list is handed out and the copy dropped. A VM
         // missing from vms_ has nothing kept, so a non-empty mask gives it an empty list.
         sets[vmId] = kept->size() == list->size() ? list : kept;
      }
   }

   // Adds the slaves as live hosts that reach every datastore, but none of their VMs; registered_
   // is cleared so that EnsureRegistered delivers those.
   void JoinSlaves()
   {
      for (int host = 1; host <= Fleet::kSlaveCount; ++host) {
         const std::string hostKey = Fleet::HostId(host);
         hosts_[hostKey] = Host{hostKey, Fleet::kSlaveLive};
         for (auto& entry : datastores_) {
            entry.second.hosts.insert(hostKey);
            entry.second.accessibleHosts.insert(hostKey);
            datastoresByHost_[hostKey].insert(&entry.second);
         }
      }
      clusterJoined_ = true;
      registered_ = false;
      deadSlaveDead_ = false;
   }

   void KeepOnlyOwnHost()
   {
      for (int host = 1; host <= Fleet::kSlaveCount; ++host) {
         const std::string hostKey = Fleet::HostId(host);
         // Iterates over a copy, because RemoveVmFromHost erases from the very set being walked
         // and would invalidate its iterators.
         for (Vm* vm : std::vector<Vm*>(vmsByHost_[hostKey].begin(), vmsByHost_[hostKey].end())) {
            RemoveVmFromHost(*vm, hostKey);
         }
         vmsByHost_.erase(hostKey);
         for (auto& entry : datastores_) {
            entry.second.hosts.erase(hostKey);
            entry.second.accessibleHosts.erase(hostKey);
         }
         datastoresByHost_.erase(hostKey);
         hosts_.erase(hostKey);
      }
      clusterJoined_ = false;
      registered_ = false;
      deadSlaveDead_ = false;
   }

   // Drops only the VMs. The slaves themselves and their datastore links remain, so the next
   // registrations find the cluster joined.
   void ForgetSlaveVms()
   {
      for (int host = 1; host <= Fleet::kSlaveCount; ++host) {
         for (int vm = 0; vm < Fleet::kVmsPerHost; ++vm) {
            Vm* record = FindVm(Fleet::VmId(host, vm));
            if (record != nullptr) {
               RemoveVmFromHost(*record, Fleet::HostId(host));
            }
         }
      }
      registered_ = false;
   }

   void EnsureCluster()
   {
      if (!clusterJoined_) {
         JoinSlaves();
      }
   }

   // Does the work of ApplyRegistrations untimed, once; later calls return at once until the VMs
   // are forgotten or the cluster is reduced.
   void EnsureRegistered()
   {
      EnsureCluster();
      if (registered_) {
         return;
      }
      Deliver(1, Fleet::kSlaveCount, VmMessageKind::Registration);
      registered_ = true;
      power_ = VmMessageKind::Registration;
      deadSlaveVmsUnknown_ = deadSlaveDead_;
   }

   // Reviving the slave marks its VMs unknown again, so power changes and the next death must
   // follow this with EnsureDeadSlaveVmsKnown.
   void EnsureDeadSlaveLive()
   {
      if (!deadSlaveDead_) {
         return;
      }
      SetSlaveState(Fleet::HostId(Fleet::kDeadSlave), Fleet::kSlaveLive);
      deadSlaveDead_ = false;
      deadSlaveVmsUnknown_ = registered_;
   }

   void EnsureDeadSlaveVmsKnown()
   {
      if (!deadSlaveVmsUnknown_) {
         return;
      }
      // Sends the kind last delivered to all slaves, so the revived slave's VMs end in the same
      // power state as the rest. The slave must be live by now, or UpdateHealth would mark them
      // unhealthy.
      Deliver(Fleet::kDeadSlave, Fleet::kDeadSlave, power_);
      deadSlaveVmsUnknown_ = false;
   }

   void EnsureDeadSlaveDead()
   {
      if (deadSlaveDead_) {
         return;
      }
      SetSlaveState(Fleet::HostId(Fleet::kDeadSlave), Fleet::kSlaveDead);
      deadSlaveDead_ = true;
      // The VMs can be unknown only if they are registered; otherwise there are none to mark.
      deadSlaveVmsUnknown_ = registered_;
   }

   std::map<VmMessageKind, std::vector<std::string>> messages_;
   std::unordered_map<std::string, Host> hosts_;
   // Owns the VMs. Each record is a separate allocation, so the raw pointers in vmsByHost_ stay
   // valid until the VM is erased.
   std::unordered_map<std::string, std::unique_ptr<Vm>> vms_;
   std::unordered_map<std::string, std::unordered_set<Vm*>> vmsByHost_;
   std::unordered_map<std::string, Datastore> datastores_;
   std::unordered_map<std::string, Datastore*> datastoresByMoId_;
   std::unordered_map<std::string, std::unordered_set<Datastore*>> datastoresByHost_;
   // Indexed by host number, which is also the bit number in a restart mask.
   std::vector<std::string> hostNames_;
   std::unordered_map<std::string, int32_t> vmIndexes_;
   std::unordered_map<int32_t, std::vector<uint8_t>> restartMasks_;
   std::string error_;
   bool clusterJoined_ = false;
   bool registered_ = false;
   // The kind last delivered to all slaves; it decides what ApplyPowerChanges sends next and what
   // EnsureDeadSlaveVmsKnown repeats.
   VmMessageKind power_ = VmMessageKind::Registration;
   bool deadSlaveDead_ = false;
   // Separate from deadSlaveDead_, because the VMs stay unknown after the slave is live again,
   // until its messages are redelivered.
   bool deadSlaveVmsUnknown_ = false;
};

} // namespace

int main(int argc, char** argv)
{
   if (OvoBench::StartBenchmarks(argc, argv) == 0) {
      return 1;
   }
   // The constructor encodes the messages and fills the inventory before any benchmark is
   // registered.
   PlainInventory target;
   OvoBench::RegisterInventoryBenchmarks(target);
   OvoBench::RunBenchmarks("plain hash maps, one thread");
   return 0;
}
