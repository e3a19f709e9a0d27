#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agent/interfaces/OvoServiceRequests.h"
#include "agent/notifications/ClusterConfigChange.h"
#include "agent/notifications/ClusterStateChange.h"
#include "agent/notifications/DsStateChange.h"
#include "agent/notifications/DumpStateChange.h"
#include "agent/notifications/HostStateChange.h"
#include "agent/notifications/InitialProtectedList.h"
#include "agent/notifications/Notification.h"
#include "agent/notifications/VmStateChange.h"
#include "agent/common/OvoManagedObject.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Ref.h"
#include "lattix/main/Writer.h"
#include "plexo/schema/Pandl/ivex.h"
#include "plexo/schema/Pandl/zeb.event.h"

class OvoDumpWriter;
class OvoMoTaskManager;
class YoxEventTracker;
class YoxMutex;
class YoxScheduledSingleCallback;

// The agent's API object "ovoService" (ivex.OvoService): the management
// server's calls, the cluster state it reads, kept current from the
// notification bus, and the state dump.
class OvoServiceImpl : public Ivex::OvoService,
                       public Ivex::OvoServiceRequests,
                       public OvoManagedObject,
                       public Ivex::Notifications::NotificationHandler<Ivex::Notifications::ClusterStateChange>,
                       public Ivex::Notifications::NotificationHandler<Ivex::Notifications::HostStateChange>,
                       public Ivex::Notifications::NotificationHandler<Ivex::Notifications::VmStateChange>,
                       public Ivex::Notifications::NotificationHandler<Ivex::Notifications::DsStateChange>,
                       public Ivex::Notifications::NotificationHandler<Ivex::Notifications::DumpStateChange>,
                       public Ivex::Notifications::NotificationHandler<Zeb::Event::Event>,
                       public Ivex::Notifications::NotificationHandler<Ivex::Notifications::InitialProtectedList>,
                       public Ivex::Notifications::NotificationHandler<Ivex::Notifications::ClusterConfigChange> {
public:
   using VmChangeList = std::vector<Lattix::Ref<Ivex::Notifications::VmStateChange>>;
   // Failover start, isolation and partition dumps come at most once an hour.
   static constexpr int64_t kDumpMinimumIntervalMicros = 3600LL * 1000000;

   // Follows no notifications until Init; until then it answers as the
   // master, so that a service built alone serves every call.
   OvoServiceImpl();

   // Properties.
   Lattix::Ref<Plexo::MoRef> GetDebugManager() override;
   Lattix::Ref<Zeb::AboutInfo> GetAbout() override;
   Lattix::System::DateTime GetServerTime() override;
   Lattix::Ref<Plexo::DataArray<Ivex::SlaveInfo>> GetSlave() override;
   std::string GetClusterState() override;
   Lattix::Ref<Plexo::Array<std::string>> GetProtectedVm() override;
   Lattix::Ref<Plexo::Array<std::string>> GetVmUnprotectRequest() override;
   Lattix::Ref<Plexo::DataArray<Ivex::LockedDatastoreInfo>> GetLockedDatastore() override;
   Lattix::Ref<Plexo::DataArray<Zeb::Event::Event>> GetEvent() override;
   // Null before the first publication.
   Lattix::Ref<Ivex::PlacementRequest> GetVmPlacementRequest() override;
   Lattix::Ref<Plexo::MoRef> GetProfileManager() override;
   Lattix::Ref<Plexo::MoRef> GetProfiler() override;

   // The management server's calls.
   void Login(const std::string& username, const std::string& password, int32_t kelpdPort) override;
   void Logout() override;
   void SetHostList(Ivex::HostList* hostList, const Plexo::Schema::OptionalValue<std::string>& hostId) override;
   void UpdateSuspendToMemoryVMsHAAttributes(Plexo::Array<std::string>* vmCfgPaths, const std::string& hostId,
                                             int64_t timeoutSecs, bool clearFailoverDelay) override;
   Lattix::Ref<Ivex::HostList> RetrieveHostList() override;
   void SetVmMetadata(Ivex::VirtualMachineMetadata* vmMetadata) override;
   // The three placement calls do nothing off the master or without a placement service.
   void SetPlacementUpdate(Ivex::PlacementUpdate* update) override;
   void SetHeartBeat() override;
   void SetFallbackToSPE(const std::string& reason) override;
   void SetClusterConfig(Ivex::ConfigInfoEx* config) override;
   Lattix::Ref<Ivex::ConfigInfoEx> GetClusterConfigInfoEx() override;
   Lattix::Ref<Ivex::ClusterInfo> RetrieveClusterInfo() override;
   void SetKvStore(Ivex::KvStore* kvStore, bool isUpdate) override;
   // A User dump at once: to the named file, else to the dump log.
   void DumpDebugInfo(const Plexo::Schema::OptionalValue<std::string>& filename) override;
   void MarkFT(const std::string& vmCfgPath) override;
   void MarkFTDone(const std::string& vmCfgPath) override;
   void SetDatastoreDisabled(const std::string& dsMountPath) override;
   void UnsetDatastoreDisabled(const std::string& dsMountPath) override;
   void MarkSGlissen(const std::string& srcVmCfgPath) override;
   void MarkSGlissenDone(const std::string& srcVmCfgPath) override;
   // Ends the process with status 0; answers nothing.
   void Shutdown() override;

   // Once the host agent is connected: the API's service instance, and the
   // SIGUSR2 poller.
   bool Start();
   // Publishes the request as "vmPlacementRequest"; always true.
   bool SetPlacementRequest(const Lattix::Ref<Ivex::PlacementRequest>& request) override;

   void Handle(const Ivex::Notifications::Notification<Ivex::Notifications::ClusterStateChange>* notification) override
   {
      OnClusterStateChange(notification);
   }
   void Handle(const Ivex::Notifications::Notification<Ivex::Notifications::HostStateChange>* notification) override
   {
      OnHostStateChange(notification);
   }
   void Handle(const Ivex::Notifications::Notification<Ivex::Notifications::VmStateChange>* notification) override
   {
      OnVmStateChange(notification);
   }
   void Handle(const Ivex::Notifications::Notification<Ivex::Notifications::DsStateChange>* notification) override
   {
      OnDsStateChange(notification);
   }
   void Handle(const Ivex::Notifications::Notification<Ivex::Notifications::DumpStateChange>* notification) override
   {
      OnDumpStateChange(notification);
   }
   void Handle(const Ivex::Notifications::Notification<Zeb::Event::Event>* notification) override
   {
      OnEvent(notification);
   }
   void Handle(
      const Ivex::Notifications::Notification<Ivex::Notifications::InitialProtectedList>* notification) override
   {
      OnInitialProtectedList(notification);
   }
   void Handle(const Ivex::Notifications::Notification<Ivex::Notifications::ClusterConfigChange>* notification) override
   {
      OnClusterConfigChange(notification);
   }

   // Notification handlers; each answers true.
   bool OnClusterStateChange(
      const Ivex::Notifications::Notification<Ivex::Notifications::ClusterStateChange>* notification);
   bool OnHostStateChange(const Ivex::Notifications::Notification<Ivex::Notifications::HostStateChange>* notification);
   bool OnVmStateChange(const Ivex::Notifications::Notification<Ivex::Notifications::VmStateChange>* notification);
   bool OnDsStateChange(const Ivex::Notifications::Notification<Ivex::Notifications::DsStateChange>* notification);
   bool OnDumpStateChange(const Ivex::Notifications::Notification<Ivex::Notifications::DumpStateChange>* notification);
   bool OnEvent(const Ivex::Notifications::Notification<Zeb::Event::Event>* notification);
   bool OnInitialProtectedList(
      const Ivex::Notifications::Notification<Ivex::Notifications::InitialProtectedList>* notification);
   bool OnClusterConfigChange(
      const Ivex::Notifications::Notification<Ivex::Notifications::ClusterConfigChange>* notification);

   // A dump with the reason to the dump log, soon; returns at once. Before
   // Init the request is only recorded.
   void RequestDump(int32_t reason) override;
   // (Re)makes the dump log "OvoDump" and its writer from the configuration.
   void SetupDumpWriter();
   // One dump: to the named file (a name in the log directory), else to the
   // dump log. The calling thread must hold no named mutex.
   void WriteDump(const Plexo::Schema::OptionalValue<std::string>& filename, int32_t reason);
   // Takes the SIGUSR2 request, then polls again after the poll interval.
   void PollDumpRequest();
   // Starts following the notification bus, the dump machinery and the empty
   // placement request; true.
   bool Init();
   // By the module initialiser: registers the task manager and makes it the
   // operations' task manager (once per process).
   void InstallTaskManager();

   // The reasons requested so far, in order, dropped ones included.
   std::vector<int32_t> GetRequestedDumps();
   // Counts publications of the placement request; a reader waits for the
   // count to pass one it has seen (real time: the publisher is another thread).
   uint64_t GetPlacementRequestVersion();
   bool WaitForPlacementRequestVersion(uint64_t after, int64_t timeoutMillis);
   Lattix::Ref<OvoMoTaskManager> GetTaskManager() const;
   int64_t GetDumpRequestPollIntervalSecs() const { return dumpRequestPollIntervalSecs.load(); }

   // The service's logger "OVO".
   static Lattix::Service::Logger* GetLogger();
   template <typename... Arguments>
   static void Log(int32_t level, const char* format, const Arguments&... arguments)
   {
      Lattix::Service::Logger* logger = GetLogger();
      if (LATTIX_LOG_ENABLED(logger, level)) {
         Lattix::Service::Logger::Log(logger, level, format, arguments...);
      }
   }
   // "User" for any value outside the table.
   static const char* GetDumpReasonName(int32_t reason);
   static std::string GetClusterStateName(int32_t state);

protected:
   ~OvoServiceImpl() override;

   // Where the VM changes of the suspend-to-memory call go: the inventory manager.
   virtual void QueueVmChanges(const VmChangeList& changes);

private:
   using EventList = std::deque<Lattix::Ref<Zeb::Event::Event>>;

   // Reads the cluster state under the read lock.
   bool IsMaster(std::string& stateName);
   bool IsMaster();
   bool IsProtected(const std::string& vmId);

   // Notification handling.
   void StopBeingMaster(const std::string& hostId);
   void ListenWhileMaster(bool listen);
   void CompleteEventTags(const std::string& hostId);
   // Drops the oldest events beyond the limit; the count dropped.
   size_t TrimEvents(int64_t limit);
   bool IsDuplicateEvent(Zeb::Event::Event* event, const std::string& description);
   void ReadEventLimits();

   // The dump.
   void WriteDumpFrame(Lattix::Writer* target, int32_t reason);
   void RunScheduledDump();

   static std::string KeyedPath(const char* property, const std::string& key);
   static std::string EventPath(const Zeb::Event::Event* event);

   const Lattix::Ref<OvoMoTaskManager> taskManager;
   const Lattix::Ref<YoxEventTracker> eventTracker;
   const Lattix::Ref<Zeb::AboutInfo> about;

   // Guarded by the object's lock.
   std::string clusterStateName;
   int32_t clusterState;
   std::unordered_map<std::string, std::string> slaves;
   std::unordered_set<std::string> protectedVms;
   std::unordered_map<std::string, bool> lockedDatastores;
   std::unordered_set<std::string> unprotectRequests;
   Lattix::Ref<Ivex::PlacementRequest> placementRequest;
   EventList events;
   Lattix::Ref<Lattix::Service::Logger> dumpLog;
   Lattix::Ref<OvoDumpWriter> dumpWriter;

   // Written on configuration changes without the lock.
   std::atomic<int64_t> maxMasterEvents{1000};
   std::atomic<int64_t> maxSlaveEvents{600};

   // Made by Init.
   Lattix::Ref<YoxScheduledSingleCallback> scheduledDump;
   std::atomic<int32_t> scheduledDumpReason{DUMP_USER};
   Lattix::Ref<YoxMutex> dumpMutex;
   bool dumpInProgress = false;
   std::atomic<int64_t> dumpRequestPollIntervalSecs{10};

   std::mutex recordLock;
   std::condition_variable placementRequestPublished;
   uint64_t placementRequestVersion = 0;
   std::vector<int32_t> requestedDumps;
};

// Module initialiser: makes the service, installs it process-wide and runs
// its Init; Init's result.
bool OvoServiceInit();
// The host-agent port of the last successful Login, for the object browser's
// login; the host connection's current port before one.
int32_t OvoGetStoredKelpdPort();
// Test seam: forgets the stored port, as before any login.
void OvoForgetStoredKelpdPortForTest();

namespace Ivex {
// The process-wide API object; a service built alone when none is installed.
Lattix::Ref<OvoServiceImpl> GetOvoService();
// Tests install their own; null makes the next GetOvoService create one.
void SetOvoService(const Lattix::Ref<OvoServiceImpl>& service);
} // namespace Ivex
