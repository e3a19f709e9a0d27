/*
 * Runs the cluster manager of this host: Init loads the host list and builds the election, Start
 * opens the port and posts the main loop, and Stop takes it all down once. Election changes arrive
 * through a queue, and each pass of the main loop applies at most one before doing the work of the
 * resulting state. State shared between threads is guarded mainly by clusterLock and, for the host
 * list, hostlistLock, which may be taken inside clusterLock but not the other way round. Messages,
 * dead connections and many queued tasks pass through a callback gate, which Stop closes and
 * drains before it dismantles anything. Calls that may block, such as closing a connection, are
 * made after the locks are released.
 */
#include "agent/cluster/ClusterManagerImpl.h"

#include <algorithm>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <utility>

#include "agent/cluster/ClusterLog.h"
#include "agent/cluster/ClusterManagerMasterHost.h"
#include "agent/cluster/ClusterMaster.h"
#include "agent/cluster/LoadHostList.h"
#include "agent/cluster/datastore/UlmoUtils.h"
#include "agent/common/OvoConfigStore.h"
#include "agent/common/OvoUtil.h"
#include "agent/interfaces/EventManager.h"
#include "agent/common/OvoProfiler.h"
#include "common/YoxClock.h"
#include "common/YoxConfig.h"
#include "lattix/asio/ThreadPool.h"
#include "lattix/asio/WorkQueue.h"
#include "lattix/main/App.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"

namespace Ivex {
namespace Cluster {

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;

namespace {

constexpr int64_t kMicrosPerSecond = 1000000;

// The event manager stamps and tags events with this host's id.
void TellEventManagerHostId(const std::string& hostId)
{
   Lattix::Ref<EventManager> events = Ivex::FindEventManager();
   if (events) {
      events->SetLocalHostId(hostId);
   }
}

// The setting is in seconds and the result in microseconds: 5 becomes 5000000.
int64_t Seconds(int64_t defaultValue, const char* key)
{
   return YoxConfig::GetLong(defaultValue, key) * kMicrosPerSecond;
}

int32_t Int(int64_t defaultValue, const char* key)
{
   return static_cast<int32_t>(YoxConfig::GetLong(defaultValue, key));
}

int64_t Now() { return GetYoxClock()->GetMonotonicTimeMicros(); }

// A value the election's throttle cannot hold (below 0 or above highest) is
// logged and replaced by the default.
int64_t ThrottleSetting(int64_t defaultValue, int64_t highest, const char* key)
{
   const int64_t value = YoxConfig::GetLong(defaultValue, key);
   if (value >= 0 && value <= highest) {
      return value;
   }
   ClusterLog(LOG_WARNING, "Invalid value %1 for %2 - using %3", value, key, defaultValue);
   return defaultValue;
}

Ref<ClusterManagerImpl>& Instance()
{
   // Allocated and not freed, so the reference is not destroyed with the other statics while
   // threads may still use the manager.
   static Ref<ClusterManagerImpl>* instance = new Ref<ClusterManagerImpl>;
   return *instance;
}

} // namespace

// Units differ by field: values read through Seconds are in microseconds, those ending in Ms in
// milliseconds, and the startup and election timeouts keep the number as configured.
ClusterManagerSettings ClusterManagerSettings::Read()
{
   ClusterManagerSettings settings;
   settings.tcpPort = Int(8182, "ovo.tcpPort");
   // The liveness values, the settings refresh among them.
   settings.liveness = SlaveLivenessSettings::Read();
   settings.datastoreHeartbeatCheckInterval = Seconds(10, "ovo.datastoreHeartbeatCheckInterval");
   // Configured in seconds, so the default 90 becomes 90000 ms.
   settings.masterConnectTimeoutMs = Int(90, "ovo.masterConnectTimeout") * 1000;
   settings.clusterPollIntervalMs = Int(1, "ovo.clusterPollInterval") * 1000;
   settings.datastoreCheckTime = Seconds(5, "ovo.datastoreCheckTime");
   settings.hbDatastoreCleanupInterval = Seconds(3600, "ovo.hbDatastoreCleanupInterval");
   settings.testPingSize = Int(0, "ovo.testPingSize");
   settings.testPingsToSend = Int(0, "ovo.testPingsToSend");
   settings.useSsl = YoxConfig::GetBool(true, "ovo.useSSL");
   settings.startupTimeout = Int(5, "ovo.startupTimeout");
   settings.startupDelay = Int(5, "ovo.startupDelay");
   settings.electionTimeout = Int(10, "ovo.electionTimeout");
   settings.electionMsgFrequency = Int(1000000, "ovo.electionMsgFrequency");
   settings.electionDebugLevel = Int(0, "ovo.electionDebugLevel");
   // May equal tcpPort, as both do by default: this one is used for UDP, whose ports are separate
   // from those of TCP.
   settings.electionPort = Int(8182, "ovo.electionPort");
   settings.ipErrorLogThrottleLevel =
      static_cast<int32_t>(ThrottleSetting(5, std::numeric_limits<int32_t>::max(), "ovo.ipErrorLogThrottleLevel"));
   // The product must fit the election's unsigned 32-bit field. The highest value accepted is
   // 4294, giving 4294000000; 4295 would overflow, so it is replaced by 60, giving 60000000.
   settings.ipErrorLogInterval =
      ThrottleSetting(60, std::numeric_limits<uint32_t>::max() / kMicrosPerSecond, "ovo.ipErrorLogInterval") *
      kMicrosPerSecond;
   // Milliseconds to microseconds: 250 becomes 250000.
   settings.maxNotificationProcessingTime = YoxConfig::GetLong(250, "ovo.maxNotificationProcessingTimeMS") * 1000;
   return settings;
}

// A missing inventory or message handler is replaced by a null object, so the calls need no check.
// A supplied master role is used as it is; otherwise the manager owns a SlaveRegistry and points
// masterRole_ at it. The acquire threshold cannot go below 30 seconds: a setting of 10 still gives
// 30000000 microseconds, while 45 gives 45000000.
ClusterManagerImpl::ClusterManagerImpl(const ClusterManagerParts& parts)
   : inventory_(parts.inventory != nullptr ? parts.inventory : &nullInventory_),
     messageHandlers_(parts.messageHandlers != nullptr ? parts.messageHandlers : &nullMessageHandlers_),
     parts_(parts),
     changeListLock_(new YoxMutex("changeListLock", 1)),
     hostlistLock_(new YoxMutex("hostlistLock", 5)),
     listenLock_(new YoxMutex("listenLock", 3)),
     clusterLock_(new YoxMutex("clusterLock", 6)),
     kvStoreLock_(new YoxMutex("kvStoreLock", 7)),
     kvQuorumStoreLock_(new YoxMutex("kvQuorumStoreLock", 6)),
     masterHost_(new MasterHost(*this)),
     slaveRegistry_(parts.masterRole != nullptr ? nullptr : new SlaveRegistry(*masterHost_)),
     masterRole_(parts.masterRole != nullptr ? parts.masterRole : slaveRegistry_.get()),
     lastStateLogTime_(Now()),
     badIpMap_(BadIPThresholds::Read()),
     ioWorkQueue_(new Ivex::WorkQueue("IoWorkQueue", Int(20, "ovo.ioThreads"))),
     ioRetryWorkQueue_(new Ivex::WorkQueue("IoRetryWorkQueue", Int(5, "ovo.ioRetryThreads"))),
     membershipChangeQueue_(new Ivex::WorkQueue("MembershipChangeNotificationQueue", 1)),
     // Versions keep rising across a restart of the agent.
     powerOnListVersion_(Now()),
     powerOnListVersionTaken_(powerOnListVersion_),
     recentlyAcquired_(new TemporalObjectCache(
        std::max<int64_t>(30 * kMicrosPerSecond, Seconds(30, "ovo.datastoreAcquireThreshold"))))
{
}

// Does nothing more if Stop has already run, since the gate is then closed.
ClusterManagerImpl::~ClusterManagerImpl() { Stop(); }

Ref<ClusterManagerImpl> GetClusterManagerImpl() { return Instance(); }

namespace {

Ref<ClusterManager>& Substitute()
{
   static Ref<ClusterManager>* substitute = new Ref<ClusterManager>();
   return *substitute;
}

} // namespace

Ref<ClusterManager> GetClusterManager()
{
   Ref<ClusterManager> substitute = Substitute();
   // With no substitute set, callers get the real manager, which is null before InitModule.
   return substitute ? substitute : Ref<ClusterManager>(Instance().Get());
}

// Passing a null reference brings the real manager back.
void SetClusterManager(const Ref<ClusterManager>& substitute) { Substitute() = substitute; }

bool InitModule(const ClusterManagerParts& parts)
{
   GetClusterLogger();
   Ref<ClusterManagerImpl> manager(new ClusterManagerImpl(parts));
   // Published before Init, so that code called from Init can already find the manager.
   Instance() = manager;
   manager->Init();
   // Registered only after Init, because the handlers use objects that Init creates, such as the
   // ping service and the persistence.
   Notifications::Notification<Notifications::DsStateChange>::AddListener(manager.Get());
   Notifications::Notification<Notifications::VmStateChange>::AddListener(manager.Get());
   Notifications::Notification<Notifications::DumpStateChange>::AddListener(manager.Get());
   Notifications::Notification<Notifications::ClusterConfigChange>::AddListener(manager.Get());
   Notifications::Notification<Notifications::HostAgentCnxChange>::AddListener(manager.Get());
   return true;
}

// Life

void ClusterManagerImpl::Init()
{
   // Read first, as the SSL choice and the election parameters below come from these settings.
   settings_ = ClusterManagerSettings::Read();
   if (!settings_.useSsl) {
      ClusterLog(LOG_WARNING, "Peer connections are not authenticated: ovo.useSSL is false");
   }
   MsgLib::Initialize(settings_.useSsl);
   UlmoUtils::Create(*inventory_);
   persistence_ = new ClusterPersistence(this, Int(2, "ovo.fetchPersistentDataTimeout"));
   persistence_->RegisterListeners();
   std::string hostId;
   Ref<ClusterHostList> hostList;
   int32_t ioError = 0;
   // The host list has to be set even when ioError is not 0, because it is dereferenced below. The
   // error itself is kept until the election exists and can carry it as a flag.
   LoadStartupHostList(*persistence_, hostId, hostList, ioError);
   {
      // Id and list change together, so a reader holding hostlistLock sees a matching pair.
      // SetHostId takes the two locks in the same order.
      YoxMutex::ScopedLock hold(hostlistLock_.Get());
      std::lock_guard<std::mutex> id(hostIdLock_);
      hostId_ = hostId;
      hostList_ = hostList;
   }
   TellEventManagerHostId(hostId);
   // Needs hostList_ stored above, since building an agent directory path asks for the fault
   // domain id.
   UpdateLocalHeartbeatInfo(hostId, *hostList);
   RegisterListeners();

   ElectionParameters parameters;
   parameters.startupTimeout = static_cast<uint32_t>(settings_.startupTimeout);
   parameters.startupDelay = static_cast<uint32_t>(settings_.startupDelay);
   // Whole seconds, with the remainder cut off: 12500000 microseconds become 12.
   parameters.masterTimeout = static_cast<uint32_t>(settings_.liveness.hostTimeout / kMicrosPerSecond);
   parameters.electionTimeout = static_cast<uint32_t>(settings_.electionTimeout);
   parameters.electionMsgFrequency = static_cast<uint32_t>(settings_.electionMsgFrequency);
   parameters.debugLevel = static_cast<uint32_t>(settings_.electionDebugLevel);
   parameters.hostList = hostList;
   parameters.hostId = hostId;
   parameters.udpPort = static_cast<uint32_t>(settings_.electionPort);
   parameters.tcpPort = static_cast<uint32_t>(settings_.tcpPort);
   parameters.build = parts_.build;
   parameters.bindToZuknic = OvoConfigStore::GetInstance()->GetStringSetting("", "ovo.bindToZuknic");
   parameters.verification = MasterVerificationSettings::Read();
   parameters.ipErrorLogThrottleLevel = static_cast<uint32_t>(settings_.ipErrorLogThrottleLevel);
   parameters.ipErrorLogInterval = static_cast<uint32_t>(settings_.ipErrorLogInterval);
   // Without a datagram factory in the parts the election is given a null one.
   Ref<ClusterElection> election(new ClusterElection(
      this, inventory_, parameters, parts_.electionDatagram ? parts_.electionDatagram() : nullptr));
   // Raised before the election's Init, so it begins with the flag in place.
   if (ioError != 0) {
      election->RaiseFlag(LocalStoreInaccessible);
   }
   {
      YoxMutex::ScopedLock hold(clusterLock_.Get());
      election_ = election;
   }
   election->Init();

   // Gathered once and used twice, so that pings and peer connections leave through the same
   // interfaces.
   std::vector<std::string> zuknics;
   GetLocalZukNics(zuknics);
   ClusterPing::Create(zuknics, clusterPing_);
   // The peer connections bind through the same zuknics; with none listed
   // they keep "ovo.bindToZuknic", as the ping service does.
   if (!zuknics.empty()) {
      SetLocalLodexZuknics(zuknics);
   }

   LoadReplicatedData();
   RegisterPersistenceTypes();
}

void ClusterManagerImpl::RegisterListeners()
{
   // The table keeps the manager: a message read after Stop finds the gate closed.
   Ref<ClusterManagerImpl> self(this);
   for (uint32_t type : {0u, 2u, 3u, 4u, 1u, 15u, 16u, 18u, 19u, 20u, 21u, 22u, 23u, 24u, 25u, 30u, 31u}) {
      RegisterMsgTypeListener(type, [self](MsgConnection* connection, MsgLib::Msg* message) {
         // Capturing by reference is fine here, as RunGated runs the lambda before it returns.
         self->RunGated([&]() { self->ReadComplete(connection, message); });
      });
   }
}

// Each true result needs one LeaveCallback, or CloseCallbackGate waits for ever. After false the
// caller must not go on into the manager.
bool ClusterManagerImpl::EnterCallback()
{
   std::lock_guard<std::mutex> guard(gateLock_);
   if (gateClosed_) {
      return false;
   }
   ++callbacksInFlight_;
   return true;
}

void ClusterManagerImpl::LeaveCallback()
{
   std::lock_guard<std::mutex> guard(gateLock_);
   // Only the last callback to leave wakes the waiter in CloseCallbackGate.
   if (--callbacksInFlight_ == 0) {
      gateIdle_.notify_all();
   }
}

// Returns true only to the call that closed the gate; later calls return false at once, without
// waiting for callbacks. It must not be called from inside a gated callback, which would then wait
// for itself.
bool ClusterManagerImpl::CloseCallbackGate()
{
   std::unique_lock<std::mutex> guard(gateLock_);
   if (gateClosed_) {
      return false;
   }
   // Closed before the wait, so the count can only fall. The wait releases gateLock_, which
   // LeaveCallback needs.
   gateClosed_ = true;
   gateIdle_.wait(guard, [this]() { return callbacksInFlight_ == 0; });
   return true;
}

std::function<void()> ClusterManagerImpl::Gated(const std::function<void()>& item)
{
   // The reference keeps the manager alive until the queued item has run or been dropped.
   Ref<ClusterManagerImpl> self(this);
   return [self, item]() { self->RunGated(item); };
}

void ClusterManagerImpl::RunLongTask(const std::function<void()>& item)
{
   Lattix::Service::App* app = Lattix::Service::GetApp();
   // Without an App there is no pool, so the item runs on the calling thread before this returns.
   // A caller must therefore not hold a lock the item needs.
   if (app == nullptr) {
      RunGated(item);
      return;
   }
   app->GetThreadPool()->GetDefaultLongTaskQueue()->Post(Gated(item));
}

void ClusterManagerImpl::DeadSlaveCnx(MsgConnection* connection)
{
   RunGated([&]() { masterRole_->DeadSlaveCnx(connection); });
}

void ClusterManagerImpl::DeadMasterCnx()
{
   // Stop empties election_ only after the gate is closed and drained, so inside the gate it can
   // be used without a null check.
   RunGated([&]() { election_->MasterShutdown(); });
}

// Needs Init first, since the election and the persistence are used at once. The work queues are
// started before the main loop is posted, because its passes enqueue on them.
void ClusterManagerImpl::Start()
{
   MsgLib::Start();
   Listen();
   persistence_->StartVersionChangeListening(election_.Get());
   election_->Start();
   ioWorkQueue_->Start();
   ioRetryWorkQueue_->Start();
   membershipChangeQueue_->Start();
   // On a pool thread, whose sockets the records' sends need, for as long as
   // the manager runs.
   auto ended = std::make_shared<std::promise<void>>();
   // Stop waits on this future. The promise sits in a shared pointer because a std::function must
   // be copyable and a promise is not.
   mainLoopEnded_ = ended->get_future();
   Ref<ClusterManagerImpl> self(this);
   Lattix::Service::GetApp()->GetThreadPool()->GetDefaultLongTaskQueue()->Post([self, ended]() {
      self->MainLoop();
      ended->set_value();
   });
   ApplyClusterConfig(GetCurrentClusterConfig());
   Ref<Ivex::HostList> hostList;
   CopyHostList(hostList);
   // The first membership record carries the full host list, so listeners start from a complete
   // picture.
   PublishMembershipChange(Ref<Plexo::DataArray<Ivex::HostInfo>>(hostList->GetHosts()));
   QueueFullVmCompatMatrixChange();
   StartKvStore();
}

void ClusterManagerImpl::Stop()
{
   // Once only: the destructor's call can come from the last connection that
   // held a reference, long after the neighbours are gone.
   if (!CloseCallbackGate()) {
      return;
   }
   {
      // Set under clusterLock and broadcast, so that a main loop waiting in ProcessElectionState
      // wakes at once instead of after the poll interval.
      YoxMutex::ScopedLock hold(clusterLock_.Get());
      stopping_ = true;
      clusterLock_->Broadcast();
   }
   // The future is not valid if Start never ran. The wait comes before the teardown because a
   // running pass still uses the slaves, the queues and the ping service, so Stop must not be
   // called on the main loop's thread.
   if (mainLoopEnded_.valid()) {
      mainLoopEnded_.wait();
   }
   // The election goes with Stop: the table of message listeners may keep
   // this object well after its owner let it go.
   Ref<ClusterElection> election;
   {
      YoxMutex::ScopedLock hold(clusterLock_.Get());
      // Swapped out under the lock and stopped outside it; the acceptor below is handled in the
      // same way.
      election.Swap(election_);
   }
   if (election) {
      election->Stop();
   }
   Ref<MsgLib::Acceptor> acceptor;
   {
      YoxMutex::ScopedLock hold(listenLock_.Get());
      acceptor.Swap(acceptor_);
   }
   if (acceptor) {
      acceptor->Close();
   }
   // Connections are gathered under the lock and closed after it, since CloseAndWait may wait for
   // a listener that itself needs clusterLock.
   std::vector<Ref<MsgConnection>> toClose;
   {
      YoxMutex::ScopedLock hold(clusterLock_.Get());
      masterRole_->TakeAllSlavesLocked(toClose);
      // Two records can hold a connection: the current master, and one that is connected but not
      // yet taken up by an election change.
      for (const Ref<MasterConnection>* record : {&master_, &connectedMaster_}) {
         if (*record) {
            toClose.push_back((*record)->GetConnection());
         }
      }
      master_ = nullptr;
      connectedMaster_ = nullptr;
      masterConnection_ = nullptr;
      electionChanges_.clear();
   }
   for (const Ref<MsgConnection>& connection : toClose) {
      connection->CloseAndWait();
   }
   DropIsolationPinger();
   clusterPing_ = nullptr;
   for (const Ref<Ivex::WorkQueue>& queue : {ioWorkQueue_, ioRetryWorkQueue_, membershipChangeQueue_}) {
      // A queue that Start never reached is left alone.
      if (queue->IsStarted()) {
         queue->Stop(false);
      }
   }
}

void ClusterManagerImpl::Listen()
{
   YoxMutex::ScopedLock hold(listenLock_.Get());
   // A second call while already listening changes nothing.
   if (acceptor_) {
      return;
   }
   ClusterLog(LOG_INFO, "Listening for connections on port %1", settings_.tcpPort);
   try {
      int port = settings_.tcpPort;
      ClusterManagerImpl* self = this;
      MsgLib::CreateAcceptor(
         "", port,
         [self](MsgLib::Acceptor* acceptor, MsgConnection* connection, DeadCnxCallback& deadCnxCallback) {
            self->OnAcceptConnection(acceptor, connection, deadCnxCallback);
         },
         acceptor_);
      // The outcome goes to the election as a flag, not to the caller. A later Listen tries again
      // if there is still no acceptor, and clears the flag on success.
      election_->ClearFlag(TcpSocketsNotSetup);
   } catch (const Lattix::Exception& failure) {
      ClusterLog(LOG_ERROR, "Going to Uninitialized state - unable to listen for connections on port %1, error %2",
                 settings_.tcpPort, failure.what());
      election_->RaiseFlag(TcpSocketsNotSetup);
   }
}

int ClusterManagerImpl::GetListenPort()
{
   YoxMutex::ScopedLock hold(listenLock_.Get());
   // Asks the acceptor for the port rather than the settings; 0 means not listening.
   return acceptor_ ? acceptor_->GetPort() : 0;
}

// The simple operations

void ClusterManagerImpl::SetHostId(const std::string& hostId)
{
   {
      YoxMutex::ScopedLock hold(hostlistLock_.Get());
      // Written under both locks, so holding either one is enough to read a stable id.
      std::lock_guard<std::mutex> id(hostIdLock_);
      hostId_ = hostId;
   }
   // Called after both locks are released, as is the election below, which is null before Init and
   // after Stop.
   TellEventManagerHostId(hostId);
   if (election_) {
      election_->SetHostId(hostId);
   }
}

void ClusterManagerImpl::GetHostId(std::string& out)
{
   // Needs only the small id lock, so the id can be read without waiting for work on the host
   // list.
   std::lock_guard<std::mutex> id(hostIdLock_);
   out = hostId_;
}

std::string ClusterManagerImpl::GetFaultDomainId()
{
   YoxMutex::ScopedLock hold(hostlistLock_.Get());
   LATTIX_ASSERT(hostList_);
   return hostList_->GetFaultDomainId();
}

void ClusterManagerImpl::CopyHostList(Ref<Ivex::HostList>& out)
{
   YoxMutex::ScopedLock hold(hostlistLock_.Get());
   LATTIX_ASSERT(hostList_);
   // The clone belongs to the caller, who can keep or change it without touching the shared list.
   out = static_cast<Ivex::HostList*>(hostList_->GetHostList()->Clone());
}

int64_t ClusterManagerImpl::GetHostListVersion()
{
   YoxMutex::ScopedLock hold(hostlistLock_.Get());
   LATTIX_ASSERT(hostList_);
   return hostList_->GetVersion();
}

void ClusterManagerImpl::GetHostList(Ref<ClusterHostList>& out)
{
   YoxMutex::ScopedLock hold(hostlistLock_.Get());
   // Hands out the shared object, not a copy. RunPass detects a change by comparing these
   // pointers, so a new list has to be a new object; one altered in place would go unnoticed.
   out = hostList_;
}

void ClusterManagerImpl::GetHeartbeatDatastoreCounts(int32_t& total, int32_t& usable)
{
   YoxMutex::ScopedLock hold(clusterLock_.Get());
   total = static_cast<int32_t>(hbDatastores_.size());
   usable = 0;
   for (const auto& entry : hbDatastores_) {
      // Counts only the datastores that are heartbeating now, so usable lies between 0 and total.
      usable += entry.second->IsHeartbeating() ? 1 : 0;
   }
}

void ClusterManagerImpl::GetIsolationAddresses(std::set<std::string>& out)
{
   YoxMutex::ScopedLock hold(clusterLock_.Get());
   out = isolationAddresses_;
}

void ClusterManagerImpl::SetMasterEligible(bool eligible)
{
   LATTIX_ASSERT(election_);
   election_->SetMasterEligible(eligible);
}

void ClusterManagerImpl::ForceMaster()
{
   LATTIX_ASSERT(election_);
   election_->ForceMaster();
}

int32_t ClusterManagerImpl::GetElectionState()
{
   YoxMutex::ScopedLock hold(clusterLock_.Get());
   return electionState_;
}

int64_t ClusterManagerImpl::GetElectionId()
{
   YoxMutex::ScopedLock hold(clusterLock_.Get());
   return electionId_;
}

int32_t ClusterManagerImpl::GetSlaveMasterTimeDiff()
{
   YoxMutex::ScopedLock hold(clusterLock_.Get());
   return slaveMasterTimeDiff_;
}

size_t ClusterManagerImpl::GetSlaveRecordCount()
{
   YoxMutex::ScopedLock hold(clusterLock_.Get());
   // Both calls fill one vector, so that slaves not yet processed are counted with the established
   // ones.
   std::vector<Ref<ClusterSlave>> slaves;
   masterRole_->GetSlavesLocked(slaves);
   masterRole_->GetNewSlavesLocked(slaves);
   return slaves.size();
}

void ClusterManagerImpl::TakeAllSlaves(std::vector<Ref<MsgConnection>>& toClose)
{
   YoxMutex::ScopedLock hold(clusterLock_.Get());
   // Only collects the connections; the caller closes them once clusterLock is free.
   masterRole_->TakeAllSlavesLocked(toClose);
}

void ClusterManagerImpl::QueueRetryIo(bool retry, const std::string& description, const std::function<void()>& item)
{
   // Retries have a queue of their own, by default 5 threads against 20, so operations that keep
   // failing cannot take up the threads for first attempts.
   if (retry) {
      ClusterLog(LOG_TRIVIA, "Putting %1 on retry work queue", description);
      ioRetryWorkQueue_->Enqueue(item);
      return;
   }
   ioWorkQueue_->Enqueue(item);
}

const char* ClusterManagerImpl::ElectionStateName(int32_t state)
{
   // Indexed by state, so the order must follow the ELECTION_ values: 4 gives "Slave" and -1 gives
   // "Bad state".
   static const char* const kNames[] = {"Uninitialized", "Startup", "ChoseMaster", "SlaveConnecting",
                                        "Slave",         "Candidate", "Master"};
   return state >= 0 && state <= ELECTION_MASTER ? kNames[state] : "Bad state";
}

int32_t ClusterManagerImpl::ToClusterState(int32_t electionState)
{
   switch (electionState) {
   case ELECTION_UNINITIALIZED:
      return Notifications::CLUSTER_UNINITIALIZED;
   case ELECTION_SLAVE:
      return Notifications::CLUSTER_SLAVE;
   case ELECTION_MASTER:
      return Notifications::CLUSTER_MASTER;
   // The states in between, ChoseMaster, SlaveConnecting and Candidate, are reported as startup
   // like Startup itself.
   default:
      return Notifications::CLUSTER_STARTUP;
   }
}

// Election changes and the main loop

void ClusterManagerImpl::ElectionChange(int64_t electionId, int32_t state, const ElectionMsgRecord*)
{
   Ref<MasterConnection> master;
   if (state == ELECTION_SLAVE) {
      YoxMutex::ScopedLock hold(clusterLock_.Get());
      // Moves the connected master into the queue entry. TakeElectionChange asserts that a change
      // to slave carries one, so the connection has to be recorded before this call.
      master.Swap(connectedMaster_);
   }
   QueueElectionChange(electionId, state, master);
}

void ClusterManagerImpl::QueueElectionChange(int64_t electionId, int32_t state, const Ref<MasterConnection>& master)
{
   ClusterLog(LOG_INFO, "Change election state to %1:%2", ElectionStateName(state), electionId);
   YoxMutex::ScopedLock hold(clusterLock_.Get());
   // Queued rather than applied, so that electionState_ changes only between steps of the main
   // loop and in the order the changes came.
   electionChanges_.push_back(ElectionChangeEntry{electionId, state, master});
   clusterLock_->Broadcast();
}

void ClusterManagerImpl::MainLoop()
{
   // Stored before the first pass, whose steps assert that they run on the main loop's thread.
   mainLoopThreadId_.store(std::this_thread::get_id(), std::memory_order_relaxed);
   Ref<ClusterHostList> lastHostList;
   // Starting from the current list means the first pass sees no change; Init has already set up
   // the heartbeat datastores.
   GetHostList(lastHostList);
   bool wasMaster = false;
   bool wasSlave = false;
   for (;;) {
      {
         YoxMutex::ScopedLock hold(clusterLock_.Get());
         if (stopping_) {
            return;
         }
      }
      // A pass runs to its end before stopping_ is checked again, so Stop may have to wait for one
      // whole pass.
      RunPass(lastHostList, wasMaster, wasSlave);
      heapRelease_.RunIfDue(Now());
   }
}

void ClusterManagerImpl::RunPass(Ref<ClusterHostList>& lastHostList, bool& wasMaster, bool& wasSlave)
{
   OvoProfiler::ScopedTimer passTimer("ClusterManager/MainLoop");
   // List and id are read once, so all steps of a pass agree on them. A list that arrives later in
   // the pass is picked up by the next one.
   Ref<ClusterHostList> currentHostList;
   GetHostList(currentHostList);
   std::string ownHostId;
   GetHostId(ownHostId);
   std::vector<Ref<MsgConnection>> toClose;
   ProcessElectionState(toClose);
   for (const Ref<MsgConnection>& connection : toClose) {
      connection->CloseAndWait();
   }
   toClose.clear();
   ReportState();
   const int32_t state = GetElectionState();
   // wasMaster falls back to false in any other state, so each new term as master gets its start
   // time and OnBecameMaster again.
   if (state == ELECTION_MASTER && !wasMaster) {
      ClusterLog(LOG_INFO, "Am now master");
      int64_t now = Now();
      masterStartTime_ = now;
      masterRole_->OnBecameMaster(now);
   }
   ProcessDsVmNotifications(ownHostId);
   if (currentHostList.Get() != lastHostList.Get()) {
      UpdateLocalHeartbeatInfo(ownHostId, *currentHostList);
   }
   // Comes after the update above, so a newly listed datastore is written in the same pass,
   // whatever the election state.
   WriteLocalHeartbeats();
   LogClusterState(ownHostId, *currentHostList);
   if (state == ELECTION_MASTER) {
      // The master role needs both lists to work out the difference, so lastHostList is replaced
      // only at the end of the pass.
      if (currentHostList.Get() != lastHostList.Get()) {
         masterRole_->OnHostListChanged(currentHostList, lastHostList, Now());
      }
      const int32_t reachable = masterRole_->ScanSlaves(*currentHostList);
      masterRole_->ProcessNewSlaves(ownHostId, currentHostList);
      masterRole_->ReportSlaveStateChanges();
      RunMasterDatastoreSteps();
      // With a reachable slave the check is normally skipped. A host already marked isolated still
      // makes it, so that the mark can be looked at again when slaves return.
      if (reachable == 0 || isolated_.load()) {
         CheckIsolation(reachable);
      }
      ProcessSlavePowerOnListChanges();
      if (IsDatastoreCheckDue()) {
         CheckDatastoresAsMaster();
      }
      RunSlaveHeartbeatChecks();
      ScheduleHbDatastoreCleanup(currentHostList);
      lastHostList = currentHostList;
      wasMaster = true;
      wasSlave = false;
      return;
   }
   lastHostList = currentHostList;
   if (IsDatastoreCheckDue()) {
      CheckDatastoresAsNonMaster();
   }
   // Checked on every pass in startup, but as a slave only on the first pass after becoming one.
   if (state == ELECTION_STARTUP || (state == ELECTION_SLAVE && !wasSlave)) {
      CheckIsolation(0);
   }
   wasMaster = false;
   wasSlave = state == ELECTION_SLAVE;
}

void ClusterManagerImpl::ProcessElectionState(std::vector<Ref<MsgConnection>>& toClose)
{
   YoxMutex::ScopedLock hold(clusterLock_.Get());
   // Waits only when nothing is pending, and no longer than the poll interval, 1000 ms by default.
   // Each condition stands for work this pass can do at once.
   if (electionChanges_.empty() && !masterRole_->HasNewSlavesLocked() && !stopping_ && !IsConfirmUnreported() &&
       !DsVmNotificationsPending()) {
      clusterLock_->Wait(settings_.clusterPollIntervalMs);
   }
   TakeElectionChange();
   // Only a candidate or a master keeps slaves. In any other state the records go, and RunPass
   // closes their connections once the lock is released.
   if (electionState_ != ELECTION_CANDIDATE && electionState_ != ELECTION_MASTER) {
      masterRole_->TakeAllSlavesLocked(toClose);
   }
   // What was learned about datastores belongs to the former state, so it is reset on each
   // transition, together with the changes still pending.
   if (electionState_ != lastProcessedState_) {
      ClusterLog(LOG_VERBOSE, "Transitioned from election state %1 to %2", ElectionStateName(lastProcessedState_),
                 ElectionStateName(electionState_));
      lastProcessedState_ = electionState_;
      ResetDatastores();
      DropPendingDatastoreChanges();
   }
}

// The confirm's broadcast may come between the report and this wait; the
// confirm itself is seen here, so the report does not wait a poll interval.
bool ClusterManagerImpl::IsConfirmUnreported()
{
   LATTIX_ASSERT(clusterLock_->IsLockedByCurrentThread());
   // If the last report was Startup and the confirm has come, this is true and the pass skips its
   // wait. ReportState then records Slave, which makes it false again; otherwise the loop would
   // spin.
   return electionState_ == ELECTION_SLAVE && confirmedByMaster_.load() &&
          !(stateReported_ && lastReportedState_ == ELECTION_SLAVE);
}

void ClusterManagerImpl::TakeElectionChange()
{
   LATTIX_ASSERT(clusterLock_->IsLockedByCurrentThread());
   if (electionChanges_.empty()) {
      return;
   }
   // Takes one change per pass, so each state in the queue gets its own pass and none is skipped.
   ElectionChangeEntry change = electionChanges_.front();
   electionChanges_.pop_front();
   // The queue must not repeat the current state, as two equal changes in a row would fail here.
   LATTIX_ASSERT(change.state != electionState_);
   if (master_) {
      Ref<MasterConnection> previous;
      previous.Swap(master_);
      // Cleared only if it is still the old master's connection; a newer one must be kept.
      if (masterConnection_.Get() == previous->GetConnection()) {
         masterConnection_ = nullptr;
      }
      // Not here: a listener of that connection may be waiting for clusterLock.
      ioWorkQueue_->Enqueue([previous]() { previous->GetConnection()->CloseAndWait(); });
   }
   // A change carries a master exactly when it leads to the slave state.
   if (change.state == ELECTION_SLAVE) {
      LATTIX_ASSERT(change.master);
      master_ = change.master;
   } else {
      LATTIX_ASSERT(!change.master);
   }
   electionId_ = change.electionId;
   electionState_ = change.state;
}

void ClusterManagerImpl::ReportState()
{
   const int32_t state = GetElectionState();
   if (stateReported_ && lastReportedState_ == state) {
      return;
   }
   ClusterLog(LOG_INFO, "curState %1 lastState %2", state,
              stateReported_ ? std::to_string(lastReportedState_) : std::string("<unset>"));
   // Becoming a slave is reported only after the master's confirm. The last reported state is left
   // as it was, so the next pass tries again.
   if (state == ELECTION_SLAVE && !confirmedByMaster_.load()) {
      return;
   }
   inventory_->QueueClusterChange(ToClusterState(state), state);
   // Runs on a queue with a single thread, so slow listeners do not hold up the main loop and the
   // records go out one at a time. The record is built when the item runs and shows the state of
   // that moment.
   membershipChangeQueue_->Enqueue(Gated([this]() { PublishCompleteClusterState(); }));
   lastReportedState_ = state;
   stateReported_ = true;
}

void ClusterManagerImpl::LogClusterState(const std::string& ownHostId, const ClusterHostList& hostList)
{
   int64_t now = Now();
   if (now - lastStateLogTime_ <= settings_.liveness.stateLogInterval) {
      return;
   }
   lastStateLogTime_ = now;
   int32_t state = ELECTION_UNINITIALIZED;
   int32_t timeDiff = 0;
   std::string masterId = "None";
   int64_t configVersion = 0;
   int64_t vmMetadataVersion = 0;
   {
      // The values are copied under the lock, so that the formatting and logging below run without
      // it.
      YoxMutex::ScopedLock hold(clusterLock_.Get());
      state = electionState_;
      timeDiff = slaveMasterTimeDiff_;
      if (master_) {
         masterId = master_->GetHostId();
      }
      configVersion = clusterConfig_ ? clusterConfig_->GetVersion() : 0;
      vmMetadataVersion = vmMetadata_ ? vmMetadata_->GetVersion() : 0;
   }
   // The time difference is kept in microseconds and logged in whole seconds: 2500000 is shown as
   // 2.
   ClusterLog(LOG_INFO,
              "hostId=%1 state=%2 master=%3 isolated=%4 host-list-version=%5 config-version=%6 "
              "vm-metadata-version=%7 slv-mst-tdiff-sec=%8",
              ownHostId, ElectionStateName(state), masterId, IsIsolated(), hostList.GetVersion(), configVersion,
              vmMetadataVersion, timeDiff / 1000000);
   if (state == ELECTION_MASTER) {
      masterRole_->LogSlaves();
   }
}

// Publication

Notifications::CompleteClusterState ClusterManagerImpl::BuildCompleteClusterState()
{
   Notifications::CompleteClusterState record;
   std::string ownHostId;
   GetHostId(ownHostId);
   YoxMutex::ScopedLock hold(clusterLock_.Get());
   Ref<ClusterHostList> hostList;
   // Takes hostlistLock while clusterLock is held, as DumpClusterManager does. Taking them in the
   // opposite order elsewhere could deadlock.
   GetHostList(hostList);
   int32_t live = masterRole_->GetSlaveStatesLocked(*hostList, record.slaveStates);
   record.clusterState = ToClusterState(electionState_);
   // Stored in every state, while the published record carries the flag only for a master.
   hasLiveSlaves_.store(live > 0);
   if (electionState_ == ELECTION_MASTER) {
      record.masterId = ownHostId;
      record.hasLiveSlaves = live > 0;
   } else if (electionState_ == ELECTION_SLAVE && master_) {
      record.masterId = master_->GetHostId();
   }
   return record;
}

void ClusterManagerImpl::PublishCompleteClusterState()
{
   Ref<Notifications::CompleteClusterStateChange> change(new Notifications::CompleteClusterStateChange);
   // clusterLock is released again when the record is complete, so listeners run without it.
   change->state = BuildCompleteClusterState();
   Ref<Notifications::Notification<Notifications::CompleteClusterStateChange>> notification(
      new Notifications::Notification<Notifications::CompleteClusterStateChange>(change));
   notification->Dispatch();
}

void ClusterManagerImpl::PublishMembershipChange(const Ref<Plexo::DataArray<Ivex::HostInfo>>& hosts)
{
   Ref<Notifications::ClusterMembershipChange> change(new Notifications::ClusterMembershipChange);
   change->hosts = hosts;
   Ref<Notifications::Notification<Notifications::ClusterMembershipChange>> notification(
      new Notifications::Notification<Notifications::ClusterMembershipChange>(change));
   notification->Dispatch();
}

// Notifications

void ClusterManagerImpl::Handle(const Notifications::Notification<Notifications::HostAgentCnxChange>* notification)
{
   ClusterLog(LOG_VERBOSE, "Processing host cnx notification");
   // Any other state leaves nothing behind but the log line above.
   if (notification->GetChange()->state != 2) {
      return;
   }
   UlmoUtils::OnHostAgentConnected();
   UpdateIsolationAddresses(GetClusterConfigValues());
   CreateIsolationPinger();
   // The host agent gets every peer's thumbprint again.
   ioWorkQueue_->Enqueue(Gated([this]() {
      // Copied when the item runs, so a host list that changed while it was queued is taken in its
      // newer form.
      Ref<Ivex::HostList> hostList;
      CopyHostList(hostList);
      UpdateSslThumbprints(hostList->GetHosts(), nullptr);
   }));
}

void ClusterManagerImpl::Handle(const Notifications::Notification<Notifications::DumpStateChange>* notification)
{
   const Notifications::DumpStateChange* record = notification->GetChange();
   LATTIX_ASSERT(record->writer != nullptr);
   Lattix::Writer* writer = record->writer;
   const std::string indent = "   ";
   Lattix::FormatToWriter(writer, "\nMODULE=ClusterManager\n");
   DumpClusterManager(writer, indent, record->reason);
   // The datastores dump themselves outside clusterLock: a Lodex one may ask the host agent.
   std::map<std::string, Ref<ClusterDatastore>> datastores;
   {
      YoxMutex::ScopedLock hold(clusterLock_.Get());
      // The copied references keep the datastores alive during the dump, and the ordered map
      // prints them sorted by key.
      datastores.insert(datastores_.begin(), datastores_.end());
   }
   Lattix::FormatToWriter(writer, "%1Datastores (%2):\n", indent, static_cast<uint64_t>(datastores.size()));
   for (const auto& entry : datastores) {
      entry.second->Dump(*record, indent + "   ");
   }
   if (election_) {
      election_->Dump(writer, indent);
   }
   if (persistence_) {
      persistence_->Dump(writer, indent);
   }
   Ref<ClusterPing> ping;
   {
      YoxMutex::ScopedLock hold(clusterLock_.Get());
      // Copied under the lock and dumped without it, so a reset of clusterPing_ does not destroy
      // the service during the dump.
      ping = clusterPing_;
   }
   if (ping) {
      ping->DumpState(writer, indent);
   }
   MsgLib::DumpState(writer, indent);
}

void ClusterManagerImpl::DumpClusterManager(Lattix::Writer* writer, const std::string& indent, int32_t reason)
{
   const std::string subIndent = indent + "   ";
   std::string ownHostId;
   // Read before clusterLock is taken, so the id lock is not nested in it.
   GetHostId(ownHostId);
   YoxMutex::ScopedLock hold(clusterLock_.Get());
   Lattix::FormatToWriter(writer, "%1hostId=%2\n", indent, ownHostId);
   Lattix::FormatToWriter(writer, "%1ElectionInfo: state=%2 id=%3\n", indent, ElectionStateName(electionState_),
                          electionId_);
   Lattix::FormatToWriter(writer, "%1ovoTcpPort=%2\n", indent, settings_.tcpPort);
   UlmoUtils::HostUuid uuid;
   // The UUID is left out of the dump when it cannot be read.
   if (UlmoUtils::GetHostUuid(uuid) == 0) {
      UlmoUtils::DumpHostUuid(uuid, writer, indent);
   }
   Lattix::FormatToWriter(writer, "%1_ioWorkQueue\n", indent);
   ioWorkQueue_->Dump(writer, static_cast<int32_t>(subIndent.size()));
   Lattix::FormatToWriter(writer, "%1_ioRetryWorkQueue\n", indent);
   ioRetryWorkQueue_->Dump(writer, static_cast<int32_t>(subIndent.size()));
   Lattix::FormatToWriter(writer, "%1poweredOnSetVersion=%2\n", indent, powerOnListVersion_);
   // Reason 0: asked for by a user.
   if (reason == 0) {
      Lattix::FormatToWriter(writer, "%1Locally powered-on vms\n", indent);
      for (const std::string& vm : localPoweredOnVms_) {
         Lattix::FormatToWriter(writer, "%1%2\n", subIndent, vm);
      }
   }
   {
      YoxMutex::ScopedLock hostListHold(hostlistLock_.Get());
      if (hostList_) {
         hostList_->Dump(writer, indent);
      }
   }
   // Version 0 is also printed when no configuration is held, and the same goes for the VM
   // metadata below.
   Lattix::FormatToWriter(writer, "%1clusterConfig version=%2\n", indent,
                          clusterConfig_ ? clusterConfig_->GetVersion() : 0);
   Lattix::FormatToWriter(writer, "%1vmMetadata version=%2\n", indent, vmMetadata_ ? vmMetadata_->GetVersion() : 0);
   badIpMap_.Dump(writer, indent, subIndent);
   if (electionState_ == ELECTION_MASTER) {
      Lattix::FormatToWriter(writer, "%1Master for %2 seconds\n", indent,
                             (Now() - masterStartTime_) / kMicrosPerSecond);
      // clusterLock is already held here, as the Locked suffix asks.
      masterRole_->DumpSlavesLocked(writer, indent);
   } else if (electionState_ == ELECTION_SLAVE) {
      if (!master_) {
         Lattix::FormatToWriter(writer, "%1Master: NULL\n", indent);
      } else {
         std::string address;
         int port = 0;
         master_->GetConnection()->GetPeerAddress(address, port);
         // An empty peer address is shown as InvalidConnection, so the master's id is still
         // printed when its connection has no address to give.
         if (address.empty()) {
            Lattix::FormatToWriter(writer, "%1Master: hostid=%2 InvalidConnection\n", indent, master_->GetHostId());
         } else {
            Lattix::FormatToWriter(writer, "%1Master: hostid=%2 ipAddr=%3 port=%4\n", indent, master_->GetHostId(),
                                   address, port);
         }
      }
      Lattix::FormatToWriter(writer, "%1receivedMasterConfirm=%2\n", indent, confirmedByMaster_.load());
   }
}

} // namespace Cluster
} // namespace Ivex
