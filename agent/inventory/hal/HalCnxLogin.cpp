// The connection's login, its managers, the credential check, the proxy
// endpoints and the disconnect.
#include <cstring>

#include "agent/inventory/hal/HalCnx.h"
#include "agent/inventory/hal/HalCnxState.h"
#include "agent/inventory/hal/HalCredentialCheckSpec.h"
#include "agent/inventory/hal/OvoTaskInfoListener.h"
#include "agent/inventory/hal/OvoClientAdapter.h"
#include "agent/common/OvoSoapPorts.h"
#include "common/YoxConfig.h"
#include "common/YoxdCert.h"
#include "lattix/http/UserAgent.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Panic.h"
#include "lattix/main/Reader.h"
#include "lattix/ssl/SSLContext.h"
#include "lattix/ssl/SSLVerifyException.h"
#include "lattix/system/SystemFactory.h"
#include "plexo/rpc/client/ServiceUserAgent.h"
#include "plexo/schema/PlexoCoreSchema/pandl.fault.h"
#include "plexo/service/PandlService.h"
#include "plexo/soap/SoapStubAdapter.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/NamespaceMap.h"

namespace {

using HalCnxState::Log;
using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;

constexpr const char* kLocalTicketUser = "yoxuser";
constexpr const char* kSdkPath = "/sdk";
constexpr const char* kServiceInstanceId = "ServiceInstance";
constexpr int32_t kTicketBytes = 512;
// The credential check's whole exchange with the host agent: every connect,
// handshake and answer of it.
constexpr int64_t kCredentialCheckMicros = 5 * 1000000;

std::string TextOf(const Plexo::MoRef* moRef)
{
   return moRef != nullptr ? moRef->ToString() : std::string("(null)");
}

int32_t ZebNamespaceIndex()
{
   return Plexo::NamespaceMap::GetInstance()->GetNamespaceIndex("zeb");
}

// The namespace's default version, for a host that does not negotiate.
Ref<Plexo::Version> DefaultVersion(int32_t index)
{
   Plexo::NamespaceEntry* entry = Plexo::NamespaceMap::GetInstance()->GetEntry(index);
   if (entry->officialByOrdinal != nullptr) {
      Plexo::Version* version = entry->officialByOrdinal[entry->defaultIndex];
      if (version != nullptr) {
         return Ref<Plexo::Version>(version);
      }
   }
   return Plexo::NamespaceMap::GetInstance()->GetCurrentVersion(index, false);
}

// A SOAP adapter over the spec's "/sdk" with the negotiated version (or the
// default one). SSLVerifyException and InvalidArgumentException pass.
Ref<Plexo::SoapStubAdapter> CreateSoapAdapter(Lattix::Http::ConnectionSpec* spec, Ref<Plexo::Version>& version)
{
   Ref<Lattix::Http::UserAgent> userAgent = Lattix::Http::CreateUserAgent(spec);
   Ref<Plexo::ServiceUserAgent> service(new Plexo::ServiceUserAgent(kSdkPath, userAgent.Get()));
   const int32_t index = ZebNamespaceIndex();
   if (index < 0) {
      throw Lattix::InvalidArgumentException("No host API namespace");
   }
   Plexo::ServiceConnection connection(service.Get(), HalCnxState::Logger(), index);
   connection.SetVersionFrom([index](Plexo::ServiceConnection& record) {
      Plexo::VersionResult result = Plexo::NegotiateVersion(record);
      if (result.state != Plexo::VersionState::Selected) {
         Ref<Plexo::Version> fallback = DefaultVersion(index);
         if (fallback.IsNull()) {
            throw Lattix::InvalidArgumentException("No default version of the host API");
         }
         return Plexo::VersionResult::MakeSelected(fallback.Get());
      }
      return result;
   });
   Ref<Plexo::SoapStubAdapter> adapter = Plexo::Soap::CreateSoapStubAdapter(connection, nullptr);
   if (adapter.IsNull()) {
      Lattix::ThrowTypeMismatch(typeid(Plexo::SoapStubAdapter), typeid(Plexo::StubAdapter));
   }
   version = adapter->GetVersion();
   return adapter;
}

Ref<Zeb::ServiceInstance> ServiceInstanceOn(Plexo::StubAdapter* adapter)
{
   Ref<Zeb::ServiceInstance> instance = HalCnx::GetStub<Zeb::ServiceInstance>(adapter, kServiceInstanceId);
   if (!instance) {
      OvoInvtHost::ThrowHostCommunication("No service instance");
   }
   return instance;
}

// A reference the walk cannot go on without.
Plexo::MoRef* Required(Plexo::MoRef* moRef, const char* what)
{
   if (moRef == nullptr) {
      OvoInvtHost::ThrowHostCommunication(std::string("The host agent presents no ") + what);
   }
   return moRef;
}

Plexo::MoRef* FirstOf(Plexo::DataArray<Plexo::MoRef>* list, const char* what)
{
   if (list == nullptr || list->GetLength() == 0) {
      OvoInvtHost::ThrowHostCommunication(std::string("The host agent presents no ") + what);
   }
   return Required(list->GetAt(0), what);
}

// Ends the credential check's connection with the scope.
class CheckEnd {
public:
   explicit CheckEnd(HalCredentialCheckSpec* spec) : spec_(spec) {}
   ~CheckEnd() { spec_->End(); }
   CheckEnd(const CheckEnd&) = delete;
   CheckEnd& operator=(const CheckEnd&) = delete;

private:
   Ref<HalCredentialCheckSpec> spec_;
};

template <class T>
Ref<T> StubOf(Plexo::MoRef* moRef)
{
   return HalCnx::GetStub<T>(moRef->GetId());
}

template <class T>
Ref<T> OptionalStubOf(Plexo::MoRef* moRef)
{
   return moRef != nullptr ? StubOf<T>(moRef) : Ref<T>();
}

void StoreManagers(const HalCnx::Managers& managers, Zeb::AboutInfo* about, bool setAbout)
{
   HalCnxState::State& state = HalCnxState::Get();
   std::lock_guard<std::mutex> hold(state.managersLock);
   state.managers = managers;
   if (setAbout) {
      state.about = about;
   }
}

} // namespace

Ref<Lattix::Http::ConnectionSpec> HalCnx::CreateTlsConnectSpec(const std::string& host, int32_t port)
{
   Ref<Lattix::Http::ConnectionSpec> tcp;
   Lattix::Http::CreateTCPConnectionSpec(host, port, false, Lattix::Http::TCPConnectionSpec::SocketSetup(), tcp);
   Ref<Lattix::Ssl::SSLContext> context = YoxdCert::GetHostAgentSslContext();
   if (context.IsNull()) {
      OvoInvtHost::ThrowHostCommunication("No TLS context for the host agent");
   }
   Ref<Lattix::Http::ConnectionSpec> tls;
   Lattix::Http::CreateSSLConnectionSpec(tcp.Get(), context.Get(), host, YoxdCert::GetSha1Thumbprint(), tls);
   return tls;
}

bool HalCnx::ConnectStubAdapter(Lattix::Http::ConnectionSpec* spec, Ref<Plexo::StubAdapter>& out)
{
   HalCnxState::State& state = HalCnxState::Get();
   Ref<Lattix::Http::ConnectionSpec> connectSpec(spec);
   std::string host;
   int32_t port = 0;
   if (connectSpec.IsNull()) {
      {
         YoxMutex::ScopedLock hold(state.connectLock.Get());
         if (state.host == state.lastHost && state.port == state.lastPort && !state.adapter.IsNull()) {
            out = state.adapter;
            return true;
         }
         if (!state.adapter.IsNull()) {
            state.adapter->Reset();
            state.adapter = nullptr;
         }
         state.lastHost = state.host;
         state.lastPort = state.port;
         host = state.host;
         port = state.port;
      }
      Log(LOG_VERBOSE, "Creating temporary connect spec: %1:%2", host, port);
   }
   Ref<Plexo::Version> version;
   Ref<Plexo::SoapStubAdapter> soap;
   try {
      if (connectSpec.IsNull()) {
         try {
            connectSpec = CreateTlsConnectSpec(host, port);
         } catch (const Plexo::Fault::HostCommunication::Exception& failure) {
            // No TLS context: nothing can be verified, so nothing is sent.
            Log(LOG_WARNING, "Failed to negotiate version, SSL connection failed: %1", failure);
            return false;
         }
      }
      soap = CreateSoapAdapter(connectSpec.Get(), version);
   } catch (const Lattix::Ssl::SSLVerifyException& failure) {
      Log(LOG_WARNING, "Failed to negotiate version, SSL connection failed: %1", failure);
      return false;
   } catch (const Lattix::InvalidArgumentException&) {
      Log(LOG_WARNING, "Could not select  version for connecting to kelpd");
      return false;
   }
   Ref<Plexo::StubAdapter> wrapper(new OvoClientAdapter(soap.Get(), HalCnxState::Logger()));
   YoxMutex::ScopedLock hold(state.connectLock.Get());
   state.adapter = wrapper;
   state.negotiatedVersion = version;
   out = wrapper;
   return true;
}

bool HalCnx::GetLocalTicket(Zeb::SessionManager* sessionManager, std::string& userName, std::string& password)
{
   try {
      Ref<Zeb::SessionManager::LocalTicket> ticket = sessionManager->AcquireLocalTicket(userName);
      if (ticket.IsNull()) {
         OvoInvtHost::ThrowHostCommunication("No local ticket");
      }
      const std::string path = ticket->GetPasswordFilePath();
      Ref<Lattix::Reader> reader;
      Lattix::System::GetSystemFactory()->OpenFileReader(path, reader);
      char buffer[kTicketBytes];
      const int32_t count = reader->Read(buffer, kTicketBytes);
      reader->Close();
      if (count > 0) {
         password.assign(buffer, static_cast<size_t>(count));
         std::memset(buffer, 0, sizeof(buffer));
         userName = ticket->GetUserName();
         return true;
      }
      std::memset(buffer, 0, sizeof(buffer));
      Log(LOG_ERROR, "Empty ticket file: %1", path);
      return false;
   } catch (const Lattix::Exception& failure) {
      Log(LOG_ERROR, "Failed to get a local ticket for %1: %2", userName, failure);
      return false;
   }
}

void HalCnx::Login(Plexo::StubAdapter* adapter, Zeb::ServiceInstanceContent* content, std::string& userName,
                   const std::string& password)
{
   LATTIX_ASSERT(adapter != nullptr);
   LATTIX_ASSERT(content != nullptr);
   Plexo::MoRef* sessionRef = Required(content->GetSessionManager(), "session manager");
   Ref<Zeb::SessionManager> sessionManager = GetStub<Zeb::SessionManager>(adapter, sessionRef->GetId());
   if (!sessionManager) {
      OvoInvtHost::ThrowHostCommunication("No session manager stub");
   }
   Plexo::Schema::OptionalValue<std::string> locale;
   locale.set = true;
   Ref<Zeb::UserSession> session = sessionManager->Login(userName, password, locale);
   if (!session.IsNull() && !session->GetUserName().empty()) {
      userName = session->GetUserName();
   }
}

bool HalCnx::LookupSdkService(Plexo::StubAdapter* adapter, Ref<Lattix::Http::ConnectionSpec>& out)
{
   LATTIX_ASSERT(adapter != nullptr);
   if (GetNegotiatedVersion().IsNull()) {
      return false;
   }
   try {
      Ref<Zeb::InternalServiceInstanceContent> internal = ServiceInstanceOn(adapter)->RetrieveInternalContent();
      if (internal.IsNull()) {
         OvoInvtHost::ThrowHostCommunication("No internal service content");
      }
      Plexo::MoRef* proxyRef = Required(internal->GetProxyService(), "proxy service");
      Ref<Zeb::ProxyService> proxy = GetStub<Zeb::ProxyService>(adapter, proxyRef->GetId());
      if (!proxy) {
         OvoInvtHost::ThrowHostCommunication("No proxy service stub");
      }
      Ref<Plexo::DataArray<Zeb::ProxyService::EndpointSpec>> endpoints = proxy->GetEndpointList();
      const int32_t count = endpoints.IsNull() ? 0 : endpoints->GetLength();
      for (int32_t i = 0; i < count; ++i) {
         Zeb::ProxyService::EndpointSpec* entry = endpoints->GetAt(i);
         if (entry == nullptr || entry->GetServerNamespace() != kSdkPath) {
            continue;
         }
         if (auto* pipe = dynamic_cast<Zeb::ProxyService::NamedPipeServiceSpec*>(entry)) {
            out = new Lattix::Http::NamedPipeConnectionSpecImpl(pipe->GetPipeName(), false);
            return true;
         }
         if (auto* local = dynamic_cast<Zeb::ProxyService::LocalServiceSpec*>(entry)) {
            Lattix::Http::CreateTCPConnectionSpec("localhost", local->GetPort(), false,
                                                  Lattix::Http::TCPConnectionSpec::SocketSetup(), out);
            return true;
         }
         Log(LOG_ERROR, "kelpd zeb service has unsupported service spec");
         return false;
      }
      Log(LOG_ERROR, "Couldn't find sdk service");
      return false;
   } catch (const Lattix::Exception& failure) {
      Log(LOG_ERROR, "Failed to retrieve sdk service spec: %1", failure);
      return false;
   }
}

bool HalCnx::LoginWithLocalTicket()
{
   Ref<Plexo::StubAdapter> adapter;
   if (!ConnectStubAdapter(nullptr, adapter)) {
      return false;
   }
   std::string userName = kLocalTicketUser;
   std::string password;
   Ref<Zeb::ServiceInstanceContent> content;
   try {
      content = ServiceInstanceOn(adapter.Get())->RetrieveContent();
      if (content.IsNull()) {
         OvoInvtHost::ThrowHostCommunication("No service content");
      }
      Plexo::MoRef* sessionRef = Required(content->GetSessionManager(), "session manager");
      Ref<Zeb::SessionManager> sessionManager = GetStub<Zeb::SessionManager>(adapter.Get(), sessionRef->GetId());
      if (!sessionManager) {
         OvoInvtHost::ThrowHostCommunication("No session manager stub");
      }
      Log(LOG_VERBOSE, "Logging in with local ticket for %1", userName);
      if (!GetLocalTicket(sessionManager.Get(), userName, password)) {
         return false;
      }
      if (YoxConfig::GetBool(true, "ovo.KelpdCnxBypassProxy")) {
         Login(adapter.Get(), content.Get(), userName, password);
         Ref<Lattix::Http::ConnectionSpec> direct;
         LookupSdkService(adapter.Get(), direct);
         sessionManager->Logout();
         if (!ConnectStubAdapter(direct.Get(), adapter)) {
            return false;
         }
         // A fresh password for the login on the direct endpoint.
         if (!GetLocalTicket(sessionManager.Get(), userName, password)) {
            return false;
         }
      }
   } catch (const Lattix::Exception& failure) {
      Log(LOG_ERROR, "Connection error %1", failure);
      return false;
   }
   Login(adapter.Get(), content.Get(), userName, password);
   return FetchManagers();
}

bool HalCnx::FetchManagers()
{
   Managers found = GetManagers();
   try {
      found.serviceInstance = GetStub<Zeb::ServiceInstance>(kServiceInstanceId);
      Log(LOG_VERBOSE, "Found service instance %1", TextOf(found.serviceInstance->GetMoRef().Get()));
      found.content = found.serviceInstance->RetrieveContent();
      if (found.content.IsNull()) {
         OvoInvtHost::ThrowHostCommunication("No service content");
      }
      Log(LOG_VERBOSE, "Retrieved service content");
      found.internalContent = found.serviceInstance->RetrieveInternalContent();
      if (found.internalContent.IsNull()) {
         OvoInvtHost::ThrowHostCommunication("No internal service content");
      }
      Log(LOG_VERBOSE, "Retrieved internal service content");
      Zeb::ServiceInstanceContent* content = found.content.Get();
      Zeb::InternalServiceInstanceContent* internal = found.internalContent.Get();

      Plexo::MoRef* ref = Required(content->GetSessionManager(), "session manager");
      found.sessionManager = StubOf<Zeb::SessionManager>(ref);
      Log(LOG_VERBOSE, "Found session manager %1", TextOf(ref));
      ref = Required(content->GetPerfManager(), "performance manager");
      found.perfManager = StubOf<Zeb::PerformanceManager>(ref);
      Log(LOG_VERBOSE, "Found perf manager %1", TextOf(ref));
      ref = Required(content->GetRootFolder(), "root folder");
      Ref<Zeb::Folder> rootFolder = StubOf<Zeb::Folder>(ref);
      Log(LOG_VERBOSE, "Found root folder %1", TextOf(ref));
      Ref<Plexo::DataArray<Plexo::MoRef>> children = rootFolder->GetChildEntity();
      ref = FirstOf(children.Get(), "datacenter");
      found.datacenter = StubOf<Zeb::Datacenter>(ref);
      Log(LOG_VERBOSE, "Found data center %1", TextOf(ref));
      Ref<Plexo::MoRef> held = found.datacenter->GetVmFolder();
      ref = Required(held.Get(), "VM folder");
      found.vmFolder = StubOf<Zeb::Folder>(ref);
      Log(LOG_VERBOSE, "Found vm folder %1", TextOf(ref));
      held = found.datacenter->GetHostFolder();
      ref = Required(held.Get(), "host folder");
      Ref<Zeb::Folder> hostFolder = StubOf<Zeb::Folder>(ref);
      Log(LOG_VERBOSE, "Found host folder %1", TextOf(ref));
      children = hostFolder->GetChildEntity();
      ref = FirstOf(children.Get(), "compute resource");
      found.computeResource = StubOf<Zeb::ComputeResource>(ref);
      Log(LOG_VERBOSE, "Found compute resource %1", TextOf(ref));
      held = found.computeResource->GetResourcePool();
      ref = Required(held.Get(), "resource pool");
      found.resourcePool = StubOf<Zeb::ResourcePool>(ref);
      Log(LOG_VERBOSE, "Found resource pool %1", TextOf(ref));
      children = found.computeResource->GetHost();
      ref = FirstOf(children.Get(), "host system");
      found.hostSystem = StubOf<Zeb::HostSystem>(ref);
      Log(LOG_VERBOSE, "Found host system %1", TextOf(ref));
      found.configManager = found.hostSystem->GetConfigManager();
      if (found.configManager.IsNull()) {
         OvoInvtHost::ThrowHostCommunication("The host agent presents no configuration manager");
      }
      Log(LOG_VERBOSE, "Retrieved config manager");
      Zeb::Host::ConfigManager* config = found.configManager.Get();
      if (config->GetFirewallSystem() != nullptr) {
         found.firewallSystem = StubOf<Zeb::Host::FirewallSystem>(config->GetFirewallSystem());
         Log(LOG_VERBOSE, "Found firewall system");
      }
      if (config->GetFirmwareSystem() != nullptr) {
         found.firmwareSystem = StubOf<Zeb::Host::FirmwareSystem>(config->GetFirmwareSystem());
         Log(LOG_VERBOSE, "Found firmware system");
      }
      if (config->GetServiceSystem() != nullptr) {
         found.serviceSystem = StubOf<Zeb::Host::ServiceSystem>(config->GetServiceSystem());
         Log(LOG_VERBOSE, "Found service system");
      }
      if (config->GetDatastoreSystem() != nullptr) {
         found.datastoreSystem = StubOf<Zeb::Host::DatastoreSystem>(config->GetDatastoreSystem());
         Log(LOG_VERBOSE, "Found datastore system");
      }
      ref = Required(config->GetMemoryManager(), "memory manager system");
      found.memoryManager = StubOf<Zeb::Host::MemoryManagerSystem>(ref);
      Log(LOG_VERBOSE, "Found memory manager system %1", TextOf(ref));

      Ref<Zeb::Host::InternalConfigManager> internalConfig = found.hostSystem->RetrieveInternalConfigManager();
      if (internalConfig.IsNull()) {
         Log(LOG_VERBOSE, "Failed to retrieve internal config manager");
      } else {
         Log(LOG_VERBOSE, "Retrieved internal config manager");
         if (internalConfig->GetSystemDebugManager() == nullptr) {
            Log(LOG_VERBOSE, "Failed to retrieve SystemDebugManager");
         } else {
            found.systemDebugManager =
               StubOf<Zeb::Host::SystemDebugManager>(internalConfig->GetSystemDebugManager());
            Log(LOG_VERBOSE, "Set SystemDebugManager");
         }
      }
      if (found.systemDebugManager.IsNull()) {
         Log(LOG_VERBOSE, "No system debug manager found.");
      }
      found.serviceManager = OptionalStubOf<Zeb::ServiceManager>(content->GetServiceManager());
      if (found.serviceManager) {
         Log(LOG_VERBOSE, "Found service manager %1", TextOf(content->GetServiceManager()));
      } else {
         Log(LOG_VERBOSE, "No service manager found.");
      }
      found.ftManager = OptionalStubOf<Zeb::Host::FaultToleranceManager>(internal->GetFtManager());
      Log(LOG_VERBOSE, found.ftManager ? "[HalCnx] Retrieved fault tolerant manager"
                                       : "No fault tolerant manager found.");
      Ref<Zeb::AboutInfo> about(content->GetAbout());
      if (about.IsNull()) {
         Log(LOG_WARNING, "No product information found.");
      }
      StoreManagers(found, about.Get(), true);
      found.hostDvsManager = OptionalStubOf<Zeb::Dvs::HostDistributedVirtualSwitchManager>(
         internal->GetHostDistributedVirtualSwitchManager());
      Log(LOG_VERBOSE, found.hostDvsManager ? "Retrieved Host Dvs manager" : "No Host Dvs manager found.");
      if (internal->GetProxyService() != nullptr) {
         found.proxyService = StubOf<Zeb::ProxyService>(internal->GetProxyService());
         Log(LOG_VERBOSE, "Retrieved proxy service");
         const int32_t httpPort = found.proxyService->GetHttpPort();
         HalCnxState::Get().httpProxyPort.store(httpPort);
         Log(LOG_VERBOSE, "Http proxy port: %1", httpPort);
      } else {
         Log(LOG_VERBOSE, "No proxy service found");
      }
      if (internal->GetVmMetadataManager() != nullptr) {
         found.vmMetadataManager = StubOf<Zeb::Vm::MetadataManager>(internal->GetVmMetadataManager());
         Log(LOG_VERBOSE, "Retrieved Vm Metadata manager");
      }
      StoreManagers(found, nullptr, false);
      return true;
   } catch (const Plexo::Fault::SecurityError::Exception&) {
      StoreManagers(found, nullptr, false);
      Log(LOG_ERROR, "Ovo credentials are insufficient to control this host");
      return false;
   } catch (const Lattix::Exception& failure) {
      StoreManagers(found, nullptr, false);
      Log(LOG_ERROR, "Ovo unable to communicate with this host: %1", failure);
      return false;
   }
}

bool HalCnx::ConnectToHost(const std::string& userName, const std::string& password, int32_t port,
                           bool& isAdministrator)
{
   isAdministrator = false;
   HalCnxState::State& state = HalCnxState::Get();
   std::string host;
   {
      YoxMutex::ScopedLock hold(state.connectLock.Get());
      host = state.host;
   }
   // The caller names the port: a peer there that accepts and stays silent,
   // or never accepts, holds the check no longer than its bound.
   Ref<Lattix::Http::ConnectionSpec> tls = CreateTlsConnectSpec(host, port);
   Ref<HalCredentialCheckSpec> spec =
      HalCredentialCheckSpec::Create(dynamic_cast<Lattix::Http::SSLConnectionSpec*>(tls.Get()), kCredentialCheckMicros);
   CheckEnd end(spec.Get());
   Ref<Plexo::SoapStubAdapter> adapter;
   try {
      Ref<Plexo::Version> version;
      adapter = CreateSoapAdapter(spec.Get(), version);
   } catch (const Lattix::InvalidArgumentException&) {
      Log(LOG_ERROR, "Version selection failed");
      return false;
   }
   std::string name = userName;
   try {
      Ref<Zeb::ServiceInstanceContent> content = ServiceInstanceOn(adapter.Get())->RetrieveContent();
      if (content.IsNull()) {
         OvoInvtHost::ThrowHostCommunication("No service content");
      }
      Login(adapter.Get(), content.Get(), name, password);
      Plexo::MoRef* rootRef = Required(content->GetRootFolder(), "root folder");
      Ref<Zeb::Folder> root = GetStub<Zeb::Folder>(adapter.Get(), rootRef->GetId());
      if (!root) {
         OvoInvtHost::ThrowHostCommunication("No root folder stub");
      }
      Ref<Plexo::Array<int32_t>> roles = root->GetEffectiveRole();
      const int32_t count = roles.IsNull() ? 0 : roles->GetLength();
      for (int32_t i = 0; i < count; ++i) {
         if (roles->GetAt(i) == -1) {
            isAdministrator = true;
         }
      }
      Plexo::MoRef* sessionRef = Required(content->GetSessionManager(), "session manager");
      Ref<Zeb::SessionManager> sessions = GetStub<Zeb::SessionManager>(adapter.Get(), sessionRef->GetId());
      if (sessions) {
         sessions->Logout();
      }
   } catch (const Lattix::Exception&) {
      isAdministrator = false;
      adapter->Reset();
      throw;
   }
   adapter->Reset();
   {
      YoxMutex::ScopedLock hold(state.connectLock.Get());
      state.port = port;
   }
   Log(LOG_VERBOSE, "Authenticate succeeded: userName=%1", name);
   return true;
}

void HalCnx::ConfigureProxyEndpoints(Zeb::ProxyService* proxy)
{
   LATTIX_ASSERT(proxy != nullptr);
   Ref<Plexo::DataArray<Zeb::ProxyService::EndpointSpec>> endpoints = proxy->GetEndpointList();
   Ref<Zeb::ProxyService::LocalServiceSpec> specs[2];
   OvoGetSoapServiceSpec(specs[0]);
   OvoGetMobServiceSpec(specs[1]);
   bool seen[2] = {false, false};
   const int32_t count = endpoints.IsNull() ? 0 : endpoints->GetLength();
   for (int32_t i = 0; i < count; ++i) {
      Zeb::ProxyService::EndpointSpec* entry = endpoints->GetAt(i);
      if (entry == nullptr) {
         continue;
      }
      for (int32_t which = 0; which < 2; ++which) {
         Zeb::ProxyService::LocalServiceSpec* spec = specs[which].Get();
         if (entry->GetServerNamespace() != spec->GetServerNamespace()) {
            continue;
         }
         seen[which] = true;
         if (entry->Equals(spec, false)) {
            Log(LOG_TRIVIA, "Proxy already configured for %1", spec->GetServerNamespace());
         } else {
            Log(LOG_VERBOSE, "Updating proxy endpoint for %1", spec->GetServerNamespace());
            proxy->RemoveEndpoint(entry);
            proxy->AddEndpoint(spec);
         }
         break;
      }
   }
   for (int32_t which = 0; which < 2; ++which) {
      if (!seen[which]) {
         proxy->AddEndpoint(specs[which].Get());
      }
   }
}

void HalCnx::Disconnect()
{
   HalCnxState::State& state = HalCnxState::Get();
   Ref<OvoTaskInfoPublisher> publisher = GetTaskInfoPublisher();
   if (publisher) {
      HalCnxState::SetPublisherAdapter(publisher.Get(), nullptr);
      UnregisterListener(publisher.Get());
   } else {
      Log(LOG_ERROR, "Disconnected] Unexpected nullptr value for _publisher");
   }
   {
      YoxMutex::ScopedLock listeners(state.listenerLock.Get());
      state.waitPending = false;
      state.listening.store(false);
      state.currentVersion.clear();
      state.sentVersion.clear();
   }
   YoxMutex::ScopedLock hold(state.connectLock.Get());
   if (!state.adapter.IsNull()) {
      state.adapter->Reset();
      state.adapter = nullptr;
   }
   {
      std::lock_guard<std::mutex> managers(state.managersLock);
      state.managers = Managers();
      state.about = nullptr;
   }
   state.lastPort = -1;
   state.negotiatedVersion = nullptr;
}
