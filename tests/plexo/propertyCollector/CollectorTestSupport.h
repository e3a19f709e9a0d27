/*
 * Gives the collector tests a serving adapter server with an application, machines to serve, and a
 * client that makes collector calls on the test's own thread. A test serves machines, builds a
 * filter spec over them and calls the collector through a session client. The outcome lands in a
 * waiting response, at once or later from another thread, and small functions turn the update set
 * into sorted text to compare. Serving has to be set up before machines are added, since they are
 * registered with the process's resolver. Further helpers hold a property read at a chosen moment
 * or capture log text and counters.
 */
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "lattix/main/App.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Ref.h"
#include "lattix/main/LogOutput.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Session.h"
#include "lattix/main/StringWriter.h"
#include "lattix/main/Writer.h"
#include "plexo/propertyCollector/PropertyCollectorImpl.h"
#include "plexo/propertyCollector/PropertyCollectorSingleton.h"
#include "plexo/rpc/Activation.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/schema/PlexoCoreSchema/pandl.fault.h"
#include "plexo/typeSystem/Primitive.h"
#include "tests/lattix/main/AppTestSupport.h"
#include "tests/plexo/propertyCollector/ProviderTestSupport.h"
#include "tests/plexo/propertyCollector/graph/GraphTestSupport.h"
#include "tests/support/TempDir.h"

// Served "providertest" machines registered with the process's adapter
// server, for the contents retriever and the collector.
namespace CollectorTest {

using Lattix::Ref;
using ObjectContent = Plexo::Core::PropertyCollector::ObjectContent;
using ProviderTest::Support::ServedMachine;

constexpr char kMachineType[] = "providertest.Machine";

// The type system, the application and the resolver; once per process.
inline ProviderTest::Support::TestAdapterServer* EnsureServing()
{
   // Stands outside the once block because its result is what the caller gets back; the flag
   // guards only the start of the application.
   ProviderTest::Support::TestAdapterServer* server = ProviderTest::Support::EnsureServing();
   static std::once_flag once;
   std::call_once(once, [] {
      // The application with a pool of 4 workers; the configuration the
      // collector reads stays the type system's test configuration.
      if (Lattix::Service::IsAppInitialized()) {
         // An application started elsewhere keeps its own settings, so the pool of 4 workers holds
         // only when the start below succeeds.
         return;
      }
      // Static, so the directory with the configuration and the log files outlives this call; the
      // running application goes on using it.
      static OvoTest::TempDir directory;
      std::string path = OvoTest::WriteAppConfig(
         directory.Path(), OvoTest::FileLogSettings(directory.Path()) +
                              "<lattix><threadPool><minThreads>4</minThreads><maxThreads>4</maxThreads>"
                              "</threadPool></lattix>");
      try {
         // An exception leaving the lambda would make call_once run it again at the next call, so
         // a Lattix exception is absorbed and the attempt counts as done.
         OvoTest::StartTestApp(path);
      } catch (const Lattix::Exception&) {
         // Another suite of the program made it.
      }
   });
   return server;
}

// Machines served under their ids while the set lives.
class Machines {
public:
   ~Machines()
   {
      // Goes through Withdraw, so a machine that the test has already withdrawn is not
      // unregistered a second time.
      for (const Ref<ServedMachine>& machine : machines_) {
         Withdraw(machine.Get());
      }
   }

   ServedMachine* Serve(const std::string& id, const std::string& name = "")
   {
      return Add(Ref<ServedMachine>(new ServedMachine(id)), name);
   }
   // Takes derived machines, such as a gated one, and returns them with their own type. The set
   // keeps a reference, so the pointer stays good while the set lives, even after a withdrawal.
   template <class Machine>
   Machine* Add(Ref<Machine> machine, const std::string& name = "")
   {
      const std::string& id = machine->GetObjectId();
      // Set before registration, while the resolver cannot yet lead anyone to the machine. One
      // added as m1 without a name is called m1.
      machine->name = name.empty() ? id : name;
      // Registered before it is listed: if this throws, the destructor does not try to unregister
      // a machine that was not taken.
      Plexo::GetManagedObjectResolver()->RegisterObject(machine.Get());
      machines_.push_back(Ref<ServedMachine>(machine.Get()));
      return machine.Get();
   }
   void Withdraw(ServedMachine* machine)
   {
      // insert reports true only for the first withdrawal of a pointer. Raw pointers are enough
      // here because machines_ holds its references until the set dies, so a later machine cannot
      // get the address of an earlier one.
      if (withdrawn_.insert(machine).second) {
         Plexo::GetManagedObjectResolver()->UnregisterObject(machine);
      }
   }

private:
   std::vector<Ref<ServedMachine>> machines_;
   std::set<ServedMachine*> withdrawn_;
};

// Needs no served machine, so a test can also refer to an id that is withdrawn or was never
// served.
inline Ref<Plexo::MoRef> MachineRef(const std::string& id)
{
   return Plexo::MoRef::Create(ProviderTest::Support::MachineType(), id);
}

// The ids of the contents, in order.
inline std::vector<std::string> Ids(const Plexo::DataArray<ObjectContent>* contents)
{
   std::vector<std::string> ids;
   // A null array gives an empty list. Duplicates are kept, so an object reported twice shows up
   // twice.
   for (int32_t i = 0; contents != nullptr && i < contents->GetLength(); ++i) {
      ids.push_back(contents->GetAt(i)->GetObj()->GetId());
   }
   return ids;
}

// The property names of a content, in order.
inline std::vector<std::string> PropertyNames(const ObjectContent& content)
{
   std::vector<std::string> names;
   for (int32_t i = 0; content.IsSetPropSet() && i < content.GetPropSet()->GetLength(); ++i) {
      names.push_back(content.GetPropSet()->GetAt(i)->GetName());
   }
   return names;
}

// Where a call's answer goes; it may come later, from another thread.
class WaitingResponse : public Plexo::ActivationResponse, public Lattix::ObjectImpl {
public:
   // The value is stored before the count goes up, both under the lock, so a thread that Wait lets
   // through finds the result in place. A null value counts as an answer too.
   void SetResult(Plexo::Any* value) override
   {
      std::lock_guard<std::mutex> guard(mutex_);
      result_ = value;
      Answer();
   }
   // Kept beside the result, not in place of it: a call that gets both shows both, and Answers
   // then gives 2.
   void SetFault(Plexo::MethodFault* value) override
   {
      std::lock_guard<std::mutex> guard(mutex_);
      fault_ = value;
      Answer();
   }
   // False when no answer came within the limit.
   bool Wait(std::chrono::milliseconds limit = std::chrono::milliseconds(2000))
   {
      std::unique_lock<std::mutex> hold(mutex_);
      // The predicate looks at the count, so an answer that came before the wait is not missed and
      // a spurious wakeup does not end it.
      return changed_.wait_for(hold, limit, [this] { return answers_ > 0; });
   }
   bool Answered()
   {
      std::lock_guard<std::mutex> guard(mutex_);
      return answers_ > 0;
   }
   int32_t Answers()
   {
      std::lock_guard<std::mutex> guard(mutex_);
      return answers_;
   }
   Ref<Plexo::Any> Result()
   {
      std::lock_guard<std::mutex> guard(mutex_);
      return result_;
   }
   // The fault's type name, "none" without one.
   std::string FaultType()
   {
      std::lock_guard<std::mutex> guard(mutex_);
      return fault_ ? fault_->GetType()->GetName() : std::string("none");
   }
   Ref<Plexo::MethodFault> Fault()
   {
      std::lock_guard<std::mutex> guard(mutex_);
      return fault_;
   }
   // The "opID" of the answering thread's log context.
   std::string OpIdOfAnswer()
   {
      std::lock_guard<std::mutex> guard(mutex_);
      return opIdOfAnswer_;
   }

private:
   // Needs mutex_ held, as SetResult and SetFault do. It runs on the answering thread, which is
   // why the log context is read here: read in OpIdOfAnswer, it would be the asking thread's.
   void Answer()
   {
      opIdOfAnswer_ = Lattix::Service::GetLogContextValue("opID");
      ++answers_;
      changed_.notify_all();
   }

   std::mutex mutex_;
   std::condition_variable changed_;
   Ref<Plexo::Any> result_;
   Ref<Plexo::MethodFault> fault_;
   std::string opIdOfAnswer_;
   int32_t answers_ = 0;
};

using UpdateSet = Plexo::Core::PropertyCollector::UpdateSet;
using WaitOptions = Plexo::Core::PropertyCollector::WaitOptions;
using Plexo::PropertyCollectorInt::PropertyCollectorImpl;
using Plexo::PropertyCollectorInt::PropertyCollectorSingleton;

// The fault type a call raised, "none" when it raised none.
template <class Call>
std::string FaultOf(Call call, Ref<Plexo::MethodFault>* raised = nullptr)
{
   try {
      // Only method faults become text; another exception passes through to the test.
      call();
   } catch (const Plexo::MethodFault::Exception& exception) {
      // The reference keeps the fault alive after the exception is gone. When the call raises
      // nothing, the caller's reference keeps what it held.
      if (raised != nullptr) {
         *raised = exception.GetFault();
      }
      return exception.GetFault()->GetType()->GetName();
   }
   return "none";
}

inline std::string InvalidPropertyOf(Plexo::MethodFault* fault)
{
   // The cast gives null for a null fault as well as for another type, so both yield the marker
   // text.
   auto* invalid = dynamic_cast<Plexo::Fault::InvalidArgument*>(fault);
   return invalid != nullptr ? invalid->GetInvalidProperty() : std::string("<not InvalidArgument>");
}

// A client session whose calls are served on the calling thread, as the
// adapter server serves them.
class SessionClient {
public:
   explicit SessionClient(Plexo::Core::PropertyCollector* collector) : collector_(collector)
   {
      // Gives each client of the process its own session key: the first ends in 1, the next in 2.
      // Atomic, so clients can be made on several threads.
      static std::atomic<int32_t> next{0};
      Lattix::CreateSession("collector-test-session-" + std::to_string(++next), -1, session_);
   }

   Lattix::Session* Session() const { return session_.Get(); }
   Plexo::Core::PropertyCollector* Collector() const { return collector_.Get(); }
   // Later calls go to the new collector within the same session. Call and Direct dereference it
   // at once, so it must not be null by then.
   void SetCollector(Plexo::Core::PropertyCollector* collector) { collector_ = collector; }

   // Runs the body as a call of this session; the response answers a
   // deferred call later.
   Ref<WaitingResponse> Call(const std::function<Ref<Plexo::Any>(Plexo::Core::PropertyCollector&)>& body)
   {
      Ref<WaitingResponse> response(new WaitingResponse());
      Ref<Plexo::Activation> activation(new Plexo::Activation(collector_->GetMoRef().Get(), nullptr,
                                                              Plexo::MethodArguments(), session_.Get(), nullptr,
                                                              response.Get(),
                                                              ProviderTest::Support::ProviderVersion("2.0")));
      // Binds the activation, and with it the session, to this thread while the body runs; the
      // binding ends when the call returns.
      Plexo::CurrentSessionScope scope(activation.Get());
      try {
         Ref<Plexo::Any> result = body(*collector_);
         // Answering a deferred call here would count as an answer with no value; its real one
         // comes later through the same response. Otherwise the result, even a null one, is
         // delivered before Call returns.
         if (!activation->IsResponseDeferred()) {
            response->SetResult(result.Get());
         }
      } catch (const Plexo::MethodFault::Exception& exception) {
         response->SetFault(exception.GetFault());
      }
      return response;
   }
   // A direct call on this session's thread binding, its result returned.
   template <class Body>
   auto Direct(Body body) -> decltype(body(*static_cast<Plexo::Core::PropertyCollector*>(nullptr)))
   {
      // Unlike in Call, nothing here catches a fault, so it reaches the caller and a direct call
      // can be wrapped in FaultOf. The response only completes the activation and is not handed
      // out.
      Ref<WaitingResponse> response(new WaitingResponse());
      Ref<Plexo::Activation> activation(new Plexo::Activation(collector_->GetMoRef().Get(), nullptr,
                                                              Plexo::MethodArguments(), session_.Get(), nullptr,
                                                              response.Get(),
                                                              ProviderTest::Support::ProviderVersion("2.0")));
      Plexo::CurrentSessionScope scope(activation.Get());
      return body(*collector_);
   }

   // -2 means the option is not given and stays unset, which leaves 0 and -1 free as values to
   // send. With a maxWait of 0 alone, the wait seconds are set to 0 and the update limit is not
   // set.
   Ref<WaitingResponse> Wait(const std::string& version, int32_t maxWait = -2, int32_t maxUpdates = -2)
   {
      return Call([&](Plexo::Core::PropertyCollector& collector) -> Ref<Plexo::Any> {
         Plexo::Schema::OptionalValue<std::string> text{version, true};
         Ref<WaitOptions> options(WaitOptions::Create());
         if (maxWait != -2) {
            options->SetMaxWaitSeconds(maxWait);
         }
         if (maxUpdates != -2) {
            options->SetMaxObjectUpdates(maxUpdates);
         }
         return Ref<Plexo::Any>(collector.WaitForUpdatesEx(text, options.Get()).Get());
      });
   }
   Ref<WaitingResponse> Check(const std::string& version)
   {
      return Call([&](Plexo::Core::PropertyCollector& collector) -> Ref<Plexo::Any> {
         Plexo::Schema::OptionalValue<std::string> text{version, true};
         return Ref<Plexo::Any>(collector.CheckForUpdates(text).Get());
      });
   }
   // Uses the form without options, so the request carries no time limit; a test bounds its own
   // patience with the response's Wait.
   Ref<WaitingResponse> WaitForever(const std::string& version)
   {
      return Call([&](Plexo::Core::PropertyCollector& collector) -> Ref<Plexo::Any> {
         Plexo::Schema::OptionalValue<std::string> text{version, true};
         return Ref<Plexo::Any>(collector.WaitForUpdates(text).Get());
      });
   }
   // Goes through Direct, so a fault over the spec is thrown at the test instead of landing in a
   // response.
   Ref<Plexo::MoRef> CreateFilter(Plexo::Core::PropertyCollector::FilterSpec* spec, bool partial = false)
   {
      return Direct([&](Plexo::Core::PropertyCollector& collector) { return collector.CreateFilter(spec, partial); });
   }

private:
   Ref<Plexo::Core::PropertyCollector> collector_;
   Ref<Lattix::Session> session_;
};

// The update set of an answer, null when it answered nothing.
inline UpdateSet* SetOf(WaitingResponse& response)
{
   // The pointer is borrowed: the response's own reference keeps the set alive, so it is good only
   // while the response lives and gets no further result. An answer of another type gives null as
   // well.
   return dynamic_cast<UpdateSet*>(response.Result().Get());
}

// "kind:id" of every object update of the set, filter by filter.
inline std::vector<std::string> Updates(const UpdateSet* set)
{
   // An object m1 entering with its name reads enter:m1(name). Several changes are joined by
   // commas in the order of the change set, and an update without a change set has empty brackets.
   std::vector<std::string> text;
   for (int32_t f = 0; set != nullptr && f < set->GetFilterSet()->GetLength(); ++f) {
      auto* objects = set->GetFilterSet()->GetAt(f)->GetObjectSet();
      for (int32_t i = 0; objects != nullptr && i < objects->GetLength(); ++i) {
         auto* update = objects->GetAt(i);
         using Kind = Plexo::Core::PropertyCollector::ObjectUpdate::Kind;
         const char* kind = update->GetKind() == Kind::enter   ? "enter"
                            : update->GetKind() == Kind::leave ? "leave"
                                                               : "modify";
         std::string changes;
         for (int32_t c = 0; update->IsSetChangeSet() && c < update->GetChangeSet()->GetLength(); ++c) {
            changes += (c == 0 ? "" : ",") + update->GetChangeSet()->GetAt(c)->GetName();
         }
         text.push_back(std::string(kind) + ":" + update->GetObj()->GetId() + "(" + changes + ")");
      }
   }
   // Sorted as text, so the result does not depend on the order of filters or objects; a test
   // about that order cannot use this function.
   std::sort(text.begin(), text.end());
   return text;
}

// "id=value" of every name the set carries, in order.
inline std::vector<std::string> Names(const UpdateSet* set)
{
   std::vector<std::string> names;
   for (int32_t f = 0; set != nullptr && f < set->GetFilterSet()->GetLength(); ++f) {
      auto* objects = set->GetFilterSet()->GetAt(f)->GetObjectSet();
      for (int32_t i = 0; objects != nullptr && i < objects->GetLength(); ++i) {
         auto* update = objects->GetAt(i);
         for (int32_t c = 0; update->IsSetChangeSet() && c < update->GetChangeSet()->GetLength(); ++c) {
            // A value that is absent or no string shows as ?, so a change of another property
            // still leaves an entry. A machine m1 renamed to a gives m1=a.
            auto* value = dynamic_cast<Plexo::Primitive<std::string>*>(update->GetChangeSet()->GetAt(c)->GetVal());
            names.push_back(update->GetObj()->GetId() + "=" + (value != nullptr ? value->GetValue() : "?"));
         }
      }
   }
   std::sort(names.begin(), names.end());
   return names;
}

// Sets the machine's name under its write lock and records it.
inline void Rename(ServedMachine* machine, const std::string& name)
{
   machine->Change([&](ServedMachine& m) { m.name = name; }, {{Plexo::PROPERTY_CHANGE_ASSIGN, "name"}});
}

// The filter spec of the machines' names.
inline Ref<Plexo::Core::PropertyCollector::FilterSpec> NamesOf(std::initializer_list<const char*> ids)
{
   Ref<Plexo::Core::PropertyCollector::FilterSpec> filter(
      GraphTestSupport::Filter({GraphTestSupport::Properties(kMachineType, {"name"})}, {}));
   for (const char* id : ids) {
      filter->GetObjectSet()->Append(GraphTestSupport::Start(MachineRef(id).Get()).Get());
   }
   return filter;
}

// The collector the session's calls reach through the singleton.
inline Ref<Plexo::PropertyCollectorInt::PropertyCollectorSingleton> MakeSingleton()
{
   Ref<PropertyCollectorSingleton> singleton;
   Plexo::PropertyCollectorInt::CreatePropertyCollectorSingleton("propertyCollector", Plexo::GetManagedObjectResolver(),
                                                                 singleton);
   return singleton;
}

// Collects what the default logger writes while it lives, once the
// application runs.
class AppLog {
public:
   // text_ is declared before writer_ and members are built in that order, so the writer gets a
   // finished string writer.
   AppLog() : text_(Lattix::CreateStringWriter()), writer_(Lattix::Service::CreateFileLogWriter(text_, 7))
   {
      Output()->AddWriter(kName, writer_);
   }
   ~AppLog()
   {
      Lattix::Ref<Lattix::Service::LogWriter> removed;
      // Removal goes by name, and the name is a constant, so keep only one of these alive at a
      // time.
      Output()->RemoveWriter(kName, removed);
   }
   // A copy's destructor would remove the writer that the first object still relies on.
   AppLog(const AppLog&) = delete;
   AppLog& operator=(const AppLog&) = delete;

   std::string Text()
   {
      // The text is copied under the writer's lock, so a record being written by another thread is
      // not read halfway.
      writer_->Lock();
      std::string text = text_->GetString();
      writer_->Unlock();
      return text;
   }

private:
   static constexpr const char* kName = "collector-test-capture";

   static Lattix::Ref<Lattix::Service::LogOutput> Output()
   {
      return Lattix::Service::GetDefaultLoggerAtAnyStage()->GetOutput();
   }

   Lattix::Ref<Lattix::StringWriter> text_;
   Lattix::Ref<Lattix::Service::LogWriter> writer_;
};

// Keeps the counters it is given by their names.
class CounterBuilder : public Lattix::PerfCounter::LwStatsBuilder {
public:
   void PushName(const std::string& name) override { names_.push_back(name); }
   void PushName(const std::string& key, const std::string& value) override { names_.push_back(key + "=" + value); }
   // Takes off one entry, whether it was pushed as a plain name or as key and value. Each pop
   // needs an earlier push; popping an empty vector is undefined.
   void PopName() override { names_.pop_back(); }
   void PushScope() override {}
   void PopScope() override {}
   std::string GetCurrentPath() override
   {
      // Ends with a slash so that AddCounter can append the name directly: with pc and id=3
      // pushed, the counter calls is kept under pc/id=3/calls.
      std::string path;
      for (const std::string& name : names_) {
         path += name + "/";
      }
      return path;
   }
   Lattix::PerfCounter::LwAccumulator* GetAccumulator(const std::string&, int64_t,
                                                     const Lattix::PerfCounter::FactoryBase&) override
   {
      return nullptr;
   }
   // The same full path given again replaces the earlier value; nothing is summed.
   void AddCounter(const std::string& name, int64_t value) override { counters[GetCurrentPath() + name] = value; }
   Lattix::PerfCounter::LwAccumulator* MergeAccumulator(const std::string&, const Lattix::PerfCounter::LwAccumulator&,
                                                       const Lattix::PerfCounter::FactoryBase&) override
   {
      return nullptr;
   }

   std::map<std::string, int64_t> counters;

private:
   std::vector<std::string> names_;
};

// A served machine whose name getter waits at a gate while the gate is shut.
class GatedMachine : public ServedMachine {
public:
   explicit GatedMachine(const std::string& id) : ServedMachine(id) {}

   std::string GetName() override
   {
      std::unique_lock<std::mutex> hold(gateMutex_);
      // Counted and announced before the wait, so WaitForReader can see a blocked reader. With the
      // gate open the lock is not released between the two counts, so a reader passing through is
      // not seen as waiting.
      ++waiting_;
      gateChanged_.notify_all();
      gateChanged_.wait(hold, [this] { return open_; });
      --waiting_;
      // Dropped before the real getter runs, so a slow getter holds up neither Open nor other
      // readers.
      hold.unlock();
      return ServedMachine::GetName();
   }
   void Shut()
   {
      // Holds back later readers only; one already past the gate goes on.
      std::lock_guard<std::mutex> hold(gateMutex_);
      open_ = false;
   }
   void Open()
   {
      // A test that shut the gate has to open it before it waits for the reading thread to finish.
      std::lock_guard<std::mutex> hold(gateMutex_);
      open_ = true;
      gateChanged_.notify_all();
   }
   // True once a reader waits at the shut gate.
   bool WaitForReader(std::chrono::milliseconds limit = std::chrono::milliseconds(2000))
   {
      std::unique_lock<std::mutex> hold(gateMutex_);
      // After Open a reader still counts until it has woken, so ask while the gate is shut.
      return gateChanged_.wait_for(hold, limit, [this] { return waiting_ > 0; });
   }

private:
   std::mutex gateMutex_;
   std::condition_variable gateChanged_;
   // Open at first, so the machine can be served and read normally until a test shuts it.
   bool open_ = true;
   int32_t waiting_ = 0;
};

} // namespace CollectorTest
