// The adapter server: the step chain, the privilege rules, validators, the
// invocation's fault mapping, object lookup and result filters.
#include "plexo/rpc/AdapterServer.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "lattix/main/App.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Session.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "tests/plexo/rpc/AdapterServerTestSupport.h"
#include "tests/plexo/rpc/ResolverTestSupport.h"
#include "tests/support/CapturedLog.h"

namespace {

using Lattix::Ref;
using Plexo::Activation;
using Plexo::AdapterServer;
using RpcServingTest::AdjustArguments;
using RpcServingTest::GaugeMethod;
using RpcServingTest::RecordingResponse;
using RpcServingTest::ServedGauge;
using RpcServingTest::ValueOf;

// Records the chain's hooks in the order they run, with the flag they were given.
class TestAdapterServer : public AdapterServer, public Lattix::ObjectImpl {
public:
   // The step overrides only write down that they ran; the order comes from the base class that
   // calls them. A plus sign is added when the flag is true, so RunActivation leaves "begin" while
   // RunActivationPlainResult leaves "begin+".
   void OnActivationBegin(Activation*, bool flag) override { Note("begin", flag); }
   void PrepareActivation(Activation*, bool flag) override { Note("prepare", flag); }
   // A null hook means there is none and the chain goes straight on. Tests set the two hook fields
   // before a run to place RefusingHook or ParkingHook at either point.
   Hook GetPreAuthorizeHook(Activation*, bool) override { return preAuthorizeHook; }
   void OnActivationAuthorized(Activation*, bool flag) override { Note("authorized", flag); }
   Hook GetPreInvokeHook(Activation*, bool) override { return preInvokeHook; }
   void Invoke(Activation* activation) override
   {
      // Noted before the base does the work, so the step is on record even if the method ends the
      // thread and the call below never returns.
      steps.push_back("invoke");
      AdapterServer::Invoke(activation);
   }
   void OnActivationComplete(Activation*, bool flag) override { Note("complete", flag); }
   // The base answers for every session unless the test refuses it.
   bool IsSessionAuthorized(Lattix::Session* session) override
   {
      // This can only narrow the base's answer: with the field false the base isn't asked at all,
      // and with it true the base still decides.
      return sessionAuthorized && AdapterServer::IsSessionAuthorized(session);
   }

   std::vector<std::string> steps;
   bool sessionAuthorized = true;
   Hook preAuthorizeHook = nullptr;
   Hook preInvokeHook = nullptr;

private:
   void Note(const char* step, bool flag) { steps.push_back(std::string(step) + (flag ? "+" : "")); }
};

// Appends its name to the shared list and answers, refuses or throws.
class TestValidator : public Plexo::ActivationValidator, public Lattix::ObjectImpl {
public:
   enum Behaviour { PASS, REFUSE, THROW_FAULT, THROW_FRAMEWORK };

   TestValidator(const std::string& name, Behaviour behaviour, std::vector<std::string>& seen)
      : name_(name), behaviour_(behaviour), seen_(seen)
   {
   }

   std::string ToString() const override { return "validator " + name_; }

   bool Validate(Activation* activation) override
   {
      // Recorded before the behaviour is chosen, so a validator that refuses or throws still shows
      // up in the list, and one that was never reached doesn't.
      seen_.push_back(name_);
      switch (behaviour_) {
      case PASS:
         return true;
      case REFUSE: {
         // Returning false only stops the chain. The answer has to be put on the response here,
         // which is why the refusing case can expect exactly one fault of this type.
         Ref<Plexo::Fault::NotSupported> fault(Plexo::Fault::NotSupported::Create());
         activation->GetResponse()->SetFault(fault.Get());
         return false;
      }
      case THROW_FAULT: {
         // Kept in a member so the test can compare pointers afterwards: the fault that reaches
         // the response must be this same object, not a new one wrapped around it.
         thrown = Plexo::Fault::InvalidArgument::Create();
         thrown->SetInvalidProperty("step");
         throw Plexo::Fault::InvalidArgument::Exception(thrown.Get());
      }
      case THROW_FRAMEWORK:
         throw Lattix::InvalidStateException("checker offline");
      }
      return true;
   }

   Ref<Plexo::Fault::InvalidArgument> thrown;

private:
   std::string name_;
   Behaviour behaviour_;
   // Refers to the test's own vector, which several validators share so that their relative order
   // can be seen. The vector has to stay alive for as long as a run can still reach them.
   std::vector<std::string>& seen_;
};

// Whether a record of the "PLEXO" logger at the level holds the text and, after
// it on the same line, the message.
bool LoggedAt(const std::string& log, const std::string& level, const std::string& text,
              const std::string& message)
{
   // Only the first place where the text occurs is looked at. If an earlier line holds the same
   // text at another level, the answer is false even when a later line would match, so callers
   // pass text that is specific enough.
   size_t at = log.find(text);
   if (at == std::string::npos) {
      return false;
   }
   size_t lineStart = log.rfind('\n', at);
   // No newline before the text means it stands on the log's first line, which starts at 0;
   // otherwise the line starts one past the newline.
   lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
   std::string prefix = log.substr(lineStart, at - lineStart);
   if (prefix.find(" " + level + " ") == std::string::npos || prefix.find("sub=PLEXO]") == std::string::npos) {
      return false;
   }
   size_t found = log.find(message, at + text.size());
   // The whole message must end before the line does. When the last line has no newline, find
   // gives npos, the largest size_t, and the comparison still holds. An empty message is found
   // right behind the text, so then only the text, level and logger count.
   return found != std::string::npos && found + message.size() <= log.find('\n', at);
}

bool Logged(const std::string& log, const std::string& text, const std::string& message)
{
   return LoggedAt(log, "error", text, message);
}

// Serves as the factory for unauthenticated faults in the privilege test. Putting the method's
// name in the message shows that the factory was handed the refused activation: for adjust the
// text is "log in before adjust".
Ref<Plexo::MethodFault> LoginFirst(Activation* activation)
{
   Ref<Plexo::Fault::InvalidRequest> fault(Plexo::Fault::InvalidRequest::Create());
   fault->SetMessage("log in before " + activation->GetMethod()->GetName());
   return Ref<Plexo::MethodFault>(fault.Get());
}

class AdapterServerTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { RpcServingTest::EnsureServing(); }

   void SetUp() override
   {
      server = new TestAdapterServer;
      // The serial is static and goes up for gauges and sessions alike, so no two share a name
      // across the tests. The registration isn't tied to this server: tests put a new one in its
      // place and it still finds the gauge.
      gauge = new ServedGauge(RpcTest::GetDialGaugeType(), "gauge-" + std::to_string(++serial));
      server->RegisterObject(gauge.Get());
   }

   void TearDown() override
   {
      server->UnregisterObject(gauge.Get());
      // A binding left on the thread would carry over into the next test, so each test has to end
      // with none, whichever way its activations finished.
      EXPECT_EQ(nullptr, Plexo::GetCurrentSession());
   }

   Ref<Plexo::MoRef> GaugeRef() { return gauge->GetMoRef(); }

   Ref<Activation> MakeActivation(Plexo::ManagedMethod* method, const Plexo::MethodArguments& arguments,
                                  Lattix::Session* session = nullptr, uint8_t mode = Plexo::PRIVILEGE_CHECK)
   {
      // Each call puts a new response in the member, so the counters read after a run belong to
      // the latest activation alone. Check an earlier activation's response before making the next
      // one.
      response = new RecordingResponse;
      Ref<Activation> activation(new Activation(GaugeRef().Get(), method, arguments, session, nullptr,
                                                response.Get(), RpcServingTest::RpcTestVersion()));
      activation->SetPrivilegeMode(mode);
      return activation;
   }

   Ref<Lattix::Session> NewSession()
   {
      Ref<Lattix::Session> session;
      Lattix::CreateSession("adapter-test-session-" + std::to_string(++serial), 60000000, session);
      return session;
   }

   static int32_t serial;
   Ref<TestAdapterServer> server;
   Ref<ServedGauge> gauge;
   Ref<RecordingResponse> response;
};

int32_t AdapterServerTest::serial = 0;

// The steps of a run whose flag is false. A refused run lacks "authorized" and "invoke" but still
// has "complete". A refusal by the pre-invocation hook matches neither list, as "authorized" has
// been noted by then.
const std::vector<std::string> FULL_RUN = {"begin", "prepare", "authorized", "invoke", "complete"};
const std::vector<std::string> REFUSED_RUN = {"begin", "prepare", "complete"};

TEST_F(AdapterServerTest, PrivilegeRulesDecideWhoRuns)
{
   enum Session { NONE, AUTHORIZED, UNAUTHORIZED };
   struct Case {
      const char* method;
      Session session;
      uint8_t mode;
      bool factory;
      // Null: the method ran; else the refusal's fault type.
      Plexo::Type* refusal;
      const char* logLine;
   };
   Plexo::Type* securityError = Plexo::Fault::SecurityError::GetStaticType();
   Plexo::Type* loginFirst = Plexo::Fault::InvalidRequest::GetStaticType();
   // The privilege each method is expected to report in the log. The lookup below uses at, which
   // throws for a name that isn't listed, so a row with a new method needs an entry here too.
   const std::map<std::string, std::string> privileges = {
      {"ping", "System.Anonymous"}, {"GetReading", "System.Read"}, {"adjust", "Gauge.Adjust"}};
   // PRIVILEGE_READ_HELD lets GetReading run without a session because System.Read is all it
   // needs, but it doesn't help adjust, which needs Gauge.Adjust. A refusal is a SecurityError
   // unless a factory is set; then the factory's fault is used, even when a session exists and is
   // merely unauthorized.
   const Case cases[] = {
      {"ping", NONE, Plexo::PRIVILEGE_CHECK, true, nullptr, nullptr},
      {"ping", NONE, Plexo::PRIVILEGE_BYPASS, false, nullptr, nullptr},
      {"GetReading", NONE, Plexo::PRIVILEGE_READ_HELD, true, nullptr, "Bypass System.Read privilege check."},
      {"GetReading", NONE, Plexo::PRIVILEGE_CHECK, true, loginFirst, nullptr},
      {"adjust", NONE, Plexo::PRIVILEGE_READ_HELD, true, loginFirst, nullptr},
      {"adjust", NONE, Plexo::PRIVILEGE_READ_HELD, false, securityError, nullptr},
      {"adjust", NONE, Plexo::PRIVILEGE_BYPASS, false, nullptr, "Bypass privilege check."},
      {"adjust", AUTHORIZED, Plexo::PRIVILEGE_CHECK, false, nullptr, nullptr},
      {"adjust", UNAUTHORIZED, Plexo::PRIVILEGE_CHECK, false, securityError, nullptr},
      {"adjust", UNAUTHORIZED, Plexo::PRIVILEGE_CHECK, true, loginFirst, nullptr},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.method) + " session " + std::to_string(c.session) + " mode " +
                   std::to_string(c.mode) + (c.factory ? " with factory" : ""));
      // A new server for each row, so that no factory, validator or noted step is carried over
      // from the row before.
      server = new TestAdapterServer;
      if (c.factory) {
         // The factory is set for one namespace index, taken from the same version that
         // MakeActivation gives to its activations.
         server->SetUnauthenticatedFaultFactory(RpcServingTest::RpcTestVersion()->GetNamespaceIndex(), LoginFirst);
      }
      server->sessionAuthorized = c.session != UNAUTHORIZED;
      std::vector<std::string> validated;
      server->AddValidator(Ref<TestValidator>(new TestValidator("gate", TestValidator::PASS, validated)).Get());
      Ref<Lattix::Session> session = c.session == NONE ? Ref<Lattix::Session>() : NewSession();
      Plexo::ManagedMethod* method = GaugeMethod(c.method);
      // The arguments must fit the method or the activation's constructor panics: ping and
      // GetReading take none, while adjust gets a list made from 4.
      Plexo::MethodArguments arguments =
         method->GetParameters().empty() ? Plexo::MethodArguments() : AdjustArguments(4);
      Ref<Activation> activation = MakeActivation(method, arguments, session.Get(), c.mode);
      OvoTest::CapturedLog log;
      // The gauge is shared by all rows and its counter keeps rising, so each row compares with
      // the value from just before its run.
      int32_t callsBefore = gauge->calls;

      server->RunActivation(activation.Get());

      EXPECT_TRUE(LoggedAt(log.Text(), "info",
                           "Managed method authentication requirements: method name, required privilege: (" +
                              method->GetName() + "), (" + privileges.at(c.method) + ").",
                           ""))
         << log.Text();
      // Both bypass lines are checked in every row, so one that is logged without cause fails as
      // well. Calling ping under PRIVILEGE_BYPASS expects neither of them.
      for (const char* bypass : {"Bypass privilege check.", "Bypass System.Read privilege check."}) {
         bool expected = c.logLine != nullptr && bypass == std::string(c.logLine);
         EXPECT_EQ(expected, LoggedAt(log.Text(), "info", bypass, "")) << bypass;
      }
      if (c.refusal == nullptr) {
         EXPECT_EQ(std::vector<std::string>{"gate"}, validated);
         EXPECT_EQ(FULL_RUN, server->steps);
         EXPECT_EQ(callsBefore + 1, gauge->calls);
         EXPECT_EQ(1, response->results);
         EXPECT_EQ(0, response->faults);
         continue;
      }
      EXPECT_EQ(REFUSED_RUN, server->steps);
      EXPECT_TRUE(validated.empty());
      EXPECT_EQ(callsBefore, gauge->calls);
      EXPECT_EQ(0, response->results);
      ASSERT_EQ(1, response->faults);
      EXPECT_EQ(c.refusal, response->fault->GetType());
      EXPECT_EQ(c.refusal == loginFirst ? "log in before " + method->GetName() : "", response->fault->GetMessage());
   }
}

TEST_F(AdapterServerTest, InvocationTurnsEveryOutcomeIntoAnAnswer)
{
   struct Case {
      const char* name;
      Plexo::MethodArguments arguments;
      // Null: a result (the integer below) or, when deferred, none at all.
      Plexo::Type* fault;
      int32_t result;
      // The reason of a system error, or the start of an invalid type's argument.
      const char* text;
      const char* logLine;
      // Tells whether the method deferred its response, which doesn't rule out a fault:
      // "deferThenFail" defers first and then throws, and the fault is still delivered.
      bool deferred;
   };
   Plexo::Type* systemError = Plexo::Fault::SystemError::GetStaticType();
   // In the first row the argument 21 comes back as the result 42. The mismatch row passes a
   // string as the first of two arguments; the activation can still be built with it, and the
   // wrong type only comes out during the invocation.
   const Case cases[] = {
      {"result", AdjustArguments(21), nullptr, 42, nullptr, nullptr, false},
      {"declared fault", AdjustArguments(1, "fault"), RpcTest::Fault::GetOutOfRangeType(), 0, nullptr, nullptr, false},
      {"type mismatch",
       {Plexo::BoxValue<std::string>("twelve"), Ref<Plexo::Any>()},
       Plexo::Fault::InvalidType::GetStaticType(),
       0,
       "Type Mismatch: expected: ",
       "Type mismatch while invoking PLEXO method; ",
       false},
      {"framework exception", AdjustArguments(1, "framework"), systemError, 0, "disk gone",
       "Exception while invoking PLEXO method; ", false},
      {"standard exception", AdjustArguments(1, "standard"), systemError, 0, "step too large",
       "Exception while invoking PLEXO method; ", false},
      {"non-exception", AdjustArguments(1, "other"), systemError, 0, "unknown internal error",
       "Unknown exception while invoking PLEXO method; ", false},
      {"deferred", AdjustArguments(1, "defer"), nullptr, 0, nullptr, nullptr, true},
      {"deferred then failed", AdjustArguments(1, "deferThenFail"), systemError, 0, "late failure",
       "Exception while invoking PLEXO method; ", true},
   };
   Ref<Lattix::Session> session = NewSession();
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      server->steps.clear();
      Ref<Activation> activation = MakeActivation(GaugeMethod("adjust"), c.arguments, session.Get());
      OvoTest::CapturedLog log;

      server->RunActivationPlainResult(activation.Get());

      std::vector<std::string> plainRun = {"begin+", "prepare+", "authorized+", "invoke", "complete+"};
      EXPECT_EQ(plainRun, server->steps);
      EXPECT_EQ(c.deferred, activation->IsResponseDeferred());
      EXPECT_EQ(nullptr, Plexo::GetCurrentSession());
      // With arguments of the wrong type the call fails before the gauge serves it, so servedBy
      // says nothing about that row's activation.
      if (c.name != std::string("type mismatch")) {
         EXPECT_EQ(activation.Get(), gauge->servedBy);
      }
      // A row that names a log line must give a text too, because the text is compared with a
      // std::string here and may not be null.
      if (c.logLine != nullptr) {
         // The unknown throw has no exception to log.
         bool unknown = c.text == std::string("unknown internal error");
         EXPECT_TRUE(Logged(log.Text(), c.logLine + activation->ToString() + (unknown ? "" : ", "),
                            unknown ? "" : c.text))
            << log.Text();
      }
      if (c.fault == nullptr) {
         EXPECT_EQ(0, response->faults);
         EXPECT_EQ(c.deferred ? 0 : 1, response->results);
         if (!c.deferred) {
            EXPECT_EQ(c.result, ValueOf<int32_t>(response->result.Get()));
         }
         continue;
      }
      EXPECT_EQ(0, response->results);
      // Must stop the test on failure, since the lines below dereference the fault, which is only
      // there once one was delivered.
      ASSERT_EQ(1, response->faults);
      ASSERT_EQ(c.fault, response->fault->GetType());
      if (c.fault == RpcTest::Fault::GetOutOfRangeType()) {
         // Compared by pointer: a fault the method declares goes out as the object it threw,
         // whereas other exceptions are turned into a new SystemError whose reason is their
         // message.
         EXPECT_EQ(gauge->declaredFault.Get(), response->fault.Get());
      } else if (c.fault == systemError) {
         EXPECT_EQ(c.text, dynamic_cast<Plexo::Fault::SystemError&>(*response->fault).GetReason());
      } else {
         EXPECT_EQ(0u, dynamic_cast<Plexo::Fault::InvalidType&>(*response->fault).GetArgument().find(c.text));
      }
   }
}

// A thread that ends inside the method unwinds through the invocation: no answer
// is made up for it and the thread lets go of the activation.
TEST_F(AdapterServerTest, AThreadExitingInTheMethodUnwindsThroughTheInvocation)
{
   Ref<Lattix::Session> session = NewSession();
   Ref<Activation> activation = MakeActivation(GaugeMethod("adjust"), AdjustArguments(1, "exit"), session.Get());
   int32_t count = activation->GetRefCount();
   // A pthread start routine takes a single pointer, so the server and the activation travel
   // together in one struct. It lives on this stack frame, which the join below keeps in place
   // until the thread is done.
   struct Run {
      TestAdapterServer* server;
      Activation* activation;
   } run{server.Get(), activation.Get()};
   pthread_t thread;
   ASSERT_EQ(0, pthread_create(
                   &thread, nullptr,
                   [](void* argument) -> void* {
                      Run* run = static_cast<Run*>(argument);
                      run->server->RunActivation(run->activation);
                      return nullptr;
                   },
                   &run));
   ASSERT_EQ(0, pthread_join(thread, nullptr));

   // "complete" is missing because the unwinding leaves the chain from within the invoke step.
   // With glibc, such an unwind also passes through catch-all handlers, and one that swallowed it
   // would abort the process, so the handling of unknown exceptions has to let it go on.
   EXPECT_EQ((std::vector<std::string>{"begin", "prepare", "authorized", "invoke"}), server->steps);
   EXPECT_EQ(activation.Get(), gauge->servedBy);
   EXPECT_EQ(0, response->results);
   EXPECT_EQ(0, response->faults);
   // The reference taken while the activation was the thread's current one must be given back
   // during the unwinding, as no later step runs to do it.
   EXPECT_EQ(count, activation->GetRefCount());
}

TEST_F(AdapterServerTest, AnUnknownTargetIsNotFoundAndNotBound)
{
   Ref<Plexo::MoRef> missing = Plexo::MoRef::Create(RpcServingTest::ManagedType(RpcTest::GetGaugeType()), "gauge-gone");
   response = new RecordingResponse;
   Ref<Activation> activation(new Activation(missing.Get(), GaugeMethod("ping"), {}, nullptr, nullptr, response.Get(),
                                             RpcServingTest::RpcTestVersion()));

   server->RunActivation(activation.Get());

   // The target is looked up inside the invoke step, so a missing object doesn't shorten the
   // chain. No session is needed to get that far, since ping only asks for System.Anonymous.
   EXPECT_EQ(FULL_RUN, server->steps);
   EXPECT_EQ(0, gauge->calls);
   ASSERT_EQ(1, response->faults);
   auto& notFound = dynamic_cast<Plexo::Fault::ManagedObjectNotFound&>(*response->fault);
   EXPECT_EQ(missing.Get(), notFound.GetObj());
}

TEST_F(AdapterServerTest, ValidatorsRunInOrderUntilOneRefusesOrBreaks)
{
   struct Case {
      TestValidator::Behaviour second;
      std::vector<std::string> seen;
      bool invoked;
      const char* logLine;
   };
   const Case cases[] = {
      {TestValidator::PASS, {"first", "second", "third"}, true, nullptr},
      {TestValidator::REFUSE, {"first", "second"}, false, nullptr},
      {TestValidator::THROW_FAULT, {"first", "second"}, false, "Message is: "},
      {TestValidator::THROW_FRAMEWORK, {"first", "second"}, false, "checker offline"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.seen.size());
      server = new TestAdapterServer;
      std::vector<std::string> seen;
      // Held in a Ref of its own, unlike its neighbours, because the fault it threw is read from
      // it after the run.
      Ref<TestValidator> second(new TestValidator("second", c.second, seen));
      server->AddValidator(Ref<TestValidator>(new TestValidator("first", TestValidator::PASS, seen)).Get());
      server->AddValidator(second.Get());
      server->AddValidator(Ref<TestValidator>(new TestValidator("third", TestValidator::PASS, seen)).Get());
      Ref<Activation> activation = MakeActivation(GaugeMethod("ping"), {});
      OvoTest::CapturedLog log;

      server->RunActivation(activation.Get());

      EXPECT_EQ(c.seen, seen);
      // "authorized" is noted only after every validator has passed, so a stop at the second one
      // gives the same steps as a failed privilege check.
      EXPECT_EQ(c.invoked ? FULL_RUN : REFUSED_RUN, server->steps);
      if (c.logLine != nullptr) {
         EXPECT_TRUE(Logged(log.Text(), "Broken validator; validator second, ", c.logLine)) << log.Text();
      }
      if (c.invoked) {
         EXPECT_EQ("pong", ValueOf<std::string>(response->result.Get()));
         continue;
      }
      ASSERT_EQ(1, response->faults);
      switch (c.second) {
      case TestValidator::REFUSE:
         EXPECT_EQ(Plexo::Fault::NotSupported::GetStaticType(), response->fault->GetType());
         break;
      case TestValidator::THROW_FAULT:
         EXPECT_EQ(second->thrown.Get(), response->fault.Get());
         break;
      default:
         // The remaining case is THROW_FRAMEWORK: an exception that carries no fault is answered
         // with a SystemError that takes over its message, while a thrown fault is passed on
         // unchanged.
         EXPECT_EQ("checker offline", dynamic_cast<Plexo::Fault::SystemError&>(*response->fault).GetReason());
      }
   }
}

// The hooks' state: what the last run handed them.
AdapterServer::Step parkedContinuation;
// At namespace level because the hooks are free functions with no object to keep state in. It
// isn't cleared between runs, so a test sets it to 0 before it counts.
int32_t hookCalls = 0;

// Answers with a fault and returns false, which sends the run straight to its completion, past the
// steps in between.
bool RefusingHook(AdapterServer::Step, AdapterServer*, Activation* activation, bool)
{
   ++hookCalls;
   Ref<Plexo::Fault::RequestCanceled> fault(Plexo::Fault::RequestCanceled::Create());
   activation->GetResponse()->SetFault(fault.Get());
   return false;
}

// Returning true hands the activation over to the hook: the run returns with no result and without
// "complete". The stored continuation is then what the test needs to take it further.
bool ParkingHook(AdapterServer::Step continuation, AdapterServer*, Activation*, bool)
{
   ++hookCalls;
   parkedContinuation = continuation;
   return true;
}

TEST_F(AdapterServerTest, HooksAnswerOrTakeTheActivationOver)
{
   // A refusing pre-authorization hook skips the privilege check (no session
   // here), the validators and the method; the run still completes.
   std::vector<std::string> seen;
   server->AddValidator(Ref<TestValidator>(new TestValidator("only", TestValidator::PASS, seen)).Get());
   server->preAuthorizeHook = RefusingHook;
   Ref<Activation> activation = MakeActivation(GaugeMethod("adjust"), AdjustArguments(3));
   hookCalls = 0;
   server->RunActivation(activation.Get());
   EXPECT_EQ(1, hookCalls);
   EXPECT_EQ(REFUSED_RUN, server->steps);
   EXPECT_TRUE(seen.empty());
   EXPECT_EQ(0, gauge->calls);
   ASSERT_EQ(1, response->faults);
   EXPECT_EQ(Plexo::Fault::RequestCanceled::GetStaticType(), response->fault->GetType());

   // A refusing pre-invocation hook comes after the validators.
   server->steps.clear();
   server->preAuthorizeHook = nullptr;
   server->preInvokeHook = RefusingHook;
   activation = MakeActivation(GaugeMethod("ping"), {});
   server->RunActivation(activation.Get());
   EXPECT_EQ((std::vector<std::string>{"begin", "prepare", "authorized", "complete"}), server->steps);
   // One entry after two runs: the first run was refused before it reached the validator, and the
   // second passed it before its hook refused.
   EXPECT_EQ(std::vector<std::string>{"only"}, seen);
   EXPECT_EQ(0, gauge->calls);

   // A hook that takes charge ends the run; the continuation finishes it on another thread.
   server->steps.clear();
   server->preInvokeHook = ParkingHook;
   activation = MakeActivation(GaugeMethod("ping"), {});
   server->RunActivationPlainResult(activation.Get());
   EXPECT_EQ((std::vector<std::string>{"begin+", "prepare+", "authorized+"}), server->steps);
   EXPECT_EQ(0, response->results);
   // The flag isn't part of the continuation and is given again; it has to be true as in the first
   // half, or the last step would be noted as "complete". The join comes before the checks, so the
   // steps are never read while the other thread still adds to them.
   std::thread later([&] { server->RunSteps(parkedContinuation, activation.Get(), true); });
   later.join();
   EXPECT_EQ((std::vector<std::string>{"begin+", "prepare+", "authorized+", "invoke", "complete+"}), server->steps);
   EXPECT_EQ(activation.Get(), gauge->servedBy);
   EXPECT_EQ("pong", ValueOf<std::string>(response->result.Get()));
}

// Replaces the result by its value plus the amount.
class AddingFilter : public Plexo::ActivationResultFilter, public Lattix::ObjectImpl {
public:
   explicit AddingFilter(int32_t amount) : amount_(amount) {}
   void Filter(Activation*, Plexo::Any* result, Ref<Plexo::Any>& slot) override
   {
      // Notes what this filter was given, which shows the test what the filters before it left
      // behind. The new value is fully worked out from the result before the slot is overwritten.
      given.push_back(ValueOf<int32_t>(result));
      slot = Plexo::BoxValue<int32_t>(ValueOf<int32_t>(result) + amount_);
   }
   std::vector<int32_t> given;

private:
   int32_t amount_;
};

// Replaces the result, then fails.
class FailingFilter : public Plexo::ActivationResultFilter, public Lattix::ObjectImpl {
public:
   void Filter(Activation*, Plexo::Any*, Ref<Plexo::Any>& slot) override
   {
      // Written before the throw so that an unfinished change is there to be undone; if it
      // weren't, the next filter would be given -1.
      slot = Plexo::BoxValue<int32_t>(-1);
      throw Lattix::IOException("filter store gone");
   }
};

TEST_F(AdapterServerTest, AFailingResultFilterIsLoggedAndSkipped)
{
   Ref<AddingFilter> first(new AddingFilter(100));
   Ref<FailingFilter> failing(new FailingFilter);
   Ref<AddingFilter> last(new AddingFilter(1000));
   server->AddResultFilter(first.Get());
   server->AddResultFilter(failing.Get());
   server->AddResultFilter(last.Get());
   Ref<Activation> activation = MakeActivation(GaugeMethod("adjust"), AdjustArguments(2));
   Ref<Plexo::Any> result = Plexo::BoxValue<int32_t>(5);
   Ref<Plexo::Any> slot = Plexo::BoxValue<int32_t>(0);
   OvoTest::CapturedLog log;

   server->ApplyResultFilters(activation.Get(), result.Get(), slot);

   EXPECT_EQ(std::vector<int32_t>{5}, first->given);
   // The last filter filters the slot's result as it stood before the failing filter.
   EXPECT_EQ(std::vector<int32_t>{105}, last->given);
   // The first filter makes 105 out of 5, the failing one's -1 is dropped, and the last one adds
   // 1000 to 105. The 0 that the slot held at the start plays no part.
   EXPECT_EQ(1105, ValueOf<int32_t>(slot.Get()));
   EXPECT_TRUE(Logged(log.Text(),
                      "Response filter failed; " + Lattix::GetTypeName(typeid(FailingFilter)) + ", " +
                         activation->ToString() + ", ",
                      "filter store gone"))
      << log.Text();

   // Without filters the slot holds the result itself.
   Ref<TestAdapterServer> bare(new TestAdapterServer);
   bare->ApplyResultFilters(activation.Get(), result.Get(), slot);
   EXPECT_EQ(result.Get(), slot.Get());
}

// A registered object that serves no properties.
class PlainObject : public Plexo::ManagedObject, public Lattix::ObjectImpl {
public:
   explicit PlainObject(const std::string& id) : id_(id) {}
   Plexo::ManagedObjectType* GetManagedType() override { return RpcServingTest::ManagedType(RpcTest::GetValveType()); }
   Ref<Plexo::MoRef> GetMoRef() override { return Plexo::MoRef::Create(GetManagedType(), id_); }
   void ReleaseChangeListeners() override {}

private:
   std::string id_;
};

TEST_F(AdapterServerTest, ObjectsAreFoundByIdAndResolvedByType)
{
   const std::string& id = gauge->GetMoRef()->GetId();
   Ref<Plexo::ManagedObject> found;
   server->LookupObject(GaugeRef().Get(), found);
   // The gauge has more than one base class, so the cast picks the same base pointer that the
   // lookup hands out.
   EXPECT_EQ(static_cast<Plexo::ManagedObject*>(gauge.Get()), found.Get());
   try {
      server->RegisterObject(gauge.Get());
      // Reached only if no exception came. The try block is used instead of EXPECT_THROW because
      // the message is checked along with the type.
      ADD_FAILURE() << "registered twice";
   } catch (const Lattix::AlreadyExistsException& error) {
      EXPECT_STREQ("Already Exists", error.what());
   }

   struct Case {
      Plexo::Type* referenceType;
      const char* id;
      const char* error;
   };
   // The gauge is registered with the type from GetDialGaugeType, and a reference by GetGaugeType
   // resolves to it as well. A reference by GetValveType fails although the id is served, with a
   // message that differs from the one for an unknown id.
   const Case cases[] = {
      {RpcTest::GetDialGaugeType(), id.c_str(), nullptr},
      {RpcTest::GetGaugeType(), id.c_str(), nullptr},
      {RpcTest::GetValveType(), id.c_str(), "Object not found"},
      {RpcTest::GetGaugeType(), "gauge-unknown", "id: gauge-unknown"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.referenceType->GetName());
      Ref<Plexo::MoRef> reference = Plexo::MoRef::Create(RpcServingTest::ManagedType(c.referenceType), c.id);
      Ref<Plexo::PropertyProvider> provider;
      if (c.error == nullptr) {
         server->ResolvePropertyProvider(reference.Get(), provider);
         EXPECT_EQ(static_cast<Plexo::PropertyProvider*>(gauge.Get()), provider.Get());
         continue;
      }
      try {
         server->ResolvePropertyProvider(reference.Get(), provider);
         ADD_FAILURE() << "resolved";
      } catch (const Lattix::NotFoundException& error) {
         EXPECT_STREQ(c.error, error.what());
      }
      // The provider is new in each row and must still be null after a failed call, so a caller
      // can't mistake it for a resolved one.
      EXPECT_EQ(nullptr, provider.Get());
   }

   // An object without properties, and something that is no managed object, under a served id.
   Ref<PlainObject> plain(new PlainObject("valve-plain"));
   server->RegisterObject(plain.Get());
   Ref<Plexo::PropertyProvider> provider;
   EXPECT_THROW(server->ResolvePropertyProvider(plain->GetMoRef().Get(), provider), Lattix::TypeMismatchException);
   server->UnregisterObject(plain.Get());
   // Managed objects are looked up among the application's services, so any service can sit under
   // an id. A server stands in for one that is no managed object: it is found, but has the wrong
   // type. The application outlives the test, so the entry is taken out again below.
   Lattix::Service::GetApp()->RegisterService("valve-foreign", Ref<TestAdapterServer>(new TestAdapterServer).Get());
   Ref<Plexo::MoRef> foreign =
      Plexo::MoRef::Create(RpcServingTest::ManagedType(RpcTest::GetValveType()), "valve-foreign");
   EXPECT_THROW(server->LookupObject(foreign.Get(), found), Lattix::TypeMismatchException);
   Lattix::Service::GetApp()->UnregisterService("valve-foreign");

   // Unregistering tells the object, and the id is gone.
   int32_t releasesBefore = gauge->listenerReleases;
   server->UnregisterObject(gauge.Get());
   EXPECT_EQ(releasesBefore + 1, gauge->listenerReleases);
   EXPECT_THROW(server->LookupObject(GaugeRef().Get(), found), Lattix::NotFoundException);
   // Puts the gauge back, because TearDown unregisters it once more.
   server->RegisterObject(gauge.Get());
}

TEST(ManagedObjectResolver, IsSetClearedAndNeverSilentlyReplaced)
{
   // With this in place no resolver is set, which the rest depends on: setting one while another
   // is still there panics.
   OvoTest::NoManagedObjectResolver none;
   EXPECT_EQ(nullptr, Plexo::GetManagedObjectResolver());
   Ref<TestAdapterServer> server(new TestAdapterServer);
   int32_t count = server->GetRefCount();
   Plexo::SetManagedObjectResolver(server.Get());
   EXPECT_EQ(server.Get(), Plexo::GetManagedObjectResolver());
   // The resolver is held by one reference, so it stays alive without the caller's own Ref until
   // it is cleared.
   EXPECT_EQ(count + 1, server->GetRefCount());
   // To change the resolver, it has to be set to null first and then to the new one.
   OVO_EXPECT_PANIC(Plexo::SetManagedObjectResolver(Ref<TestAdapterServer>(new TestAdapterServer).Get()), "ASSERT");
   Plexo::SetManagedObjectResolver(nullptr);
   EXPECT_EQ(nullptr, Plexo::GetManagedObjectResolver());
   EXPECT_EQ(count, server->GetRefCount());
}

} // namespace
