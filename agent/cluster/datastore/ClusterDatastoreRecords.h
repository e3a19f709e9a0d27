#pragma once

#include <cstdint>
#include <string>

#include "agent/cluster/datastore/ClusterDatastore.h"
#include "lattix/main/Object.h"
#include "lattix/main/Optional.h"
#include "lattix/main/Ref.h"

namespace Ivex {
namespace Cluster {

// The protection values of one VM in one slot of a protected list.
class ClusterDatastore::VmProtectionState : public Lattix::ObjectImpl {
public:
   VmProtectionState() = default;

   // Takes the fields the change carries; true when a value changed.
   bool Merge(const VmProtectionChange& change);

   // Against the inventory's values of the VM (null: the inventory does not
   // know it). True when they differ; newValues then holds the inventory's
   // values, this state's where the inventory lacks a field.
   bool CompareWithInventory(const std::string& cfgPath, const VmProtectionState* inventory,
                             VmProtectionState& newValues) const;

   uint64_t version = 0;
   bool isProtected = false;
   // The reconciliation pass that last found the VM in the management
   // server's list; 0 when built.
   uint64_t generation = 0;
   Lattix::Optional<int64_t> memReservation;
   Lattix::Optional<int64_t> cpuReservation;
   Lattix::Optional<int64_t> staticMemOverhead;
   Lattix::Optional<std::string> vmFdId;
   Lattix::Optional<std::string> stmVMFailoverPreferredHostId;
   Lattix::Optional<int64_t> stmStartTimeUSecs;
   Lattix::Optional<int32_t> agentVmType;
   // -1 not set, 0 false, 1 true.
   int8_t pmemFailoverEnabled = -1;

protected:
   ~VmProtectionState() override = default;
};

// One change the master orders for one VM. Each value field says whether the
// change carries it; a carried field holds a value or is carried as unset.
class ClusterDatastore::VmProtectionChange : public Lattix::ObjectImpl {
public:
   // Printed by the dump as "PROTECTED", "UNPROTECTED", "VERIFY",
   // "REQUESTED" and "LODEX_RETRY".
   enum : int32_t {
      // Protect the VM or update its attributes.
      kProtect = 0x1,
      kUnprotect = 0x2,
      // The reservations, overhead and fault-domain id come from the inventory.
      kVerify = 0x4,
      // From the management server's protect list.
      kRequested = 0x8,
      // A Lodex metadata update timed out; retried after lodexRetryTime.
      kLodexRetry = 0x10,
   };

   template <class T>
   struct Field {
      bool carried = false;
      Lattix::Optional<T> value;

      void Carry(const Lattix::Optional<T>& newValue)
      {
         carried = true;
         value = newValue;
      }
   };

   VmProtectionChange() = default;

   std::string cfgPath;
   uint64_t version = 0;
   int32_t flags = 0;
   Field<int64_t> memReservation;
   Field<int64_t> cpuReservation;
   Field<int64_t> staticMemOverhead;
   Field<std::string> vmFdId;
   Field<std::string> stmVMFailoverPreferredHostId;
   Field<int64_t> stmStartTimeUSecs;
   Field<int32_t> agentVmType;
   // -1 not carried, 0 false, 1 true.
   int8_t pmemFailoverEnabled = -1;

protected:
   ~VmProtectionChange() override = default;
};

// The text record of one VM on a Lodex datastore.
class ClusterDatastore::LodexVmProtectionRec : public Lattix::ObjectImpl {
public:
   static constexpr int64_t kRecordVersion = 1;

   LodexVmProtectionRec() = default;
   // Version 1, the change's version as protectionListVersion, the values the
   // change carries (staticMemOverhead always).
   LodexVmProtectionRec(const VmProtectionChange& change, const std::string& faultDomainId);

   int64_t version = 0;
   std::string faultDomainId;
   int64_t protectionListVersion = 0;
   Lattix::Optional<int64_t> memReservation;
   Lattix::Optional<int64_t> cpuReservation;
   Lattix::Optional<int64_t> staticMemOverhead;
   Lattix::Optional<std::string> vmFdId;
   Lattix::Optional<std::string> stmVMFailoverPreferredHostId;
   Lattix::Optional<int64_t> stmStartTimeUSecs;
   Lattix::Optional<int32_t> agentVmType;
   int8_t pmemFailoverEnabled = -1;

protected:
   ~LodexVmProtectionRec() override = default;
};

// A protection change sent to the proxy slave: the change, the state it
// produces (null for an unprotect), its slot and whether only attributes of a
// protected VM changed.
class ClusterDatastore::RemoteUpdate : public Lattix::ObjectImpl {
public:
   RemoteUpdate(const Lattix::Ref<VmProtectionChange>& change, const Lattix::Ref<VmProtectionState>& newState,
                int32_t slot, bool changed)
      : change(change), newState(newState), slot(slot), changed(changed)
   {
   }

   const Lattix::Ref<VmProtectionChange> change;
   const Lattix::Ref<VmProtectionState> newState;
   const int32_t slot;
   const bool changed;

protected:
   ~RemoteUpdate() override = default;
};

// An applied change kept until the list file is synced (or the host agent
// confirmed it): slot -1 when nothing was written; newState null for an
// unprotect.
class ClusterDatastore::ProtectionCompletion : public Lattix::ObjectImpl {
public:
   ProtectionCompletion(const Lattix::Ref<VmProtectionChange>& change, int32_t slot,
                        const Lattix::Ref<VmProtectionState>& newState, bool changed)
      : change(change), slot(slot), newState(newState), changed(changed)
   {
   }

   const Lattix::Ref<VmProtectionChange> change;
   const int32_t slot;
   const Lattix::Ref<VmProtectionState> newState;
   const bool changed;

protected:
   ~ProtectionCompletion() override = default;
};

// The text form of a Lodex record: fields separated by one space, an
// optional value as "0" or "1 <value>", strings length-prefixed.
std::string SerializeLodexProtectionRecord(const ClusterDatastore::LodexVmProtectionRec& rec);
// False, with a line naming the field, when a present field cannot be read.
// The text may end after vmFdId, stmStartTimeUSecs or agentVmType; the later
// fields are left unset. Every field of rec is reset first.
bool DeserializeLodexProtectionRecord(ClusterDatastore::LodexVmProtectionRec& rec, const std::string& text);
// Only version and faultDomainId.
bool DeserializeLodexRecordHeader(ClusterDatastore::LodexVmProtectionRec& rec, const std::string& text);

} // namespace Cluster
} // namespace Ivex
