/*
 * Checks served calls from several sides: the answer the client gets, what the served objects
 * noted about the thread that ran them, and what the log, the published counters and the spans
 * hold afterwards. A test that uses the wire builds a Server, then a Client on its port. An answer
 * can arrive before its operation has finished its bookkeeping, so tests call
 * WaitForLroWorkersIdle before they read logs or counters. Named gates on the counter object hold
 * calls inside their bodies until the test opens them. Where the wire would be in the way, an
 * Activation is made by hand and given a response object from this file.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/YoxActivationLRO.h"
#include "common/YoxActivationResponder.h"
#include "common/YoxLRO.h"
#include "common/YoxLog.h"
#include "common/YoxLroList.h"
#include "common/YoxPlexo.h"
#include "lattix/main/Exception.h"
#include "lattix/main/LineThrottle.h"
#include "lattix/perfCounter/LwAccumulator.h"
#include "lattix/perfCounter/PublishedAccumulatorMap.h"
#include "plexo/rpc/ScopedContextValue.h"
#include "tests/common/ServingTestSupport.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/InstalledTracer.h"

// Calls on the agent's API through the shared library, end to end: SOAP
// requests from the project's own client on loopback, the adapter server,
// activation operations on the operation pool, and the answers.

namespace {

using Lattix::Ref;
using ServingTest::Client;
using ServingTest::Server;

// Gives null while nothing is published under the name. Samples and CounterTotal turn that into 0
// and MaxSample into -1.
Ref<Lattix::PerfCounter::PublishedAccumulator> Published(const std::string& name)
{
   return Lattix::PerfCounter::GetPublishedAccumulatorMap()->Find(name);
}

// A meter that does not exist yet counts as 0 samples, so a test can take its "before" reading
// ahead of the first call that creates the meter.
int64_t Samples(const std::string& name)
{
   Ref<Lattix::PerfCounter::PublishedAccumulator> published = Published(name);
   if (published.IsNull()) {
      return 0;
   }
   // The cast picks out meters; an accumulator of another kind under this name also reads as 0.
   auto* meter = dynamic_cast<Lattix::PerfCounter::LwMeterAccumulator*>(published->GetInner());
   return meter != nullptr ? meter->GetNumSamples() : 0;
}

// The line of the log that holds the part, or "".
std::string LineWith(const std::string& text, const std::string& part)
{
   size_t at = text.find(part);
   if (at == std::string::npos) {
      return std::string();
   }
   // Looks backwards and forwards from the match for the line's ends. In "ab\ncd\nef" the part "d"
   // is at 4, the newlines are at 2 and 5, and the result is the two characters from 3, "cd". A
   // missing newline stands for the start or end of the text.
   size_t begin = text.rfind('\n', at);
   size_t end = text.find('\n', at);
   return text.substr(begin == std::string::npos ? 0 : begin + 1,
                      end == std::string::npos ? std::string::npos : end - (begin == std::string::npos ? 0 : begin + 1));
}

// One log record from its first line to its end, continuation marks removed.
std::string RecordWith(const std::string& text, const std::string& part)
{
   // The result starts at the part itself, so whatever precedes it on its first line, such as a
   // time or level, is left out.
   size_t at = text.find(part);
   if (at == std::string::npos) {
      return std::string();
   }
   size_t end = at;
   for (;;) {
      end = text.find('\n', end);
      // A newline belongs to the record when the next line starts with the continuation mark. At
      // the very end of the text, end + 1 equals the size, which compare accepts as an empty
      // remainder.
      if (end == std::string::npos || text.compare(end + 1, 4, "--> ") != 0) {
         break;
      }
      // Steps past the newline just examined; without it the next find would return the same
      // position for ever.
      ++end;
   }
   std::string record = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
   for (size_t mark = record.find("\n--> "); mark != std::string::npos; mark = record.find("\n--> ", mark + 1)) {
      // Takes out the four characters of the mark but leaves the newline, so "a\n--> b" becomes
      // "a\nb". Callers rely on the newlines to tell one line from several.
      record.erase(mark + 1, 4);
   }
   return record;
}

int64_t CounterTotal(const std::string& name)
{
   Ref<Lattix::PerfCounter::PublishedAccumulator> published = Published(name);
   if (published.IsNull()) {
      return 0;
   }
   auto* counter = dynamic_cast<Lattix::PerfCounter::LwCounter*>(published->GetInner());
   return counter != nullptr ? counter->GetTotal() : 0;
}

// Uses -1 instead of 0 for a missing meter, so that absence cannot be mistaken for a measured
// maximum of zero.
int64_t MaxSample(const std::string& name)
{
   Ref<Lattix::PerfCounter::PublishedAccumulator> published = Published(name);
   if (published.IsNull()) {
      return -1;
   }
   auto* meter = dynamic_cast<Lattix::PerfCounter::LwMeterAccumulator*>(published->GetInner());
   return meter != nullptr ? meter->GetMax() : -1;
}

// Where a hand-made call's answer goes.
class RecordingResponse : public Plexo::ActivationResponse, public Lattix::ObjectImpl {
public:
   // Both kinds of answer end in Answer, which stores one value and clears the other.
   void SetResult(Plexo::Any* result) override { Answer(result, nullptr); }
   void SetFault(Plexo::MethodFault* fault) override { Answer(nullptr, fault); }

   // The predicate makes an answer that came before this call count at once. The result is false
   // when 30 seconds pass without one.
   bool Wait()
   {
      std::unique_lock<std::mutex> hold(lock_);
      return changed_.wait_for(hold, std::chrono::seconds(30), [this] { return answered_; });
   }
   // Hands out a counted reference, so the fault stays valid outside the lock. It is null when the
   // call was answered with a result or not yet at all, so call Wait first.
   Ref<Plexo::MethodFault> Fault()
   {
      std::lock_guard<std::mutex> hold(lock_);
      return fault_;
   }

private:
   // Private, so the object cannot live on the stack; it goes away when its last reference does.
   ~RecordingResponse() override = default;

   void Answer(Plexo::Any* result, Plexo::MethodFault* fault)
   {
      std::lock_guard<std::mutex> hold(lock_);
      result_ = result;
      fault_ = fault;
      answered_ = true;
      changed_.notify_all();
   }

   std::mutex lock_;
   std::condition_variable changed_;
   // Kept apart from the two values because a null result is also an answer, and then both
   // references are null.
   bool answered_ = false;
   Ref<Plexo::Any> result_;
   Ref<Plexo::MethodFault> fault_;
};

Ref<Lattix::Session> NewSession()
{
   Ref<Lattix::Session> session;
   Lattix::CreateSession("", -1, session);
   return session;
}

// A call made by hand, with no arguments but nulls.
Ref<Plexo::Activation> MakeActivation(Plexo::MoRef* target, Plexo::ManagedMethod* method, Lattix::Session* session,
                                      Plexo::ActivationResponse* response)
{
   // One empty slot for each declared parameter, so the argument count fits the method even though
   // no values are given.
   Plexo::MethodArguments arguments(method->GetParameters().size());
   return Ref<Plexo::Activation>(new Plexo::Activation(target, method, arguments, session,
                                                       Plexo::CreateRequestContext().Get(), response,
                                                       OvoTest::FindApiVersion(ServingTest::kVersionName)));
}

// Turns a level into text so that a failed comparison shows a word. Levels other than these two
// share "other".
const char* LevelName(int32_t level)
{
   return level == Lattix::Service::LOG_TRIVIA ? "trivia"
          : level == Lattix::Service::LOG_INFO ? "info"
                                               : "other";
}

class YoxPlexoServingTest : public ::testing::Test {
protected:
   // Runs once before the first test of the suite, not before each. Published counters also
   // outlive a single test, which is why the tests compare with a reading taken beforehand instead
   // of with fixed totals.
   static void SetUpTestSuite() { OvoTest::StartTaskModule(); }
};

// One plain call: logged under its operation id, queued as a ShortRunning
// activation operation of the session's schedule key, BEGIN and FINISH with
// object, method and session, answered; its time counted and its span ended.
TEST_F(YoxPlexoServingTest, APlainCallRunsAsAnActivationOperationAndAnswers)
{
   Server server;
   Client client(server.port);
   OvoTest::CapturedLog log;
   OvoTest::InstalledTracer tracer;
   const std::string counted = "/ActivationStats/Actv='servetest.Counter::add'/TotalTime";
   const int64_t before = Samples(counted);

   int32_t answer = 0;
   {
      // The value is set on the calling thread and withdrawn at the end of this block, so the
      // given id covers this one call.
      Plexo::ScopedContextValue operationId;
      operationId.Set("operationID", "op-given");
      answer = client.Counter()->Add("name", "pw", "tok", 41);
   }
   // The served add returns its number plus one, so 41 comes back as 42.
   EXPECT_EQ(42, answer);
   ServingTest::CallSeen seen = server.counter->Seen();
   EXPECT_TRUE(seen.inOperation);
   EXPECT_TRUE(seen.onLroWorker);
   // The given id is kept as a prefix and gets a dash and a hex suffix, so two calls that carry
   // the same id can still be told apart in the log.
   EXPECT_TRUE(std::regex_match(seen.logOpId, std::regex("op-given-[0-9a-f]+"))) << seen.logOpId;
   EXPECT_EQ(YoxLRO::QUEUE_SHORT_RUNNING, seen.queueKind);
   EXPECT_EQ("session", seen.scheduleKey.first);
   EXPECT_FALSE(seen.scheduleKey.second.empty());
   ASSERT_TRUE(OvoTest::WaitForLroWorkersIdle());

   const std::string text = log.Text();
   // The line logged on arrival must already carry the id that the served object later saw on its
   // worker thread, which links the two parts of the call.
   const std::string invoking = LineWith(text, "[YoxPlexo] Invoking; ");
   EXPECT_NE(std::string::npos, invoking.find(seen.logOpId)) << invoking;
   EXPECT_NE(std::string::npos, invoking.find("counter-1")) << invoking;
   const std::string begin = LineWith(text, "[YoxLRO] -- BEGIN ");
   // The schedule key's second half is the session's id, so the same string must appear here in
   // the log and below in the span's session tag.
   EXPECT_NE(std::string::npos, begin.find(" -- counter-1 -- add -- " + seen.scheduleKey.second)) << begin;
   EXPECT_NE(std::string::npos, text.find("[YoxLRO] -- FINISH ")) << text;
   EXPECT_EQ(before + 1, Samples(counted));

   const OvoTest::RecordedSpan* span = tracer.Find("add");
   ASSERT_NE(nullptr, span);
   EXPECT_EQ("counter-1", OvoTest::SpanTag(*span, "entity"));
   EXPECT_EQ(seen.scheduleKey.second, OvoTest::SpanTag(*span, "session"));
   EXPECT_EQ("server", OvoTest::SpanTag(*span, "span.kind"));
}

// A call without an operation id in its request context gets a unique hex id alone.
TEST_F(YoxPlexoServingTest, ACallWithoutAnOperationIdGetsAUniqueHexId)
{
   Server server;
   Client client(server.port);
   std::vector<std::string> opIds;
   for (int i = 0; i < 2; ++i) {
      client.Counter()->Add("name", "pw", "tok", i);
      // Each served call overwrites what the counter noted, so the id is copied before the next
      // call goes out.
      opIds.push_back(server.counter->Seen().logOpId);
      EXPECT_TRUE(std::regex_match(opIds.back(), std::regex("[0-9a-f]+"))) << opIds.back();
   }
   EXPECT_NE(opIds[0], opIds[1]);
}

// Property-collector calls run on the thread that received them, never as an
// operation; with the operation queues full they still answer.
TEST_F(YoxPlexoServingTest, PropertyCollectorCallsRunOnTheReceivingThreadEvenWithTheQueuesFull)
{
   // Small limits make the full state cheap to reach: two operations run, two wait, and a fifth
   // call is turned away.
   YoxLroList::LroThreadUseDescriptor descriptor;
   descriptor.minRootLros = 1;
   descriptor.maxRootLros = 2;
   for (uint32_t& reserved : descriptor.reservedThreads) {
      reserved = 0;
   }
   Server server("<task><limit><short>1</short></limit></task>", descriptor);
   Client client(server.port);
   Ref<Plexo::Core::PropertyCollectorStub> collector(new Plexo::Core::PropertyCollectorStub(
      Plexo::MoRef::Create(ServingTest::ManagedType(Plexo::Core::GetPropertyCollectorType()), ServingTest::kCollectorId)
         .Get(),
      client.Adapter(), nullptr));
   // Counts the operations the adapter server has made. An unchanged count after the collector
   // call shows that none was created, not merely that none was seen running.
   const int32_t madeBefore = server.AdapterServer()->made.load();

   EXPECT_TRUE(collector->CheckForUpdates(Plexo::Schema::OptionalValue<std::string>()).IsNull());
   {
      // The collector's notes are written by the thread that serves the call, so they are read
      // under their lock. The block releases it before the next call is made.
      std::lock_guard<std::mutex> hold(server.collector->lock);
      EXPECT_EQ(1, server.collector->calls);
      EXPECT_FALSE(server.collector->inOperation);
      EXPECT_FALSE(server.collector->onWorker);
   }
   EXPECT_EQ(madeBefore, server.AdapterServer()->made.load());

   // Two held calls run, two wait in the queue, the next one is refused.
   OvoTest::CapturedLog log;
   std::vector<std::shared_ptr<ServingTest::PendingCall>> held;
   for (int32_t index = 0; index < 4; ++index) {
      held.push_back(client.CallAsync("hold", {Plexo::BoxValue<std::string>("full")}));
      // Lets the calls in one at a time. After the third, for instance, two are active and one is
      // queued, which adds up to 3; the fifth call is sent only when four are in place.
      ASSERT_TRUE(ServingTest::WaitUntil([&] {
         return YoxLroList::GetActiveCount(YoxLRO::QUEUE_SHORT_RUNNING) + YoxLroList::QueuedCount() == index + 1;
      }));
   }
   EXPECT_EQ(2, YoxLroList::GetActiveCount(YoxLRO::QUEUE_SHORT_RUNNING));
   EXPECT_EQ(2, YoxLroList::QueuedCount());
   Ref<Plexo::MethodFault> refused = ServingTest::RaisedFault([&] { client.Counter()->Hold("refused"); });
   ASSERT_TRUE(refused);
   EXPECT_EQ("Too many outstanding operations", ServingTest::SystemErrorReason(refused.Get()));
   EXPECT_NE(std::string::npos, log.Text().find("System error while enqueueing LRO: ")) << log.Text();

   // Repeats the collector call while an ordinary call is being refused. If it needed a place in a
   // queue it would fail here in the same way.
   EXPECT_TRUE(collector->CheckForUpdates(Plexo::Schema::OptionalValue<std::string>()).IsNull());
   {
      std::lock_guard<std::mutex> hold(server.collector->lock);
      EXPECT_EQ(2, server.collector->calls);
      EXPECT_FALSE(server.collector->inOperation);
      EXPECT_FALSE(server.collector->onWorker);
   }
   // Has to let through the two queued calls as well, which reach the gate only after the running
   // ones have left it.
   server.counter->runGate.Open("full");
   for (auto& call : held) {
      ASSERT_TRUE(call->Wait());
      EXPECT_EQ("none", call->FaultType());
   }
}

// The level of the BEGIN line of a served call: trivia for property reads,
// for the property collector and for the diagnostic manager but its browse.
TEST_F(YoxPlexoServingTest, TheBeginLineOfFrequentCallsIsTrivia)
{
   Ref<Lattix::Session> session = NewSession();
   Ref<RecordingResponse> response(new RecordingResponse);
   Plexo::ManagedObjectType* diagnostics = ServingTest::ManagedType(Plexo::TypeMap::GetType("zeb.DiagnosticManager"));
   Plexo::ManagedObjectType* collector = ServingTest::ManagedType(Plexo::Core::GetPropertyCollectorType());
   struct Case {
      Plexo::ManagedObjectType* type;
      Plexo::ManagedMethod* method;
      const char* level;
   };
   const Case cases[] = {
      {ServingTest::CounterType(), ServingTest::CounterType()->FindProperty("reading")->GetAccessor(), "trivia"},
      {ServingTest::CounterType(), ServingTest::CounterMethod("add"), "info"},
      {collector, collector->GetMethod("checkForUpdates"), "trivia"},
      {diagnostics, diagnostics->GetMethod("browse"), "info"},
      {diagnostics, diagnostics->GetMethod("queryDescriptions"), "trivia"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.method->GetFullName());
      Ref<Plexo::Activation> activation =
         MakeActivation(Plexo::MoRef::Create(c.type, "target-1").Get(), c.method, session.Get(), response.Get());
      // The operation is made just to be asked for its log identity and schedule key. It is not
      // queued, so the response gets no answer in this loop.
      Ref<ServingTest::TestActivationLRO> lro(new ServingTest::TestActivationLRO(
         "name", "op", activation.Get(), YoxLRO::TASK_NONE, YoxLRO::QUEUE_SHORT_RUNNING, "activation", "user",
         nullptr, Plexo::AdapterServer::Step{}, false));
      YoxLRO::LogIdentity identity = lro->GetLogIdentity(activation.Get());
      EXPECT_STREQ(c.level, LevelName(identity.level));
      EXPECT_EQ("target-1", identity.object);
      EXPECT_EQ(c.method->GetName(), identity.operation);
      EXPECT_EQ(session->ToString(), identity.session);
      // The key is built from the session, so calls of one session share a key whatever their
      // object or method.
      EXPECT_EQ(YoxLRO::ScheduleKey("session", session->ToString()), lro->GetScheduleKey());
   }

   // Over the wire: a property read logs BEGIN at trivia, a method at info.
   Server server;
   Client client(server.port);
   // Must be in place before the calls, since the BEGIN line of the property read is written at
   // trivia and the test needs it in the captured text.
   OvoTest::RaisedLogLevel trivia(YoxLog::GetLroLogger(), Lattix::Service::LOG_TRIVIA);
   OvoTest::CapturedLog log;
   EXPECT_EQ(7, client.Counter()->GetReading());
   ASSERT_TRUE(OvoTest::WaitForLroWorkersIdle());
   // The log names the accessor, GetReading, and not the property, reading. The level is looked
   // for on that very line, so other trivia lines cannot satisfy the check.
   EXPECT_NE(std::string::npos, LineWith(log.Text(), " -- counter-1 -- GetReading -- ").find(" trivia ")) << log.Text();
   client.Counter()->Add("name", "pw", "tok", 1);
   ASSERT_TRUE(OvoTest::WaitForLroWorkersIdle());
   EXPECT_NE(std::string::npos, LineWith(log.Text(), " -- counter-1 -- add -- ").find(" info ")) << log.Text();
}

// A property read runs the type's generated getter. For an object whose
// provider keeps the values it read, the provider's copy would go stale where
// a value changes unrecorded; the call still answers what the getter gives now.
TEST_F(YoxPlexoServingTest, APropertyReadAnswersTheGettersCurrentValue)
{
   Server server;
   Ref<ServingTest::ServedCounter> cached(new ServingTest::ServedCounter("counter-cached", true));
   // The test proves nothing unless this object really keeps the values it has read, so that is
   // checked first.
   ASSERT_TRUE(cached->IsCacheOnRead());
   YoxPlexo::RegisterManagedObjectById(cached.Get());
   Client client(server.port);
   EXPECT_EQ(7, client.Counter("counter-cached")->GetReading());
   const Plexo::ManagedProperty* reading = ServingTest::CounterType()->FindProperty("reading");
   Ref<Plexo::Any> provided;
   // The first fetch stores 7. The field then becomes 8 without the provider being told, and the
   // second fetch still gives 7; the remote read must give 8, so it cannot have come from the
   // provider.
   cached->FetchProperty(reading, provided);
   cached->reading = 8;
   cached->FetchProperty(reading, provided);
   auto* value = dynamic_cast<Plexo::Primitive<int32_t>*>(provided.Get());
   ASSERT_NE(nullptr, value);
   EXPECT_EQ(7, value->GetValue());
   EXPECT_EQ(8, client.Counter("counter-cached")->GetReading());
   ASSERT_TRUE(OvoTest::WaitForLroWorkersIdle());
   // This object was registered by the test itself, so the test also takes it out of the registry.
   ServingTest::Unregister(cached.Get());
}

// An operation without task or reason acts for its session's user; a
// session without one is "_auth_anon_", which the call's thread also carries
// as "realUser" while it runs.
TEST_F(YoxPlexoServingTest, ACallOfASessionWithoutAUserRunsAsTheAnonymousUser)
{
   Server server;
   Client client(server.port);
   EXPECT_EQ("_auth_anon_|_auth_anon_", client.Counter()->WhoAmI());
   // With no task on the operation, the name in the answer must have come from the session.
   EXPECT_EQ(nullptr, server.counter->Seen().operation->GetTask());
}

// A task method's operation can be cancelled while it runs, once; a plain
// method's cannot.
TEST_F(YoxPlexoServingTest, OnlyACancelableMethodsOperationCanBeCancelledWhileItRuns)
{
   Server server;
   Client client(server.port);

   Ref<Plexo::MoRef> task = client.CallAsTask("holdTask", {Plexo::BoxValue<std::string>("cancel-task")});
   ASSERT_TRUE(task);
   // Waits until the body stands at its gate. Before that the operation might still be queued, and
   // the test is about cancelling one that runs.
   ASSERT_TRUE(server.counter->runGate.WaitForWaiters("cancel-task", 1));
   Ref<YoxLRO> running = server.counter->Seen().operation;
   ASSERT_TRUE(running);
   EXPECT_TRUE(running->IsCancelable());
   // The cancel only records a request, because the body is still held at the gate. That is why a
   // second attempt, through the task or directly on the operation, meets an operation already
   // marked and gets InvalidState.
   EXPECT_EQ("none", ServingTest::FaultOf([&] { client.Task(task.Get())->Cancel(); }));
   EXPECT_TRUE(running->IsCancelRequested());
   EXPECT_EQ("zeb.fault.InvalidState", ServingTest::FaultOf([&] { client.Task(task.Get())->Cancel(); }));
   EXPECT_EQ("zeb.fault.InvalidState", ServingTest::FaultOf([&] { running->Cancel(); }));
   server.counter->runGate.Open("cancel-task");

   std::shared_ptr<ServingTest::PendingCall> plain = client.CallAsync("hold", {Plexo::BoxValue<std::string>("cancel-plain")});
   ASSERT_TRUE(server.counter->runGate.WaitForWaiters("cancel-plain", 1));
   Ref<YoxLRO> plainRunning = server.counter->Seen().operation;
   ASSERT_TRUE(plainRunning);
   EXPECT_FALSE(plainRunning->IsCancelable());
   // The refusal must leave no trace: the request flag stays clear, and the call ends normally
   // once its gate opens.
   EXPECT_EQ("pandl.fault.NotSupported", ServingTest::FaultOf([&] { plainRunning->Cancel(); }));
   EXPECT_FALSE(plainRunning->IsCancelRequested());
   server.counter->runGate.Open("cancel-plain");
   // The answer is collected before the client and server leave scope at the end of the test.
   ASSERT_TRUE(plain->Wait());
   EXPECT_EQ("none", plain->FaultType());
}

// A session task made while a call is served is named after the session.
TEST_F(YoxPlexoServingTest, ASessionTaskMadeInAServedCallIsNamedAfterTheSession)
{
   Server server;
   Client client(server.port);
   std::vector<std::string> ids;
   for (int i = 0; i < 2; ++i) {
      ids.push_back(client.Counter()->MakeTask());
      // Read after each call, because the prefix must match the session under which that call was
      // served.
      const std::string prefix = "session[" + server.counter->Seen().sessionLogId + "]";
      EXPECT_EQ(0u, ids.back().find(prefix)) << ids.back() << " " << prefix;
      // Something has to follow the prefix. It is the part that keeps the two ids of one session
      // apart.
      EXPECT_GT(ids.back().size(), prefix.size());
   }
   EXPECT_NE(ids[0], ids[1]);
   const std::string& first = ids[0];
   EXPECT_EQ(std::string::npos, first.find('/'));
}

// The ERROR line of a signed-in caller's failed call lists its arguments:
// passwords and secrets not shown, an OVF environment with its password
// values masked or, without one, not at all. A caller without credentials
// gets the fault's line alone.
TEST_F(YoxPlexoServingTest, TheErrorLineShowsTheArgumentsWithoutSecrets)
{
   // Two properties, of which only the value under guest.pass has to be masked. The neighbouring
   // name must stay readable, which shows that the masking works value by value.
   const std::string withPassword =
      "<Environment xmlns:oe=\"urn:oe\"><PropertySection>"
      "<Property oe:key=\"guest.pass\" oe:value=\"hunter2\"/>"
      "<Property oe:key=\"guest.name\" oe:value=\"alice\"/></PropertySection></Environment>";
   // The same environment without its password property. Here the text is withheld altogether, so
   // even the harmless name must not appear.
   const std::string withoutPassword =
      "<Environment xmlns:oe=\"urn:oe\"><PropertySection>"
      "<Property oe:key=\"guest.name\" oe:value=\"alice\"/></PropertySection></Environment>";
   struct Case {
      const char* name;
      std::string ovfEnv;
      std::vector<std::string> shown;
      std::vector<std::string> hidden;
      // Set when the environment is the last thing in the record and must be left blank, which a
      // search for shown or hidden parts cannot prove.
      bool endsAfterOvfEnv;
   };
   const Case cases[] = {
      {"masked environment", withPassword,
       {"\nArg kind:\n\"declared\"", "\nArg newPassword:\n(not shown)\n", "\nArg PASSWORD:\n(not shown)\n",
        "\nArg token:\n(not shown)\n", "oe:value=\"(not shown)\"", "oe:value=\"alice\""},
       {"pw-one", "pw-two", "tok-three", "hunter2"},
       false},
      {"environment without a password", withoutPassword, {"\nArg OVFENV:\n"}, {"alice", "pw-one"}, true},
   };
   Server server;
   Client client(server.port);
   {
      // A caller without credentials: the fault's line alone, no arguments at all.
      OvoTest::CapturedLog log;
      // Left unset, so the call passes no value for the two passwords, the token or the
      // environment.
      Plexo::Schema::OptionalValue<std::string> none;
      EXPECT_EQ("servetest.fault.Refused",
                ServingTest::FaultOf([&] { client.Counter()->Fail("declared", none, none, none, none); }));
      ASSERT_TRUE(OvoTest::WaitForLroWorkersIdle());
      std::string record = RecordWith(log.Text(), "[YoxLRO] -- ERROR ");
      ASSERT_FALSE(record.empty()) << log.Text();
      EXPECT_NE(std::string::npos, record.find(" -- counter-1 -- fail: :")) << record;
      EXPECT_EQ(std::string::npos, record.find("Args:")) << record;
   }
   // A switch shared by the whole process. The client made above now counts as signed in, so the
   // same failing call must log its arguments as well.
   ServingTest::SignInCallers().store(true);
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      OvoTest::CapturedLog log;
      Plexo::Schema::OptionalValue<std::string> one, two, three, environment;
      one.value = "pw-one";
      one.set = true;
      two.value = "pw-two";
      two.set = true;
      three.value = "tok-three";
      three.set = true;
      environment.value = c.ovfEnv;
      environment.set = true;
      EXPECT_EQ("servetest.fault.Refused",
                ServingTest::FaultOf([&] { client.Counter()->Fail("declared", one, two, three, environment); }));
      ASSERT_TRUE(OvoTest::WaitForLroWorkersIdle());
      std::string record = RecordWith(log.Text(), "[YoxLRO] -- ERROR ");
      ASSERT_FALSE(record.empty()) << log.Text();
      EXPECT_NE(std::string::npos, record.find(" -- counter-1 -- fail: :")) << record;
      // Skips the heading, which is seven characters long with its two newlines, so the checks
      // below look at the arguments and not at the fault's own line.
      const std::string arguments = record.substr(record.find("\nArgs:\n") + 7);
      for (const std::string& part : c.shown) {
         // The parts carry their surrounding newlines, so each heading has to stand on a line of
         // its own with its value directly below it.
         EXPECT_NE(std::string::npos, arguments.find(part)) << part << "\n" << arguments;
      }
      for (const std::string& part : c.hidden) {
         EXPECT_EQ(std::string::npos, arguments.find(part)) << part << "\n" << arguments;
      }
      if (c.endsAfterOvfEnv) {
         const std::string tail = "\nArg OVFENV:\n";
         // The last match must begin exactly one tail length before the end, which means that
         // nothing follows the heading.
         EXPECT_EQ(arguments.size() - tail.size(), arguments.rfind(tail)) << arguments;
      }
   }
   // Put back for the tests that follow, which expect callers without credentials, such as the one
   // on single-line failures.
   ServingTest::SignInCallers().store(false);
}

// With a tracer the operation's span is a child of the call's span.
TEST_F(YoxPlexoServingTest, TheOperationsSpanIsAChildOfTheCallsSpan)
{
   Server server;
   Client client(server.port);
   OvoTest::InstalledTracer tracer;
   client.Counter()->Add("name", "pw", "tok", 1);
   ASSERT_TRUE(OvoTest::WaitForLroWorkersIdle());
   const OvoTest::RecordedSpan* call = tracer.Find("add");
   ASSERT_NE(nullptr, call);
   // Copied out before the next search, so the comparison at the end does not depend on the first
   // span's pointer.
   const uint64_t callId = call->id;
   const OvoTest::RecordedSpan* operation = tracer.Find("add.lro");
   ASSERT_NE(nullptr, operation);
   // Exactly one parent is required, so the comparison below covers the span's whole ancestry at
   // this level.
   ASSERT_EQ(1u, operation->childOf.size());
   EXPECT_EQ(callId, operation->childOf[0]);
}

// Every failure of a call is answered with its fault; none escapes, and the
// failure of a caller without credentials is logged in one line.
TEST_F(YoxPlexoServingTest, EveryFailureOfACallIsAnsweredWithItsFault)
{
   // Switched off because the "standard" case throws an exception that would otherwise end the
   // test process; AStandardExceptionEndsTheProcessWhileCrashOnErrorHolds covers the other
   // setting.
   Server server("<debug><crashOnError>false</crashOnError></debug>");
   Client client(server.port);
   struct Case {
      // The kind is sent as an argument and selects what the served method throws. An empty text
      // means that the case has no message to compare.
      const char* kind;
      const char* fault;
      const char* text;
      const char* logged;
   };
   const Case cases[] = {
      {"declared", "servetest.fault.Refused", "", "PLEXO activation LRO failed; "},
      {"typeMismatch", "pandl.fault.InvalidType", "mismatched reading", "PLEXO activation LRO failed; "},
      {"framework", "pandl.fault.SystemError", "disk gone", "PLEXO activation LRO failed; "},
      {"standard", "pandl.fault.SystemError", "standard trouble", "PLEXO activation LRO failed; "},
      {"vmRoot", "pandl.fault.SystemError", "vm root trouble", "Unhandled VmRootError: "},
      {"methodNotFound", "pandl.fault.SystemError", "", "PLEXO activation LRO failed; "},
   };
   const std::string errors = "/ActivationStats/Actv='servetest.Counter::fail'/Errors";
   Plexo::Schema::OptionalValue<std::string> none;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.kind);
      OvoTest::CapturedLog log;
      const int64_t before = CounterTotal(errors);
      Ref<Plexo::MethodFault> fault =
         ServingTest::RaisedFault([&] { client.Counter()->Fail(c.kind, none, none, none, none); });
      ASSERT_TRUE(fault);
      EXPECT_EQ(c.fault, fault->GetType()->GetName());
      // The reason is compared for system faults with an expected text. That leaves out
      // "declared", which is another type, and "methodNotFound", which has no text here.
      if (std::string(c.fault) == "pandl.fault.SystemError" && *c.text != '\0') {
         EXPECT_EQ(c.text, ServingTest::SystemErrorReason(fault.Get()));
      }
      // This fault type carries its text as an argument instead of a reason, so the text is read
      // through the concrete type. For the other kinds the cast gives null and the check is
      // skipped.
      auto* invalidType = dynamic_cast<Plexo::Fault::InvalidType*>(fault.Get());
      if (invalidType != nullptr) {
         EXPECT_EQ(c.text, invalidType->GetArgument());
      }
      ASSERT_TRUE(OvoTest::WaitForLroWorkersIdle());
      EXPECT_NE(std::string::npos, log.Text().find(c.logged)) << log.Text();
      // The caller has no credentials: its failure takes one line, without its context.
      if (std::string(c.logged) == "PLEXO activation LRO failed; ") {
         const std::string record = RecordWith(log.Text(), c.logged);
         // RecordWith keeps the newlines of continuation lines, so a single newline here would
         // mean that more than the one line was logged.
         EXPECT_EQ(std::string::npos, record.find('\n')) << record;
      }
      // The caller was answered in good order, yet the operation itself must end as failed and add
      // one to the method's error counter.
      EXPECT_EQ(YoxLRO::FAILED, server.counter->Seen().operation->GetCompletionState());
      EXPECT_EQ(before + 1, CounterTotal(errors));
   }
}

// A call on an object that is no longer registered, and one whose target is
// not of the method's type.
TEST_F(YoxPlexoServingTest, AMissingOrMistypedTargetIsAnsweredWithItsFault)
{
   Server server;
   Client client(server.port);
   const std::string errors = "/ActivationStats/Actv='servetest.Counter::add'/Errors";
   const int64_t before = CounterTotal(errors);
   // The server still holds the object, so it stays alive; what fails is the lookup by id. The
   // failure must count as an error of the method although its body did not run.
   ServingTest::Unregister(server.counter.Get());
   EXPECT_EQ("pandl.fault.ManagedObjectNotFound",
             ServingTest::FaultOf([&] { client.Counter()->Add("name", "pw", "tok", 1); }));
   ASSERT_TRUE(OvoTest::WaitForLroWorkersIdle());
   EXPECT_EQ(before + 1, CounterTotal(errors));

   // A counter method called on the registered valve: the valve is not a counter.
   Ref<RecordingResponse> response(new RecordingResponse);
   Ref<Lattix::Session> session = NewSession();
   // Pairs the valve's reference with a method of the counter type. The call is handed directly to
   // the adapter server, and its answer comes back through the recording response.
   Ref<Plexo::Activation> activation =
      MakeActivation(Plexo::MoRef::Create(ServingTest::ValveType(), ServingTest::kValveId).Get(),
                     ServingTest::CounterMethod("whoAmI"), session.Get(), response.Get());
   server.AdapterServer()->RunActivationPlainResult(activation.Get());
   ASSERT_TRUE(response->Wait());
   Ref<Plexo::MethodFault> fault = response->Fault();
   ASSERT_TRUE(fault);
   EXPECT_EQ("pandl.fault.InvalidType", fault->GetType()->GetName());
   auto* invalidType = dynamic_cast<Plexo::Fault::InvalidType*>(fault.Get());
   ASSERT_NE(nullptr, invalidType);
   // The argument names the type the method needed, not the type of the object that was found.
   EXPECT_EQ("servetest.Counter", invalidType->GetArgument());
   // Answered and done, the call is held by its maker alone: the responder let it go.
   ASSERT_TRUE(OvoTest::WaitForLroWorkersIdle());
   EXPECT_EQ(1, activation->GetRefCount());
}

// An answer that cannot go: its caller has gone.
class GoneResponse : public Plexo::ActivationResponse, public Lattix::ObjectImpl {
public:
   // Both ways of answering throw, so whatever the responder does not catch would escape into the
   // test and fail it.
   void SetResult(Plexo::Any*) override { throw Lattix::IOException(); }
   void SetFault(Plexo::MethodFault*) override { throw Lattix::IOException(); }

private:
   ~GoneResponse() override = default;
};

// Callers without credentials can close their connections under their
// answers as often as they like: the line each such answer leaves goes
// through its throttle.
TEST_F(YoxPlexoServingTest, AnswersWhoseCallersHaveGoneAreLoggedThrottled)
{
   Ref<Lattix::Session> session = NewSession();
   Ref<GoneResponse> gone(new GoneResponse);
   struct Case {
      bool fault;
      const char* line;
   };
   const Case cases[] = {
      {false, "Caught exception while sending activation result; "},
      {true, "Caught exception while sending activation fault; "},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.line);
      OvoTest::CapturedLog log;
      // Each round has its own activation and responder, as one responder stands for one call. The
      // response that throws is shared by all 200.
      for (int call = 0; call < 200; ++call) {
         Ref<Plexo::Activation> activation =
            MakeActivation(Plexo::MoRef::Create(ServingTest::CounterType(), "counter-1").Get(),
                           ServingTest::CounterMethod("add"), session.Get(), gone.Get());
         Ref<YoxPlexo::ActivationResponder> responder(new YoxPlexo::ActivationResponder(activation.Get(), gone.Get()));
         if (c.fault) {
            Ref<Plexo::Fault::SystemError> fault(Plexo::Fault::SystemError::Create());
            responder->SetFault(fault.Get());
         } else {
            // A null result is enough, because sending it fails before its content matters.
            responder->SetResult(nullptr);
         }
      }
      size_t lines = 0;
      const std::string text = log.Text();
      // Counts the matches by resuming one character after each, so lines elsewhere in the
      // captured text do not disturb the count.
      for (size_t at = text.find(c.line); at != std::string::npos; at = text.find(c.line, at + 1)) {
         ++lines;
      }
      // Bounded on both sides: at least one line must appear, so the failure is not hidden, and at
      // most one more than the throttle's burst for 200 failed answers.
      EXPECT_LE(1u, lines) << text;
      EXPECT_GE(static_cast<size_t>(Lattix::Service::LineThrottle::BURST) + 1, lines) << text;
   }
}

// A standard exception with "debug.crashOnError" on ends the process once its
// fault has gone out.
TEST_F(YoxPlexoServingTest, AStandardExceptionEndsTheProcessWhileCrashOnErrorHolds)
{
   ::testing::FLAGS_gtest_death_test_style = "threadsafe";
   // In the threadsafe style the child runs the test afresh, so the server's threads are started
   // inside it. The server gets no settings, so crashOnError has its default. The sleep keeps the
   // child alive until the worker's panic ends it, and the pattern demands the fault's line before
   // the panic.
   OVO_EXPECT_PANIC(
      {
         Server server;
         Client client(server.port);
         Plexo::Schema::OptionalValue<std::string> none;
         client.Counter()->Fail("standard", none, none, none, none);
         std::this_thread::sleep_for(std::chrono::seconds(30));
      },
      "Invoke error; .* Throw: pandl.fault.SystemError(.|\n)*PANIC common/YoxActivation.cpp");
}

// A task method answers its task's reference before its body runs; the task
// then succeeds or fails, a failure counts an error, the time counts from the
// task's creation.
TEST_F(YoxPlexoServingTest, ATaskMethodAnswersItsTaskFirstAndCompletesThroughIt)
{
   Server server;
   Client client(server.port);
   const std::string total = "/ActivationStats/Task/Actv='servetest.Counter::run'/TotalTime";
   const std::string errors = "/ActivationStats/Task/Actv='servetest.Counter::run'/Errors";
   struct Case {
      const char* outcome;
      Zeb::TaskInfo::State state;
      // The last two fields are the expected increases, not totals: success adds one time sample
      // and no error, failure one error and no sample.
      int64_t errors;
      int64_t timed;
   };
   const Case cases[] = {
      {"succeed", Zeb::TaskInfo::State::success, 0, 1},
      {"fail", Zeb::TaskInfo::State::error, 1, 0},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.outcome);
      const int64_t errorsBefore = CounterTotal(errors);
      const int64_t timedBefore = Samples(total);
      // Returns with the task's reference while the body is still to come; the gate named after
      // the outcome then holds that body.
      Ref<Plexo::MoRef> task = client.CallAsTask("run", {Plexo::BoxValue<std::string>(c.outcome)});
      ASSERT_TRUE(task);
      EXPECT_EQ("zeb.Task", task->GetManagedType()->GetName());
      ASSERT_TRUE(server.counter->runGate.WaitForWaiters(c.outcome, 1));
      // Time spent at the closed gate is part of the task's life, so a successful run must last at
      // least these 30 ms. The check on the maximum below depends on it.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      server.counter->runGate.Open(c.outcome);
      Ref<Zeb::TaskInfo> info;
      ASSERT_TRUE(ServingTest::WaitUntil([&] {
         // Asked again on every round. The info that showed the awaited state is kept, and the
         // result or error is read from it afterwards.
         info = client.Task(task.Get())->GetInfo();
         return info->GetState() == c.state;
      }));
      EXPECT_FALSE(server.counter->ranBeforeAnswer.load());
      ASSERT_TRUE(OvoTest::WaitForLroWorkersIdle());
      // Read after the workers are idle, because the task can show its final state before the
      // operation has updated its counters.
      EXPECT_EQ(errorsBefore + c.errors, CounterTotal(errors));
      EXPECT_EQ(timedBefore + c.timed, Samples(total));
      if (c.state == Zeb::TaskInfo::State::success) {
         // The result is held as a general value, so it is cast to a string first; a null here
         // means another type or no result. The text is "ran " followed by the outcome.
         auto* result = dynamic_cast<Plexo::Primitive<std::string>*>(info->GetResult());
         ASSERT_NE(nullptr, result);
         EXPECT_EQ("ran succeed", result->GetValue());
         EXPECT_GE(MaxSample(total), 30);
      } else {
         ASSERT_NE(nullptr, info->GetError());
         EXPECT_EQ("servetest.fault.Refused", info->GetError()->GetType()->GetName());
      }
   }
}

} // namespace
