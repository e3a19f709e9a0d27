#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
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
#include "agent/cluster/ClusterManager.h"
#include "agent/cluster/ClusterMasterHost.h"
#include "agent/cluster/ClusterNotifications.h"
#include "agent/cluster/MasterConnection.h"
#include "agent/cluster/MasterRole.h"
#include "agent/cluster/PeerMessageHandlers.h"
#include "agent/cluster/datastore/ClusterDatastore.h"
#include "agent/cluster/election/ClusterElection.h"
#include "agent/cluster/election/ElectionDatagram.h"
#include "agent/cluster/election/ElectionManager.h"
#include "agent/cluster/msg/MsgLib.h"
#include "agent/cluster/persistence/ClusterPersistence.h"
#include "agent/cluster/ping/ClusterPing.h"
#include "agent/common/WorkQueue.h"
#include "agent/inventory/notifications/DsStateChange.h"
#include "agent/inventory/notifications/Notification.h"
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
};

// The agent's master/slave core: the peer listener, the election it follows,
// the main loop that runs the role, the slave side's connection to its master
// and the dispatch of the peer messages.
class ClusterManagerImpl : public ClusterManager,
                           public Lattix::ObjectImpl,
                           public ElectionManager,
                           public Notifications::NotificationHandler<Notifications::DsStateChange>,
                           public Notifications::NotificationHandler<Notifications::DumpStateChange>,
                           public Notifications::NotificationHandler<Notifications::HostAgentCnxChange> {
public:
   // A received protection-change request, read by the datastore that takes it.
   class MsgStream : public Lattix::ObjectImpl {
   public:
      MsgStream(MsgConnection* connection, const std::string& text) : connection(connection), stream(text) {}
      Lattix::Ref<MsgConnection> connection;
      std::stringstream stream;
   };

   // A datastore notification waiting for the main loop.
   class DsVmNotification : public Lattix::ObjectImpl {
   public:
      explicit DsVmNotification(const Lattix::Ref<Notifications::Notification<Notifications::DsStateChange>>& ds)
         : dsNotification(ds)
      {
      }
      Lattix::Ref<Notifications::Notification<Notifications::DsStateChange>> dsNotification;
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
   void GetHeartbeatDatastoreCounts(int32_t& total, int32_t& usable) override;
   void GetIsolationAddresses(std::set<std::string>& out) override;
   bool IsIsolated() override { return isolation_.IsIsolated(); }
   bool AreAllHostsConnected() override { return masterRole_->AreAllHostsConnected(); }
   bool HasUnhealthySlaves() override { return masterRole_->HasUnhealthySlaves(); }
   bool HasLiveSlaves() override { return hasLiveSlaves_.load(); }
   void SetMasterEligible(bool eligible) override;
   void ForceMaster() override;
   void GetLocalZukNics(std::vector<std::string>& zuknics) override;
   int32_t GetFailoverTestMode() override { return failoverTestMode_.load(); }
   void SetFailoverTestMode(int32_t mode) override { failoverTestMode_.store(mode); }

   // ElectionManager
   void ElectionChange(int64_t electionId, int32_t state, const ElectionMsgRecord* master) override;
   void ClearIsolation() override { isolation_.ClearIsolation(); }
   bool ConnectToMaster(const std::string& address, int32_t tcpPort, int64_t electionId,
                        const std::string& hostId, ElectionMsgRecord& master) override;
   bool IsIPBad(const std::string& address, int32_t& reason) override { return badIpMap_.IsIPBad(address, reason); }
   void ClearIPUnreachable(const std::string& address) override { badIpMap_.ClearIPUnreachable(address); }
   void MarkIPUnreachable(const std::string& address) override { badIpMap_.MarkIPUnreachable(address); }
   bool VerifyMaster(const ElectionMsgRecord& master) override;
   int32_t GetLocalAccessibleDatastoreCount() override { return localAccessibleDatastoreCount_.load(); }

   // The election's changes, queued for the main loop; any thread.
   void QueueElectionChange(int64_t electionId, int32_t state, const Lattix::Ref<MasterConnection>& master);

   // Bad-IP map and peer verification.
   void MarkIPInvalidCredentials(const std::string& address) { badIpMap_.MarkIPInvalidCredentials(address); }
   void ClearIPInvalidCredentials(const std::string& address) { badIpMap_.ClearIPInvalidCredentials(address); }
   bool VerifyPeer(MsgConnection* connection);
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

   // The datastore table. FindDatastore: clusterLock held or the main-loop thread.
   ClusterDatastore* FindDatastore(const std::string& path);
   bool GetDatastore(const std::string& path, Lattix::Ref<ClusterDatastore>& out);

   void GetHostList(Lattix::Ref<ClusterHostList>& out);
   void GetLocalZukNicsLocked(std::vector<std::string>& zuknics);
   void QueueRetryIo(bool retry, const std::string& description, const std::function<void()>& item);
   void PublishCompleteClusterState();
   void PublishMembershipChange(const Lattix::Ref<Plexo::DataArray<Ivex::HostInfo>>& hosts);
   // The ping-reply handler of every pinger this manager creates.
   void PingReply(HostPinger* pinger, const std::string& name);
   // The periodic state line, every "ovo.stateLogInterval"; main-loop thread.
   void LogClusterState(const std::string& ownHostId, const ClusterHostList& hostList);

   // Notifications.
   // Queued for the main loop.
   void Handle(const Notifications::Notification<Notifications::DsStateChange>* notification) override;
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
   // The port the listener is bound to; 0 without a listener.
   int GetListenPort();
   bool IsMainLoopThread() const { return std::this_thread::get_id() == mainLoopThreadId_; }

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
   bool ChangeLocalAccessibility(ClusterDatastore& datastore, bool accessible);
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

   // hostlistLock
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
   std::thread::id mainLoopThreadId_;
   int32_t lastProcessedState_ = ELECTION_UNINITIALIZED;
   int32_t lastReportedState_ = ELECTION_UNINITIALIZED;
   bool stateReported_ = false;
   int64_t masterStartTime_ = 0;
   int64_t lastStateLogTime_ = 0;

   std::mutex gateLock_;  // a leaf: guards the two fields below only
   std::condition_variable gateIdle_;
   int32_t callbacksInFlight_ = 0;
   bool gateClosed_ = false;

   std::atomic<bool> confirmedByMaster_{false};
   std::atomic<bool> hasLiveSlaves_{false};
   std::atomic<int32_t> failoverTestMode_{0};

   BadIPMap badIpMap_;
   ClusterIsolation isolation_;
   Lattix::Ref<ClusterPing> clusterPing_;
   Lattix::Ref<ClusterPersistence> persistence_;
   Lattix::Ref<Ivex::WorkQueue> ioWorkQueue_;
   Lattix::Ref<Ivex::WorkQueue> ioRetryWorkQueue_;
   Lattix::Ref<Ivex::WorkQueue> membershipChangeQueue_;
};

// The process-wide implementation reference; empty before InitModule.
Lattix::Ref<ClusterManagerImpl> GetClusterManagerImpl();

// The cluster module's initialisation: creates and initialises the cluster
// manager with the given neighbours, sets both process-wide references and
// registers its notification handlers. Always true.
bool InitModule(const ClusterManagerParts& parts = ClusterManagerParts());

} // namespace Cluster
} // namespace Ivex
