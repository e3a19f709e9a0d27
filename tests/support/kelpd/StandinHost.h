#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "lattix/crypto/Certificate.h"
#include "lattix/crypto/CertificateReadWrite.h"
#include "lattix/crypto/KeyStore.h"
#include "lattix/crypto/PrivateKey.h"
#include "lattix/http/HttpSvc.h"
#include "lattix/http/HttpSvcConfig.h"
#include "lattix/main/App.h"
#include "lattix/main/Config.h"
#include "lattix/main/Exception.h"
#include "lattix/main/LogTyped.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Ref.h"
#include "lattix/main/Session.h"
#include "lattix/main/StaticInit.h"
#include "lattix/ssl/SSLContext.h"
#include "lattix/ssl/SSLInit.h"
#include "lattix/system/BindingInfo.h"
#include "lattix/system/DateTime.h"
#include "lattix/system/NamedPipeServer.h"
#include "lattix/system/ServerSocket.h"
#include "lattix/system/SystemFactory.h"
#include "lattix/system/TCPServerSocket.h"
#include "plexo/propertyCollector/PropertyCollectorSingleton.h"
#include "plexo/rpc/Activation.h"
#include "plexo/rpc/AdapterServer.h"
#include "plexo/schema/Pandl/zeb.dvs.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/schema/Pandl/zeb.host.h"
#include "plexo/schema/Pandl/zeb.vm.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/schema/PlexoCoreSchema/pandl.query.h"
#include "plexo/soap/Adapter.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/LattixAppAccess.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/NamespaceMap.h"
#include "plexo/typeSystem/Primitive.h"
#include "plexo/typeSystem/TypeSystemInit.h"
#include "plexo/typeSystem/types/DataField.h"
#include "plexo/typeSystem/types/DataObjectType.h"
#include "tests/support/kelpd/KelpdStandin.h"
#include "tests/support/kelpd/StandinJournalFile.h"
#include "tests/support/kelpd/StandinObject.h"
#include "tests/support/kelpd/StandinProxy.h"
#include "tests/support/kelpd/StandinScheduler.h"
#include "tests/support/kelpd/StandinValues.h"
#include "tests/support/kelpd/StandinWire.h"

// The stand-in's host: its served objects, their calls, its control commands.
namespace KelpdStandin {

using Lattix::Ref;
using Plexo::Any;
using Plexo::MoRef;

// Set by SIGTERM or SIGINT: the control loop ends and the process with it.
extern std::atomic<bool> stopRequested;

inline Plexo::ManagedObjectType* ManagedType(Plexo::Type* type)
{
   return Plexo::NarrowToType<Plexo::ManagedObjectType>(type);
}

// A local account. Names match without regard to case; a session carries
// the name as the account spells it.
struct User {
   std::string name;
   std::string password;
   std::vector<int32_t> roles;
};

// A local ticket: good for one login, as its own principal, into its account,
// until it expires.
struct Ticket {
   std::string path;
   std::string password;
   std::string principal;
   std::string account;
   bool used = false;
   bool expired = false;
};

// The authentication of a logged-in session.

class Standin;

// Gates calls before a login and journals every request it refuses.
class LoginGate : public Plexo::ActivationValidator, public Lattix::ObjectImpl {
public:
   explicit LoginGate(Standin* owner) : owner_(owner) {}
   bool Validate(Plexo::Activation* activation) override;

private:
   Standin* owner_;
};

class StandinServer : public Plexo::AdapterServer, public Lattix::ObjectImpl {
public:
   explicit StandinServer(Standin* owner) : owner_(owner) {}
   void Invoke(Plexo::Activation* activation) override;

private:
   Standin* owner_;
};

struct Vm {
   Ref<StandinObject> object;
   std::string path;
   std::string datastore;
   std::string relative;
   bool running = false;
   // A task of the VM is queued or running, and its id.
   bool busy = false;
   std::string busyTask;
   int lockFd = -1;
   std::string ownerRecord;
};

class Standin {
public:
   explicit Standin(const Options& options);
   ~Standin();

   void Start();
   void RunControl();

   // The request line of a call; the outcome filled in by the caller.
   void Journal(const JournalEntry& entry) { journal_->Write(entry); }
   bool IsOpenCall(Plexo::Activation* activation);
   // Counted under the operation and under "<operation>@<endpoint>".
   void CountCall(const std::string& operation, Lattix::Session* session = nullptr)
   {
      if (session == nullptr) {
         Plexo::Activation* call = Plexo::GetCurrentSession();
         session = call != nullptr ? call->GetSession() : nullptr;
      }
      std::string endpoint = EndpointOf(session);
      std::lock_guard<std::mutex> hold(lock_);
      ++counts_[operation];
      ++counts_[operation + "@" + endpoint];
   }
   // "tls", "sdk" (the direct TCP port), "socket" (the direct UNIX socket).
   std::string EndpointOf(Lattix::Session* session)
   {
      if (session == nullptr) {
         return "none";
      }
      Ref<Lattix::System::BindingInfo> first, second;
      session->GetBindingInfo(typeid(Lattix::System::TCPBindingInfo), first, second);
      for (Lattix::System::BindingInfo* info : {first.Get(), second.Get()}) {
         auto* tcp = dynamic_cast<Lattix::System::TCPBindingInfo*>(info);
         if (tcp != nullptr && tcp->GetPort() == options_.port) {
            return "tls";
         }
         if (tcp != nullptr && options_.sdkPort > 0 && tcp->GetPort() == options_.sdkPort) {
            return "sdk";
         }
      }
      return sdkSocket_.empty() ? "none" : "socket";
   }
   std::string VmPathOf(const std::string& moId);
   // The named operation answers HostConnectFault (a task operation's task
   // ends in it); true when the call was answered so.
   bool AnswerHostConnectFault(Plexo::Activation* activation, const std::string& operation);
   // "answer", "fail" or "absent": how the version selector answers.
   std::string Negotiation()
   {
      std::lock_guard<std::mutex> hold(lock_);
      return negotiation_;
   }
   // The hand-written answer of the operation, empty when the adapter answers.
   std::string HandWritten(const std::string& operation, const std::string& space, Lattix::Session* session);
   // A logged-in session ended (expired or ended by the control channel).
   void SessionEnded(const std::string& userName)
   {
      Journal({"", "SessionManager", "SessionEnd", "", "user=" + userName});
   }
   bool TakeFailWait() { return failNextWait_.exchange(false); }
   bool TakeFailFilter() { return failNextFilter_.exchange(false); }
   // How long the next call of the operation waits before it is answered; 0 for none.
   int32_t TakeStall(const std::string& operation)
   {
      std::lock_guard<std::mutex> hold(lock_);
      if (stallOperation_.empty() || stallOperation_ != operation) {
         return 0;
      }
      stallOperation_.clear();
      return stallMillis_;
   }
   // A login the host would refuse, when refusals wait: answered with its
   // fault after the wait, from the scheduler. False for every other login.
   bool DeferRefusal(Plexo::Activation* activation);
   // Keeps the call unanswered for the life of the process.
   bool TakeDropWait(Plexo::Activation* activation)
   {
      if (!dropNextWait_.exchange(false)) {
         return false;
      }
      std::lock_guard<std::mutex> hold(lock_);
      dropped_.emplace_back(activation);
      return true;
   }

private:
   using Handler = StandinObject::Handler;

   Ref<StandinObject> Find(const std::string& id)
   {
      std::lock_guard<std::mutex> hold(lock_);
      auto found = objects_.find(id);
      if (found == objects_.end()) {
         throw std::invalid_argument("no object " + id);
      }
      return found->second;
   }
   Ref<StandinObject> Make(Plexo::Type* type, const std::string& id, Handler handler = nullptr);
   void Register(StandinObject* object);
   // A local account, replacing one of the same name in any case.
   void PutUser(const std::string& name, const std::string& password, const std::string& roles);
   // Under lock_: the account of the name in any case, null when none.
   const User* FindUser(const std::string& name) const;
   // Under lock_: the name a session of the ticket account gets, empty when
   // the name is not that account's.
   std::string TicketAccountOf(const std::string& name) const;
   // Under lock_: the user a login with the password becomes (the newest
   // ticket's account, once, used up when take is set; or the account's own
   // password), empty when the host refuses it.
   std::string LoginUserLocked(const std::string& login, const std::string& password, bool take);
   // Closes every logged-in session; how many there were.
   int32_t EndSessions();
   void BuildInventory();
   void AddDatastore(const std::string& name);
   std::string AddVm(const std::string& path, bool announce);
   void RemoveVm(const std::string& moId);
   // A power-on's part under lock_: the VM's lock and owner record taken,
   // running; throws InvalidPowerState, FileNotFound or FileLocked instead.
   void TakeRunLock(Vm& vm);
   void ReleaseLock(Vm& vm);
   // The "power-on" control command.
   std::string PowerOnLocally(const std::string& moId);
   // The VM's own file on this machine; empty for a datastore not known here.
   std::string LocalPath(const Vm& vm);
   void RefreshVmLists();
   void RefreshDatastoreLists();
   Ref<Any> RefArray(const std::vector<std::string>& ids, Plexo::Type* type);

   // Handlers of the served types; each journals its request first.
   void ServiceInstanceCall(StandinObject& self, const Plexo::ManagedMethod* method,
                            const Plexo::MethodArguments& arguments, Ref<Any>& result);
   void SessionCall(StandinObject& self, const Plexo::ManagedMethod* method, const Plexo::MethodArguments& arguments,
                    Ref<Any>& result);
   void VmCall(StandinObject& self, const Plexo::ManagedMethod* method, const Plexo::MethodArguments& arguments,
               Ref<Any>& result);
   void FolderCall(StandinObject& self, const Plexo::ManagedMethod* method, const Plexo::MethodArguments& arguments,
                   Ref<Any>& result);
   void HostCall(StandinObject& self, const Plexo::ManagedMethod* method, const Plexo::MethodArguments& arguments,
                 Ref<Any>& result);
   // The firewall system: EnableRuleset, DisableRuleset, RefreshFirewall
   // (StandinFirewall.cpp).
   void FirewallCall(StandinObject& self, const Plexo::ManagedMethod* method, const Plexo::MethodArguments& arguments,
                     Ref<Any>& result);
   // "firewallInfo" of the firewall system anew from the rulesets.
   void PublishFirewall();
   // The "firewall ..." control commands.
   std::string FirewallCommand(const std::string& rest);
   void PlainCall(StandinObject& self, const Plexo::ManagedMethod* method, const Plexo::MethodArguments& arguments,
                  Ref<Any>& result);
   void ProxyCall(StandinObject& self, const Plexo::ManagedMethod* method, const Plexo::MethodArguments& arguments,
                  Ref<Any>& result);
   Ref<MoRef> Register(const std::string& operation, const std::string& path, const std::string& caller);
   // The entry the agent added whose namespace holds the path, the longest.
   bool FindProxyTarget(const std::string& path, ProxyTarget& out);

   // A task of the operation on the entity; work runs at its end and
   // answers its result, or throws its fault.
   Ref<MoRef> StartTask(const std::string& operation, StandinObject* entity, const std::string& vmPath,
                        std::function<Ref<Any>()> work);
   void SetTaskState(StandinObject* task, Zeb::TaskInfo::State state, Any* result, Plexo::MethodFault* fault);

   std::string Command(const std::string& line);
   // The wire, metadata and per-VM commands; false for a verb not theirs.
   bool WireCommand(const std::string& verb, const std::string& rest, std::string& answer);
   void MetadataCall(StandinObject& self, const Plexo::ManagedMethod* method, const Plexo::MethodArguments& arguments,
                     Ref<Any>& result);
   void DatastoreSystemCall(StandinObject& self, const Plexo::ManagedMethod* method,
                            const Plexo::MethodArguments& arguments, Ref<Any>& result);
   // The datastore and the path below it of "[ds] rel" or "<volumes root>/ds/rel";
   // false for another form or an unknown datastore.
   bool ResolveFile(const std::string& path, std::string& datastore, std::string& relative);
   void InstallWire(Lattix::Http::HttpSvc* service, Plexo::Soap::Adapter* adapter, bool started,
                    const FrontHandler& front = FrontHandler());
   // The version selector a negotiating client asks, where the adapter serves none.
   void ServeVersionSelector();
   bool ManagerOn(const std::string& name)
   {
      std::lock_guard<std::mutex> hold(lock_);
      return managersOff_.count(name) == 0;
   }

   Options options_;
   std::unique_ptr<JournalFile> journal_;
   Ref<StandinServer> server_;
   Ref<Plexo::PropertyCollectorInt::PropertyCollectorSingleton> collector_;
   std::vector<Ref<Plexo::Soap::Adapter>> adapters_;
   std::string sdkSocket_;
   std::unique_ptr<Scheduler> scheduler_;

   std::mutex lock_;
   std::map<std::string, Ref<StandinObject>> objects_;
   std::map<std::string, Vm> vms_;
   std::vector<std::string> datastores_;
   std::map<std::string, User> users_;
   std::vector<Ticket> tickets_;
   // How long a ticket stays good, and a session without a call in progress.
   int64_t ticketLifetimeMillis_ = 60000;
   int64_t sessionIdleMillis_ = 30 * 60 * 1000;
   // The sessions that logged in, closed ones pruned as logins come.
   std::vector<Ref<Lattix::Session>> sessions_;
   std::set<std::string> managersOff_;
   std::map<std::string, int64_t> counts_;
   std::vector<std::string> recentTasks_;
   int64_t nextId_ = 1;
   std::string version_;
   std::string productLine_ = "kelpd";
   bool refuseLogin_ = false;
   bool badTicket_ = false;
   size_t ticketBytes_ = 600;
   bool noSdk_ = false;
   std::atomic<bool> failNextWait_{false};
   std::atomic<bool> dropNextWait_{false};
   std::atomic<bool> failNextFilter_{false};
   // The host's firewall: rulesets in order with their enabled flags, the
   // ports of the "ovo" rules, and whether the next EnableRuleset fails.
   struct FirewallState {
      std::vector<std::pair<std::string, bool>> rulesets{{"faultTolerance", false}, {"ovo", false}};
      int32_t ovoTcpPort = 8182;
      int32_t ovoUdpPort = 8182;
      bool failNextEnable = false;
   };
   FirewallState firewall_;
   std::string stallOperation_;
   int32_t stallMillis_ = 0;
   // How long the refusal of a login with a wrong password waits; 0 for none.
   int64_t refusalDelayMillis_ = 0;
   // Guest shutdown takes this long; below 0 it never ends.
   std::atomic<int32_t> shutdownDelay_{-2};
   std::vector<Ref<Plexo::Activation>> dropped_;
   std::atomic<int32_t> taskDelay_{200};
   int controlFd_ = -1;
   std::shared_ptr<WireHooks> wire_;
   // The reverse proxy, on the TLS port and on the plain HTTP one.
   std::shared_ptr<ReverseProxy> proxy_;
   std::mutex proxyLock_;
   Ref<Lattix::Http::HttpSvc> proxyHttp_;
   bool noAbout_ = false;
   bool noServiceState_ = false;
   std::string negotiation_ = "answer";
   std::set<std::string> hostConnectFaults_;
};


} // namespace KelpdStandin
