#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/cluster/datastore/ClusterDatastore.h"
#include "agent/cluster/datastore/ClusterDatastoreRecords.h"
#include "agent/cluster/datastore/ClusterFileIO.h"
#include "tests/agent/cluster/datastore/DatastoreFixture.h"
#include "tests/support/clusterfiles/ClusterFiles.h"

namespace OvoTest {

// A datastore of this agent's, locked over a real "protectedlist" that the
// tests' codec wrote, with the list in memory matching the file.
class ProtectionFixture : public DatastoreFixture {
protected:
   using Entry = ClusterFiles::Entry;
   using Slots = ClusterFiles::Slots;
   using Change = Lattix::Ref<VmProtectionChange>;

   // The file of slots (none: free) at version, opened host-locked, and the
   // list of it installed. allVmsVerified is set: a pass verifies only when
   // a test clears it.
   Lattix::Ref<ProtectedListInfo> Lock(const Slots& slots, int64_t version)
   {
      listPath = MakeAgentDirectory() + "/" + ClusterFiles::kProtectedListFileName;
      ClusterFiles::WriteBytes(listPath, ClusterFiles::EncodeListFile(static_cast<uint64_t>(version), slots));
      Lattix::Ref<ProtectedListInfo> list(new ProtectedListInfo);
      list->path = listPath;
      EXPECT_EQ(0, Ivex::Cluster::ClusterFileIO::GetInstance()->OpenFile(
                      listPath, O_RDWR | Ivex::Cluster::ClusterFileIO::kHostLockFlag, 0, list->file));
      list->protectionListVersion = version;
      list->allVmsVerified = true;
      list->slots.resize(slots.size());
      for (size_t slot = 0; slot < slots.size(); ++slot) {
         if (slots[slot]) {
            list->slots[slot] = StateOf(*slots[slot], version);
            list->pathToIndex[slots[slot]->cfgPath] = static_cast<int32_t>(slot);
         }
      }
      datastore->InstallProtectedListForTest(list);
      return list;
   }

   // The list without a file, for what never touches one.
   Lattix::Ref<ProtectedListInfo> LockInMemory(const std::vector<std::string>& vmPaths, int64_t version)
   {
      Lattix::Ref<ProtectedListInfo> list = MakeList(vmPaths, version);
      datastore->InstallProtectedListForTest(list);
      return list;
   }

   static Entry Vm(const std::string& path, std::optional<int64_t> memReservation = std::nullopt)
   {
      Entry entry;
      entry.cfgPath = path;
      entry.memReservation = memReservation;
      return entry;
   }

   static Lattix::Ref<VmProtectionState> StateOf(const Entry& entry, int64_t version)
   {
      Lattix::Ref<VmProtectionState> state = ProtectedState(static_cast<uint64_t>(version));
      if (entry.memReservation) state->memReservation = *entry.memReservation;
      if (entry.cpuReservation) state->cpuReservation = *entry.cpuReservation;
      if (entry.staticMemOverhead) state->staticMemOverhead = *entry.staticMemOverhead;
      if (entry.vmFdId) state->vmFdId = *entry.vmFdId;
      if (entry.stmVMFailoverPreferredHostId) state->stmVMFailoverPreferredHostId = *entry.stmVMFailoverPreferredHostId;
      if (entry.stmStartTimeUSecs) state->stmStartTimeUSecs = *entry.stmStartTimeUSecs;
      if (entry.agentVmType) state->agentVmType = *entry.agentVmType;
      if (entry.pmemFailoverEnabled) state->pmemFailoverEnabled = *entry.pmemFailoverEnabled ? 1 : 0;
      return state;
   }

   // The inventory's record of a VM with the entry's values.
   void InInventory(const Entry& entry)
   {
      Ivex::Cluster::InventoryVm vm;
      vm.vmId = entry.cfgPath;
      vm.memReservation = entry.memReservation;
      vm.cpuReservation = entry.cpuReservation;
      vm.memOverhead = entry.staticMemOverhead;
      vm.vmFdId = entry.vmFdId;
      vm.stmVMFailoverPreferredHostId = entry.stmVMFailoverPreferredHostId;
      vm.stmStartTimeUSecs = entry.stmStartTimeUSecs;
      vm.agentVmType = entry.agentVmType;
      vm.pmemFailoverEnabled = entry.pmemFailoverEnabled ? (*entry.pmemFailoverEnabled ? 1 : 0) : -1;
      std::lock_guard<std::mutex> guard(manager.lock);
      manager.inventoryVms[entry.cfgPath] = vm;
   }

   ClusterFiles::ListFile OnDisk() const { return ClusterFiles::ReadListFile(listPath); }

   // Queued as the master's management-server protect requests are.
   void QueueProtect(const std::string& vmPath, uint64_t version,
                     int32_t flags = VmProtectionChange::kVerify | VmProtectionChange::kRequested)
   {
      YoxMutex::ScopedLock hold(datastore->GetDatastoreLock());
      datastore->AddPendingProtect(vmPath, version, flags, nullptr);
   }
   void QueueUnprotect(const std::string& vmPath, uint64_t version)
   {
      YoxMutex::ScopedLock hold(datastore->GetDatastoreLock());
      datastore->QueueUnprotect(vmPath, version);
   }

   std::map<std::string, Change> Pending() { return datastore->GetPendingChangesForTest(); }

   // One update pass as the lock life cycle queues it: the I/O raised first.
   void Pass()
   {
      {
         YoxMutex::ScopedLock hold(datastore->GetDatastoreLock());
         datastore->BeginIo();
      }
      datastore->UpdateProtectedList();
   }

   Lattix::Ref<ClusterDatastore> datastore = Make(1);
   std::string listPath;
};

} // namespace OvoTest
