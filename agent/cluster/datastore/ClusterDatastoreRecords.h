#pragma once

#include <cstdint>
#include <string>

#include "agent/cluster/datastore/ClusterDatastore.h"
#include "lattix/main/Object.h"
#include "lattix/main/Optional.h"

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
   enum : int32_t {
      kProtect = 0x1,
      kUnprotect = 0x2,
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
