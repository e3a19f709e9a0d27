/*
 * Checks how an operation's tracing span is opened, parented, tagged and finished, how backtraces
 * end up in faults, and how call arguments and OVF environments are printed with passwords masked.
 * The span tests install a tracer, start a span directly or through the scope object, finish it
 * and then look it up by the operation's name with ".lro" appended. The tests drive operations
 * through their states by hand instead of running a body on a worker. The global tracer, the
 * current span and the backtrace switch outlive a single test, so the fixture resets them around
 * the test body.
 */
#include "common/YoxLroTracing.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "common/YoxConfig.h"
#include "common/YoxLRO.h"
#include "common/YoxMutex.h"
#include "common/YoxTask.h"
#include "lattix/main/Ref.h"
#include "lattix/main/Tracing.h"
#include "lattix/main/TransparentSpan.h"
#include "lattix/system/Backtrace.h"
#include "lattix/system/SystemFactory.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/misc/ValueText.h"
#include "plexo/typeSystem/Primitive.h"
#include "plexo/typeSystem/types/DataField.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "plexo/typeSystem/types/Type.h"
#include "tests/lattix/main/TestTracer.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/InstalledTracer.h"
#include "tests/support/TestClock.h"
#include "tests/support/TestTaskManager.h"

namespace {

using Lattix::Ref;
using OvoTest::InstalledTracer;
using OvoTest::RecordedSpan;
using OvoTest::SpanTag;
using OvoTest::TestTracer;

// It has no body of its own: tests move it through its states with Begin and Finish, or use just
// its span without starting it.
class TracedLro : public YoxLRO {
public:
   // The flag goes straight to the base constructor. The span-parent test sets it for the
   // operation that it may later hand to AttachChild.
   explicit TracedLro(bool child = false)
      : YoxLRO("", true, "TracedLRO", "", ScheduleKey("internal", "yox"), TASK_SYSTEM, child, nullptr,
               QUEUE_LONG_RUNNING)
   {
   }
};

// Queued, taken by a worker and begun, as the body runner leaves it.
void Begin(YoxLRO* lro)
{
   // The operation's lock is held over all three marks, so another thread that takes it sees none
   // or all of them. The marks follow the order of a real run: queued, running, started.
   YoxMutex::ScopedLock hold(lro->GetLock());
   lro->MarkQueued();
   lro->MarkRunning();
   lro->MarkStarted();
}

// Counterpart of Begin. Tests call it after SetError, so the fault is already in place when the
// operation becomes finished.
void Finish(YoxLRO* lro)
{
   YoxMutex::ScopedLock hold(lro->GetLock());
   lro->MarkFinished();
}

// The id the test tracer gave a span.
uint64_t SpanId(const Kwl::TransparentSpan* span)
{
   // The cast is to a reference, so a span of another tracer throws std::bad_cast instead of
   // giving a wrong id. The pointer is not checked: callers pass a span they know exists.
   return dynamic_cast<const OvoTest::TestSpanContext&>(span->context()).id;
}

Ref<Lattix::System::Backtrace> ThisThreadsBacktrace()
{
   // The factory fills the Ref it is handed. Returning that Ref keeps the backtrace alive, so a
   // test can later compare its text with the one in a fault.
   Ref<Lattix::System::Backtrace> backtrace;
   Lattix::System::GetSystemFactory()->CreateBacktrace(backtrace);
   return backtrace;
}

// The backtrace messages of a fault: {op id, text} each.
std::vector<std::pair<std::string, std::string>> Backtraces(Plexo::MethodFault* fault)
{
   std::vector<std::pair<std::string, std::string>> found;
   // Null fault and missing message array both give an empty result. Reading the storage, not
   // GetFaultMessage(), leaves a fault without messages as it is, which matters to tests that
   // check for a null array.
   Plexo::DataArrayBase* messages = fault != nullptr ? fault->GetFaultMessageStorage() : nullptr;
   for (int32_t i = 0; messages != nullptr && i < messages->GetLength(); ++i) {
      auto* message = dynamic_cast<Plexo::LocalizableMessage*>(messages->GetElement(i));
      // Messages with other keys are passed over, so a fault may carry its own messages beside the
      // backtrace.
      if (message == nullptr || message->GetKey() != "backtrace") {
         continue;
      }
      Plexo::DataArray<Plexo::KeyAnyValue>* arguments = message->GetArg();
      // The placeholder stays unless there is exactly one argument, keyed "opId", holding a
      // string. A malformed message is thus still counted and fails the comparison of ids, rather
      // than vanishing from the result.
      std::string opId = "<no opId>";
      if (arguments != nullptr && arguments->GetLength() == 1) {
         auto* argument = dynamic_cast<Plexo::KeyAnyValue*>(arguments->GetElement(0));
         auto* value = argument != nullptr
                          ? dynamic_cast<Plexo::Primitive<std::string>*>(argument->GetValue())
                          : nullptr;
         if (argument != nullptr && argument->GetKey() == "opId" && value != nullptr) {
            opId = value->GetValue();
         }
      }
      found.emplace_back(opId, message->GetMessage());
   }
   return found;
}

class YoxLroTracingTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      OvoTest::CommonTestApp::Get();
      OvoTest::StartApiTypes();
      OvoTest::TestTaskManager::Install();
      // A function-local static runs the start-up once per process, at the first SetUp. Running it
      // for each test would restart the task ids. The comma expression just supplies a value to
      // store.
      static const bool started = (YoxTask::InitModule(), true);
      (void)started;
      // Tests start with neither tracer nor current span; those that need them set their own. A
      // leftover current span would become the parent of the next operation created.
      Kwl::SetGlobalTracer(nullptr);
      Kwl::SetCurrentSpan(nullptr);
   }
   void TearDown() override
   {
      // Reset here and not at the end of the test, because a failed ASSERT leaves the test body
      // early while TearDown still runs.
      YoxTask::SetDistributedBacktraceEnabled(false);
      // The current span was set from a raw pointer to a local of the test body, which is gone by
      // now, so it must not stay current.
      Kwl::SetCurrentSpan(nullptr);
   }

   OvoTest::TestClock clock_;
};

TEST_F(YoxLroTracingTest, WithoutATracerThereIsNoSpanAndTheCurrentOneStays)
{
   // This tracer is not installed globally. It just supplies a current span, so the operation has
   // a parent to be but no tracer to start a span with.
   TestTracer elsewhere;
   std::unique_ptr<Kwl::TransparentSpan> request = Kwl::StartSpan(elsewhere, "Request", nullptr, 0);
   Kwl::SetCurrentSpan(request.get());
   Ref<TracedLro> lro(new TracedLro);
   // Reset kept the creating thread's span as the parent to be.
   ASSERT_NE(nullptr, lro->GetSpan());
   EXPECT_EQ(SpanId(request.get()), SpanId(lro->GetSpan()));

   {
      // With no tracer the scope leaves the current span alone, and by its end the operation has
      // also dropped the parent it had kept.
      YoxLroSpanScope scope(lro.Get(), "Run", lro->GetId(), "host-1", "");
      EXPECT_EQ(nullptr, scope.GetSpan());
      EXPECT_EQ(request.get(), Kwl::GetCurrentSpan());
   }
   EXPECT_EQ(nullptr, lro->GetSpan());
   EXPECT_EQ(request.get(), Kwl::GetCurrentSpan());
   EXPECT_EQ(nullptr, lro->StartSpan("Run"));
   lro->TagSpanFailed(typeid(Zeb::Fault::InvalidState).name(), "nothing to mark");
   lro->FinishSpan();
   // The request span is still open here, so an empty list shows that FinishSpan on the operation
   // did not finish a span belonging to its creator.
   EXPECT_TRUE(elsewhere.Finished().empty());
}

TEST_F(YoxLroTracingTest, TheSpanIsAChildOfTheCreatorsSpanElseOfTheParentOperations)
{
   struct Case {
      const char* what;
      bool creatorSpan;
      bool parentOperation;
      bool parentStarted;
   };
   // The creator's span wins over the parent operation's. In the second row both exist, and the
   // expected list holds just the request's id; in the fourth the parent has no span, so the list
   // is empty.
   const Case cases[] = {
      {"created under a span", true, false, false},
      {"created under a span, with a parent", true, true, true},
      {"a child operation", false, true, true},
      {"a child of an operation without a span", false, true, false},
      {"neither", false, false, false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      InstalledTracer installed;
      std::unique_ptr<Kwl::TransparentSpan> request = Kwl::StartSpan(installed.tracer, "Request", nullptr, 0);
      // Created while no span is current, so unless StartSpan is called on it this operation has
      // no span to offer a child.
      Ref<TracedLro> parent(new TracedLro);
      uint64_t parentSpan = c.parentStarted ? SpanId(parent->StartSpan("Parent")) : 0;

      // The span is current during construction alone and cleared before StartSpan, so a match
      // proves that the operation remembered it from its creation.
      Kwl::SetCurrentSpan(c.creatorSpan ? request.get() : nullptr);
      Ref<TracedLro> lro(new TracedLro(true));
      Kwl::SetCurrentSpan(nullptr);
      if (c.parentOperation) {
         // The link has to exist before StartSpan, since the constructor was given no parent
         // operation to take a span from.
         parent->AttachChild(lro.Get(), 40);
      }
      Kwl::TransparentSpan* span = lro->StartSpan("Child");
      ASSERT_NE(nullptr, span);
      lro->FinishSpan();
      if (c.parentOperation) {
         parent->DetachChild(lro.Get());
      }

      const RecordedSpan* recorded = installed.Find("Child.lro");
      ASSERT_NE(nullptr, recorded);
      std::vector<uint64_t> expected;
      if (c.creatorSpan) {
         expected.push_back(SpanId(request.get()));
      } else if (c.parentStarted) {
         expected.push_back(parentSpan);
      }
      EXPECT_EQ(expected, recorded->childOf);
   }
}

TEST_F(YoxLroTracingTest, TheMainStepsSpanIsTaggedAndCurrentWhileTheBodyRuns)
{
   InstalledTracer installed;
   std::unique_ptr<Kwl::TransparentSpan> outer = Kwl::StartSpan(installed.tracer, "Worker", nullptr, 0);
   Kwl::SetCurrentSpan(outer.get());
   Ref<TracedLro> lro(new TracedLro);
   {
      // The first text names the span; the id, entity and session become the tags "lro", "entity"
      // and "session". Inside the scope the operation's span is current, and leaving the scope
      // brings the outer one back.
      YoxLroSpanScope scope(lro.Get(), "zeb.Folder.createVm", lro->GetId(), "group-v3", "session[52a]");
      ASSERT_NE(nullptr, scope.GetSpan());
      EXPECT_EQ(lro->GetSpan(), scope.GetSpan());
      EXPECT_EQ(scope.GetSpan(), Kwl::GetCurrentSpan());
   }
   EXPECT_EQ(outer.get(), Kwl::GetCurrentSpan());
   // The span belongs to the operation, as the equal pointers above show, and is finished through
   // it before the lookup.
   lro->FinishSpan();

   const RecordedSpan* recorded = installed.Find("zeb.Folder.createVm.lro");
   ASSERT_NE(nullptr, recorded);
   EXPECT_EQ(std::vector<uint64_t>{SpanId(outer.get())}, recorded->childOf);
   EXPECT_EQ(lro->GetId(), SpanTag(*recorded, "lro"));
   EXPECT_EQ("group-v3", SpanTag(*recorded, "entity"));
   EXPECT_EQ("session[52a]", SpanTag(*recorded, "session"));
   EXPECT_EQ(0u, recorded->tags.count("error"));
}

TEST_F(YoxLroTracingTest, AFailedOperationsSpanCarriesTheFaultsType)
{
   const std::string typeName = typeid(Zeb::Fault::InvalidState).name();
   // Type names come in mangled, with or without a leading asterisk, and both must be tagged in
   // readable form. With Itanium-style mangling, "N3Zeb5Fault12InvalidStateE" and the same text
   // after "*" both give "Zeb::Fault::InvalidState".
   const std::string names[] = {typeName, "*" + typeName};
   for (const std::string& name : names) {
      SCOPED_TRACE(name);
      InstalledTracer installed;
      Ref<TracedLro> lro(new TracedLro);
      Begin(lro.Get());
      lro->StartSpan("Failing");
      Ref<Zeb::Fault::InvalidState> fault(Zeb::Fault::InvalidState::Create());
      lro->SetError(fault.Get(), nullptr);
      // Must come while the span is open. The type becomes a tag, whereas the fault's text goes
      // into a log entry under "error.what".
      lro->TagSpanFailed(name.c_str(), "(zeb.fault.InvalidState) {}");
      lro->FinishSpan();
      Finish(lro.Get());

      const RecordedSpan* recorded = installed.Find("Failing.lro");
      ASSERT_NE(nullptr, recorded);
      // Asserted, not expected, because at() below throws if the tag is missing; likewise the
      // sizes are asserted before element 0 is read.
      ASSERT_EQ(1u, recorded->tags.count("error"));
      EXPECT_TRUE(recorded->tags.at("error").get<bool>());
      EXPECT_EQ("Zeb::Fault::InvalidState", SpanTag(*recorded, "error.type"));
      ASSERT_EQ(1u, recorded->logs.size());
      ASSERT_EQ(1u, recorded->logs[0].fields.size());
      EXPECT_EQ("error.what", recorded->logs[0].fields[0].first);
      EXPECT_EQ("(zeb.fault.InvalidState) {}", recorded->logs[0].fields[0].second.get<std::string>());
   }
}

TEST_F(YoxLroTracingTest, TheBacktraceSwitchAnnotatesTheOperationsAndTheTasksFault)
{
   struct Case {
      const char* what;
      bool enabled;
      bool givenBacktrace;
   };
   // With the switch off even a given backtrace is dropped. With it on, a missing one is made up
   // for, so the fault still gets exactly one.
   const Case cases[] = {
      {"switch off", false, true},
      {"switch on, backtrace given", true, true},
      {"switch on, none given", true, false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      YoxTask::SetDistributedBacktraceEnabled(c.enabled);
      Ref<TracedLro> lro(new TracedLro);
      Begin(lro.Get());
      Ref<Lattix::System::Backtrace> backtrace = c.givenBacktrace ? ThisThreadsBacktrace() : nullptr;
      Ref<Plexo::Fault::SystemError> fault(Plexo::Fault::SystemError::Create());
      fault->SetReason("disk gone");
      lro->SetError(fault.Get(), backtrace.Get());
      Finish(lro.Get());

      // The caller's fault is left as it was; the two copies are annotated.
      EXPECT_TRUE(Backtraces(fault.Get()).empty());
      // The operation and its task hold separate copies of the fault, and both must carry the
      // operation's op id.
      Ref<Plexo::MethodFault> own = lro->GetFault();
      Ref<Plexo::MethodFault> tasks = lro->GetTask()->GetInfo()->GetError();
      ASSERT_NE(nullptr, own.Get());
      ASSERT_NE(nullptr, tasks.Get());
      auto ownBacktraces = Backtraces(own.Get());
      auto taskBacktraces = Backtraces(tasks.Get());
      if (!c.enabled) {
         EXPECT_TRUE(ownBacktraces.empty());
         EXPECT_TRUE(taskBacktraces.empty());
         continue;
      }
      ASSERT_EQ(1u, ownBacktraces.size());
      ASSERT_EQ(1u, taskBacktraces.size());
      EXPECT_EQ(lro->GetOpId(), ownBacktraces[0].first);
      EXPECT_EQ(lro->GetOpId(), taskBacktraces[0].first);
      EXPECT_FALSE(ownBacktraces[0].second.empty());
      EXPECT_FALSE(taskBacktraces[0].second.empty());
      // Just a given backtrace has a text known beforehand; for the other case it is enough that
      // the text is not empty.
      if (c.givenBacktrace) {
         EXPECT_EQ(backtrace->ToString(), ownBacktraces[0].second);
         EXPECT_EQ(backtrace->ToString(), taskBacktraces[0].second);
      }
   }
}

TEST_F(YoxLroTracingTest, ABacktraceIsAppendedToTheFaultsMessagesAndNoneAddsNothing)
{
   Ref<Plexo::Fault::SystemError> fault(Plexo::Fault::SystemError::Create());
   // A null backtrace does not even create the message array. The test does not turn the switch
   // on, so AttachBacktrace works independently of it; SetError is what heeds the switch.
   YoxLRO::AttachBacktrace(fault.Get(), "op-1", nullptr);
   EXPECT_EQ(nullptr, fault->GetFaultMessageStorage());

   Ref<Plexo::LocalizableMessage> earlier(Plexo::LocalizableMessage::Create());
   earlier->SetKey("com.quandrel.zeb.yoxd.earlier");
   fault->GetFaultMessage()->AppendElement(earlier.Get());
   Ref<Lattix::System::Backtrace> backtrace = ThisThreadsBacktrace();
   YoxLRO::AttachBacktrace(fault.Get(), "op-1", backtrace.Get());
   Plexo::DataArrayBase* messages = fault->GetFaultMessageStorage();
   ASSERT_NE(nullptr, messages);
   ASSERT_EQ(2, messages->GetLength());
   // Compares pointers: the earlier message stays the same object in first place, and the
   // backtrace follows it.
   EXPECT_EQ(earlier.Get(), messages->GetElement(0));
   auto found = Backtraces(fault.Get());
   ASSERT_EQ(1u, found.size());
   EXPECT_EQ("op-1", found[0].first);
   EXPECT_EQ(backtrace->ToString(), found[0].second);
}

TEST_F(YoxLroTracingTest, TheStartUpReadsTheBacktraceSetting)
{
   // In a process of its own: the start-up restarts the task ids.
   std::string style = ::testing::FLAGS_gtest_death_test_style;
   ::testing::FLAGS_gtest_death_test_style = "threadsafe";
   // The threadsafe style runs the test binary afresh for the child, so SetUp has already done one
   // start-up there with the setting absent. Exit code 0 needs the switch to go from off to on
   // across the second start-up. _exit skips static destructors and exit handlers. The style flag
   // is global, hence saved and restored.
   EXPECT_EXIT(
      {
         bool before = YoxTask::IsDistributedBacktraceEnabled();
         YoxConfig::SetString("distributedBacktrace.enabled", "true");
         YoxTask::InitModule();
         _exit(!before && YoxTask::IsDistributedBacktraceEnabled() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
   ::testing::FLAGS_gtest_death_test_style = style;
}

// One property whose key contains "pass" and one whose key does not, so a test can see that
// masking changes the first value and keeps the second.
const char* const kOvfEnv =
   "<Environment xmlns:oe=\"http://schemas.dmtf.org/ovf/environment/1\">"
   "<PropertySection>"
   "<Property oe:key=\"guest.password\" oe:value=\"s3cret\"/>"
   "<Property oe:key=\"guest.hostname\" oe:value=\"web-1\"/>"
   "</PropertySection></Environment>";

TEST_F(YoxLroTracingTest, OvfEnvironmentPasswordsAreMasked)
{
   std::string out = "untouched";
   ASSERT_TRUE(YoxLRO::HideOvfEnvPasswords(kOvfEnv, out));
   EXPECT_NE(std::string::npos, out.find("oe:key=\"guest.password\" oe:value=\"(not shown)\"")) << out;
   EXPECT_NE(std::string::npos, out.find("oe:key=\"guest.hostname\" oe:value=\"web-1\"")) << out;
   EXPECT_EQ(std::string::npos, out.find("s3cret")) << out;

   struct Case {
      const char* what;
      const char* text;
   };
   // Masking needs a PropertySection, a key containing "pass" in lower case and a value to
   // replace. "Passwd" therefore does not match, unlike argument names, which are compared in any
   // case.
   const Case unmasked[] = {
      {"no key with pass", "<E><PropertySection><Property oe:key=\"host\" oe:value=\"a\"/></PropertySection></E>"},
      {"case as written", "<E><PropertySection><Property oe:key=\"Passwd\" oe:value=\"a\"/></PropertySection></E>"},
      {"no value", "<E><PropertySection><Property oe:key=\"password\"/></PropertySection></E>"},
      {"no property section", "<E><Property oe:key=\"password\" oe:value=\"a\"/></E>"},
      {"not a document", "password=a"},
      {"empty", ""},
   };
   for (const Case& c : unmasked) {
      SCOPED_TRACE(c.what);
      std::string kept = "untouched";
      EXPECT_FALSE(YoxLRO::HideOvfEnvPasswords(c.text, kept));
      // On false the output is left untouched, so a caller must check the result before using it.
      EXPECT_EQ("untouched", kept);
   }
}

// Field records keep the address of this object, so it has to outlive every Method; at namespace
// scope it does.
const Plexo::TypeRef kStringType = {Plexo::KIND_STRING, "string", "string", "zeb.version.version1"};

// A served method with the given parameters (name, flags), declared on zeb.Task.
class Method {
public:
   explicit Method(const std::vector<std::pair<const char*, int32_t>>& parameters)
   {
      // All fields are added before data() is taken below, because a later push_back could move
      // the vector and leave the record with a stale pointer.
      for (const auto& parameter : parameters) {
         fields_.push_back(
            Plexo::FieldRecord{&kStringType, parameter.second, parameter.first, nullptr, "zeb.version.version1"});
      }
      // An entry of nulls ends the list, so a method without parameters still has one record, the
      // terminator.
      fields_.push_back(Plexo::FieldRecord{nullptr, 0, nullptr, nullptr, nullptr});
      record_ = Plexo::MethodRecord{"configure", "Configure", "System.Read", nullptr,
                                    Plexo::FieldRecord{nullptr, 0, nullptr, nullptr, nullptr},
                                    fields_.data(), nullptr, 0, 0, "zeb.version.version1"};
      // The method points to record_, which points into fields_. An instance must therefore stay
      // in place: a copy's method would still refer to the original's record.
      method_ = new Plexo::ManagedMethodImpl(
         &record_, static_cast<Plexo::ManagedObjectType*>(Zeb::Task::GetStaticType()), nullptr, 0);
   }
   // Valid as long as this Method lives.
   const Plexo::ManagedMethod* Get() const { return method_.Get(); }

private:
   std::vector<Plexo::FieldRecord> fields_;
   Plexo::MethodRecord record_;
   Ref<Plexo::ManagedMethodImpl> method_;
};

Ref<Plexo::Any> Text(const std::string& value)
{
   return Plexo::BoxValue(value);
}

TEST_F(YoxLroTracingTest, ArgumentsArePrintedWithSecretsAndPasswordsHidden)
{
   std::string masked;
   ASSERT_TRUE(YoxLRO::HideOvfEnvPasswords(kOvfEnv, masked));
   const char* const plainEnv =
      "<Environment><PropertySection><Property oe:key=\"host\" oe:value=\"web-1\"/></PropertySection></Environment>";
   Ref<Plexo::Any> user = Text("root");

   struct Case {
      const char* what;
      std::vector<std::pair<const char*, int32_t>> parameters;
      Plexo::MethodArguments arguments;
      std::string expected;
   };
   const Case cases[] = {
      {"a plain argument", {{"user", 0}}, {user}, "\nArg user:\n" + Plexo::SerializeAsText(user.Get(), 8)},
      {"a password in any case",
       {{"user", 0}, {"adminPassWORD", 0}},
       {user, Text("pw-1")},
       "\nArg user:\n" + Plexo::SerializeAsText(user.Get(), 8) + "\nArg adminPassWORD:\n(not shown)\n"},
      {"a secret parameter", {{"token", Plexo::FIELD_SECRET}}, {Text("t-1")}, "\nArg token:\n(not shown)\n"},
      {"an environment with a password", {{"OVFENV", 0}}, {Text(kOvfEnv)}, "\nArg OVFENV:\n\n" + masked},
      {"an environment without one", {{"ovfEnv", 0}}, {Text(plainEnv)}, "\nArg ovfEnv:\n"},
      {"fewer arguments", {{"user", 0}, {"password", 0}, {"mode", 0}}, {user, Text("pw")},
       "\nExpected 3 args. Got 2\nArg user:\n" + Plexo::SerializeAsText(user.Get(), 8) +
          "\nArg password:\n(not shown)\n"},
      {"more arguments", {}, {user}, "\nExpected 0 args. Got 1\nArg ???:\n" + Plexo::SerializeAsText(user.Get(), 8)},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      Method method(c.parameters);
      EXPECT_EQ(c.expected, YoxLroTracing::FormatArguments(method.Get(), c.arguments));
   }
   // Without a method there are no names or secret flags to go by, so nothing is printed, not even
   // the argument's value.
   EXPECT_EQ("", YoxLroTracing::FormatArguments(nullptr, {user}));
}

} // namespace
