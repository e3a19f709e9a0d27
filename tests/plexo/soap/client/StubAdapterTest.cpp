/*
 * Runs a real adapter over HTTP against a scripted peer. The first segment of an endpoint's path
 * is a tag by which the test finds its requests and pings; the rest picks the status, the reply
 * file and at times a mode, as in /slow/200/ConfigureResult.xml/held. Call() and CallAsync() make
 * the same call and turn its end into text, the rendered record or the exception's type and
 * message. What the result cannot show is read from the peer's records, the log and the adapter's
 * upkeep state. A held reply waits for Release(), so the state can be examined while calls are
 * pending.
 */
#include "plexo/soap/SoapStubAdapter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lattix/http/ConnectionPool.h"
#include "lattix/http/ConnectionSpec.h"
#include "lattix/http/Cookie.h"
#include "lattix/http/CookieStore.h"
#include "lattix/http/LayeredHttpConnectionPool.h"
#include "lattix/http/UserAgent.h"
#include "lattix/asio/ThreadPool.h"
#include "lattix/main/App.h"
#include "lattix/main/Exception.h"
#include "lattix/posix/Time.h"
#include "lattix/system/NativeMutex.h"
#include "lattix/system/SystemFactory.h"
#include "plexo/misc/ValueText.h"
#include "plexo/rpc/AuthnInfo.h"
#include "plexo/rpc/RequestContext.h"
#include "plexo/rpc/client/ServiceConnection.h"
#include "plexo/rpc/client/ServiceUserAgent.h"
#include "plexo/soap/Adapter.h"
#include "plexo/soap/SoapStubAdapterImpl.h"
#include "plexo/typeSystem/NamespaceMap.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/Primitive.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "tests/lattix/http/HttpTestSupport.h"
#include "tests/lattix/xml/security/XmlSecurityTestSupport.h"
#include "tests/plexo/soap/BindingTestSupport.h"
#include "tests/plexo/soap/SoapServerTestSupport.h"
#include "tests/plexo/soap/client/SoapClientTestSupport.h"
#include "tests/plexo/soap/client/SoapPeer.h"
#include "tests/plexo/typeSystem/TypeOpsTestTypes.h"
#include "tests/support/InstalledTracer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEvent.h"

// The SOAP stub adapter against the Python peer: calls, time-outs, cancel,
// reset, and the service-state pings that release callers of a dead service.

namespace {

using Lattix::Ref;
using Plexo::Any;
using Plexo::MethodArguments;
using Plexo::Soap::SoapStubAdapterImpl;
using SoapClientTest::Outcome;
using SoapClientTest::SoapPeer;
using Timeout = std::optional<int64_t>;

// Adapter times are in microseconds, so 200 * MS is 200000, a fifth of a second.
const int64_t MS = 1000;
const char ANSWERED[] = "ConfigureResult.xml";
const char CANCELED[] = "Lattix::CanceledException: Operation was canceled";
const char INVALID_STATE[] = "Lattix::InvalidStateException: Invalid state";

Plexo::ManagedObjectType* MachineType()
{
   return Plexo::NarrowToType<Plexo::ManagedObjectType>(BindTest::GetMachineType());
}

Plexo::ManagedMethod* Configure() { return MachineType()->GetMethod("configure"); }

// This id comes back as the entity tag of the traced calls.
Ref<Plexo::MoRef> Machine() { return Plexo::MoRef::Create(MachineType(), "m-1"); }

Plexo::Version* V1() { return BindingTest::VersionNamed("bindtest.version.version1"); }

// Builds a new record and array on each use, so calls in flight at the same time share no
// argument. Arguments go by position, and the last two are passed as null.
MethodArguments ConfigureArguments()
{
   Ref<BindTest::Record> record(BindTest::Record::Create());
   record->SetText("r");
   return {Plexo::BoxValue<std::string>("box"), Ref<Any>(Plexo::Array<int32_t>::FromList({3, 4})),
           Ref<Any>(record.Get()), nullptr, nullptr};
}

// The peer's ConfigureResult.xml as "text numbers owner".
std::string Render(Any* value)
{
   auto* record = dynamic_cast<BindTest::Record*>(value);
   if (record == nullptr) {
      return value == nullptr ? "none" : value->ToString();
   }
   std::string text = record->GetText();
   for (int32_t index = 0; record->GetNumbers() != nullptr && index < record->GetNumbers()->GetLength(); ++index) {
      text += " " + std::to_string(record->GetNumbers()->GetAt(index));
   }
   if (record->GetOwner() != nullptr) {
      text += " " + record->GetOwner()->GetId();
   }
   return text;
}

const char DONE[] = "done 1 -2 m-2";

// What one asynchronous call's completion saw. The completion holds the
// record itself: a call still pending when its case ends (an assertion
// failed and returned) writes to a record that lives on.
class AsyncOutcome {
public:
   // Filled in under the lock by the thread that runs the completion, which raises completed last.
   // The tests read the thread fields only after waiting for completed; the text may be asked for
   // earlier and so goes through Text().
   struct Record {
      OvoTest::TestEvent completed;
      std::mutex lock;
      std::string text;
      bool onPoolThread = false;
      std::thread::id thread;
      // Kept to compare addresses with the item the caller was given. It holds no reference, so it
      // must not be used to reach the item.
      Lattix::System::ScheduledItem* item = nullptr;
   };

   AsyncOutcome()
      : record(std::make_shared<Record>()),
        completed(record->completed),
        onPoolThread(record->onPoolThread),
        thread(record->thread),
        item(record->item)
   {
   }
   // A copy would share the record, and two calls started through the two objects would then
   // overwrite each other's outcome.
   AsyncOutcome(const AsyncOutcome&) = delete;
   AsyncOutcome& operator=(const AsyncOutcome&) = delete;

   // Returns a copy made under the lock, as a failure message may ask for the text while the
   // completion is still writing it.
   std::string Text()
   {
      std::lock_guard<std::mutex> guard(record->lock);
      return record->text;
   }

   // Declared before the references because members are initialised in order of declaration and
   // the references bind to fields of this record.
   const std::shared_ptr<Record> record;
   OvoTest::TestEvent& completed;
   bool& onPoolThread;
   std::thread::id& thread;
   Lattix::System::ScheduledItem*& item;
};

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A cookie store that cannot be read.
class UnreadableCookieStore : public Lattix::Http::CookieStore, public Lattix::ObjectImpl {
public:
   // Storing a cookie is accepted and has no effect; only reading fails.
   void AddCookie(Lattix::Http::Cookie*) override {}
   bool GetCookie(const std::string&, Ref<Lattix::Http::Cookie>&) override { throw Failure(); }
   void GetCookies(Lattix::Http::CookieList&) override { throw Failure(); }
   std::string GetCookieHeader() override { throw Failure(); }

private:
   // The ping test looks for this message in the log, so that a failure from another cause is not
   // taken for this one.
   static Lattix::IOException Failure() { return Lattix::IOException("cookie store unreadable"); }
};

// The inner agent unchanged, except that the cookie store it shows (which
// pings read) cannot be read: every ping fails to start.
class AgentWithUnreadableCookies : public Lattix::Http::UserAgent, public Lattix::ObjectImpl {
public:
   explicit AgentWithUnreadableCookies(Lattix::Http::UserAgent* inner)
      : inner_(inner), cookies_(new UnreadableCookieStore)
   {
   }

   void SendRequest(Lattix::Http::ClientRequest* request, Ref<Lattix::Http::ClientResponse>& out) override
   {
      inner_->SendRequest(request, out);
   }
   void AsyncSendRequest(Lattix::Http::ClientRequest* request, const Lattix::Http::SendCompletion& completion,
                         Ref<Lattix::Http::PendingRequestItem>& out) override
   {
      inner_->AsyncSendRequest(request, completion, out);
   }
   void WaitForResponse(Lattix::Http::PendingRequestItem* item, Ref<Lattix::Http::ClientResponse>& out) override
   {
      inner_->WaitForResponse(item, out);
   }
   void WaitForResponse(Lattix::Http::PendingRequestItem* item, int64_t timeoutMicros,
                        Ref<Lattix::Http::ClientResponse>& out) override
   {
      inner_->WaitForResponse(item, timeoutMicros, out);
   }
   void CloseIdleConnections() override { inner_->CloseIdleConnections(); }
   Lattix::Http::HttpConnectionPool* GetConnectionPool() override { return inner_->GetConnectionPool(); }
   Lattix::Http::ConnectionSpec* GetConnectionSpec() override { return inner_->GetConnectionSpec(); }
   // The one request for a part of the agent that is not passed on. Calls sent through the methods
   // above go to the inner agent, so they still reach the peer and can be pending when the ping
   // fails.
   Lattix::Http::CookieStore* GetCookieStore() override { return cookies_.Get(); }
   void GetLastBindingInfo(const std::type_info& type, Ref<Lattix::System::BindingInfo>& local,
                           Ref<Lattix::System::BindingInfo>& remote) override
   {
      inner_->GetLastBindingInfo(type, local, remote);
   }
   std::string ToString() const override { return "unreadable-cookies"; }

private:
   Ref<Lattix::Http::UserAgent> inner_;
   Ref<Lattix::Http::CookieStore> cookies_;
};

// The test framework builds a new fixture for each test, so the peer, pool, cookies and agent are
// not shared between tests. Within one test they are shared by its adapters, which is why rounds
// of a loop that look up requests or release them use different tags.
class SoapStubAdapterTest : public HttpTest::HttpServiceSuite {
protected:
   // Hides the base's static function of the same name, and the framework calls only this one, so
   // the base's set-up has to be called from here.
   static void SetUpTestSuite()
   {
      BindingTest::StartTypes();
      HttpServiceSuite::SetUpTestSuite();
   }

   void SetUp() override
   {
      HttpServiceSuite::SetUp();
      // A fatal failure in SetUp keeps the test body from running, so a peer that did not start
      // shows up here and not as a row of failed calls.
      ASSERT_TRUE(peer_.Started());
      TypeOpsTest::SetAppConfig("<ConfigRoot/>");
      logger_ = Lattix::Service::GetDefaultLogger()->CreateChild("stubAdapterTest");
      // Some tests wait for or count lines below error level, such as the verbose one about
      // disabled pings. A stricter level would drop them and leave those tests waiting.
      logger_->level = Lattix::Service::LOG_TRIVIA;
      Lattix::Http::CreateLayeredConnectionPool(8, 60000000, 8, pool_);
      Ref<Lattix::Http::ConnectionSpec> spec;
      Lattix::Http::CreateTCPConnectionSpec("127.0.0.1", peer_.Port(), false, {}, spec);
      Lattix::Http::CreateCookieStore("", cookies_);
      // Each adapter that is not given another agent uses this one, and with it the same cookie
      // store. A session cookie won by one adapter's call is therefore sent by the next adapter.
      agent_ = Lattix::Http::CreateUserAgentWithPool(spec.Get(), cookies_.Get(), pool_.Get());
   }

   void TearDown() override
   {
      // Reset cancels the adapters' timers, which hold them.
      for (const Ref<SoapStubAdapterImpl>& adapter : adapters_) {
         adapter->Reset();
      }
      adapters_.clear();
      pool_->CloseIdleConnections(nullptr);
      // Puts the empty configuration back, as the time-out test leaves its own settings in place
      // and other tests rely on the defaults.
      TypeOpsTest::SetAppConfig("<ConfigRoot/>");
      HttpServiceSuite::TearDown();
   }

   // A null inner agent means the fixture's agent. Without a version the connection serves only to
   // show that no adapter is made from it.
   Plexo::ServiceConnection Connection(const std::string& endpoint, bool withVersion = true,
                                       Lattix::Http::UserAgent* inner = nullptr)
   {
      Plexo::ServiceConnection connection(
         new Plexo::ServiceUserAgent(endpoint, inner != nullptr ? inner : agent_.Get()), logger_.Get(), -1);
      if (withVersion) {
         // The version is picked locally and not asked of the service, so no extra request shows
         // up among those the peer records.
         connection.SetVersionFrom(
            [](Plexo::ServiceConnection&) { return Plexo::VersionResult::MakeSelected(V1()); });
      }
      return connection;
   }

   // An empty time-out leaves the choice to the configuration; a given one is in microseconds, and
   // an interval of -1 turns pings off. Goes through the public factory, then narrows the result
   // to the implementation, whose upkeep state the tests read. The adapter is also kept for
   // TearDown() to reset. If creation throws, nothing is kept.
   Ref<SoapStubAdapterImpl> Adapter(const std::string& endpoint, Timeout blocking, Timeout interval,
                                    Timeout timeout, Lattix::Http::UserAgent* inner = nullptr)
   {
      Plexo::ServiceConnection connection = Connection(endpoint, true, inner);
      Ref<Plexo::SoapStubAdapter> made =
         Plexo::Soap::CreateSoapStubAdapter(connection, nullptr, blocking, interval, timeout);
      Ref<SoapStubAdapterImpl> adapter(dynamic_cast<SoapStubAdapterImpl*>(made.Get()));
      adapters_.push_back(adapter);
      return adapter;
   }

   // The call's rendered result, or what it threw.
   static std::string Call(SoapStubAdapterImpl* adapter, Plexo::RequestContext* context = nullptr)
   {
      Ref<Any> result;
      std::string outcome =
         Outcome([&] { adapter->Invoke(Machine().Get(), Configure(), ConfigureArguments(), context, result); });
      return outcome == "ok" ? Render(result.Get()) : outcome;
   }

   // A blocking call on a thread of its own (enlisted in the pool, as the
   // HTTP client wants); join it to read the outcome.
   static std::thread CallOnThread(SoapStubAdapterImpl* adapter, std::string& outcome)
   {
      // The thread's own reference keeps the adapter alive until the call has ended, whatever the
      // caller does with its own.
      Ref<SoapStubAdapterImpl> held(adapter);
      // The outcome is captured by reference, so the string must outlive the thread and must not
      // be read before join().
      return std::thread([held, &outcome] {
         Lattix::System::ThreadPool* pool = Lattix::Service::GetApp()->GetThreadPool();
         pool->EnlistThread();
         // A failed invocation comes back as text and not as an exception, so the thread is
         // delisted on that path as well.
         outcome = Call(held.Get());
         pool->DelistThread();
      });
   }

   // Returns the item that can cancel the call. An exception thrown by InvokeAsync itself goes
   // straight to the caller and is not recorded, which is how the tests tell a call that was
   // refused from one that failed later.
   static Ref<Lattix::System::ScheduledItem> CallAsync(SoapStubAdapterImpl* adapter, AsyncOutcome& outcome,
                                                       Plexo::RequestContext* context = nullptr)
   {
      Ref<Lattix::System::ScheduledItem> item;
      adapter->InvokeAsync(
         Machine().Get(), Configure(), ConfigureArguments(), context,
         [record = outcome.record](Lattix::System::ScheduledItem* done, const Lattix::Exception* failure,
                                   Any* result) {
            {
               std::lock_guard<std::mutex> guard(record->lock);
               // typeid on the dereferenced pointer names the exception's actual class. The text
               // thus has the same form as that of a blocking call, and both can be compared with
               // the same constants.
               record->text = failure != nullptr
                                 ? SoapClientTest::Demangled(typeid(*failure)) + ": " + failure->what()
                                 : Render(result);
               // A thread pool found from within the completion is taken as the sign that it runs
               // on a pool thread.
               record->onPoolThread = Lattix::System::GetThreadPool() != nullptr;
               record->thread = std::this_thread::get_id();
               record->item = done;
            }
            // Raised after the guard's block has ended, so a test woken by it finds the fields
            // complete and the lock free.
            record->completed.Raise();
         },
         item);
      return item;
   }

   SoapPeer peer_;
   Ref<Lattix::Service::Logger> logger_;
   Ref<Lattix::Http::HttpConnectionPool> pool_;
   Ref<Lattix::Http::CookieStore> cookies_;
   Ref<Lattix::Http::UserAgent> agent_;
   // Kept so that TearDown() can reset each adapter, even when a failed assertion ended the test
   // early.
   std::vector<Ref<SoapStubAdapterImpl>> adapters_;
};

// --- Creation ---

TEST_F(SoapStubAdapterTest, TimeOutsComeFromTheConfigurationInSecondsOrFromOverrides)
{
   // Configured values are in seconds while overrides and the adapter's state are in microseconds;
   // S turns the first into the second, so 5 configured is expected as 5000000.
   const int64_t S = 1000000;
   struct Case {
      const char* what;
      const char* config;
      Timeout blocking, interval, timeout;
      int64_t expectedBlocking, expectedInterval, expectedTimeout;
      // A text here means that creation must throw it, and the expected times of that row are not
      // looked at.
      const char* failure;
      const char* errorLine;
   };
   // A configured value may be -1, 0 or more; one below -1, or too large once in microseconds, is
   // logged and replaced by the default. The limit is 9223372036854 seconds: times 1000000 it
   // still fits in int64_t, while one second more passes 9223372036854775807. Overrides are
   // treated more strictly: below -1 they make creation throw. An override also wins over a valid
   // setting, as in the row where 250 microseconds replace 5 seconds.
   const Case cases[] = {
      {"defaults", "", {}, {}, {}, 1800 * S, 30 * S, 120 * S, "", ""},
      {"seconds", "<blockingTimeoutSeconds>5</blockingTimeoutSeconds><pingTimeoutSeconds>7</pingTimeoutSeconds>",
       {}, {}, {}, 5 * S, 30 * S, 7 * S, "", ""},
      {"no pings", "<pingIntervalSeconds>-1</pingIntervalSeconds>", {}, {}, {}, 1800 * S, -1, 120 * S, "", ""},
      {"zero stays zero", "<blockingTimeoutSeconds>0</blockingTimeoutSeconds>", {}, {}, {}, 0, 30 * S, 120 * S, "",
       ""},
      {"below -1 configured", "<blockingTimeoutSeconds>-7</blockingTimeoutSeconds>", {}, {}, {}, 1800 * S, 30 * S,
       120 * S, "",
       "plexo/soapStubAdapter/blockingTimeoutSeconds out of range: -7, ignoring and using default:1800"},
      // The largest number of seconds whose microseconds fit in 64 bits, and the first that does not.
      {"largest seconds", "<pingTimeoutSeconds>9223372036854</pingTimeoutSeconds>", {}, {}, {}, 1800 * S, 30 * S,
       9223372036854 * S, "", ""},
      {"seconds past 64 bits", "<blockingTimeoutSeconds>9223372036855</blockingTimeoutSeconds>", {}, {}, {},
       1800 * S, 30 * S, 120 * S, "",
       "plexo/soapStubAdapter/blockingTimeoutSeconds out of range: 9223372036855, ignoring and using default:1800"},
      {"interval past 64 bits", "<pingIntervalSeconds>9223372036854775807</pingIntervalSeconds>", {}, {}, {},
       1800 * S, 30 * S, 120 * S, "",
       "plexo/soapStubAdapter/pingIntervalSeconds out of range: 9223372036854775807, ignoring and using default:30"},
      {"timeout past 64 bits", "<pingTimeoutSeconds>10000000000000</pingTimeoutSeconds>", {}, {}, {}, 1800 * S,
       30 * S, 120 * S, "",
       "plexo/soapStubAdapter/pingTimeoutSeconds out of range: 10000000000000, ignoring and using default:120"},
      {"override wins, in microseconds", "<blockingTimeoutSeconds>5</blockingTimeoutSeconds>", 250, -1, 0, 250, -1,
       0, "", ""},
      {"override -2", "", -2, {}, {}, 0, 0, 0,
       "Lattix::InvalidArgumentException: negative SoapStubAdapter blockingTimeout", ""},
      {"override interval", "", {}, -5, {}, 0, 0, 0,
       "Lattix::InvalidArgumentException: negative SoapStubAdapter pingInterval", ""},
      {"override timeout", "", {}, {}, -3, 0, 0, 0,
       "Lattix::InvalidArgumentException: negative SoapStubAdapter pingTimeout", ""},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // Set before the adapter is made, as creation takes the time-outs from it. The log watch
      // starts anew in each round, so an earlier row's error line is not counted again.
      TypeOpsTest::SetAppConfig(std::string("<ConfigRoot><plexo><soapStubAdapter>") + c.config +
                                "</soapStubAdapter></plexo></ConfigRoot>");
      HttpTest::LogWatch log;
      Ref<SoapStubAdapterImpl> adapter;
      std::string outcome = Outcome([&] { adapter = Adapter("/settings/200/-", c.blocking, c.interval, c.timeout); });
      if (*c.failure != '\0') {
         EXPECT_EQ(c.failure, outcome);
         continue;
      }
      ASSERT_EQ("ok", outcome);
      SoapStubAdapterImpl::UpkeepState state = adapter->GetUpkeepStateForTests();
      EXPECT_EQ(c.expectedBlocking, state.blockingTimeout);
      EXPECT_EQ(c.expectedInterval, state.pingInterval);
      EXPECT_EQ(c.expectedTimeout, state.pingTimeout);
      // Pings that are turned on begin without an instance id; the first good answer supplies one.
      EXPECT_EQ(c.expectedInterval == -1 ? SoapStubAdapterImpl::PING_DISABLED
                                         : SoapStubAdapterImpl::PING_NO_INSTANCE_ID,
                state.pingState);
      std::vector<std::string> lines = log.LinesWith("out of range");
      if (*c.errorLine == '\0') {
         EXPECT_TRUE(lines.empty()) << log.Text();
      } else {
         // Exactly one line: the setting that is out of range is reported, and the two left at
         // their defaults are not.
         ASSERT_EQ(1u, lines.size()) << log.Text();
         EXPECT_TRUE(Contains(lines[0], c.errorLine)) << lines[0];
         EXPECT_TRUE(Contains(lines[0], " error ")) << lines[0];
      }
   }
}

TEST_F(SoapStubAdapterTest, ARecordWithoutVersionMakesNoAdapterAndSendsNothing)
{
   Plexo::ServiceConnection connection = Connection("/unversioned/200/ConfigureResult.xml", false);
   // The error names the user agent, so its text is taken before the factory is tried.
   std::string description = connection.userAgent->ToString();
   EXPECT_EQ("Lattix::InvalidArgumentException: No version for PANDL calls to " + description,
             Outcome([&] { Plexo::Soap::CreateSoapStubAdapter(connection, nullptr); }));
   EXPECT_FALSE(peer_.Request("unversioned").found);
   // A wait of 0 ms asks only for what has already arrived, so the test does not spend time
   // waiting for a ping that must not come.
   EXPECT_TRUE(peer_.Ping("unversioned", 1, std::chrono::milliseconds(0)).empty());
}

TEST_F(SoapStubAdapterTest, AdaptersAreNumberedOneAfterTheOther)
{
   Ref<SoapStubAdapterImpl> first = Adapter("/numbered/200/-", {}, -1, {});
   Ref<SoapStubAdapterImpl> second = Adapter("/numbered/200/-", {}, -1, {});
   const std::string& name = first->GetLogger()->GetComponentName();
   ASSERT_EQ(0u, name.find("plexo.soapStub[")) << name;
   // The prefix "plexo.soapStub[" has 15 characters, and stoi stops at the closing bracket:
   // "plexo.soapStub[7]" gives 7, and the second adapter must then be 8. The first number is read
   // and not assumed, so the test does not depend on how many adapters were made before.
   int number = std::stoi(name.substr(15));
   EXPECT_EQ("plexo.soapStub[" + std::to_string(number + 1) + "]", second->GetLogger()->GetComponentName());
   EXPECT_EQ(first->ToString(), "<" + agent_->ToString() + ", /numbered/200/->");
   EXPECT_EQ(V1(), first->GetVersion());
}

// --- Calls ---

TEST_F(SoapStubAdapterTest, BlockingAndAsynchronousCallsReturnTheResult)
{
   Ref<SoapStubAdapterImpl> adapter = Adapter("/answered/200/ConfigureResult.xml", {}, -1, {});
   EXPECT_EQ(DONE, Call(adapter.Get()));
   SoapPeer::Recorded recorded = peer_.Request("answered");
   ASSERT_TRUE(recorded.found);
   EXPECT_EQ(0u, recorded.head.find("POST /answered/200/ConfigureResult.xml HTTP/1.1\r\n")) << recorded.head;

   AsyncOutcome outcome;
   Ref<Lattix::System::ScheduledItem> item = CallAsync(adapter.Get(), outcome);
   ASSERT_TRUE(outcome.completed.WaitFor());
   EXPECT_EQ(DONE, outcome.Text());
   // Responses are read and completions run on the pool, not on the caller's thread.
   EXPECT_TRUE(outcome.onPoolThread);
   EXPECT_NE(std::this_thread::get_id(), outcome.thread);
   // The completion receives the very item that the caller was given, so a caller can tell by it
   // which call has ended.
   EXPECT_EQ(item.Get(), outcome.item);
   EXPECT_EQ(1, outcome.completed.Count());
   // Completed: cancelling does nothing.
   EXPECT_FALSE(item->Cancel());
}

// Installs a recording tracer as the stub-call tracer for the scope.
class StubCallTracer {
public:
   StubCallTracer() { Kwl::SetGlobalTracer3(&tracer); }
   // Clears the global tracer and does not bring back an earlier one, so two of these must not
   // overlap.
   ~StubCallTracer() { Kwl::SetGlobalTracer3(nullptr); }
   StubCallTracer(const StubCallTracer&) = delete;
   StubCallTracer& operator=(const StubCallTracer&) = delete;

   // The index counts only spans of the given operation, as it goes down only when the name
   // matches. The pointer leads into finished_, which the next Find() replaces, so it must not be
   // kept across calls.
   const OvoTest::RecordedSpan* Find(const std::string& operation, size_t index)
   {
      finished_ = tracer.Finished();
      for (const OvoTest::RecordedSpan& span : finished_) {
         if (span.operation == operation && index-- == 0) {
            return &span;
         }
      }
      return nullptr;
   }

   OvoTest::TestTracer tracer;

private:
   std::vector<OvoTest::RecordedSpan> finished_;
};

TEST_F(SoapStubAdapterTest, CallsAreTracedAsClientSpansOfTheCurrentSpan)
{
   StubCallTracer tracing;
   Ref<SoapStubAdapterImpl> adapter = Adapter("/traced/200/ConfigureResult.xml", {}, -1, {});
   std::unique_ptr<Kwl::TransparentSpan> parent = Kwl::StartSpan(tracing.tracer, "caller", nullptr, 0);
   ASSERT_NE(nullptr, parent);
   Kwl::TransparentSpan* previous = nullptr;
   // Makes the parent the current span and keeps the one before it in previous, which is put back
   // once the calls are done. Calls must leave the current span as they found it, and this is
   // checked after the blocking, the asynchronous and the refused call alike.
   Kwl::SwapCurrentSpan(previous, parent.get());
   EXPECT_EQ(DONE, Call(adapter.Get()));
   EXPECT_EQ(parent.get(), Kwl::GetCurrentSpan());
   AsyncOutcome outcome;
   Ref<Lattix::System::ScheduledItem> item = CallAsync(adapter.Get(), outcome);
   EXPECT_EQ(parent.get(), Kwl::GetCurrentSpan());
   ASSERT_TRUE(outcome.completed.WaitFor());
   // Sets up the third call, which is refused before a request exists but must still leave a
   // finished span.
   adapter->Reset();
   EXPECT_EQ(INVALID_STATE, Call(adapter.Get()));
   EXPECT_EQ(parent.get(), Kwl::GetCurrentSpan());
   Kwl::SetCurrentSpan(previous);

   const std::string operation = Configure()->GetFullName() + ".rpc";
   // Spans 0, 1 and 2 are the blocking, the asynchronous and the refused call, in that order
   // because each one is waited for before the next begins.
   for (size_t index = 0; index < 3; ++index) {
      SCOPED_TRACE(index);
      const OvoTest::RecordedSpan* span = tracing.Find(operation, index);
      ASSERT_NE(nullptr, span);
      EXPECT_EQ("m-1", OvoTest::SpanTag(*span, "entity"));
      EXPECT_EQ("POST", OvoTest::SpanTag(*span, "http.method"));
      EXPECT_EQ(adapter->ToString(), OvoTest::SpanTag(*span, "peer.address"));
      EXPECT_EQ("client", OvoTest::SpanTag(*span, "span.kind"));
      EXPECT_EQ(1u, span->childOf.size());
      // The third call found the adapter reset: an error, and no request.
      bool failed = index == 2;
      EXPECT_EQ(failed, span->tags.count("error") == 1);
      EXPECT_EQ(failed ? "<none>" : "/traced/200/ConfigureResult.xml", OvoTest::SpanTag(*span, "http.url"));
      EXPECT_EQ(failed ? 0u : 1u, span->tags.count("http.status_code"));
   }
}

TEST_F(SoapStubAdapterTest, CallsToAPortNobodyListensOnFailWithTheConnectError)
{
   HttpTest::LogWatch log;
   uint16_t closedPort = 0;
   {
      // Opening a listener and closing it again yields a port number on which nothing listens,
      // without writing a fixed port into the test.
      Ref<Lattix::System::TCPServerSocket> listener = OvoTest::MakeServer();
      closedPort = OvoTest::ListenOnLoopback(listener.Get());
      listener->Close();
   }
   Ref<Lattix::Http::ConnectionSpec> spec;
   Lattix::Http::CreateTCPConnectionSpec("127.0.0.1", closedPort, false, {}, spec);
   Ref<Lattix::Http::UserAgent> closed =
      Lattix::Http::CreateUserAgentWithPool(spec.Get(), cookies_.Get(), pool_.Get());
   // Without pings, so that no failed ping ends the asynchronous call first.
   Ref<SoapStubAdapterImpl> adapter = Adapter("/closed/200/ConfigureResult.xml", {}, -1, {}, closed.Get());
   // Only the start is compared, so details that follow the reason do not matter.
   const char refused[] = "Lattix::SystemException: Connection refused";
   std::string blocking = Call(adapter.Get());
   EXPECT_EQ(0u, blocking.find(refused)) << blocking;
   // The blocking call returns once its request failed; the request leaves
   // the table when its completion runs, which may come a little later.
   ASSERT_TRUE(log.WaitForText("Request completed")) << log.Text();
   AsyncOutcome outcome;
   Ref<Lattix::System::ScheduledItem> item = CallAsync(adapter.Get(), outcome);
   ASSERT_TRUE(outcome.completed.WaitFor());
   EXPECT_EQ(0u, outcome.Text().find(refused)) << outcome.Text();
   EXPECT_EQ(0u, adapter->GetUpkeepStateForTests().pendingCalls);
}

// This system's SOAP server over TLS: a client pinned to its thumbprint is
// served; one pinned to another fails the handshake and sends nothing.
TEST_F(SoapStubAdapterTest, OverTlsAWrongThumbprintFailsWithTheVerificationErrorAndSendsNothing)
{
   OvoTest::TempDir root;
   Ref<SoapServing::ServingAdapterServer> server(new SoapServing::ServingAdapterServer);
   Ref<SoapServing::ServedMachine> machine(new SoapServing::ServedMachine);
   server->RegisterObject(machine.Get());
   Ref<Plexo::Soap::Adapter> soap = Plexo::Soap::CreateHttpAdapter(
      logger_.Get(), "server-guid", server.Get(), root.Path(), CreateService(HttpTest::Transport::TLS).Get());
   soap->AddNamespace(Plexo::NamespaceMap::GetInstance()->GetNamespaceIndex("bindtest"), nullptr);
   soap->Start();
   // Calls the served machine with a connection pinned to the given thumbprint. Each use builds
   // its own TLS specification and user agent, so the second attempt differs from the first only
   // in the thumbprint it expects.
   auto identify = [&](const std::string& thumbprint) {
      Ref<Lattix::Http::ConnectionSpec> tcp;
      Lattix::Http::CreateTCPConnectionSpec("127.0.0.1", servicePort, false, {}, tcp);
      clientContext = SslTest::MakeContext(SslTest::MakeKeyStore("").Get());
      Ref<Lattix::Http::ConnectionSpec> spec;
      Lattix::Http::CreateSSLConnectionSpec(tcp.Get(), clientContext.Get(), "", thumbprint, spec);
      Ref<Lattix::Http::UserAgent> agent =
         Lattix::Http::CreateUserAgentWithPool(spec.Get(), cookies_.Get(), pool_.Get());
      Ref<SoapStubAdapterImpl> adapter = Adapter("/sdk", {}, -1, {}, agent.Get());
      Ref<Any> result;
      std::string outcome = Outcome([&] {
         adapter->Invoke(Plexo::MoRef::Create(MachineType(), SoapServing::MACHINE_ID).Get(),
                         MachineType()->GetMethod("identify"), {}, nullptr, result);
      });
      return outcome == "ok" ? Plexo::SerializeAsText(result.Get(), 0) : outcome;
   };
   EXPECT_EQ("42", identify(files.Thumbprint("server")));
   // Counts how often the served method ran. It is still 1 after the refused attempt, which shows
   // that the second call did not reach the method.
   EXPECT_EQ(1, server->runs.load());
   std::string refused = identify(files.Thumbprint("self"));
   EXPECT_EQ(0u, refused.find("Lattix::Ssl::SSLVerifyException: ")) << refused;
   EXPECT_EQ(1, server->runs.load());
   // Idle client connections are closed first, then the serving adapter; the machine is
   // unregistered last, when that adapter no longer takes requests for it.
   pool_->CloseIdleConnections(nullptr);
   soap->Close();
   server->UnregisterObject(machine.Get());
}

TEST_F(SoapStubAdapterTest, BlockingCallPastItsTimeOutFailsAndLeavesNoPendingCall)
{
   HttpTest::LogWatch log;
   // The reply is held and pings are off, so nothing but the 200 ms time-out can end this call.
   Ref<SoapStubAdapterImpl> adapter = Adapter("/slow/200/ConfigureResult.xml/held", 200 * MS, -1, {});
   EXPECT_EQ("Lattix::TimeoutException: Operation timed out", Call(adapter.Get()));
   // The caller gets its exception before the request's own completion has run, so the pending
   // table is looked at only after this line appears.
   ASSERT_TRUE(log.WaitForText("Request completed")) << log.Text();
   EXPECT_EQ(0u, adapter->GetUpkeepStateForTests().pendingCalls);
   // Lets the peer finish the request it still holds.
   peer_.Release("slow");
}

// Once the head is in, the call has left the pending table and no failed
// ping ends it: the blocking time-out bounds the body too, whether it stops
// or comes a byte now and then.
TEST_F(SoapStubAdapterTest, BlockingCallWhoseBodyStopsOrTricklesEndsAtItsTimeOut)
{
   for (const char* mode : {"stalled", "trickle"}) {
      SCOPED_TRACE(mode);
      Ref<SoapStubAdapterImpl> adapter =
         Adapter(std::string("/") + mode + "/200/ConfigureResult.xml/" + mode, 500 * MS, -1, {});
      std::string outcome = Call(adapter.Get());
      // Either wording passes here, as the point is that the call ends and leaves the table. The
      // next test holds both modes to the exact timeout.
      EXPECT_TRUE(Contains(outcome, "timed out") || Contains(outcome, "deadline")) << outcome;
      EXPECT_EQ(0u, adapter->GetUpkeepStateForTests().pendingCalls);
   }
}

// Once the head is in, the call has left the pending table and no failed
// ping ends it: the blocking time-out bounds an asynchronous call's body as
// it bounds a blocking call's, whether it stops or trickles; each path fails
// with the wait's own timeout, never as an unreadable response.
TEST_F(SoapStubAdapterTest, CallsWhoseBodyIsLatePastTheTimeOutFailAsTimedOut)
{
   const char TIMED_OUT[] = "Lattix::TimeoutException: Operation timed out";
   struct Case {
      const char* endpoint;
      bool async;
   };
   // Each way of being late is tried through both call paths, and the four rows must give the same
   // text. A tag may come twice because nothing here is looked up or released by it.
   const Case cases[] = {
      {"/stalled/200/ConfigureResult.xml/stalled", true},
      {"/trickle/200/ConfigureResult.xml/trickle", true},
      {"/stalled/200/ConfigureResult.xml/stalled", false},
      {"/trickle/200/ConfigureResult.xml/trickle", false},
   };
   for (const Case& item : cases) {
      SCOPED_TRACE(std::string(item.endpoint) + (item.async ? " async" : " blocking"));
      Ref<SoapStubAdapterImpl> adapter = Adapter(item.endpoint, 500 * MS, -1, {});
      std::string outcome;
      if (item.async) {
         AsyncOutcome async;
         Ref<Lattix::System::ScheduledItem> call = CallAsync(adapter.Get(), async);
         ASSERT_TRUE(async.completed.WaitFor());
         outcome = async.Text();
      } else {
         outcome = Call(adapter.Get());
      }
      EXPECT_EQ(TIMED_OUT, outcome);
      EXPECT_EQ(0u, adapter->GetUpkeepStateForTests().pendingCalls);
   }
}

// An asynchronous call (the host layer's wait for updates, which may wait as
// long as nothing changes) waits for its head past the blocking time-out: it
// is pending meanwhile, and the pings watch the service for it. Its body is
// then bounded from the head's arrival: a body that stops after a late head
// fails no sooner than the time-out after it.
TEST_F(SoapStubAdapterTest, AnAsynchronousCallWaitsForItsHeadPastTheTimeOutThenBoundsItsBody)
{
   const char TIMED_OUT[] = "Lattix::TimeoutException: Operation timed out";
   const int64_t blocking = 300 * MS;
   struct Case {
      const char* tag;
      const char* mode;
      const char* outcome;
   };
   // With "held" alone the whole reply follows the release. With "held+stalled" the release lets
   // the head out and the body then stops, so only the bound on the body can end the call.
   const Case cases[] = {
      {"late", "held", DONE},
      {"lateStalled", "held+stalled", TIMED_OUT},
   };
   for (const Case& item : cases) {
      SCOPED_TRACE(item.tag);
      Ref<SoapStubAdapterImpl> adapter =
         Adapter(SoapPeer::PathFor(item.tag, 200, "ConfigureResult.xml", item.mode), blocking, -1, {});
      AsyncOutcome async;
      const int64_t sent = Lattix::System::GetMonotonicTimeMicros();
      Ref<Lattix::System::ScheduledItem> call = CallAsync(adapter.Get(), async);
      ASSERT_TRUE(peer_.Request(item.tag, std::chrono::seconds(10)).found);
      // Past the time-out, counted from the send, before the head may come.
      Lattix::System::SleepMicros(std::max<int64_t>(0, sent + 2 * blocking - Lattix::System::GetMonotonicTimeMicros()));
      EXPECT_EQ(0, async.completed.Count()) << async.Text();
      EXPECT_EQ(1u, adapter->GetUpkeepStateForTests().pendingCalls);
      // Taken before the release. The head arrives later than this and the body's time runs from
      // there, so at least 300 ms must lie between this moment and the failure, even on a slow
      // machine.
      const int64_t released = Lattix::System::GetMonotonicTimeMicros();
      peer_.Release(item.tag);
      ASSERT_TRUE(async.completed.WaitFor());
      EXPECT_EQ(item.outcome, async.Text());
      if (std::string(item.outcome) == TIMED_OUT) {
         EXPECT_GE(Lattix::System::GetMonotonicTimeMicros() - released, blocking);
      }
      EXPECT_EQ(0u, adapter->GetUpkeepStateForTests().pendingCalls);
   }
}

// The head of an asynchronous call is left to the pings: a ping that fails
// ends the call waiting for it, long after the blocking time-out.
TEST_F(SoapStubAdapterTest, AFailedPingEndsAnAsynchronousCallWaitingForItsHead)
{
   HttpTest::LogWatch log;
   peer_.SetServicePlan("asyncPing", {"ok a", "status 500"});
   // The blocking time-out of 50 ms is far shorter than the ping interval of 200 ms. Were it
   // applied to the head, the call would end as timed out before the first ping; ending as
   // canceled shows that the second, failing ping did it.
   Ref<SoapStubAdapterImpl> adapter =
      Adapter("/asyncPing/200/ConfigureResult.xml/held", 50 * MS, 200 * MS, 3000 * MS);
   AsyncOutcome async;
   Ref<Lattix::System::ScheduledItem> call = CallAsync(adapter.Get(), async);
   ASSERT_TRUE(async.completed.WaitFor());
   EXPECT_EQ(CANCELED, async.Text());
   EXPECT_EQ(1u, log.LinesWith("Resetting stub adapter: service state request returned bad response; a: ").size())
      << log.Text();
   EXPECT_EQ(0u, adapter->GetUpkeepStateForTests().pendingCalls);
   peer_.Release("asyncPing");
}

TEST_F(SoapStubAdapterTest, CallsAfterResetFailAsInvalidStateAndSendNothing)
{
   Ref<SoapStubAdapterImpl> adapter = Adapter("/afterReset/200/ConfigureResult.xml", {}, -1, {});
   adapter->Reset();
   EXPECT_EQ(INVALID_STATE, Call(adapter.Get()));
   AsyncOutcome outcome;
   // On a reset adapter the asynchronous call throws at once. It hands out no item and does not
   // run the completion, so the count checked below stays 0.
   EXPECT_EQ(INVALID_STATE, Outcome([&] { CallAsync(adapter.Get(), outcome); }));
   EXPECT_FALSE(peer_.Request("afterReset").found);
   EXPECT_EQ(0, outcome.completed.Count());

   // A new user agent serves calls again; pings stay off.
   adapter->SetUserAgent(new Plexo::ServiceUserAgent("/afterReset/200/ConfigureResult.xml", agent_.Get()));
   EXPECT_EQ(DONE, Call(adapter.Get()));
   EXPECT_EQ(SoapStubAdapterImpl::PING_DISABLED, adapter->GetUpkeepStateForTests().pingState);
}

TEST_F(SoapStubAdapterTest, AsynchronousCallWhoseRequestCannotBeBuiltCompletesOnceOnThePool)
{
   Ref<Plexo::RequestContext> context = Plexo::CreateRequestContext();
   // A key without a token asks for a signature on a request that has no Header element, and
   // building the request fails for that reason.
   context->SetAuthnInfo(Plexo::AuthnInfo{nullptr, XmlSecurityTest::Keys::Get().RsaPrivateKey(0), 0});
   Ref<SoapStubAdapterImpl> adapter = Adapter("/unbuilt/200/ConfigureResult.xml", {}, -1, {});
   AsyncOutcome outcome;
   Ref<Lattix::System::ScheduledItem> item;
   // InvokeAsync must return normally here: once the call is accepted, a failure to build its
   // request reaches the completion and is not thrown at the caller.
   ASSERT_EQ("ok", Outcome([&] { item = CallAsync(adapter.Get(), outcome, context.Get()); }));
   ASSERT_TRUE(outcome.completed.WaitFor());
   EXPECT_EQ("Lattix::InvalidArgumentException: Missing Header element", outcome.Text());
   EXPECT_TRUE(outcome.onPoolThread);
   EXPECT_NE(std::this_thread::get_id(), outcome.thread);
   EXPECT_EQ(0u, adapter->GetUpkeepStateForTests().pendingCalls);
   // Once only: a later call completing shows no second run of this one.
   EXPECT_EQ(DONE, Call(adapter.Get()));
   EXPECT_EQ(1, outcome.completed.Count());
}

TEST_F(SoapStubAdapterTest, CancellingAnAsynchronousCallDeliversCanceled)
{
   Ref<SoapStubAdapterImpl> adapter = Adapter("/cancelled/200/ConfigureResult.xml/held", {}, -1, {});
   AsyncOutcome outcome;
   Ref<Lattix::System::ScheduledItem> item = CallAsync(adapter.Get(), outcome);
   // Waits until the peer holds the request, so that the cancel meets a call in flight and not one
   // still being sent.
   ASSERT_TRUE(peer_.Request("cancelled", std::chrono::seconds(10)).found);
   EXPECT_TRUE(item->Cancel());
   ASSERT_TRUE(outcome.completed.WaitFor());
   EXPECT_EQ(CANCELED, outcome.Text());
   // The outcome has been delivered by now, so a second cancel finds nothing to stop and says so.
   EXPECT_FALSE(item->Cancel());
   EXPECT_EQ(1, outcome.completed.Count());
   peer_.Release("cancelled");
}

TEST_F(SoapStubAdapterTest, SixtyFourAsynchronousCallsInFlightAllCompleteOnce)
{
   peer_.SetServicePlan("many", {"ok many-1"});
   // The short interval of 20 ms lets pings run in between the calls, so the two kinds of traffic
   // are mixed on one adapter.
   Ref<SoapStubAdapterImpl> adapter = Adapter("/many/200/ConfigureResult.xml", {}, 20 * MS, 5000 * MS);
   const int CALLS = 64;
   // Held by pointer because an AsyncOutcome can be neither copied nor moved, which a growing
   // vector would require.
   std::vector<std::unique_ptr<AsyncOutcome>> outcomes;
   std::vector<Ref<Lattix::System::ScheduledItem>> items;
   for (int index = 0; index < CALLS; ++index) {
      outcomes.push_back(std::make_unique<AsyncOutcome>());
      items.push_back(CallAsync(adapter.Get(), *outcomes.back()));
   }
   for (int index = 0; index < CALLS; ++index) {
      SCOPED_TRACE(index);
      ASSERT_TRUE(outcomes[index]->completed.WaitFor());
      EXPECT_EQ(DONE, outcomes[index]->Text());
   }
   // A call leaves the table before its completion runs.
   EXPECT_EQ(0u, adapter->GetUpkeepStateForTests().pendingCalls);
   // Each once: a last blocking call has come and gone after all of them.
   EXPECT_EQ(DONE, Call(adapter.Get()));
   for (int index = 0; index < CALLS; ++index) {
      EXPECT_EQ(1, outcomes[index]->completed.Count()) << index;
   }
}

// --- Upkeep ---

TEST_F(SoapStubAdapterTest, WithoutPingIntervalNoPingIsSent)
{
   // The plan would answer a ping if one came, so the empty record at the end shows that none was
   // sent. A ping time-out is given as well, and it does not turn pings on by itself.
   peer_.SetServicePlan("unpinged", {"ok x"});
   Ref<SoapStubAdapterImpl> adapter = Adapter("/unpinged/200/ConfigureResult.xml", {}, -1, 10 * MS);
   EXPECT_EQ(DONE, Call(adapter.Get()));
   EXPECT_EQ(DONE, Call(adapter.Get()));
   SoapStubAdapterImpl::UpkeepState state = adapter->GetUpkeepStateForTests();
   EXPECT_EQ(SoapStubAdapterImpl::PING_DISABLED, state.pingState);
   EXPECT_FALSE(state.intervalTimer);
   EXPECT_FALSE(state.pingUserAgent);
   EXPECT_TRUE(peer_.Ping("unpinged", 1, std::chrono::milliseconds(0)).empty());
}

TEST_F(SoapStubAdapterTest, TwoCallsWhileIdleScheduleTheTimerThenPingAtOnce)
{
   // The interval is long: only the second call can have started the ping.
   struct Case {
      const char* tag;
      const char* endpoint;
      const char* pingLine;
   };
   // The second endpoint ends in a slash, which must not be doubled: its ping goes to
   // held/service, as for the first.
   const Case cases[] = {
      {"idle", "/idle/200/ConfigureResult.xml/held", "GET /idle/200/ConfigureResult.xml/held/service HTTP/1.1"},
      {"slash", "/slash/200/ConfigureResult.xml/held/", "GET /slash/200/ConfigureResult.xml/held/service HTTP/1.1"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.tag);
      HttpTest::LogWatch log;
      peer_.SetServicePlan(c.tag, {"ok first"});
      Ref<SoapStubAdapterImpl> adapter = Adapter(c.endpoint, {}, 60000 * MS, 5000 * MS);
      AsyncOutcome one;
      AsyncOutcome two;
      Ref<Lattix::System::ScheduledItem> first = CallAsync(adapter.Get(), one);
      // One call sets the timer and leaves the adapter idle. It is the second call, finding the
      // adapter idle with its timer running, that pings without waiting out the 60 seconds.
      SoapStubAdapterImpl::UpkeepState state = adapter->GetUpkeepStateForTests();
      EXPECT_TRUE(state.intervalTimer);
      EXPECT_FALSE(state.pingInFlight);
      EXPECT_TRUE(state.idle);
      Ref<Lattix::System::ScheduledItem> second = CallAsync(adapter.Get(), two);
      std::string ping = peer_.Ping(c.tag, 1);
      EXPECT_EQ(0u, ping.find(std::string(c.pingLine) + "\r\n")) << ping;
      // The peer sees the ping before the adapter has handled the answer. Waiting for this line
      // keeps the state from being read too early.
      ASSERT_TRUE(log.WaitForText("service state setting instance id to first")) << log.Text();
      state = adapter->GetUpkeepStateForTests();
      EXPECT_EQ(SoapStubAdapterImpl::PING_INSTANCE_ID_KNOWN, state.pingState);
      EXPECT_EQ("first", state.instanceId);
      EXPECT_TRUE(state.intervalTimer);
      EXPECT_FALSE(state.idle);
      EXPECT_EQ(2u, state.pendingCalls);
      peer_.Release(c.tag);
      ASSERT_TRUE(one.completed.WaitFor());
      ASSERT_TRUE(two.completed.WaitFor());
      EXPECT_EQ(DONE, one.Text());
      EXPECT_EQ(DONE, two.Text());
   }
}

TEST_F(SoapStubAdapterTest, NotFoundBeforeAnyGoodPingDisablesPingsAndCallsGoOn)
{
   HttpTest::LogWatch log;
   // No plan: the peer answers the ping with 404.
   Ref<SoapStubAdapterImpl> adapter = Adapter("/absent/200/ConfigureResult.xml/held", {}, 60000 * MS, 5000 * MS);
   AsyncOutcome one;
   AsyncOutcome two;
   Ref<Lattix::System::ScheduledItem> first = CallAsync(adapter.Get(), one);
   Ref<Lattix::System::ScheduledItem> second = CallAsync(adapter.Get(), two);
   ASSERT_TRUE(log.WaitForText("Initial service state request failed, disabling pings; ")) << log.Text();
   std::vector<std::string> lines = log.LinesWith("Initial service state request failed, disabling pings; ");
   ASSERT_EQ(1u, lines.size());
   // Logged as verbose and not as an error, since nothing is reset and the calls carry on without
   // pings.
   EXPECT_TRUE(Contains(lines[0], " verbose ")) << lines[0];
   EXPECT_TRUE(Contains(lines[0], "disabling pings; /absent/200/ConfigureResult.xml/held, ")) << lines[0];
   EXPECT_TRUE(Contains(lines[0], ", 404")) << lines[0];
   SoapStubAdapterImpl::UpkeepState state = adapter->GetUpkeepStateForTests();
   EXPECT_EQ(SoapStubAdapterImpl::PING_DISABLED, state.pingState);
   EXPECT_FALSE(state.pingUserAgent);
   // Both calls are still waiting for their held replies: turning pings off has ended neither.
   EXPECT_EQ(2u, state.pendingCalls);
   peer_.Release("absent");
   ASSERT_TRUE(one.completed.WaitFor());
   ASSERT_TRUE(two.completed.WaitFor());
   EXPECT_EQ(DONE, one.Text());
   EXPECT_EQ(DONE, two.Text());
   EXPECT_TRUE(log.LinesWith("Resetting stub adapter").empty()) << log.Text();
}

TEST_F(SoapStubAdapterTest, FailedPingsReleaseTheBlockedCaller)
{
   struct Case {
      const char* tag;
      std::vector<std::string> plan;
      const char* logged;
      const char* detail;
      int32_t pingStateAfter;
      const char* instanceIdAfter;
   };
   // Three ways for a ping to fail. An id learnt from an earlier good ping is kept, as in the
   // first row; in the other two no good ping came before, so the state stays without one. In the
   // last row the answer comes only after the ping's 300 ms have run out, and the log shows these
   // in whole seconds, hence "0sec".
   const Case cases[] = {
      {"bad500", {"ok a", "status 500"}, "Resetting stub adapter: service state request returned bad response; a: ",
       ", 500", SoapStubAdapterImpl::PING_INSTANCE_ID_KNOWN, "a"},
      {"noid", {"noid"}, "Resetting stub adapter: service state request failed; a: ",
       "empty instanceId in service state document", SoapStubAdapterImpl::PING_NO_INSTANCE_ID, ""},
      {"silentping", {"late 1500 late"}, "Resetting stub adapter: service state request timed out; a: ",
       ", timeout: 0sec", SoapStubAdapterImpl::PING_NO_INSTANCE_ID, ""},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.tag);
      HttpTest::LogWatch log;
      peer_.SetServicePlan(c.tag, c.plan);
      // The blocking time-out of 10 seconds is far off, so a canceled call can be put down to the
      // failed ping.
      Ref<SoapStubAdapterImpl> adapter = Adapter(std::string("/") + c.tag + "/200/ConfigureResult.xml/held",
                                                 10000 * MS, 50 * MS, 300 * MS);
      std::string outcome;
      std::thread caller = CallOnThread(adapter.Get(), outcome);
      caller.join();
      EXPECT_EQ(CANCELED, outcome);
      std::vector<std::string> lines = log.LinesWith(c.logged);
      ASSERT_EQ(1u, lines.size()) << log.Text();
      EXPECT_TRUE(Contains(lines[0], " error ")) << lines[0];
      EXPECT_TRUE(Contains(lines[0], c.detail)) << lines[0];
      EXPECT_EQ(1u, log.LinesWith("Terminating invocation; ").size()) << log.Text();
      // The late answer of a timed-out ping changes nothing.
      EXPECT_TRUE(peer_.PingDone(c.tag, 1));
      SoapStubAdapterImpl::UpkeepState state = adapter->GetUpkeepStateForTests();
      EXPECT_EQ(c.pingStateAfter, state.pingState);
      EXPECT_EQ(c.instanceIdAfter, state.instanceId);
      EXPECT_EQ(0u, state.pendingCalls);
      EXPECT_FALSE(state.pingInFlight);
      // Idle again after the reset, so the next call starts the upkeep from its beginning.
      EXPECT_TRUE(state.idle);
      peer_.Release(c.tag);
   }
}

TEST_F(SoapStubAdapterTest, APingThatCannotStartTakesTheFailurePath)
{
   // With and without a ping time-out: the stand-in ping keeps the adapter's
   // rules (a ping in flight has its time-out timer) until its failure lands.
   // A tag per round: the peer answers a released tag's held requests at once.
   for (Timeout timeout : {Timeout(5000 * MS), Timeout(-1)}) {
      SCOPED_TRACE(*timeout);
      // The two rounds share one peer, so each needs its own tag, or the second round's requests
      // would be answered at once and not held.
      const std::string tag = *timeout == -1 ? "unstarted" : "unstartedtimed";
      HttpTest::LogWatch log;
      Ref<Lattix::Http::UserAgent> inner(new AgentWithUnreadableCookies(agent_.Get()));
      Ref<SoapStubAdapterImpl> adapter =
         Adapter("/" + tag + "/200/ConfigureResult.xml/held", {}, 60000 * MS, timeout, inner.Get());
      AsyncOutcome one;
      AsyncOutcome two;
      Ref<Lattix::System::ScheduledItem> first = CallAsync(adapter.Get(), one);
      // This call sets off the ping and still returns normally. The failure to start is delivered
      // as a failed ping, which then ends this call and the first one.
      Ref<Lattix::System::ScheduledItem> second = CallAsync(adapter.Get(), two);
      ASSERT_TRUE(one.completed.WaitFor());
      ASSERT_TRUE(two.completed.WaitFor());
      EXPECT_EQ(CANCELED, one.Text());
      EXPECT_EQ(CANCELED, two.Text());
      // Two lines are expected in turn: one for the ping that could not start and one for the
      // reset that follows, both naming the cookie store as the cause.
      std::vector<std::string> started = log.LinesWith("Failed to start service state request; ");
      ASSERT_EQ(1u, started.size()) << log.Text();
      EXPECT_TRUE(Contains(started[0], "/" + tag + "/200/ConfigureResult.xml/held/service, ")) << started[0];
      EXPECT_TRUE(Contains(started[0], "cookie store unreadable")) << started[0];
      std::vector<std::string> reset = log.LinesWith("Resetting stub adapter: service state request failed; ");
      ASSERT_EQ(1u, reset.size()) << log.Text();
      EXPECT_TRUE(Contains(reset[0], "cookie store unreadable")) << reset[0];
      SoapStubAdapterImpl::UpkeepState state = adapter->GetUpkeepStateForTests();
      EXPECT_FALSE(state.pingInFlight);
      EXPECT_EQ(0u, state.pendingCalls);
      // The failure came before anything was sent, so the peer has no ping on record.
      EXPECT_TRUE(peer_.Ping(tag, 1, std::chrono::milliseconds(0)).empty());
      peer_.Release(tag);
   }
}

TEST_F(SoapStubAdapterTest, AChangedInstanceIdIsOnlyRecorded)
{
   HttpTest::LogWatch log;
   peer_.SetServicePlan("changed", {"ok a", "ok b"});
   // A single pending call is enough here: with an interval of 50 ms the timer sends both pings
   // while the reply is held.
   Ref<SoapStubAdapterImpl> adapter = Adapter("/changed/200/ConfigureResult.xml/held", {}, 50 * MS, 5000 * MS);
   AsyncOutcome outcome;
   Ref<Lattix::System::ScheduledItem> item = CallAsync(adapter.Get(), outcome);
   ASSERT_TRUE(log.WaitForText("service state instance id changed from 'a' to 'b'")) << log.Text();
   SoapStubAdapterImpl::UpkeepState state = adapter->GetUpkeepStateForTests();
   EXPECT_EQ("b", state.instanceId);
   // Unlike a failed ping, a new instance id leaves the waiting call alone. It is still pending
   // and gets its result after the release.
   EXPECT_EQ(1u, state.pendingCalls);
   EXPECT_EQ(0, outcome.completed.Count());
   peer_.Release("changed");
   ASSERT_TRUE(outcome.completed.WaitFor());
   EXPECT_EQ(DONE, outcome.Text());
   EXPECT_TRUE(log.LinesWith("Resetting stub adapter").empty()) << log.Text();
}

TEST_F(SoapStubAdapterTest, ResetEndsCallsWithItsReasonAndLaterEventsAreIgnored)
{
   HttpTest::LogWatch log;
   peer_.SetServicePlan("reset", {"late 400 never"});
   Ref<SoapStubAdapterImpl> adapter = Adapter("/reset/200/ConfigureResult.xml/held", {}, 60000 * MS, 3000 * MS);
   AsyncOutcome one;
   AsyncOutcome two;
   Ref<Lattix::System::ScheduledItem> first = CallAsync(adapter.Get(), one);
   Ref<Lattix::System::ScheduledItem> second = CallAsync(adapter.Get(), two);
   // The ping must be under way before the reset, or its late answer would not be put to the test.
   ASSERT_FALSE(peer_.Ping("reset", 1).empty());
   Lattix::IOException reason("adapter closed");
   adapter->Reset(&reason);
   ASSERT_TRUE(one.completed.WaitFor());
   ASSERT_TRUE(two.completed.WaitFor());
   // With a reason given, the pending calls fail with that exception. Without one, as when a ping
   // fails, they would end as canceled.
   EXPECT_EQ("Lattix::IOException: adapter closed", one.Text());
   EXPECT_EQ("Lattix::IOException: adapter closed", two.Text());
   // The ping's answer comes after the reset and changes nothing.
   EXPECT_TRUE(peer_.PingDone("reset", 1));
   SoapStubAdapterImpl::UpkeepState state = adapter->GetUpkeepStateForTests();
   EXPECT_EQ(SoapStubAdapterImpl::PING_DISABLED, state.pingState);
   EXPECT_EQ("", state.instanceId);
   EXPECT_FALSE(state.pingInFlight);
   EXPECT_FALSE(state.intervalTimer);
   EXPECT_EQ(0u, state.pendingCalls);
   EXPECT_EQ(INVALID_STATE, Call(adapter.Get()));
   adapter->Reset();
   // The second reset finds nothing to do and logs nothing, so the line appears once.
   EXPECT_EQ(1u, log.LinesWith("Resetting stub adapter; ").size()) << log.Text();
   // The form with a colon belongs to failed pings. Its absence shows that the ping cut off by the
   // reset was not treated as a failure afterwards.
   EXPECT_TRUE(log.LinesWith("Resetting stub adapter: ").empty()) << log.Text();
   EXPECT_EQ(2u, log.LinesWith("Terminating invocation; ").size()) << log.Text();
   peer_.Release("reset");
}

TEST_F(SoapStubAdapterTest, PingsCarryTheSessionCookieAndDropTheirOwn)
{
   HttpTest::LogWatch log;
   peer_.SetServicePlan("cookie", {"ok c"});
   // The session cookie comes from a call through an adapter that does not ping before it ends: a
   // ping starts while a call is pending, so one that took longer than the interval would ping
   // before its answer brought the cookie.
   Ref<SoapStubAdapterImpl> session = Adapter("/cookie/200/ConfigureResult.xml/cookie", {}, 60000 * MS, 5000 * MS);
   ASSERT_EQ(DONE, Call(session.Get()));
   Ref<SoapStubAdapterImpl> adapter = Adapter("/cookie/200/ConfigureResult.xml/cookie", {}, 50 * MS, 5000 * MS);
   EXPECT_EQ(DONE, Call(adapter.Get()));
   // The completed call counts as activity: the timer pings once.
   std::string ping = peer_.Ping("cookie", 1);
   EXPECT_EQ(0u, ping.find("GET /cookie/200/ConfigureResult.xml/cookie/service HTTP/1.1\r\n")) << ping;
   EXPECT_TRUE(Contains(ping, "quandrel_soap_session=\"session-cookie\"")) << ping;
   // The ping's answer has been handled by now, so a cookie it brought would already be in the
   // store if it were kept.
   ASSERT_TRUE(log.WaitForText("service state setting instance id to c")) << log.Text();
   EXPECT_EQ(DONE, Call(adapter.Get()));
   SoapPeer::Recorded recorded = peer_.Request("cookie");
   EXPECT_TRUE(Contains(recorded.head, "quandrel_soap_session=\"session-cookie\"")) << recorded.head;
   EXPECT_FALSE(Contains(recorded.head, "quandrel_ping")) << recorded.head;
   Ref<Lattix::Http::Cookie> dropped;
   // The shared store is checked too, as a cookie kept there would go out with calls of each
   // adapter that uses it.
   EXPECT_FALSE(cookies_->GetCookie("quandrel_ping", dropped));
}

} // namespace
