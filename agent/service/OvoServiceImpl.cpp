/*
 * Serves the agent's management API: calls check the caller or the cluster role where needed and
 * pass the work to the cluster, inventory and placement managers, which they look up afresh.
 * Cluster state, protected VMs and events live in the service object under its read-write lock,
 * while recordLock guards the separate records that tests read. Login also remembers the
 * host-agent port, which later logins are compared with. OvoServiceInit must install the instance
 * before Start runs, because GetOvoService otherwise creates a bare one on demand.
 */
#include "agent/service/OvoServiceImpl.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "agent/interfaces/ClusterManager.h"
#include "agent/cluster/ClusterManagerImpl.h"
#include "agent/interfaces/MasterConnection.h"
#include "agent/common/OvoUtil.h"
#include "agent/interfaces/InventoryManager.h"
#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/interfaces/PlacementManager.h"
#include "agent/placement/PlacementServiceImpl.h"
#include "agent/service/OvoDumpWriter.h"
#include "agent/service/OvoLoginPlaces.h"
#include "agent/service/OvoMoTaskManager.h"
#include "common/YoxClock.h"
#include "common/YoxEarlyInit.h"
#include "common/YoxEventTracker.h"
#include "common/YoxLRO.h"
#include "common/YoxOs.h"
#include "common/YoxPlexo.h"
#include "common/YoxQavHelpers.h"
#include "common/YoxScheduledSingleCallback.h"
#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"
#include "lattix/main/WaitableObjectImpl.h"
#include "lattix/system/RWLockGuard.h"
#include "lib/misc/FuzzReach.h"
#include "plexo/propertyCollector/StaticPropertyPath.h"
#include "plexo/rpc/Activation.h"
#include "plexo/rpc/CallLogThrottle.h"
#include "plexo/schema/Pandl/yox.profiler.h"
#include "plexo/schema/Pandl/zeb.cluster.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/TypeMap.h"
#include "plexo/typeSystem/types/DataObjectType.h"

#ifndef OVO_BUILD_NUMBER
// A build that passes no number reports build "0" in the about information.
#define OVO_BUILD_NUMBER 0
#endif

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;
using Lattix::System::ReadLockGuard;
using Lattix::System::WriteLockGuard;

namespace {

constexpr int64_t kMicrosPerSecond = 1000000;
// Serves both as the wait for callers that give no timeout and as the upper limit for those that
// do.
constexpr int64_t kMaxSuspendWaitSecs = 120;
constexpr int64_t kSuspendPollMicros = 100000;
constexpr const char kApiVersionName[] = "ivex.version.version1";

// The host-agent port of the last login of the management server; none
// until then, when the host connection's own port stands in.
constexpr int64_t kNoStoredPort = -1;
// Written as the last act of a successful Login and read by logins on other threads without a
// lock, hence atomic.
std::atomic<int64_t> storedKelpdPort{kNoStoredPort};

// The host agent's check of the caller's credentials, in a place of the
// login's kind (OvoLoginPlaces); false without a free place, on the host
// agent's refusal (InvalidLogin) and on a failed exchange.
bool CheckCredentials(const std::string& username, const std::string& password, int32_t kelpdPort,
                      uint8_t& isAdministrator)
{
   // The last argument tells whether the caller names the port of the last successful login or,
   // before there is one, the host connection's own port.
   OvoLoginPlaces::Place place =
      GetLoginPlaces().Take(username, password, kelpdPort, kelpdPort == OvoGetStoredKelpdPort());
   if (!place.IsTaken()) {
      return false;
   }
   try {
      const bool accepted =
         Ivex::Inventory::AuthenticateWithHostAgent(username, password, kelpdPort, isAdministrator);
      // The place is told of an acceptance or an explicit refusal. A plain false or a failed
      // exchange says nothing certain about the password, so neither is reported.
      if (accepted) {
         place.Accepted();
      }
      return accepted;
   } catch (const Zeb::Fault::InvalidLogin::Exception&) {
      // This handler has to stay ahead of the general one, or a refusal could be taken for a
      // failed exchange.
      place.Refused();
      return false;
   } catch (const Lattix::Exception&) {
      return false;
   }
}

// The placement type "VmFailover".
constexpr int32_t kVmFailover = 0;

// The VMs as failovers, the placement manager's delayed kind.
Ivex::Placement::PlacementManager::VmTypes FailoverTypes(const std::set<std::string>& vms)
{
   Ivex::Placement::PlacementManager::VmTypes types;
   for (const std::string& vm : vms) {
      types.emplace(vm, static_cast<Ivex::PlacementType>(kVmFailover));
   }
   return types;
}

Ref<Ivex::Cluster::ClusterManager> RequireClusterManager()
{
   // For calls that cannot work without the manager: a missing one stops the program here, so the
   // cluster module must be initialised before the API serves calls.
   Ref<Ivex::Cluster::ClusterManager> cluster = Ivex::Cluster::GetClusterManager();
   LATTIX_ASSERT(cluster);
   return cluster;
}

Ref<Ivex::Inventory::InventoryManager> RequireInventoryManager()
{
   Ref<Ivex::Inventory::InventoryManager> inventory = Ivex::Inventory::GetInventoryManager();
   LATTIX_ASSERT(inventory);
   return inventory;
}

Ref<Plexo::MoRef> MakeMoRef(Plexo::Type* type, const char* id)
{
   return Plexo::MoRef::Create(Plexo::NarrowToType<Plexo::ManagedObjectType>(type), id);
}

Ref<Zeb::AboutInfo> MakeAboutInfo()
{
   Ref<Zeb::AboutInfo> about(Zeb::AboutInfo::Create());
   about->SetName(YoxEarlyInit::PRODUCT_NAME);
   about->SetFullName(std::string(YoxEarlyInit::PRODUCT_NAME) + " Server");
   about->SetVendor("Quandrel, Inc.");
   about->SetVersion(YoxEarlyInit::PRODUCT_VERSION);
   about->SetBuild(std::to_string(OVO_BUILD_NUMBER));
   about->SetOsType("kavrin-arm64");
   about->SetProductLineId("yox");
   about->SetApiType("Tessellon");
   about->SetApiVersion(kApiVersionName);
   return about;
}

// The session of the call this thread serves; null outside one.
Lattix::Session* CurrentApiSession()
{
   Plexo::Activation* activation = Plexo::GetCurrentSession();
   return activation != nullptr ? activation->GetSession() : nullptr;
}

template <class Fault>
[[noreturn]] void ThrowFault(const std::string& message = std::string())
{
   // An empty message is not set at all, which leaves the fault's message field untouched.
   Ref<Fault> fault(Fault::Create());
   if (!message.empty()) {
      fault->SetMessage(message);
   }
   fault->Throw();
}

// The empty configuration that unconfiguration hands to the cluster manager.
Ref<Ivex::ConfigInfoEx> MakeEmptyClusterConfig()
{
   Ref<Ivex::ConfigInfoEx> config(Ivex::ConfigInfoEx::Create());
   Ref<Zeb::Cluster::QavConfigInfo> qav(Zeb::Cluster::QavConfigInfo::Create());
   config->SetQavConfig(qav.Get());
   Ref<Plexo::Any> brx;
   // The instance is made from its type name and comes back as a general Any, so it has to be cast
   // before the configuration can take it.
   Plexo::NarrowToType<Plexo::DataObjectType>(Plexo::TypeMap::GetType("zeb.cluster.BrxConfigInfo"))
      ->CreateInstance(brx);
   config->SetBrxConfig(dynamic_cast<Plexo::DynamicData*>(brx.Get()));
   // RetrieveClusterInfo also reports 0 when there is no configuration, so an unconfigured host
   // looks the same either way.
   config->SetVersion(0);
   return config;
}

int64_t NowMicros()
{
   // Deadlines use the monotonic clock, so a change of the wall clock neither shortens nor extends
   // a wait.
   return GetYoxClock()->GetMonotonicTimeMicros();
}

// A pause of the calling thread on the clock seam: a timed wait nobody signals.
void Pause(int64_t micros)
{
   Ref<Lattix::System::WaitableObjectImpl> pause(new Lattix::System::WaitableObjectImpl());
   const int64_t until = NowMicros() + micros;
   pause->Lock();
   // An early wake-up does not end the pause: after 30000 of 100000 microseconds the loop waits
   // for the remaining 70000. A false result from TimedWait ends it. Going through the clock
   // object lets a replaced clock control the pause.
   for (int64_t left = micros; left > 0; left = until - NowMicros()) {
      if (!GetYoxClock()->TimedWait(pause.Get(), left)) {
         break;
      }
   }
   pause->Unlock();
}

void RegisterStaticPropertyPaths()
{
   static std::once_flag registered;
   // OvoServiceInit may run more than once in a process, and the paths are registered the first
   // time only. List properties appear in two forms, "slave[]" and "slave".
   std::call_once(registered, [] {
      for (const char* path : {"slave[]", "slave", "clusterState", "protectedVm[]", "protectedVm",
                               "vmUnprotectRequest[]", "vmUnprotectRequest", "lockedDatastore[]", "lockedDatastore",
                               "event[]", "event", "serverTime", "vmPlacementRequest"}) {
         Plexo::RegisterStaticPropertyPath(&Ivex::GetOvoServiceType, path);
      }
   });
}

} // namespace

// The service begins in the master state, so IsMaster answers true until the state is changed. The
// name and the number describe one state and have to be changed together under the write lock.
OvoServiceImpl::OvoServiceImpl()
   : OvoManagedObject("ovoService", kLockRank),
     taskManager(new OvoMoTaskManager),
     eventTracker(new YoxEventTracker),
     about(MakeAboutInfo()),
     clusterStateName(GetClusterStateName(Ivex::Notifications::CLUSTER_MASTER)),
     clusterState(Ivex::Notifications::CLUSTER_MASTER)
{
}

OvoServiceImpl::~OvoServiceImpl()
{
   // The scheduled callback works on this object, so it is stopped before the members go away. A
   // service that never got one has nothing to stop.
   if (scheduledDump) {
      scheduledDump->Stop();
   }
}

Lattix::Service::Logger* OvoServiceImpl::GetLogger()
{
   // Detach gives up the reference for good, so the logger is not destroyed at exit and late
   // messages can still use it.
   static Lattix::Service::Logger* logger = Lattix::Service::GetDefaultLoggerAtAnyStage()->CreateChild("OVO").Detach();
   return logger;
}

std::string OvoServiceImpl::GetClusterStateName(int32_t state)
{
   // The order of the names must follow the numbering of the states: 2 gives "Slave" and 3 gives
   // "Master". A number outside 0 to 4 stops the program.
   static const char* const names[] = {"Uninitialized", "Startup", "Slave", "Master", "IsolatedMaster"};
   LATTIX_ASSERT(state >= 0 && state < static_cast<int32_t>(sizeof names / sizeof names[0]));
   return names[state];
}

void OvoServiceImpl::InstallTaskManager()
{
   // Kept out of the constructor so that an instance which GetOvoService creates by itself does
   // not replace the task manager in use.
   YoxPlexo::RegisterManagedObjectById(taskManager.Get());
   YoxLRO::SetTaskManager(taskManager.Get());
}

Ref<OvoMoTaskManager> OvoServiceImpl::GetTaskManager() const
{
   return taskManager;
}

bool OvoServiceImpl::Start()
{
   YoxPlexo::SetServiceInstance(this);
   // This first call also arms the timer, and from then on the polling keeps itself going.
   PollDumpRequest();
   return true;
}

bool OvoServiceImpl::IsMaster(std::string& stateName)
{
   // The name and the answer come from one locked read, so a caller that logs the name with its
   // refusal shows the state that caused it.
   ReadLockGuard hold(this);
   stateName = clusterStateName;
   return clusterState == Ivex::Notifications::CLUSTER_MASTER;
}

bool OvoServiceImpl::IsMaster()
{
   std::string ignored;
   return IsMaster(ignored);
}

bool OvoServiceImpl::IsProtected(const std::string& vmId)
{
   // The answer can be out of date as soon as the lock is released, so callers must cope with a VM
   // that changes right after.
   ReadLockGuard hold(this);
   return protectedVms.count(vmId) != 0;
}

void OvoServiceImpl::QueueVmChanges(const VmChangeList& changes)
{
   Ref<Ivex::Inventory::InventoryManagerImpl> inventory = Ivex::Inventory::GetInventoryManagerImpl();
   LATTIX_ASSERT(inventory);
   inventory->QueueVmChanges(changes);
}

// --- Properties that need no state ---

Ref<Plexo::MoRef> OvoServiceImpl::GetDebugManager()
{
   return MakeMoRef(Ivex::DebugManager::GetStaticType(), "ovoDebugManager");
}

Ref<Zeb::AboutInfo> OvoServiceImpl::GetAbout()
{
   // The constructor builds this object and all callers share it, so it must not be modified after
   // that.
   return about;
}

Lattix::System::DateTime OvoServiceImpl::GetServerTime()
{
   return GetYoxClock()->GetUtcNow();
}

Ref<Plexo::MoRef> OvoServiceImpl::GetProfileManager()
{
   return MakeMoRef(Ivex::ProfileManager::GetStaticType(), "ovoProfileManager");
}

Ref<Plexo::MoRef> OvoServiceImpl::GetProfiler()
{
   return MakeMoRef(Yox::Profiler::Profiler::GetStaticType(), "yoxa-profiler");
}

// --- Sessions ---

void OvoServiceImpl::Login(const std::string& username, const std::string& password, int32_t kelpdPort)
{
   // The steps build on one another: the host agent checks the credentials, the session is marked
   // with the user, the host connection is made, and the port is remembered.
   uint8_t isAdministrator = 0;
   if (!CheckCredentials(username, password, kelpdPort, isAdministrator)) {
      // A caller without credentials may try as fast as it is answered.
      std::string prefix;
      if (Plexo::ShouldLogCall(Plexo::GetCurrentSession(), "login", prefix)) {
         Log(LOG_VERBOSE, "%1Failed to perform agent authentication", prefix);
      }
      // A refused password, no free place and a failed exchange all end in this same fault; the
      // caller is not told which it was.
      ThrowFault<Plexo::Fault::HostCommunication>();
   }
   FUZZ_REACHED("OvoServiceImpl::Login");
   Lattix::Session* session = CurrentApiSession();
   // Outside an API call there is no session to mark, and the login goes on without one.
   if (session != nullptr) {
      Ref<OvoSessionAuthData> authData(new OvoSessionAuthData(username, isAdministrator != 0));
      session->SetAuthData(authData.Get());
   }
   if (!Ivex::Inventory::ConnectHostAgent()) {
      Log(LOG_VERBOSE, "Failed to connect to host");
      ThrowFault<Plexo::Fault::HostCommunication>();
   }
   // Stored last, so the port of a login that failed at an earlier step does not become the
   // remembered one.
   storedKelpdPort.store(kelpdPort);
}

void OvoServiceImpl::Logout()
{
   Lattix::Session* session = CurrentApiSession();
   Ref<OvoSessionAuthData> authData;
   if (session != nullptr) {
      Ref<Lattix::SessionAuthData> held;
      session->GetAuthData(held);
      // Authentication data of another kind gives null here, and such a session counts as not
      // logged in.
      authData = OvoGetAgentAuthData(held.Get());
   }
   // The session id is the client's secret: the log shows its digest.
   const std::string sessionLogId = session != nullptr ? Lattix::GetSessionLogId(session->GetId()) : std::string();
   // Without a session authData is null too, so this return also protects the use of session
   // below.
   if (!authData) {
      Log(LOG_VERBOSE, "Session %1 is not logged in - nothing to do", sessionLogId);
      return;
   }
   Log(LOG_VERBOSE, "Logging out of session (id=%1, user=%2)", sessionLogId, authData->GetUserName());
   session->CloseSession();
}

// --- Cluster data ---

void OvoServiceImpl::SetHostList(Ivex::HostList* hostList, const Plexo::Schema::OptionalValue<std::string>& hostId)
{
   LATTIX_ASSERT(hostList != nullptr);
   Ref<Ivex::Cluster::ClusterManager> cluster = RequireClusterManager();
   const std::string currentFaultDomain = cluster->GetFaultDomainId();
   const std::string newFaultDomain = hostList->GetFaultDomainId();
   // Events belong to one fault domain. They are dropped when both ids are known and differ: going
   // from "a" to "b" clears them, while going from an empty id to "a" keeps them.
   if (!currentFaultDomain.empty() && !newFaultDomain.empty() && currentFaultDomain != newFaultDomain) {
      Log(LOG_VERBOSE, "Changing fault domain id (%1 -> %2)", currentFaultDomain, newFaultDomain);
      WriteLockGuard hold(this);
      if (!events.empty()) {
         Log(LOG_VERBOSE, "Removing %1 events", events.size());
         events.clear();
         // Recorded under the same lock as the removal, and not at all when there was nothing to
         // remove, so watchers of the property are not told of a change that did not happen.
         RecordAssign("event");
      }
   }
   if (hostId.set && !hostId.value.empty()) {
      std::string previous;
      // The old id has to be read before it is overwritten, because the event tags are completed
      // only for an id that really changed.
      cluster->GetHostId(previous);
      cluster->SetHostId(hostId.value);
      if (hostId.value != previous) {
         CompleteEventTags(hostId.value);
      }
   }
   // The list follows the host id, so the cluster manager already has the new id when it receives
   // the list.
   cluster->SetHostList(Ref<Ivex::HostList>(hostList));
   // Version 0 together with an empty fault domain is the sign for unconfiguring. The empty
   // metadata and configuration then replace what the cluster manager held.
   if (hostList->GetVersion() == 0 && newFaultDomain.empty()) {
      // Leaving the cluster.
      Ref<Ivex::VirtualMachineMetadata> metadata;
      Ivex::MakeEmptyVmMetadata(metadata);
      // An unset host id and an empty one differ here: the flag is true only when the caller
      // explicitly sent an empty id.
      cluster->SetVmMetadata(metadata, hostId.set && hostId.value.empty());
      cluster->SetClusterConfig(MakeEmptyClusterConfig());
   }
}

Ref<Ivex::HostList> OvoServiceImpl::RetrieveHostList()
{
   Ref<Ivex::HostList> hostList;
   RequireClusterManager()->CopyHostList(hostList);
   return hostList;
}

void OvoServiceImpl::SetVmMetadata(Ivex::VirtualMachineMetadata* vmMetadata)
{
   LATTIX_ASSERT(vmMetadata != nullptr);
   std::string stateName;
   // The call fails with InvalidState on a host that is not the master, so the caller learns that
   // its update was not taken.
   if (!IsMaster(stateName)) {
      Log(LOG_ERROR, "Ignoring virtual machine metadata update since I am not a master (%1)", stateName);
      ThrowFault<Zeb::Fault::InvalidState>();
   }
   RequireClusterManager()->SetVmMetadata(Ref<Ivex::VirtualMachineMetadata>(vmMetadata), false);
}

void OvoServiceImpl::SetClusterConfig(Ivex::ConfigInfoEx* config)
{
   LATTIX_ASSERT(config != nullptr);
   RequireClusterManager()->SetClusterConfig(Ref<Ivex::ConfigInfoEx>(config));
}

Ref<Ivex::ConfigInfoEx> OvoServiceImpl::GetClusterConfigInfoEx()
{
   Ref<Ivex::ConfigInfoEx> config;
   RequireClusterManager()->GetClusterConfig(config);
   return config;
}

Ref<Ivex::ClusterInfo> OvoServiceImpl::RetrieveClusterInfo()
{
   int32_t state;
   std::string stateName;
   {
      // The state is copied and the lock released before the cluster manager is asked, so the two
      // are not locked together. The result may therefore combine values from slightly different
      // moments.
      ReadLockGuard hold(this);
      state = clusterState;
      stateName = clusterStateName;
   }
   Ref<Ivex::Cluster::ClusterManager> cluster = RequireClusterManager();
   Ref<Ivex::ClusterInfo> info(Ivex::ClusterInfo::Create());
   info->SetClusterState(stateName);
   // A master names itself and a slave names the host of its master connection. In other states,
   // or for a slave without a connection, the master id stays unset.
   if (state == Ivex::Notifications::CLUSTER_MASTER) {
      std::string hostId;
      cluster->GetHostId(hostId);
      info->SetMasterId(hostId);
   } else if (state == Ivex::Notifications::CLUSTER_SLAVE) {
      Ref<Ivex::Cluster::MasterConnection> master;
      cluster->GetMaster(master);
      if (master) {
         info->SetMasterId(master->GetHostId());
      }
   }
   info->SetHostListVersion(cluster->GetHostListVersion());
   info->SetFaultDomainId(cluster->GetFaultDomainId());
   Ref<Ivex::ConfigInfoEx> config;
   cluster->GetClusterConfig(config);
   info->SetConfigVersion(config ? config->GetVersion() : 0);
   // The metadata version is known to the cluster manager's implementation only.
   int64_t vmMetadataVersion = 0;
   // Another implementation of the interface makes the cast fail, and the version is then reported
   // as 0, as it is when there is no metadata.
   if (auto* implementation = dynamic_cast<Ivex::Cluster::ClusterManagerImpl*>(cluster.Get())) {
      Ref<Ivex::VirtualMachineMetadata> metadata;
      implementation->GetVmMetadata(metadata);
      vmMetadataVersion = metadata ? metadata->GetVersion() : 0;
   }
   info->SetVmMetadataVersion(vmMetadataVersion);
   return info;
}

void OvoServiceImpl::SetKvStore(Ivex::KvStore* kvStore, bool isUpdate)
{
   // Without quorum the cluster manager logs it; the call still succeeds.
   RequireClusterManager()->SetKvStore(Ref<Ivex::KvStore>(kvStore), std::string(), isUpdate);
}

// --- Suspend to memory ---

void OvoServiceImpl::UpdateSuspendToMemoryVMsHAAttributes(Plexo::Array<std::string>* vmCfgPaths,
                                                          const std::string& hostId, int64_t timeoutSecs,
                                                          bool clearFailoverDelay)
{
   // Sets or clears the two suspend attributes, adjusts the placement to match and then polls
   // until the cluster manager confirms them. When the time runs out, attributes that were being
   // set are taken back and the call fails.
   std::string stateName;
   if (!IsMaster(stateName)) {
      Log(LOG_ERROR, "Ignoring UpdateSuspendToMemoryVMsHAAttributes since this host (%1) is not a master",
          stateName);
      ThrowFault<Zeb::Fault::InvalidState>();
   }
   // This test follows the master check, so a host that is not the master fails even without a
   // list. With no list there is nothing to wait for.
   if (vmCfgPaths == nullptr) {
      Log(LOG_WARNING, "About-to-be-suspended VM list is empty. No action is required from OVO");
      return;
   }
   std::optional<int64_t> stmStartTime;
   std::optional<std::string> preferredHost;
   if (!clearFailoverDelay) {
      // The start time is wall-clock time, unlike the deadlines below. One value is taken for the
      // whole request, so all its VMs can be verified against it.
      stmStartTime = GetYoxClock()->GetUtcTimeMicros();
      preferredHost = hostId;
   }
   VmChangeList changes;
   std::set<std::string> vms;
   std::map<std::string, std::set<std::string>> vmsByDatastore;
   for (const std::string& path : vmCfgPaths->GetElements()) {
      // Skipped VMs are not waited for either. If none is left, the first check passes at once.
      if (!IsProtected(path)) {
         Log(LOG_WARNING, "VM %1 is skipped from updating HA Attributes in protection list as it is not protected",
             path);
         continue;
      }
      Ref<Ivex::Notifications::VmStateChange> change(new Ivex::Notifications::VmStateChange(path));
      if (preferredHost) {
         change->stmVMFailoverPreferredHostId.emplace(*preferredHost);
      } else {
         // Calling emplace without a value still marks the field as set, so the change says
         // "cleared" instead of leaving the attribute out.
         change->stmVMFailoverPreferredHostId.emplace();
      }
      if (stmStartTime) {
         change->stmStartTimeUSecs.emplace(*stmStartTime);
      } else {
         change->stmStartTimeUSecs.emplace();
      }
      changes.push_back(change);
      vms.insert(path);
      // Grouped by datastore because VerifyVmProtection checks the VMs of a single datastore at a
      // time.
      vmsByDatastore[Ivex::GetDatastoreRootPath(path)].insert(path);
   }
   // The failover delay counts from here, before the changes are queued.
   const int64_t placedAt = NowMicros();
   QueueVmChanges(changes);
   Ref<Ivex::Placement::PlacementManager> placement = Ivex::Placement::GetPlacementManager();
   // Without a placement manager the attributes are still changed and verified. Otherwise clearing
   // the delay places the VMs now, while setting it queues them as failovers with the delay
   // counted from placedAt.
   if (placement) {
      if (clearFailoverDelay) {
         placement->PlaceVmsNow(std::set<std::string>(vms.begin(), vms.end()));
      } else {
         placement->AddDelayedVmsAt(FailoverTypes(vms),
                                    placement->GetConfigValues().failoverDelayForSuspendToMemoryVmsSecs, placedAt);
      }
   }

   // 0 gives 120 seconds, 30 stays 30 and 500 is cut to 120. A negative value puts the deadline in
   // the past, so the loop below does not run.
   const int64_t finalTimeoutSecs =
      timeoutSecs == 0 ? kMaxSuspendWaitSecs : std::min<int64_t>(timeoutSecs, kMaxSuspendWaitSecs);
   const int64_t deadline = NowMicros() + finalTimeoutSecs * kMicrosPerSecond;
   Log(LOG_VERBOSE, "Using Timeout: %1, finalTimeoutSecs: %2, timeoutSecs: %3 ", deadline, finalTimeoutSecs,
       timeoutSecs);
   Ref<Ivex::Cluster::ClusterManager> cluster = RequireClusterManager();
   while (NowMicros() < deadline) {
      bool verified = true;
      // One unconfirmed datastore is enough to try again, so the rest are not asked. The next pass
      // starts over with all of them.
      for (const auto& datastore : vmsByDatastore) {
         if (!datastore.second.empty() &&
             !cluster->VerifyVmProtection(datastore.second, datastore.first, stmStartTime, preferredHost)) {
            verified = false;
            break;
         }
      }
      if (verified) {
         return;
      }
      Pause(kSuspendPollMicros);
   }

   // Only a request that set the attributes is rolled back; one that was clearing them has nothing
   // to withdraw.
   if (!clearFailoverDelay) {
      Log(LOG_VERBOSE, "Cleaning up the state of %1 suspendToMemory VMs", vmCfgPaths->GetLength());
      VmChangeList rollback;
      // Goes over the caller's whole list, including the paths skipped above as unprotected.
      for (const std::string& path : vmCfgPaths->GetElements()) {
         Ref<Ivex::Notifications::VmStateChange> change(new Ivex::Notifications::VmStateChange(path));
         change->stmVMFailoverPreferredHostId.emplace();
         change->stmStartTimeUSecs.emplace();
         rollback.push_back(change);
      }
      QueueVmChanges(rollback);
      if (placement) {
         std::set<std::string> given(vmCfgPaths->GetElements().begin(), vmCfgPaths->GetElements().end());
         // CancelPlacement takes a multimap while FailoverTypes builds a map, hence the copy. The
         // type has to match the one used when the VMs were queued.
         Ivex::Placement::PlacementManager::VmTypeMultimap delayed;
         for (const auto& vm : FailoverTypes(given)) {
            delayed.insert(vm);
         }
         placement->CancelPlacement(delayed);
      }
   }
   // The check answers for a whole datastore, so the message names all VMs that were waited for,
   // not just those that lack confirmation.
   std::string unconfirmed;
   for (const auto& datastore : vmsByDatastore) {
      for (const std::string& vm : datastore.second) {
         Lattix::FormatAppend(unconfirmed, "%1 ", vm);
      }
   }
   const std::string message =
      clearFailoverDelay
         ? Lattix::FormatToString("Can't verify if the attribute 'stmStartTimeUSecs' was cleared for VMs %1: ",
                                  unconfirmed)
         : Lattix::FormatToString(
              "Can't verify the attributes (stmStartTimeUSecs=%1, stmVMFailoverPreferredHostId=%2) for VMs %3: ",
              stmStartTime ? std::to_string(*stmStartTime) : std::string("<unset>"), hostId, unconfirmed);
   // A caller that gave a timeout gets Timedout. With 0 it set no limit of its own, so after the
   // default 120 seconds it gets a RuntimeFault with the same message.
   if (timeoutSecs >= 1) {
      ThrowFault<Zeb::Fault::Timedout>(message);
   }
   ThrowFault<Plexo::RuntimeFault>(message);
}

// --- Placement ---

void OvoServiceImpl::SetPlacementUpdate(Ivex::PlacementUpdate* update)
{
   Ref<Ivex::Placement::PlacementServiceImpl> service = Ivex::Placement::GetPlacementService();
   // An update that reaches a host which is not the master, or one without the placement service,
   // is dropped and the caller still sees success.
   if (update == nullptr || !IsMaster() || !service) {
      return;
   }
   Log(LOG_VERBOSE, "Receiving the placement update - %1", update->GetRequestId());
   service->ReceivePlacementUpdate(update->GetRequestId(), Ref<Ivex::PlacementUpdate>(update));
}

void OvoServiceImpl::SetHeartBeat()
{
   Ref<Ivex::Placement::PlacementServiceImpl> service = Ivex::Placement::GetPlacementService();
   // Like placement updates, a heartbeat is ignored without a fault unless this host is the
   // master.
   if (IsMaster() && service) {
      service->RecordHeartBeat();
   }
}

void OvoServiceImpl::SetFallbackToSPE(const std::string& reason)
{
   Ref<Ivex::Placement::PlacementServiceImpl> service = Ivex::Placement::GetPlacementService();
   // The same silent rule as for updates and heartbeats, so the log line below appears only when
   // the fallback is really passed on.
   if (!IsMaster() || !service) {
      return;
   }
   Log(LOG_VERBOSE, "Set the fallback to SPE flag ");
   service->FallBackToSimpleEngine(reason);
}

// --- Inventory ---

void OvoServiceImpl::MarkFT(const std::string& vmCfgPath)
{
   Log(LOG_VERBOSE, "FT invoked on vm %1", vmCfgPath);
   // MarkFTDone undoes this through UnmarkFT. Both identify the VM by its configuration path, so
   // the caller must send the same one.
   RequireInventoryManager()->MarkFT(vmCfgPath);
}

void OvoServiceImpl::MarkFTDone(const std::string& vmCfgPath)
{
   Log(LOG_VERBOSE, "Vm has finished FTing%1", vmCfgPath);
   RequireInventoryManager()->UnmarkFT(vmCfgPath);
}

void OvoServiceImpl::SetDatastoreDisabled(const std::string& dsMountPath)
{
   Log(LOG_VERBOSE, "Invoked on datastore %1", dsMountPath);
   RequireInventoryManager()->SetDatastoreDisabled(dsMountPath);
}

void OvoServiceImpl::UnsetDatastoreDisabled(const std::string& dsMountPath)
{
   Log(LOG_VERBOSE, "Invoked on datastore %1", dsMountPath);
   RequireInventoryManager()->UnmarkDatastoreDisabled(dsMountPath);
}

void OvoServiceImpl::MarkSGlissen(const std::string& srcVmCfgPath)
{
   Log(LOG_VERBOSE, "Invoked on vm: %1", srcVmCfgPath);
   // Paired with MarkSGlissenDone, which takes the mark back for the same source path.
   RequireInventoryManager()->MarkSGlissen(srcVmCfgPath);
}

void OvoServiceImpl::MarkSGlissenDone(const std::string& srcVmCfgPath)
{
   Log(LOG_VERBOSE, "Invoked on vm src: %1", srcVmCfgPath);
   RequireInventoryManager()->UnmarkSGlissen(srcVmCfgPath);
}

void OvoServiceImpl::Shutdown()
{
   char directory[256];
   // getcwd returns null when the path with its terminator does not fit into 256 bytes, and the
   // log then shows an empty directory.
   const std::string cwd = getcwd(directory, sizeof directory) != nullptr ? std::string(directory) : std::string();
   Log(LOG_VERBOSE, "Shutting down. cwd=%1", cwd);
   YoxQuickExit(0);
}

// --- Test records ---

std::vector<int32_t> OvoServiceImpl::GetRequestedDumps()
{
   std::lock_guard<std::mutex> hold(recordLock);
   // Returns a copy made under the lock, so the caller can read it while new requests arrive.
   return requestedDumps;
}

uint64_t OvoServiceImpl::GetPlacementRequestVersion()
{
   std::lock_guard<std::mutex> hold(recordLock);
   return placementRequestVersion;
}

bool OvoServiceImpl::WaitForPlacementRequestVersion(uint64_t after, int64_t timeoutMillis)
{
   std::unique_lock<std::mutex> hold(recordLock);
   // The condition is tested before waiting: with after = 3 and a current version of 4 the call
   // returns true at once. Read the version first, trigger the action and then wait, so that a
   // quick publication is not missed. False means that the time ran out.
   return placementRequestPublished.wait_for(hold, std::chrono::milliseconds(timeoutMillis),
                                             [&] { return placementRequestVersion > after; });
}

// --- Module ---

bool OvoServiceInit()
{
   // Creates the logger before there is a service that could use it.
   OvoServiceImpl::GetLogger();
   Ref<OvoServiceImpl> service(new OvoServiceImpl);
   service->InstallTaskManager();
   // Published after the task manager is in place. It replaces any instance that an earlier
   // GetOvoService call created.
   Ivex::SetOvoService(service);
   RegisterStaticPropertyPaths();
   // Init comes last and its result decides whether the step succeeded.
   return service->Init();
}

int32_t OvoGetStoredKelpdPort()
{
   // Loaded once, so the test and the result use the same value even if a login stores another
   // port in between.
   const int64_t stored = storedKelpdPort.load();
   return stored == kNoStoredPort ? Ivex::Inventory::GetHostAgentPort() : static_cast<int32_t>(stored);
}

void OvoForgetStoredKelpdPortForTest()
{
   storedKelpdPort.store(kNoStoredPort);
}

namespace Ivex {

namespace {
std::mutex ovoServiceGuard;
Ref<OvoServiceImpl> ovoService;
} // namespace

Ref<OvoServiceImpl> GetOvoService()
{
   // The lock covers the test and the creation, so two threads cannot make two services. The
   // constructor runs under it and must not call GetOvoService, because this mutex cannot be
   // locked twice by one thread.
   std::lock_guard<std::mutex> hold(ovoServiceGuard);
   if (!ovoService) {
      ovoService = new OvoServiceImpl;
   }
   return ovoService;
}

Ref<OvoServiceRequests> GetOvoServiceRequests()
{
   return GetOvoService();
}

void SetOvoService(const Ref<OvoServiceImpl>& service)
{
   // Callers hold references of their own, so a replaced service lives on until they release it.
   // If this was the last reference, the old service is destroyed under the lock, and its
   // destructor must not call GetOvoService.
   std::lock_guard<std::mutex> hold(ovoServiceGuard);
   ovoService = service;
}

} // namespace Ivex
