#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "agent/cluster/BadIPMap.h"
#include "agent/cluster/ClusterHostList.h"
#include "agent/cluster/ClusterInventory.h"
#include "agent/cluster/ClusterIsolation.h"
#include "agent/interfaces/ClusterManager.h"
#include "agent/cluster/ClusterMasterHost.h"
#include "agent/cluster/ClusterNotifications.h"
#include "agent/interfaces/MasterConnection.h"
#include "agent/cluster/MasterRole.h"
#include "agent/cluster/PeerMessageHandlers.h"
#include "agent/cluster/RemoteHost.h"
#include "agent/cluster/TemporalObjectCache.h"
#include "agent/cluster/VmMetadataUtils.h"
#include "agent/cluster/datastore/ClusterDatastore.h"
#include "agent/cluster/datastore/DWProtectList.h"
#include "agent/cluster/datastore/HBDatastore.h"
#include "agent/cluster/election/ClusterElection.h"
#include "agent/cluster/election/ElectionDatagram.h"
#include "agent/cluster/election/ElectionManager.h"
#include "agent/cluster/msg/MsgLib.h"
#include "agent/cluster/persistence/ClusterPersistence.h"
#include "agent/cluster/ping/ClusterPing.h"
#include "agent/common/HeapRelease.h"
#include "agent/common/WorkQueue.h"
#include "agent/notifications/DsStateChange.h"
#include "agent/notifications/Notification.h"
#include "agent/notifications/VmStateChange.h"
#include "common/YoxMutex.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/main/Writer.h"

namespace Ivex {
namespace Cluster {

class SlaveRegistry;

// The configuration values the cluster manager reads at initialisation; times
// in microseconds unless named otherwise.
struct ClusterManagerSettings {
   int32_t tcpPort = 8182;
   // Those of the slave records and the registry, "ovo.hostTimeout" among them.
   SlaveLivenessSettings liveness;
   int64_t datastoreHeartbeatCheckInterval = 10000000;
   int32_t masterConnectTimeoutMs = 90000;
   int32_t clusterPollIntervalMs = 1000;
   int64_t datastoreCheckTime = 5000000;
   int64_t hbDatastoreCleanupInterval = 3600000000LL;
   int32_t testPingSize = 0;
   int32_t testPingsToSend = 0;
   bool useSsl = true;
   int32_t startupTimeout = 5;
   int32_t startupDelay = 5;
   int32_t electionTimeout = 10;
   int32_t electionMsgFrequency = 1000000;
   int32_t electionDebugLevel = 0;
   int32_t electionPort = 8182;
   // The election's per-address throttle of its datagram error lines: at most
   // this many per burst, then one per interval (microseconds).
   int32_t ipErrorLogThrottleLevel = 5;
   int64_t ipErrorLogInterval = 60000000;
   // "ovo.maxNotificationProcessingTimeMS": the main loop's budget per pass
   // for the datastore notifications.
   int64_t maxNotificationProcessingTime = 250000;

   static ClusterManagerSettings Read();
   // "ovo.icmpPingTimeout", "ovo.deadIcmpPingInterval", "ovo.stateLogInterval".
   void RefreshSettings() { liveness.Refresh(); }
};

// The neighbours the cluster manager works with; a null one is replaced by its
// do-nothing form, the master role by the manager's own slave registry.
struct ClusterManagerParts {
   ClusterInventory* inventory = nullptr;
   MasterRole* masterRole = nullptr;
   PeerMessageHandlers* messageHandlers = nullptr;
   // The election's sockets; empty: the kernel's.
   std::function<std::unique_ptr<ElectionDatagram>()> electionDatagram;
   // This agent's build number, carried by the election messages.
   int64_t build = 0;
   // The port the members are connected to; empty: "ovo.tcpPort", which they
   // share. Tests whose peers listen beside the agent in one process name theirs.
   std::function<int32_t()> peerPort;
};

// The agent's master/slave core: the peer listener, the election it follows,
// the main loop that runs the role, the slave side's connection to its master
// and the dispatch of the peer messages.
class ClusterManagerImpl : public ClusterManager,
                           public Lattix::ObjectImpl,
                           public ElectionManager,
                           public Notifications::NotificationHandler<Notifications::DsStateChange>,
                           public Notifications::NotificationHandler<Notifications::VmStateChange>,
                           public Notifications::NotificationHandler<Notifications::DumpStateChange>,
                           public Notifications::NotificationHandler<Notifications::HostAgentCnxChange>,
                           public Notifications::NotificationHandler<Notifications::ClusterConfigChange> {
public:
   // A received protection-change request, read by the datastore that takes it.
   class MsgStream : public Lattix::ObjectImpl {
   public:
      MsgStream(MsgConnection* connection, const std::string& text) : connection(connection), stream(text) {}
      Lattix::Ref<MsgConnection> connection;
      std::stringstream stream;
   };

   // A datastore or a VM notification waiting for the main loop; the other is null.
   class DsVmNotification : public Lattix::ObjectImpl {
   public:
      explicit DsVmNotification(const Lattix::Ref<Notifications::Notification<Notifications::DsStateChange>>& ds)
         : dsNotification(ds)
      {
      }
      explicit DsVmNotification(const Lattix::Ref<Notifications::Notification<Notifications::VmStateChange>>& vm)
         : vmNotification(vm)
      {
      }
      Lattix::Ref<Notifications::Notification<Notifications::DsStateChange>> dsNotification;
      Lattix::Ref<Notifications::Notification<Notifications::VmStateChange>> vmNotification;
   };

   // A datastore's lock-state change waiting for the master's protection step;
   // for state 3 the VMs of its protected list and those with a pending change.
   // The datastore is looked up by the protection step (null when gone).
   class DatastoreLockChange : public Lattix::ObjectImpl {
   public:
      DatastoreLockChange(const std::string& path, int32_t lockState, const std::set<std::string>& protectedVms,
                          const std::set<std::string>& pendingVms)
         : path(path), lockState(lockState), protectedVms(protectedVms), pendingVms(pendingVms)
      {
      }
      std::string path;
      Lattix::Ref<ClusterDatastore> datastore;
      int32_t lockState;
      std::set<std::string> protectedVms;
      std::set<std::string> pendingVms;
   };

   // A partitioned slave's power-on list as read from its datastore.
   class SlavePowerOnListChange : public PartitionedHostStateChange {
   public:
      Lattix::Ref<ClusterSlave> slave;
   };

   explicit ClusterManagerImpl(const ClusterManagerParts& parts = ClusterManagerParts());
   ClusterManagerImpl(const ClusterManagerImpl&) = delete;
   ClusterManagerImpl& operator=(const ClusterManagerImpl&) = delete;

   void Init();
   void Start() override;
   // Ends the main loop and the election, closes the listener and the peer
   // connections it holds and drops the ping service; no callback reaches a
   // neighbour once it returns. For an orderly teardown (the agent itself
   // never stops its cluster manager); a second call does nothing.
   void Stop();
   void Listen();

   // ClusterManager
   void SetHostId(const std::string& hostId) override;
   void GetHostId(std::string& out) override;
   std::string GetFaultDomainId() override;
   void CopyHostList(Lattix::Ref<Ivex::HostList>& out) override;
   int64_t GetHostListVersion() override;
   void GetMaster(Lattix::Ref<MasterConnection>& out) override;
   void GetSlaves(std::map<std::string, Lattix::Ref<RemoteHost>>& out) override;
   bool FindSlave(const std::string& hostId, Lattix::Ref<RemoteHost>& out) override;
   void GetHeartbeatDatastoreCounts(int32_t& total, int32_t& usable) override;
   void GetIsolationAddresses(std::set<std::string>& out) override;
   bool IsIsolated() override { return isolated_.load(); }
   bool AreAllHostsConnected() override { return masterRole_->AreAllHostsConnected(); }
   bool HasUnhealthySlaves() override { return masterRole_->HasUnhealthySlaves(); }
   int64_t GetDatastoreHeartbeatCheckInterval() override { return settings_.datastoreHeartbeatCheckInterval; }
   bool HasLiveSlaves() override { return hasLiveSlaves_.load(); }
   void SetMasterEligible(bool eligible) override;
   void ForceMaster() override;
   void GetLocalZukNics(std::vector<std::string>& zuknics) override;
   int32_t GetFailoverTestMode() override { return failoverTestMode_.load(); }
   void SetFailoverTestMode(int32_t mode) override { failoverTestMode_.store(mode); }
   void SetHostList(const Lattix::Ref<Ivex::HostList>& list) override;
   void GetHostMap(ClusterHostList::HostMap& out) override;
   bool GetHostInfo(const std::string& hostId, Lattix::Ref<Ivex::HostInfo>& out) override;
   void SetClusterConfig(const Lattix::Ref<Ivex::ConfigInfoEx>& config) override;
   void GetClusterConfig(Lattix::Ref<Ivex::ConfigInfoEx>& out) override;
   void SetVmMetadata(const Lattix::Ref<Ivex::VirtualMachineMetadata>& metadata, bool skipUnprotectingVMs) override;

   // ElectionManager
   void ElectionChange(int64_t electionId, int32_t state, const ElectionMsgRecord* master) override;
   void ClearIsolation() override;
   int32_t GetPeerPort() override;
   bool ConnectToMaster(const std::string& address, int32_t tcpPort, int64_t electionId,
                        const std::string& hostId, ElectionMsgRecord& master) override;
   bool IsIPBad(const std::string& address, int32_t& reason) override { return badIpMap_.IsIPBad(address, reason); }
   void ClearIPUnreachable(const std::string& address) override { badIpMap_.ClearIPUnreachable(address); }
   void MarkIPUnreachable(const std::string& address) override { badIpMap_.MarkIPUnreachable(address); }
   bool VerifyMaster(const ElectionMsgRecord& master) override;
   bool VerifyCandidacy(const ElectionMsgRecord& candidacy) override;
   bool IsVerificationUnsettled(const ElectionMsgRecord& claim) override;
   int32_t GetLocalAccessibleDatastoreCount() override { return localAccessibleDatastoreCount_.load(); }

   // The election's changes, queued for the main loop; any thread.
   void QueueElectionChange(int64_t electionId, int32_t state, const Lattix::Ref<MasterConnection>& master);

   // Bad-IP map and peer verification.
   void MarkIPInvalidCredentials(const std::string& address) { badIpMap_.MarkIPInvalidCredentials(address); }
   void ClearIPInvalidCredentials(const std::string& address) { badIpMap_.ClearIPInvalidCredentials(address); }
   bool VerifyPeer(MsgConnection* connection) override;
   void OnAcceptConnection(MsgLib::Acceptor* acceptor, MsgConnection* connection, DeadCnxCallback& deadCnxCallback);
   void UpdateSslThumbprints(const Plexo::DataArray<Ivex::HostInfo>* newHosts, const ClusterHostList* oldList);
   void OnHostListChanged(const Lattix::Ref<ClusterHostList>& oldList, const Lattix::Ref<ClusterHostList>& newList);

   // Peer messages.
   void ReadComplete(MsgConnection* connection, MsgLib::Msg* message);
   void SendFailedAcquire(MsgConnection* connection, const std::string& path, int32_t resultCode,
                          int32_t detailCode);
   void SendReply(MsgConnection* connection, bool success, int32_t code1, int32_t code2,
                  std::stringstream& reply);
   void SendHbMsgReply(MsgConnection* connection, bool success, int32_t code, std::stringstream& reply);
   void SendTestPing(MsgConnection* connection, int64_t start, int32_t sequence);
   void HandleProtectionChangeRequest(MsgConnection* connection, const std::string& text);

   // The inventory the datastores ask through.
   ClusterInventory* GetInventory() const { return inventory_; }
   // The datastore table. FindDatastore: clusterLock held or the main-loop thread.
   ClusterDatastore* FindDatastore(const std::string& path);
   bool GetDatastore(const std::string& path, Lattix::Ref<ClusterDatastore>& out);

   void GetHostList(Lattix::Ref<ClusterHostList>& out);
   void GetLocalZukNicsLocked(std::vector<std::string>& zuknics);
   void QueueRetryIo(bool retry, const std::string& description, const std::function<void()>& item);
   // Posts the item to the pool's long-task queue, through the callback gate.
   void RunLongTask(const std::function<void()>& item);
   void PublishCompleteClusterState();
   void PublishMembershipChange(const Lattix::Ref<Plexo::DataArray<Ivex::HostInfo>>& hosts);
   // The ping-reply handler of every pinger this manager creates.
   void PingReply(HostPinger* pinger, const std::string& name);
   // The periodic state line, every "ovo.stateLogInterval"; main-loop thread.
   void LogClusterState(const std::string& ownHostId, const ClusterHostList& hostList);

   // Notifications.
   // Queued for the main loop.
   void Handle(const Notifications::Notification<Notifications::DsStateChange>* notification) override;
   void Handle(const Notifications::Notification<Notifications::VmStateChange>* notification) override;
   void Handle(const Notifications::Notification<Notifications::DumpStateChange>* notification) override;
   void Handle(const Notifications::Notification<Notifications::HostAgentCnxChange>* notification) override;
   void DumpClusterManager(Lattix::Writer* writer, const std::string& indent, int32_t reason);

   // For the tests.
   YoxMutex* GetClusterLock() const { return clusterLock_.Get(); }
   YoxMutex* GetHostlistLock() const { return hostlistLock_.Get(); }
   ClusterElection* GetElection() const { return election_.Get(); }
   const ClusterManagerSettings& GetSettings() const { return settings_; }
   int32_t GetElectionState();
   int64_t GetElectionId();
   bool IsConfirmedByMaster() const { return confirmedByMaster_.load(); }
   int32_t GetSlaveMasterTimeDiff();
   // The slave records queued for the main loop and registered.
   size_t GetSlaveRecordCount();
   // The main loop's step outside Master and Candidate: every slave record
   // goes, and the connections it held are handed back to be closed.
   void TakeAllSlaves(std::vector<Lattix::Ref<MsgConnection>>& toClose);
   // The port the listener is bound to; 0 without a listener.
   int GetListenPort();
   bool IsMainLoopThread() const
   {
      return std::this_thread::get_id() == mainLoopThreadId_.load(std::memory_order_relaxed);
   }

   static const char* ElectionStateName(int32_t state);
   static int32_t ToClusterState(int32_t electionState);

protected:
   ~ClusterManagerImpl() override;

private:
   // The slave registry's view of this manager.
   class MasterHost;

   struct ElectionChangeEntry {
      int64_t electionId;
      int32_t state;
      Lattix::Ref<MasterConnection> master;
   };

   void RegisterListeners();
   // The transport's callbacks pass through a gate that Stop closes, waiting
   // for those in flight, so no neighbour is called once Stop returns.
   bool EnterCallback();
   void LeaveCallback();
   // False when it was closed already.
   bool CloseCallbackGate();
   // Runs the callback unless the gate is closed.
   template <class Callback>
   void RunGated(const Callback& callback)
   {
      if (!EnterCallback()) {
         return;
      }
      struct Leave {
         ClusterManagerImpl* manager;
         ~Leave() { manager->LeaveCallback(); }
      } leave{this};
      callback();
   }
   // A work item that runs the item through the gate.
   std::function<void()> Gated(const std::function<void()>& item);
   void AcceptConnection(MsgConnection* connection, DeadCnxCallback& deadCnxCallback);
   void DeadSlaveCnx(MsgConnection* connection);
   void DeadMasterCnx();
   bool ConnectToMasterOnPool(const std::string& address, int32_t tcpPort, int64_t electionId,
                              const std::string& masterHostId, ElectionMsgRecord& master);
   void MainLoop();
   void RunPass(Lattix::Ref<ClusterHostList>& lastHostList, bool& wasMaster, bool& wasSlave);
   void ProcessElectionState(std::vector<Lattix::Ref<MsgConnection>>& toClose);
   void TakeElectionChange();
   // Slave, confirmed by the master, and not yet reported so; clusterLock held.
   bool IsConfirmUnreported();
   void ReportState();
   Notifications::CompleteClusterState BuildCompleteClusterState();

   // Messages of the master to its slave: only on the master connection.
   bool IsFromMaster(MsgConnection* connection, int32_t type);
   void AdmitSlave(MsgConnection* connection, MsgLib::Msg* message);
   void HandleTimestamp(MsgConnection* connection, MsgLib::Msg* message);
   void HandlePing(MsgConnection* connection, MsgLib::Msg* message);
   void HandlePingReply(MsgConnection* connection, MsgLib::Msg* message);
   bool CheckLength(MsgLib::Msg* message, bool exact, int32_t payloadLength, const char* format, bool error);

   // The datastores, on the main-loop thread.
   bool DsVmNotificationsPending();
   void ProcessDsVmNotifications(const std::string& ownHostId);
   void ProcessDsNotification(const Notifications::Notification<Notifications::DsStateChange>& notification,
                              const std::string& ownHostId);
   void AddDatastore(const Notifications::DsStateChange& change, const std::string& ownHostId);
   void RemoveDatastore(const Notifications::DsStateChange& change, const std::string& ownHostId);
   // True when this host's accessibility changed.
   bool ChangeAccessibility(const Notifications::DsStateChange& change);
   void RecheckLodexProtection(const Notifications::DsStateChange& change);
   // The Live slave record of host; false, logged, when there is none.
   bool FindLiveSlave(const std::string& host, const std::string& path, Lattix::Ref<ClusterSlave>& out);
   ClusterDatastore* InsertDatastore(const Notifications::DsStateChange& change, bool local);
   void AddToLocalAccessibleCount(int32_t change);
   // clusterLock held.
   void DeleteDatastore(ClusterDatastore* datastore);
   void RemoveDatastoreIfUnused(ClusterDatastore* datastore);
   void ResetDatastores();
   bool SendQuietly(MsgConnection* connection, const Lattix::Ref<MsgLib::Msg>& message);

   ClusterManagerSettings settings_;
   ClusterInventory* inventory_;
   PeerMessageHandlers* messageHandlers_;
   ClusterManagerParts parts_;
   NullClusterInventory nullInventory_;
   NullPeerMessageHandlers nullMessageHandlers_;

   // Locks, in the order of their creation.
   Lattix::Ref<YoxMutex> changeListLock_;
   Lattix::Ref<YoxMutex> hostlistLock_;
   Lattix::Ref<YoxMutex> listenLock_;
   Lattix::Ref<YoxMutex> clusterLock_;
   Lattix::Ref<YoxMutex> kvStoreLock_;
   Lattix::Ref<YoxMutex> kvQuorumStoreLock_;

   std::unique_ptr<MasterHost> masterHost_;
   // Without a master role among the parts: the registry of this manager.
   std::unique_ptr<SlaveRegistry> slaveRegistry_;
   MasterRole* masterRole_;

   // hostlistLock and hostIdLock_ to write; either to read. hostIdLock_ is taken
   // alone, so the id can be read under any lock (a datastore's, in particular).
   std::mutex hostIdLock_;
   std::string hostId_;
   Lattix::Ref<ClusterHostList> hostList_;

   // clusterLock
   Lattix::Ref<ClusterElection> election_;
   int64_t electionId_ = 0;
   int32_t electionState_ = ELECTION_UNINITIALIZED;
   std::deque<ElectionChangeEntry> electionChanges_;
   Lattix::Ref<MasterConnection> master_;
   // The connection the last ConnectToMaster opened, and its record until the
   // election's change to Slave takes it.
   Lattix::Ref<MsgConnection> masterConnection_;
   Lattix::Ref<MasterConnection> connectedMaster_;
   int32_t slaveMasterTimeDiff_ = 0;
   std::set<std::string> isolationAddresses_;
   int32_t hbDatastoreCount_ = 0;
   int32_t usableHbDatastoreCount_ = 0;
   bool stopping_ = false;
   // Changed on the main-loop thread only, under clusterLock.
   std::unordered_map<std::string, Lattix::Ref<ClusterDatastore>> datastores_;

   // changeListLock
   std::list<Lattix::Ref<DsVmNotification>> dsVmNotifications_;
   bool dsVmNotificationsPending_ = false;

   // The main loop's; read by the election on other threads.
   std::atomic<int32_t> localAccessibleDatastoreCount_{0};
   uint64_t datastoreGeneration_ = 0;

   // listenLock
   Lattix::Ref<MsgLib::Acceptor> acceptor_;

   // The main-loop thread's own.
   std::future<void> mainLoopEnded_;
   // Set by the main loop as it starts, read by any thread asking whether it
   // is that loop: only that thread can find its own id there.
   std::atomic<std::thread::id> mainLoopThreadId_{};
   int32_t lastProcessedState_ = ELECTION_UNINITIALIZED;
   int32_t lastReportedState_ = ELECTION_UNINITIALIZED;
   bool stateReported_ = false;
   int64_t masterStartTime_ = 0;
   int64_t lastStateLogTime_ = 0;
   // The heap freed by the passes' bursts (the VM metadata, a failover) goes back every half minute.
   HeapRelease heapRelease_{30 * 1000000LL};

   std::mutex gateLock_;  // a leaf: guards the two fields below only
   std::condition_variable gateIdle_;
   int32_t callbacksInFlight_ = 0;
   bool gateClosed_ = false;

   std::atomic<bool> confirmedByMaster_{false};
   std::atomic<bool> hasLiveSlaves_{false};
   std::atomic<int32_t> failoverTestMode_{0};

   BadIPMap badIpMap_;
   Lattix::Ref<ClusterPing> clusterPing_;
   Lattix::Ref<ClusterPersistence> persistence_;
   Lattix::Ref<Ivex::WorkQueue> ioWorkQueue_;
   Lattix::Ref<Ivex::WorkQueue> ioRetryWorkQueue_;
   Lattix::Ref<Ivex::WorkQueue> membershipChangeQueue_;

   // Key-value store.
public:
   bool SetKvStore(const Lattix::Ref<Ivex::KvStore>& store, const std::string& deletedKey, bool isUpdate) override;
   bool SetKey(const std::string& key, const std::string& value) override;
   bool GetKey(const std::string& key, std::string& value) override;
   bool DeleteKey(const std::string& key) override;
   void WatchKey(const std::string& key, const KvWatcher& callback, bool watch) override;
   // Rebuilds kvFastLookup_ from the store, scheduling the watchers of the
   // changed keys; clusterLock held.
   void UpdateKvStoreFastLookup(const Ivex::KvStore& store);
   // The persistence's handler of a fetched store.
   void NewKvStore(int32_t type, int64_t version, const char* data, uint32_t length, bool compressed,
                   uint32_t uncompressedLength);
   // At start: kvFastLookup_ from the loaded store, then its KvStoreChange.
   void StartKvStore();
   void PublishKvStoreChange(const Lattix::Ref<Ivex::KvStore>& store);
   // Types 30 and 31, past the dispatch's length and sender checks.
   void ProcessKvStoreProposal(MsgConnection* connection, MsgLib::Msg* message);
   void ProcessKvStoreProposalReply(MsgConnection* connection, MsgLib::Msg* message);
   // For the tests.
   int64_t GetKvStoreVersion();

   // A type 30 payload's fixed fields.
   struct KvStoreProposal {
      uint32_t storeLength = 0;
      bool isDelete = false;
      bool isUpdate = false;
      int64_t version = 0;
   };
   // False, logged, when the payload is not the fixed fields and the store.
   static bool ReadKvStoreProposal(const char* payload, uint32_t length, KvStoreProposal& out);
   // The proposal's store; null, logged, when it holds none.
   static Lattix::Ref<Ivex::KvStore> DeserializeKvStoreProposal(const char* text, uint32_t length);

private:
   using KvMap = std::unordered_map<std::string, std::string>;
   bool SetKvStoreInt(const Lattix::Ref<Ivex::KvStore>& store, const std::string& deletedKey, bool isUpdate);
   Lattix::Ref<Ivex::KvStore> UpdateKvStore(const Ivex::KvStore& update, const std::string& deletedKey, KvMap map);
   bool SendKvStoreProposal(const Lattix::Ref<Ivex::KvStore>& store, const std::string& deletedKey, bool isUpdate);
   bool AwaitQuorum();
   // clusterLock held.
   int64_t NextKvStoreVersion();
   // The failure reason of a master-only write, null when it may go on;
   // clusterLock held.
   const char* KvWriteRefusal();
   // A type 31 counts only from a registered slave's own connection.
   bool IsFromSlave(MsgConnection* connection, int32_t type) override;
   bool IsFromConnectedSlave(MsgConnection* connection, int32_t type) override;
   bool IsSlaveConnection(MsgConnection* connection, int32_t type, bool includeNew);

   // clusterLock
   Lattix::Ref<Ivex::KvStore> kvStore_;
   Lattix::Ref<OVOData> kvStoreData_;
   KvMap kvFastLookup_;
   std::unordered_map<std::string, KvWatcher> kvWatchers_;
   int32_t kvElectionId_ = 0;
   // kvQuorumStoreLock_, whose own condition the acknowledgement signals.
   int64_t awaitedKvVersion_ = 0;
   // "ovo.QuorumTimeout", seconds.
   static int32_t ReadQuorumTimeout();
   const int32_t kvQuorumTimeout_ = ReadQuorumTimeout();

   // Replicated cluster data.
public:
   // A zlib stream of the text; false (logged) when zlib fails.
   bool CompressData(const std::string& text, Lattix::Ref<OVOData>& out);
   // The text of a compressed value; false (logged) for anything that does
   // not inflate to exactly its recorded length.
   bool UncompressData(const OVOData& data, std::string& text);
   // Makes object and data the current ones when the version and fault domain
   // allow, advertises the version and queues the write; false when refused.
   template <class T>
   bool StoreVersionedObject(const std::string& name, int32_t type, const Lattix::Ref<T>& object,
                             const Lattix::Ref<OVOData>& data, bool force, Lattix::Ref<T>& currentObject,
                             Lattix::Ref<OVOData>& currentData);
   // A write's completion, on the persistence's work item.
   void StoreDone(int32_t type, int64_t version, int32_t result);
   void InstallHostList(const Lattix::Ref<Ivex::HostList>& list, const std::string& text, bool force);

   // The persistence's handlers of the fetched values and of the peers' fetches.
   void NewHostList(int32_t type, int64_t version, const char* data, uint32_t length, bool compressed,
                    uint32_t uncompressedLength);
   void NewClusterConfig(int32_t type, int64_t version, const char* data, uint32_t length, bool compressed,
                         uint32_t uncompressedLength);
   void NewVmMetadata(int32_t type, int64_t version, const char* data, uint32_t length, bool compressed,
                      uint32_t uncompressedLength);
   void FetchHostList(int32_t type, int64_t requestedVersion, const ClusterPersistence::ReplyBuilder& builder,
                      Lattix::Ref<MsgLib::Msg>& reply);
   void FetchClusterConfig(int32_t type, int64_t requestedVersion, const ClusterPersistence::ReplyBuilder& builder,
                           Lattix::Ref<MsgLib::Msg>& reply);
   void FetchVmMetadata(int32_t type, int64_t requestedVersion, const ClusterPersistence::ReplyBuilder& builder,
                        Lattix::Ref<MsgLib::Msg>& reply);
   void FetchKvStore(int32_t type, int64_t requestedVersion, const ClusterPersistence::ReplyBuilder& builder,
                     Lattix::Ref<MsgLib::Msg>& reply);

   // The current update merged into the current metadata; InvalidArgument
   // when there is no full metadata yet (version 0).
   static Lattix::Ref<Ivex::VirtualMachineMetadata> MergeVmMetadataUpdate(
      const Ivex::VirtualMachineMetadata& current, const Ivex::VirtualMachineMetadataUpdate& update);

   // For the tests.
   void GetVmMetadata(Lattix::Ref<Ivex::VirtualMachineMetadata>& out);
   ClusterPersistence* GetPersistence() const { return persistence_.Get(); }

private:
   // Init's steps for the persisted objects after the host list.
   void LoadReplicatedData();
   void RegisterPersistenceTypes();
   template <class T>
   void LoadVersionedObject(const std::string& name, int32_t type, bool& found, int32_t& ioError,
                            Lattix::Ref<T>& object, Lattix::Ref<OVOData>& data);
   // The inventory's full compatibility-matrix change from vmMetadata_.
   void QueueFullVmCompatMatrixChange();

   // clusterLock: the replicated objects and their stored forms.
   Lattix::Ref<Ivex::ConfigInfoEx> clusterConfig_;
   Lattix::Ref<OVOData> clusterConfigData_;
   Lattix::Ref<Ivex::VirtualMachineMetadata> vmMetadata_;
   Lattix::Ref<OVOData> vmMetadataData_;

   // Cluster configuration.
public:
   // Builds the option values, applies the agent's own settings and publishes
   // the change on this thread; no cluster manager lock may be held.
   void ApplyClusterConfig(const Lattix::Ref<Ivex::ConfigInfoEx>& config);
   void Handle(const Notifications::Notification<Notifications::ClusterConfigChange>* notification) override;
   // A copy of the values of the last configuration handled.
   ClusterConfigValues GetClusterConfigValues();

private:
   // The configuration in use itself, not a copy.
   Lattix::Ref<Ivex::ConfigInfoEx> GetCurrentClusterConfig();
   void ApplyXmlConfig(const std::string& text);
   void ApplyConfigParameter(const std::string& name, const std::string& value);
   void WriteStoreParameter(const std::string& property, const std::string& value);
   void SetConfigPath(const std::string& path, const std::string& value);
   // clusterLock
   ClusterConfigValues clusterConfigValues_;

   // Isolation.
public:
   void UpdateIsolationAddresses(const ClusterConfigValues& values) override;
   // Builds the isolation pinger over the current addresses, or drops it
   // when none resolves.
   void CreateIsolationPinger();
   // The main loop's isolation decision, given the count of reachable slaves.
   // This, ClearIsolation and PingReply publish a changed decision on the
   // calling thread: its listeners have run when they return.
   void CheckIsolation(int32_t reachable);
   // For the tests.
   Lattix::Ref<HostPinger> GetIsolationPinger();

private:
   // A change of the decision, to be published once clusterLock is released;
   // numbered in the order the changes were taken.
   struct IsolationDecision {
      bool changed = false;
      bool isolated = false;
      uint64_t sequence = 0;
   };
   // clusterLock held.
   void CheckIsolationLocked(int32_t reachable, IsolationDecision& decision);
   void PingReplyLocked(HostPinger* pinger, const std::string& name, IsolationDecision& decision);
   // clusterLock held: sets the decision, noting a change in decision.
   void SetIsolatedLocked(bool isolated, IsolationDecision& decision);
   // clusterLock held: not isolated, and the pinger stops.
   void ClearIsolationLocked(IsolationDecision& decision);
   // On the calling thread, no named lock held: a changed decision goes to
   // the listeners before it returns, unless a later one went already.
   void PublishIsolation(const IsolationDecision& decision);
   // clusterLock held.
   void NoteIsolationForPowerOnList();
   // At Stop: the pinger, whose handler keeps the manager, stops and goes.
   void DropIsolationPinger();

   // clusterLock; isolated_ is written under it and read without it.
   Lattix::Ref<HostPinger> isolationPinger_;
   int64_t isolationPingStart_ = 0;
   std::atomic<bool> isolated_{false};
   bool powerOnListIsolated_ = false;
   uint64_t isolationSequence_ = 0;
   // Taken alone, with no named lock held; the dispatch runs under it.
   std::mutex isolationPublishLock_;
   uint64_t publishedIsolationSequence_ = 0;

   // Cluster datastores and protection lists.
public:
   bool CheckDatastoreLock(const std::string& path, const LockStateCallback& callback) override;
   bool CreatePowerOffFile(const std::string& vmPath, const PowerOffFileCallback& callback) override;
   int32_t CancelStatus(const std::string& vmPath) override;
   bool CheckPowerOffFile(const std::string& vmPath, const PowerOffFileCallback& callback) override;
   bool RemovePowerOffFile(const std::string& vmPath) override;
   bool GetDatastoreLockOwner(const std::string& path, std::string& hostId) override;
   bool IsInTemporalCache(const std::string& path) override;
   bool IsHeartbeatDatastore(const std::string& path) override;
   bool VerifyVmProtection(const std::set<std::string>& vms, const std::string& path,
                           const std::optional<int64_t>& stmStartTimeUSecs,
                           const std::optional<std::string>& preferredHostId) override;

   // From a datastore whenever its lock state changes; any thread.
   void OnDatastoreLockStateChange(const std::string& path, int32_t lockState,
                                   const std::set<std::string>& protectedVms, const std::set<std::string>& pendingVms);
   // Whether the pending lock change of the path is a release (state 3).
   bool IsPendingUnlock(const std::string& path);
   // From the power-on list reader; any thread.
   void QueueSlavePowerOnListChange(const Lattix::Ref<SlavePowerOnListChange>& change);

   // The power-on list writer's view of the VMs powered on here: false when
   // since is the current version.
   bool GetLocallyPoweredOnVms(int64_t since, bool& isolated, std::set<std::string>& vms, int64_t& version);
   // clusterLock held.
   void BumpPowerOnListVersion();

   // From the VM metadata update, on the master.
   void UpdateVmProtectionList(const Lattix::Ref<Ivex::VmProtectionList>& protectionList,
                               const Lattix::Ref<Plexo::DataArray<Ivex::DictionaryEntry>>& removed,
                               const Lattix::Ref<VmMetadataUtils::QuickDictionary>& dictionary, int64_t version,
                               bool fullUpdate, bool skipUnprotectingVMs);
   // The update merged into the target: protected VMs set, the others erased.
   static void UpdateDwProtectList(DWProtectList& target, const DWProtectList& update);
   static void LogDwProtectList(const DWProtectList& list);
   // The entries of current by index, deletions removed, insertions stored;
   // the result replaces out. Deleted entries are matched by index.
   template <class Entry>
   static void ApplyArrayUpdate(const Plexo::DataArray<Entry>* current, const Plexo::DataArray<Entry>* insertions,
                                const Plexo::DataArray<Ivex::DictionaryEntry>* deletions,
                                Lattix::Ref<Plexo::DataArray<Entry>>& out);

   // The placement delay in seconds of suspend-to-memory VMs started at
   // startTime (UTC microseconds), given the configured delay; logged.
   static int64_t StmPlacementDelay(int64_t delay, int64_t startTime, int64_t now);

   // For the tests.
   bool GetKeptProtectList(const std::string& path, Lattix::Ref<DWProtectList>& out);
   int64_t GetPowerOnListVersion();
   size_t GetPendingLockChangeCount();

private:
   void ProcessVmNotification(const Notifications::Notification<Notifications::VmStateChange>& notification);
   void UpdateLocallyPoweredOnVms(const std::vector<Lattix::Ref<Notifications::VmStateChange>>& changes,
                                  bool complete);
   void UpdateVmProtectionAttributes(const Notifications::VmStateChange& change);
   // clusterLock held.
   void UpdateProtectVmMap(const std::string& path, const DWProtectList& update);
   using ProtectListMap = std::unordered_map<std::string, Lattix::Ref<DWProtectList>>;
   // Adds each VM of the change map to the list of its datastore; a VM id
   // outside "/ulmo/volumes/<datastore>/" is logged and skipped.
   void SplitByDatastore(const std::map<std::string, bool>& changes, int64_t version, bool fullUpdate,
                         ProtectListMap& out);
   void UpdateProtectedVms(const std::unordered_map<std::string, Lattix::Ref<DatastoreLockChange>>& changes);
   void PlaceStmVms(const std::vector<InventoryVm>& vms);
   void ProcessSlavePowerOnListChanges();
   // The master's periodic datastore check and that of the other roles.
   bool IsDatastoreCheckDue();
   void CheckDatastoresAsMaster();
   void CheckDatastoresAsNonMaster();
   // The pass's protection steps of the master.
   void RunMasterDatastoreSteps();
   void DropPendingDatastoreChanges();

   // clusterLock
   ProtectListMap protectedVmMap_;
   std::set<std::string> localPoweredOnVms_;
   int64_t powerOnListVersion_;
   int64_t powerOnListVersionTaken_;
   // changeListLock
   std::unordered_map<std::string, Lattix::Ref<DatastoreLockChange>> pendingLockChanges_;
   std::list<Lattix::Ref<SlavePowerOnListChange>> slavePowerOnListChanges_;
   // The main-loop thread's own.
   int64_t lastDatastoreCheckTime_ = 0;
   Lattix::Ref<TemporalObjectCache> recentlyAcquired_;

   // Datastore messages.
public:
   // Types 18 to 20 and 22 to 25 past the dispatch's length checks, on a
   // transport reader thread. The slaves' messages count only on a registered
   // slave's connection.
   void HandleDatastoreMessage(int32_t type, MsgConnection* connection, MsgLib::Msg* message);
   void ProcessReleasedDatastoreMsg(MsgConnection* connection, const char* payload);
   void ProcessAcquireDatastoreMsg(MsgConnection* connection, const char* payload);
   void ProcessAcquireDatastoreReply(MsgConnection* connection, const char* payload, uint32_t length);
   void ProcessChangeProtectReply(MsgConnection* connection, const std::string& text);
   void ProcessLostLockMsg(MsgConnection* connection, const char* payload);
   void ProcessReadHBMsg(MsgConnection* connection, const std::string& text);
   void ProcessReadHBReply(MsgConnection* connection, const char* payload, uint32_t length);

   // A type 20 payload as read: for result 0 the slave's protected list,
   // otherwise none.
   struct AcquireReply {
      int32_t resultCode = 0;
      int32_t detailCode = 0;
      std::string path;
      Lattix::Ref<ClusterDatastore::ProtectedListInfo> list;
   };
   // False, logged, for a bad path length, count, size or entry: the sender's
   // connection is to be closed. length is at least 536.
   static bool ReadAcquireDatastoreReply(const char* payload, uint32_t length, AcquireReply& out);
   // One 856-byte entry into its slot; false for lengths outside the entry.
   // A VM that is not on the datastore, or is in the list already, leaves
   // the slot free.
   static bool AddProtectedListEntry(const std::string& datastorePath, ClusterDatastore::ProtectedListInfo& list,
                                     int32_t slot, const char* entry);

   // The master's requests to a slave and the slave's lost-lock report; a
   // path is at most 512 bytes.
   static Lattix::Ref<MsgLib::Msg> MakeAcquireDatastoreMsg(int32_t instanceId, bool onlyIfProtectedList, bool retry,
                                                           const std::string& path);
   static Lattix::Ref<MsgLib::Msg> MakeProtectionChangeMsg(const std::string& path, bool retry,
                                                           const std::string& records);
   static Lattix::Ref<MsgLib::Msg> MakeLostLockMsg(int32_t ioError, const std::string& path);
   static Lattix::Ref<MsgLib::Msg> MakeReadHBMsg(const std::string& path, bool retry, const std::string& request);

private:
   // The handlers given among the parts, else the manager's own.
   void DispatchDatastoreMessage(int32_t type, MsgConnection* connection, MsgLib::Msg* message);
   // clusterLock held.
   bool IsMasterConnectionLocked(MsgConnection* connection);

   // Heartbeat datastores.
public:
   // Follows this host's heartbeat datastores of the host list; Init, then the main loop.
   void UpdateLocalHeartbeatInfo(const std::string& ownHostId, const ClusterHostList& hostList);
   // Main-loop thread, every pass.
   void WriteLocalHeartbeats();
   void EnableHeartbeatDatastore(ClusterDatastore& datastore);
   void DisableHeartbeatDatastore(ClusterDatastore& datastore);
   // The master's reading of a slave's heartbeats on a datastore of the table;
   // false when the datastore is not in it. Main-loop thread.
   bool StartHBDatastoreChecking(const std::string& path, ClusterSlave* slave);
   void StopHBDatastoreChecking(const std::string& path, ClusterSlave* slave);
   void RunSlaveHeartbeatChecks();
   // Master pass: queues the directory clean-up when one is due.
   void ScheduleHbDatastoreCleanup(const Lattix::Ref<ClusterHostList>& hostList);
   void HbCleanupDone();
   // root + "/.Palisor-HA/OVO-" + the fault domain id.
   std::string MakeAgentDirectoryPath(const std::string& root);
   // False, logged, for a host id that is empty, "." or "..", or holds "/" or
   // NUL: such an id names no file of the directory.
   static bool MakeHeartbeatFilePath(const std::string& agentDirectory, const std::string& hostId, std::string& out);
   static bool MakePowerOnFilePath(const std::string& agentDirectory, const std::string& hostId, std::string& out);
   // 0 when the agent directory of root exists, creating it (and its parent)
   // when createParents; an errno value otherwise. A cachedDir equal to the
   // directory answers 0 without file-system access; cachedDir takes the directory.
   int32_t EnsureDatastoreDirectory(const std::string& root, bool createParents, std::string& cachedDir,
                                    int32_t lodexType);
   // For the tests.
   void GetHbDatastores(std::vector<Lattix::Ref<HBDatastore>>& out);

private:
   // The manager as its heartbeat datastores reach it.
   class HeartbeatHost final : public HBDatastoreHost {
   public:
      explicit HeartbeatHost(ClusterManagerImpl& manager) : manager_(manager) {}
      void QueueRetryIo(bool retry, const std::string& description, const std::function<void()>& item) override;
      std::string MakeAgentDirectoryPath(const std::string& root) override;
      int32_t EnsureDatastoreDirectory(const std::string& root, bool createParents, std::string& cachedDir,
                                       int32_t lodexType) override;
      bool GetLocallyPoweredOnVms(int64_t since, bool& isolated, std::set<std::string>& vms,
                                  int64_t& version) override;
      bool IsRemoteLodexDatastore(const std::string& root) override;
      void HbCleanupDone() override;

   private:
      ClusterManagerImpl& manager_;
   };

   HeartbeatHost heartbeatHost_{*this};
   // clusterLock for every change; the main-loop thread reads without it.
   std::unordered_map<std::string, Lattix::Ref<HBDatastore>> hbDatastores_;
   // Main-loop thread.
   std::unordered_map<std::string, Lattix::Ref<ClusterDatastore>> hbCheckDatastores_;
   int64_t hbCleanupTime_ = 0;
   // The main-loop thread sets it, the clean-up work item clears it.
   std::atomic<bool> hbCleanupScheduled_{false};
   // clusterLock
   bool localHeartbeatWritesStarted_ = false;
};

// The process-wide implementation reference; empty before InitModule.
Lattix::Ref<ClusterManagerImpl> GetClusterManagerImpl();

// The cluster module's initialisation: creates and initialises the cluster
// manager with the given neighbours, sets both process-wide references and
// registers its notification handlers. Always true.
bool InitModule(const ClusterManagerParts& parts = ClusterManagerParts());

} // namespace Cluster
} // namespace Ivex
