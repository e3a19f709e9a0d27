/*
 * Keeps the state of one datastore: who holds its protected list, where its directory is, which
 * hosts can do I/O on it and which slaves are watched through it. datastoreLock_ guards the shared
 * fields, and methods that assert it expect the caller to hold it. Requests check and mark state
 * under the lock, then pass the slow part to QueueFileWork, which runs one item at a time per
 * datastore. Results go back through RecordIoResult and the manager. Calls to the manager use
 * Manager(), which gives either the installed override or the process-wide cluster manager. Queued
 * work holds a reference to the datastore, so the object outlives it.
 */
#include "agent/cluster/datastore/ClusterDatastore.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "agent/cluster/ClusterLog.h"
#include "agent/cluster/ClusterManagerImpl.h"
#include "agent/cluster/RemoteHost.h"
#include "agent/cluster/datastore/ClusterDatastoreRecords.h"
#include "agent/interfaces/InventoryObjects.h"
#include "agent/notifications/HostStateChange.h"
#include "agent/notifications/Notification.h"
#include "common/YoxClock.h"
#include "common/YoxConfig.h"
#include "common/YoxMutex.h"
#include "lattix/asio/ThreadPool.h"
#include "lattix/main/App.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Panic.h"

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;

namespace Ivex {
namespace Cluster {

namespace {

constexpr int32_t kLodexType = 4;
constexpr int32_t kLodexInvalid = 1;
constexpr int32_t kLodexLocal = 2;
constexpr int32_t kLodexRemote = 3;
// The same value as SLAVE_PARTITIONED, compared with ClusterSlave::GetState.
constexpr int32_t kSlavePartitioned = 3;
constexpr int32_t kStatusReleased = 8;
constexpr size_t kMaxPathLength = 512;
constexpr int32_t kDatastoreReleasedType = 18;
// 4 bytes of instance id, 512 of path and 4 of path length.
constexpr size_t kReleasedPayloadLength = 520;

int64_t Now() { return GetYoxClock()->GetMonotonicTimeMicros(); }

// The process-wide cluster manager and its inventory.
class ManagerCalls final : public DatastoreManager {
public:
   void QueueRetryIo(bool retry, const std::string& description, const std::function<void()>& item) override
   {
      Ref<ClusterManagerImpl> manager = GetClusterManagerImpl();
      if (!manager) {
         // Without a manager there is no retry queue, so the retry flag and the description have
         // no effect.
         RunOutsideLocks(item);
         return;
      }
      manager->QueueRetryIo(retry, description, item);
   }
   void RunWorkItem(const std::function<void()>& item) override
   {
      Ref<ClusterManagerImpl> manager = GetClusterManagerImpl();
      if (!manager) {
         RunOutsideLocks(item);
         return;
      }
      manager->RunLongTask(item);
   }
   std::string GetHostId() override
   {
      // Stays empty when there is no manager; callers get no other sign of it.
      std::string hostId;
      Ref<ClusterManagerImpl> manager = GetClusterManagerImpl();
      if (manager) {
         manager->GetHostId(hostId);
      }
      return hostId;
   }
   std::string GetFaultDomainId() override
   {
      Ref<ClusterManagerImpl> manager = GetClusterManagerImpl();
      return manager ? manager->GetFaultDomainId() : std::string();
   }
   int32_t EnsureDatastoreDirectory(const std::string& path, bool create, int32_t lodexDsType,
                                    std::string& dir) override
   {
      Ref<ClusterManagerImpl> manager = GetClusterManagerImpl();
      if (!manager) {
         // An error code rather than an exception, so GetOvoDirectory hands it on like any failed
         // directory lookup.
         return ENODEV;
      }
      return manager->EnsureDatastoreDirectory(path, create, dir, lodexDsType);
   }
   void OnDatastoreLockStateChange(const std::string& path, int32_t state, const std::set<std::string>& protect,
                                   const std::set<std::string>& unprotect) override
   {
      Ref<ClusterManagerImpl> manager = GetClusterManagerImpl();
      if (manager) {
         manager->OnDatastoreLockStateChange(path, state, protect, unprotect);
      }
   }
   bool HasPendingLockStateChange(const std::string& path) override
   {
      Ref<ClusterManagerImpl> manager = GetClusterManagerImpl();
      return manager && manager->IsPendingUnlock(path);
   }
   void DatastoreUnlockedLocally(const std::string& path) override
   {
      ClusterInventory* inventory = Inventory();
      if (inventory != nullptr) {
         inventory->DatastoreUnlockedLocally(path);
      }
   }
   void UpdateDwProtectList(DWProtectList& current, const DWProtectList& update) override
   {
      ClusterManagerImpl::UpdateDwProtectList(current, update);
   }
   void LogDwProtectList(const DWProtectList& list) override { ClusterManagerImpl::LogDwProtectList(list); }
   bool IsVrekEnabled() override
   {
      ClusterInventory* inventory = Inventory();
      return inventory != nullptr && inventory->IsVrekEnabled();
   }
   int32_t GetLodexAccessKind(const std::string& path, int32_t dsType) override
   {
      ClusterInventory* inventory = Inventory();
      // Zero stands for a kind that could not be determined; SetLodexDsType then leaves the stored
      // kind alone.
      return inventory != nullptr ? inventory->GetLodexAccessKind(path, dsType) : 0;
   }
   void SetLodexAccessKind(const std::string& path, int32_t kind) override
   {
      ClusterInventory* inventory = Inventory();
      if (inventory != nullptr) {
         inventory->SetLodexAccessKind(path, kind);
      }
   }
   bool HasInventoryDatastore(const std::string& path) override
   {
      ClusterInventory* inventory = Inventory();
      return inventory != nullptr && inventory->HasDatastore(path);
   }
   std::string ResolveDatastorePath(const std::string& datastorePath, bool warnMissing) override
   {
      ClusterInventory* inventory = Inventory();
      return inventory != nullptr ? inventory->ResolveDatastorePath(datastorePath, warnMissing) : std::string();
   }
   void ReadLodexMetadata(const std::string& kelpdMoId,
                          std::vector<std::pair<std::string, std::string>>& entries) override
   {
      ClusterInventory* inventory = Inventory();
      if (inventory != nullptr) {
         inventory->ReadDatastoreHaMetadata(kelpdMoId, entries);
      }
   }
   void RemoveLodexMetadata(const std::string& kelpdMoId, const std::vector<std::string>& keys) override
   {
      ClusterInventory* inventory = Inventory();
      if (inventory != nullptr) {
         inventory->RemoveDatastoreHaMetadata(kelpdMoId, keys);
      }
   }
   bool GetVmProtectionValues(const std::string& vmPath, InventoryVm& out) override
   {
      ClusterInventory* inventory = Inventory();
      return inventory != nullptr && inventory->GetVmProtectionValues(vmPath, out);
   }
   void RetrieveLodexMetadata(const std::string& kelpdMoId, std::vector<LodexMetadataResult>& results) override
   {
      ClusterInventory* inventory = Inventory();
      if (inventory != nullptr) {
         inventory->RetrieveDatastoreHaMetadata(kelpdMoId, results);
      }
   }
   void UpdateLodexMetadata(const std::vector<LodexMetadataInput>& inputs,
                            std::vector<LodexMetadataResult>& results) override
   {
      ClusterInventory* inventory = Inventory();
      if (inventory != nullptr) {
         inventory->UpdateHaMetadata(inputs, results);
      }
   }
   void QueueSlavePowerOnListChange(const Ref<ClusterSlave>& slave, bool isolated, int64_t listVersion,
                                    const std::set<std::string>& poweredOnVms) override
   {
      Ref<ClusterManagerImpl> manager = GetClusterManagerImpl();
      if (!manager) {
         return;
      }
      // The arguments are gathered into one counted object because the manager takes the change
      // through its queue.
      Ref<ClusterManagerImpl::SlavePowerOnListChange> change(new ClusterManagerImpl::SlavePowerOnListChange);
      change->slave = slave;
      change->isolated = isolated;
      change->listVersion = listVersion;
      change->poweredOnVms = poweredOnVms;
      manager->QueueSlavePowerOnListChange(change);
   }
   void SendFailedAcquire(MsgConnection* connection, const std::string& path, int32_t resultCode,
                          int32_t detailCode) override
   {
      Ref<ClusterManagerImpl> manager = GetClusterManagerImpl();
      if (manager) {
         manager->SendFailedAcquire(connection, path, resultCode, detailCode);
      }
   }
   void SendProtectionChangeReply(MsgConnection* connection, bool success, int32_t error, int32_t goodCount,
                                  std::stringstream& reply) override
   {
      Ref<ClusterManagerImpl> manager = GetClusterManagerImpl();
      if (manager) {
         manager->SendReply(connection, success, error, goodCount, reply);
      }
   }
   void SendHbMsgReply(MsgConnection* connection, bool success, int32_t error, std::stringstream& reply) override
   {
      Ref<ClusterManagerImpl> manager = GetClusterManagerImpl();
      if (manager) {
         manager->SendHbMsgReply(connection, success, error, reply);
      }
   }

private:
   // Without a process-wide cluster manager an item still never runs inside
   // the caller's locks (it may be queued under datastoreLock): it runs here
   // only when this thread holds none, else on the application's pool.
   static void RunOutsideLocks(const std::function<void()>& item)
   {
      // An item may take datastoreLock_ itself, as RunFileWork does, so running it here under a
      // caller's lock could block or break the lock order.
      if (YoxMutex::NoneHeldByCurrentThread()) {
         item();
         return;
      }
      Lattix::Service::App* app = Lattix::Service::GetApp();
      // The fallback needs the application's pool, so an application must exist when work is
      // queued under a lock without a manager.
      LATTIX_ASSERT(app != nullptr);
      app->GetThreadPool()->GetDefaultIOQueue()->Post(item);
   }
   static ClusterInventory* Inventory()
   {
      Ref<ClusterManagerImpl> manager = GetClusterManagerImpl();
      return manager ? manager->GetInventory() : nullptr;
   }
};

std::atomic<DatastoreManager*>& ManagerOverride()
{
   // A static inside the function is initialized on first use, so the override can be set or read
   // even during static initialization elsewhere.
   static std::atomic<DatastoreManager*> manager{nullptr};
   return manager;
}

std::atomic<DatastoreServiceRecorder*>& RecorderOverride()
{
   static std::atomic<DatastoreServiceRecorder*> recorder{nullptr};
   return recorder;
}

// Configuration values are in seconds, the clock in microseconds: 30 becomes 30000000.
int64_t Seconds(int64_t defaultValue, const char* key) { return YoxConfig::GetLong(defaultValue, key) * 1000000; }

} // namespace

DatastoreTimes DatastoreTimes::Read()
{
   // The constructor keeps the result in times_, so the values are read once per construction and
   // not looked up again for each use.
   DatastoreTimes times;
   times.acquireRetryTime = Seconds(30, "ovo.datastoreAcquireRetryTime");
   times.ioRetryTime = Seconds(60, "ovo.ioRetryTime");
   times.lockVerifyTime = Seconds(30, "ovo.datastoreLockVerifyTime");
   times.lockIoTimeout = Seconds(10, "ovo.datastoreLockIOTimeout");
   times.lodexLockIoTimeout = Seconds(40, "ovo.lodexDatastoreLockIOTimeout");
   times.lodexMetadataRetryDelay = Seconds(10, "ovo.lodexMetadataRetryDelay");
   times.heartbeatCheckInterval = Seconds(10, "ovo.datastoreHeartbeatCheckInterval");
   times.forceHbCheckSlaveConnectTime = Seconds(60, "ovo.forceHBCheckSlaveConnectTime");
   times.powerOnListCheckInterval = Seconds(15, "powerOnListCheckInterval");
   return times;
}

ClusterDatastore::ProtectedListInfo::ProtectedListInfo() = default;
ClusterDatastore::ProtectedListInfo::~ProtectedListInfo() = default;

ClusterDatastore::RemoteMountHost::RemoteMountHost(const Ref<ClusterSlave>& slave, bool accessible)
   : slave(slave), accessible(accessible)
{
}
ClusterDatastore::RemoteMountHost::~RemoteMountHost() = default;

ClusterDatastore::HeartbeatSlave::HeartbeatSlave(const Ref<ClusterSlave>& slave) : slave(slave) {}
ClusterDatastore::HeartbeatSlave::~HeartbeatSlave() = default;

class ClusterDatastore::HostStateListener final
   : public Notifications::NotificationHandler<Notifications::HostStateChange>,
     public Lattix::ObjectImpl {
public:
   explicit HostStateListener(ClusterDatastore* datastore) : datastore_(datastore) {}

   void Handle(const Notifications::Notification<Notifications::HostStateChange>* notification) override
   {
      // Held for the whole call, which is what makes Detach wait for a running handler. The mutex
      // is not recursive, so the handler must not lead to Detach on its own thread.
      std::lock_guard<std::mutex> guard(lock_);
      if (datastore_ != nullptr) {
         datastore_->OnLodexHostStateChange(*notification);
      }
   }

   // Once it returns no handler runs on the datastore.
   void Detach()
   {
      std::lock_guard<std::mutex> guard(lock_);
      datastore_ = nullptr;
   }

private:
   // A leaf, held only around the handler's call.
   std::mutex lock_;
   ClusterDatastore* datastore_;
};

ClusterDatastore::ClusterDatastore(const std::string& path, int32_t dsType, const std::string& kelpdMoId,
                                   int32_t lodexDsType)
   : datastoreLock_(new YoxMutex("datastoreLock", 3)),
     times_(DatastoreTimes::Read()),
     kelpdMoId_(kelpdMoId),
     dsType_(dsType),
     lodexDsType_(lodexDsType),
     path_(path)
{
   // The quiet form: no determination may hold a reference to an object
   // still under construction.
   if (IsLodexQuiet()) {
      // A datastore whose kind is still open gets no listener here: type 4 with VREK enabled and a
      // stored kind of 0 makes IsLodexQuiet false.
      hostStateListener_ = new HostStateListener(this);
      Notifications::Notification<Notifications::HostStateChange>::AddListener(hostStateListener_.Get());
   }
}

ClusterDatastore::~ClusterDatastore()
{
   if (hostStateListener_) {
      // Detach comes first: a notification that still reaches the listener before its removal then
      // finds a null datastore and does nothing.
      hostStateListener_->Detach();
      Notifications::Notification<Notifications::HostStateChange>::RemoveListener(hostStateListener_.Get());
   }
}

// The pointer is stored, not owned, so it must stay valid while set. Null brings back the
// process-wide manager.
void ClusterDatastore::SetManager(DatastoreManager* manager) { ManagerOverride().store(manager); }

void ClusterDatastore::SetServiceRecorder(DatastoreServiceRecorder* recorder) { RecorderOverride().store(recorder); }

DatastoreManager* ClusterDatastore::Manager()
{
   DatastoreManager* manager = ManagerOverride().load();
   if (manager != nullptr) {
      return manager;
   }
   // Created on first use and not deleted, so calls made late in the process's shutdown still find
   // it.
   static ManagerCalls* calls = new ManagerCalls;
   return calls;
}

std::optional<int32_t> ClusterDatastore::Report(const char* service, std::vector<std::string> arguments)
{
   DatastoreServiceRecorder* recorder = RecorderOverride().load();
   if (recorder == nullptr) {
      return std::nullopt;
   }
   const DatastoreServiceCall call{path_, service, std::move(arguments)};
   // The call is recorded before the answer is asked for, so a recorder can base its answer on the
   // calls so far. With no recorder set, the result is empty.
   recorder->Record(call);
   return recorder->Answer(call);
}

std::string ClusterDatastore::GetKelpdMoId()
{
   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   return kelpdMoId_;
}

bool ClusterDatastore::IsMountedLocally()
{
   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   return mountedLocally_;
}

bool ClusterDatastore::IsAccessibleLocally()
{
   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   return accessibleLocally_;
}

int32_t ClusterDatastore::GetMountHostCount()
{
   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   // The slaves': this host's own entry goes with mountedLocally.
   return static_cast<int32_t>(mountHosts_.size() - mountHosts_.count(Inventory::kLocalHostKey));
}

bool ClusterDatastore::IsMountHost(const std::string& hostId)
{
   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   return mountHosts_.count(hostId) != 0;
}

int64_t ClusterDatastore::GetLastAcquireTryTime()
{
   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   return lastAcquireTryTime_;
}

void ClusterDatastore::SetLastAcquireTryTime(int64_t time)
{
   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   lastAcquireTryTime_ = time;
}

bool ClusterDatastore::IsLocked()
{
   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   // Holding the protected list is what counts as locked here; a running acquisition shows in
   // acquiring_ instead.
   return !protectedListInfo_.IsNull();
}

bool ClusterDatastore::IsAcquiring()
{
   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   return acquiring_;
}

// Kind.

bool ClusterDatastore::IsLodexDatastore()
{
   if (dsType_ != kLodexType) {
      return false;
   }
   // Without VREK there is no local or remote kind to tell apart, so the type alone decides.
   if (!Manager()->IsVrekEnabled()) {
      return true;
   }
   // Read once, because SetLodexDsType may store a new kind from another thread while this runs.
   const int32_t lodexDsType = lodexDsType_.load();
   switch (lodexDsType) {
   case kLodexLocal:
      return true;
   case kLodexRemote:
      ClusterLog(LOG_TRIVIA, "Datastore %1 is rLODEX (type:%2)", path_, lodexDsType);
      return false;
   case kLodexInvalid:
      ClusterLog(LOG_ERROR, "Datastore %1 is of type :%2!!", path_, lodexDsType);
      LATTIX_ASSERT(false);
      return false;
   default:
      break;
   }
   ClusterLog(LOG_VERBOSE, "LodexDatastoreType uninitialized; DS: %1; Retrying", path_);
   uint8_t expected = 0;
   // The exchange from 0 to 1 lets one thread queue the determination. The others back off, and
   // all of them get false until a kind is stored, so an early false can turn into true later.
   if (typeUpdating_.compare_exchange_strong(expected, 1)) {
      ClusterLog(LOG_VERBOSE, "Scheduling async setting of Lodex DS type for %1", path_);
      // Keeps the datastore alive until the queued item has run.
      Ref<ClusterDatastore> self(this);
      Manager()->RunWorkItem([self]() { self->SetLodexDsType(); });
   } else {
      ClusterLog(LOG_VERBOSE, "Got a clash of multiple threads trying to set Lodex DS type; backed off for datastore %1",
                 path_);
   }
   return false;
}

bool ClusterDatastore::IsLodexQuiet()
{
   if (dsType_ != kLodexType) {
      return false;
   }
   // The same answer as IsLodexDatastore for a settled kind, but without logging, asserting or
   // queuing a determination.
   return !Manager()->IsVrekEnabled() || lodexDsType_.load() == kLodexLocal;
}

void ClusterDatastore::SetLodexDsType()
{
   DatastoreManager* manager = Manager();
   if (!manager->IsVrekEnabled()) {
      return;
   }
   // IsLodexDatastore claims the flag before queuing this; calling it without that claim fails
   // here.
   LATTIX_ASSERT(typeUpdating_.load() == 1);
   ClusterLog(LOG_VERBOSE, "Setting Lodex DS type for %1 (async); updating: %2", path_,
              static_cast<int32_t>(typeUpdating_.load()));
   const int32_t kind = manager->GetLodexAccessKind(path_, dsType_);
   // An undetermined kind is not stored, so the next IsLodexDatastore call can queue another try.
   if (kind != 0) {
      lodexDsType_.store(kind);
      manager->SetLodexAccessKind(path_, kind);
   }
   uint8_t expected = 1;
   // Gives the claim back after the kind is stored, so a thread that finds the flag free normally
   // finds the kind settled too.
   if (!typeUpdating_.compare_exchange_strong(expected, 0)) {
      ClusterLog(LOG_ERROR, "Could not reset flag after updating Lodex ds type %1", path_);
      LATTIX_ASSERT(false);
   }
}

void ClusterDatastore::RecheckLodexProtection()
{
   if (!Manager()->IsVrekEnabled()) {
      ClusterLog(LOG_ERROR, "Unexpected code path when VREK is disabled");
      LATTIX_ASSERT(false);
      return;
   }
   // A remote or still unsettled datastore has nothing to recheck.
   if (lodexDsType_.load() != kLodexLocal) {
      return;
   }
   ClusterLog(LOG_VERBOSE,
              "DsStateChange due to Lodex cluster membership change or access gen no change. Re-check protection "
              "states for DS: %1",
              path_);
   // An atomic, set without datastoreLock_; the lock is taken afterwards for the retry set.
   recheckProtection_.store(true);
   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   // VMs held back after an earlier try no longer count as waiting, so the recheck can cover them
   // at once.
   ClearLodexRetryWait();
}

void ClusterDatastore::ClearLodexRetryWait()
{
   LATTIX_ASSERT(datastoreLock_->IsLockedByCurrentThread());
   lodexRetryWait_.clear();
}

bool ClusterDatastore::IsInLodexRetryWait(const std::string& vm)
{
   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   return lodexRetryWait_.count(vm) != 0;
}

// Directory and I/O bookkeeping.

int32_t ClusterDatastore::GetOvoDirectory(bool create, std::string& dir)
{
   {
      // The known directory is passed in as the starting value of dir. The lock is dropped before
      // the manager is called, because ensuring a directory can mean slow I/O.
      YoxMutex::ScopedLock hold(datastoreLock_.Get());
      if (!ovoDirectory_.empty()) {
         dir = ovoDirectory_;
      }
   }
   DatastoreManager* manager = Manager();
   // The manager is told of the kind just for a remote datastore with VREK enabled; other cases
   // pass 0.
   const int32_t lodexDsType =
      lodexDsType_.load() == kLodexRemote && manager->IsVrekEnabled() ? kLodexRemote : 0;
   const int32_t err = manager->EnsureDatastoreDirectory(path_, create, lodexDsType, dir);
   // On failure the remembered directory stays as it was.
   if (err != 0) {
      return err;
   }
   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   // Checked again under the lock, since another thread may have stored a directory during the
   // call.
   if (dir != ovoDirectory_) {
      if (!ovoDirectory_.empty()) {
         ClusterLog(LOG_INFO, "ovo path changed from %1 to %2", ovoDirectory_, dir);
      }
      ovoDirectory_ = dir;
   }
   return 0;
}

void ClusterDatastore::ForgetOvoDirectory()
{
   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   ovoDirectory_.clear();
}

void ClusterDatastore::RecordIoResult(int32_t err, RemoteMountHost* mountHost)
{
   LATTIX_ASSERT(datastoreLock_->IsLockedByCurrentThread());
   // Local I/O goes through this host's entry; without one (not mounted
   // here) only the names and the error record follow it.
   Ref<RemoteMountHost> local;
   if (mountHost == nullptr) {
      auto found = mountHosts_.find(Inventory::kLocalHostKey);
      if (found != mountHosts_.end()) {
         local = found->second;
      }
      mountHost = local.Get();
   }
   Record(err);
   // A mount entry with a slave means that the slave did the I/O for this host, and its id is
   // recorded instead of ours.
   const bool proxying = mountHost != nullptr && !mountHost->slave.IsNull();
   const std::string host = proxying ? mountHost->slave->GetHostId() : Manager()->GetHostId();
   // EBUSY counts as success: the file system answered, and the file is merely held by someone.
   if (err != 0 && err != EBUSY) {
      ClusterLog(LOG_VERBOSE, "IO error at %1; path: %2 (err: %3)", host, path_, err);
      // A failing host loses its place as the preferred one. Its next success then differs from
      // the empty name, and the branch below clears its failure time and error.
      if (ioSuccessSlave_ == host) {
         ioSuccessSlave_.clear();
      }
      if (mountHost != nullptr) {
         mountHost->ioFailTime = Now();
         mountHost->ioError = err;
      }
      ioFailSlave_ = host;
      return;
   }
   // Nothing needs resetting while the same host keeps succeeding, because a failure would have
   // cleared the name.
   if (host != ioSuccessSlave_) {
      ClusterLog(LOG_TRIVIA, "IO success at %1 - will use it for future IO%2", host,
                 proxying ? " proxying" : "");
      ioSuccessSlave_ = host;
      if (mountHost != nullptr) {
         mountHost->ioFailTime = 0;
         mountHost->ioError = 0;
      }
   }
   // One success, by whichever host, clears the record of the last failing host.
   ioFailSlave_.clear();
}

std::string ClusterDatastore::GetIoFailSlave()
{
   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   return ioFailSlave_;
}

std::string ClusterDatastore::GetIoSuccessSlave()
{
   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   return ioSuccessSlave_;
}

// The I/O counted here runs as file work, so a second one (a proxy slave's
// lock check while its master's request is applied) waits for the first.
void ClusterDatastore::BeginIo()
{
   LATTIX_ASSERT(datastoreLock_->IsLockedByCurrentThread());
   LATTIX_ASSERT(protectedListInfo_);
   // Counted on the list itself, so the count belongs to this holding of the lock and goes away
   // with the list.
   ++protectedListInfo_->ioCount;
   protectedListInfo_->ioStartTime = Now();
}

void ClusterDatastore::QueueFileWork(bool retry, const std::function<void()>& item)
{
   Ref<ClusterDatastore> self(this);
   FileWork work{retry, item};
   // Enters as not admitted: the item still has to take its turn when the manager runs it.
   Manager()->QueueRetryIo(retry, path_, [self, work]() { self->RunFileWork(work, false); });
}

void ClusterDatastore::RunFileWork(const FileWork& work, bool admitted)
{
   // An admitted item was handed the turn by EndFileWork with fileWorkRunning_ still true. Testing
   // the flag again would put it back in the queue, with nobody left to wake it.
   if (!admitted) {
      YoxMutex::ScopedLock hold(datastoreLock_.Get());
      if (fileWorkRunning_) {
         // The manager's thread is given back instead of blocking until the running item ends.
         waitingFileWork_.push_back(work);
         return;
      }
      fileWorkRunning_ = true;
   }
   // The turn passes on however the item ends.
   struct TurnEnd {
      ClusterDatastore& datastore;
      ~TurnEnd()
      {
         // Runs when the item throws as well, or the datastore's file work would stand still. The
         // item must have let go of datastoreLock_ by now, and this thread takes it anew.
         YoxMutex::ScopedLock hold(datastore.datastoreLock_.Get());
         datastore.EndFileWork();
      }
   } end{*this};
   // Runs without datastoreLock_, so other threads can read the state during the I/O.
   work.item();
}

void ClusterDatastore::EndFileWork()
{
   LATTIX_ASSERT(datastoreLock_->IsLockedByCurrentThread());
   if (waitingFileWork_.empty()) {
      // The flag drops only when nobody waits. Say A runs while B and C wait: when A ends, B is
      // queued with the flag still up, so a D arriving before B starts waits behind C and cannot
      // overtake.
      fileWorkRunning_ = false;
      return;
   }
   FileWork next = std::move(waitingFileWork_.front());
   waitingFileWork_.pop_front();
   Ref<ClusterDatastore> self(this);
   // Called under datastoreLock_, so the manager must queue the item and not run it inside this
   // call.
   Manager()->QueueRetryIo(next.retry, path_, [self, next]() { self->RunFileWork(next, true); });
}

bool ClusterDatastore::HasIoInProgress()
{
   LATTIX_ASSERT(datastoreLock_->IsLockedByCurrentThread());
   // Without a protected list there is no count, and the answer is false.
   return protectedListInfo_ && protectedListInfo_->ioCount > 0;
}

void ClusterDatastore::EndRemoteUpdate()
{
   LATTIX_ASSERT(datastoreLock_->IsLockedByCurrentThread());
   // The list may have been given up while the update was running; there is then no state to
   // reset.
   if (!protectedListInfo_) {
      ClusterLog(LOG_WARNING, "_protectedListInfo is NULL");
      return;
   }
   // An update must have been marked as begun; ending one twice fails here.
   LATTIX_ASSERT(protectedListInfo_->remoteUpdateState == 1);
   protectedListInfo_->remoteUpdateState = 0;
}

// Lock state.

void ClusterDatastore::CheckIfLocked(const LockStateCallback& callback)
{
   Ref<ClusterDatastore> self(this);
   // The last I/O error decides whether this goes in as a retry. The answer comes later through
   // the callback, not from this call.
   QueueFileWork(GetIOError() != 0, [self, callback]() { self->CheckLockWork(callback); });
}

void ClusterDatastore::CheckLockWork(const LockStateCallback& callback)
{
   ClusterLog(LOG_VERBOSE, "Checking if datastore %1 is locked", path_);
   // Stays undetermined for errors that say nothing about the lock, such as a directory that
   // cannot be reached.
   int32_t state = ClusterManager::LOCK_UNDETERMINED;
   std::string dir;
   int err = GetOvoDirectory(true, dir);
   if (err == 0) {
      const int flags = O_RDONLY | (dsType_ == 1 || dsType_ == 2 ? ClusterFileIO::kHostLockFlag : 0);
      Ref<ClusterFileIO::File> file;
      // Opening is the whole test; nothing is read. A successful open means nobody holds the file,
      // and it is closed at once so that the check does not hold it itself.
      err = ClusterFileIO::GetInstance()->OpenFile(dir + "/protectedlist", flags, 0, file);
      if (err == 0) {
         file->Close();
         state = ClusterManager::UNLOCKED;
      } else if (err == ENOENT) {
         // No file is an answer, not a failed I/O.
         err = 0;
         state = ClusterManager::UNLOCKED;
      }
   }
   {
      YoxMutex::ScopedLock hold(datastoreLock_.Get());
      if (err == EBUSY) {
         // A busy file alone does not tell who holds it. If this datastore has a protected list
         // the holder is this host, otherwise another one.
         state = protectedListInfo_ ? ClusterManager::LOCKED_HERE : ClusterManager::LOCKED_ELSEWHERE;
      }
      RecordIoResult(err, nullptr);
   }
   ClusterLog(LOG_VERBOSE, "Checking if datastore %1 lock state is %2", path_, state);
   // Called after datastoreLock_ is released, so the callback may use the datastore's locking
   // methods.
   if (callback) {
      callback(path_, state);
   }
}

void ClusterDatastore::ReportLockState(int32_t status, int32_t err)
{
   int32_t state = ClusterManager::LOCK_UNDETERMINED;
   // The status is looked at before the error: status 0 gives LOCKED_HERE whatever err holds, and
   // EBUSY matters only for a status that is neither 0 nor 8. Anything else is reported as
   // undetermined.
   if (status == 0) {
      state = ClusterManager::LOCKED_HERE;
   } else if (status == kStatusReleased) {
      state = ClusterManager::LOCK_OTHER;
   } else if (err == EBUSY) {
      state = ClusterManager::LOCKED_ELSEWHERE;
   }
   // The two empty sets mean that no VM changes travel with this report.
   Manager()->OnDatastoreLockStateChange(path_, state, std::set<std::string>(), std::set<std::string>());
}

bool ClusterDatastore::CheckStream(std::istream& stream, MsgConnection* peer, const char* field)
{
   if (!stream.fail()) {
      return true;
   }
   ClusterLog(LOG_ERROR, "Invalid input stream: %1", field);
   // A peer that sent a malformed field is cut off, as the rest of its message cannot be read
   // reliably. A null peer leaves the closing to the caller.
   if (peer != nullptr) {
      peer->Close();
   }
   return false;
}

// Remote acquisition and protection.

int32_t ClusterDatastore::BeginRemoteAcquire(int32_t instanceId, bool onlyIfProtectedList, bool retry,
                                             MsgConnection* peer, std::string& path)
{
   {
      YoxMutex::ScopedLock hold(datastoreLock_.Get());
      path = path_;
      // One acquisition at a time: a request during another, or while the list is held, gets 3 and
      // changes nothing. path is filled in either case.
      if (acquiring_ || protectedListInfo_) {
         return 3;
      }
      onlyIfProtectedList_ = onlyIfProtectedList;
      // Set under the lock before the work is queued, so a second request arriving in between is
      // turned away.
      acquiring_ = true;
      instanceId_ = instanceId;
      // Remembered because BeginRemoteProtectionChange accepts changes from this connection alone.
      remotePeer_ = peer;
      releaseReported_ = false;
   }
   Ref<ClusterDatastore> self(this);
   QueueFileWork(retry, [self]() { self->DoAcquireDatastore(); });
   // Zero means accepted and queued; whether the lock was obtained is known only after
   // DoAcquireDatastore has run.
   return 0;
}

bool ClusterDatastore::BeginRemoteProtectionChange(MsgConnection* peer, const std::shared_ptr<std::istream>& stream)
{
   bool retry = false;
   Ref<ProtectedListInfo> accepted;
   {
      YoxMutex::ScopedLock hold(datastoreLock_.Get());
      // The change must come from the connection that asked for the acquisition, and the list must
      // be held. A refusal here leaves the connection open.
      if (peer == nullptr || peer != remotePeer_.Get() || !protectedListInfo_) {
         ClusterLog(LOG_VERBOSE, "Remote protection failed - msg from non-master or unlocked datastore");
         return false;
      }
      // A failed lock check or a release leaves the list to whoever holds
      // the file next: nothing more is written into it.
      if (releasing_ || protectedListInfo_->releasing) {
         ClusterLog(LOG_VERBOSE, "Remote protection failed - datastore %1 is being released", path_);
         return false;
      }
      *stream >> retry;
      // Passes no peer, so CheckStream does not close the connection under datastoreLock_; the
      // lock is released first and the close follows.
      if (!CheckStream(*stream, nullptr, "retry")) {
         hold.Release();
         peer->Close();
         return false;
      }
      // Counted before the work is queued, so HasIoInProgress already sees it while the item waits
      // for its turn.
      BeginIo();
      // The work gets the list that was checked here, even if protectedListInfo_ is replaced
      // before the item runs.
      accepted = protectedListInfo_;
   }
   Ref<ClusterDatastore> self(this);
   // Holds the connection until the queued item is done with it.
   Ref<MsgConnection> connection(peer);
   QueueFileWork(retry, [self, connection, accepted, stream]() {
      self->ApplyProtectionChangeRequest(connection.Get(), accepted, stream);
   });
   return true;
}

bool ClusterDatastore::BuildReleasedPayload(int32_t instanceId, const std::string& path, std::vector<char>& out)
{
   // A path of 512 bytes still fits and one of 513 is refused, with out left untouched.
   if (path.size() > kMaxPathLength) {
      return false;
   }
   // The zero fill pads the path field. A 20-byte path takes bytes 4 to 23, zeros follow up to
   // 515, and the length 20 sits at 516.
   out.assign(kReleasedPayloadLength, 0);
   const int32_t pathLength = static_cast<int32_t>(path.size());
   std::memcpy(out.data(), &instanceId, sizeof instanceId);
   std::memcpy(out.data() + 4, path.data(), path.size());
   // The length is sent because a path of the full 512 bytes has no terminating zero. Both numbers
   // are in this host's byte order.
   std::memcpy(out.data() + 516, &pathLength, sizeof pathLength);
   return true;
}

void ClusterDatastore::SendDatastoreReleasedMsg(MsgConnection* peer)
{
   int32_t instanceId;
   {
      YoxMutex::ScopedLock hold(datastoreLock_.Get());
      // Copied under the lock, so the send below runs without it.
      instanceId = instanceId_;
   }
   std::vector<char> payload;
   const bool fits = BuildReleasedPayload(instanceId, path_, payload);
   // A path longer than 512 bytes must not get this far, since there is no shorter form of the
   // message.
   LATTIX_ASSERT(fits);
   Ref<MsgLib::Msg> message(new MsgLib::Msg(static_cast<uint32_t>(payload.size()), kDatastoreReleasedType));
   std::memcpy(message->GetData(), payload.data(), payload.size());
   try {
      peer->Send(message);
   } catch (const std::exception& failure) {
      // A failed send is logged and goes no further, so the caller does not learn of it.
      ClusterLog(LOG_WARNING, "Exception sending datastore release msg to %1: %2", peer->GetPeerName(),
                 failure.what());
   }
}

// Hand-over to the cluster manager.

void ClusterDatastore::GetProtectedVms(std::vector<InventoryVm>& vms, std::set<std::string>& protect,
                                       std::set<std::string>& unprotect)
{
   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   // Without a held list the three outputs are left as they came in; otherwise entries are added
   // to what they already contain.
   if (!protectedListInfo_) {
      return;
   }
   for (const auto& entry : protectedListInfo_->pathToIndex) {
      const int32_t index = entry.second;
      // Checked before the lookup because the index comes from a separate map: with 4 slots, index
      // 5 or -1 is skipped, as is an empty slot just below.
      if (index < 0 || static_cast<size_t>(index) >= protectedListInfo_->slots.size()) {
         continue;
      }
      const VmProtectionState* state = protectedListInfo_->slots[index].Get();
      if (state == nullptr || !state->isProtected) {
         continue;
      }
      InventoryVm vm;
      vm.vmId = entry.first;
      vm.isProtected = true;
      // An unset value leaves the field as InventoryVm initializes it, so unset and an explicit
      // value stay apart here.
      if (state->memReservation.IsSet()) vm.memReservation = state->memReservation.GetValue();
      if (state->cpuReservation.IsSet()) vm.cpuReservation = state->cpuReservation.GetValue();
      if (state->staticMemOverhead.IsSet()) vm.memOverhead = state->staticMemOverhead.GetValue();
      if (state->vmFdId.IsSet()) vm.vmFdId = state->vmFdId.GetValue();
      if (state->stmVMFailoverPreferredHostId.IsSet()) {
         vm.stmVMFailoverPreferredHostId = state->stmVMFailoverPreferredHostId.GetValue();
      }
      if (state->stmStartTimeUSecs.IsSet()) vm.stmStartTimeUSecs = state->stmStartTimeUSecs.GetValue();
      if (state->agentVmType.IsSet()) vm.agentVmType = state->agentVmType.GetValue();
      vm.pmemFailoverEnabled = state->pmemFailoverEnabled;
      vms.push_back(vm);
   }
   // Changes still under way are told apart by their flags; one that carries both puts the VM into
   // both sets. The pending changes themselves stay in place.
   for (const auto& change : pendingChanges_) {
      const int32_t flags = change.second->flags;
      LATTIX_ASSERT((flags & (VmProtectionChange::kProtect | VmProtectionChange::kUnprotect)) != 0);
      if ((flags & VmProtectionChange::kProtect) != 0) {
         protect.insert(change.first);
      }
      if ((flags & VmProtectionChange::kUnprotect) != 0) {
         unprotect.insert(change.first);
      }
   }
   protectedListInfo_->reported = true;
   // The full picture has just been handed over, so the change sets must hold nothing at this
   // point, or the same change would be reported twice.
   LATTIX_ASSERT(protectedListInfo_->protectedChangeSet.empty() && protectedListInfo_->unprotectedChangeSet.empty() &&
                 protectedListInfo_->requestedProtectSet.empty() &&
                 protectedListInfo_->requestedUnprotectSet.empty());
}

void ClusterDatastore::MergeDwProtectList(const Ref<DWProtectList>& list)
{
   LATTIX_ASSERT(datastoreLock_->IsLockedByCurrentThread());
   DatastoreManager* manager = Manager();
   if (list->fullUpdate) {
      // The list is shared, not copied: later partial updates are written into this same object,
      // so the sender should not go on using it as its own.
      protectList_ = list;
   } else {
      // A partial update needs a full list to build on. TakeDwProtectList empties protectList_, so
      // the next list after it has to be a full one.
      LATTIX_ASSERT(protectList_);
      manager->UpdateDwProtectList(*protectList_, *list);
   }
   manager->LogDwProtectList(*protectList_);
}

void ClusterDatastore::TakeDwProtectList(Ref<DWProtectList>& list)
{
   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   list = std::move(protectList_);
   // Set explicitly, so the member is empty whatever the move leaves behind, and a second call
   // yields a null list.
   protectList_ = nullptr;
}

// Heartbeat slaves.

void ClusterDatastore::CollectDueHeartbeatSlavesLocked(std::vector<Ref<HeartbeatSlave>>& list)
{
   LATTIX_ASSERT(datastoreLock_->IsLockedByCurrentThread());
   const int64_t now = Now();
   const int64_t interval = times_.powerOnListCheckInterval;
   for (const auto& entry : heartbeatSlaves_) {
      HeartbeatSlave& record = *entry.second;
      // The power-on list is checked for partitioned slaves, which are reachable through the
      // datastore but not over the network.
      if (!record.slave || record.slave->GetState() != kSlavePartitioned) {
         continue;
      }
      // With the default interval of 15 s and a last check at 100 s, the record is skipped at 110
      // s and due again at 115 s.
      if (now - record.lastPowerOnListCheck < interval) {
         continue;
      }
      // Stamped when collected, not when checked, so a second caller within the interval does not
      // pick up the same slave.
      record.lastPowerOnListCheck = now;
      // The list holds references, so the records stay valid after the lock is released, even if
      // StopAllHeartbeatChecks empties the maps.
      list.push_back(entry.second);
   }
}

void ClusterDatastore::CollectDueHeartbeatSlaves(std::vector<Ref<HeartbeatSlave>>& list)
{
   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   CollectDueHeartbeatSlavesLocked(list);
}

void ClusterDatastore::StopAllHeartbeatChecks()
{
   std::unordered_map<std::string, Ref<HeartbeatSlave>> slaves;
   {
      YoxMutex::ScopedLock hold(datastoreLock_.Get());
      // Taking the whole map out under the lock ends the checks in one step, and the slaves can
      // then be told without the lock.
      slaves.swap(heartbeatSlaves_);
      heartbeatSlavesByMac_.clear();
   }
   // The slave records take clusterLock, ranked above datastoreLock.
   for (const auto& entry : slaves) {
      if (entry.second->slave) {
         // DatastoreCheckStopped asserts the main-loop thread and that the slave watches this
         // path, so this method has to run on that thread, with slaves that still have path_ in
         // their set.
         entry.second->slave->DatastoreCheckStopped(path_);
      }
   }
}

void ClusterDatastore::InstallProtectedListForTest(const Ref<ProtectedListInfo>& list, const Ref<ClusterSlave>& proxy)
{
   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   protectedListInfo_ = list;
   proxySlave_ = proxy;
   // Leaves the state as after a finished acquisition: IsLocked follows the given list, and
   // IsAcquiring is false.
   acquiring_ = false;
}

Ref<ClusterDatastore::ProtectedListInfo> ClusterDatastore::GetProtectedListForTest()
{
   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   return protectedListInfo_;
}

} // namespace Cluster
} // namespace Ivex
