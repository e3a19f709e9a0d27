#pragma once

#include <cstdint>
#include <string>
#include <typeinfo>

#include "agent/inventory/hal/HalFaults.h"
#include "agent/inventory/hal/OvoInvtHost.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Ref.h"
#include "plexo/rpc/client/StubAdapter.h"
#include "plexo/schema/Pandl/zeb.dvs.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/schema/Pandl/zeb.host.h"
#include "plexo/schema/Pandl/zeb.vm.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "plexo/schema/PlexoCoreSchema/pandl.query.h"
#include "lattix/http/ConnectionSpec.h"

class OvoHalPropertyListener;
class OvoTaskInfoPublisher;
class YoxMutex;
namespace Plexo {
class Version;
}

// The connection to the local host agent. Its server name is "localhost";
// until it connects it knows no host-agent objects.
class HalCnx {
public:
   virtual ~HalCnx() = default;

   // Follows the host agent's property updates.
   class PropertyUpdateDispatcher {
   public:
      // The most object updates one property-collector wait may bring; 50
      // until the inventory writes "qav.maxWfuObjectUpdates".
      static int32_t GetMaxObjectUpdates();
      static void SetMaxObjectUpdates(int32_t count);
   };

   // Keeps the connection to the host agent up, retrying on its own timer.
   class KelpdMonitor {
   public:
      // Starts connecting; the outcome arrives through the connect-state callback.
      virtual void Connect() = 0;

      // The real connection's monitor: made once, with its reconnection callback.
      static void Init();
      static KelpdMonitor& GetReal();
      // The next attempt one period later.
      static void ScheduleReconnect();
      static void SetConnected(bool connected);
      static int32_t GetFailureCount();
      static int64_t GetPeriodMicros();
      // Zeroes the count and the connected member (tests).
      static void ResetForTest();

   protected:
      ~KelpdMonitor() = default;
   };

   // The installed connection; without a host agent it never connects.
   static HalCnx& GetInstance();
   // Null restores the default. The connection must outlive every use of it.
   static void SetInstance(HalCnx* connection);
   // Whether SetInstance installed one.
   static bool IsInstanceInstalled();
   // The real connection (the Part's constructor: locks, publisher, logger,
   // reconnect monitor), made once and installed when nothing else is.
   static HalCnx& CreateRealConnection();

   virtual const std::string& GetServerName() = 0;
   virtual OvoInvtHost::ConnectState GetConnectState() = 0;
   // Stores the one callback, replacing any earlier one; it is called on
   // every change of the connect state.
   virtual void SetConnectStateCallback(const OvoInvtHost::ConnectStateCallback& callback) = 0;
   virtual KelpdMonitor& GetKelpdMonitor() = 0;
   // Logs in, sets the state Connected and loads the inventory data; false
   // after a failed attempt, with the connection dropped. OvoInvtHost::Connect
   // calls it under the connect lock.
   virtual bool Connect() = 0;
   // Connects and logs in to the local host agent with the user's login.
   virtual bool ConnectToHost(const std::string& userName, const std::string& loginArgument, int32_t value,
                              uint8_t& out) = 0;
   // The host agent's HTTP port; 80 until the layer learns another.
   virtual int32_t GetHttpPort() = 0;
   // A copy of the host agent's about record (product line, version); null
   // while the connection holds none.
   virtual Lattix::Ref<Zeb::AboutInfo> GetAboutInfo() = 0;
   // In the connection's TLS context: the file's certificates become trusted
   // authorities and the directory a lookup directory, each only when its
   // text is not empty; a failed step raises the framework's error.
   virtual void LoadVerifyLocations(const std::string& caFile, const std::string& caDirectory) = 0;

   // The real connection's process-wide state, shared by every object of the layer.

   // The host-agent objects found at login; all null while not logged in.
   struct Managers {
      Lattix::Ref<Zeb::ServiceInstance> serviceInstance;
      Lattix::Ref<Zeb::ServiceInstanceContent> content;
      Lattix::Ref<Zeb::InternalServiceInstanceContent> internalContent;
      Lattix::Ref<Zeb::SessionManager> sessionManager;
      Lattix::Ref<Zeb::PerformanceManager> perfManager;
      Lattix::Ref<Zeb::Datacenter> datacenter;
      Lattix::Ref<Zeb::Folder> vmFolder;
      Lattix::Ref<Zeb::ComputeResource> computeResource;
      Lattix::Ref<Zeb::ResourcePool> resourcePool;
      Lattix::Ref<Zeb::HostSystem> hostSystem;
      Lattix::Ref<Zeb::Host::ConfigManager> configManager;
      Lattix::Ref<Zeb::Host::FirewallSystem> firewallSystem;
      Lattix::Ref<Zeb::Host::FirmwareSystem> firmwareSystem;
      Lattix::Ref<Zeb::Host::ServiceSystem> serviceSystem;
      Lattix::Ref<Zeb::Host::DatastoreSystem> datastoreSystem;
      Lattix::Ref<Zeb::Host::MemoryManagerSystem> memoryManager;
      Lattix::Ref<Zeb::Host::SystemDebugManager> systemDebugManager;
      Lattix::Ref<Zeb::ServiceManager> serviceManager;
      Lattix::Ref<Zeb::Host::FaultToleranceManager> ftManager;
      Lattix::Ref<Zeb::Dvs::HostDistributedVirtualSwitchManager> hostDvsManager;
      Lattix::Ref<Zeb::ProxyService> proxyService;
      Lattix::Ref<Zeb::Vm::MetadataManager> vmMetadataManager;
   };
   // A copy: each reader keeps the references it took, whatever a disconnect does.
   static Managers GetManagers();
   // Replaces them all (the login's walk, the disconnect, tests).
   static void SetManagers(const Managers& managers);

   // The current stub adapter into out and true; false, out unchanged, without one.
   static bool GetStubAdapter(Lattix::Ref<Plexo::StubAdapter>& out);
   // Makes the adapter (null: none) current, dropping any earlier one without a reset.
   static void SetCurrentStubAdapter(Plexo::StubAdapter* adapter);

   // The stub of T for the id on the adapter; null when the type makes none.
   template <class T>
   static Lattix::Ref<T> GetStub(Plexo::StubAdapter* adapter, const std::string& moId)
   {
      auto* type = static_cast<Plexo::ManagedObjectType*>(T::GetStaticType());
      Lattix::Ref<Plexo::MoRef> ref = Plexo::MoRef::CreateWithServerGuid(type, moId, adapter->GetServerGuid());
      Lattix::Ref<Lattix::Object> stub;
      type->CreateStub(ref.Get(), adapter, nullptr, stub);
      if (!stub) {
         return Lattix::Ref<T>();
      }
      Lattix::Object& made = *stub.Get();
      T* typed = dynamic_cast<T*>(&made);
      if (typed == nullptr) {
         Lattix::ThrowTypeMismatch(typeid(T), typeid(made));
      }
      return Lattix::Ref<T>(typed);
   }
   // On the current adapter: Plexo::Fault::HostNotReachable without one,
   // Plexo::Fault::HostCommunication when no stub results.
   template <class T>
   static Lattix::Ref<T> GetStub(const std::string& moId)
   {
      Lattix::Ref<Plexo::StubAdapter> adapter;
      if (!GetStubAdapter(adapter)) {
         OvoInvtHost::ThrowHostNotReachable();
      }
      Lattix::Ref<T> stub = GetStub<T>(adapter.Get(), moId);
      if (!stub) {
         OvoInvtHost::ThrowHostCommunication("No stub for " + moId);
      }
      return stub;
   }

   // The property-collector listener has started after the current login.
   static bool IsListening();
   // The reconnect monitor's last attempt connected and no wait has failed since.
   static bool IsHostAgentReachable();
   // The product information of the last login (null until one read it).
   static void GetAboutInfo(Lattix::Ref<Zeb::AboutInfo>& out);

   // The listener registry of the update dispatcher.
   static void RegisterListener(OvoHalPropertyListener* listener);
   static void UnregisterListener(OvoHalPropertyListener* listener);
   // The process's one task-info publisher (made with the connection).
   static Lattix::Ref<OvoTaskInfoPublisher> GetTaskInfoPublisher();

   // The current adapter (spec null) or a new one over the spec; false when
   // the version could not be settled.
   static bool ConnectStubAdapter(Lattix::Http::ConnectionSpec* spec, Lattix::Ref<Plexo::StubAdapter>& out);
   // A TLS spec to host and port, verified against the host's own thumbprint.
   static Lattix::Ref<Lattix::Http::ConnectionSpec> CreateTlsConnectSpec(const std::string& host, int32_t port);
   static bool LoginWithLocalTicket();
   static bool GetLocalTicket(Zeb::SessionManager* sessionManager, std::string& userName, std::string& password);
   static void Login(Plexo::StubAdapter* adapter, Zeb::ServiceInstanceContent* content, std::string& userName,
                     const std::string& password);
   static bool LookupSdkService(Plexo::StubAdapter* adapter, Lattix::Ref<Lattix::Http::ConnectionSpec>& out);
   static bool FetchManagers();
   static bool ConnectToHost(const std::string& userName, const std::string& password, int32_t port,
                             bool& isAdministrator);
   static void ConfigureProxyEndpoints(Zeb::ProxyService* proxy);
   static void Disconnect();
   static int32_t GetHttpProxyPort();
   // The port the host agent is reached on; 443 until ConnectToHost moves it.
   static int32_t GetPort();
   // The version of the current SOAP adapter; null while there is none.
   static Lattix::Ref<Plexo::Version> GetNegotiatedVersion();
   // Runs one attempt of the reconnect monitor.
   static void TriggerConnect();
   // Where the host agent is reached ("localhost":443 outside tests).
   static void SetHostAndPortForTest(const std::string& host, int32_t port);
   // The connection's two locks, "HalCnx::Connect" (7) and "HalCnx:Listener" (8).
   static YoxMutex* GetConnectLock();
   static YoxMutex* GetListenerLock();

   // The update dispatcher (listener lock held where noted).
   static bool StartPropertyCollectorListener();
   static void StartListening(bool forced);  // lock held
   static void ProcessUpdate(Plexo::Core::PropertyCollector::UpdateSet* updateSet,
                             const std::string& sentVersion);  // lock held
   static Lattix::Ref<Plexo::Core::PropertyCollector> GetPropertyCollectorStub();
   static void DestroyFilter(Plexo::MoRef* filter);
   // The completion of the outstanding wait.
   static void WaitForUpdatesDone(const Lattix::Exception* failure, Plexo::Any* result);
   // The versions of the last applied set and of the outstanding wait.
   static std::string GetCurrentVersion();
   static std::string GetSentVersion();
   static bool IsWaitPending();
   // Drops every listener entry (tests).
   static void ClearListenersForTest();

};
