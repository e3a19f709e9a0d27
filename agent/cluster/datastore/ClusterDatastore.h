#pragma once

// Seams for the tests:
//
// DatastoreManager: what a datastore asks of the cluster manager and, through
// it, of the inventory (I/O queues, this host's id, the fault domain, the
// agent directory, lock-state reports, Lodex kinds). ClusterDatastore::
// SetManager(m) replaces the process-wide cluster manager for every datastore
// until it is called again with null.
//
// DatastoreServiceRecorder: what the cluster manager asked of a datastore.
// While ClusterDatastore::SetServiceRecorder(r) is in force, every service
// under "Services" below reports one DatastoreServiceCall (datastore path,
// service name, its arguments as text) to r before doing its own work, and a
// service with a result answers with r->Answer(...) when that gives one (a
// bool service: non-zero is true). Arguments in the order of the call: host
// ids as they are (a null slave as ""), flags "1" or "0", numbers in decimal.
// StopProxyingThrough reports as "RemoveMountHost". A ready-made recorder:
// tests/agent/cluster/datastore/RecordingDatastoreServices.h.

#include <atomic>
#include <cstdint>
#include <functional>
#include <istream>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agent/cluster/ClusterInventory.h"
#include "agent/cluster/ClusterManager.h"
#include "agent/cluster/datastore/ClusterFileIO.h"
#include "agent/cluster/datastore/DWProtectList.h"
#include "agent/cluster/datastore/IOError.h"
#include "agent/cluster/msg/MsgConnection.h"
#include "common/YoxMutex.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

namespace Ivex {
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
   // The update merged into the current list.
   virtual void UpdateDwProtectList(DWProtectList& current, const DWProtectList& update) = 0;
   virtual void LogDwProtectList(const DWProtectList& list) = 0;
   virtual bool IsVrekEnabled() = 0;
   virtual int32_t GetLodexAccessKind(const std::string& path, int32_t dsType) = 0;
   virtual void SetLodexAccessKind(const std::string& path, int32_t kind) = 0;
   // Whether the inventory knows the datastore.
   virtual bool HasInventoryDatastore(const std::string& path) = 0;
   // The HA metadata entries (key, value) of a datastore; failures thrown.
   virtual void ReadLodexMetadata(const std::string& kelpdMoId,
                                  std::vector<std::pair<std::string, std::string>>& entries) = 0;
   // Removes the keys from the HA metadata; failures thrown.
   virtual void RemoveLodexMetadata(const std::string& kelpdMoId, const std::vector<std::string>& keys) = 0;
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

// One datastore the cluster manager knows, named by its root path: its kind,
// its lock and protected list, the hosts through which the master reaches it,
// the slaves whose heartbeats are read on it and its power-off files.
class ClusterDatastore : public IOError, public Lattix::ObjectImpl {
public:
   // Protection records.
   // Defined in ClusterDatastoreRecords.h.
   class VmProtectionState;
   class VmProtectionChange;
   class LodexVmProtectionRec;

   using DWProtectList = Cluster::DWProtectList;
   using PowerOffFileCallback = ClusterManager::PowerOffFileCallback;

   // The open protected list of a locked datastore.
   class ProtectedListInfo : public Lattix::ObjectImpl {
   public:
      ProtectedListInfo();
      std::string path;
      Lattix::Ref<ClusterFileIO::File> file;
      int32_t ioCount = 0;
      int32_t remoteUpdateState = 0;
      int64_t ioStartTime = 0;
      // Index = slot of the file; null = free.
      std::vector<Lattix::Ref<VmProtectionState>> slots;
      std::unordered_map<std::string, int32_t> pathToIndex;
      std::set<std::string> toProtect;
      std::set<std::string> toUnprotect;
      std::set<std::string> toVerify;
      std::set<std::string> toReconcile;
      bool reported = false;
      std::list<std::string> pendingRemovals;
      int64_t protectionListVersion = 0;
      int64_t lockVerifyTime = 0;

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
   int32_t BeginRemoteAcquire(int32_t instanceId, bool remote, bool retry, MsgConnection* peer, std::string& path);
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

   // Services. Until their procedures come they keep only what the cluster
   // manager reads back (mounted and accessible flags, mount hosts) and
   // otherwise do nothing; StartSlaveHeartbeatCheck answers 0.
   void AcquireViaSlave(const Lattix::Ref<ClusterSlave>& slave, bool retry);
   void AddMountHost(const Lattix::Ref<ClusterSlave>& slave, bool accessible);
   int32_t CancelPowerOffFileStatus(const std::string& vmPath);
   void CheckPeriodically();
   void CheckSlaveHeartbeats();
   void CheckSlaveHeartbeatsLocal();
   void CreatePendingPowerOffFile();
   void CreatePowerOffFile(const std::string& vmPath, const PowerOffFileCallback& callback);
   void DoAcquireDatastore();
   bool GetLockHolderHost(std::string& hostId);
   // A host of the Lodex cluster changed state.
   void HandleHostStateChange();
   // connection: the one the released message came on.
   void ProcessDatastoreReleased(int32_t instanceId, MsgConnection* connection);
   void ProcessHeartbeatRead(MsgConnection* connection, std::istream& stream);
   void ProcessLostLockMsg(MsgConnection* connection, int32_t ioError);
   void ProcessPowerOffFiles();
   void ProcessProtectionChange(MsgConnection* connection, const std::shared_ptr<std::istream>& stream);
   void ProcessProtectionChangeReply(MsgConnection* connection, std::istream& reply);
   void ProcessSlaveHeartbeatReadReply(MsgConnection* connection, bool success, int32_t code,
                                       std::istream& stream);
   void QueueVmProtectionChange(const Lattix::Ref<VmProtectionChange>& change);
   void ReadProtectedList();
   void ReadProtectedListFromLodex();
   void ReadSlavePowerOnLists();
   void ReleaseAndForgetMountHosts();
   void ReleaseDatastoreLocked();
   // The slave's host id out of the mount hosts; whether it was one.
   bool RemoveMountHost(const Lattix::Ref<ClusterSlave>& slave);
   bool StopProxyingThrough(const Lattix::Ref<ClusterSlave>& slave) { return RemoveMountHost(slave); }
   void SetAccessibility(const std::string& mountHost, bool accessible);
   void SetMountedLocally(bool mounted, bool accessible);
   void SetProtectList(const Lattix::Ref<DWProtectList>& list, bool skipUnprotecting);
   // list null: none came with the reply.
   void SlaveDatastoreAcquireComplete(MsgConnection* connection, int32_t resultCode, int32_t detailCode,
                                      const std::string& path, const Lattix::Ref<ProtectedListInfo>& list);
   int32_t StartSlaveHeartbeatCheck(const Lattix::Ref<ClusterSlave>& slave);
   bool StopSlaveHeartbeatCheck(const Lattix::Ref<ClusterSlave>& slave);
   void UpdateLockState(std::set<std::string>& protect, std::set<std::string>& unprotect,
                        std::set<std::string>& desireProtected, std::set<std::string>& notDesireProtected);
   bool VerifyVmProtectionAttributes(const std::set<std::string>& vmIds, const std::optional<int64_t>& startTime,
                                     const std::optional<std::string>& preferredHost);
   void VerifyRemoteLock();

   // For the tests: the lock taken as held here (an acquisition's outcome).
   void InstallProtectedListForTest(const Lattix::Ref<ProtectedListInfo>& list);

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

   Lattix::Ref<YoxMutex> datastoreLock_;
   // datastoreLock
   std::string kelpdMoId_;
   const int32_t dsType_;
   std::atomic<int32_t> lodexDsType_;
   std::atomic<uint8_t> typeUpdating_{0};
   const std::string path_;
   // datastoreLock
   std::string ovoDirectory_;
   Lattix::Ref<ClusterSlave> proxySlave_;
   Lattix::Ref<MsgConnection> remotePeer_;
   std::unordered_map<std::string, Lattix::Ref<RemoteMountHost>> mountHosts_;
   // Stands for local I/O in RecordIoResult.
   Lattix::Ref<RemoteMountHost> localMountHost_;
   bool mountedLocally_ = false;
   bool accessibleLocally_ = false;
   Lattix::Ref<ProtectedListInfo> protectedListInfo_;
   std::unordered_map<std::string, Lattix::Ref<VmProtectionChange>> pendingChanges_;
   std::unordered_map<std::string, Lattix::Ref<HeartbeatSlave>> heartbeatSlaves_;
   std::unordered_map<std::string, Lattix::Ref<HeartbeatSlave>> heartbeatSlavesByMac_;
   std::string ioFailSlave_;
   std::string ioSuccessSlave_;
   int64_t lastAcquireTryTime_ = 0;
   bool remoteAcquire_ = false;
   bool acquiring_ = false;
   bool releasing_ = false;
   uint64_t generation_ = 0;
   Lattix::Ref<DWProtectList> protectList_;
   int32_t instanceId_ = 0;
   std::list<Lattix::Ref<CreatePowerOffFileOp>> pendingPowerOffFiles_;
   std::unordered_map<std::string, Lattix::Ref<CreatePowerOffFileOp>> powerOffFileOps_;
   bool powerOffFileThreadScheduled_ = false;
   std::list<std::string> powerOffFilesToRemove_;
   std::atomic<bool> recheckProtection_{false};
   std::unordered_set<std::string> lodexRetryWait_;
   // Set while registered.
   Lattix::Ref<HostStateListener> hostStateListener_;
};

} // namespace Cluster
} // namespace Ivex
