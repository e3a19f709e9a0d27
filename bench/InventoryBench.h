#pragma once

// The inventory benchmarks, run the same way against the agent's inventory
// manager and against plain hash maps. The cluster: a master with 100 VMs of
// its own and 64 slaves with 100 VMs each, on 8 datastores that every host
// reaches. A target provides these timed operations (what one needs first,
// the slaves' VMs registered or the dead slave back, it does outside the
// measured span):
//    double ApplyRegistrations();   // 6,400 type-7 messages of unknown VMs
//    double ApplyPowerChanges();    // 6,400 type-7 messages flipping power
//    double MarkSlaveDead();        // to the last notification of its VMs
//    double GetRestartCompatSets(); // the dead slave's VMs over 64 hosts
//    double GetHostsAndVms();
//    double ChangeRole();           // Startup -> Master, to the last notification
//    const std::string& Error();

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "BenchSupport.h"

namespace OvoBench {
namespace Fleet {

constexpr int kSlaveCount = 64;
constexpr int kVmsPerHost = 100;
constexpr int kDatastoreCount = 8;
// The slave that dies; its VMs are the ones whose restart sets are asked for.
constexpr int kDeadSlave = 17;
// Hosts are numbered 0 (the master) to kSlaveCount.
constexpr int kHostCount = kSlaveCount + 1;
constexpr int kSlaveVmCount = kSlaveCount * kVmsPerHost;

// The inventory's values.
constexpr int32_t kPoweredOn = 0;
constexpr int32_t kPoweredOff = 1;
constexpr int32_t kPowerUnknown = 2;
constexpr int32_t kSlaveLive = 0;
constexpr int32_t kSlaveDead = 2;
constexpr const char* kLocalHostKey = "__localhost__";
constexpr int32_t kVmStateMsgType = 7;
constexpr int32_t kVmCpus = 2;
constexpr int32_t kVmMemoryMB = 4096;

inline std::string Numbered(const char* format, int number)
{
   char text[32];
   std::snprintf(text, sizeof text, format, number);
   return text;
}

// The cluster host id; host 0 is the master's own.
inline std::string HostId(int host)
{
   return Numbered("host-%02d", host);
}

inline std::string DatastoreName(int datastore)
{
   return Numbered("ds%d", datastore);
}

inline std::string DatastoreRoot(int datastore)
{
   return "/ulmo/volumes/" + DatastoreName(datastore);
}

// The datastores are the first objects the master's host agent names.
inline std::string DatastoreMoId(int datastore)
{
   return Numbered("datastore-%d", datastore + 1);
}

inline int DatastoreOf(int host, int vm)
{
   return (host * kVmsPerHost + vm) % kDatastoreCount;
}

inline std::string VmName(int host, int vm)
{
   return HostId(host).substr(5) + Numbered("-%03d", vm);
}

inline std::string VmId(int host, int vm)
{
   const std::string name = "vm-" + VmName(host, vm);
   return DatastoreRoot(DatastoreOf(host, vm)) + "/" + name + "/" + name + ".cfg";
}

// On a slave's host agent.
inline std::string SlaveVmMoId(int vm)
{
   return Numbered("vm-%d", vm + 1);
}

// On the master's host agent, named after its datastores.
inline std::string LocalVmMoId(int vm)
{
   return Numbered("vm-%d", kDatastoreCount + 1 + vm);
}

// The compatibility dictionary: host i has index i, VM m of host h index
// h * kVmsPerHost + m.
inline int32_t VmIndex(int host, int vm)
{
   return host * kVmsPerHost + vm;
}

// A VM may restart on every host but the one it runs on.
inline std::vector<uint8_t> RestartMask(int ownHost)
{
   std::vector<uint8_t> mask((kHostCount + 7) / 8, 0);
   for (int host = 0; host < kHostCount; ++host) {
      if (host != ownHost) {
         mask[static_cast<size_t>(host / 8)] |= static_cast<uint8_t>(1u << (host % 8));
      }
   }
   return mask;
}

// What a slave's VM message says: a registration comes with the VM's
// configuration, a power change with the power state alone.
enum class VmMessageKind { Registration, PowerOff, PowerOn };

inline int32_t PowerOf(VmMessageKind kind)
{
   return kind == VmMessageKind::PowerOff ? kPoweredOff : kPoweredOn;
}

// The VM record's text form with only the fields the kind sets: strings are
// their length, a space and the bytes; every other field is one space and a
// token, an optional one a presence flag first.
inline std::string VmChangeText(int host, int vm, VmMessageKind kind)
{
   auto string = [](std::string& out, const std::string& text) {
      out += std::to_string(text.size()) + " " + text;
   };
   auto token = [](std::string& out, int64_t value) { out += " " + std::to_string(value); };
   const bool configured = kind == VmMessageKind::Registration;
   std::string text;
   string(text, VmId(host, vm));
   string(text, SlaveVmMoId(vm));
   token(text, 1);
   token(text, PowerOf(kind));
   // Power reason to the NIC reservations: absent.
   for (int field = 0; field < 12; ++field) {
      token(text, 0);
   }
   for (int32_t value : {kVmCpus, kVmMemoryMB}) {
      token(text, configured ? 1 : 0);
      if (configured) {
         token(text, value);
      }
   }
   // Fault domain and failover preferences: absent.
   for (int field = 0; field < 3; ++field) {
      token(text, 0);
   }
   token(text, configured ? 1 : 0);
   if (configured) {
      text += " ";
      string(text, DatastoreMoId(DatastoreOf(host, vm)));
      token(text, 0);
   }
   // Agent VM type, persistent-memory failover: absent.
   token(text, 0);
   token(text, 0);
   return text;
}

// The peer message: total length and type, the text's length, the text; host byte order.
inline std::string FrameMessage(int32_t type, const std::string& text)
{
   const int32_t textLength = static_cast<int32_t>(text.size());
   const int32_t total = static_cast<int32_t>(3 * sizeof(int32_t) + text.size());
   std::string bytes(static_cast<size_t>(total), '\0');
   std::memcpy(&bytes[0], &total, sizeof total);
   std::memcpy(&bytes[4], &type, sizeof type);
   std::memcpy(&bytes[8], &textLength, sizeof textLength);
   std::memcpy(&bytes[12], text.data(), text.size());
   return bytes;
}

inline std::string VmMessage(int host, int vm, VmMessageKind kind)
{
   return FrameMessage(kVmStateMsgType, VmChangeText(host, vm, kind));
}

} // namespace Fleet

// Most operations first put back what the previous iteration changed; changes
// per iteration, for a rate, or 0 for a time.
template <typename Target>
void RegisterInventoryBenchmarks(Target& target)
{
   const TimedOperation<Target> operations[] = {
      {"VmChanges/register", &Target::ApplyRegistrations, 10, Fleet::kSlaveVmCount},
      {"VmChanges/power", &Target::ApplyPowerChanges, 10, Fleet::kSlaveVmCount},
      {"SlaveDead/vmsUnknown", &Target::MarkSlaveDead, 100, 0},
      {"CompatSets/restart", &Target::GetRestartCompatSets, 50, 0},
      {"HostsAndVms", &Target::GetHostsAndVms, 50, 0},
      {"RoleChange/toMaster", &Target::ChangeRole, 100, 0},
   };
   RegisterTimedOperations(target, operations);
}

} // namespace OvoBench
