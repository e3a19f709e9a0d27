#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/TaskUtil.h"
#include "common/YoxActivationLRO.h"
#include "common/YoxCommon.h"
#include "common/YoxLRO.h"
#include "common/YoxLroList.h"
#include "common/YoxMoBase.h"
#include "common/YoxMutex.h"
#include "common/YoxPlexo.h"
#include "common/YoxPlexoAdapterServer.h"
#include "common/YoxPlexoTrace.h"
#include "common/YoxSoapAdapters.h"
#include "common/YoxTask.h"
#include "lattix/http/ConnectionPool.h"
#include "lattix/http/ConnectionSpec.h"
#include "lattix/http/CookieStore.h"
#include "lattix/http/LayeredHttpConnectionPool.h"
#include "lattix/http/UserAgent.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Ref.h"
#include "lattix/main/Session.h"
#include "lattix/system/RWLockGuard.h"
#include "plexo/rpc/Activation.h"
#include "tests/lattix/main/SessionTestObjects.h"
#include "plexo/rpc/RequestContext.h"
#include "plexo/rpc/ScopedContextValue.h"
#include "plexo/rpc/client/ServiceConnection.h"
#include "plexo/rpc/client/ServiceUserAgent.h"
#include "plexo/schema/CommonTestSchema.h"
#include "plexo/schema/Pandl/yox.profiler.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/soap/Adapter.h"
#include "plexo/soap/SoapStubAdapter.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/NamespaceMap.h"
#include "plexo/typeSystem/Primitive.h"
#include "plexo/typeSystem/TypeMap.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/FreePort.h"
#include "tests/support/LroWorkers.h"
#include "tests/support/SoapTestChannel.h"

// The agent's API as the shared library serves it, for the tests: the test
// package's served types, an adapter server that makes activation operations
// as the agent's does, the SOAP adapter on a free loopback port, and a client
// of the project's own SOAP stack.
namespace ServingTest {

using Lattix::Ref;

constexpr char kVersionName[] = "servetest.version.version1";
constexpr char kPackage[] = "servetest";
constexpr char kCounterId[] = "counter-1";
constexpr char kValveId[] = "valve-1";
constexpr char kCollectorId[] = "collector-1";
constexpr int64_t kCallTimeoutMicros = 60000000;

inline Plexo::ManagedObjectType* ManagedType(Plexo::Type* type)
{
   return Plexo::NarrowToType<Plexo::ManagedObjectType>(type);
}

inline Plexo::ManagedObjectType* CounterType()
{
   return ManagedType(ServeTest::GetCounterType());
}

inline Plexo::ManagedObjectType* ValveType()
{
   return ManagedType(ServeTest::GetValveType());
}

inline Plexo::ManagedMethod* CounterMethod(const std::string& name)
{
   Plexo::ManagedMethod* method = CounterType()->GetMethod(name);
   if (method == nullptr) {
      throw std::logic_error("no counter method " + name);
   }
   return method;
}

inline Ref<Plexo::MoRef> CounterRef(const std::string& id = kCounterId)
{
   return Plexo::MoRef::Create(CounterType(), id);
}

// Keys the served methods wait for until the test opens them.
class Gates {
public:
   // False when the key was not opened within the limit.
   bool Wait(const std::string& key, std::chrono::seconds limit = std::chrono::seconds(30))
   {
      std::unique_lock<std::mutex> hold(lock_);
      ++waiting_[key];
      changed_.notify_all();
      bool opened = changed_.wait_for(hold, limit, [&] { return open_.count(key) != 0; });
      --waiting_[key];
      return opened;
   }
   void Open(const std::string& key)
   {
      std::lock_guard<std::mutex> hold(lock_);
      open_.insert(key);
      changed_.notify_all();
   }
   // True once count callers wait at the key.
   bool WaitForWaiters(const std::string& key, int32_t count, std::chrono::seconds limit = std::chrono::seconds(30))
   {
      std::unique_lock<std::mutex> hold(lock_);
      return changed_.wait_for(hold, limit, [&] { return waiting_[key] >= count; });
   }

private:
   std::mutex lock_;
   std::condition_variable changed_;
   std::set<std::string> open_;
   std::map<std::string, int32_t> waiting_;
};

// An error of the virtual-machine root kind, recoverable.
class TestVmRootError : public VmRootError {
public:
   explicit TestVmRootError(const std::string& message) : message_(message) {}
   const std::string& GetMessage() const override { return message_; }
   const std::string& GetBacktraceText() const override { return backtrace_; }
   bool IsUnrecoverable() const override { return false; }

private:
   std::string message_;
   std::string backtrace_ = "(no backtrace)";
};

// An internal operation that is given a task of the kind asked for.
class KindLro : public YoxLRO {
public:
   explicit KindLro(int32_t taskKind)
      : YoxLRO("", true, "KindLRO", "", ScheduleKey("internal", "yox"), taskKind, false, nullptr, QUEUE_INTERNAL)
   {
   }
};

// What the served methods saw of the thread that ran them.
struct CallSeen {
   bool inOperation = false;
   bool onLroWorker = false;
   Ref<YoxLRO> operation;
   std::thread::id thread;
   std::string realUser;
   std::string userName;
   std::string sessionLogId;
   std::string logOpId;
   int32_t queueKind = -1;
   YoxLRO::ScheduleKey scheduleKey;
};

// The workers of the operation pool are marked, so that a served call knows
// whether it runs on one.
inline thread_local bool runningLroWorker = false;

// While set, every call to the counter signs its session in, as a login
// would: its log then carries the dumps of a caller with credentials.
inline std::atomic<bool>& SignInCallers()
{
   static std::atomic<bool> set{false};
   return set;
}

// The counter and its behaviour per method.
class ServedCounter : public ServeTest::Counter, public YoxMoMutexed {
public:
   explicit ServedCounter(const std::string& id = kCounterId, bool cacheValues = false)
      : YoxMoMutexed(id, 4, true, cacheValues)
   {
   }

   int32_t GetReading() override
   {
      Note();
      return reading.load();
   }
   int32_t Add(const std::string&, const std::string&, const std::string&, int32_t amount) override
   {
      Note();
      return amount + 1;
   }
   std::string Describe(const std::string& text) override
   {
      Note();
      return text;
   }
   std::string Secret() override { return "hidden-result"; }

   // Each kind of failure a body can end with.
   Plexo::Schema::OptionalValue<std::string> Fail(const std::string& kind,
                                                  const Plexo::Schema::OptionalValue<std::string>&,
                                                  const Plexo::Schema::OptionalValue<std::string>&,
                                                  const Plexo::Schema::OptionalValue<std::string>&,
                                                  const Plexo::Schema::OptionalValue<std::string>&) override
   {
      Note();
      if (kind == "declared") {
         Ref<ServeTest::Fault::Refused> fault(ServeTest::Fault::Refused::Create());
         fault->SetCode(3);
         fault->Throw();
      }
      if (kind == "typeMismatch") {
         throw Lattix::TypeMismatchException("mismatched reading");
      }
      if (kind == "framework") {
         throw Lattix::IOException("disk gone");
      }
      if (kind == "standard") {
         throw std::runtime_error("standard trouble");
      }
      if (kind == "vmRoot") {
         throw TestVmRootError("vm root trouble");
      }
      if (kind == "methodNotFound") {
         Ref<Plexo::Fault::MethodNotFound> fault(Plexo::Fault::MethodNotFound::Create());
         fault->SetMethod("missing");
         fault->Throw();
      }
      Plexo::Schema::OptionalValue<std::string> none;
      return none;
   }

   // A task method: waits for the test, then succeeds with its result or fails.
   void Run(const std::string& outcome) override
   {
      Note();
      ranBeforeAnswer = !runGate.Wait(outcome);
      if (outcome == "fail") {
         Ref<ServeTest::Fault::Refused> fault(ServeTest::Fault::Refused::Create());
         fault->SetCode(9);
         fault->Throw();
      }
      CompleteOperation("ran " + outcome);
   }

   Plexo::Schema::OptionalValue<std::string> Hold(const std::string& key) override
   {
      Note();
      runGate.Wait(key);
      Plexo::Schema::OptionalValue<std::string> answer;
      answer.value = key;
      answer.set = true;
      return answer;
   }

   void HoldTask(const std::string& key) override
   {
      Note();
      runGate.Wait(key);
      CompleteOperation(key);
   }

   std::string WhoAmI() override
   {
      Note();
      std::lock_guard<std::mutex> hold(seenLock);
      return seen.realUser + "|" + seen.userName;
   }

   std::string MakeTask() override
   {
      Note();
      Ref<KindLro> lro(new KindLro(YoxTask::KIND_SESSION));
      return lro->GetTask()->GetKey();
   }

   CallSeen Seen()
   {
      std::lock_guard<std::mutex> hold(seenLock);
      return seen;
   }

   Gates runGate;
   std::atomic<bool> ranBeforeAnswer{false};
   // What the "reading" getter answers; changed without recording a change.
   std::atomic<int32_t> reading{7};

protected:
   ~ServedCounter() override = default;

private:
   void Note()
   {
      Plexo::Activation* call = Plexo::GetCurrentSession();
      if (SignInCallers().load() && call != nullptr && call->GetSession() != nullptr) {
         call->GetSession()->SetAuthData(new OvoTest::TestAuthData(nullptr, "tester"));
      }
      CallSeen now;
      now.operation = YoxLRO::GetCurrent();
      now.inOperation = now.operation.Get() != nullptr;
      now.onLroWorker = runningLroWorker;
      now.thread = std::this_thread::get_id();
      now.logOpId = Lattix::Service::GetLogContextValue("opID");
      Ref<Plexo::RequestContext> context = Plexo::GetRequestContext();
      if (context.Get() != nullptr) {
         Ref<Plexo::Any> value;
         context->GetValue("realUser", value);
         auto* text = dynamic_cast<Plexo::Primitive<std::string>*>(value.Get());
         now.realUser = text != nullptr ? text->GetValue() : std::string("<none>");
      }
      if (now.operation.Get() != nullptr) {
         now.userName = now.operation->GetUserName();
         now.queueKind = now.operation->GetQueueKind();
         now.scheduleKey = now.operation->GetScheduleKey();
      }
      Plexo::Activation* served = Plexo::GetCurrentSession();
      if (served != nullptr && served->GetSession() != nullptr) {
         now.sessionLogId = Lattix::GetSessionLogId(served->GetSession()->GetKey());
      }
      std::lock_guard<std::mutex> hold(seenLock);
      seen = now;
   }

   // A task method's body completes its operation (and so its task) itself.
   void CompleteOperation(const std::string& result)
   {
      YoxLRO* lro = YoxLRO::GetCurrent();
      YoxMutex::ScopedLock hold(lro->GetLock());
      lro->SetResult(Plexo::BoxValue<std::string>(result).Get());
   }

   std::mutex seenLock;
   CallSeen seen;
};

class ServedValve : public ServeTest::Valve, public YoxMoMutexed {
public:
   explicit ServedValve(const std::string& id = kValveId) : YoxMoMutexed(id, 4, true, false) {}
   void Open() override {}

protected:
   ~ServedValve() override = default;
};

// A property collector of the test's own: its calls note where they ran.
class ServedCollector : public Plexo::Core::PropertyCollector, public YoxMoMutexed {
public:
   explicit ServedCollector(const std::string& id = kCollectorId) : YoxMoMutexed(id, 4, true, false) {}

   Ref<Plexo::Core::PropertyCollector::UpdateSet> CheckForUpdates(
      const Plexo::Schema::OptionalValue<std::string>&) override
   {
      std::lock_guard<std::mutex> hold(lock);
      ++calls;
      inOperation = YoxLRO::HasCurrent();
      onWorker = runningLroWorker;
      thread = std::this_thread::get_id();
      return nullptr;
   }

   Ref<Plexo::DataArray<Plexo::MoRef>> GetFilter() override { Refuse(); }
   Ref<Plexo::MoRef> CreateFilter(Plexo::Core::PropertyCollector::FilterSpec*, bool) override { Refuse(); }
   Ref<Plexo::DataArray<Plexo::Core::PropertyCollector::ObjectContent>> RetrieveContents(
      Plexo::DataArray<Plexo::Core::PropertyCollector::FilterSpec>*) override
   {
      Refuse();
   }
   Ref<Plexo::Core::PropertyCollector::UpdateSet> WaitForUpdates(const Plexo::Schema::OptionalValue<std::string>&) override
   {
      Refuse();
   }
   void CancelWaitForUpdates() override { Refuse(); }
   Ref<Plexo::Core::PropertyCollector::UpdateSet> WaitForUpdatesEx(const Plexo::Schema::OptionalValue<std::string>&,
                                                                   Plexo::Core::PropertyCollector::WaitOptions*) override
   {
      Refuse();
   }
   Ref<Plexo::Core::PropertyCollector::RetrieveResult> RetrievePropertiesEx(
      Plexo::DataArray<Plexo::Core::PropertyCollector::FilterSpec>*,
      Plexo::Core::PropertyCollector::RetrieveOptions*) override
   {
      Refuse();
   }
   Ref<Plexo::Core::PropertyCollector::RetrieveResult> ContinueRetrievePropertiesEx(const std::string&) override
   {
      Refuse();
   }
   void CancelRetrievePropertiesEx(const std::string&) override { Refuse(); }
   Ref<Plexo::MoRef> CreatePropertyCollector() override { Refuse(); }
   void Destroy() override { Refuse(); }

   std::mutex lock;
   int32_t calls = 0;
   bool inOperation = false;
   bool onWorker = false;
   std::thread::id thread;

protected:
   ~ServedCollector() override = default;

private:
   [[noreturn]] static void Refuse()
   {
      Ref<Plexo::Fault::NotSupported> fault(Plexo::Fault::NotSupported::Create());
      fault->Throw();
   }
};

// The activation operation as the agent's adapter server makes it.
class TestActivationLRO : public YoxActivationLRO {
public:
   TestActivationLRO(const std::string& name, const std::string& opId, Plexo::Activation* request, int32_t taskKind,
                     int32_t queueKind, const std::string& activationName, const std::string& userName,
                     Plexo::AdapterServer* server, Plexo::AdapterServer::Step continuation, bool flag)
      : YoxActivationLRO("", true, name, opId, request, taskKind, false, queueKind, activationName, userName),
        server_(server),
        continuation_(continuation),
        flag_(flag)
   {
   }

protected:
   // The dispatcher's continuation for the call, with the operation current.
   void Run() override
   {
      Ref<Plexo::Activation> request = GetActivation();
      server_->RunSteps(continuation_, request.Get(), flag_);
   }

private:
   Ref<Plexo::AdapterServer> server_;
   Plexo::AdapterServer::Step continuation_;
   bool flag_;
};

// The task kind of a method's operation: none for a plain method, a system
// task for a task method unless its flag says session.
inline int32_t TaskKindFor(Plexo::ManagedMethod* method)
{
   if (!method->IsTask()) {
      return YoxLRO::TASK_NONE;
   }
   bool flag = true;
   if (TaskUtil::GetMethodFlag(method->GetDeclaringType(), method->GetName(), flag) && !flag) {
      return YoxLRO::TASK_SESSION;
   }
   return YoxLRO::TASK_SYSTEM;
}

class TestAdapterServer : public YoxPlexo::AdapterServer {
public:
   Ref<YoxActivationLRO> CreateActivationLRO(Step continuation, Plexo::Activation* request, bool flag) override
   {
      Plexo::ManagedMethod* method = request->GetMethod();
      const std::string typeName = method->GetDeclaringType()->GetName();
      const std::string key = typeName + "::" + method->GetName();
      int32_t queue = YoxLRO::QUEUE_SHORT_RUNNING;
      TaskUtil::GetMethodValue(key, queue);
      std::string opId = Lattix::Service::GetLogContextValue("opID");
      EXPECT_FALSE(opId.empty());
      // Under the call's session, as a session task needs it.
      Plexo::SetCurrentSession(request);
      Ref<YoxActivationLRO> lro(new TestActivationLRO(method->GetWsdlName(), opId, request, TaskKindFor(method), queue,
                                                      key, YoxPlexo::GetSessionUserName(request->GetSession()),
                                                      this, continuation, flag));
      Plexo::SetCurrentSession(nullptr);
      ++made;
      return lro;
   }

   std::atomic<int32_t> made{0};

protected:
   ~TestAdapterServer() override = default;
};

inline void MarkedLroWorker()
{
   runningLroWorker = true;
   OvoTest::LroWorker();
   runningLroWorker = false;
}

// True once the condition holds, looked at each millisecond for at most the limit.
template <class Condition>
bool WaitUntil(Condition condition, std::chrono::seconds limit = std::chrono::seconds(30))
{
   auto deadline = std::chrono::steady_clock::now() + limit;
   while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) {
         return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   return true;
}

// A port of 127.0.0.1 that was free a moment ago, outside the range the
// kernel hands to parallel tests' listeners.
inline int32_t FreeLoopbackPort()
{
   return OvoTest::FreePort();
}

// True when a TCP connection to the address and port is accepted.
inline bool Connects(const char* host, int32_t port)
{
   int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   sockaddr_in address{};
   address.sin_family = AF_INET;
   address.sin_port = htons(static_cast<uint16_t>(port));
   inet_pton(AF_INET, host, &address.sin_addr);
   bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
   ::close(fd);
   return connected;
}

// The outcome of a call made without waiting for it.
struct PendingCall {
   std::mutex lock;
   std::condition_variable changed;
   bool done = false;
   Ref<Plexo::MethodFault> fault;
   Ref<Plexo::Any> result;
   std::string failure;

   bool Wait(std::chrono::seconds limit = std::chrono::seconds(30))
   {
      std::unique_lock<std::mutex> hold(lock);
      return changed.wait_for(hold, limit, [this] { return done; });
   }
   // The fault's type name, "none" without a fault.
   std::string FaultType()
   {
      std::lock_guard<std::mutex> hold(lock);
      return fault ? fault->GetType()->GetName() : std::string("none");
   }
};

// The project's SOAP client for the test package's version: a user agent to
// the port and a SOAP stub adapter over it; one session cookie for all calls.
class Client {
public:
   explicit Client(int32_t port, const char* versionName = kVersionName)
      : channel_(OvoTest::SoapTestChannel::LoopbackSpec(port).Get(), ChannelOptions(versionName))
   {
   }

   Plexo::SoapStubAdapter* Adapter() const { return channel_.Adapter(); }

   Ref<ServeTest::CounterStub> Counter(const std::string& id = kCounterId)
   {
      return Ref<ServeTest::CounterStub>(new ServeTest::CounterStub(CounterRef(id).Get(), Adapter(), nullptr));
   }
   Ref<Zeb::TaskStub> Task(Plexo::MoRef* task)
   {
      return Ref<Zeb::TaskStub>(new Zeb::TaskStub(task, Adapter(), nullptr));
   }
   // The call goes out; its answer arrives on a pool thread.
   std::shared_ptr<PendingCall> CallAsync(const std::string& method, const Plexo::MethodArguments& arguments,
                                          const std::string& id = kCounterId)
   {
      auto pending = std::make_shared<PendingCall>();
      Ref<Lattix::System::ScheduledItem> item;
      Adapter()->InvokeAsync(
         CounterRef(id).Get(), CounterMethod(method), arguments, nullptr,
         [pending](Lattix::System::ScheduledItem*, const Lattix::Exception* failure, Plexo::Any* result) {
            std::lock_guard<std::mutex> hold(pending->lock);
            auto* faulted = dynamic_cast<const Plexo::MethodFault::Exception*>(failure);
            if (faulted != nullptr) {
               pending->fault = faulted->GetFault();
            } else if (failure != nullptr) {
               pending->failure = failure->what();
            }
            pending->result = result;
            pending->done = true;
            pending->changed.notify_all();
         },
         item);
      return pending;
   }
   // A task method called by its "_Task" name: the task's reference.
   Ref<Plexo::MoRef> CallAsTask(const std::string& method, const Plexo::MethodArguments& arguments,
                                const std::string& id = kCounterId)
   {
      Ref<Plexo::Any> result;
      Adapter()->InvokeAsTask(CounterRef(id).Get(), CounterMethod(method), arguments, nullptr, result);
      return Ref<Plexo::MoRef>(dynamic_cast<Plexo::MoRef*>(result.Get()));
   }

private:
   static OvoTest::SoapTestChannel::Options ChannelOptions(const char* versionName)
   {
      OvoTest::SoapTestChannel::Options options;
      options.loggerName = "servingTestClient";
      options.version = OvoTest::FindApiVersion(versionName);
      options.callTimeoutMicros = kCallTimeoutMicros;
      options.connections = 16;
      return options;
   }

   OvoTest::SoapTestChannel channel_;
};

// The type of the fault a call raised with its text; "none" without one.
template <class Call>
std::string FaultOf(Call call, std::string* text = nullptr)
{
   try {
      call();
   } catch (const Plexo::MethodFault::Exception& exception) {
      if (text != nullptr) {
         *text = exception.GetMessage();
      }
      return exception.GetFault()->GetType()->GetName();
   }
   return "none";
}

inline std::string SystemErrorReason(Plexo::MethodFault* fault)
{
   auto* error = dynamic_cast<Plexo::Fault::SystemError*>(fault);
   return error != nullptr ? error->GetReason() : std::string("<no SystemError>");
}

// The raised fault itself, or null.
template <class Call>
Ref<Plexo::MethodFault> RaisedFault(Call call)
{
   try {
      call();
   } catch (const Plexo::MethodFault::Exception& exception) {
      return Ref<Plexo::MethodFault>(exception.GetFault());
   }
   return Ref<Plexo::MethodFault>();
}

inline size_t Occurrences(const std::string& text, const std::string& part)
{
   size_t count = 0;
   for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
      ++count;
   }
   return count;
}

// Every adapter the tests start counts here (the adapters' loggers are numbered
// by their start in the process).
inline std::atomic<int32_t> adaptersStarted{0};

// Unregisters a served object as its owner does, under its write lock.
inline void Unregister(YoxMoMutexed* object)
{
   Lattix::System::WriteLockGuard hold(object);
   YoxPlexo::UnregisterManagedObject(object);
}

// The served side for a test: the operation layer with the settings, the
// adapter server installed, the counter, valve and collector registered, and
// the SOAP adapter on a free loopback port; all taken down again.
class Server {
public:
   explicit Server(const std::string& settings = "",
                   const YoxLroList::LroThreadUseDescriptor& descriptor = YoxLroList::LroThreadUseDescriptor())
   {
      OvoTest::StartTaskModule();
      OvoTest::CommonTestApp::Get().Rewrite(settings);
      YoxLroList::Init(descriptor);
      YoxLRO::ReadTaskTimeouts();
      YoxLroList::SetWorkerEntry(&MarkedLroWorker);
      server_ = new TestAdapterServer;
      YoxPlexo::Init(server_.Get());
      counter = new ServedCounter;
      valve = new ServedValve;
      collector = new ServedCollector;
      YoxPlexo::RegisterManagedObjectById(counter.Get());
      YoxPlexo::RegisterManagedObjectById(valve.Get());
      YoxPlexo::RegisterManagedObjectById(collector.Get());
      port = FreeLoopbackPort();
      int32_t index = Plexo::NamespaceMap::GetInstance()->GetNamespaceIndex(kPackage);
      YoxPlexo::StartAgentSoapAdapters(port, -1, "", "", [index](Plexo::Soap::Adapter* adapter) {
         adapter->AddNamespace(index, nullptr);
         adapters.push_back(Ref<Plexo::Soap::Adapter>(adapter));
         ++adaptersStarted;
      });
   }
   ~Server()
   {
      EXPECT_TRUE(OvoTest::WaitForLroWorkersIdle());
      YoxPlexo::StopSoapAdapters();
      adapters.clear();
      for (YoxMoMutexed* object : {static_cast<YoxMoMutexed*>(counter.Get()), static_cast<YoxMoMutexed*>(valve.Get()),
                                   static_cast<YoxMoMutexed*>(collector.Get())}) {
         if (object->GetRegistrationState() == YoxMoBase::REGISTERED) {
            Unregister(object);
         }
      }
      YoxLroList::SetWorkerEntry(&OvoTest::LroWorker);
   }
   Server(const Server&) = delete;
   Server& operator=(const Server&) = delete;

   TestAdapterServer* AdapterServer() const { return server_.Get(); }

   int32_t port = 0;
   Ref<ServedCounter> counter;
   Ref<ServedValve> valve;
   Ref<ServedCollector> collector;
   static inline std::vector<Ref<Plexo::Soap::Adapter>> adapters;

private:
   Ref<TestAdapterServer> server_;
};

} // namespace ServingTest
