#pragma once

// Seams for the tests:
//
// DatastoreManager: what a datastore asks of the cluster manager and, through
// it, of the inventory (I/O queues, this host's id, the fault domain, the
// agent directory, lock-state reports, Lodex kinds and metadata, the VMs'
// protection values, the replies the cluster manager sends). ClusterDatastore::
// SetManager(m) replaces the process-wide cluster manager for every datastore
// until it is called again with null.
//
// DatastoreServiceRecorder: what the cluster manager asked of a datastore.
// While ClusterDatastore::SetServiceRecorder(r) is in force, every service
// under "Services" below reports one DatastoreServiceCall (datastore path,
// service name, its arguments as text) to r before doing its own work, and a
// service with a result answers with r->Answer(...) when that gives one (a
// bool service: non-zero is true; a service without a result does nothing
// more when answered). Arguments in the order of the call: host
// ids as they are (a null slave as ""), flags "1" or "0", numbers in decimal.
// A ready-made recorder: tests/agent/cluster/datastore/RecordingDatastoreServices.h.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <istream>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agent/cluster/ClusterInventory.h"
#include "agent/interfaces/ClusterManager.h"
#include "agent/cluster/datastore/ClusterFileIO.h"
#include "agent/cluster/datastore/DWProtectList.h"
#include "agent/cluster/datastore/IOError.h"
#include "agent/interfaces/MsgConnection.h"
#include "common/YoxMutex.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

namespace Ivex {
namespace Notifications {
template <class T>
class Notification;
class HostStateChange;
class DumpStateChange;
} // namespace Notifications

namespace Cluster {

class ClusterSlave;
class ClusterDatastore;

// What a datastore asks of the cluster manager and the inventory.
class DatastoreManager {
public:
   virtual ~DatastoreManager() = default;
   // On "IoRetryWorkQueue" when retry, else "IoWorkQueue".
   virtual void QueueRetryIo(bool retry, const std::string& description, const std::function<void()>& item) = 0;
   // A work item of the shared pool.
   virtual void RunWorkItem(const std::function<void()>& item) = 0;
   virtual std::string GetHostId() = 0;
   virtual std::string GetFaultDomainId() = 0;
   // The agent directory on the datastore (created when asked); errno-style.
   virtual int32_t EnsureDatastoreDirectory(const std::string& path, bool create, int32_t lodexDsType,
                                            std::string& dir) = 0;
   virtual void OnDatastoreLockStateChange(const std::string& path, int32_t state,
                                           const std::set<std::string>& protect,
                                           const std::set<std::string>& unprotect) = 0;
   // Whether a lock-state change of the path still waits for the master's step.
   virtual bool HasPendingLockStateChange(const std::string& path) = 0;
   // The datastore is no longer locked here: the inventory's waiters learn it.
   virtual void DatastoreUnlockedLocally(const std::string& path) = 0;
   // The update merged into the current list.
   virtual void UpdateDwProtectList(DWProtectList& current, const DWProtectList& update) = 0;
   virtual void LogDwProtectList(const DWProtectList& list) = 0;
   virtual bool IsVrekEnabled() = 0;
   virtual int32_t GetLodexAccessKind(const std::string& path, int32_t dsType) = 0;
   virtual void SetLodexAccessKind(const std::string& path, int32_t kind) = 0;
   // Whether the inventory knows the datastore.
   virtual bool HasInventoryDatastore(const std::string& path) = 0;
   // A "[name] path" key to the full path through the host layer's datastore
   // monitor; empty when the name is unknown; a key without brackets throws.
   virtual std::string ResolveDatastorePath(const std::string& datastorePath, bool warnMissing) = 0;
   // The inventory's current protection values of a VM (its id and the
   // reservations, overhead, fault-domain id, preferred host, start time,
   // agent VM type and persistent-memory flag); false when it does not know it.
   virtual bool GetVmProtectionValues(const std::string& vmPath, InventoryVm& out) = 0;
   // The HA metadata entries (key, value) of a datastore; failures thrown.
   virtual void ReadLodexMetadata(const std::string& kelpdMoId,
                                  std::vector<std::pair<std::string, std::string>>& entries) = 0;
   // Every HA metadata entry of a datastore with its fault; failures thrown.
   virtual void RetrieveLodexMetadata(const std::string& kelpdMoId, std::vector<LodexMetadataResult>& results) = 0;
   // One metadata update call; a failed call is thrown.
   virtual void UpdateLodexMetadata(const std::vector<LodexMetadataInput>& inputs,
                                    std::vector<LodexMetadataResult>& results) = 0;
   // Removes the keys from the HA metadata; failures thrown.
   virtual void RemoveLodexMetadata(const std::string& kelpdMoId, const std::vector<std::string>& keys) = 0;
   // A partitioned slave's power-on list for the master's next pass.
   virtual void QueueSlavePowerOnListChange(const Lattix::Ref<ClusterSlave>& slave, bool isolated,
                                            int64_t listVersion, const std::set<std::string>& poweredOnVms) = 0;
   // The slave's replies: type 20 in its failure form, type 22 and type 25,
   // each finishing the text begun in reply; a failed send is logged.
   virtual void SendFailedAcquire(MsgConnection* connection, const std::string& path, int32_t resultCode,
                                  int32_t detailCode) = 0;
   virtual void SendProtectionChangeReply(MsgConnection* connection, bool success, int32_t error,
                                          int32_t goodCount, std::stringstream& reply) = 0;
   virtual void SendHbMsgReply(MsgConnection* connection, bool success, int32_t error,
                               std::stringstream& reply) = 0;
};

// One call of a datastore service, for the tests.
struct DatastoreServiceCall {
   std::string path;
   std::string service;
   std::vector<std::string> arguments;
};

class DatastoreServiceRecorder {
public:
   virtual ~DatastoreServiceRecorder() = default;
   virtual void Record(const DatastoreServiceCall& call) = 0;
   // The answer of a service with a result in place of its own; none: its own.
   virtual std::optional<int32_t> Answer(const DatastoreServiceCall&) { return std::nullopt; }
};

// The times of a datastore's lock, I/O and heartbeat checks in microseconds,
// read when the datastore is created.
struct DatastoreTimes {
   // "ovo.datastoreAcquireRetryTime": after a failed or unneeded attempt.
   int64_t acquireRetryTime = 30000000;
   // "ovo.ioRetryTime": after an I/O error before acquiring or reading again.
   int64_t ioRetryTime = 60000000;
   // "ovo.datastoreLockVerifyTime".
   int64_t lockVerifyTime = 30000000;
   // "ovo.datastoreLockIOTimeout" and "ovo.lodexDatastoreLockIOTimeout".
   int64_t lockIoTimeout = 10000000;
   int64_t lodexLockIoTimeout = 40000000;
   // "ovo.lodexMetadataRetryDelay".
   int64_t lodexMetadataRetryDelay = 10000000;
   // "ovo.datastoreHeartbeatCheckInterval" and "ovo.forceHBCheckSlaveConnectTime".
   int64_t heartbeatCheckInterval = 10000000;
   int64_t forceHbCheckSlaveConnectTime = 60000000;
   // "powerOnListCheckInterval".
   int64_t powerOnListCheckInterval = 15000000;

   static DatastoreTimes Read();
};

// One datastore the cluster manager knows, named by its root path: its kind,
// its lock and protected list, the hosts through which the master reaches it,
// the slaves whose heartbeats are read on it and its power-off files.
//
// datastoreLock (rank 3) guards every member but the kind fields; it is never
// held across file I/O or a notification's dispatch. Work items copy what
// they need under it, do their I/O without it and take it again to apply the
// outcome. Operations marked "datastoreLock held" assert it; the others take
// it themselves.
class ClusterDatastore : public IOError, public Lattix::ObjectImpl {
public:
   // Protection records.
   // Defined in ClusterDatastoreRecords.h.
   class VmProtectionState;
   class VmProtectionChange;
   class LodexVmProtectionRec;
   class RemoteUpdate;
   class ProtectionCompletion;

   using DWProtectList = Cluster::DWProtectList;
   using PowerOffFileCallback = ClusterManager::PowerOffFileCallback;
   using ChangeBatch = std::vector<Lattix::Ref<VmProtectionChange>>;
   using CompletionList = std::vector<Lattix::Ref<ProtectionCompletion>>;
   // Heartbeat key (host id, or MAC on a cluster file system) -> timestamp.
   using HeartbeatTimestamps = std::map<std::string, int64_t>;

   // The open protected list of a locked datastore.
   class ProtectedListInfo : public Lattix::ObjectImpl {
   public:
      ProtectedListInfo();
      std::string path;
      // None on Lodex and for a list received from a slave.
      Lattix::Ref<ClusterFileIO::File> file;
      // VerifyAllVms has run for this list.
      bool allVmsVerified = false;
      int32_t ioCount = 0;
      // 1 while a protection request sent to the proxy slave is unanswered.
      int32_t remoteUpdateState = 0;
      int64_t ioStartTime = 0;
      // Index = slot of the file; null = free.
      std::vector<Lattix::Ref<VmProtectionState>> slots;
      std::unordered_map<std::string, int32_t> pathToIndex;
      // Maintained while reported (change tracking) is set; handed over by
      // the lock-state update.
      std::set<std::string> protectedChangeSet;
      std::set<std::string> unprotectedChangeSet;
      std::set<std::string> requestedProtectSet;
      std::set<std::string> requestedUnprotectSet;
      // Change tracking: the protected VMs went to the inventory.
      bool reported = false;
      // The changes of the one outstanding request to the proxy slave, in
      // the order of the message.
      std::list<Lattix::Ref<RemoteUpdate>> remoteUpdateList;
      // Reconciliation passes.
      uint64_t generation = 0;
      int64_t protectionListVersion = 0;
      // The read found damaged slots: the next reconciliation of a complete
      // list takes it whatever the versions say, and only that clears this.
      bool forceReconcile = false;
      // The slots read as damaged whose blocks are still so on disk: every
      // read of the file forces reconciliation until they are freed. On a
      // list read through a slave, every free slot of its reply.
      std::set<int32_t> damagedSlots;
      // Set by the first release of the datastore.
      bool releasing = false;

   protected:
      ~ProtectedListInfo() override;
   };

   // A host through which the datastore is reached; slave null: this host.
   class RemoteMountHost : public Lattix::ObjectImpl {
   public:
      RemoteMountHost(const Lattix::Ref<ClusterSlave>& slave, bool accessible);
      Lattix::Ref<ClusterSlave> slave;
      int64_t ioFailTime = 0;
      int32_t ioError = 0;
      bool hbCheckInProgress = false;
      bool accessible;

   protected:
      ~RemoteMountHost() override;
   };

   // A slave whose heartbeats are read here.
   class HeartbeatSlave : public Lattix::ObjectImpl {
   public:
      explicit HeartbeatSlave(const Lattix::Ref<ClusterSlave>& slave);
      Lattix::Ref<ClusterSlave> slave;
      std::unordered_set<std::string> macs;
      // The last heartbeat timestamp read; 0 = none yet.
      int64_t lastTimestamp = 0;
      // The file time of the last power-on list accepted; 0 at first.
      int64_t powerOnListModTime = 0;
      int64_t lastPowerOnListCheck = 0;

   protected:
      ~HeartbeatSlave() override;
   };

   // One queued power-off file creation.
   class CreatePowerOffFileOp : public Lattix::ObjectImpl {
   public:
      CreatePowerOffFileOp(const std::string& vmPath, const PowerOffFileCallback& callback)
         : vmPath(vmPath), callback(callback)
      {
      }
      const std::string vmPath;
      int64_t startTime = 0;
      bool started = false;
      // Set by whoever reports the outcome first.
      std::atomic<bool> completed{false};
      const PowerOffFileCallback callback;

   protected:
      ~CreatePowerOffFileOp() override = default;
   };

   // A power-on list file as read: status 0 read, 1 unchanged, 2 not read.
   struct PowerOnListRead {
      int32_t status = 2;
      int32_t error = 0;
      bool isolated = false;
      std::set<std::string> vms;
      int64_t version = 0;
      // The file's modification time, seconds.
      int64_t modTime = 0;
   };

   // Takes the host state changes for a Lodex datastore. The notification
   // registry keeps its listeners, so it keeps this one and not the datastore.
   class HostStateListener;

   // dsType: 1 and 2 network file datastores, 3 cluster file system, 4 Lodex;
   // lodexDsType: 0 not yet known, 1 invalid, 2 local, 3 remote Lodex.
   ClusterDatastore(const std::string& path, int32_t dsType, const std::string& kelpdMoId, int32_t lodexDsType);
   ClusterDatastore(const ClusterDatastore&) = delete;
   ClusterDatastore& operator=(const ClusterDatastore&) = delete;

   // Test seams (see the top of this file); null restores the defaults.
   static void SetManager(DatastoreManager* manager);
   static void SetServiceRecorder(DatastoreServiceRecorder* recorder);

   const std::string& GetPath() const { return path_; }
   int32_t GetType() const { return dsType_; }
   int32_t GetLodexType() const { return lodexDsType_.load(); }
   std::string GetKelpdMoId();
   YoxMutex* GetDatastoreLock() const { return datastoreLock_.Get(); }
   const DatastoreTimes& GetTimes() const { return times_; }

   bool IsMountedLocally();
   bool IsAccessibleLocally();
   int32_t GetMountHostCount();
   bool IsMountHost(const std::string& hostId);

   // The cluster manager's datastore generation when the datastore was last
   // added or confirmed; its main loop's own.
   uint64_t GetGeneration() const { return generation_; }
   void SetGeneration(uint64_t generation) { generation_ = generation; }
   int64_t GetLastAcquireTryTime();
   void SetLastAcquireTryTime(int64_t time);

   // Kind.
   bool IsLodexDatastore();
   // The background determination of the Lodex access kind.
   void SetLodexDsType();
   void RecheckLodexProtection();
   // datastoreLock held.
   void ClearLodexRetryWait();
   bool IsInLodexRetryWait(const std::string& vm);
   bool IsRecheckProtectionSet() const { return recheckProtection_.load(); }

   // Directory and I/O bookkeeping. GetOvoDirectory runs on an I/O thread.
   int32_t GetOvoDirectory(bool create, std::string& dir);
   void ForgetOvoDirectory();
   // datastoreLock held; mountHost null: local I/O.
   void RecordIoResult(int32_t err, RemoteMountHost* mountHost);
   void BeginIo();
   bool HasIoInProgress();
   void EndRemoteUpdate();
   std::string GetIoFailSlave();
   std::string GetIoSuccessSlave();

   // Lock state.
   using LockStateCallback = ClusterManager::LockStateCallback;
   void CheckIfLocked(const LockStateCallback& callback);
   void ReportLockState(int32_t status, int32_t err);
   bool IsLocked();
   bool IsAcquiring();

   // Message parsing: false (logged, the peer closed) when the stream failed.
   static bool CheckStream(std::istream& stream, MsgConnection* peer, const char* field);

   // Remote acquisition and protection, on a slave for its master.
   // onlyIfProtectedList: the request's flag, kept for the acquisition.
   int32_t BeginRemoteAcquire(int32_t instanceId, bool onlyIfProtectedList, bool retry, MsgConnection* peer,
                              std::string& path);
   int32_t SendProtectedListToMaster();
   bool BeginRemoteProtectionChange(MsgConnection* peer, const std::shared_ptr<std::istream>& stream);
   void SendDatastoreReleasedMsg(MsgConnection* peer);
   // The type 20 payload of a protected list.
   static std::vector<char> BuildProtectedListPayload(const std::string& path, const ProtectedListInfo& list);
   // The type 18 payload; a path over 512 bytes is refused (false).
   static bool BuildReleasedPayload(int32_t instanceId, const std::string& path, std::vector<char>& out);

   // Hand-over to the cluster manager (master).
   void GetProtectedVms(std::vector<InventoryVm>& vms, std::set<std::string>& protect,
                        std::set<std::string>& unprotect);
   // datastoreLock held.
   void MergeDwProtectList(const Lattix::Ref<DWProtectList>& list);
   void TakeDwProtectList(Lattix::Ref<DWProtectList>& list);

   // Heartbeat slaves.
   void CollectDueHeartbeatSlavesLocked(std::vector<Lattix::Ref<HeartbeatSlave>>& list);
   void CollectDueHeartbeatSlaves(std::vector<Lattix::Ref<HeartbeatSlave>>& list);
   void StopAllHeartbeatChecks();

   // Lodex metadata clean-up, an I/O work item.
   void CleanupLodexMetadata();

   // Power-off files.
   static int32_t GetPowerOffFilePath(const std::string& vmPath, std::string& path);
   void CheckIfPowerOffFileExists(const std::string& vmPath, const PowerOffFileCallback& callback);
   void RemovePowerOffFile(const std::string& vmPath);
   // datastoreLock held.
   void SchedulePowerOffFileThread();
   void RemovePendingPowerOffFiles();
   bool RemovePowerOffFileNow(const std::string& vmPath);
   // datastoreLock held.
   void CheckPowerOffFileTimeout();
   size_t GetPendingPowerOffFileCount();

   // Services: what the cluster manager calls.
   void AddMountHost(const Lattix::Ref<ClusterSlave>& slave, bool accessible);
   int32_t CancelPowerOffFileStatus(const std::string& vmPath);
   // The step of a host that is not master, every "ovo.datastoreCheckTime".
   void CheckLockAsSlave();
   // The master's heartbeat check, every main-loop pass; now: monotonic µs.
   void CheckSlaveHeartbeats(int64_t now);
   void CreatePowerOffFile(const std::string& vmPath, const PowerOffFileCallback& callback);
   // This datastore's block of the state dump, under datastoreLock; prefix:
   // the caller's indentation.
   void Dump(const Notifications::DumpStateChange& record, const std::string& prefix);
   // The host through which the datastore is reached (ChooseMountHost, busy
   // hosts not avoided): a slave's host id, or the local-host key.
   bool GetAccessHostId(std::string& hostId);
   bool GetLockHolderHost(std::string& hostId);
   // connection: the one the released message came on.
   void ProcessDatastoreReleased(int32_t instanceId, MsgConnection* connection);
   // A heartbeat-read request (type 24) on the slave, an I/O work item; the
   // stream stands behind the retry flag.
   void ProcessHeartbeatRead(MsgConnection* connection, std::istream& stream);
   void ProcessLostLockMsg(MsgConnection* connection, int32_t ioError);
   // The rest of a type 22 reply after its path.
   void ProcessProtectionChangeReply(MsgConnection* connection, std::istream& reply);
   // The rest of a type 25 reply after its path.
   void ProcessSlaveHeartbeatReadReply(MsgConnection* connection, bool success, int32_t code,
                                       std::istream& stream);
   // The change carries the VM's path and the attribute updates of its state change.
   void QueueVmProtectionChange(const Lattix::Ref<VmProtectionChange>& change);
   // The cluster manager removes the datastore or resets all datastores.
   void ReleaseForRemoval();
   // The slave's host id out of the mount hosts; whether it was one. Losing
   // the proxy slave releases the datastore.
   bool RemoveMountHost(const Lattix::Ref<ClusterSlave>& slave);
   // mountHost empty: this host.
   void SetAccessibility(const std::string& mountHost, bool accessible);
   void SetMountedLocally(bool mounted, bool accessible);
   void SetProtectList(const Lattix::Ref<DWProtectList>& list, bool skipUnprotecting);
   // list null: none came with the reply. The result code the reply settled on.
   int32_t SlaveDatastoreAcquireComplete(MsgConnection* connection, int32_t resultCode, int32_t detailCode,
                                         const std::string& path, const Lattix::Ref<ProtectedListInfo>& list);
   // The number of slaves now watched here.
   int32_t StartSlaveHeartbeatCheck(const Lattix::Ref<ClusterSlave>& slave);
   // False when no slave is left to watch here.
   bool StopSlaveHeartbeatCheck(const Lattix::Ref<ClusterSlave>& slave);
   // The master's per-datastore step; the sets (passed empty) take the list's
   // requested protect, requested unprotect, protected and unprotected changes.
   void UpdateLockState(std::set<std::string>& requestedProtect, std::set<std::string>& requestedUnprotect,
                        std::set<std::string>& protectedChanges, std::set<std::string>& unprotectedChanges);
   bool VerifyVmProtectionAttributes(const std::set<std::string>& vmIds, const std::optional<int64_t>& startTime,
                                     const std::optional<std::string>& preferredHost);

   // Protection state.
   // datastoreLock held: the change's version, flags plus kProtect; updates
   // (null: none) carry the attribute updates.
   void AddPendingProtect(const std::string& vmPath, uint64_t version, int32_t flags,
                          const VmProtectionChange* updates);
   // datastoreLock held.
   void QueueUnprotect(const std::string& vmPath, uint64_t version);
   // Compares every protected VM with the inventory; takes the lock for its last step.
   void VerifyAllVms();
   // The VM's slot, else the lowest free one, else a new one at the end.
   static int32_t GetProtectionIndex(ProtectedListInfo& list, const std::string& vmPath);
   // The new state of a protect: false when the change is refused (a path
   // over 512 bytes, a fault-domain id or preferred host over 128; it leaves
   // the pending changes); slot -1: nothing to write. A new VM's slot is
   // reserved at once (isNew).
   bool PrepareVmProtection(const VmProtectionChange& change, Lattix::Ref<VmProtectionState>& newState,
                            int32_t& slot, bool& changed, bool& isNew);
   // The VM's slot or -1.
   int32_t FindUnprotectIndex(const VmProtectionChange& change);
   // The Locked forms want datastoreLock held; the others take it.
   void FinishProtectLocked(const Lattix::Ref<VmProtectionChange>& change,
                            const Lattix::Ref<VmProtectionState>& newState, int32_t slot, bool changed);
   void FinishProtect(const Lattix::Ref<VmProtectionChange>& change, const Lattix::Ref<VmProtectionState>& newState,
                      int32_t slot, bool changed);
   void FinishUnprotectLocked(const Lattix::Ref<VmProtectionChange>& change, int32_t slot);
   void FinishUnprotect(const Lattix::Ref<VmProtectionChange>& change, int32_t slot);

   // Reconciliation with the management server's protect list; datastoreLock held.
   void ReconcileStoredProtectList();
   void ReconcileProtectList(const DWProtectList& list);
   void UnprotectMissingVms(int64_t version, bool clearIsProtected);

   // The update pass, an I/O work item whose ioCount the caller raised.
   void UpdateProtectedList();
   // True when every change of the batch is on disk.
   bool SyncProtectedList(const ChangeBatch& batch);
   // The damaged slots still free written as free ones, once a forced
   // reconciliation's changes are on disk.
   void FreeDamagedSlots(const Lattix::Ref<ProtectedListInfo>& list);
   bool SaveVmProtection(const Lattix::Ref<VmProtectionChange>& change, CompletionList& completions);
   bool SaveVmUnprotection(const Lattix::Ref<VmProtectionChange>& change, CompletionList& completions);
   // The list file's header with version and the slot count (nothing when the
   // version is the list's, unless countChanged); a failure sets the
   // datastore's release and is returned.
   int32_t WriteProtectedListHeader(int64_t version, bool countChanged = false);
   // fsync of the list's file; a failure is logged as releasing the datastore.
   int32_t SyncListFile(const Lattix::Ref<ProtectedListInfo>& list);

   // Remote protection updates (master: sending and the reply; slave: the request).
   // True when a request went to the proxy slave (the reply ends the pass).
   bool SendRemoteProtectionUpdates(const ChangeBatch& batch);
   // datastoreLock held.
   void AbortRemoteIO();
   // The type 21 text after the datastore path and I/O error flag of the
   // master's request: numRecords, the count and the records of the leading
   // updates (in order) whose text fits in room bytes. The number written.
   static size_t WriteProtectionChangeRecords(int32_t numRecords, const std::list<Lattix::Ref<RemoteUpdate>>& updates,
                                              size_t room, std::ostream& out);
   // The slave's I/O work item for a request that BeginRemoteProtectionChange
   // took while accepted was the list held for the master.
   void ApplyProtectionChangeRequest(MsgConnection* connection, const Lattix::Ref<ProtectedListInfo>& accepted,
                                     const std::shared_ptr<std::istream>& stream);

   // Lodex protection.
   void UpdateLodexProtection(const ChangeBatch& batch);
   // An I/O work item whose ioCount was raised; true on success.
   bool RescanLodexProtection();
   // The datastore's Lodex metadata into newList; true when the read failed.
   bool ReadLodexProtectionInfo(ProtectedListInfo& newList);

   // Power-off file creation: the I/O work item and its creation step.
   void ProcessPowerOffFileQueue();
   void CreatePowerOffFiles();

   // Lock life cycle.
   // datastoreLock held.
   void StartAcquire();
   // An I/O work item: acquires for this agent or, on a slave, for the master.
   void DoAcquireDatastore();
   // False: try once more (second set) in the same work item.
   bool AcquireLocal(bool second);
   void AcquireLodex();
   // datastoreLock held: releases the lock or stops a running acquisition;
   // notify: the peers hear of it.
   void Release(bool notify);
   // datastoreLock held.
   void EndIO();
   // datastoreLock held: false when the datastore was released at once.
   bool StartRemoteIO();
   // datastoreLock held.
   void EndProtectedListUpdate(bool success);
   // The lock check, an I/O work item.
   void DoVerifyLock();
   void VerifyLock();
   void VerifyLodexAccessible();
   // datastoreLock held, I/O outstanding.
   void CheckIOTimeout();
   // The protected-list file of list (its open file) into list: 0 read, 1
   // corrupt, 2 wrong format version, 3 I/O error (error holds the errno).
   int32_t ReadProtectedList(ProtectedListInfo& list, int32_t& error);

   // Mount hosts and proxy choice; datastoreLock held.
   Lattix::Ref<RemoteMountHost> FindMountHost(const std::string& hostId);
   bool ChooseMountHost(Lattix::Ref<RemoteMountHost>& out, bool avoidBusy);
   // The datastore's handler of host state changes (Lodex datastores only).
   bool OnLodexHostStateChange(const Notifications::Notification<Notifications::HostStateChange>& notification);

   // Acquiring through a slave (master); datastoreLock held.
   bool AcquireViaSlave(RemoteMountHost& host);

   // Heartbeat checks.
   // datastoreLock held.
   void SendHeartbeatReadRequest(RemoteMountHost& host);
   // The local check, an I/O work item.
   void DoCheckHeartbeats();
   // datastoreLock held: the key map's timestamps.
   void GetHeartbeatTimestamps(HeartbeatTimestamps& out);
   // The keys' new timestamps that differ go into changed; an errno value.
   int32_t ReadHeartbeats(const std::string& directory, const HeartbeatTimestamps& keys,
                          HeartbeatTimestamps& changed);
   // datastoreLock held.
   void ApplyHeartbeats(const HeartbeatTimestamps& changed);
   // A reply's changed keys, applied; false when the reply is abandoned.
   bool ParseHeartbeatReply(std::istream& stream);

   // Power-on lists.
   void ReadPowerOnListFile(const std::string& directory, const std::string& hostId, int64_t knownTime,
                            PowerOnListRead& out);
   // The slave's power-on section of a heartbeat-read reply; the number of
   // lists appended, -1 when the request is dropped.
   int32_t ReadPowerOnListsForMaster(const std::string& directory, MsgConnection* connection,
                                     std::istream& request, std::ostream& reply, bool& ok, int32_t& error);
   // The master's power-on section of a reply.
   bool ProcessPowerOnLists(std::istream& reply);
   // The due slaves' lists read here; the errno that ended the loop, else 0.
   int32_t ReadSlavePowerOnLists(const std::string& directory);

   // For the tests: the lock taken as held here (an acquisition's outcome).
   // proxy: the slave the master reaches the datastore through (null: none).
   void InstallProtectedListForTest(const Lattix::Ref<ProtectedListInfo>& list,
                                    const Lattix::Ref<ClusterSlave>& proxy = nullptr);
   // For the tests: the pending protection changes by VM path.
   std::map<std::string, Lattix::Ref<VmProtectionChange>> GetPendingChangesForTest();
   // For the tests: the open list (null: none); its fields under datastoreLock.
   Lattix::Ref<ProtectedListInfo> GetProtectedListForTest();

protected:
   ~ClusterDatastore() override;

private:
   static DatastoreManager* Manager();
   // IsLodexDatastore without its logging and type determination; safe under
   // datastoreLock.
   bool IsLodexQuiet();
   // Reports the call to the recorder when one is set; its answer, if any.
   std::optional<int32_t> Report(const char* service, std::vector<std::string> arguments = {});
   void CheckLockWork(const LockStateCallback& callback);
   void CheckPowerOffFileWork(const std::string& vmPath, const PowerOffFileCallback& callback);
   // Whether pending creations or removals are left; datastoreLock held.
   bool HasPowerOffFileWork();
   // Protection state: a refused change out of the pending changes.
   void DropRefusedChange(const VmProtectionChange& change);
   // datastoreLock held: a new VM's reserved slot given back after its write failed.
   void FreeReservedSlot(int32_t slot, const Lattix::Ref<VmProtectionState>& reserved);
   // One creation's file written and synced (its callback told); an errno value.
   int WritePowerOffFile(CreatePowerOffFileOp& op);
   // Lodex-metadata datastores and, with Vrek, remote Lodex ones read no heartbeats.
   bool IsExcludedFromHeartbeatChecks();

   // Lock life cycle.
   static int32_t CountProtectedVms(const ProtectedListInfo& list);
   // On the retry queue while the datastore has an I/O error; as file work.
   void QueueLockWork(const std::function<void()>& item);
   // Work on the protected-list file and the lock it holds runs one item at
   // a time, in the order queued: an item that starts while another runs
   // waits (off the queue's thread) and is queued again when that one ends.
   // Needs no lock; may be called with datastoreLock held.
   void QueueFileWork(bool retry, const std::function<void()>& item);
   struct FileWork {
      bool retry;
      std::function<void()> item;
   };
   // admitted: handed the turn by the item before it.
   void RunFileWork(const FileWork& work, bool admitted);
   // datastoreLock held: the turn to the next waiting item, or to none.
   void EndFileWork();
   // datastoreLock held: type 18 to proxySlave_ or to remotePeer_.
   void SendReleasedLocked(bool toSlave);
   // A local acquisition up to its finish: code and error, the list read
   // over its open file; false: try once more.
   bool OpenProtectedList(bool second, int32_t& code, int32_t& error, Lattix::Ref<ProtectedListInfo>& list);
   void FinishAcquire(int32_t code, int32_t error, const Lattix::Ref<ProtectedListInfo>& list);

   Lattix::Ref<YoxMutex> datastoreLock_;
   const DatastoreTimes times_;
   // datastoreLock
   std::string kelpdMoId_;
   const int32_t dsType_;
   std::atomic<int32_t> lodexDsType_;
   std::atomic<uint8_t> typeUpdating_{0};
   const std::string path_;
   // datastoreLock
   std::string ovoDirectory_;
   Lattix::Ref<ClusterSlave> proxySlave_;
   // On a slave: the master's connection while the lock is sought or held for it.
   Lattix::Ref<MsgConnection> remotePeer_;
   // This host's own entry is under the inventory's local-host key.
   std::unordered_map<std::string, Lattix::Ref<RemoteMountHost>> mountHosts_;
   bool mountedLocally_ = false;
   bool accessibleLocally_ = false;
   Lattix::Ref<ProtectedListInfo> protectedListInfo_;
   std::unordered_map<std::string, Lattix::Ref<VmProtectionChange>> pendingChanges_;
   std::unordered_map<std::string, Lattix::Ref<HeartbeatSlave>> heartbeatSlaves_;
   std::unordered_map<std::string, Lattix::Ref<HeartbeatSlave>> heartbeatSlavesByMac_;
   std::string ioFailSlave_;
   std::string ioSuccessSlave_;
   int64_t lastAcquireTryTime_ = 0;
   // Before it the lock is not verified again and outstanding I/O is not judged.
   int64_t nextVerifyTime_ = 0;
   bool acquiring_ = false;
   // A release is pending (deferred).
   bool releasing_ = false;
   // The datastore is to be let go; acquisition waits for a protect list.
   bool unlockRequested_ = false;
   // The current acquisition keeps the lock only with protected VMs.
   bool onlyIfProtectedList_ = false;
   // The next release also clears the retry times and the I/O error.
   bool resetOnRelease_ = false;
   bool noHostLogged_ = false;
   // A released message went to the master this host held the lock for.
   bool releaseReported_ = false;
   uint64_t generation_ = 0;
   Lattix::Ref<DWProtectList> protectList_;
   int32_t instanceId_ = 0;
   std::list<Lattix::Ref<CreatePowerOffFileOp>> pendingPowerOffFiles_;
   std::unordered_map<std::string, Lattix::Ref<CreatePowerOffFileOp>> powerOffFileOps_;
   bool powerOffFileThreadScheduled_ = false;
   std::list<std::string> powerOffFilesToRemove_;
   // Lodex protection must be read again.
   std::atomic<bool> recheckProtection_{false};
   std::unordered_set<std::string> lodexRetryWait_;
   // Before it a change marked kLodexRetry is not retried.
   int64_t lodexRetryTime_ = 0;
   // Lodex-metadata datastores: host id -> slave state.
   std::unordered_map<std::string, int32_t> lodexHostStates_;
   int64_t lastHbCheckTime_ = 0;
   bool localHbCheckInProgress_ = false;
   // Set while registered.
   Lattix::Ref<HostStateListener> hostStateListener_;
   // File work: one runs, the rest wait in order.
   bool fileWorkRunning_ = false;
   std::deque<FileWork> waitingFileWork_;
};

} // namespace Cluster
} // namespace Ivex
