// The stand-in host agent as a child process on loopback, driven through the
// project's own SOAP client and generated stubs.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lattix/asio/ThreadPool.h"
#include "lattix/http/ConnectionPool.h"
#include "lattix/http/ConnectionSpec.h"
#include "lattix/http/CookieStore.h"
#include "lattix/http/LayeredHttpConnectionPool.h"
#include "lattix/http/UserAgent.h"
#include "lattix/main/App.h"
#include "lattix/main/Config.h"
#include "lattix/main/LogTyped.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Ref.h"
#include "plexo/rpc/client/ServiceConnection.h"
#include "plexo/rpc/client/ServiceUserAgent.h"
#include "plexo/rpc/client/StubCall.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/schema/Pandl/zeb.host.h"
#include "plexo/schema/Pandl/zeb.vm.device.h"
#include "plexo/schema/Pandl/zeb.vm.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/schema/PlexoCoreSchema/pandl.query.h"
#include "plexo/service/PandlService.h"
#include "plexo/soap/SoapStubAdapter.h"
#include "plexo/typeSystem/LattixAppAccess.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/NamespaceMap.h"
#include "plexo/typeSystem/Primitive.h"
#include "plexo/typeSystem/TypeSystemInit.h"
#include "tests/support/ChildProgram.h"
#include "tests/support/RunCommand.h"
#include "tests/support/SslTestSupport.h"
#include "tests/support/TempDir.h"
#include "tests/support/kelpd/KelpdStandin.h"
#include "tests/support/kelpd/StandinChild.h"
#include "tests/support/kelpd/StandinWire.h"

namespace {

using Lattix::Ref;
using Plexo::Core::PropertyCollector;

// The application of this test process, once: the stand-in's own set-up.
void EnsureFramework()
{
   // The flag makes a repeated call do nothing, for instance when the suite is set up again in the
   // same process under --gtest_repeat; the framework must be started only once per process.
   static std::once_flag once;
   std::call_once(once, [] {
      // Static, because the path of app.xml is handed to the framework: a plain local would be
      // destroyed, and its directory with it, as soon as the lambda returned.
      static OvoTest::TempDir directory;
      KelpdStandin::StartFramework(directory.Path() + "/app.xml", "kelpd-test", "error", 4, 4, "kelpdTest");
   });
}

using KelpdTest::FreePort;

// Splits on newlines and drops them. A final newline adds no empty entry, so "a\nb\n" gives two
// lines, while an empty line in the middle is kept and an empty text gives an empty vector.
std::vector<std::string> Lines(const std::string& text)
{
   std::vector<std::string> lines;
   std::istringstream in(text);
   std::string line;
   while (std::getline(in, line)) {
      lines.push_back(line);
   }
   return lines;
}

// One stand-in process over its own state and journal directories; the
// certificate, the volumes and the VM files are the test's.
class StandinProcess {
public:
   StandinProcess(const std::string& base, const std::string& name, const std::string& volumes,
                  std::vector<std::string> extra)
      : certs_(base + "/certs")
   {
      std::filesystem::create_directories(certs_);
      SslTest::WriteHostFiles(certs_, "server");
      port = FreePort();
      // The same free port can come back twice in a row.
      do {
         sdkPort = FreePort();
      } while (sdkPort == port);
      std::vector<std::string> arguments = {"--cert-dir", certs_, "--volumes", volumes, "--port",
                                            std::to_string(port), "--host", name};
      // The direct endpoint is either a socket or a port. When the extra words hold --sdk-socket,
      // --sdk-port is left out, and sdkPort then keeps a number that was not passed to the child.
      bool socketGiven = false;
      for (const std::string& word : extra) {
         socketGiven = socketGiven || word == "--sdk-socket";
      }
      if (!socketGiven) {
         arguments.push_back("--sdk-port");
         arguments.push_back(std::to_string(sdkPort));
      }
      arguments.insert(arguments.end(), extra.begin(), extra.end());
      child_.reset(new KelpdTest::StandinChild(KELPD_STANDIN_PROGRAM, base + "/" + name + "-state",
                                               base + "/" + name + "-journal", arguments));
      // Taken once, at the start: it tells whether the child came up and does not turn false when
      // the child is stopped later.
      ready = child_->ready;
   }

   void Stop(int signal) { child_->Stop(signal); }
   std::string Control(const std::string& command) { return child_->Control(command); }
   std::string Journal() const { return child_->Journal(); }
   const std::string& StateDir() const { return child_->StateDir(); }

   // The port of the TLS endpoint; sdkPort below is that of the plain direct endpoint, which keeps
   // its own sessions and its own counters.
   int port = 0;
   int sdkPort = 0;
   bool ready = false;

private:
   std::string certs_;
   std::unique_ptr<KelpdTest::StandinChild> child_;
};

// GetStaticType() hands out the general type, while making a reference and looking up a method by
// its wire name need the managed object type. Callers here pass types of managed objects only.
Plexo::ManagedObjectType* Managed(Plexo::Type* type)
{
   return Plexo::NarrowToType<Plexo::ManagedObjectType>(type);
}

// A SOAP client of one endpoint: its own cookies, the negotiated version.
class Client {
public:
   // Stacks the layers from the bottom up: connection pool, cookie store, user agent over the
   // given endpoint, service connection to "/sdk", and the stub adapter that each stub from Get()
   // uses. The login lives in the cookies, so one Client is one session: a second Client on the
   // same endpoint starts without a login.
   explicit Client(Ref<Lattix::Http::ConnectionSpec> spec)
   {
      Lattix::Http::CreateLayeredConnectionPool(4, 60000000, 4, pool_);
      Ref<Lattix::Http::CookieStore> cookies;
      Lattix::Http::CreateCookieStore("", cookies);
      Ref<Lattix::Http::UserAgent> agent =
         Lattix::Http::CreateUserAgentWithPool(spec.Get(), cookies.Get(), pool_.Get());
      Ref<Lattix::Service::Logger> logger = Lattix::Service::GetDefaultLogger()->CreateChild("kelpdTest");
      int32_t zeb = Plexo::NamespaceMap::GetInstance()->GetNamespaceIndex("zeb");
      Plexo::ServiceConnection connection(new Plexo::ServiceUserAgent("/sdk", agent.Get()), logger.Get(), zeb);
      // As the agent does: the negotiated version, else the namespace's default.
      connection.SetVersionFrom([this, zeb](Plexo::ServiceConnection& record) {
         Plexo::VersionResult result = Plexo::NegotiateVersion(record);
         negotiated = result.state == Plexo::VersionState::Selected;
         if (negotiated) {
            return result;
         }
         Plexo::NamespaceEntry* entry = Plexo::NamespaceMap::GetInstance()->GetEntry(zeb);
         Plexo::Version* fallback = entry->officialByOrdinal != nullptr ? entry->officialByOrdinal[entry->defaultIndex]
                                                                        : nullptr;
         // Reached when the namespace has no table of official versions or a null entry at its
         // default index; the namespace's current version then serves as the last resort.
         if (fallback == nullptr) {
            fallback = Plexo::NamespaceMap::GetInstance()->GetCurrentVersion(zeb, false).Get();
         }
         return Plexo::VersionResult::MakeSelected(fallback);
      });
      adapter_ = Plexo::Soap::CreateSoapStubAdapter(connection, nullptr, 30000000, -1, -1);
   }
   // The adapter is reset before the pool is asked to close its connections, because the pool is
   // asked for the idle ones only and a connection still in use by a call does not count as idle.
   ~Client()
   {
      adapter_->Reset();
      pool_->CloseIdleConnections(nullptr);
   }

   // The context is made at the first call and shared by every later client. The server is
   // recognised by the thumbprint of the certificate called "server", the same name StandinProcess
   // passes to WriteHostFiles; with different names on the two sides the handshake would meet an
   // unexpected certificate.
   static Ref<Lattix::Http::ConnectionSpec> Tls(int port)
   {
      static Ref<Lattix::Ssl::SSLContext> context = SslTest::MakeContext(SslTest::MakeKeyStore("").Get());
      Ref<Lattix::Http::ConnectionSpec> tcp;
      Lattix::Http::CreateTCPConnectionSpec("127.0.0.1", port, false, {}, tcp);
      Ref<Lattix::Http::ConnectionSpec> spec;
      Lattix::Http::CreateSSLConnectionSpec(tcp.Get(), context.Get(), "",
                                            SslTest::Certificates::Get().Thumbprint("server"), spec);
      return spec;
   }
   // For the direct endpoint on sdkPort, which speaks HTTP without TLS; Tls() is for the endpoint
   // on port.
   static Ref<Lattix::Http::ConnectionSpec> Plain(int port)
   {
      Ref<Lattix::Http::ConnectionSpec> spec;
      Lattix::Http::CreateTCPConnectionSpec("127.0.0.1", port, false, {}, spec);
      return spec;
   }
   // The "named pipe" of the connection spec is a UNIX socket here, named by its path in the file
   // system.
   static Ref<Lattix::Http::ConnectionSpec> Socket(const std::string& path)
   {
      Ref<Lattix::Http::ConnectionSpec> spec;
      Lattix::Http::CreateNamedPipeConnectionSpec(path, false, spec);
      return spec;
   }

   // Makes the stub locally, without a call to the host: a login through three such stubs shows
   // just its three operations in the capture test. An id the host does not know therefore comes
   // to light only at the first method call, as pandl.fault.ManagedObjectNotFound.
   template <class Stub>
   Ref<Stub> Get(Plexo::Type* type, const std::string& id)
   {
      return Ref<Stub>(new Stub(Plexo::MoRef::Create(Managed(type), id).Get(), adapter_.Get(), nullptr));
   }
   Ref<Zeb::ServiceInstanceStub> Instance()
   {
      return Get<Zeb::ServiceInstanceStub>(Zeb::ServiceInstance::GetStaticType(), "ServiceInstance");
   }
   // The manager's id comes from the content, so the content must have been retrieved first. Only
   // the id is used: content read by one client will do for another client of the same host.
   Ref<Zeb::SessionManagerStub> Sessions(Zeb::ServiceInstanceContent* content)
   {
      return Get<Zeb::SessionManagerStub>(Zeb::SessionManager::GetStaticType(), content->GetSessionManager()->GetId());
   }
   // Uses a fixed id instead of asking for the content; the ticket test checks that the content
   // names the same one.
   Ref<PropertyCollector> Collector()
   {
      return Ref<PropertyCollector>(
         Get<Plexo::Core::PropertyCollectorStub>(Plexo::Core::GetPropertyCollectorType(), "propertyCollector").Get());
   }

   // The ticket road: content, ticket, Login with the ticket's first 512 bytes.
   Ref<Zeb::UserSession> LoginWithTicket()
   {
      Ref<Zeb::ServiceInstanceContent> content = Instance()->RetrieveContent();
      Ref<Zeb::SessionManager::LocalTicket> ticket = Sessions(content.Get())->AcquireLocalTicket("yoxuser");
      std::string password = OvoTest::TempDir::Read(ticket->GetPasswordFilePath()).substr(0, 512);
      return Sessions(content.Get())->Login(ticket->GetUserName(), password, {"", true});
   }

   // Set by the version callback. It stays false until a negotiation has selected a version, and
   // also when the fallback version is used.
   bool negotiated = false;

private:
   Ref<Lattix::Http::HttpConnectionPool> pool_;
   Ref<Plexo::SoapStubAdapter> adapter_;
};

// The fault type name a call threw, "none" without one.
std::string FaultOf(const std::function<void()>& call)
{
   // Only faults answered by the host become a name. Any other exception, such as a lost
   // connection or an answer the reader can't take, passes through, and tests that expect one of
   // those catch it themselves.
   try {
      call();
   } catch (const Plexo::MethodFault::Exception& failure) {
      return failure.GetFault()->GetType()->GetName();
   }
   return "none";
}

// Builds one filter from one property spec and one object spec, each wrapped in the array the
// filter wants. Without a traversal the start object itself is reported; with one, the objects
// that the traversal leads to are.
Ref<PropertyCollector::FilterSpec> Filter(const std::string& type, const std::vector<std::string>& paths,
                                          Plexo::MoRef* start, PropertyCollector::TraversalSpec* traversal)
{
   Ref<PropertyCollector::PropertySpec> properties(PropertyCollector::PropertySpec::Create());
   properties->SetTypeField(type);
   Ref<Plexo::Array<Plexo::PropertyPath>> pathSet(Plexo::Array<Plexo::PropertyPath>::Create());
   for (const std::string& path : paths) {
      pathSet->Append(Plexo::PropertyPath(path));
   }
   properties->SetPathSet(pathSet.Get());
   Ref<PropertyCollector::ObjectSpec> object(PropertyCollector::ObjectSpec::Create());
   object->SetObj(start);
   if (traversal != nullptr) {
      // With a traversal the start object is only the place to set out from. Skipping it keeps the
      // folder or host itself out of the report, as it is not of the type whose paths are asked
      // for.
      object->SetSkip(true);
      Ref<Plexo::DataArray<PropertyCollector::SelectionSpec>> select(
         Plexo::DataArray<PropertyCollector::SelectionSpec>::Create());
      select->AppendElement(traversal);
      object->SetSelectSet(select.Get());
   }
   Ref<PropertyCollector::FilterSpec> filter(PropertyCollector::FilterSpec::Create());
   Ref<Plexo::DataArray<PropertyCollector::PropertySpec>> propSet(
      Plexo::DataArray<PropertyCollector::PropertySpec>::Create());
   propSet->AppendElement(properties.Get());
   filter->SetPropSet(propSet.Get());
   Ref<Plexo::DataArray<PropertyCollector::ObjectSpec>> objectSet(
      Plexo::DataArray<PropertyCollector::ObjectSpec>::Create());
   objectSet->AppendElement(object.Get());
   filter->SetObjectSet(objectSet.Get());
   return filter;
}

// Leads from a folder to its direct children. The traversal has no select set of its own, so it
// does not go on into folders within the folder.
Ref<PropertyCollector::TraversalSpec> FolderChildren()
{
   Ref<PropertyCollector::TraversalSpec> traversal(PropertyCollector::TraversalSpec::Create());
   traversal->SetName("children");
   traversal->SetTypeField("Folder");
   traversal->SetPath("childEntity");
   return traversal;
}

// "kind:id" of each object update and its change names.
std::vector<std::string> Updates(PropertyCollector::UpdateSet* set)
{
   // Joins the objects of all filters in the set into one list, in the order the host sent them. A
   // null set, which is what a wait without news gives, makes an empty list, so the result can be
   // compared without a check first.
   std::vector<std::string> seen;
   for (int32_t f = 0; set != nullptr && set->GetFilterSet() != nullptr && f < set->GetFilterSet()->GetLength();
        ++f) {
      auto* objects = set->GetFilterSet()->GetAt(f)->GetObjectSet();
      for (int32_t i = 0; objects != nullptr && i < objects->GetLength(); ++i) {
         auto* update = objects->GetAt(i);
         using Kind = PropertyCollector::ObjectUpdate::Kind;
         std::string text = update->GetKind() == Kind::enter   ? "enter:"
                            : update->GetKind() == Kind::leave ? "leave:"
                                                               : "modify:";
         text += update->GetObj()->GetId();
         // The change names are appended in the order of the change set, as in "modify:1
         // guest.appState"; tests that compare whole strings depend on that order. An update
         // without a change set gives just its kind and id.
         for (int32_t c = 0; update->IsSetChangeSet() && c < update->GetChangeSet()->GetLength(); ++c) {
            text += " " + update->GetChangeSet()->GetAt(c)->GetName();
         }
         seen.push_back(text);
      }
   }
   return seen;
}

// One wait of at most five seconds on the host. An empty version asks for the present state of
// every filter of the session; after that the caller passes the version of the set it got last and
// receives only what changed since. The result is null when nothing changed in that time.
Ref<PropertyCollector::UpdateSet> Wait(PropertyCollector* collector, const std::string& version)
{
   Ref<PropertyCollector::WaitOptions> options(PropertyCollector::WaitOptions::Create());
   options->SetMaxWaitSeconds(5);
   return collector->WaitForUpdatesEx({version, true}, options.Get());
}

// The task's info once it ended (success or error), read through a filter of
// the task's "info"; null after ten seconds.
Ref<Zeb::TaskInfo> WaitForTask(Client& client, Plexo::MoRef* task, std::vector<int>* states = nullptr)
{
   Ref<PropertyCollector> collector = client.Collector();
   Ref<Plexo::MoRef> filter = collector->CreateFilter(Filter("Task", {"info"}, task, nullptr).Get(), false);
   // Starting from the empty version makes the first wait report the task as it stands, so a task
   // that ended before the filter was made is still seen.
   std::string version;
   auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
   Ref<Zeb::TaskInfo> last;
   while (std::chrono::steady_clock::now() < deadline) {
      Ref<PropertyCollector::UpdateSet> set = Wait(collector.Get(), version);
      // No news in this wait, so there is no new version to take over either. The deadline is
      // looked at only between waits: one begun just before the ten seconds are up may still run
      // for its own five.
      if (set.IsNull()) {
         continue;
      }
      version = set->GetVersion();
      for (int32_t f = 0; set->GetFilterSet() != nullptr && f < set->GetFilterSet()->GetLength(); ++f) {
         auto* objects = set->GetFilterSet()->GetAt(f)->GetObjectSet();
         for (int32_t i = 0; objects != nullptr && i < objects->GetLength(); ++i) {
            // Other filters of the session report too.
            if (objects->GetAt(i)->GetObj()->GetId() != task->GetId()) {
               continue;
            }
            auto* changes = objects->GetAt(i)->GetChangeSet();
            for (int32_t c = 0; changes != nullptr && c < changes->GetLength(); ++c) {
               // The value of a change may be null or of another type; the cast then gives null
               // and the change is passed over, so last keeps the newest real info.
               auto* info = dynamic_cast<Zeb::TaskInfo*>(changes->GetAt(c)->GetVal());
               if (info != nullptr) {
                  last = info;
                  // Every info is recorded as it arrives, the final one included, so that a caller
                  // can check the order of the states as well as the outcome.
                  if (states != nullptr) {
                     states->push_back(static_cast<int>(info->GetState()));
                  }
               }
            }
         }
      }
      if (!last.IsNull() &&
          (last->GetState() == Zeb::TaskInfo::State::success || last->GetState() == Zeb::TaskInfo::State::error)) {
         // The filter belongs to the session and would go on reporting this task in each later
         // wait that starts from an empty version, so it is destroyed as soon as the task has
         // ended.
         client.Get<PropertyCollector::FilterStub>(Plexo::Core::PropertyCollector::Filter::GetStaticType(),
                                                   filter->GetId())
            ->Destroy();
         return last;
      }
   }
   return Ref<Zeb::TaskInfo>();
}

// Declared ahead because tests above its definition use it.
bool Eventually(const std::function<bool()>& condition);

// A task method under its wire name, as the agent calls it: the task.
Ref<Plexo::MoRef> CallTask(Plexo::Stub* stub, Plexo::Type* type, const char* wireName,
                           const Plexo::MethodArguments& arguments)
{
   // Looks the method up by its name on the wire, such as "PowerOnVM_Task", so arguments go by
   // position and an optional one left unset must still be given as an empty reference. The check
   // is an EXPECT because the ASSERT macros can only be used in a function that returns void.
   Plexo::ManagedMethod* method = Managed(type)->FindMethod(wireName);
   EXPECT_NE(method, nullptr) << wireName;
   return Plexo::StubCall::CallTask(stub, method, arguments);
}

// Only starts the task and returns its reference. Whether the VM was powered on shows in the
// task's info, so a refusal such as a held lock is not thrown here; a second task on a busy VM is.
Ref<Plexo::MoRef> PowerOn(Zeb::VirtualMachineStub* vm)
{
   return CallTask(vm, Zeb::VirtualMachine::GetStaticType(), "PowerOnVM_Task", {Ref<Plexo::Any>()});
}

class KelpdStandinTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { EnsureFramework(); }

   void SetUp() override
   {
      std::filesystem::create_directories(volumes_ + "/ds1/vm1");
      std::filesystem::create_directories(volumes_ + "/ds1/vm2");
      std::ofstream(volumes_ + "/ds1/vm1/vm1.cfg") << "config";
      std::ofstream(volumes_ + "/ds1/vm2/vm2.cfg") << "config";
   }

   // flock(LOCK_EX|LOCK_NB) on the VM's lock file from this process: true
   // when somebody else holds it.
   bool HeldElsewhere(const std::string& relative)
   {
      // O_CREAT makes the probe work for a VM that never ran: its lock file appears and counts as
      // free. The file is opened anew each time because flock() locks belong to the open file
      // description. O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor,
      // and the lock with it.
      int fd = open((volumes_ + "/ds1/" + relative + ".lck").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      EXPECT_GE(fd, 0);
      // Only EWOULDBLOCK means that somebody else has the lock; a call that failed for another
      // reason does not count as held. errno is read before close() can change it.
      bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
      // Closing also drops the lock that a successful probe has just taken. Left open, it would
      // make the test itself the holder that the next power-on meets.
      close(fd);
      return held;
   }

   // Must stay ahead of volumes_, whose initialiser reads it: members are initialised in the order
   // of their declaration.
   OvoTest::TempDir base_;
   std::string volumes_ = base_.Path() + "/volumes";
};

TEST_F(KelpdStandinTest, TicketLoginRoadAndItsRefusals)
{
   // Each --user value is a name, a password and a list of role numbers, separated by colons. The
   // roles 5 and -1 come back in this order from the root folder further down; the second user has
   // none.
   StandinProcess standin(base_.Path(), "h1", volumes_, {"--user", "Admin:secret:5,-1", "--user", "plain:pw:"});
   ASSERT_TRUE(standin.ready);
   Client client(Client::Tls(standin.port));

   // Before a login only the content, the ticket and Login itself answer.
   Ref<Zeb::ServiceInstanceContent> content = client.Instance()->RetrieveContent();
   ASSERT_NE(content, nullptr);
   ASSERT_NE(content->GetAbout(), nullptr);
   EXPECT_EQ(content->GetAbout()->GetVersion(), "7.0.2");
   EXPECT_EQ(content->GetPropertyCollector()->GetId(), "propertyCollector");
   EXPECT_EQ(FaultOf([&] { client.Instance()->RetrieveInternalContent(); }), "zeb.fault.NotAuthenticated");
   EXPECT_EQ(FaultOf([&] { Wait(client.Collector().Get(), ""); }), "zeb.fault.NotAuthenticated");

   auto sessions = client.Sessions(content.Get());
   EXPECT_EQ(FaultOf([&] { sessions->AcquireLocalTicket("root"); }), "zeb.fault.InvalidLogin");
   // Two tickets in a row, because the older one must stop working once a newer one has been
   // issued; the table below tries it with its own correct password.
   Ref<Zeb::SessionManager::LocalTicket> older = sessions->AcquireLocalTicket("yoxuser");
   Ref<Zeb::SessionManager::LocalTicket> ticket = sessions->AcquireLocalTicket("yoxuser");
   // Each ticket is a principal of its own, not the name asked.
   EXPECT_EQ(ticket->GetUserName().rfind("ticket-", 0), 0u) << ticket->GetUserName();
   EXPECT_NE(ticket->GetUserName(), older->GetUserName());
   EXPECT_NE(ticket->GetPasswordFilePath(), older->GetPasswordFilePath());
   struct stat status;
   ASSERT_EQ(stat(ticket->GetPasswordFilePath().c_str(), &status), 0);
   // The ticket is only as good as its file is private: whoever can read the password file can log
   // in with it, hence owner access only.
   EXPECT_EQ(status.st_mode & 0777, 0600u);
   std::string bytes = OvoTest::TempDir::Read(ticket->GetPasswordFilePath());
   // The file has to be longer than what Login takes, or the case that sends the whole file would
   // be the right password and be accepted.
   ASSERT_GT(bytes.size(), 512u);
   std::string olderBytes = OvoTest::TempDir::Read(older->GetPasswordFilePath());

   struct Case {
      const char* what;
      std::string user;
      std::string password;
   };
   // Each refused login leaves the ticket usable, including those that name the ticket with a
   // wrong password: the correct login right after the loop still succeeds. The names match in any
   // case, so the entry for "admin" is refused for its password and not for its spelling.
   const Case refused[] = {
      {"the whole file, not its first 512 bytes", ticket->GetUserName(), bytes},
      {"an older ticket", older->GetUserName(), olderBytes.substr(0, 512)},
      {"the ticket's account by its own name", "yoxuser", bytes.substr(0, 512)},
      {"another user with the ticket", "Admin", bytes.substr(0, 512)},
      {"a wrong password", "admin", "guess"},
      {"an empty password", "plain", ""},
   };
   for (const Case& c : refused) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(FaultOf([&] { sessions->Login(c.user, c.password, {"", true}); }), "zeb.fault.InvalidLogin");
   }
   // The session is the account's, as the host names it.
   Ref<Zeb::UserSession> session = sessions->Login(ticket->GetUserName(), bytes.substr(0, 512), {"", true});
   EXPECT_EQ(session->GetUserName(), "yoxuser");
   // A ticket is good for one login.
   EXPECT_EQ(FaultOf([&] { sessions->Login(ticket->GetUserName(), bytes.substr(0, 512), {"", true}); }),
             "zeb.fault.InvalidLogin");

   // Logged in: the internal content and the direct endpoint it announces.
   Ref<Zeb::InternalServiceInstanceContent> internal = client.Instance()->RetrieveInternalContent();
   ASSERT_NE(internal->GetProxyService(), nullptr);
   auto proxy =
      client.Get<Zeb::ProxyServiceStub>(Zeb::ProxyService::GetStaticType(), internal->GetProxyService()->GetId());
   Ref<Plexo::DataArray<Zeb::ProxyService::EndpointSpec>> endpoints = proxy->GetEndpointList();
   ASSERT_NE(endpoints, nullptr);
   ASSERT_EQ(endpoints->GetLength(), 1);
   auto* local = dynamic_cast<Zeb::ProxyService::LocalServiceSpec*>(endpoints->GetAt(0));
   ASSERT_NE(local, nullptr);
   EXPECT_EQ(local->GetServerNamespace(), "/sdk");
   EXPECT_EQ(local->GetPort(), standin.sdkPort);

   // Logout ends the session but not the client: its stubs stay usable for what the host answers
   // before a login, and sessions is used again below to get tickets of other sizes and log in
   // with them.
   sessions->Logout();
   EXPECT_EQ(FaultOf([&] { client.Instance()->RetrieveInternalContent(); }), "zeb.fault.NotAuthenticated");

   // The direct endpoint is plain and wants a login of its own.
   Client direct(Client::Plain(standin.sdkPort));
   EXPECT_EQ(FaultOf([&] { direct.Instance()->RetrieveInternalContent(); }), "zeb.fault.NotAuthenticated");
   EXPECT_EQ(direct.LoginWithTicket()->GetUserName(), "yoxuser");
   EXPECT_NE(direct.Instance()->RetrieveInternalContent(), nullptr);
   // The counters include refused calls. On TLS these are the six refused cases, the accepted
   // login and the second use of its ticket, which makes eight; the direct endpoint adds one, so
   // nine in all. A new Login call above this point changes the numbers.
   EXPECT_EQ(standin.Control("count Login"), "ok 9");
   EXPECT_EQ(standin.Control("count Login@tls"), "ok 8");
   EXPECT_EQ(standin.Control("count Login@sdk"), "ok 1");
   EXPECT_EQ(standin.Control("count RetrieveInternalContent@sdk"), "ok 2") << "one refused, one answered";
   // The leading blank and the closing newline in the texts looked for pin down whole fields;
   // without the newline, a longer ticket name with the same beginning would match too.
   const std::string journal = standin.Journal();
   EXPECT_NE(journal.find(" op=Login task=- outcome=ok_user=yoxuser_login=" + ticket->GetUserName() + "\n"),
             std::string::npos)
      << journal;
   const std::string issued = "ok_ticket=" + ticket->GetUserName() + "_for=yoxuser\n";
   EXPECT_NE(journal.find(" op=AcquireLocalTicket task=- outcome=" + issued), std::string::npos) << journal;

   // Local users: the name matches in any case, the session carries the
   // account's own; the roles on the root folder follow the session's user.
   Client user(Client::Tls(standin.port));
   Ref<Zeb::ServiceInstanceContent> userContent = user.Instance()->RetrieveContent();
   EXPECT_EQ(user.Sessions(userContent.Get())->Login("ADMIN", "secret", {"", true})->GetUserName(), "Admin");
   auto root = user.Get<Zeb::FolderStub>(Zeb::Folder::GetStaticType(), userContent->GetRootFolder()->GetId());
   Ref<Plexo::Array<int32_t>> roles = root->GetEffectiveRole();
   ASSERT_NE(roles, nullptr);
   ASSERT_EQ(roles->GetLength(), 2);
   EXPECT_EQ(roles->GetAt(0), 5);
   EXPECT_EQ(roles->GetAt(1), -1);
   EXPECT_NE(standin.Journal().find(" op=Login task=- outcome=ok_user=Admin_login=ADMIN\n"), std::string::npos);

   // The ticket account takes a password of its own once it has one; a user
   // of another case replaces the account.
   const auto hostAccount = [&] {
      // A fresh client for each try, so that no session or cookie of an earlier login takes part.
      // The content comes from another client, but only the id of the session manager is read from
      // it.
      Client fresh(Client::Tls(standin.port));
      return fresh.Sessions(content.Get())->Login("yoxuser", "host", {"", true})->GetUserName();
   };
   EXPECT_EQ(FaultOf([&] { hostAccount(); }), "zeb.fault.InvalidLogin");
   EXPECT_EQ(standin.Control("user YoxUser host 1"), "ok");
   EXPECT_EQ(hostAccount(), "YoxUser");
   EXPECT_EQ(Client(Client::Tls(standin.port)).LoginWithTicket()->GetUserName(), "YoxUser");

   // Ticket sizes: a short one is taken whole, an empty one by nobody.
   struct Size {
      int bytes;
      bool accepted;
   };
   // None of the sizes is above 512, so the whole file is the password to send. 100 and 512 bytes
   // log in, and the ticket of 0 bytes is refused although the password sent equals the file.
   for (const Size& size : {Size{100, true}, Size{512, true}, Size{0, false}}) {
      SCOPED_TRACE(size.bytes);
      EXPECT_EQ(standin.Control("ticket-bytes " + std::to_string(size.bytes)), "ok");
      Ref<Zeb::SessionManager::LocalTicket> sized = sessions->AcquireLocalTicket("yoxuser");
      std::string held = OvoTest::TempDir::Read(sized->GetPasswordFilePath());
      EXPECT_EQ(held.size(), static_cast<size_t>(size.bytes));
      EXPECT_EQ(FaultOf([&] { sessions->Login(sized->GetUserName(), held, {"", true}); }),
                size.accepted ? "none" : "zeb.fault.InvalidLogin");
   }
   // Makes the files longer than 512 bytes again, so that LoginWithTicket() is back to cutting
   // them, before the switches that follow are tried.
   EXPECT_EQ(standin.Control("ticket-bytes 600"), "ok");
   // A switch stays on until it is turned off, unlike commands such as fail-wait that hold for one
   // call. Each is therefore turned off again before the next is tried, or the same refusal would
   // have two possible causes.
   EXPECT_EQ(standin.Control("bad-ticket on"), "ok");
   EXPECT_EQ(FaultOf([&] { Client(Client::Tls(standin.port)).LoginWithTicket(); }), "zeb.fault.InvalidLogin");
   EXPECT_EQ(standin.Control("bad-ticket off"), "ok");

   // Controlled faults: refused logins, no "/sdk".
   EXPECT_EQ(standin.Control("refuse-login on"), "ok");
   EXPECT_EQ(FaultOf([&] { Client(Client::Tls(standin.port)).LoginWithTicket(); }), "zeb.fault.InvalidLogin");
   EXPECT_EQ(standin.Control("refuse-login off"), "ok");
   EXPECT_EQ(standin.Control("no-sdk on"), "ok");
   EXPECT_EQ(user.Get<Zeb::ProxyServiceStub>(Zeb::ProxyService::GetStaticType(), "proxyService")
                ->GetEndpointList()
                ->GetLength(),
             0);
   EXPECT_EQ(standin.Control("frobnicate"), "error unknown command frobnicate");
}

// With refusals delayed, a login the host refuses is answered with its
// fault only after the delay, and no thread waits for it meanwhile: a login
// with the right password is answered at once while many refusals are due.
TEST_F(KelpdStandinTest, RefusalsOfWrongPasswordsWaitWhileRightOnesAreAnsweredAtOnce)
{
   StandinProcess standin(base_.Path(), "h1", volumes_, {"--user", "Admin:secret:-1"});
   ASSERT_TRUE(standin.ready);
   // 600000 ms are ten minutes, far longer than the test runs, so no refusal can fall due by
   // itself while the right login is tried.
   EXPECT_EQ(standin.Control("refusal-delay 600000"), "ok");
   // More refusals due than the host has threads.
   constexpr int kPending = 12;
   // Atomic, because twelve threads add to it while the test's own thread reads it.
   std::atomic<int> ended{0};
   std::vector<std::thread> wrong;
   for (int index = 0; index < kPending; ++index) {
      wrong.emplace_back([&standin, &ended] {
         // Callers of the user agent are threads of the application's pool.
         Lattix::System::ThreadPool* pool = Lattix::Service::GetApp()->GetThreadPool();
         // Enlisting and delisting go in pairs on the same thread. The catch below makes sure that
         // delisting is reached although the login ends in an exception.
         pool->EnlistThread();
         try {
            Client client(Client::Tls(standin.port));
            Ref<Zeb::ServiceInstanceContent> content = client.Instance()->RetrieveContent();
            client.Sessions(content.Get())->Login("admin", "guess", {"", true});
         } catch (const std::exception&) {
            // Refused, or cut off with the host agent.
         }
         // Counts every end, by a refusal or by a lost connection alike, so at 0 nobody has been
         // answered and at kPending all are through.
         ++ended;
         pool->DelistThread();
      });
   }
   // Waits until all the wrong logins have reached the host; otherwise the right login could be
   // answered before the refusals were pending and would show nothing. The number in the text is
   // kPending written out, so the two change together.
   ASSERT_TRUE(KelpdTest::Eventually([&] { return standin.Control("count Login") == "ok 12"; }));
   Client right(Client::Tls(standin.port));
   Ref<Zeb::ServiceInstanceContent> content = right.Instance()->RetrieveContent();
   EXPECT_EQ(right.Sessions(content.Get())->Login("admin", "secret", {"", true})->GetUserName(), "Admin");
   // Read after the right login was answered: all twelve refusals were still pending at that
   // moment, so none of them held it up.
   EXPECT_EQ(ended.load(), 0) << "a refusal came before its delay";

   // The refusal itself is the host's fault, after the delay.
   EXPECT_EQ(standin.Control("refusal-delay 1"), "ok");
   Client late(Client::Tls(standin.port));
   Ref<Zeb::ServiceInstanceContent> lateContent = late.Instance()->RetrieveContent();
   EXPECT_EQ(FaultOf([&] { late.Sessions(lateContent.Get())->Login("admin", "guess", {"", true}); }),
             "zeb.fault.InvalidLogin");
   EXPECT_EQ(standin.Control("refusal-delay -1"), "error a refusal delay is a number of ms, 0 for none");
   // The pending logins end with the host agent.
   standin.Stop(SIGKILL);
   for (std::thread& thread : wrong) {
      thread.join();
   }
   EXPECT_EQ(ended.load(), kPending);
}

// An unused ticket expires with its file. A session ends once no call of it
// has run for its idle time, an outstanding wait keeps it, and "end-sessions"
// ends it at once, cancelling the wait; the next call of an ended session is
// refused, and each end is journalled.
TEST_F(KelpdStandinTest, TicketsAndSessionsExpire)
{
   StandinProcess standin(base_.Path(), "h1", volumes_, {"--vm", "[ds1] vm1/vm1.cfg"});
   ASSERT_TRUE(standin.ready);
   ASSERT_EQ(standin.Control("ticket-lifetime 300"), "ok");
   Client client(Client::Tls(standin.port));
   Ref<Zeb::ServiceInstanceContent> content = client.Instance()->RetrieveContent();
   Ref<Zeb::SessionManager::LocalTicket> ticket = client.Sessions(content.Get())->AcquireLocalTicket("yoxuser");
   // Read right away, while the file is there. The login below is then refused because the ticket
   // has expired and not because the password was wrong.
   const std::string password = OvoTest::TempDir::Read(ticket->GetPasswordFilePath()).substr(0, 512);
   ASSERT_TRUE(Eventually([&] { return !std::filesystem::exists(ticket->GetPasswordFilePath()); }));
   EXPECT_EQ(FaultOf([&] { client.Sessions(content.Get())->Login(ticket->GetUserName(), password, {"", true}); }),
             "zeb.fault.InvalidLogin");
   // A longer life again, for otherwise the tickets of the two clients below could expire between
   // being issued and being used.
   ASSERT_EQ(standin.Control("ticket-lifetime 60000"), "ok");

   // Counts the session ends in the whole journal. Both clients below log in as the same account,
   // so the line does not tell whose session ended, and the tests go by the number alone.
   const auto ends = [&] {
      const std::string journal = standin.Journal();
      const std::string line = " op=SessionEnd task=- outcome=user=yoxuser\n";
      size_t count = 0;
      for (size_t at = journal.find(line); at != std::string::npos; at = journal.find(line, at + 1)) {
         ++count;
      }
      return count;
   };
   // Two seconds of idle time against a wait of five: the wait below is long enough for an idle
   // session to end while it is outstanding.
   ASSERT_EQ(standin.Control("session-idle 2000"), "ok");
   Client idle(Client::Tls(standin.port));
   idle.LoginWithTicket();
   EXPECT_NE(idle.Instance()->RetrieveInternalContent(), nullptr);
   Client waiting(Client::Tls(standin.port));
   waiting.LoginWithTicket();
   // This client gets a filter, since the test needs a wait that stays open. The first wait takes
   // in the present state of the VM; from its version on nothing changes, so the next one runs its
   // full five seconds.
   Ref<PropertyCollector> collector = waiting.Collector();
   Ref<Plexo::MoRef> folder = Plexo::MoRef::Create(Managed(Zeb::Folder::GetStaticType()), "ha-folder-vm");
   collector->CreateFilter(Filter("VirtualMachine", {"name"}, folder.Get(), FolderChildren().Get()).Get(), false);
   const std::string version = Wait(collector.Get(), "")->GetVersion();
   // Five seconds in a wait that nothing answers: the idle session ends meanwhile.
   EXPECT_TRUE(Wait(collector.Get(), version).IsNull());
   // One end and not two: the idle session went after its two seconds, while the session in the
   // wait outlived five seconds without any other call, because a running call keeps it.
   ASSERT_TRUE(Eventually([&] { return ends() == 1; })) << standin.Journal();
   EXPECT_EQ(FaultOf([&] { idle.Instance()->RetrieveInternalContent(); }), "zeb.fault.NotAuthenticated");
   EXPECT_NE(waiting.Instance()->RetrieveInternalContent(), nullptr);

   // Ended at once, with its wait outstanding.
   const int waits = std::stoi(standin.Control("count WaitForUpdatesEx").substr(3));
   // Written by the thread and read only after it has been joined, so it needs no lock.
   std::string ended;
   // Ends the sessions only after the count of waits has gone up, that is, once the wait of the
   // main thread has reached the host. Sent earlier, the command would end the session before the
   // wait, which would then be refused as not logged in instead of cancelled. substr(3) cuts the
   // leading "ok " off the answer.
   std::thread ender([&] {
      Eventually([&] { return std::stoi(standin.Control("count WaitForUpdatesEx").substr(3)) > waits; });
      ended = standin.Control("end-sessions");
   });
   const auto asked = std::chrono::steady_clock::now();
   const std::string cancelled = FaultOf([&] { Wait(collector.Get(), version); });
   ender.join();
   // The answer carries the number of sessions ended: only the waiting one was left. A second call
   // finds none and answers 0.
   EXPECT_EQ(ended, "ok 1");
   EXPECT_EQ(cancelled, "pandl.fault.RequestCanceled");
   // The wait was allowed five seconds, so coming back sooner shows that it was cut short and did
   // not just run out.
   EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
   EXPECT_EQ(ends(), 2u) << standin.Journal();
   EXPECT_EQ(FaultOf([&] { waiting.Instance()->RetrieveInternalContent(); }), "zeb.fault.NotAuthenticated");
   EXPECT_EQ(standin.Control("end-sessions"), "ok 0");
   EXPECT_EQ(standin.Control("session-idle 0"), "error session-idle is at least 1 ms");
}

TEST_F(KelpdStandinTest, FirstWaitCarriesTheInventoryAndLaterOnesItsChanges)
{
   StandinProcess standin(base_.Path(), "h1", volumes_, {"--vm", "[ds1] vm1/vm1.cfg"});
   ASSERT_TRUE(standin.ready);
   Client client(Client::Tls(standin.port));
   client.LoginWithTicket();
   Ref<PropertyCollector> collector = client.Collector();
   Ref<Zeb::ServiceInstanceContent> content = client.Instance()->RetrieveContent();

   // The VM filter: from the datacenter's VM folder through "children".
   auto datacenters = client.Get<Zeb::FolderStub>(Zeb::Folder::GetStaticType(), content->GetRootFolder()->GetId());
   // The way down from the root: it has one child, the datacenter, whose VM folder is where the
   // filter starts. Later tests use that folder's id directly.
   Ref<Plexo::DataArray<Plexo::MoRef>> children = datacenters->GetChildEntity();
   ASSERT_EQ(children->GetLength(), 1);
   auto datacenter = client.Get<Zeb::DatacenterStub>(Zeb::Datacenter::GetStaticType(), children->GetAt(0)->GetId());
   Ref<Plexo::MoRef> vmFolder = datacenter->GetVmFolder();
   const std::vector<std::string> vmPaths = {"runtime", "config", "capability", "guestHeartbeatStatus",
                                             "storage.perDatastoreUsage", "guest", "guest.appHeartbeatStatus",
                                             "runtime.onlineStandby", "guest.appState", "guest.guestKernelCrashed"};
   collector->CreateFilter(Filter("VirtualMachine", vmPaths, vmFolder.Get(), FolderChildren().Get()).Get(), true);
   Ref<PropertyCollector::UpdateSet> first = Wait(collector.Get(), "");
   ASSERT_NE(first, nullptr);
   std::vector<std::string> seen = Updates(first.Get());
   ASSERT_EQ(seen.size(), 1u);
   // rfind() with position 0 can only match at the very beginning, so comparing its result with 0
   // tests for a prefix; the same form is used throughout.
   EXPECT_EQ(seen[0].rfind("enter:", 0), 0u) << seen[0];
   for (const char* path : {"runtime", "config", "capability", "guestHeartbeatStatus", "guest"}) {
      EXPECT_NE(seen[0].find(std::string(" ") + path), std::string::npos) << path << " in " << seen[0];
   }
   std::string vmId = first->GetFilterSet()->GetAt(0)->GetObjectSet()->GetAt(0)->GetObj()->GetId();
   auto vm = client.Get<Zeb::VirtualMachineStub>(Zeb::VirtualMachine::GetStaticType(), vmId);
   EXPECT_EQ(vm->GetConfig()->GetFiles()->GetVmPathName(), "[ds1] vm1/vm1.cfg");
   EXPECT_EQ(vm->GetRuntime()->GetPowerState(), Zeb::VirtualMachine::PowerState::poweredOff);

   // The host filter through the host's "datastore" sees each datastore's summary.
   Ref<PropertyCollector::TraversalSpec> toDatastores(PropertyCollector::TraversalSpec::Create());
   toDatastores->SetName("datastore");
   toDatastores->SetTypeField("HostSystem");
   toDatastores->SetPath("datastore");
   Ref<Plexo::MoRef> host = Plexo::MoRef::Create(Managed(Zeb::HostSystem::GetStaticType()), "ha-host");
   collector->CreateFilter(
      Filter("Datastore", {"summary.name", "summary.accessible", "host", "info"}, host.Get(), toDatastores.Get())
         .Get(),
      false);
   // Waiting from the version of the first set leaves the VM out, as it has not changed since;
   // only the object of the new filter enters. Its properties come in alphabetical order, not in
   // the order in which the filter lists them.
   Ref<PropertyCollector::UpdateSet> datastores = Wait(collector.Get(), first->GetVersion());
   ASSERT_NE(datastores, nullptr);
   EXPECT_EQ(Updates(datastores.Get()),
             (std::vector<std::string>{"enter:datastore-ds1 host info summary.accessible summary.name"}));

   // Scripted changes arrive through later waits: a property, a new VM, a
   // mistyped value, a datastore gone inaccessible.
   EXPECT_EQ(standin.Control("set " + vmId + " guest.appState appStateOk"), "ok");
   // Each wait goes on from the version of the set before it. Starting again from an older one
   // would bring back changes already seen, and the comparisons with a whole list would fail.
   Ref<PropertyCollector::UpdateSet> changed = Wait(collector.Get(), datastores->GetVersion());
   ASSERT_NE(changed, nullptr);
   EXPECT_EQ(Updates(changed.Get()), (std::vector<std::string>{"modify:" + vmId + " guest.appState"}));
   // The answer is "ok " and the id of the new VM, which substr(3) takes out to recognise the
   // object that enters.
   std::string added = standin.Control("add-vm [ds1] vm2/vm2.cfg");
   ASSERT_EQ(added.rfind("ok ", 0), 0u) << added;
   Ref<PropertyCollector::UpdateSet> entered = Wait(collector.Get(), changed->GetVersion());
   ASSERT_NE(entered, nullptr);
   ASSERT_EQ(Updates(entered.Get()).size(), 1u);
   EXPECT_EQ(Updates(entered.Get())[0].rfind("enter:" + added.substr(3), 0), 0u);
   EXPECT_EQ(standin.Control("datastore-inaccessible ds1"), "ok");
   Ref<PropertyCollector::UpdateSet> inaccessible = Wait(collector.Get(), entered->GetVersion());
   ASSERT_NE(inaccessible, nullptr);
   EXPECT_EQ(Updates(inaccessible.Get()), (std::vector<std::string>{"modify:datastore-ds1 summary.accessible"}));

   struct Refusal {
      const char* command;
      const char* answer;
   };
   // Each command is refused with the reason it failed for. For nosuch.path the answer names just
   // the first part, since the lookup ends there.
   const Refusal refusals[] = {
      {"set nobody name x", "error no object nobody"},
      {"set ha-host nosuch.path 1", "error no property nosuch of zeb.HostSystem"},
      {"set ha-host hardware.memorySize lots", "error not a number in range: lots"},
      {"delay 0", "error a delay is at least 1 ms"},
      {"refuse-login maybe", "error expected on or off"},
      {"add-vm /not/a/datastore/path", "error not a VM path \"[ds] dir/file\": /not/a/datastore/path"},
   };
   for (const Refusal& r : refusals) {
      EXPECT_EQ(standin.Control(r.command), r.answer);
   }

   // A failed wait answers a fault once; the next one answers again.
   EXPECT_EQ(standin.Control("fail-wait"), "ok");
   EXPECT_EQ(FaultOf([&] { Wait(collector.Get(), inaccessible->GetVersion()); }), "pandl.fault.SystemError");

   // A mistyped value: a whole property of another type than declared.
   EXPECT_EQ(standin.Control("set-raw ha-host capability notACapability"), "ok");
   // The command itself is accepted, because it replaces a whole property. What fails is the
   // client's reading of the answer, which is why any exception will do here and no fault name is
   // compared.
   auto hostStub = client.Get<Zeb::HostSystemStub>(Zeb::HostSystem::GetStaticType(), "ha-host");
   EXPECT_ANY_THROW(hostStub->GetCapability()) << "the reader refuses a value of another type";
   EXPECT_EQ(standin.Control("set-raw ha-host runtime.inMaintenanceMode yes").rfind("error ", 0), 0u)
      << "a field below a property keeps its declared type";
}

TEST_F(KelpdStandinTest, PowerOnHoldsTheLockThatAnotherHostMeets)
{
   // Both hosts work on the same volumes directory and register the same file, so they meet at one
   // lock file. The delay of 100 ms on the first host spreads out the states of its task enough to
   // be told apart.
   StandinProcess first(base_.Path(), "h1", volumes_, {"--vm", "[ds1] vm1/vm1.cfg", "--task-delay", "100"});
   StandinProcess second(base_.Path(), "h2", volumes_, {"--vm", "[ds1] vm1/vm1.cfg"});
   ASSERT_TRUE(first.ready);
   ASSERT_TRUE(second.ready);
   Client one(Client::Tls(first.port));
   Client two(Client::Tls(second.port));
   one.LoginWithTicket();
   two.LoginWithTicket();
   // Each host numbers its own VMs from 1, so the same id on the two hosts is the same file here
   // only because both register it first.
   auto vmOne = one.Get<Zeb::VirtualMachineStub>(Zeb::VirtualMachine::GetStaticType(), "1");
   auto vmTwo = two.Get<Zeb::VirtualMachineStub>(Zeb::VirtualMachine::GetStaticType(), "1");

   EXPECT_FALSE(HeldElsewhere("vm1/vm1.cfg"));
   Ref<Plexo::MoRef> task = PowerOn(vmOne.Get());
   ASSERT_NE(task, nullptr);
   // Queued, running, then the end, each at a time of its own. The filter
   // may be made only once the task has moved on (a busy machine), so the
   // updates seen are those states in order from wherever it stood then, and
   // the task's times show that it went through each.
   std::vector<int> states;
   Ref<Zeb::TaskInfo> done = WaitForTask(one, task.Get(), &states);
   ASSERT_NE(done, nullptr);
   EXPECT_EQ(done->GetState(), Zeb::TaskInfo::State::success);
   const std::vector<int> order = {static_cast<int>(Zeb::TaskInfo::State::queued),
                                   static_cast<int>(Zeb::TaskInfo::State::running),
                                   static_cast<int>(Zeb::TaskInfo::State::success)};
   ASSERT_FALSE(states.empty());
   // Finds where in the expected order the observation began and requires everything from there
   // on. If the first state seen is running, states must be running, success; a skipped, repeated
   // or swapped state fails.
   auto seenFirst = std::find(order.begin(), order.end(), states.front());
   ASSERT_NE(seenFirst, order.end());
   EXPECT_EQ(states, std::vector<int>(seenFirst, order.end()));
   ASSERT_TRUE(done->IsSetStartTime());
   // Strictly less, because queue, start and end must each have a time of their own; equal times
   // would mean that a state was passed over.
   EXPECT_LT(done->GetQueueTime().ToMicros(), done->GetStartTime().ToMicros());
   EXPECT_LT(done->GetStartTime().ToMicros(), done->GetCompleteTime().ToMicros());
   EXPECT_TRUE(HeldElsewhere("vm1/vm1.cfg"));
   EXPECT_EQ(vmOne->GetRuntime()->GetPowerState(), Zeb::VirtualMachine::PowerState::poweredOn);
   // The recent tasks name it.
   auto tasks = one.Get<Zeb::TaskManagerStub>(Zeb::TaskManager::GetStaticType(), "TaskManager");
   ASSERT_GE(tasks->GetRecentTask()->GetLength(), 1);
   EXPECT_EQ(tasks->GetRecentTask()->GetAt(0)->GetId(), task->GetId());

   struct Case {
      const char* what;
      Client& client;
      Zeb::VirtualMachineStub* vm;
      const char* fault;
   };
   // The host that runs the VM knows its state and refuses for that reason. The other one believes
   // the VM to be off, goes on to the lock and fails there. Each case carries its client, since a
   // task can only be watched on the host that made it.
   const Case cases[] = {
      {"again on the host that runs it", one, vmOne.Get(), "zeb.fault.InvalidPowerState"},
      {"on another host", two, vmTwo.Get(), "zeb.fault.FileLocked"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // The call succeeds and the refusal is found in the task. The temporary reference that
      // PowerOn() returns lives until the end of this full expression, so the raw pointer taken
      // from it stays valid for the whole wait.
      Ref<Zeb::TaskInfo> refused = WaitForTask(c.client, PowerOn(c.vm).Get());
      ASSERT_NE(refused, nullptr);
      EXPECT_EQ(refused->GetState(), Zeb::TaskInfo::State::error);
      ASSERT_NE(refused->GetError(), nullptr);
      EXPECT_EQ(refused->GetError()->GetType()->GetName(), c.fault);
   }

   // A killed host's lock goes with it; the other host then powers it on.
   first.Stop(SIGKILL);
   EXPECT_FALSE(HeldElsewhere("vm1/vm1.cfg"));
   Ref<Zeb::TaskInfo> taken = WaitForTask(two, PowerOn(vmTwo.Get()).Get());
   ASSERT_NE(taken, nullptr);
   EXPECT_EQ(taken->GetState(), Zeb::TaskInfo::State::success);
   EXPECT_TRUE(HeldElsewhere("vm1/vm1.cfg"));
   Ref<Plexo::MoRef> powerOff =
      CallTask(vmTwo.Get(), Zeb::VirtualMachine::GetStaticType(), "PowerOffVM_Task", {});
   Ref<Zeb::TaskInfo> off = WaitForTask(two, powerOff.Get());
   ASSERT_NE(off, nullptr);
   EXPECT_EQ(off->GetState(), Zeb::TaskInfo::State::success);
   EXPECT_FALSE(HeldElsewhere("vm1/vm1.cfg"));

   // The journal of the surviving host: each request before its answer, in
   // time order, the task's end after its start.
   std::vector<std::string> lines = Lines(second.Journal());
   std::vector<std::string> tasksSeen;
   long long previous = 0;
   for (const std::string& line : lines) {
      // atoll() reads the number at the start of the line and stops at the first character that is
      // not a digit. Equal stamps are accepted, since two lines may fall into the same tick.
      long long stamp = std::atoll(line.c_str());
      EXPECT_GE(stamp, previous) << line;
      previous = stamp;
      EXPECT_NE(line.find(" host=h2 "), std::string::npos) << line;
      if (line.find(" op=PowerOnVM_Task ") != std::string::npos) {
         tasksSeen.push_back(line.substr(line.find(" vm=")));
      }
   }
   // Two power-ons were sent to this host and each leaves two lines, one for the answer and one
   // for the end of its task: the first pair ends in FileLocked, the second in success. The blank
   // in the VM's path shows as an underscore, which keeps each field one word.
   ASSERT_EQ(tasksSeen.size(), 4u);
   EXPECT_NE(tasksSeen[0].find(" outcome=queued"), std::string::npos) << tasksSeen[0];
   EXPECT_NE(tasksSeen[1].find(" outcome=zeb.fault.FileLocked"), std::string::npos) << tasksSeen[1];
   EXPECT_NE(tasksSeen[3].find(" outcome=success"), std::string::npos) << tasksSeen[3];
   EXPECT_NE(tasksSeen[3].find(" vm=[ds1]_vm1/vm1.cfg moId=1 "), std::string::npos) << tasksSeen[3];
}

TEST_F(KelpdStandinTest, RegistrationFollowsTheFilesAndTheVersion)
{
   // The file of a third VM exists but is left unregistered: the odd spellings below must fail
   // although the file is there, and the proper spelling must succeed later.
   std::filesystem::create_directories(volumes_ + "/ds1/vm3");
   std::ofstream(volumes_ + "/ds1/vm3/vm3.cfg") << "config";
   StandinProcess standin(base_.Path(), "h1", volumes_, {"--vm", "[ds1] vm1/vm1.cfg", "--version", "7.0.1"});
   ASSERT_TRUE(standin.ready);
   Client client(Client::Tls(standin.port));
   client.LoginWithTicket();
   auto folder = client.Get<Zeb::FolderStub>(Zeb::Folder::GetStaticType(), "ha-folder-vm");
   auto pool = Plexo::MoRef::Create(Managed(Zeb::ResourcePool::GetStaticType()), "ha-root-pool");
   // The arguments go by position: the path, an unset one, false, the resource pool and another
   // unset one. The lambda waits for the task, as every call through it is expected to start one.
   auto registerVm = [&](const std::string& path) {
      return WaitForTask(client, CallTask(folder.Get(), Zeb::Folder::GetStaticType(), "RegisterVM_Task",
                                          {Plexo::BoxValue(path), Ref<Plexo::Any>(), Plexo::BoxValue(false),
                                           Ref<Plexo::Any>(pool.Get()), Ref<Plexo::Any>()})
                                    .Get());
   };
   // Hands back the task instead of its info, because with the older version the call itself is
   // refused and there is no task to wait for. It takes four arguments, without the boolean of the
   // plain registration.
   auto failover = [&](const std::string& path) {
      return CallTask(folder.Get(), Zeb::Folder::GetStaticType(), "RegisterVmForFailover_Task",
                      {Plexo::BoxValue(path), Ref<Plexo::Any>(), Ref<Plexo::Any>(pool.Get()), Ref<Plexo::Any>()});
   };
   struct Case {
      const char* path;
      const char* fault;
   };
   // Several of these would reach a real file if the parts were simply joined: "[..]
   // volumes/ds1/vm3/vm3.cfg" goes up from the volumes directory and back down to vm3.cfg, and
   // "[ds1/vm3] vm3.cfg" names it directly. They count as not found because the brackets must hold
   // the plain name of a datastore.
   const Case cases[] = {
      {"[ds1] vm1/vm1.cfg", "zeb.fault.AlreadyExists"},
      {"[ds1] missing/missing.cfg", "zeb.fault.NotFound"},
      {"[ds1] ../escape.cfg", "zeb.fault.NotFound"},
      {"[..] volumes/ds1/vm3/vm3.cfg", "zeb.fault.NotFound"},
      {"[ds1/vm3] vm3.cfg", "zeb.fault.NotFound"},
      {"ds1/vm3/vm3.cfg", "zeb.fault.NotFound"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.path);
      Ref<Zeb::TaskInfo> info = registerVm(c.path);
      ASSERT_NE(info, nullptr);
      EXPECT_EQ(info->GetState(), Zeb::TaskInfo::State::error);
      ASSERT_NE(info->GetError(), nullptr);
      EXPECT_EQ(info->GetError()->GetType()->GetName(), c.fault);
   }
   // A call the stand-in does not serve is refused, and journalled.
   auto vm1 = client.Get<Zeb::VirtualMachineStub>(Zeb::VirtualMachine::GetStaticType(), "1");
   EXPECT_EQ(FaultOf([&] { vm1->GetResourcePool(); }), "none");
   EXPECT_EQ(FaultOf([&] {
                CallTask(vm1.Get(), Zeb::VirtualMachine::GetStaticType(), "Destroy_Task", {});
             }),
             "pandl.fault.NotSupported");
   EXPECT_NE(standin.Journal().find(" moId=1 op=Destroy_Task task=- outcome=pandl.fault.NotSupported"),
             std::string::npos);

   // The registered VM shows in the inventory only a task delay after its
   // task's end, which itself comes no sooner than a delay after the call.
   const auto delay = std::chrono::milliseconds(1000);
   EXPECT_EQ(standin.Control("delay " + std::to_string(delay.count())), "ok");
   // Taken before the call, so that the time measured later is never shorter than the time since
   // the host received it.
   const auto registering = std::chrono::steady_clock::now();
   Ref<Zeb::TaskInfo> registered = registerVm("[ds1] vm3/vm3.cfg");
   ASSERT_NE(registered, nullptr);
   EXPECT_EQ(registered->GetState(), Zeb::TaskInfo::State::success);
   // Points into the result held by registered, which must therefore outlive it and the lambda
   // below.
   auto* vm = dynamic_cast<Plexo::MoRef*>(registered->GetResult());
   ASSERT_NE(vm, nullptr);
   auto listed = [&] {
      Ref<Plexo::DataArray<Plexo::MoRef>> children = folder->GetChildEntity();
      for (int32_t i = 0; i < children->GetLength(); ++i) {
         if (children->GetAt(i)->GetId() == vm->GetId()) {
            return true;
         }
      }
      return false;
   };
   // So it is not listed when looked at within two delays of the call: a
   // delay after the task's end at the soonest. The answer that carried the
   // end comes at once on an idle machine; a busy one may take longer to
   // look, and then the list tells nothing.
   const bool listedAtOnce = listed();
   // The clock is read after the list, so a value under 2000 ms proves that the list was made
   // earlier than that. The task needs 1000 ms to end and the inventory another 1000 ms to show
   // the VM, so within that span it can't be listed yet.
   if (std::chrono::steady_clock::now() - registering < 2 * delay) {
      EXPECT_FALSE(listedAtOnce) << "listed at the task's end";
   }
   EXPECT_TRUE(Eventually(listed));
   // A short delay again, so that the failover task below does not take a second to end.
   EXPECT_EQ(standin.Control("delay 200"), "ok");

   // Failover registration only from 7.0.2 on.
   EXPECT_EQ(FaultOf([&] { failover("[ds1] vm3/vm3.cfg"); }),
             "pandl.fault.NotSupported");
   EXPECT_EQ(standin.Control("version 7.0.2"), "ok");
   // The call is now served, and fails only because the VM is already registered. That fault comes
   // from the registration itself and so shows that the version check was passed.
   Ref<Zeb::TaskInfo> again = WaitForTask(client, failover("[ds1] vm3/vm3.cfg").Get());
   ASSERT_NE(again, nullptr);
   ASSERT_NE(again->GetError(), nullptr);
   EXPECT_EQ(again->GetError()->GetType()->GetName(), "zeb.fault.AlreadyExists");
}

TEST_F(KelpdStandinTest, TheDirectEndpointOnAUnixSocket)
{
   // The path has to fit into sun_path of a UNIX socket address, which holds 108 bytes on Linux,
   // so it sits directly in the temporary directory.
   std::string socketPath = base_.Path() + "/sdk.sock";
   StandinProcess standin(base_.Path(), "h1", volumes_, {"--sdk-socket", socketPath});
   ASSERT_TRUE(standin.ready);
   Client proxied(Client::Tls(standin.port));
   proxied.LoginWithTicket();
   Ref<Zeb::InternalServiceInstanceContent> internal = proxied.Instance()->RetrieveInternalContent();
   auto proxy =
      proxied.Get<Zeb::ProxyServiceStub>(Zeb::ProxyService::GetStaticType(), internal->GetProxyService()->GetId());
   Ref<Plexo::DataArray<Zeb::ProxyService::EndpointSpec>> endpoints = proxy->GetEndpointList();
   ASSERT_EQ(endpoints->GetLength(), 1);
   auto* pipe = dynamic_cast<Zeb::ProxyService::NamedPipeServiceSpec*>(endpoints->GetAt(0));
   ASSERT_NE(pipe, nullptr);
   EXPECT_EQ(pipe->GetServerNamespace(), "/sdk");
   EXPECT_EQ(pipe->GetPipeName(), socketPath);

   Client direct(Client::Socket(socketPath));
   EXPECT_EQ(direct.LoginWithTicket()->GetUserName(), "yoxuser");
   EXPECT_NE(direct.Instance()->RetrieveInternalContent(), nullptr);
   // Calls on the socket are counted under "@socket", apart from those on the TLS endpoint,
   // although both reach the same host.
   EXPECT_EQ(standin.Control("count RetrieveInternalContent@socket"), "ok 1");
   EXPECT_EQ(standin.Control("count RetrieveInternalContent@tls"), "ok 1");

   // Endpoints the agent adds stay behind the "/sdk" entry, one for each
   // namespace: a second for "/ovo", or one for "/sdk", is refused and the
   // list stays; removing one that is not there is refused.
   auto local = [](const std::string& serverNamespace, int32_t port) {
      Ref<Zeb::ProxyService::LocalServiceSpec> spec(Zeb::ProxyService::LocalServiceSpec::Create());
      spec->SetServerNamespace(serverNamespace);
      spec->SetAccessMode("httpsOnly");
      spec->SetPort(port);
      return spec;
   };
   // Kept in a variable, because the entry is compared with the listed one and removed again
   // below.
   Ref<Zeb::ProxyService::LocalServiceSpec> agent = local("/ovo", 9089);
   proxy->AddEndpoint(agent.Get());
   EXPECT_EQ(FaultOf([&] { proxy->AddEndpoint(local("/ovo", 9189).Get()); }), "zeb.fault.AlreadyExists");
   EXPECT_EQ(FaultOf([&] { proxy->AddEndpoint(agent.Get()); }), "zeb.fault.AlreadyExists");
   EXPECT_EQ(FaultOf([&] { proxy->AddEndpoint(local("/sdk", 9189).Get()); }), "zeb.fault.AlreadyExists");
   endpoints = proxy->GetEndpointList();
   ASSERT_EQ(endpoints->GetLength(), 2);
   EXPECT_EQ(endpoints->GetAt(1)->GetServerNamespace(), "/ovo");
   EXPECT_TRUE(endpoints->GetAt(1)->Equals(agent.Get(), false));
   // Adding goes by the namespace alone, but removing needs the whole entry to match: "/ovo" is in
   // the list with port 9089, so asking to remove it with port 9189 finds nothing.
   EXPECT_EQ(FaultOf([&] { proxy->RemoveEndpoint(local("/ovo", 9189).Get()); }), "zeb.fault.NotFound");
   proxy->RemoveEndpoint(agent.Get());
   EXPECT_EQ(proxy->GetEndpointList()->GetLength(), 1);
   EXPECT_EQ(FaultOf([&] { proxy->RemoveEndpoint(agent.Get()); }), "zeb.fault.NotFound");
   // Once removed, the namespace takes a new entry.
   proxy->AddEndpoint(local("/ovo", 9189).Get());
   EXPECT_EQ(proxy->GetEndpointList()->GetLength(), 2);

   // The journal has each request with its outcome, refusals included.
   std::string journal = standin.Journal();
   // Reading a property is journalled too, as "Fetch:" and the property's name, while refusals
   // carry the name of their fault in place of ok.
   for (const char* expected :
        {" op=RetrieveInternalContent task=- outcome=ok", " op=Login task=- outcome=ok_user=yoxuser",
         " op=RemoveEndpoint task=- outcome=zeb.fault.NotFound",
         " op=AddEndpoint task=- outcome=zeb.fault.AlreadyExists_/ovo\n",
         " moId=proxyService op=Fetch:endpointList task=- outcome=ok"}) {
      EXPECT_NE(journal.find(expected), std::string::npos) << expected << " in\n" << journal;
   }
}

TEST_F(KelpdStandinTest, BadOptionsEndTheProgramWithItsReason)
{
   struct Case {
      std::vector<std::string> arguments;
      const char* reason;
   };
   // Every case ends before a port is opened. The last two also lack the required directories, yet
   // they are refused for their value, so a bad value is reported before the check for what is
   // required.
   const Case cases[] = {
      {{"--port"}, "missing value for --port"},
      {{"--colour", "blue"}, "unknown option --colour"},
      {{"--port", "443"}, "--cert-dir, --journal-dir and --state-dir are required"},
      {{"--task-delay", "0"}, "--task-delay is at least 1"},
      {{"--port", "x"}, "bad value for --port: x"},
   };
   for (const Case& c : cases) {
      std::string command = std::string(KELPD_STANDIN_PROGRAM);
      for (const std::string& word : c.arguments) {
         // Each word goes to the shell in single quotes, so the words in the table must not
         // contain one.
         command += " '" + word + "'";
      }
      // The program writes its reason to the error stream, which is joined to the output here, and
      // the shell adds the exit status as text, so that both can be checked in one string.
      std::string output = OvoTest::RunCommand(command + " 2>&1; echo status=$?");
      EXPECT_NE(output.find(std::string("kelpd-standin: ") + c.reason), std::string::npos) << output;
      EXPECT_NE(output.find("status=2"), std::string::npos) << output;
   }
}

// True once the condition holds, polled for up to five seconds.
bool Eventually(const std::function<bool()>& condition)
{
   // Looks every 20 ms, and once more after the deadline: a condition that came true during the
   // last sleep still counts, and it is tried at least once in any case. It may run many times, so
   // it must have no effect that adds up.
   auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
   while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) {
         return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
   }
   return condition();
}

TEST_F(KelpdStandinTest, ScriptedFaultsAndVmLife)
{
   StandinProcess standin(base_.Path(), "h1", volumes_,
                          {"--vm", "[ds1] vm1/vm1.cfg", "--vm", "[ds1] vm2/vm2.cfg", "--task-delay", "300"});
   ASSERT_TRUE(standin.ready);
   Client client(Client::Tls(standin.port));
   client.LoginWithTicket();
   // The VMs are numbered in the order of the --vm options, so "1" is vm1 and "2" is vm2.
   auto vm1 = client.Get<Zeb::VirtualMachineStub>(Zeb::VirtualMachine::GetStaticType(), "1");
   auto vm2 = client.Get<Zeb::VirtualMachineStub>(Zeb::VirtualMachine::GetStaticType(), "2");
   auto powerState = [](Zeb::VirtualMachineStub* vm) { return vm->GetRuntime()->GetPowerState(); };

   // A second task of a VM while its first runs is refused at once.
   Ref<Plexo::MoRef> first = PowerOn(vm1.Get());
   // Here the fault is thrown by the call and no second task is made. This needs the first task to
   // be still running, which the delay of 300 ms provides.
   EXPECT_EQ(FaultOf([&] { PowerOn(vm1.Get()); }), "zeb.fault.TaskInProgress");
   ASSERT_NE(WaitForTask(client, first.Get()), nullptr);
   EXPECT_TRUE(HeldElsewhere("vm1/vm1.cfg"));

   // Guest shutdown: never ending, then slow.
   EXPECT_EQ(standin.Control("shutdown-delay never"), "ok");
   // A guest shutdown gives no task to wait for; its effect shows only in the power state, so the
   // test has to sleep and look, or poll.
   vm1->ShutdownGuest();
   std::this_thread::sleep_for(std::chrono::milliseconds(400));
   EXPECT_EQ(powerState(vm1.Get()), Zeb::VirtualMachine::PowerState::poweredOn);
   EXPECT_TRUE(HeldElsewhere("vm1/vm1.cfg"));
   EXPECT_EQ(standin.Control("shutdown-delay 50"), "ok");
   vm1->ShutdownGuest();
   EXPECT_TRUE(Eventually([&] { return powerState(vm1.Get()) == Zeb::VirtualMachine::PowerState::poweredOff; }));
   // Looked at right after the state turned to off, so the lock must be released no later than the
   // new state becomes visible; otherwise another host could see the VM off and still fail to
   // start it.
   EXPECT_FALSE(HeldElsewhere("vm1/vm1.cfg"));
   EXPECT_EQ(FaultOf([&] { vm1->ShutdownGuest(); }), "zeb.fault.InvalidPowerState");
   EXPECT_EQ(FaultOf([&] { vm1->Terminate(); }), "zeb.fault.InvalidPowerState");

   // A crashed VM: powered off without a task, its lock gone with it.
   ASSERT_NE(WaitForTask(client, PowerOn(vm2.Get()).Get()), nullptr);
   EXPECT_TRUE(HeldElsewhere("vm2/vm2.cfg"));
   // No wait follows this command: lock and power state must both have changed by the time it is
   // answered.
   EXPECT_EQ(standin.Control("crash-vm 2"), "ok");
   EXPECT_FALSE(HeldElsewhere("vm2/vm2.cfg"));
   EXPECT_EQ(powerState(vm2.Get()), Zeb::VirtualMachine::PowerState::poweredOff);

   // A question and its answer.
   EXPECT_EQ(standin.Control("question 2 q-7 Keep the copy?"), "ok");
   // The first two words after the command are the VM and the id of the question; the rest, blanks
   // included, is its text. The runtime is fetched once and held, so that id and text belong to
   // the same answer.
   Ref<Zeb::Vm::RuntimeInfo> asked = vm2->GetRuntime();
   ASSERT_NE(asked->GetQuestion(), nullptr);
   EXPECT_EQ(asked->GetQuestion()->GetId(), "q-7");
   EXPECT_EQ(asked->GetQuestion()->GetText(), "Keep the copy?");
   vm2->Answer("q-7", "0");
   EXPECT_EQ(vm2->GetRuntime()->GetQuestion(), nullptr);

   // Managers switched off leave their fields out.
   EXPECT_EQ(standin.Control("manager-off perfManager"), "ok");
   EXPECT_EQ(standin.Control("manager-off about"),
             "error about is required in zeb.ServiceInstanceContent and cannot be left out");
   EXPECT_EQ(standin.Control("manager-off nosuchManager"), "error no manager field nosuchManager");
   // The switch works on three different answers: perfManager is a field of the service content,
   // systemDebugManager of the host's internal configuration managers, and
   // hostDistributedVirtualSwitchManager of the internal content. Each is checked where it
   // belongs, beside fields that must stay.
   EXPECT_EQ(standin.Control("manager-off systemDebugManager"), "ok");
   EXPECT_EQ(standin.Control("manager-off hostDistributedVirtualSwitchManager"), "ok");
   Ref<Zeb::ServiceInstanceContent> content = client.Instance()->RetrieveContent();
   EXPECT_EQ(content->GetPerfManager(), nullptr);
   EXPECT_NE(content->GetSessionManager(), nullptr);
   auto host = client.Get<Zeb::HostSystemStub>(Zeb::HostSystem::GetStaticType(), "ha-host");
   EXPECT_EQ(host->RetrieveInternalConfigManager()->GetSystemDebugManager(), nullptr);
   Ref<Zeb::InternalServiceInstanceContent> internal = client.Instance()->RetrieveInternalContent();
   EXPECT_EQ(internal->GetHostDistributedVirtualSwitchManager(), nullptr);
   EXPECT_NE(internal->GetFtManager(), nullptr);
   EXPECT_EQ(standin.Control("manager-on perfManager"), "ok");
   EXPECT_NE(client.Instance()->RetrieveContent()->GetPerfManager(), nullptr);

   // An unregistered VM leaves, and its moId answers no more.
   vm2->Unregister();
   EXPECT_EQ(FaultOf([&] { vm2->GetRuntime(); }), "pandl.fault.ManagedObjectNotFound");

   // A refused filter, then a wait that never answers until the host dies.
   Ref<PropertyCollector> collector = client.Collector();
   Ref<Plexo::MoRef> folder = Plexo::MoRef::Create(Managed(Zeb::Folder::GetStaticType()), "ha-folder-vm");
   Ref<PropertyCollector::FilterSpec> spec =
      Filter("VirtualMachine", {"runtime"}, folder.Get(), FolderChildren().Get());
   // Holds for the next filter only: the same spec is refused at the first try and accepted at the
   // second.
   EXPECT_EQ(standin.Control("fail-filter"), "ok");
   EXPECT_EQ(FaultOf([&] { collector->CreateFilter(spec.Get(), true); }), "pandl.query.InvalidProperty");
   collector->CreateFilter(spec.Get(), true);
   EXPECT_EQ(standin.Control("drop-wait"), "ok");
   // Taken before the thread starts its sleep of 700 ms, so the time measured at the end can't
   // come out below 700 ms unless the wait ended before the kill.
   auto started = std::chrono::steady_clock::now();
   std::thread killer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      standin.Stop(SIGKILL);
   });
   EXPECT_ANY_THROW(Wait(collector.Get(), "")) << "no answer but the lost connection";
   killer.join();
   // Together with the exception this shows that the wait was held open until the host died, and
   // not turned down at once.
   EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(700));
}

} // namespace

namespace {

// The files of a capture directory, sorted.
std::vector<std::string> CaptureFiles(const std::string& directory)
{
   // The order of a directory iterator is unspecified, hence the sort. The numbers are padded to
   // six digits, so sorting by name is sorting by arrival up to 999999; beyond it 1000000 would
   // come before 999999.
   std::vector<std::string> names;
   for (const auto& entry : std::filesystem::directory_iterator(directory)) {
      names.push_back(entry.path().filename().string());
   }
   std::sort(names.begin(), names.end());
   return names;
}

TEST_F(KelpdStandinTest, CaptureKeepsEveryBodyInArrivalOrderOverAllEndpoints)
{
   std::string capture = base_.Path() + "/capture";
   StandinProcess standin(base_.Path(), "h1", volumes_, {"--capture-dir", capture});
   ASSERT_TRUE(standin.ready);
   Client proxied(Client::Tls(standin.port));
   proxied.LoginWithTicket();
   Client direct(Client::Plain(standin.sdkPort));
   direct.LoginWithTicket();
   // A refused call is captured too.
   EXPECT_EQ(FaultOf([&] { Client(Client::Plain(standin.sdkPort)).Instance()->RetrieveInternalContent(); }),
             "zeb.fault.NotAuthenticated");

   std::vector<std::string> files = CaptureFiles(capture);
   std::vector<std::string> operations;
   // The numbers must run from 1 without a gap over both endpoints, since one counter serves them
   // all.
   for (size_t i = 0; i < files.size(); ++i) {
      char number[32];
      std::snprintf(number, sizeof number, "%06zu-", i + 1);
      EXPECT_EQ(files[i].rfind(number, 0), 0u) << files[i];
      EXPECT_EQ(files[i].substr(files[i].size() - 4), ".xml") << files[i];
      // Cuts the seven characters of the number and its dash from the front and the four of ".xml"
      // from the end: "000003-Login.xml" has 16 characters, and 16 - 11 leaves the 5 of "Login".
      operations.push_back(files[i].substr(7, files[i].size() - 11));
   }
   // Each login is the content, the ticket and Login (this process does not
   // negotiate a version); then the refused call on the direct port.
   std::vector<std::string> login = {"RetrieveServiceContent", "AcquireLocalTicket", "Login"};
   std::vector<std::string> expected = login;
   expected.insert(expected.end(), login.begin(), login.end());
   expected.push_back("RetrieveInternalContent");
   // An ASSERT, because the index used below relies on it: files[2] is the Login of the first
   // client only if the list is exactly this one.
   ASSERT_EQ(operations, expected);
   // The body as it came: the Login one holds the ticket's principal.
   std::string loginBody = OvoTest::TempDir::Read(capture + "/" + files[2]);
   EXPECT_NE(loginBody.find("<userName>ticket-"), std::string::npos) << loginBody;
   EXPECT_EQ(loginBody.rfind("<?xml", 0), 0u) << loginBody;
   for (const std::string& name : files) {
      EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
   }

   // The direct endpoint on a UNIX socket is captured alike.
   std::string socketCapture = base_.Path() + "/socket-capture";
   StandinProcess overSocket(base_.Path(), "h2", volumes_,
                             {"--sdk-socket", base_.Path() + "/sdk.sock", "--capture-dir", socketCapture});
   ASSERT_TRUE(overSocket.ready);
   Client local(Client::Socket(base_.Path() + "/sdk.sock"));
   local.LoginWithTicket();
   EXPECT_EQ(CaptureFiles(socketCapture), (std::vector<std::string>{"000001-RetrieveServiceContent.xml",
                                                                     "000002-AcquireLocalTicket.xml",
                                                                     "000003-Login.xml"}));
   EXPECT_EQ(overSocket.Control("count Login@socket"), "ok 1");
}

} // namespace

namespace {

// The status line's code of a plain HTTP GET on the loopback port; -1 when
// no answer came.
int HttpGetStatus(int port, const std::string& path)
{
   // Uses a bare socket, as the SOAP client only sends calls of its own and could neither ask for
   // a page nor show the status.
   int fd = socket(AF_INET, SOCK_STREAM, 0);
   struct sockaddr_in address;
   std::memset(&address, 0, sizeof address);
   address.sin_family = AF_INET;
   address.sin_port = htons(static_cast<uint16_t>(port));
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   if (connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      return -1;
   }
   std::string request = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
   if (write(fd, request.data(), request.size()) < 0) {
      close(fd);
      return -1;
   }
   std::string answer;
   char buffer[512];
   ssize_t count;
   // Reads until the first line is complete, because it may arrive in pieces; the end of the
   // stream or an error ends the loop too. Once the line end is found the left side is false and
   // read() is not called again.
   while (answer.find("\r\n") == std::string::npos && (count = read(fd, buffer, sizeof buffer)) > 0) {
      answer.append(buffer, static_cast<size_t>(count));
   }
   close(fd);
   // The status starts after the nine characters of "HTTP/1.1 ", and atoi() stops at the blank
   // behind it, so "HTTP/1.1 404 Not Found" gives 404. Anything that does not begin this way
   // counts as no answer.
   return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : -1;
}

TEST_F(KelpdStandinTest, WireSwitchesAnswerAsAsked)
{
   StandinProcess standin(base_.Path(), "h1", volumes_, {"--vm", "[ds1] vm1/vm1.cfg"});
   ASSERT_TRUE(standin.ready);

   // The service-state page, then its absence; other GETs keep their answer.
   EXPECT_EQ(HttpGetStatus(standin.sdkPort, "/sdk/service"), 200);
   EXPECT_EQ(standin.Control("no-service-state on"), "ok");
   EXPECT_EQ(HttpGetStatus(standin.sdkPort, "/sdk/service"), 404);
   EXPECT_EQ(HttpGetStatus(standin.sdkPort, "/sdk/service?x=1"), 404);
   // Compared with the answer for another unknown path and not with a fixed number: a name that
   // merely begins like the page must be treated as any other path.
   EXPECT_EQ(HttpGetStatus(standin.sdkPort, "/sdk/services"), HttpGetStatus(standin.sdkPort, "/sdk/other"));
   EXPECT_EQ(standin.Control("no-service-state off"), "ok");
   EXPECT_EQ(HttpGetStatus(standin.sdkPort, "/sdk/service"), 200);
   // Each GET is journalled with its answer, before it.
   EXPECT_NE(standin.Journal().find(" op=GET:/sdk/service task=- outcome=ok"), std::string::npos) << standin.Journal();
   EXPECT_NE(standin.Journal().find(" op=GET:/sdk/service task=- outcome=404"), std::string::npos) << standin.Journal();

   // The content without about, hand-written, still read by the client; the
   // managers switched off stay out of it too.
   Client client(Client::Tls(standin.port));
   EXPECT_EQ(standin.Control("no-about on"), "ok");
   EXPECT_EQ(standin.Control("manager-off perfManager"), "ok");
   // The project's reader refuses the answer for its missing field, having
   // read the fields before it (wire_check.py reads the rest).
   std::string refusal;
   // Caught by hand, because FaultOf() knows only faults the host sent. Here the host answers
   // without one, and it is the reader on this side that gives up.
   try {
      client.Instance()->RetrieveContent();
   } catch (const Lattix::Exception& failure) {
      refusal = failure.what();
   }
   EXPECT_NE(refusal.find("Required property about is missing"), std::string::npos) << refusal;
   EXPECT_EQ(standin.Control("count RetrieveServiceContent"), "ok 1");
   EXPECT_NE(standin.Journal().find(" op=RetrieveServiceContent task=- outcome=ok_no-about"), std::string::npos)
      << standin.Journal();
   EXPECT_EQ(standin.Control("no-about off"), "ok");
   ASSERT_NE(client.Instance()->RetrieveContent()->GetAbout(), nullptr);

   struct Bad {
      const char* command;
      const char* answer;
   };
   const Bad bad[] = {
      {"no-about maybe", "error expected on or off"},
      {"negotiation sometimes", "error expected answer, fail or absent"},
      {"host-connect-fault PowerOnVM_Task", "error expected OPERATION on|off"},
      {"vm-device 99 VirtualDisk 1", "error no VM 99"},
      {"vm-device 1 NoSuchDevice 1", "error no device type NoSuchDevice"},
      {"vm-ft 1", "error expected MOID ROLE [PATH|PATH...]"},
   };
   for (const Bad& c : bad) {
      EXPECT_EQ(standin.Control(c.command), c.answer) << c.command;
   }
}

TEST_F(KelpdStandinTest, VersionSelectorAnswersFailsOrIsAbsent)
{
   StandinProcess standin(base_.Path(), "h1", volumes_, {});
   ASSERT_TRUE(standin.ready);
   int32_t zeb = Plexo::NamespaceMap::GetInstance()->GetNamespaceIndex("zeb");
   Ref<Lattix::Http::ConnectionSpec> spec = Client::Tls(standin.port);
   // Lives outside the lambda, because the lambda returns the fault name and needs a second way to
   // report its outcome.
   bool selected = false;
   auto exchange = [&] {
      Ref<Lattix::Http::UserAgent> agent = Lattix::Http::CreateUserAgent(spec.Get());
      Ref<Lattix::Service::Logger> logger = Lattix::Service::GetDefaultLogger()->CreateChild("kelpdTest");
      Plexo::ServiceConnection connection(new Plexo::ServiceUserAgent("/sdk", agent.Get()), logger.Get(), zeb);
      // Cleared before each exchange: one that throws never reaches the assignment below and would
      // otherwise show the result of the round before.
      selected = false;
      return FaultOf([&] {
         Plexo::VersionResult result = Plexo::ExchangeVersions(connection);
         selected = result.state == Plexo::VersionState::Selected && !result.version.IsNull() &&
                    result.version->GetNamespaceIndex() == zeb;
      });
   };
   struct Case {
      const char* mode;
      const char* fault;
      bool selected;
   };
   // The mode "answer" comes first and last, so that the table also shows the selector working
   // again after it failed and was absent.
   const Case cases[] = {
      {"answer", "none", true},
      {"fail", "pandl.fault.SystemError", false},
      {"absent", "pandl.fault.ManagedObjectNotFound", false},
      {"answer", "none", true},
   };
   int asked = 0;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.mode);
      EXPECT_EQ(standin.Control(std::string("negotiation ") + c.mode), "ok");
      EXPECT_EQ(exchange(), c.fault);
      EXPECT_EQ(selected, c.selected);
      ++asked;
   }
   // Each exchange reached the stand-in, before any login.
   EXPECT_NE(standin.Journal().find(" moId=infra-pandl-ns0 "), std::string::npos) << standin.Journal();
   EXPECT_EQ(standin.Control("count SelectCommonVersions"), "ok " + std::to_string(asked));
}

TEST_F(KelpdStandinTest, HostConnectFaultForTheNamedOperation)
{
   StandinProcess standin(base_.Path(), "h1", volumes_, {"--vm", "[ds1] vm1/vm1.cfg", "--task-delay", "50"});
   ASSERT_TRUE(standin.ready);
   Client client(Client::Tls(standin.port));
   client.LoginWithTicket();
   auto vm = client.Get<Zeb::VirtualMachineStub>(Zeb::VirtualMachine::GetStaticType(), "1");
   auto folder = client.Get<Zeb::FolderStub>(Zeb::Folder::GetStaticType(), "ha-folder-vm");
   // The switch goes by the operation's name and may be on for several at once; turning it off for
   // one of them later leaves the other two on.
   EXPECT_EQ(standin.Control("host-connect-fault PowerOnVM_Task on"), "ok");
   EXPECT_EQ(standin.Control("host-connect-fault RetrieveInternalContent on"), "ok");
   EXPECT_EQ(standin.Control("host-connect-fault RegisterVM_Task on"), "ok");

   // A task call answers a task that ends in it; a plain call that does not
   // declare it gets it as the framework sends any undeclared fault.
   EXPECT_EQ(FaultOf([&] { client.Instance()->RetrieveInternalContent(); }), "pandl.fault.SystemError");
   // The call is kept as a function and made only inside the loop, so each task starts just before
   // it is waited for, under the trace of its own case.
   struct Case {
      const char* what;
      std::function<Ref<Plexo::MoRef>()> call;
   };
   const Case cases[] = {
      {"power-on", [&] { return PowerOn(vm.Get()); }},
      {"register", [&] {
          return CallTask(folder.Get(), Zeb::Folder::GetStaticType(), "RegisterVM_Task",
                          {Plexo::BoxValue(std::string("[ds1] vm2/vm2.cfg")), Ref<Plexo::Any>(), Plexo::BoxValue(false),
                           Ref<Plexo::Any>(), Ref<Plexo::Any>()});
       }},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      Ref<Zeb::TaskInfo> info = WaitForTask(client, c.call().Get());
      ASSERT_NE(info, nullptr);
      EXPECT_EQ(info->GetState(), Zeb::TaskInfo::State::error);
      ASSERT_NE(info->GetError(), nullptr);
      EXPECT_EQ(info->GetError()->GetType()->GetName(), "zeb.fault.HostConnectFault");
   }
   // Nothing was done: the VM is off and its file unlocked.
   EXPECT_EQ(vm->GetRuntime()->GetPowerState(), Zeb::VirtualMachine::PowerState::poweredOff);
   // The lock is checked along with the state: a power-on that took the lock before failing would
   // leave the file blocked for other hosts.
   EXPECT_FALSE(HeldElsewhere("vm1/vm1.cfg"));
   EXPECT_EQ(standin.Control("host-connect-fault PowerOnVM_Task off"), "ok");
   Ref<Zeb::TaskInfo> on = WaitForTask(client, PowerOn(vm.Get()).Get());
   ASSERT_NE(on, nullptr);
   EXPECT_EQ(on->GetState(), Zeb::TaskInfo::State::success);
   // The journal names the fault the switch asked for, although the client was told SystemError:
   // the change happens on the way out, after the outcome was recorded.
   EXPECT_NE(standin.Journal().find(" op=RetrieveInternalContent task=- outcome=zeb.fault.HostConnectFault"),
             std::string::npos);
}

TEST_F(KelpdStandinTest, DevicesAndFaultToleranceAreEachVmsOwn)
{
   StandinProcess standin(base_.Path(), "h1", volumes_,
                          {"--vm", "[ds1] vm1/vm1.cfg", "--vm", "[ds1] vm2/vm2.cfg"});
   ASSERT_TRUE(standin.ready);
   Client client(Client::Tls(standin.port));
   client.LoginWithTicket();
   // The command takes the VM, the device type, its key and an optional file. Keys are unique
   // within one VM, so a second 2000 is refused for VM 1.
   EXPECT_EQ(standin.Control("vm-device 1 VirtualDisk 2000 [ds1] vm1/vm1.disk"), "ok");
   EXPECT_EQ(standin.Control("vm-device 1 VirtualNVDIMMController 27000"), "ok");
   EXPECT_EQ(standin.Control("vm-device 1 VirtualDisk 2000"), "error VM 1 has a device 2000");
   EXPECT_EQ(standin.Control("vm-device 2 VirtualNVDIMM 28000 /ulmo/volumes/ds1/vm2/vm2.nvdimm"), "ok");
   EXPECT_EQ(standin.Control("vm-ft 1 1 [ds1] vm1/vm1.cfg"), "ok");
   // The paths contain blanks, so they are separated by a bar: the text after the role is split
   // into two paths here.
   EXPECT_EQ(standin.Control("vm-ft 2 2 [ds1] vm1/vm1.cfg|[ds1] vm2/vm2.cfg"), "ok");

   auto config = [&](const char* moId) {
      // Fetches the configuration anew at each call. The checks after vm-devices-clear depend on
      // it, for an object fetched earlier keeps the devices it was read with.
      return client.Get<Zeb::VirtualMachineStub>(Zeb::VirtualMachine::GetStaticType(), moId)->GetConfig();
   };
   Ref<Zeb::Vm::ConfigInfo> one = config("1");
   Ref<Zeb::Vm::ConfigInfo> two = config("2");
   ASSERT_NE(one->GetHardware()->GetDevice(), nullptr);
   ASSERT_EQ(one->GetHardware()->GetDevice()->GetLength(), 2);
   // disk and backing point into the configuration held by one, so that reference has to stay
   // alive while they are used.
   auto* disk = dynamic_cast<Zeb::Vm::Device::VirtualDisk*>(one->GetHardware()->GetDevice()->GetAt(0));
   ASSERT_NE(disk, nullptr);
   EXPECT_EQ(disk->GetKey(), 2000);
   auto* backing = dynamic_cast<Zeb::Vm::Device::VirtualDevice::FileBackingInfo*>(disk->GetBacking());
   ASSERT_NE(backing, nullptr);
   EXPECT_EQ(backing->GetFileName(), "[ds1] vm1/vm1.disk");
   ASSERT_EQ(two->GetHardware()->GetDevice()->GetLength(), 1);
   EXPECT_NE(dynamic_cast<Zeb::Vm::Device::VirtualNVDIMM*>(two->GetHardware()->GetDevice()->GetAt(0)), nullptr);

   ASSERT_NE(one->GetFtInfo(), nullptr);
   EXPECT_EQ(one->GetFtInfo()->GetRole(), 1);
   ASSERT_NE(two->GetFtInfo(), nullptr);
   EXPECT_EQ(two->GetFtInfo()->GetRole(), 2);
   ASSERT_EQ(two->GetFtInfo()->GetConfigPaths()->GetLength(), 2);
   EXPECT_EQ(two->GetFtInfo()->GetConfigPaths()->GetAt(1), "[ds1] vm2/vm2.cfg");
   EXPECT_EQ(one->GetFtInfo()->GetConfigPaths()->GetAt(0), "[ds1] vm1/vm1.cfg");
   EXPECT_EQ(standin.Control("vm-devices-clear 1"), "ok");
   // Clearing leaves an empty list and not a missing one, so the length can be asked for; VM 2
   // keeps its device.
   EXPECT_EQ(config("1")->GetHardware()->GetDevice()->GetLength(), 0);
   EXPECT_EQ(config("2")->GetHardware()->GetDevice()->GetLength(), 1);

   // The configuration summary names the VM's file.
   Ref<Zeb::Vm::Summary> summary =
      client.Get<Zeb::VirtualMachineStub>(Zeb::VirtualMachine::GetStaticType(), "2")->GetSummary();
   ASSERT_NE(summary->GetConfig(), nullptr);
   EXPECT_EQ(summary->GetConfig()->GetVmPathName(), "[ds1] vm2/vm2.cfg");
}

} // namespace

namespace {

using Zeb::Vm::MetadataManager;

Ref<MetadataManager::VmMetadataOwner> Owner(const std::string& name)
{
   Ref<MetadataManager::VmMetadataOwner> owner(MetadataManager::VmMetadataOwner::Create());
   owner->SetName(name);
   return owner;
}

// Every entry gets the same operation, so updates and removals take separate calls. The order of
// the entries is kept, and the results are compared in that order.
Ref<Plexo::DataArray<MetadataManager::VmMetadataInput>> Inputs(
   const std::vector<std::pair<std::string, std::string>>& entries, const std::string& operation)
{
   Ref<Plexo::DataArray<MetadataManager::VmMetadataInput>> inputs(
      Plexo::DataArray<MetadataManager::VmMetadataInput>::Create());
   for (const auto& entry : entries) {
      Ref<MetadataManager::VmMetadata> metadata(MetadataManager::VmMetadata::Create());
      metadata->SetVmId(entry.first);
      metadata->SetMetadata(entry.second);
      Ref<MetadataManager::VmMetadataInput> input(MetadataManager::VmMetadataInput::Create());
      input->SetOperation(operation);
      input->SetVmMetadata(metadata.Get());
      inputs->Append(input.Get());
   }
   return inputs;
}

// "key=text" of each result, "key!fault" for a failed one.
std::vector<std::string> Results(Plexo::DataArray<MetadataManager::VmMetadataResult>* results)
{
   // Keeps three outcomes apart: a text, a result without one, shown as "<unset>", and a failure
   // with its fault's name. Thus a result that has lost its text is not mistaken for one with an
   // empty text.
   std::vector<std::string> seen;
   for (int32_t i = 0; results != nullptr && i < results->GetLength(); ++i) {
      MetadataManager::VmMetadataResult* result = results->GetAt(i);
      std::string key = result->GetVmMetadata()->GetVmId();
      if (result->IsSetError()) {
         seen.push_back(key + "!" + result->GetError()->GetType()->GetName());
      } else {
         seen.push_back(key + "=" + (result->GetVmMetadata()->IsSetMetadata() ? result->GetVmMetadata()->GetMetadata()
                                                                              : std::string("<unset>")));
      }
   }
   return seen;
}

TEST_F(KelpdStandinTest, MetadataLivesOnTheDatastoreForEveryHost)
{
   std::filesystem::create_directories(volumes_ + "/ds2");
   StandinProcess first(base_.Path(), "h1", volumes_, {"--datastore", "ds1", "--datastore", "ds2"});
   StandinProcess second(base_.Path(), "h2", volumes_, {"--datastore", "ds1", "--datastore", "ds2"});
   ASSERT_TRUE(first.ready);
   ASSERT_TRUE(second.ready);
   Client one(Client::Tls(first.port));
   Client two(Client::Tls(second.port));
   one.LoginWithTicket();
   two.LoginWithTicket();
   auto manager = [](Client& client) {
      return client.Get<Zeb::Vm::MetadataManagerStub>(Zeb::Vm::MetadataManager::GetStaticType(), "vmMetadataManager");
   };
   auto datastore = [](const char* name) {
      // A datastore's id is "datastore-" and its name, the same form the inventory test sees in
      // its updates.
      return Plexo::MoRef::Create(Managed(Zeb::Datastore::GetStaticType()), std::string("datastore-") + name);
   };
   Ref<MetadataManager::VmMetadataOwner> ha = Owner("ComQuandrelPalisorHA");
   // The keys use the path as a host sees it, where /ulmo/volumes stands for the volumes directory
   // of the test. No file is made for vm3: a key only has to lie within a datastore of the host.
   const std::string vm1 = "[]/ulmo/volumes/ds1/vm1/vm1.cfg";
   const std::string vm2 = "[]/ulmo/volumes/ds1/vm2/vm2.cfg";
   const std::string vm3 = "[]/ulmo/volumes/ds2/vm3/vm3.cfg";

   // Updates, each answered; a key outside every datastore is refused alone.
   EXPECT_EQ(Results(manager(one)
                        ->UpdateMetadata(ha.Get(), Inputs({{vm1, "record-1"},
                                                           {vm2, "record-2"},
                                                           {vm3, "record-3"},
                                                           {"[]/elsewhere/vm.cfg", "x"},
                                                           {"[]/ulmo/volumes/ds1/../escape", "x"}},
                                                          "Update")
                                                     .Get())
                        .Get()),
             (std::vector<std::string>{vm1 + "=record-1", vm2 + "=record-2", vm3 + "=record-3",
                                       "[]/elsewhere/vm.cfg!pandl.fault.InvalidArgument",
                                       "[]/ulmo/volumes/ds1/../escape!pandl.fault.InvalidArgument"}));
   // The other host reads them, per datastore; a rewrite replaces the text.
   manager(two)->UpdateMetadata(ha.Get(), Inputs({{vm2, "record-2b"}}, "Update").Get());
   // The result is sorted before it is compared, so the test does not depend on the order in which
   // the host reads its records.
   std::vector<std::string> ds1 = Results(manager(one)->RetrieveAllMetadata(ha.Get(), datastore("ds1").Get()).Get());
   std::sort(ds1.begin(), ds1.end());
   EXPECT_EQ(ds1, (std::vector<std::string>{vm1 + "=record-1", vm2 + "=record-2b"}));
   EXPECT_EQ(Results(manager(two)->RetrieveAllMetadata(ha.Get(), datastore("ds2").Get()).Get()),
             (std::vector<std::string>{vm3 + "=record-3"}));

   // A remove goes once; the second finds nothing.
   EXPECT_EQ(Results(manager(two)->UpdateMetadata(ha.Get(), Inputs({{vm1, "record-1"}}, "Remove").Get()).Get()),
             (std::vector<std::string>{vm1 + "=<unset>"}));
   EXPECT_EQ(Results(manager(one)->UpdateMetadata(ha.Get(), Inputs({{vm1, ""}}, "Remove").Get()).Get()),
             (std::vector<std::string>{vm1 + "!zeb.fault.NotFound"}));
   EXPECT_EQ(Results(manager(one)->RetrieveAllMetadata(ha.Get(), datastore("ds1").Get()).Get()),
             (std::vector<std::string>{vm2 + "=record-2b"}));

   // Refused calls: another owner, an unknown datastore, an unknown operation.
   EXPECT_EQ(FaultOf([&] { manager(one)->RetrieveAllMetadata(Owner("other").Get(), datastore("ds1").Get()); }),
             "pandl.fault.InvalidArgument");
   EXPECT_EQ(FaultOf([&] { manager(one)->RetrieveAllMetadata(ha.Get(), datastore("ds9").Get()); }),
             "pandl.fault.ManagedObjectNotFound");
   EXPECT_EQ(Results(manager(one)->UpdateMetadata(ha.Get(), Inputs({{vm2, "x"}}, "Rename").Get()).Get()),
             (std::vector<std::string>{vm2 + "!pandl.fault.InvalidArgument"}));
   // Counts the calls this host received, not the entries in them: the first update, the repeated
   // removal and the unknown operation. The other host's two calls are in its own count.
   EXPECT_EQ(first.Control("count UpdateMetadata"), "ok 3");
}

TEST_F(KelpdStandinTest, FileAccessibilityPerPath)
{
   StandinProcess standin(base_.Path(), "h1", volumes_, {"--datastore", "ds1", "--datastore", "ds2"});
   ASSERT_TRUE(standin.ready);
   Client client(Client::Tls(standin.port));
   client.LoginWithTicket();
   // The file on ds2 really exists, so the refusal below can only come from the state of its
   // datastore.
   std::filesystem::create_directories(volumes_ + "/ds2/vm5");
   std::ofstream(volumes_ + "/ds2/vm5/vm5.cfg") << "config";
   EXPECT_EQ(standin.Control("datastore-inaccessible ds2"), "ok");
   auto system = client.Get<Zeb::Host::DatastoreSystemStub>(Zeb::Host::DatastoreSystem::GetStaticType(),
                                                            "datastoreSystem");
   struct Case {
      const char* path;
      bool accessible;
      const char* fault;
   };
   // The expected fault tells how far the check got: a path outside the known datastores is
   // InvalidDatastore, a known datastore that is down is InaccessibleDatastore, and only on one
   // that works is a file looked for. The path with ".." leads to an existing file and is refused
   // all the same.
   const Case cases[] = {
      {"/ulmo/volumes/ds1/vm1/vm1.cfg", true, "none"},
      {"[ds1] vm2/vm2.cfg", true, "none"},
      {"/ulmo/volumes/ds1/missing/missing.cfg", false, "zeb.fault.FileNotFound"},
      {"/ulmo/volumes/ds2/vm5/vm5.cfg", false, "zeb.fault.InaccessibleDatastore"},
      {"/ulmo/volumes/ds9/vm1/vm1.cfg", false, "zeb.fault.InvalidDatastore"},
      {"/ulmo/volumes/ds1/../ds1/vm1/vm1.cfg", false, "zeb.fault.InvalidDatastore"},
      {"vm1.cfg", false, "zeb.fault.InvalidDatastore"},
   };
   Ref<Plexo::Array<std::string>> paths(Plexo::Array<std::string>::Create());
   for (const Case& c : cases) {
      paths->Append(c.path);
   }
   Ref<Plexo::DataArray<Zeb::Host::DatastoreSystem::VmFileAccessibilityResult>> results =
      system->CheckVmFileAccessibility(paths.Get());
   ASSERT_NE(results, nullptr);
   // One result for each path, in the order asked, which is what lets the loop compare by index.
   ASSERT_EQ(results->GetLength(), static_cast<int32_t>(std::size(cases)));
   for (size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(cases[i].path);
      auto* result = results->GetAt(static_cast<int32_t>(i));
      EXPECT_EQ(result->GetVmId(), cases[i].path);
      EXPECT_EQ(result->GetAccessible(), cases[i].accessible);
      EXPECT_EQ(result->IsSetError() ? result->GetError()->GetType()->GetName() : std::string("none"), cases[i].fault);
   }
}

} // namespace

namespace {

TEST(KelpdStandinWire, TheOperationIsTheFirstElementInTheBody)
{
   struct Case {
      const char* body;
      const char* operation;
   };
   // The texts are searched and not parsed as a whole: a body that breaks off after the
   // operation's opening tag still gives its name, and "<a/b>" gives what stands before the slash.
   // The operation becomes part of a capture's file name, so an element like "../../etc" must come
   // out as "unknown".
   const Case cases[] = {
      {"<soapenv:Envelope><soapenv:Body><Login xmlns=\"urn:zeb25\"><_this/></Login></soapenv:Body></soapenv:Envelope>",
       "Login"},
      {"<Envelope><Body>\n  <RetrieveServiceContent/></Body></Envelope>", "RetrieveServiceContent"},
      {"<e:Envelope><e:Header><h:NotTheBody>x</h:NotTheBody></e:Header><e:Body><!-- c --><z:PowerOnVM_Task "
       "xmlns:z=\"urn:zeb25\"/></e:Body></e:Envelope>",
       "PowerOnVM_Task"},
      {"<e:Envelope><e:Body xmlns:e=\"x\"><WaitForUpdatesEx>", "WaitForUpdatesEx"},
      {"<e:Envelope><e:Body/></e:Envelope>", "unknown"},
      {"<e:Envelope><e:Body></e:Body></e:Envelope>", "unknown"},
      {"<e:Envelope><e:Body><../../etc></e:Body></e:Envelope>", "unknown"},
      {"<e:Envelope><e:Body><a/b></e:Body></e:Envelope>", "a"},
      {"not xml at all", "unknown"},
      {"", "unknown"},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(KelpdStandin::OperationOf(c.body), c.operation) << c.body;
   }
   // These two lines use the first two entries of the table by index, so those must keep their
   // places. The second declares no namespace, which gives an empty string.
   EXPECT_EQ(KelpdStandin::OperationNamespaceOf(cases[0].body), "urn:zeb25");
   EXPECT_EQ(KelpdStandin::OperationNamespaceOf(cases[1].body), "");
}

TEST(KelpdStandinWire, ACaptureIsWrittenWholeUnderItsNumber)
{
   OvoTest::TempDir directory;
   ASSERT_TRUE(KelpdStandin::WriteCapture(directory.Path(), 7, "Login", "<body/>"));
   // Six digits are the least width and not the most: a longer number is written in full. An empty
   // body still makes a file.
   ASSERT_TRUE(KelpdStandin::WriteCapture(directory.Path(), 1234567, "Logout", ""));
   EXPECT_EQ(CaptureFiles(directory.Path()), (std::vector<std::string>{"000007-Login.xml", "1234567-Logout.xml"}));
   EXPECT_EQ(OvoTest::TempDir::Read(directory.Path() + "/000007-Login.xml"), "<body/>");
   // The directory is not created on demand; the write reports failure instead. The count below
   // stays at two and would include a temporary file left behind, since every name in the
   // directory is listed.
   EXPECT_FALSE(KelpdStandin::WriteCapture(directory.Path() + "/missing", 8, "Login", "x"));
   EXPECT_EQ(CaptureFiles(directory.Path()).size(), 2u);
}

} // namespace

namespace {

// These variables carry the settings from the test below into the second process, which runs this
// same program and takes no arguments of its own for them.
constexpr const char* kLeftStateVariable = "OVO_TEST_LEFT_STATE";
constexpr const char* kLeftJournalVariable = "OVO_TEST_LEFT_JOURNAL";
// The stand-in's further arguments, one a line.
constexpr const char* kLeftArgumentsVariable = "OVO_TEST_LEFT_ARGUMENTS";

// The test process of the case below, this program again: it starts a
// stand-in and ends without stopping it (as an abort does); 0 once the
// stand-in was ready.
TEST(KelpdStandinLeft, DISABLED_StartsAStandinAndEnds)
{
   // The DISABLED_ prefix keeps this case out of an ordinary run, and the test below starts it by
   // name. Run without the variables, it ends at the check that follows.
   const char* state = getenv(kLeftStateVariable);
   const char* journal = getenv(kLeftJournalVariable);
   const char* lines = getenv(kLeftArgumentsVariable);
   ASSERT_TRUE(state != nullptr && journal != nullptr && lines != nullptr);
   std::vector<std::string> arguments;
   // Splitting by lines lets an argument contain blanks, though not a newline.
   std::istringstream text(lines);
   for (std::string line; std::getline(text, line);) {
      arguments.push_back(line);
   }
   KelpdTest::StandinChild* left = new KelpdTest::StandinChild(KELPD_STANDIN_PROGRAM, state, journal, arguments);
   _exit(left->ready ? 0 : 1);
}

TEST_F(KelpdStandinTest, AStandinDiesWithTheProcessThatStartedIt)
{
   std::string certs = base_.Path() + "/certs";
   std::filesystem::create_directories(certs);
   SslTest::WriteHostFiles(certs, "server");
   std::string state = base_.Path() + "/left-state";
   std::string journal = base_.Path() + "/left-journal";
   std::string arguments = "--cert-dir\n" + certs + "\n--volumes\n" + volumes_ + "\n--port\n" +
                           std::to_string(FreePort()) + "\n";
   pid_t tester = OvoTest::ThisProgramRunning("KelpdStandinLeft.DISABLED_StartsAStandinAndEnds")
                     .Set(kLeftStateVariable, state)
                     .Set(kLeftJournalVariable, journal)
                     .Set(kLeftArgumentsVariable, arguments)
                     .Start();
   ASSERT_GT(tester, 0);
   int status = 0;
   ASSERT_EQ(waitpid(tester, &status, 0), tester);
   ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the stand-in never became ready";
   // Its control socket stays as a file, with nobody behind it.
   auto answer = [&] {
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      struct sockaddr_un address;
      std::memset(&address, 0, sizeof address);
      address.sun_family = AF_UNIX;
      // The address was zeroed and at most one byte less than its size is copied, so the path
      // always ends in a zero byte.
      std::strncpy(address.sun_path, (state + "/control").c_str(), sizeof address.sun_path - 1);
      bool connected = connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0;
      close(fd);
      return connected;
   };
   EXPECT_TRUE(Eventually([&] { return !answer(); }));
   // The file must still exist, or the refused connection would only prove that the path was gone
   // and not that the process behind it had ended.
   EXPECT_TRUE(std::filesystem::exists(state + "/control"));
}

} // namespace
