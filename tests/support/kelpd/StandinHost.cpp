/*
 * Serves a small host agent: an inventory of managed objects, the calls on them, logins, tasks and
 * VM run locks, behind HTTP adapters. Start builds the inventory and then opens the listeners; a
 * call passes through StandinServer::Invoke, where armed failures and stalls take effect, and
 * LoginGate refuses it without a login, before it reaches the handler its object was made with.
 * Handlers count and journal the call, then answer, throw a fault or hand work to StartTask, which
 * ends it later on the scheduler. Shared tables are guarded by lock_, which must be released
 * before a property is set on an object. Journal entries are written before the matching state is
 * published, so a client never sees a result the journal lacks.
 */
#include "tests/support/kelpd/StandinHost.h"

#include <cctype>

#include "lattix/asio/ThreadPool.h"
#include "plexo/service/PandlNsImpl.h"
#include "tests/support/kelpd/StandinPerf.h"

namespace KelpdStandin {

namespace {

// Must stay in lower case, since it is compared with the output of Lower.
constexpr char kTicketUser[] = "yoxuser";
constexpr size_t kTicketBytes = 512;
constexpr char kVolumesRoot[] = "/ulmo/volumes";

// A missing, null or non-string argument reads as empty text, so handlers need no separate check
// for it.
std::string TextArgument(const Plexo::MethodArguments& arguments, size_t index)
{
   if (index >= arguments.size() || arguments[index].IsNull()) {
      return std::string();
   }
   auto* text = dynamic_cast<Plexo::Primitive<std::string>*>(arguments[index].Get());
   return text != nullptr ? text->GetValue() : std::string();
}

[[noreturn]] void ThrowNotSupported()
{
   Ref<Plexo::Fault::NotSupported> fault(Plexo::Fault::NotSupported::Create());
   fault->Throw();
}

// The type name of a fault for the journal ("zeb.fault.FileLocked").
std::string FaultName(const Plexo::MethodFault* fault)
{
   return fault != nullptr ? fault->GetType()->GetName() : std::string("fault");
}

// Gives two digits for each byte, the high half first: 0xa7 becomes "a7", and RandomHex(16) is 32
// characters long.
std::string RandomHex(size_t bytes)
{
   std::random_device device;
   static const char digits[] = "0123456789abcdef";
   std::string text;
   for (size_t i = 0; i < bytes; ++i) {
      unsigned value = device() & 0xff;
      text += digits[value >> 4];
      text += digits[value & 0xf];
   }
   return text;
}

// "[ds] dir/file" split; false when the text has another form.
bool SplitDatastorePath(const std::string& path, std::string& datastore, std::string& relative)
{
   if (path.size() < 4 || path[0] != '[') {
      return false;
   }
   // For "[ds1] a/a.cfg" close is 4, the datastore is the 3 characters from position 1 and the
   // relative part starts at 6. The size test comes before path[close + 1] is read. Both outputs
   // are already written when the last check fails, so callers must not use them after false.
   size_t close = path.find(']');
   if (close == std::string::npos || close == 1 || close + 2 > path.size() || path[close + 1] != ' ') {
      return false;
   }
   datastore = path.substr(1, close - 1);
   relative = path.substr(close + 2);
   // Both parts stay below the volumes: no separator in the name, no way up.
   return datastore.find('/') == std::string::npos && datastore.find("..") == std::string::npos &&
          !relative.empty() && relative[0] != '/' && relative.find("..") == std::string::npos;
}

// Spells the inode as 16 hex digits with the lowest byte first: 0x1234 gives
// "/.lck-3412000000000000". The leading slash lets the caller append it to a directory.
std::string OwnerRecordName(uint64_t inode)
{
   std::string name = "/.lck-";
   for (int byte = 0; byte < 8; ++byte) {
      char digits[3];
      std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned>((inode >> (8 * byte)) & 0xff));
      name += digits;
   }
   return name;
}


std::string Lower(std::string text)
{
   // The parameter is unsigned because std::tolower is undefined for negative char values other
   // than EOF.
   std::transform(text.begin(), text.end(), text.begin(),
                  [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
   return text;
}

Standin* current = nullptr;

// Ties a user name to a session. Its presence is what makes a session logged in: Login attaches
// one, Logout takes it away, and SessionUser reads the name back.
class StandinAuth : public Lattix::SessionAuthData, public Lattix::ObjectImpl {
public:
   explicit StandinAuth(const std::string& userName) : userName_(userName) {}
   std::string GetUserName() override { return userName_; }
   void CollectStats(Lattix::PerfCounter::LwStatsBuilder&) override {}
   // An expired or ended session; a logout drops the data without this.
   void OnSessionClosed() override
   {
      if (current != nullptr) {
         current->SessionEnded(userName_);
      }
   }

private:
   std::string userName_;
};

// Empty for no session as well as for a session without a login; LoginGate treats both as not
// authenticated.
std::string SessionUser(Lattix::Session* session)
{
   if (session == nullptr) {
      return std::string();
   }
   Ref<Lattix::SessionAuthData> auth;
   session->GetAuthData(auth);
   return auth.IsNull() ? std::string() : auth->GetUserName();
}


// The default address keeps a listener on the local machine. The plain "/sdk" port relies on it,
// while the TLS and HTTP ports pass the configured address.
Ref<Lattix::System::ServerSocket> TcpListener(int32_t port, const std::string& address = "localhost")
{
   Ref<Lattix::System::TCPServerSocket> server;
   Lattix::System::GetSystemFactory()->CreateServerSocket(server);
   server->Listen(address, port);
   return Ref<Lattix::System::ServerSocket>(server.Get());
}

} // namespace

// Lets through the calls that must work before a login, and the calls of sessions that have a
// user. A refused call is still counted and journalled, so a test can see that the attempt was
// made. The fault goes into the response instead of being thrown.
bool LoginGate::Validate(Plexo::Activation* activation)
{
   if (owner_->IsOpenCall(activation) || !SessionUser(activation->GetSession()).empty()) {
      return true;
   }
   std::string operation = activation->GetMethod() != nullptr ? activation->GetMethod()->GetWsdlName() : "";
   const std::string& moId = activation->GetTarget() != nullptr ? activation->GetTarget()->GetId() : "";
   owner_->CountCall(operation, activation->GetSession());
   owner_->Journal({owner_->VmPathOf(moId), moId, operation, "", "zeb.fault.NotAuthenticated"});
   Ref<Zeb::Fault::NotAuthenticated> fault(Zeb::Fault::NotAuthenticated::Create());
   activation->GetResponse()->SetFault(fault.Get());
   return false;
}

// Gives the control channel its chance to disturb a call before it runs. The checks go from the
// general to the particular: stall, host connect fault, delayed login refusal, version
// negotiation, then the collector's own failures. Each branch that answers or takes over the call
// returns; whatever is left goes to the framework's Invoke at the end.
void StandinServer::Invoke(Plexo::Activation* activation)
{
   const std::string& moId = activation->GetTarget()->GetId();
   std::string operation = activation->GetMethod() != nullptr ? activation->GetMethod()->GetWsdlName() : "";
   // The collector and its filters are the framework's; their calls are
   // journalled here, before they are run.
   bool framework = moId == "propertyCollector" || moId.rfind("session[", 0) == 0 ||
                    activation->GetTarget()->GetManagedType()->GetName().rfind("pandl.", 0) == 0;
   Plexo::ManagedProperty* property =
      activation->GetMethod() != nullptr ? activation->GetMethod()->GetProperty() : nullptr;
   // A property read stalls by its "Fetch:<name>".
   const std::string stalled = property != nullptr ? "Fetch:" + property->GetName() : operation;
   // The stall is journalled before the sleep, so a test can wait for the entry and then act while
   // the call hangs. The sleep holds up the thread that serves this call.
   if (const int32_t stall = owner_->TakeStall(stalled)) {
      owner_->Journal({owner_->VmPathOf(moId), moId, stalled, "", "stalled"});
      std::this_thread::sleep_for(std::chrono::milliseconds(stall));
   }
   if (property == nullptr && owner_->AnswerHostConnectFault(activation, operation)) {
      return;
   }
   // When DeferRefusal returns true it has taken over the activation and will answer from a timer,
   // so the call must not be run or answered here.
   if (moId == "SessionManager" && operation == "Login" && owner_->DeferRefusal(activation)) {
      return;
   }
   // "answer" lets negotiation proceed. "absent" makes the object look missing, and any other
   // value gives a SystemError.
   if (moId == Plexo::Infra::PANDL_NS0_OBJECT_ID && owner_->Negotiation() != "answer") {
      bool absent = owner_->Negotiation() == "absent";
      owner_->CountCall(operation, activation->GetSession());
      owner_->Journal({"", moId, operation, "", absent ? "pandl.fault.ManagedObjectNotFound" : "pandl.fault.SystemError"});
      if (absent) {
         Ref<Plexo::Fault::ManagedObjectNotFound> fault(Plexo::Fault::ManagedObjectNotFound::Create());
         fault->SetObj(activation->GetTarget());
         activation->GetResponse()->SetFault(fault.Get());
      } else {
         Ref<Plexo::Fault::SystemError> fault(Plexo::Fault::SystemError::Create());
         fault->SetReason("version negotiation failed by the control channel");
         activation->GetResponse()->SetFault(fault.Get());
      }
      return;
   }
   if (!framework && property != nullptr) {
      // A property read of a served object.
      owner_->CountCall("Fetch", activation->GetSession());
      owner_->Journal({owner_->VmPathOf(moId), moId, "Fetch:" + property->GetName(), "", "ok"});
   }
   if (framework) {
      owner_->CountCall(operation, activation->GetSession());
      // The operation is tested first, so other calls do not use up the armed failure. With a
      // failure and a drop both armed, the failure goes first and the drop is not asked for in
      // this call.
      if (operation == "WaitForUpdatesEx" && owner_->TakeFailWait()) {
         owner_->Journal({"", moId, operation, "", "pandl.fault.SystemError"});
         Ref<Plexo::Fault::SystemError> fault(Plexo::Fault::SystemError::Create());
         fault->SetReason("wait failed by the control channel");
         activation->GetResponse()->SetFault(fault.Get());
         return;
      }
      if (operation == "WaitForUpdatesEx" && owner_->TakeDropWait(activation)) {
         owner_->Journal({"", moId, operation, "", "dropped"});
         return;
      }
      if (operation == "CreateFilter" && owner_->TakeFailFilter()) {
         owner_->Journal({"", moId, operation, "", "pandl.query.InvalidProperty"});
         Ref<Plexo::Core::InvalidProperty> fault(Plexo::Core::InvalidProperty::Create());
         fault->SetName("config");
         activation->GetResponse()->SetFault(fault.Get());
         return;
      }
      owner_->Journal({"", moId, operation, "", "called"});
   }
   Plexo::AdapterServer::Invoke(activation);
}

Standin::Standin(const Options& options)
   : options_(options), version_(options.version), taskDelay_(std::max(1, options.taskDelayMillis))
{
   // One per process; the root folder's role reader finds it here.
   current = this;
   journal_.reset(new JournalFile(options.journalDir, options.hostName));
   for (const std::string& spec : options.users) {
      // For "u1:pw:-1,3" first is 2 and second is 5, which gives the name "u1", the password "pw"
      // and the roles "-1,3". The password ends at the second colon and so cannot contain one. The
      // password and the roles may be empty, the name may not.
      size_t first = spec.find(':');
      size_t second = first == std::string::npos ? std::string::npos : spec.find(':', first + 1);
      if (second == std::string::npos || first == 0) {
         throw std::invalid_argument("bad --user " + spec + " (NAME:PASSWORD:ROLES)");
      }
      PutUser(spec.substr(0, first), spec.substr(first + 1, second - first - 1), spec.substr(second + 1));
   }
}

// Adds an account, or replaces the one whose name differs at most in case. Roles are parsed before
// lock_ is taken, so one that is no number throws and leaves the table as it was; empty items are
// skipped, and "1,,2" gives 1 and 2. The key is in lower case while user.name keeps the given
// spelling, which sessions then report.
void Standin::PutUser(const std::string& name, const std::string& password, const std::string& roles)
{
   User user;
   user.name = name;
   user.password = password;
   std::stringstream list(roles);
   std::string role;
   while (std::getline(list, role, ',')) {
      if (!role.empty()) {
         user.roles.push_back(std::stoi(role));
      }
   }
   std::lock_guard<std::mutex> hold(lock_);
   users_[Lower(name)] = user;
}

// The caller must hold lock_ and keep it while it uses the pointer, which leads into users_ and
// could be overwritten by PutUser.
const User* Standin::FindUser(const std::string& name) const
{
   auto found = users_.find(Lower(name));
   return found == users_.end() ? nullptr : &found->second;
}

// Names the account a ticket would log in as, or nothing when the name may not have a ticket. Just
// the one ticket user gets them, in any case; an account configured under that name supplies the
// spelling. The caller holds lock_, as FindUser needs it.
std::string Standin::TicketAccountOf(const std::string& name) const
{
   if (Lower(name) != kTicketUser) {
      return std::string();
   }
   const User* account = FindUser(name);
   return account != nullptr ? account->name : std::string(kTicketUser);
}

int32_t Standin::EndSessions()
{
   std::vector<Ref<Lattix::Session>> ending;
   {
      std::lock_guard<std::mutex> hold(lock_);
      // The list is taken out under the lock and the sessions are closed without it, because
      // closing one can call back into the Standin through StandinAuth::OnSessionClosed.
      ending.swap(sessions_);
   }
   int32_t ended = 0;
   for (Ref<Lattix::Session>& session : ending) {
      Ref<Lattix::SessionAuthData> auth;
      session->GetAuthData(auth);
      // A session that logged out is still in the list but has no auth data. It is neither closed
      // nor counted here.
      if (!session->IsClosed() && auth) {
         // The session's collector goes with it: its outstanding wait is cancelled.
         session->CloseSession();
         ++ended;
      }
   }
   return ended;
}

Standin::~Standin()
{
   for (Ref<Plexo::Soap::Adapter>& adapter : adapters_) {
      adapter->Close();
   }
   if (proxyHttp_) {
      proxyHttp_->Stop();
   }
   if (controlFd_ >= 0) {
      close(controlFd_);
      unlink((options_.stateDir + "/control").c_str());
   }
   scheduler_.reset();
   std::lock_guard<std::mutex> hold(lock_);
   for (auto& entry : vms_) {
      ReleaseLock(entry.second);
   }
}

// Names the calls that work without a login: version negotiation, reading the service content, and
// the two calls that lead to a login. If Login were left out, LoginGate would refuse every attempt
// to get a session.
bool Standin::IsOpenCall(Plexo::Activation* activation)
{
   const std::string& moId = activation->GetTarget()->GetId();
   if (moId.rfind("infra-pandl", 0) == 0) {
      return true;
   }
   std::string operation = activation->GetMethod() != nullptr ? activation->GetMethod()->GetWsdlName() : "";
   return (moId == "ServiceInstance" && operation == "RetrieveServiceContent") ||
          (moId == "SessionManager" && (operation == "AcquireLocalTicket" || operation == "Login"));
}

// Takes lock_, so it must not be called with that lock held. An id that is no VM gives an empty
// path, and this goes into the journal as it is.
std::string Standin::VmPathOf(const std::string& moId)
{
   std::lock_guard<std::mutex> hold(lock_);
   auto found = vms_.find(moId);
   return found == vms_.end() ? std::string() : found->second.path;
}

// Creates an object and registers it. Without a handler of its own, its calls go to PlainCall,
// which accepts a short list of operations and refuses the others.
Ref<StandinObject> Standin::Make(Plexo::Type* type, const std::string& id, Handler handler)
{
   if (!handler) {
      handler = [this](StandinObject& self, const Plexo::ManagedMethod* method,
                       const Plexo::MethodArguments& arguments,
                       Ref<Any>& result) { PlainCall(self, method, arguments, result); };
   }
   Ref<StandinObject> object(new StandinObject(type, id, handler));
   Register(object.Get());
   return object;
}

// The object goes into two tables: the server's, through which clients reach it, and objects_, in
// which the control commands look it up.
void Standin::Register(StandinObject* object)
{
   server_->RegisterObject(object);
   std::lock_guard<std::mutex> hold(lock_);
   objects_[object->Id()] = object;
}

// No ids give an empty array, not an unset property, so a list without entries can still be read.
Ref<Any> Standin::RefArray(const std::vector<std::string>& ids, Plexo::Type* type)
{
   Ref<Plexo::DataArray<MoRef>> array(Plexo::DataArray<MoRef>::Create());
   for (const std::string& id : ids) {
      array->AppendElement(MoRef::Create(ManagedType(type), id).Get());
   }
   return Ref<Any>(array.Get());
}

// Creates the fixed objects and links them by id. Make needs server_, so Start creates that first.
// PublishFirewall and the two refresh calls set properties on objects they look up by id, so those
// must exist before the calls.
void Standin::BuildInventory()
{
   // Turns a member function into a handler bound to this Standin, so each Make below can name its
   // method directly.
   auto handlerOf = [this](void (Standin::*call)(StandinObject&, const Plexo::ManagedMethod*,
                                                 const Plexo::MethodArguments&, Ref<Any>&)) {
      return [this, call](StandinObject& self, const Plexo::ManagedMethod* method,
                          const Plexo::MethodArguments& arguments,
                          Ref<Any>& result) { (this->*call)(self, method, arguments, result); };
   };
   Make(Zeb::ServiceInstance::GetStaticType(), "ServiceInstance", handlerOf(&Standin::ServiceInstanceCall));
   Make(Zeb::SessionManager::GetStaticType(), "SessionManager", handlerOf(&Standin::SessionCall));
   Make(Zeb::PerformanceManager::GetStaticType(), "PerfMgr",
        [this](StandinObject& self, const Plexo::ManagedMethod* method, const Plexo::MethodArguments& arguments,
               Ref<Any>& result) {
           CountCall(method->GetWsdlName());
           // Call fills outcome through a reference, so the journal gets the right text on both
           // paths. The bare rethrow passes the fault on with its own type.
           std::string outcome;
           try {
              StandinPerf::Instance().Call(method, arguments, result, outcome);
           } catch (...) {
              Journal({"", self.Id(), method->GetWsdlName(), "", outcome});
              throw;
           }
           Journal({"", self.Id(), method->GetWsdlName(), "", outcome});
        });
   Make(Zeb::ServiceManager::GetStaticType(), "ServiceMgr");
   Ref<StandinObject> taskManager = Make(Zeb::TaskManager::GetStaticType(), "TaskManager");
   taskManager->Set("recentTask", RefArray({}, Zeb::Task::GetStaticType()).Get());
   Ref<StandinObject> proxy =
      Make(Zeb::ProxyService::GetStaticType(), "proxyService", handlerOf(&Standin::ProxyCall));
   // The list is put together at each read: the host's own "/sdk" entry first, then the stored
   // entries. ProxyCall changes the stored list only, so an agent cannot remove the "/sdk" entry
   // through it, and the no-sdk switch works from the next read on.
   proxy->SetReader([this](const std::string& name, Ref<Any>& out) {
      if (name != "endpointList") {
         return false;
      }
      Ref<Plexo::DataArray<Zeb::ProxyService::EndpointSpec>> list(
         Plexo::DataArray<Zeb::ProxyService::EndpointSpec>::Create());
      bool noSdk;
      {
         std::lock_guard<std::mutex> hold(lock_);
         noSdk = noSdk_;
      }
      // A socket wins over a port, the same choice Start makes when it opens the listener. With
      // neither, the list holds just what the agent added.
      if (!noSdk && !sdkSocket_.empty()) {
         Ref<Zeb::ProxyService::NamedPipeServiceSpec> spec(Zeb::ProxyService::NamedPipeServiceSpec::Create());
         spec->SetServerNamespace("/sdk");
         spec->SetAccessMode("httpsWithRedirect");
         spec->SetPipeName(sdkSocket_);
         list->AppendElement(spec.Get());
      } else if (!noSdk && options_.sdkPort > 0) {
         Ref<Zeb::ProxyService::LocalServiceSpec> spec(Zeb::ProxyService::LocalServiceSpec::Create());
         spec->SetServerNamespace("/sdk");
         spec->SetAccessMode("httpsWithRedirect");
         spec->SetPort(options_.sdkPort);
         list->AppendElement(spec.Get());
      }
      // What the agent added stays as it was added.
      Ref<Any> added = Find("proxyService")->Get("endpointList");
      auto* kept = dynamic_cast<Plexo::DataArray<Zeb::ProxyService::EndpointSpec>*>(added.Get());
      for (int32_t i = 0; kept != nullptr && i < kept->GetLength(); ++i) {
         list->AppendElement(kept->GetAt(i));
      }
      out = list.Get();
      return true;
   });
   proxy->Set("endpointList", Plexo::DataArray<Zeb::ProxyService::EndpointSpec>::Create());
   // Both ports are required properties; a read of an unset one fails the answer.
   proxy->Set("httpPort", Plexo::Primitive<int32_t>::Create(options_.httpPort > 0 ? options_.httpPort : 80));
   proxy->Set("httpsPort", Plexo::Primitive<int32_t>::Create(options_.port));
   Make(Zeb::Host::FaultToleranceManager::GetStaticType(), "ftManager");
   Make(Zeb::Vm::MetadataManager::GetStaticType(), "vmMetadataManager", handlerOf(&Standin::MetadataCall));
   Make(Zeb::Dvs::HostDistributedVirtualSwitchManager::GetStaticType(), "hostDvsManager");
   Make(Zeb::Host::FirewallSystem::GetStaticType(), "firewallSystem", handlerOf(&Standin::FirewallCall));
   PublishFirewall();
   Make(Zeb::Host::FirmwareSystem::GetStaticType(), "firmwareSystem");
   Make(Zeb::Host::ServiceSystem::GetStaticType(), "serviceSystem");
   Make(Zeb::Host::DatastoreSystem::GetStaticType(), "datastoreSystem", handlerOf(&Standin::DatastoreSystemCall));
   Make(Zeb::Host::MemoryManagerSystem::GetStaticType(), "memoryManager");
   Make(Zeb::Host::SystemDebugManager::GetStaticType(), "systemDebugManager");

   Ref<StandinObject> root = Make(Zeb::Folder::GetStaticType(), "group-d1", handlerOf(&Standin::FolderCall));
   root->SetText("name", "Datacenters");
   root->Set("childEntity", RefArray({"ha-datacenter"}, Zeb::Datacenter::GetStaticType()).Get());
   root->SetReader([](const std::string& name, Ref<Any>& out) {
      if (name != "effectiveRole") {
         return false;
      }
      Ref<Plexo::Array<int32_t>> roles(Plexo::Array<int32_t>::Create());
      // The roles depend on who is asking, so they are computed for the session of the current
      // call and not stored. No call or no session gives an empty user name.
      Plexo::Activation* call = Plexo::GetCurrentSession();
      std::string user = SessionUser(call != nullptr ? call->GetSession() : nullptr);
      {
         std::lock_guard<std::mutex> hold(current->lock_);
         const User* found = current->FindUser(user);
         // A configured account decides alone, even with no roles at all. The -1 fallback applies
         // only when nothing is configured for the ticket user.
         if (found != nullptr) {
            for (int32_t role : found->roles) {
               roles->Append(role);
            }
         } else if (user == kTicketUser) {
            // The host's own account for its agent, unless set up otherwise.
            roles->Append(-1);
         }
      }
      out = roles.Get();
      return true;
   });
   Ref<StandinObject> datacenter = Make(Zeb::Datacenter::GetStaticType(), "ha-datacenter");
   datacenter->SetText("name", "ha-datacenter");
   datacenter->SetText("vmFolder", "Folder:ha-folder-vm");
   datacenter->SetText("hostFolder", "Folder:ha-folder-host");
   datacenter->SetText("parent", "Folder:group-d1");
   Ref<StandinObject> vmFolder = Make(Zeb::Folder::GetStaticType(), "ha-folder-vm", handlerOf(&Standin::FolderCall));
   vmFolder->SetText("name", "vm");
   vmFolder->Set("childEntity", RefArray({}, Zeb::VirtualMachine::GetStaticType()).Get());
   Ref<StandinObject> hostFolder =
      Make(Zeb::Folder::GetStaticType(), "ha-folder-host", handlerOf(&Standin::FolderCall));
   hostFolder->SetText("name", "host");
   hostFolder->Set("childEntity", RefArray({"ha-compute-res"}, Zeb::ComputeResource::GetStaticType()).Get());
   Ref<StandinObject> compute = Make(Zeb::ComputeResource::GetStaticType(), "ha-compute-res");
   compute->SetText("name", options_.hostName);
   compute->SetText("resourcePool", "ResourcePool:ha-root-pool");
   compute->Set("host", RefArray({"ha-host"}, Zeb::HostSystem::GetStaticType()).Get());
   Ref<StandinObject> pool = Make(Zeb::ResourcePool::GetStaticType(), "ha-root-pool");
   pool->SetText("name", "Resources");
   pool->SetText("owner", "ComputeResource:ha-compute-res");
   // These are fixed figures which powering a VM on does not change; the memory figure equals the
   // host's hardware.memorySize below. A test that needs another value uses the control command,
   // as in "set ha-root-pool summary.runtime.cpu.unreservedForVm 500".
   pool->SetText("summary.runtime.cpu.reservationUsedForVm", "0");
   pool->SetText("summary.runtime.cpu.unreservedForVm", "20000");
   pool->SetText("summary.runtime.memory.reservationUsedForVm", "0");
   pool->SetText("summary.runtime.memory.unreservedForVm", "68719476736");

   Ref<StandinObject> host = Make(Zeb::HostSystem::GetStaticType(), "ha-host", handlerOf(&Standin::HostCall));
   host->SetText("name", options_.hostName);
   host->SetText("parent", "ComputeResource:ha-compute-res");
   host->SetText("capability.maxHostSupportedVcpus", "768");
   host->SetText("capability.maxHostRunningVms", "1024");
   host->SetText("summary.config.product.version", version_);
   host->SetText("runtime.inMaintenanceMode", "false");
   host->SetText("config.network", "{}");
   host->SetText("hardware.cpuInfo.hz", "2400000000");
   host->SetText("hardware.cpuInfo.numCpuCores", "16");
   host->SetText("hardware.memorySize", "68719476736");
   host->SetText("runtime.lodexRuntimeInfo.accessGenNo", "0");
   // Built anew for each read, so a manager switched off or on by the control channel shows at
   // once. A manager that is off has its reference left unset.
   host->SetReader([this](const std::string& name, Ref<Any>& out) {
      if (name != "configManager") {
         return false;
      }
      Ref<Zeb::Host::ConfigManager> managers(Zeb::Host::ConfigManager::Create());
      auto refOf = [](Plexo::Type* type, const char* id) { return MoRef::Create(ManagedType(type), id); };
      if (ManagerOn("firewallSystem")) {
         managers->SetFirewallSystem(refOf(Zeb::Host::FirewallSystem::GetStaticType(), "firewallSystem").Get());
      }
      if (ManagerOn("firmwareSystem")) {
         managers->SetFirmwareSystem(refOf(Zeb::Host::FirmwareSystem::GetStaticType(), "firmwareSystem").Get());
      }
      if (ManagerOn("serviceSystem")) {
         managers->SetServiceSystem(refOf(Zeb::Host::ServiceSystem::GetStaticType(), "serviceSystem").Get());
      }
      if (ManagerOn("datastoreSystem")) {
         managers->SetDatastoreSystem(
            refOf(Zeb::Host::DatastoreSystem::GetStaticType(), "datastoreSystem").Get());
      }
      if (ManagerOn("memoryManager")) {
         managers->SetMemoryManager(refOf(Zeb::Host::MemoryManagerSystem::GetStaticType(), "memoryManager").Get());
      }
      out = managers.Get();
      return true;
   });

   // Without any configured datastore there is one named ds1.
   std::vector<std::string> datastores = options_.datastores;
   if (datastores.empty()) {
      datastores.push_back("ds1");
   }
   for (const std::string& name : datastores) {
      AddDatastore(name);
   }
   RefreshDatastoreLists();
   for (const std::string& path : options_.vms) {
      // Not announced one by one: RefreshVmLists after the loop publishes all of them together.
      AddVm(path, false);
   }
   RefreshVmLists();
}

// Makes one datastore object and notes its name. It does not publish the lists, so the caller has
// to call RefreshDatastoreLists. The name appears in the id, the url and the remote path; ds1
// becomes "datastore-ds1" at "/ulmo/volumes/ds1".
void Standin::AddDatastore(const std::string& name)
{
   Ref<StandinObject> datastore = Make(Zeb::Datastore::GetStaticType(), "datastore-" + name);
   std::string url = std::string(kVolumesRoot) + "/" + name;
   datastore->SetText("name", name);
   datastore->SetText("summary.name", name);
   datastore->SetText("summary.url", url);
   datastore->SetText("summary.accessible", "true");
   datastore->SetText("summary.type", "NFS");
   datastore->SetText("summary.datastore", "Datastore:datastore-" + name);
   // Shared by every host as an NFS export.
   Ref<Zeb::Host::NasVolume> volume(Zeb::Host::NasVolume::Create());
   volume->SetTypeField("NFS");
   volume->SetName(name);
   // 2^40 bytes is 1 TiB; the free space below is 2^39, half of that. Nothing here lowers it as
   // VMs are added.
   volume->SetCapacity(int64_t{1} << 40);
   volume->SetRemoteHost("nas");
   volume->SetRemotePath("/export/" + name);
   Ref<Zeb::Host::NasDatastoreInfo> nas(Zeb::Host::NasDatastoreInfo::Create());
   nas->SetName(name);
   nas->SetUrl(url);
   nas->SetFreeSpace(int64_t{1} << 39);
   nas->SetMaxFileSize(int64_t{1} << 40);
   nas->SetMaxMemoryFileSize(int64_t{1} << 40);
   nas->SetNas(volume.Get());
   datastore->SetPath("info", nas.Get());
   Ref<Zeb::Datastore::HostMount> mount(Zeb::Datastore::HostMount::Create());
   mount->SetKey(MoRef::Create(ManagedType(Zeb::HostSystem::GetStaticType()), "ha-host").Get());
   Ref<Zeb::Host::MountInfo> info(Zeb::Host::MountInfo::Create());
   info->SetPath(url);
   info->SetAccessMode("readWrite");
   info->SetMounted(true);
   info->SetAccessible(true);
   mount->SetMountInfo(info.Get());
   Ref<Plexo::DataArray<Zeb::Datastore::HostMount>> mounts(Plexo::DataArray<Zeb::Datastore::HostMount>::Create());
   mounts->AppendElement(mount.Get());
   datastore->Set("host", mounts.Get());
   std::lock_guard<std::mutex> hold(lock_);
   datastores_.push_back(name);
}

// Publishes the current datastores on the host, the compute resource and the datacenter, so the
// three agree. The names are copied under lock_ and the properties set after it is released;
// callers must not hold the lock.
void Standin::RefreshDatastoreLists()
{
   std::vector<std::string> ids;
   {
      std::lock_guard<std::mutex> hold(lock_);
      for (const std::string& name : datastores_) {
         ids.push_back("datastore-" + name);
      }
   }
   Ref<Any> list = RefArray(ids, Zeb::Datastore::GetStaticType());
   Find("ha-host")->Set("datastore", list.Get());
   Find("ha-compute-res")->Set("datastore", list.Get());
   Find("ha-datacenter")->Set("datastore", list.Get());
}

// Does the same for VMs, on the folder, the host and the pool. Separate from AddVm so that a new
// VM can exist before the lists show it.
void Standin::RefreshVmLists()
{
   std::vector<std::string> ids;
   {
      std::lock_guard<std::mutex> hold(lock_);
      for (const auto& entry : vms_) {
         ids.push_back(entry.first);
      }
   }
   Ref<Any> list = RefArray(ids, Zeb::VirtualMachine::GetStaticType());
   Find("ha-folder-vm")->Set("childEntity", list.Get());
   Find("ha-host")->Set("vm", list.Get());
   Find("ha-root-pool")->Set("vm", list.Get());
}

// Creates a powered-off VM and returns its id. It checks the form of the path but not that the
// file exists, nor whether another VM has the same path; Register makes both checks before it
// calls this. With announce false the caller must see to RefreshVmLists.
std::string Standin::AddVm(const std::string& path, bool announce)
{
   Vm vm;
   if (!SplitDatastorePath(path, vm.datastore, vm.relative)) {
      throw std::invalid_argument("not a VM path \"[ds] dir/file\": " + path);
   }
   vm.path = path;
   std::string id;
   {
      std::lock_guard<std::mutex> hold(lock_);
      // VMs and tasks draw from one counter, so VM ids need not be consecutive.
      id = std::to_string(nextId_++);
   }
   auto handler = [this](StandinObject& self, const Plexo::ManagedMethod* method,
                         const Plexo::MethodArguments& arguments,
                         Ref<Any>& result) { VmCall(self, method, arguments, result); };
   // Built directly, not through Make, so that all properties are in place before the object is
   // registered and a client can read it. The entries in objects_ and vms_ are then added under
   // one hold of the lock.
   Ref<StandinObject> object(new StandinObject(Zeb::VirtualMachine::GetStaticType(), id, handler));
   // The directory gives the name: "a/a.cfg" becomes "a". With no slash find returns npos and the
   // whole relative path is used.
   std::string name = vm.relative.substr(0, vm.relative.find('/'));
   object->SetText("name", name);
   object->SetText("parent", "Folder:ha-folder-vm");
   object->SetText("resourcePool", "ResourcePool:ha-root-pool");
   object->SetText("runtime.powerState", "poweredOff");
   object->SetText("runtime.connectionState", "connected");
   object->SetText("runtime.host", "HostSystem:ha-host");
   object->SetText("runtime.onlineStandby", "false");
   object->SetText("config.name", name);
   object->SetText("config.uuid", RandomHex(16));
   object->SetText("config.instanceUuid", RandomHex(16));
   object->SetText("config.template", "false");
   object->SetText("config.files.vmPathName", path);
   object->SetText("summary.config.name", name);
   object->SetText("summary.config.vmPathName", path);
   object->SetText("summary.config.template", "false");
   object->SetText("config.hardware.numCPU", "1");
   object->SetText("config.hardware.memoryMB", "1024");
   object->SetText("capability.snapshotOperationsSupported", "true");
   object->SetText("guestHeartbeatStatus", "gray");
   object->SetText("guest.toolsStatus", "toolsNotRunning");
   object->SetText("guest.guestState", "notRunning");
   object->SetText("storage.timestamp", "0");
   object->Set("datastore", RefArray({"datastore-" + vm.datastore}, Zeb::Datastore::GetStaticType()).Get());
   vm.object = object;
   server_->RegisterObject(object.Get());
   {
      std::lock_guard<std::mutex> hold(lock_);
      objects_[id] = object;
      vms_[id] = vm;
   }
   if (announce) {
      RefreshVmLists();
   }
   return id;
}

void Standin::TakeRunLock(Vm& vm)
{
   if (vm.running) {
      Ref<Zeb::Fault::InvalidPowerState> fault(Zeb::Fault::InvalidPowerState::Create());
      fault->SetRequestedState(Zeb::VirtualMachine::PowerState::poweredOn);
      fault->SetExistingState(Zeb::VirtualMachine::PowerState::poweredOn);
      fault->Throw();
   }
   std::string file = LocalPath(vm);
   struct stat status;
   // The VM's own file must exist; the lock file beside it, "a.cfg.lck" for "a.cfg", is created
   // when needed. Without the stat, a VM with no file could be powered on as long as its directory
   // exists.
   int fd = stat(file.c_str(), &status) == 0
               ? open((file + ".lck").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)
               : -1;
   if (fd < 0) {
      Ref<Zeb::Fault::FileNotFound> fault(Zeb::Fault::FileNotFound::Create());
      fault->SetFile(vm.path);
      fault->Throw();
   }
   int locked;
   do {
      // LOCK_NB makes a held lock fail at once; waiting would block everything else that needs
      // lock_. The lock belongs to this open of the file, so a second VM entry with the same path
      // in this process is refused too. A signal may interrupt the call, hence the loop.
      locked = flock(fd, LOCK_EX | LOCK_NB);
   } while (locked != 0 && errno == EINTR);
   if (locked != 0) {
      close(fd);
      Ref<Zeb::Fault::FileLocked> fault(Zeb::Fault::FileLocked::Create());
      fault->SetFile(vm.path);
      fault->Throw();
   }
   // The record is named after the inode of the lock file, not of the VM's file. If fstat fails
   // there is no record, and the VM still runs with its lock held.
   if (fstat(fd, &status) == 0) {
      std::string record = file.substr(0, file.rfind('/')) + OwnerRecordName(status.st_ino);
      std::string bytes(92, '\0');
      bytes[16] = 1;
      // The last byte is the host name's hash cut to 8 bits. It stays the same for one name within
      // a run, but two names can give the same byte.
      const unsigned char mac[6] = {0x00, 0x50, 0x56, 0x00, 0x00,
                                    static_cast<unsigned char>(std::hash<std::string>()(options_.hostName))};
      std::memcpy(&bytes[62], mac, sizeof mac);
      // The temporary stream is closed at the end of the statement, so the bytes are handed to the
      // system before the power-on is reported. Truncating replaces a record that an earlier
      // holder left behind.
      std::ofstream(record, std::ios::binary | std::ios::trunc) << bytes;
      vm.ownerRecord = record;
   }
   vm.lockFd = fd;
   vm.running = true;
}

// Powers a VM on as if from the host itself: no task, no delay, and just the journal tells of it
// besides the state. A fault becomes its type name, so the control client reads, for instance,
// "error zeb.fault.FileLocked".
std::string Standin::PowerOnLocally(const std::string& moId)
{
   Ref<StandinObject> object;
   std::string path;
   std::string outcome = "ok";
   {
      std::lock_guard<std::mutex> hold(lock_);
      auto found = vms_.find(moId);
      if (found == vms_.end()) {
         throw std::invalid_argument("no VM " + moId);
      }
      path = found->second.path;
      object = found->second.object;
      // The fault is caught inside the lock's scope and kept as text, so the journal entry is
      // written for a failure too, once the lock is released.
      try {
         TakeRunLock(found->second);
      } catch (const Plexo::MethodFault::Exception& failure) {
         Ref<Plexo::MethodFault> fault = failure.GetFault();
         outcome = FaultName(fault.Get());
      }
   }
   // Before the state is published, as a task's end.
   Journal({path, moId, "LocalPowerOn", "", outcome});
   if (outcome != "ok") {
      throw std::runtime_error(outcome);
   }
   object->SetText("runtime.powerState", "poweredOn");
   return "ok";
}

// Does nothing when no lock is held, so it can be called for a VM in any state. The caller holds
// lock_ and must clear vm.running itself. Closing the descriptor is what drops the file lock.
void Standin::ReleaseLock(Vm& vm)
{
   if (vm.lockFd < 0) {
      return;
   }
   // The owner record goes before the lock does.
   if (!vm.ownerRecord.empty()) {
      unlink(vm.ownerRecord.c_str());
      vm.ownerRecord.clear();
   }
   close(vm.lockFd);
   vm.lockFd = -1;
}

// Drops the VM from the tables, then from the published lists, and last from the server, so the
// lists no longer name it when the server forgets it. The local reference keeps the object alive
// for that last step. A running VM gives up its run lock without a change of its power state.
void Standin::RemoveVm(const std::string& moId)
{
   Ref<StandinObject> object;
   {
      std::lock_guard<std::mutex> hold(lock_);
      auto found = vms_.find(moId);
      if (found == vms_.end()) {
         throw std::invalid_argument("no VM " + moId);
      }
      ReleaseLock(found->second);
      object = found->second.object;
      vms_.erase(found);
      objects_.erase(moId);
   }
   RefreshVmLists();
   server_->UnregisterObject(object.Get());
}

// With volumesDir "/v" the VM "[ds1] a/a.cfg" is at "/v/ds1/a/a.cfg". Both parts were checked by
// SplitDatastorePath when the VM was added.
std::string Standin::LocalPath(const Vm& vm)
{
   return options_.volumesDir + "/" + vm.datastore + "/" + vm.relative;
}

// Moves a task to a new state by publishing a changed copy of its info; editing the published
// object would alter a value that was already handed out. The start time is set on running, the
// end time and 100 percent on success as well as on error. A null result or fault leaves that
// field as it was.
void Standin::SetTaskState(StandinObject* task, Zeb::TaskInfo::State state, Any* result, Plexo::MethodFault* fault)
{
   Ref<Any> old = task->Get("info");
   Ref<Zeb::TaskInfo> info(static_cast<Zeb::TaskInfo*>(old->Clone()));
   info->SetState(state);
   if (state == Zeb::TaskInfo::State::running) {
      info->SetStartTime(Lattix::System::DateTime::GetUtcNow());
   }
   if (state == Zeb::TaskInfo::State::success || state == Zeb::TaskInfo::State::error) {
      info->SetCompleteTime(Lattix::System::DateTime::GetUtcNow());
      info->SetProgress(100);
   }
   if (result != nullptr) {
      info->SetResult(result);
   }
   if (fault != nullptr) {
      info->SetError(fault);
   }
   task->Set("info", info.Get());
}

// Returns a reference to a new task at once and runs work later on the scheduler. The task is
// queued now, running after half the task delay and finished after all of it. The outcome of work,
// a value or a MethodFault, becomes the task's result or error. work runs without lock_, must take
// it where needed, and has to release it before it sets properties.
Ref<MoRef> Standin::StartTask(const std::string& operation, StandinObject* entity, const std::string& vmPath,
                              std::function<Ref<Any>()> work)
{
   std::string id;
   int64_t number;
   {
      std::lock_guard<std::mutex> hold(lock_);
      number = nextId_++;
      id = "task-" + std::to_string(number);
   }
   Ref<StandinObject> task = Make(Zeb::Task::GetStaticType(), id);
   Ref<Zeb::TaskInfo> info(Zeb::TaskInfo::Create());
   info->SetKey(id);
   info->SetTask(task->Reference().Get());
   info->SetName(operation);
   info->SetDescriptionId(operation);
   if (entity != nullptr) {
      info->SetEntity(entity->Reference().Get());
      Ref<Any> name = entity->Get("name");
      auto* text = dynamic_cast<Plexo::Primitive<std::string>*>(name.Get());
      if (text != nullptr) {
         info->SetEntityName(text->GetValue());
      }
   }
   info->SetState(Zeb::TaskInfo::State::queued);
   info->SetCancelled(false);
   info->SetCancelable(false);
   info->SetQueueTime(Lattix::System::DateTime::GetUtcNow());
   info->SetEventChainId(static_cast<int32_t>(number));
   task->Set("info", info.Get());
   std::vector<std::string> recent;
   {
      std::lock_guard<std::mutex> hold(lock_);
      // VmCall names this id in its TaskInProgress fault. For an entity that is not a VM, such as
      // a folder, the lookup finds nothing and is skipped.
      if (entity != nullptr) {
         auto found = vms_.find(entity->Id());
         if (found != vms_.end()) {
            found->second.busyTask = id;
         }
      }
      recentTasks_.push_back(id);
      // The list is copied so that it can be published after the lock is released. It holds the
      // finished tasks as well, in the order they were started.
      recent = recentTasks_;
   }
   Find("TaskManager")->Set("recentTask", RefArray(recent, Zeb::Task::GetStaticType()).Get());
   // The id is taken now and captured by value. The entity may be gone by the time the task ends,
   // so the closures do not keep the bare pointer.
   std::string moId = entity != nullptr ? entity->Id() : std::string();
   int32_t delay = std::max(1, taskDelay_.load());
   Journal({vmPath, moId, operation, id, "queued"});
   // With a delay of 50 the task runs from 25 ms and ends at 50 ms; with the smallest delay, 1, it
   // goes to running after 0 ms and ends after 1.
   scheduler_->After(delay / 2, [this, task] {
      SetTaskState(task.Get(), Zeb::TaskInfo::State::running, nullptr, nullptr);
   });
   scheduler_->After(delay, [this, task, work, operation, vmPath, moId, id] {
      Ref<Any> result;
      Ref<Plexo::MethodFault> fault;
      try {
         result = work();
      } catch (const Plexo::MethodFault::Exception& failure) {
         fault = failure.GetFault();
      }
      {
         // The VM is looked up again, as it may have been removed in the meantime. The busy mark
         // goes before the end is published, so a client that sees this task finish can start the
         // next one without a TaskInProgress fault.
         std::lock_guard<std::mutex> hold(lock_);
         auto found = vms_.find(moId);
         if (found != vms_.end()) {
            found->second.busy = false;
         }
      }
      // Before the end is published, so the journal never lags what a client saw.
      Journal({vmPath, moId, operation, id, fault.IsNull() ? "success" : FaultName(fault.Get())});
      SetTaskState(task.Get(), fault.IsNull() ? Zeb::TaskInfo::State::success : Zeb::TaskInfo::State::error,
                   result.Get(), fault.Get());
   });
   return task->Reference();
}

// Answers the two content calls from which a client finds the other objects; anything else is
// NotSupported. The root folder and the property collector are always given. The other references
// appear only while ManagerOn allows them, and a field that is off stays unset.
void Standin::ServiceInstanceCall(StandinObject& self, const Plexo::ManagedMethod* method,
                                  const Plexo::MethodArguments&, Ref<Any>& result)
{
   const std::string& operation = method->GetWsdlName();
   CountCall(operation);
   auto refOf = [](Plexo::Type* type, const char* id) { return MoRef::Create(ManagedType(type), id); };
   if (operation == "RetrieveServiceContent") {
      Journal({"", self.Id(), operation, "", "ok"});
      Ref<Zeb::ServiceInstanceContent> content(Zeb::ServiceInstanceContent::Create());
      content->SetRootFolder(refOf(Zeb::Folder::GetStaticType(), "group-d1").Get());
      content->SetPropertyCollector(refOf(Plexo::Core::GetPropertyCollectorType(), "propertyCollector").Get());
      if (ManagerOn("sessionManager")) {
         content->SetSessionManager(refOf(Zeb::SessionManager::GetStaticType(), "SessionManager").Get());
      }
      if (ManagerOn("perfManager")) {
         content->SetPerfManager(refOf(Zeb::PerformanceManager::GetStaticType(), "PerfMgr").Get());
      }
      if (ManagerOn("taskManager")) {
         content->SetTaskManager(refOf(Zeb::TaskManager::GetStaticType(), "TaskManager").Get());
      }
      if (ManagerOn("serviceManager")) {
         content->SetServiceManager(refOf(Zeb::ServiceManager::GetStaticType(), "ServiceMgr").Get());
      }
      if (ManagerOn("about")) {
         Ref<Zeb::AboutInfo> about(Zeb::AboutInfo::Create());
         // Comes before the setters below, so their values are the ones that stand.
         FillRequired(about.Get());
         std::string version;
         std::string productLine;
         {
            // Both texts are copied under one hold of the lock, since the control channel may
            // change them at any moment.
            std::lock_guard<std::mutex> hold(lock_);
            version = version_;
            productLine = productLine_;
         }
         about->SetName("kelpd");
         about->SetFullName("kelpd " + version);
         about->SetVendor("stand-in");
         about->SetVersion(version);
         about->SetBuild("0");
         about->SetOsType("linux-x64");
         about->SetProductLineId(productLine);
         about->SetApiType("HostAgent");
         about->SetApiVersion(version);
         content->SetAbout(about.Get());
      }
      result = content.Get();
      return;
   }
   if (operation == "RetrieveInternalContent") {
      Journal({"", self.Id(), operation, "", "ok"});
      Ref<Zeb::InternalServiceInstanceContent> content(Zeb::InternalServiceInstanceContent::Create());
      if (ManagerOn("proxyService")) {
         content->SetProxyService(refOf(Zeb::ProxyService::GetStaticType(), "proxyService").Get());
      }
      if (ManagerOn("ftManager")) {
         content->SetFtManager(refOf(Zeb::Host::FaultToleranceManager::GetStaticType(), "ftManager").Get());
      }
      if (ManagerOn("vmMetadataManager")) {
         content->SetVmMetadataManager(refOf(Zeb::Vm::MetadataManager::GetStaticType(), "vmMetadataManager").Get());
      }
      if (ManagerOn("hostDistributedVirtualSwitchManager")) {
         content->SetHostDistributedVirtualSwitchManager(
            refOf(Zeb::Dvs::HostDistributedVirtualSwitchManager::GetStaticType(), "hostDvsManager").Get());
      }
      result = content.Get();
      return;
   }
   Journal({"", self.Id(), operation, "", "zeb.fault.NotSupported"});
   ThrowNotSupported();
}

// Handles tickets, logins and logouts. AcquireLocalTicket writes a secret to a file that only the
// owner may read, Login trades it or an account's password for a user name on the session, and
// Logout takes the name away. Each outcome is journalled before a fault is thrown or the answer
// filled in.
void Standin::SessionCall(StandinObject& self, const Plexo::ManagedMethod* method,
                          const Plexo::MethodArguments& arguments, Ref<Any>& result)
{
   const std::string& operation = method->GetWsdlName();
   CountCall(operation);
   Lattix::Session* session = Plexo::GetCurrentSession()->GetSession();
   if (operation == "AcquireLocalTicket") {
      const std::string asked = TextArgument(arguments, 0);
      std::string account;
      {
         std::lock_guard<std::mutex> hold(lock_);
         account = TicketAccountOf(asked);
      }
      if (account.empty()) {
         Journal({"", self.Id(), operation, "", "zeb.fault.InvalidLogin"});
         Ref<Zeb::Fault::InvalidLogin> fault(Zeb::Fault::InvalidLogin::Create());
         fault->Throw();
      }
      Ticket ticket;
      const std::string name = "ticket-" + RandomHex(8);
      ticket.path = options_.stateDir + "/" + name;
      // The ticket is its own principal: a login takes it with that name only.
      ticket.principal = name;
      ticket.account = account;
      bool bad;
      size_t length;
      int64_t lifetime;
      {
         // The settings are copied in one go, so a control command in between cannot give this
         // ticket a mix of old and new values.
         std::lock_guard<std::mutex> hold(lock_);
         bad = badTicket_;
         length = ticketBytes_;
         lifetime = ticketLifetimeMillis_;
      }
      // 600 bytes by default, of which Login takes the first 512.
      ticket.password = RandomHex((length + 1) / 2).substr(0, length);
      // For a bad ticket the file gets other text while the ticket keeps its real password, so a
      // login with the file's content is refused.
      std::string written = bad ? std::string("not-this-ticket") : ticket.password;
      // O_EXCL makes an existing file an error, so a ticket never writes into one that is already
      // there. A short write counts as a failure, too.
      int fd = open(ticket.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0 || write(fd, written.data(), written.size()) != static_cast<ssize_t>(written.size())) {
         if (fd >= 0) {
            close(fd);
         }
         Journal({"", self.Id(), operation, "", "pandl.fault.SystemError"});
         Ref<Plexo::Fault::SystemError> fault(Plexo::Fault::SystemError::Create());
         fault->SetReason("cannot write the ticket");
         fault->Throw();
      }
      close(fd);
      {
         std::lock_guard<std::mutex> hold(lock_);
         tickets_.push_back(ticket);
      }
      // An unused ticket expires with its file.
      scheduler_->After(lifetime, [this, path = ticket.path] {
         std::lock_guard<std::mutex> hold(lock_);
         // Found by its path and not by a pointer or an index, because tickets_ may grow and move
         // its elements before the timer fires. A used ticket is passed over; its file went at
         // login.
         for (Ticket& held : tickets_) {
            if (held.path == path && !held.used) {
               held.expired = true;
               unlink(path.c_str());
            }
         }
      });
      Journal({"", self.Id(), operation, "", "ok ticket=" + ticket.principal + " for=" + asked});
      Ref<Zeb::SessionManager::LocalTicket> answer(Zeb::SessionManager::LocalTicket::Create());
      answer->SetUserName(ticket.principal);
      answer->SetPasswordFilePath(ticket.path);
      result = answer.Get();
      return;
   }
   if (operation == "Login") {
      const std::string login = TextArgument(arguments, 0);
      const std::string password = TextArgument(arguments, 1);
      // The name the session gets is the host's, whatever the login said.
      std::string user;
      int64_t idle;
      {
         // Checking the ticket and marking it used happen under one hold of the lock, so two
         // logins at the same moment cannot both succeed with it.
         std::lock_guard<std::mutex> hold(lock_);
         idle = sessionIdleMillis_;
         user = LoginUserLocked(login, password, true);
         if (!user.empty()) {
            // Closed sessions are dropped at each login, which keeps sessions_ from growing with
            // every client that has come and gone.
            sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(),
                                           [](const Ref<Lattix::Session>& held) { return held->IsClosed(); }),
                            sessions_.end());
            sessions_.emplace_back(session);
         }
      }
      if (user.empty()) {
         Journal({"", self.Id(), operation, "", "zeb.fault.InvalidLogin"});
         Ref<Zeb::Fault::InvalidLogin> fault(Zeb::Fault::InvalidLogin::Create());
         fault->Throw();
      }
      // From here on LoginGate lets the session through. A refused login has thrown before this
      // point, so it leaves an earlier login of the same session in place.
      session->SetAuthData(new StandinAuth(user));
      // Counted from the end of this call, and only while no call of the session runs.
      session->SetIdleTimeout(idle * 1000);
      Journal({"", self.Id(), operation, "", "ok user=" + user + " login=" + login});
      Ref<Zeb::UserSession> answer(Zeb::UserSession::Create());
      answer->SetKey(RandomHex(16));
      answer->SetUserName(user);
      answer->SetFullName(user);
      answer->SetLoginTime(Lattix::System::DateTime::GetUtcNow());
      answer->SetLastActiveTime(Lattix::System::DateTime::GetUtcNow());
      answer->SetLocale("en");
      answer->SetMessageLocale("en");
      answer->SetExtensionSession(false);
      result = answer.Get();
      return;
   }
   if (operation == "Logout") {
      Journal({"", self.Id(), operation, "", "ok"});
      // The session stays open but has no user any more, so its further calls are refused except
      // for the open ones.
      session->SetAuthData(nullptr);
      return;
   }
   Journal({"", self.Id(), operation, "", "zeb.fault.NotSupported"});
   ThrowNotSupported();
}

// Gives the account name for a login, or an empty string for a refusal. The caller holds lock_.
// With take false it only looks, so DeferRefusal can ask without using up the ticket. A login that
// names the newest ticket but does not match it goes on to the account check.
std::string Standin::LoginUserLocked(const std::string& login, const std::string& password, bool take)
{
   if (refuseLogin_) {
      return std::string();
   }
   if (!tickets_.empty() && tickets_.back().principal == login) {
      // Only the newest ticket counts, and only once, before it expires.
      Ticket& newest = tickets_.back();
      // Only the first 512 characters count: for a ticket of 600 the login must send exactly those
      // 512, and the full text is refused. A ticket of 100 is compared whole.
      if (!newest.used && !newest.expired && !newest.password.empty() &&
          password == newest.password.substr(0, kTicketBytes)) {
         if (take) {
            newest.used = true;
            unlink(newest.path.c_str());
         }
         return newest.account;
      }
   }
   // An account's own password; a ticket's is not one.
   const User* account = FindUser(login);
   // An account set up with an empty password cannot log in by password, since an empty one is
   // refused whatever is stored.
   if (account != nullptr && !password.empty() && account->password == password) {
      return account->name;
   }
   return std::string();
}

// Takes over a login that is going to be refused when a refusal delay is set, and returns true for
// it. False means that the call should run as usual: either there is no delay or the login would
// succeed.
bool Standin::DeferRefusal(Plexo::Activation* activation)
{
   const std::string login = TextArgument(activation->GetArguments(), 0);
   const std::string password = TextArgument(activation->GetArguments(), 1);
   int64_t delay;
   {
      std::lock_guard<std::mutex> hold(lock_);
      delay = refusalDelayMillis_;
      if (delay <= 0 || !LoginUserLocked(login, password, false).empty()) {
         return false;
      }
   }
   // Counted and journalled now, although the client hears of it only after the delay. SessionCall
   // does not run for this login, so the entries have to be made here.
   CountCall("Login", activation->GetSession());
   Journal({"", "SessionManager", "Login", "", "zeb.fault.InvalidLogin"});
   // The refusal comes later, from the framework's timer: no thread of the
   // host agent waits for it.
   Ref<Plexo::Activation> held(activation);
   Ref<Lattix::System::ScheduledItem> timer;
   Lattix::System::GetThreadPool()->Schedule(
      [held](Lattix::System::ScheduledItem*) {
         // An exception must not escape into the framework's timer, and there is no caller left to
         // report it to, so it goes to stderr.
         try {
            Ref<Zeb::Fault::InvalidLogin> fault(Zeb::Fault::InvalidLogin::Create());
            held->GetResponse()->SetFault(fault.Get());
         } catch (const std::exception& failure) {
            std::fprintf(stderr, "kelpd-standin: a delayed refusal failed: %s\n", failure.what());
         }
      },
      delay * 1000, timer);
   return true;
}

// Handles the two ways to register a VM and leaves the rest to PlainCall. Both end in the same
// Register task; the failover variant also needs a new enough host version.
void Standin::FolderCall(StandinObject& self, const Plexo::ManagedMethod* method,
                         const Plexo::MethodArguments& arguments, Ref<Any>& result)
{
   const std::string& operation = method->GetWsdlName();
   if (operation == "RegisterVM_Task") {
      CountCall(operation);
      result = Register(operation, TextArgument(arguments, 0), self.Id()).Get();
      return;
   }
   if (operation == "RegisterVmForFailover_Task") {
      CountCall(operation);
      std::string version;
      {
         std::lock_guard<std::mutex> hold(lock_);
         version = version_;
      }
      int major = 0, minor = 0, patch = 0;
      // All three numbers must be there: "7.0" parses two and counts as too old. The tuples
      // compare as numbers from left to right, so 7.0.10 passes and 6.9.9 does not.
      bool parsed = std::sscanf(version.c_str(), "%d.%d.%d", &major, &minor, &patch) == 3;
      if (!parsed || std::make_tuple(major, minor, patch) < std::make_tuple(7, 0, 2)) {
         Journal({TextArgument(arguments, 0), self.Id(), operation, "", "pandl.fault.NotSupported"});
         ThrowNotSupported();
      }
      result = Register(operation, TextArgument(arguments, 0), self.Id()).Get();
      return;
   }
   PlainCall(self, method, arguments, result);
}

void Standin::HostCall(StandinObject& self, const Plexo::ManagedMethod* method,
                       const Plexo::MethodArguments& arguments, Ref<Any>& result)
{
   // The content of the internal manager is built for each call, so a switched-off
   // systemDebugManager is missing from the very next answer.
   const std::string& operation = method->GetWsdlName();
   if (operation == "RetrieveInternalConfigManager") {
      CountCall(operation);
      Journal({"", self.Id(), operation, "", "ok"});
      Ref<Zeb::Host::InternalConfigManager> managers(Zeb::Host::InternalConfigManager::Create());
      if (ManagerOn("systemDebugManager")) {
         managers->SetSystemDebugManager(
            MoRef::Create(ManagedType(Zeb::Host::SystemDebugManager::GetStaticType()), "systemDebugManager").Get());
      }
      result = managers.Get();
      return;
   }
   PlainCall(self, method, arguments, result);
}

// Starts the task that adds a VM from an existing file. All checks run inside the task, so a bad
// path, a missing file or a duplicate reaches the client as the task's error and not as a fault of
// the call.
Ref<MoRef> Standin::Register(const std::string& operation, const std::string& path, const std::string& caller)
{
   Ref<StandinObject> entity = Find(caller);
   return StartTask(operation, entity.Get(), path, [this, given = path]() -> Ref<Any> {
      std::string datastore, relative;
      // "[]" and a file's path below the volumes names the file of that datastore.
      std::string path = given;
      if (given.rfind("[]", 0) == 0 && ResolveFile(given.substr(2), datastore, relative)) {
         path = "[" + datastore + "] " + relative;
      }
      bool known = false;
      {
         std::lock_guard<std::mutex> hold(lock_);
         for (const auto& entry : vms_) {
            known = known || entry.second.path == path;
         }
      }
      if (known) {
         Ref<Zeb::Fault::AlreadyExists> fault(Zeb::Fault::AlreadyExists::Create());
         fault->SetName(path);
         fault->Throw();
      }
      struct stat status;
      // The split has to come first: it fills the two names from which the file's path is made for
      // stat.
      if (!SplitDatastorePath(path, datastore, relative) ||
          stat((options_.volumesDir + "/" + datastore + "/" + relative).c_str(), &status) != 0) {
         Ref<Zeb::Fault::NotFound> fault(Zeb::Fault::NotFound::Create());
         fault->Throw();
      }
      std::string id = AddVm(path, false);
      // The new VM shows in the lists only through a later update.
      scheduler_->After(std::max(1, taskDelay_.load()), [this] { RefreshVmLists(); });
      return Ref<Any>(MoRef::Create(ManagedType(Zeb::VirtualMachine::GetStaticType()), id).Get());
   });
}

// Handles the calls on a VM. Power, reset and reconfigure calls are allowed one at a time per VM,
// guarded by its busy mark; the others do not look at that mark. Work that runs later finds the VM
// again by id under lock_, because it may have been removed or stopped since the call.
void Standin::VmCall(StandinObject& self, const Plexo::ManagedMethod* method, const Plexo::MethodArguments& arguments,
                     Ref<Any>& result)
{
   const std::string& operation = method->GetWsdlName();
   CountCall(operation);
   std::string moId = self.Id();
   std::string path = VmPathOf(moId);
   // Keeps the object alive for the closures below, and for UnregisterVM, where RemoveVm drops the
   // references from the tables.
   Ref<StandinObject> held(&self);
   bool tasked = operation == "PowerOnVM_Task" || operation == "PowerOffVM_Task" || operation == "ResetVM_Task" ||
                 operation == "ReconfigVM_Task";
   if (tasked) {
      // The test and the mark are made under one hold of the lock, so of two calls at the same
      // moment only one gets through. Journal is called with lock_ held here and therefore must
      // not take it.
      std::lock_guard<std::mutex> hold(lock_);
      auto found = vms_.find(moId);
      if (found != vms_.end() && found->second.busy) {
         Journal({path, moId, operation, found->second.busyTask, "zeb.fault.TaskInProgress"});
         Ref<Zeb::Fault::TaskInProgress> fault(Zeb::Fault::TaskInProgress::Create());
         fault->SetTask(MoRef::Create(ManagedType(Zeb::Task::GetStaticType()), found->second.busyTask).Get());
         fault->Throw();
      }
      if (found != vms_.end()) {
         found->second.busy = true;
      }
   }
   if (operation == "PowerOnVM_Task") {
      result = StartTask(operation, &self, path, [this, moId, held]() -> Ref<Any> {
         // A unique_lock, since it has to be opened before the property is set. When TakeRunLock
         // throws, unwinding releases it and StartTask records the fault.
         std::unique_lock<std::mutex> hold(lock_);
         auto found = vms_.find(moId);
         if (found == vms_.end()) {
            Ref<Plexo::Fault::ManagedObjectNotFound> fault(Plexo::Fault::ManagedObjectNotFound::Create());
            fault->Throw();
         }
         TakeRunLock(found->second);
         // The collector's listeners run under the object's lock, never under this one.
         hold.unlock();
         held->SetText("runtime.powerState", "poweredOn");
         return Ref<Any>();
      }).Get();
      return;
   }
   if (operation == "PowerOffVM_Task" || operation == "ResetVM_Task") {
      bool off = operation == "PowerOffVM_Task";
      result = StartTask(operation, &self, path, [this, moId, held, off]() -> Ref<Any> {
         std::unique_lock<std::mutex> hold(lock_);
         auto found = vms_.find(moId);
         // A reset makes the same check as a power-off but changes nothing when the VM is running:
         // the lock, the running mark and the power state stay.
         if (found == vms_.end() || !found->second.running) {
            Ref<Zeb::Fault::InvalidPowerState> fault(Zeb::Fault::InvalidPowerState::Create());
            fault->SetExistingState(Zeb::VirtualMachine::PowerState::poweredOff);
            fault->Throw();
         }
         if (off) {
            ReleaseLock(found->second);
            found->second.running = false;
            hold.unlock();
            held->SetText("runtime.powerState", "poweredOff");
         }
         return Ref<Any>();
      }).Get();
      return;
   }
   if (operation == "CreateScreenshot_Task") {
      // A running VM's screen, saved beside its configuration file.
      const std::string shot = path.substr(0, path.rfind('.')) + "-1.png";
      result = StartTask(operation, &self, path, [this, moId, shot]() -> Ref<Any> {
         std::lock_guard<std::mutex> hold(lock_);
         auto found = vms_.find(moId);
         if (found == vms_.end() || !found->second.running) {
            Ref<Zeb::Fault::InvalidPowerState> fault(Zeb::Fault::InvalidPowerState::Create());
            fault->SetExistingState(Zeb::VirtualMachine::PowerState::poweredOff);
            fault->Throw();
         }
         return Ref<Any>(Plexo::BoxValue<std::string>(shot));
      }).Get();
      return;
   }
   if (operation == "ReconfigVM_Task") {
      // The reference is held by the closure, so the argument is still there when the task runs.
      // Of the whole spec only the name is applied, and only to config.name.
      Ref<Any> spec = arguments.empty() ? Ref<Any>() : arguments[0];
      result = StartTask(operation, &self, path, [held, spec]() -> Ref<Any> {
         auto* config = dynamic_cast<Zeb::Vm::ConfigSpec*>(spec.Get());
         if (config != nullptr && config->IsSetName()) {
            held->SetText("config.name", config->GetName());
         }
         return Ref<Any>();
      }).Get();
      return;
   }
   if (operation == "ShutdownGuest" || operation == "TerminateVM") {
      bool running;
      {
         std::lock_guard<std::mutex> hold(lock_);
         auto found = vms_.find(moId);
         running = found != vms_.end() && found->second.running;
         if (running && operation == "TerminateVM") {
            ReleaseLock(found->second);
            found->second.running = false;
         }
      }
      if (!running) {
         Journal({path, moId, operation, "", "zeb.fault.InvalidPowerState"});
         Ref<Zeb::Fault::InvalidPowerState> fault(Zeb::Fault::InvalidPowerState::Create());
         fault->SetExistingState(Zeb::VirtualMachine::PowerState::poweredOff);
         fault->Throw();
      }
      Journal({path, moId, operation, "", "ok"});
      if (operation == "TerminateVM") {
         self.SetText("runtime.powerState", "poweredOff");
         return;
      }
      // -2 stands for the current task delay and -1 for a guest that never shuts down, where the
      // call succeeds and nothing follows. 0 or more is the wait in ms.
      int32_t delay = shutdownDelay_.load();
      if (delay == -2) {
         delay = std::max(1, taskDelay_.load());
      }
      if (delay >= 0) {
         scheduler_->After(delay, [this, moId, held, path] {
            {
               // Looked up afresh: if the VM was removed or powered off during the delay, the
               // shutdown ends silently, without a second journal entry.
               std::lock_guard<std::mutex> hold(lock_);
               auto found = vms_.find(moId);
               if (found == vms_.end() || !found->second.running) {
                  return;
               }
               ReleaseLock(found->second);
               found->second.running = false;
            }
            Journal({path, moId, "GuestShutdownDone", "", "poweredOff"});
            held->SetText("runtime.powerState", "poweredOff");
         });
      }
      return;
   }
   if (operation == "UnregisterVM") {
      // Written before RemoveVm, because that publishes the shorter VM lists and a client might
      // react to them.
      Journal({path, moId, operation, "", "ok"});
      RemoveVm(moId);
      return;
   }
   if (operation == "AnswerVM" || operation == "Reload" || operation == "ReportFailoverCompleted") {
      Journal({path, moId, operation, "", "ok"});
      if (operation == "AnswerVM") {
         // Answering clears the question that the "question" control command set, whatever the
         // answer was.
         self.SetPath("runtime.question", nullptr);
      }
      return;
   }
   Journal({path, moId, operation, "", "pandl.fault.NotSupported"});
   ThrowNotSupported();
}

void Standin::PlainCall(StandinObject& self, const Plexo::ManagedMethod* method, const Plexo::MethodArguments&,
                        Ref<Any>& result)
{
   // The further calls the agent makes, answered plainly; any other is refused.
   static const std::set<std::string> accepted = {
      "QueryMemoryOverheadEx",    "UpdateSystemResources", "SyncFirmwareConfiguration",
      "UpdateSslThumbprintInfo",  "LoadDVPort",            "FTManagerStartSecondaryOnRemoteHost_Task",
      "CheckVmFileAccessibility", "RefreshServices"};
   // From here on the call is counted even if it is then refused. Handlers that pass calls on to
   // PlainCall must not count them first.
   const std::string& operation = method->GetWsdlName();
   CountCall(operation);
   std::string path = VmPathOf(self.Id());
   if (accepted.count(operation) == 0) {
      Journal({path, self.Id(), operation, "", "pandl.fault.NotSupported"});
      ThrowNotSupported();
   }
   Plexo::DataField* returned = method->GetResult();
   if (method->IsTask()) {
      // The type is read now, because the closure runs after this call is over. A task that
      // returns nothing passes a null type on to PlainValueOf.
      Plexo::Type* type = returned != nullptr ? returned->GetType() : nullptr;
      result = StartTask(operation, &self, path, [type]() { return PlainValueOf(type); }).Get();
      return;
   }
   Journal({path, self.Id(), operation, "", "ok"});
   if (operation == "QueryMemoryOverheadEx") {
      // 64 * 1024 * 1024 is 67108864. This is the one operation with a set figure; other results
      // come from the declared return type.
      result = Plexo::BoxValue<int64_t>(64 * 1024 * 1024);
   } else if (returned != nullptr) {
      result = PlainValueOf(returned->GetType());
   }
}

// Adds or removes an entry of the proxy's stored endpoint list. Calls without an endpoint argument
// go to PlainCall, which does not accept these two operations and refuses them. The new list is
// built beside the old one and published only when the change is valid, so a refused call leaves
// the routes as they were.
void Standin::ProxyCall(StandinObject& self, const Plexo::ManagedMethod* method,
                        const Plexo::MethodArguments& arguments, Ref<Any>& result)
{
   const std::string& operation = method->GetWsdlName();
   auto* endpoint =
      arguments.empty() ? nullptr : dynamic_cast<Zeb::ProxyService::EndpointSpec*>(arguments[0].Get());
   if ((operation != "AddEndpoint" && operation != "RemoveEndpoint") || endpoint == nullptr) {
      PlainCall(self, method, arguments, result);
      return;
   }
   CountCall(operation);
   using Specs = Plexo::DataArray<Zeb::ProxyService::EndpointSpec>;
   const bool adding = operation == "AddEndpoint";
   // One change of the list at a time, read to written.
   std::lock_guard<std::mutex> changing(proxyLock_);
   Ref<Any> old = self.Get("endpointList");
   Ref<Specs> list(Specs::Create());
   // "/sdk" is the host agent's own, always.
   bool matched = adding && endpoint->GetServerNamespace() == "/sdk";
   auto* kept = dynamic_cast<Specs*>(old.Get());
   for (int32_t i = 0; kept != nullptr && i < kept->GetLength(); ++i) {
      Zeb::ProxyService::EndpointSpec* entry = kept->GetAt(i);
      // A namespace is routed one way: a second entry for it is refused.
      matched = matched || (adding && entry->GetServerNamespace() == endpoint->GetServerNamespace());
      // Drops the first equal entry and copies the others, later equal ones included. An entry
      // must match the argument as a whole; the same namespace alone is not enough to remove it.
      if (!adding && !matched && entry->Equals(endpoint, false)) {
         matched = true;
         continue;
      }
      list->AppendElement(entry);
   }
   if (adding && matched) {
      Journal({"", self.Id(), operation, "", "zeb.fault.AlreadyExists " + endpoint->GetServerNamespace()});
      Ref<Zeb::Fault::AlreadyExists> fault(Zeb::Fault::AlreadyExists::Create());
      fault->SetName(endpoint->GetServerNamespace());
      fault->Throw();
   }
   if (!adding && !matched) {
      Journal({"", self.Id(), operation, "", "zeb.fault.NotFound"});
      Ref<Zeb::Fault::NotFound> fault(Zeb::Fault::NotFound::Create());
      fault->Throw();
   }
   if (adding) {
      // A copy is stored, so the list does not share an object with the arguments of this call.
      list->AppendElement(static_cast<Zeb::ProxyService::EndpointSpec*>(endpoint->Clone()));
   }
   Journal({"", self.Id(), operation, "", "ok " + endpoint->GetServerNamespace()});
   self.Set("endpointList", list.Get());
}

// Picks the route for a request path: of the entries whose namespace covers it, the longest wins.
// With "/a" and "/a/b" in the list, "/a/b/c" goes to "/a/b" whatever their order. Entries that are
// not local ports are passed over, and out is left untouched when nothing matches.
bool Standin::FindProxyTarget(const std::string& path, ProxyTarget& out)
{
   Ref<Any> kept = Find("proxyService")->Get("endpointList");
   auto* list = dynamic_cast<Plexo::DataArray<Zeb::ProxyService::EndpointSpec>*>(kept.Get());
   bool found = false;
   for (int32_t i = 0; list != nullptr && i < list->GetLength(); ++i) {
      auto* local = dynamic_cast<Zeb::ProxyService::LocalServiceSpec*>(list->GetAt(i));
      if (local == nullptr || !IsUnderNamespace(path, local->GetServerNamespace()) ||
          (found && local->GetServerNamespace().size() <= out.serverNamespace.size())) {
         continue;
      }
      out.serverNamespace = local->GetServerNamespace();
      out.port = local->GetPort();
      out.accessMode = local->GetAccessMode();
      found = true;
   }
   return found;
}


// Brings everything up in the order of need: the scheduler and server, the collector, the
// inventory, then the listeners, and the control socket last. A client that can connect thus finds
// the complete inventory. Failures are thrown, and the destructor closes what was opened up to
// then.
void Standin::Start()
{
   scheduler_.reset(new Scheduler());
   server_ = new StandinServer(this);
   server_->AddValidator(new LoginGate(this));
   server_->SetUnauthenticatedFaultFactory(
      Plexo::NamespaceMap::GetInstance()->GetNamespaceIndex("zeb"), [](Plexo::Activation*) {
         return Ref<Plexo::MethodFault>(Zeb::Fault::NotAuthenticated::Create());
      });
   Plexo::SetManagedObjectResolver(server_.Get());
   Plexo::PropertyCollectorInt::CreatePropertyCollectorSingleton("propertyCollector", server_.Get(), collector_);
   server_->RegisterObject(collector_.Get());
   BuildInventory();
   ServeVersionSelector();

   Ref<Lattix::Crypto::Certificate> certificate;
   Lattix::Crypto::ReadCertificateFile(options_.certDir + "/rui.crt", "", certificate);
   Ref<Lattix::Crypto::PrivateKey> key;
   Lattix::Crypto::CreatePrivateKey(options_.certDir + "/rui.key", "", key);
   Ref<Lattix::Crypto::KeyStore> store;
   Lattix::Crypto::CreateKeyStore(key.Get(), certificate.Get(), {}, store);
   Ref<Lattix::Ssl::SSLContext> context;
   Lattix::Ssl::CreateSSLContext(store.Get(), false, context);

   int32_t zeb = Plexo::NamespaceMap::GetInstance()->GetNamespaceIndex("zeb");
   Ref<Lattix::Service::Logger> logger = Lattix::Service::GetDefaultLogger()->CreateChild("kelpd");
   proxy_ = std::make_shared<ReverseProxy>(
      [this](const std::string& path, ProxyTarget& out) { return FindProxyTarget(path, out); },
      [this](const std::string& serverNamespace, int32_t status) {
         Journal({"", "", "Proxy:" + serverNamespace, "", std::to_string(status)});
      },
      options_.port);
   // The handler below captures this copy, so the proxy lives as long as the handler does.
   std::shared_ptr<ReverseProxy> proxy = proxy_;
   // Puts one SOAP adapter on a listener; every listener served this way reaches the same server
   // and therefore the same objects and sessions table. The adapters are kept so that the
   // destructor can close them.
   auto serve = [&](Ref<Lattix::System::ServerSocket> listener, const FrontHandler& front) {
      Ref<Lattix::Http::HttpSvc> service =
         Lattix::Http::CreateHttpSvc(listener, logger, Lattix::Http::GetDefaultSecurityHeaders());
      Ref<Plexo::Soap::Adapter> adapter =
         Plexo::Soap::CreateHttpAdapter(logger.Get(), "kelpd-" + options_.hostName, server_.Get(), "", service.Get());
      adapter->AddNamespace(zeb, nullptr);
      InstallWire(service.Get(), adapter.Get(), false, front);
      adapter->Start();
      InstallWire(service.Get(), adapter.Get(), true);
      adapters_.push_back(adapter);
   };
   Ref<Lattix::System::ServerSocket> wrapped;
   context->CreateServerSocket(TcpListener(options_.port, options_.listenAddress).Get(), wrapped);
   // The TLS port is the host's: its reverse proxy in front of "/sdk".
   serve(wrapped, [proxy](Lattix::Http::Request* request, Lattix::Http::Response* response) {
      return proxy->Handle(request, response, true);
   });
   if (!options_.sdkSocket.empty()) {
      // A socket file left by an earlier run would make the bind fail, so it is removed first.
      // sdkSocket_ is set only once the socket exists, and the endpoint list names it from then
      // on.
      unlink(options_.sdkSocket.c_str());
      Ref<Lattix::System::NamedPipeServer> pipe;
      Lattix::System::GetSystemFactory()->CreateLocalServerSocket(options_.sdkSocket, 0, pipe);
      sdkSocket_ = options_.sdkSocket;
      serve(Ref<Lattix::System::ServerSocket>(pipe.Get()), FrontHandler());
   } else if (options_.sdkPort > 0) {
      serve(TcpListener(options_.sdkPort), FrontHandler());
   }
   if (options_.httpPort > 0) {
      // This port has no adapter of its own: each request goes to the proxy's handler, so SOAP
      // calls are not served here directly.
      proxyHttp_ = Lattix::Http::CreateHttpSvc(TcpListener(options_.httpPort, options_.listenAddress), logger,
                                               Lattix::Http::GetDefaultSecurityHeaders());
      proxyHttp_->SetDefaultRequestHandler(CreateProxyOnlyHandler(proxy_, false));
      proxyHttp_->Start();
   }

   std::string controlPath = options_.stateDir + "/control";
   struct sockaddr_un address;
   std::memset(&address, 0, sizeof address);
   address.sun_family = AF_UNIX;
   // An equal size is refused as well, since the copy below needs room for the closing zero byte.
   // The limit applies to the whole path, "/control" included.
   if (controlPath.size() >= sizeof address.sun_path) {
      throw std::invalid_argument("state directory path too long for a socket");
   }
   std::strcpy(address.sun_path, controlPath.c_str());
   // A process that was killed leaves its socket file behind, and bind would then fail with
   // "address in use" when a test restarts on the same state directory.
   unlink(controlPath.c_str());
   controlFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (controlFd_ < 0 || bind(controlFd_, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 ||
       listen(controlFd_, 8) != 0) {
      throw std::runtime_error("cannot listen on " + controlPath + ": " + std::strerror(errno));
   }
}

} // namespace KelpdStandin
