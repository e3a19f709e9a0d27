#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent/interfaces/InventoryObjects.h"
#include "agent/notifications/Change.h"
#include "agent/notifications/StateChangeText.h"
#include "lattix/main/Ref.h"

namespace Ivex {
namespace Notifications {

// One VM's change as the inventory applies it (peer message type 7); unset
// fields did not change.
class VmStateChange : public Change {
public:
   // Absent, or present with or without a map (a present field without one is
   // written as absent).
   template <class Map>
   using SharedMapField = std::optional<std::shared_ptr<Map>>;

   // Every optional unset, every tri-state unset, no maps.
   explicit VmStateChange(const std::string& id, const std::string& host = std::string()) : id(id), host(host) {}
   // The VM's whole state, as FillFromVm gives it.
   explicit VmStateChange(const Inventory::Vm& vm);

   // An empty record read from text; false (logged) when the text does not read.
   static bool Create(const std::string& text, Lattix::Ref<VmStateChange>& out);

   void Serialize(std::string& out) override;
   bool Deserialize(const std::string& text) override;
   int32_t GetMsgType() override { return 7; }
   std::string ToString() override;
   using Change::ToString;
   // ApplyEx for a caller that has no use for the flag: a change that lowers
   // the VM's NIC reservations is fatal here.
   bool Apply() override;
   // vnicResvDec comes in false and is set when the change lowered the VM's
   // virtual NIC reservations.
   virtual bool ApplyEx(bool& vnicResvDec);

   // Overwrites the fields that describe the VM's whole state with the record's.
   void FillFromVm(const Inventory::Vm& vm);

   // Whether the change sets any reservation or failover attribute.
   bool HasProtectionAttributes() const
   {
      return memRes || cpuRes || overhead || vmFaultDomainId || stmVMFailoverPreferredHostId || stmStartTimeUSecs ||
             agentVmType || pmemFailoverEnabled != Inventory::TRI_STATE_UNSET;
   }

   // The VM's configuration file path.
   std::string id;
   // The host agent's object id; may be empty.
   std::string moId;
   // Inventory::PowerState.
   std::optional<int32_t> pwrState;
   // 0 "user action", 1 "ovo power off".
   std::optional<int32_t> pwrStateReason;
   std::optional<int32_t> ftState;
   NullableOptional<std::string> ftPaircfg;
   // Inventory::FtRole.
   std::optional<int32_t> type;
   Inventory::TriState isCptFt = Inventory::TRI_STATE_UNSET;
   NullableOptional<bool> cleanPwrOff;
   NullableOptional<int64_t> memRes;
   NullableOptional<int64_t> cpuRes;
   std::optional<int64_t> overhead;
   Inventory::TriState removed = Inventory::TRI_STATE_UNSET;
   SharedMapField<Inventory::Vm::DvsSwitchMap> dvsSwitchMap;
   SharedMapField<Inventory::Vm::VnicResInfo> vnicResInfo;
   std::optional<int32_t> numCpu;
   std::optional<int32_t> configuredMemoryMB;
   std::optional<std::string> vmFaultDomainId;
   NullableOptional<std::string> stmVMFailoverPreferredHostId;
   // UTC microseconds.
   NullableOptional<int64_t> stmStartTimeUSecs;
   // Null: absent.
   std::shared_ptr<Inventory::Vm::DatastoresInUse> datastoresInUse;
   NullableOptional<int32_t> agentVmType;
   Inventory::TriState pmemFailoverEnabled = Inventory::TRI_STATE_UNSET;

   // Not in the text form: the host the change is about (empty: this host; the
   // master sets it to the sending slave) and what only the master keeps.
   std::string host;
   // Whether the VM is powered on on this host.
   std::optional<bool> pwrLocalHost;
   std::optional<bool> isProtected;
   std::optional<bool> desireProtected;
   std::optional<bool> unProtectReq;
   std::optional<int32_t> cnxState;
};

} // namespace Notifications
} // namespace Ivex
