/*
 * Builds the agent's SOAP layer, screens and schedules its requests, and takes it down again.
 * OvoPlexoInit makes the server, the property collector and the table of methods that work without
 * the host agent; OvoPlexoStart needs these, adds the validators and opens the port; OvoPlexoStop
 * empties the shared state, after which OvoPlexoInit may run again. A request that becomes an
 * operation is wrapped in an OvoActivationLRO, which resumes the server's processing when it runs.
 * The optional debug browser shares the server and reaches the agent through the OvoMob functions.
 */
#include "agent/service/OvoPlexo.h"

#include <algorithm>
#include <typeinfo>
#include <utility>
#include <vector>

#include "agent/common/OvoUtil.h"
#include "agent/interfaces/InventoryManager.h"
#include "agent/service/OvoAccessChecker.h"
#include "agent/service/LogsvcManager.h"
#include "agent/common/OvoManagedObject.h"
#include "agent/service/OvoServiceImpl.h"
#include "agent/common/OvoSoapPorts.h"
#include "common/TaskUtil.h"
#include "common/YoxConfig.h"
#include "common/YoxLRO.h"
#include "common/YoxPlexo.h"
#include "common/YoxSoapAdapters.h"
#include "common/YoxXml.h"
#include "lattix/main/App.h"
#include "lattix/main/Exception.h"
#include "lattix/main/LineThrottle.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "lattix/system/ServerSocket.h"
#include "plexo/propertyCollector/PropertyCollectorSingleton.h"
#include "plexo/rpc/Activation.h"
#include "plexo/rpc/mob/DebugBrowseAdapter.h"
#include "plexo/schema/Pandl/ivex.fault.h"
#include "plexo/schema/Pandl/ivex.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/soap/Adapter.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/NamespaceMap.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"

namespace {

using Lattix::Ref;
using Lattix::Service::Logger;

constexpr const char* kPropertyCollectorId = "propertyCollector";
constexpr const char* kMobPath = "/mobovo";
constexpr const char* kAgentPackage = "ivex";

// What the start-up made; touched only by the start-up and shut-down steps.
struct PlexoState {
   Ref<Logger> logger;
   Ref<OvoAdapterServer> server;
   Ref<Plexo::PropertyCollectorInt::PropertyCollectorSingleton> collector;
   std::shared_ptr<const ConnectedMethodTable> connectedMethods;
   Ref<OvoAccessChecker> accessChecker;
   Ref<Plexo::DebugBrowseAdapter> browser;
};

PlexoState& GetState()
{
   // Not deleted at exit, so late callers of Log still find it.
   static PlexoState* state = new PlexoState;
   return *state;
}

template <typename... Arguments>
void Log(int32_t level, const char* format, const Arguments&... arguments)
{
   // The logger is empty before OvoPlexoInit and after OvoPlexoStop; the default logger takes over
   // then.
   Logger* logger = GetState().logger.Get();
   if (logger == nullptr) {
      logger = Lattix::Service::GetDefaultLoggerAtAnyStage();
   }
   if (LATTIX_LOG_ENABLED(logger, level)) {
      Logger::Log(logger, level, format, arguments...);
   }
}

// The management port's share of "ovo.maxFds": beside the peer port's pending
// share (half by default) it leaves a quarter for files, members and the rest.
size_t ManagementConnectionLimit()
{
   int64_t maxFds = Ivex::GetSettingInRange("ovo.maxFds", 1024, Ivex::kPositiveSetting);
   int64_t percent = Ivex::GetSettingInRange("ovo.maxSoapConnectionsPercent", 25, {1, 100});
   // Multiplying before dividing keeps the precision: 1024 descriptors at 25 percent give 256
   // connections. With 3 descriptors the division gives 0, and the lower bound raises it to 1.
   return static_cast<size_t>(std::max<int64_t>(1, maxFds * percent / 100));
}

std::string MethodKey(const Plexo::Type* type, const Plexo::ManagedMethod* method)
{
   // The table of connected methods and the queue lookup both rely on this "Type::method" form, so
   // a change here must be made for the writers and readers of both.
   return type->GetName() + "::" + method->GetName();
}

void AddConnectedMethod(ConnectedMethodTable& table, Plexo::Type* type, const char* methodName)
{
   Plexo::ManagedMethod* method = Plexo::NarrowToType<Plexo::ManagedObjectType>(type)->GetMethod(methodName);
   // A wrong method name is caught at start-up here, instead of leaving a table entry that no
   // request matches.
   LATTIX_ASSERT(method != nullptr);
   table[MethodKey(type, method)] = true;
}

// A filter's destroy may wait for the collector: it gets the blocker queue.
// The table is the process's, so a later initialisation finds it filled.
void RegisterFilterDestroyQueue()
{
   Plexo::Type* filterType = Plexo::Core::GetFilterType();
   int32_t queue = 0;
   // This spells out the key that MethodKey builds, and CreateActivationLRO finds the queue under
   // it.
   if (!TaskUtil::GetMethodValue(filterType->GetName() + "::destroy", queue)) {
      TaskUtil::SetMethodValue(filterType, "destroy", YoxLRO::QUEUE_BLOCKER);
   }
}

// Without a task: none; a task unless the method's table entry says session.
int32_t TaskKindOf(const Plexo::ManagedObjectType* type, const Plexo::ManagedMethod* method)
{
   if (!method->IsTask()) {
      return YoxLRO::TASK_NONE;
   }
   // Only an entry that explicitly says false makes a session task; a missing entry or a true one
   // gives a system task.
   bool systemTask = true;
   if (TaskUtil::GetMethodFlag(type, method->GetName(), systemTask) && !systemTask) {
      return YoxLRO::TASK_SESSION;
   }
   return YoxLRO::TASK_SYSTEM;
}

Ref<Plexo::MethodFault> MakeNotAuthenticated(Plexo::Activation*)
{
   return Ref<Plexo::MethodFault>(Ivex::Fault::NotAuthenticated::Create());
}

// A refused caller of the agent's API gets the agent API's fault.
void ConfigureAdapter(Plexo::Soap::Adapter* adapter)
{
   adapter->AddNamespace(Plexo::NamespaceMap::GetInstance()->GetNamespaceIndex(kAgentPackage),
                         &MakeNotAuthenticated);
}

void AddRoot(Plexo::ManagedObject* object, std::vector<Ref<Plexo::MoRef>>& roots)
{
   // A service that is not there, or has no reference yet, is left out, so the browser can start
   // with just one of the two roots.
   if (object == nullptr) {
      return;
   }
   Ref<Plexo::MoRef> moRef = object->GetMoRef();
   if (moRef.Get() != nullptr) {
      roots.push_back(moRef);
   }
}

// The browser is an extra: a Lattix failure in here is logged and the agent runs on without it.
// The state keeps the browser only once Start has returned, so OvoPlexoStop does not stop one that
// failed to start.
void StartDebugBrowse(PlexoState& state)
{
   const int32_t port = OvoGetMobPort();
   try {
      Ref<Logger> logger = state.logger->CreateChild("DebugBrowser");
      Ref<Lattix::System::ServerSocket> listener;
      YoxPlexo::CreateServerListener(false, port, listener);
      std::vector<Ref<Plexo::MoRef>> roots;
      AddRoot(Ivex::GetOvoService().Get(), roots);
      AddRoot(GetLogsvcManager().Get(), roots);
      if (roots.empty()) {
         throw Lattix::NotFoundException("No root objects to browse");
      }
      Ref<Plexo::DebugBrowseAdapter> browser;
      Plexo::CreateDebugBrowseAdapter(logger.Get(), state.server.Get(), listener.Get(), Yox::GetDefaultVersion(),
                                      kMobPath, browser);
      // Login and logout go through the agent service, and pages find their objects through
      // OvoMobResolve.
      browser->Init(roots, &OvoMobLogin, [](Lattix::Session*) { OvoMobLogout(); }, &OvoMobResolve,
                    &OvoMobAuthorize);
      // Both local ports hold the management port's share of the descriptors
      // between them, with its connection bound and its time-outs.
      browser->ShareConnectionTable(YoxPlexo::GetPlainSoapConnectionTable());
      browser->Start();
      state.browser = browser;
      Log(Lattix::Service::LOG_INFO, "[OvoPlexo] MOB started on port %1", port);
   } catch (const Lattix::Exception& error) {
      Log(Lattix::Service::LOG_ERROR, "[OvoPlexo] Failed to start debug browsing service: %1", error);
   }
}

} // namespace

OvoAdapterServer::~OvoAdapterServer() = default;

Ref<YoxActivationLRO> OvoAdapterServer::CreateActivationLRO(Step continuation, Plexo::Activation* request, bool flag)
{
   Plexo::ManagedObjectType* type = request->GetTarget()->GetManagedType();
   Plexo::ManagedMethod* method = request->GetMethod();
   LATTIX_ASSERT(type != nullptr && method != nullptr);
   // The queue for methods without an entry of their own; the filter's "destroy", for example, is
   // moved to the blocker queue by its entry.
   int32_t queue = YoxLRO::QUEUE_SHORT_RUNNING;
   TaskUtil::GetMethodValue(MethodKey(type, method), queue);
   const std::string opId = Lattix::Service::GetLogContextValue("opID");
   // The operation takes its id from the thread's log context, so a caller must have set "opID"
   // there first.
   LATTIX_ASSERT(!opId.empty());
   // A session task takes its session from the thread.
   Plexo::CurrentSessionScope session(request);
   // Built while the session scope above is still open, since the constructor may look for the
   // session on this thread. The description joins the names with a dot, unlike the "::" of the
   // lookup key.
   return Ref<YoxActivationLRO>(new OvoActivationLRO(
      type->GetName() + "." + method->GetName(), opId, request, TaskKindOf(type, method), queue,
      method->GetWsdlName(), YoxPlexo::GetSessionUserName(request->GetSession()), this, continuation, flag));
}

// Failures are thrown, not returned: an unknown id raises NotFoundException and a service that is
// no managed object raises a type mismatch. The output is assigned only on success.
void OvoAdapterServer::FindObjectById(const std::string& id, Ref<Plexo::ManagedObject>& out)
{
   Lattix::Service::App* app = Lattix::Service::GetApp();
   LATTIX_ASSERT(app != nullptr);
   Ref<Lattix::Object> found;
   if (!app->GetService(id, found)) {
      throw Lattix::NotFoundException("id: " + id);
   }
   auto* object = dynamic_cast<Plexo::ManagedObject*>(found.Get());
   if (object == nullptr) {
      // typeid on a reference to a polymorphic object yields its real type, so the error names
      // what was actually registered.
      const Lattix::Object& registered = *found;
      Lattix::ThrowTypeMismatch(typeid(Plexo::ManagedObject), typeid(registered));
   }
   out = object;
}

OvoActivationLRO::OvoActivationLRO(const std::string& description, const std::string& opId,
                                   Plexo::Activation* request, int32_t taskKind, int32_t queueKind,
                                   const std::string& name, const std::string& userName,
                                   Plexo::AdapterServer* server, Plexo::AdapterServer::Step continuation, bool flag)
   : YoxActivationLRO("", true, description, opId, request, taskKind, false, queueKind, name, userName),
     server_(server),
     continuation_(continuation),
     flag_(flag)
{
}

OvoActivationLRO::~OvoActivationLRO() = default;

void OvoActivationLRO::Run()
{
   Ref<Plexo::Activation> request = GetActivation();
   // The operation must still hold its request when it runs.
   LATTIX_ASSERT(request.Get() != nullptr);
   // Picks the request up at the step where CreateActivationLRO was called for it, with the same
   // flag.
   server_->RunSteps(continuation_, request.Get(), flag_);
}

ConnectedValidator::ConnectedValidator(std::shared_ptr<const ConnectedMethodTable> connectedMethods)
   : connectedMethods_(std::move(connectedMethods))
{
   LATTIX_ASSERT(connectedMethods_ != nullptr);
}

ConnectedValidator::~ConnectedValidator() = default;

// Lets a request through if it targets a property collector, if the host agent is connected, or if
// its method is in the table. With the host agent away, "login" on the agent service therefore
// passes, while a method without an entry is answered with HostNotReachable.
bool ConnectedValidator::Validate(Plexo::Activation* request)
{
   // A request without a target has no type; it passes only while the host agent is connected.
   Plexo::ManagedObjectType* type = request->GetTarget() != nullptr ? request->GetTarget()->GetManagedType() : nullptr;
   if (type != nullptr && type->IsSubtypeOf(Plexo::Core::GetPropertyCollectorType())) {
      return true;
   }
   if (Ivex::Inventory::IsHostAgentConnected()) {
      return true;
   }
   if (type != nullptr && request->GetMethod() != nullptr) {
      auto found = connectedMethods_->find(MethodKey(type, request->GetMethod()));
      if (found != connectedMethods_->end() && found->second) {
         return true;
      }
   }
   Ref<Plexo::Fault::HostNotReachable> fault(Plexo::Fault::HostNotReachable::Create());
   // The fault is put into the response before false is returned, so the caller learns why the
   // request was turned down.
   request->GetResponse()->SetFault(fault.Get());
   return false;
}

bool OvoPlexoInit()
{
   PlexoState& state = GetState();
   state.logger = Lattix::Service::GetDefaultLogger();
   LATTIX_ASSERT(state.logger.Get() != nullptr);
   // A second initialisation without an OvoPlexoStop between them stops here.
   LATTIX_ASSERT(state.connectedMethods == nullptr);
   try {
      Ref<OvoAdapterServer> server(new OvoAdapterServer);
      YoxPlexo::Init(server.Get());
      // Stored only after YoxPlexo::Init has accepted the server, so OvoPlexoStart's check fails
      // if that call threw.
      state.server = server;
      Plexo::PropertyCollectorInt::CreatePropertyCollectorSingleton(kPropertyCollectorId, server.Get(),
                                                                    state.collector);
      auto connectedMethods = std::make_shared<ConnectedMethodTable>();
      AddConnectedMethod(*connectedMethods, Ivex::GetOvoServiceType(), "login");
      state.connectedMethods = connectedMethods;
   } catch (const Lattix::Exception& error) {
      Log(Lattix::Service::LOG_ERROR, "Failed to init PLEXO layer: %1", error);
      return false;
   }
   RegisterFilterDestroyQueue();
   return true;
}

bool OvoPlexoStart()
{
   PlexoState& state = GetState();
   LATTIX_ASSERT(state.server.Get() != nullptr);
   try {
      OvoCreateAccessChecker(YoxConfig::GetBool(true, "security.enabled"), state.accessChecker);
      // Both validators and the connection limit are in place before StartAgentSoapAdapters opens
      // the port, so even the first request meets them. The access checker is added ahead of the
      // connection check.
      state.server->AddValidator(state.accessChecker.Get());
      state.server->AddValidator(Ref<ConnectedValidator>(new ConnectedValidator(state.connectedMethods)).Get());
      YoxPlexo::SetSoapConnectionLimit(ManagementConnectionLimit());
      YoxPlexo::StartAgentSoapAdapters(OvoGetSoapPort(), 0, "", "", &ConfigureAdapter);
      YoxPlexo::RegisterManagedObjectById(state.collector.Get());
   } catch (const Lattix::Exception& error) {
      Log(Lattix::Service::LOG_ERROR, "Failed to start PLEXO layer: %1", error);
      return false;
   }
   // The browser's outcome does not change the result; the SOAP layer counts as started either
   // way.
   if (YoxConfig::GetBool(false, "ovo.enableDebugBrowse")) {
      StartDebugBrowse(state);
   }
   return true;
}

// The browser stops first because it uses the server, then the SOAP adapters, and only then is the
// collector unregistered. The null checks let this run after a start that got only part of the
// way.
void OvoPlexoStop()
{
   PlexoState& state = GetState();
   if (state.browser.Get() != nullptr) {
      state.browser->Stop();
   }
   YoxPlexo::StopSoapAdapters();
   if (state.collector.Get() != nullptr) {
      YoxPlexo::UnregisterManagedObject(state.collector.Get());
   }
   PlexoState released;
   // The state is emptied before the old objects are destroyed at the end of the function, so a
   // destructor that calls Log finds no half-released logger and gets the default one.
   std::swap(state, released);
}

bool OvoMobLogin(const std::string& userName, const std::string& password)
{
   Ref<OvoServiceImpl> service = Ivex::GetOvoService();
   if (service.Get() == nullptr) {
      return false;
   }
   try {
      // Uses the same Login as API callers, with the stored port in place of one named by the
      // caller. A refusal arrives as an exception and becomes false.
      service->Login(userName, password, OvoGetStoredKelpdPort());
      return true;
   } catch (const Lattix::Exception& error) {
      Log(Lattix::Service::LOG_ERROR, "Failed to log into mob: %1", error);
      return false;
   }
}

void OvoMobLogout()
{
   Ref<OvoServiceImpl> service = Ivex::GetOvoService();
   // Without a service there is no session to end.
   if (service.Get() == nullptr) {
      return;
   }
   try {
      service->Logout();
   } catch (const Lattix::Exception& error) {
      Log(Lattix::Service::LOG_ERROR, "Failed to log out of mob: %1", error);
   }
}

// Returns false for every session, logged in or not. The authentication data only decides whether
// the warning is written.
bool OvoMobAuthorize(Lattix::Session* session)
{
   Ref<Lattix::SessionAuthData> authData;
   if (session != nullptr) {
      session->GetAuthData(authData);
   }
   // A null session leaves authData empty and is treated like a session without credentials.
   if (OvoGetAgentAuthData(authData.Get()).Get() == nullptr) {
      // Any caller without credentials can browse as often as it likes.
      static Lattix::Service::LineThrottle throttle;
      // The throttle above is one static object shared by all callers, so many clients together
      // still count against one limit.
      Logger* logger = GetState().logger.Get();
      Lattix::Service::LogThrottled(throttle, logger != nullptr ? logger : Lattix::Service::GetDefaultLoggerAtAnyStage(),
                                    Lattix::Service::LOG_WARNING,
                                    "[OvoAccessChecker] No auth data found for privileged operation");
   }
   return false;
}

bool OvoMobResolve(const std::string& id, Ref<Plexo::ManagedObject>& out)
{
   Ref<Lattix::Object> registered = Plexo::MoRefRegistry::Lookup(id);
   // An unknown id and an object of another kind both leave the output empty and return false,
   // where FindObjectById would throw.
   out = dynamic_cast<Plexo::ManagedObject*>(registered.Get());
   return out.Get() != nullptr;
}
