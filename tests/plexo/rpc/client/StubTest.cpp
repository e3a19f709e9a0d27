// Client stubs: the stub base's calls through the adapter with the merged
// request context, and the generated stubs of the test packages.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

#include "lattix/asio/ScheduledItem.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Ref.h"
#include "plexo/rpc/RequestContext.h"
#include "plexo/rpc/client/StubImpl.h"
#include "plexo/schema/PlexoTestSchema.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/Primitive.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "tests/plexo/rpc/client/RecordingStubAdapter.h"
#include "tests/plexo/typeSystem/TypeOpsTestTypes.h"
#include "tests/support/CapturedLog.h"

namespace {

using Lattix::Ref;
using Plexo::Any;
using Plexo::MethodArguments;
using Plexo::RequestContext;
using PlexoTest::RecordingStubAdapter;
using Values = std::map<std::string, std::string>;

// Registers the two test packages and then starts the type system, once per process. The guard is
// needed because the suite set-up runs for StubTest and again for the death tests derived from it.
void StartTypes()
{
   static std::once_flag once;
   std::call_once(once, [] {
      Plexo::Schema::RegisterBindtestPackage();
      Plexo::Schema::RegisterRpctestPackage();
      TypeOpsTest::EnsureTypeSystem();
   });
}

// The generated getters answer the general type, while stubs and methods are reached through the
// managed one.
Plexo::ManagedObjectType* ManagedType(Plexo::Type* type)
{
   return Plexo::NarrowToType<Plexo::ManagedObjectType>(type);
}

// Boxes each text as a string value. An empty map gives a context without values, which is not the
// same as having no context.
Ref<RequestContext> ContextWith(const Values& values)
{
   Ref<RequestContext> context = Plexo::CreateRequestContext();
   for (const auto& entry : values) {
      context->SetValue(entry.first, Plexo::BoxValue<std::string>(entry.second).Get());
   }
   return context;
}

// The inverse of ContextWith, giving a map that can be compared in one step. It expects each value
// to be a boxed string, as ContextWith stores them.
Values ValuesOf(RequestContext* context)
{
   std::set<std::string> keys;
   context->GetKeys(keys);
   Values values;
   for (const std::string& key : keys) {
      Ref<Any> value;
      context->GetValue(key, value);
      values[key] = Plexo::NarrowToType<Plexo::Primitive<std::string>>(value.Get())->GetValue();
   }
   return values;
}

// Boxes equal by value and class; booleans the shared boxes themselves;
// objects and arrays the very objects passed.
::testing::AssertionResult SameArguments(const MethodArguments& expected, const MethodArguments& actual)
{
   // Checked first, because the loop takes its bound from the expected list and indexes both.
   if (expected.size() != actual.size()) {
      return ::testing::AssertionFailure() << actual.size() << " arguments, not " << expected.size();
   }
   for (size_t i = 0; i < expected.size(); ++i) {
      const Any* want = expected[i].Get();
      const Any* got = actual[i].Get();
      // A null on either side or an expected boolean is settled by address alone, so an equal
      // boolean in a box of its own counts as a difference.
      if (want == nullptr || got == nullptr || dynamic_cast<const Plexo::Primitive<bool>*>(want) != nullptr) {
         if (want != got) {
            return ::testing::AssertionFailure() << "argument " << i << " is not the value expected";
         }
         continue;
      }
      int32_t kind = want->GetType()->GetKind();
      bool boxed = kind >= Plexo::KIND_BOOLEAN && kind <= Plexo::KIND_ENUM;
      // The condition chooses between two tests for a difference: class or value for boxes,
      // address for everything else. Comparing the class keeps a box of another type from passing
      // on an equal value.
      if (boxed ? typeid(*want) != typeid(*got) || !want->Equals(got, false) : want != got) {
         return ::testing::AssertionFailure() << "argument " << i << " differs";
      }
   }
   return ::testing::AssertionSuccess();
}

class StubTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { StartTypes(); }

   // A new adapter for each test, so no calls, answer or failure carry over from the one before.
   void SetUp() override { adapter_ = new RecordingStubAdapter; }
   // Clears the thread's context even when a fatal assertion left a test early; otherwise the next
   // test's calls would carry it.
   void TearDown() override { Plexo::SetRequestContext(nullptr); }

   // Makes a stub for the fixed id "obj-1" over the recording adapter. A null context gives a stub
   // without one of its own.
   Ref<Lattix::Object> MakeStub(Plexo::Type* type, RequestContext* context = nullptr)
   {
      Ref<Lattix::Object> stub;
      ManagedType(type)->CreateStubForIdWithContext("obj-1", adapter_.Get(), context, stub);
      return stub;
   }

   Ref<BindTest::Machine> MakeMachine(RequestContext* context = nullptr)
   {
      Ref<Lattix::Object> stub = MakeStub(BindTest::GetMachineType(), context);
      // The new reference is taken before the local one is dropped, so the object survives the
      // return. A stub that is not a Machine gives an empty Ref.
      return Ref<BindTest::Machine>(dynamic_cast<BindTest::Machine*>(stub.Get()));
   }

   // Reports a failure unless exactly one call was recorded, so tests making several calls clear
   // the list in between. The result refers into that list and must not be used after it is
   // cleared.
   const RecordingStubAdapter::Call& OnlyCall()
   {
      EXPECT_EQ(1u, adapter_->calls.size());
      // Static, so that a reference can still be returned when nothing was recorded and the
      // caller's checks fail without a crash.
      static const RecordingStubAdapter::Call none{};
      return adapter_->calls.empty() ? none : adapter_->calls.back();
   }

   Ref<RecordingStubAdapter> adapter_;
};

TEST_F(StubTest, CallsCarryTheThreadsContextMergedOverTheStubs)
{
   // Says which context object the adapter should receive, apart from the values in it.
   enum Expected { NONE, THREAD, STUB, MERGED };
   struct Case {
      const char* name;
      bool threadContext;
      Values threadValues;
      bool stubContext;
      Values stubValues;
      Expected expected;
      Values seen;
   };
   // In the last row both contexts have k and only the stub's has "only". The call must carry
   // k=thread and only=stub: a union in which the thread's value replaces the stub's.
   const Case cases[] = {
      {"neither", false, {}, false, {}, NONE, {}},
      {"only the thread's", true, {{"k", "thread"}}, false, {}, THREAD, {{"k", "thread"}}},
      {"only the stub's", false, {}, true, {{"k", "stub"}}, STUB, {{"k", "stub"}}},
      {"both: the thread's value wins, the stub's others stay", true, {{"k", "thread"}}, true,
       {{"k", "stub"}, {"only", "stub"}}, MERGED, {{"k", "thread"}, {"only", "stub"}}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      adapter_->calls.clear();
      Ref<RequestContext> thread = c.threadContext ? ContextWith(c.threadValues) : Ref<RequestContext>();
      Ref<RequestContext> own = c.stubContext ? ContextWith(c.stubValues) : Ref<RequestContext>();
      // Set on the current thread before the call, since the stub has to find it there; it is not
      // passed to the operation.
      Plexo::SetRequestContext(thread.Get());
      Ref<BindTest::Machine> machine = MakeMachine(own.Get());
      ASSERT_NE(nullptr, machine.Get());
      // Takes no arguments and returns nothing, so the context is the only thing that varies
      // between the rows.
      machine->Reset();
      const RecordingStubAdapter::Call& call = OnlyCall();
      switch (c.expected) {
      case NONE:
         EXPECT_EQ(nullptr, call.context.Get());
         break;
      case THREAD:
         // With a single context there is nothing to merge, and the object itself is passed on,
         // not a copy.
         EXPECT_EQ(thread.Get(), call.context.Get());
         break;
      case STUB:
         EXPECT_EQ(own.Get(), call.context.Get());
         break;
      case MERGED:
         ASSERT_NE(nullptr, call.context.Get());
         // A merge has to produce a third object, since writing into either source would change
         // the context for later calls.
         EXPECT_NE(thread.Get(), call.context.Get());
         EXPECT_NE(own.Get(), call.context.Get());
         break;
      }
      if (call.context) {
         EXPECT_EQ(c.seen, ValuesOf(call.context.Get()));
      }
      // The merge copies: neither context changes.
      if (own) {
         EXPECT_EQ(c.stubValues, ValuesOf(own.Get()));
      }
      if (thread) {
         EXPECT_EQ(c.threadValues, ValuesOf(thread.Get()));
      }
      Plexo::SetRequestContext(nullptr);
   }
}

TEST_F(StubTest, EachInvokeReachesTheAdaptersOperationOfTheSameName)
{
   Ref<Lattix::Object> made = MakeStub(BindTest::GetMachineType());
   Plexo::Stub* stub = dynamic_cast<Plexo::Stub*>(made.Get());
   ASSERT_NE(nullptr, stub);
   Plexo::ManagedMethod* method = ManagedType(BindTest::GetMachineType())->GetMethod("powerOn");
   // The type of the answer does not matter to these four calls: each hands it back as it is, and
   // the test compares the address.
   adapter_->answer = Plexo::BoxValue<int32_t>(3);
   const MethodArguments arguments{Plexo::BoxValue<bool>(true)};
   using Operation = std::function<Ref<Any>(Plexo::Stub*)>;
   // Each entry wraps one form of invoke so that it returns its result, and its name is also the
   // operation the adapter is expected to record.
   const std::pair<const char*, Operation> operations[] = {
      {"Invoke",
       [&](Plexo::Stub* s) {
          Ref<Any> result;
          s->Invoke(method, arguments, result);
          return result;
       }},
      {"InvokeAsTask",
       [&](Plexo::Stub* s) {
          Ref<Any> result;
          s->InvokeAsTask(method, arguments, result);
          return result;
       }},
      {"InvokeAsync",
       [&](Plexo::Stub* s) {
          Ref<Any> result;
          Ref<Lattix::System::ScheduledItem> item;
          // The result is read as soon as this returns, so the adapter has to run the callback
          // within the call. The callback also writes to a local variable, which would be gone if
          // it ran later.
          s->InvokeAsync(method, arguments,
                         [&result](Lattix::System::ScheduledItem*, const Lattix::Exception*, Any* value) {
                            result = value;
                         },
                         item);
          return result;
       }},
      {"InvokeAsyncAsTask",
       [&](Plexo::Stub* s) {
          Ref<Any> result;
          Ref<Lattix::System::ScheduledItem> item;
          s->InvokeAsyncAsTask(method, arguments,
                               [&result](Lattix::System::ScheduledItem*, const Lattix::Exception*, Any* value) {
                                  result = value;
                               },
                               item);
          return result;
       }},
   };
   for (const auto& operation : operations) {
      SCOPED_TRACE(operation.first);
      adapter_->calls.clear();
      Ref<Any> result = operation.second(stub);
      const RecordingStubAdapter::Call& call = OnlyCall();
      // The name shows that no form is routed through another: a plain Invoke, for one, must not
      // arrive as InvokeAsTask.
      EXPECT_EQ(operation.first, call.operation);
      EXPECT_EQ(stub->GetMoRef().Get(), call.moRef.Get());
      EXPECT_EQ(method, call.method);
      EXPECT_TRUE(SameArguments(arguments, call.arguments));
      EXPECT_EQ(adapter_->answer.Get(), result.Get());
   }
}

TEST_F(StubTest, AStubAnswersWhatItWasMadeWith)
{
   Ref<RequestContext> first = ContextWith({{"k", "first"}});
   Ref<Lattix::Object> made = MakeStub(BindTest::GetMachineType(), first.Get());
   Plexo::Stub* stub = dynamic_cast<Plexo::Stub*>(made.Get());
   ASSERT_NE(nullptr, stub);
   EXPECT_EQ(BindTest::GetMachineType(), stub->GetManagedType());
   EXPECT_EQ("obj-1", stub->GetMoRef()->GetId());
   EXPECT_EQ(BindTest::GetMachineType(), stub->GetMoRef()->GetManagedType());
   EXPECT_EQ(static_cast<Plexo::StubAdapter*>(adapter_.Get()), stub->GetStubAdapter());
   EXPECT_EQ(first.Get(), stub->GetStubContext().Get());
   // Accepted by a stub, but it sends nothing to the adapter.
   stub->ReleaseChangeListeners();
   EXPECT_TRUE(adapter_->calls.empty());

   // A new context is taken, the old one released; null clears it.
   int32_t held = first->GetRefCount();
   Ref<RequestContext> second = ContextWith({{"k", "second"}});
   stub->SetStubContext(second.Get());
   EXPECT_EQ(held - 1, first->GetRefCount());
   EXPECT_EQ(second.Get(), stub->GetStubContext().Get());
   // Stub and Machine are separate bases of the object, so the cast goes across the class and has
   // to be a dynamic one.
   dynamic_cast<BindTest::Machine*>(stub)->Reset();
   EXPECT_EQ(second.Get(), OnlyCall().context.Get());
   stub->SetStubContext(nullptr);
   EXPECT_EQ(nullptr, stub->GetStubContext().Get());
   // The recorded call holds a reference to the second context too. Only after it is dropped does
   // a count of 1 show that the stub let go as well.
   adapter_->calls.clear();
   EXPECT_EQ(1, second->GetRefCount());
}

// Every operation of the generated stub: its method descriptor at its table
// index, its boxed arguments, the conversion of its answer.
TEST_F(StubTest, GeneratedOperationsCallTheirMethodWithBoxedArguments)
{
   using BindTest::Machine;
   // These objects are made once and shared by the rows, so that arguments and answers can be
   // recognised by address.
   Ref<Plexo::Array<int32_t>> sizes(Plexo::Array<int32_t>::FromList({1, 2}));
   Ref<BindTest::Record> record(BindTest::Record::Create());
   Ref<BindTest::Record> answered(BindTest::Record::Create());
   Ref<Plexo::Array<std::string>> names(Plexo::Array<std::string>::FromList({"a", "b"}));
   Ref<Any> uri = Plexo::BoxValue<Plexo::Uri>("http://host/x");
   Plexo::Schema::OptionalValue<std::string> unset;
   Plexo::Schema::OptionalValue<std::string> hint{"h", true};
   Ref<Plexo::MoRef> task =
      Plexo::MoRef::Create(Plexo::NarrowToType<Plexo::ManagedObjectType>(BindTest::GetTaskType()), "task-3");
   struct Case {
      const char* method;
      // The methods take 0 to 7 and the property getters follow, so GetLabel is 8 and GetNote is
      // 12.
      int32_t tableIndex;
      Ref<Any> answer;
      // Runs the operation and turns its outcome into text: the value itself, or whether it is the
      // expected object. This lets one table cover every return type.
      std::function<std::string(Machine*)> call;
      // What the adapter should receive, with null standing for an unset optional or an absent
      // object.
      MethodArguments arguments;
      std::string result;
   };
   auto same = [](const void* a, const void* b) { return std::string(a == b ? "same" : "other"); };
   const Case cases[] = {
      {"GetLabel", 8, Plexo::BoxValue<std::string>("label-1"), [](Machine* m) { return m->GetLabel(); }, {},
       "label-1"},
      {"GetNote", 12, nullptr, [](Machine* m) { return m->GetNote().set ? "set" : "unset"; }, {}, "unset"},
      {"GetNote", 12, Plexo::BoxValue<std::string>("n"), [](Machine* m) { return m->GetNote().value; }, {}, "n"},
      // An array the server did not send is an empty array.
      {"GetTags", 9, nullptr, [](Machine* m) { return std::to_string(m->GetTags()->GetLength()); }, {}, "0"},
      {"GetTags", 9, Ref<Any>(names.Get()), [&](Machine* m) { return same(m->GetTags().Get(), names.Get()); }, {},
       "same"},
      // A task method's twin answers the task it started.
      {"powerOn", 0, Ref<Any>(task.Get()),
       [&](Machine* m) { return same(dynamic_cast<BindTest::MachineStub*>(m)->PowerOnTask(true).Get(), task.Get()); },
       {Plexo::BoxValue<bool>(true)}, "same"},
      {"powerOn", 0, Ref<Any>(task.Get()),
       [&](Machine* m) {
          // Both truth values have a row, because each must arrive as its own shared box.
          return same(dynamic_cast<BindTest::MachineStub*>(m)->PowerOnTask(false).Get(), task.Get());
       },
       {Plexo::BoxValue<bool>(false)}, "same"},
      {"configure", 1, Ref<Any>(answered.Get()),
       [&](Machine* m) {
          // The last two parameters are optional texts. The unset one travels as null and the set
          // one as a boxed "h", and the row below swaps them.
          return same(m->Configure("n", sizes.Get(), record.Get(), unset, hint).Get(), answered.Get());
       },
       {Plexo::BoxValue<std::string>("n"), Ref<Any>(sizes.Get()), Ref<Any>(record.Get()), nullptr,
        Plexo::BoxValue<std::string>("h")},
       "same"},
      // A missing object stays null; absent object arguments are null.
      {"configure", 1, nullptr,
       [&](Machine* m) { return same(m->Configure("", nullptr, nullptr, hint, unset).Get(), nullptr); },
       {Plexo::BoxValue<std::string>(""), nullptr, nullptr, Plexo::BoxValue<std::string>("h"), nullptr}, "same"},
      {"listNames", 2, nullptr, [](Machine* m) { return std::to_string(m->ListNames()->GetLength()); }, {}, "0"},
      {"reset", 3, nullptr,
       [](Machine* m) {
          // There is no result to show, so the row expects an empty text and the checks on the
          // recorded call do the work.
          m->Reset();
          return std::string();
       },
       {}, ""},
      {"identify", 4, uri, [&](Machine* m) { return same(m->Identify().Get(), uri.Get()); }, {}, "same"},
      {"later", 5, nullptr,
       [](Machine* m) {
          m->Later();
          return std::string();
       },
       {}, ""},
      {"mode", 6, Plexo::BoxValue<Machine::PowerState>(Machine::PowerState::inUse),
       [](Machine* m) { return std::to_string(static_cast<int>(m->Mode())); }, {}, "1"},
      {"logIn", 7, nullptr,
       [](Machine* m) {
          m->LogIn("user", Plexo::Binary{1, 2});
          return std::string();
       },
       {Plexo::BoxValue<std::string>("user"), Plexo::BoxValue<Plexo::Binary>(Plexo::Binary{1, 2})}, ""},
   };
   Plexo::ManagedObjectType* type = ManagedType(BindTest::GetMachineType());
   for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.method) + " -> " + c.result);
      // Cleared for each row, so that OnlyCall sees the call of this row alone.
      adapter_->calls.clear();
      adapter_->answer = c.answer;
      Ref<Machine> machine = MakeMachine();
      ASSERT_NE(nullptr, machine.Get());
      EXPECT_EQ(c.result, c.call(machine.Get()));
      const RecordingStubAdapter::Call& call = OnlyCall();
      // Generated operations use this one form of invoke, also when the method is not a task.
      EXPECT_EQ("InvokeAsTask", call.operation);
      ASSERT_NE(nullptr, call.method);
      EXPECT_EQ(c.method, call.method->GetName());
      // Looking the method up by name and by index must give the same descriptor the stub used, so
      // a shifted table can't go unnoticed.
      EXPECT_EQ(type->GetMethod(c.method), call.method);
      EXPECT_EQ(type->GetDescriptor()->methodTable[c.tableIndex], call.method);
      EXPECT_TRUE(SameArguments(c.arguments, call.arguments));
   }
}

// A generated operation checks the answer before converting it. A value of another type is a type
// mismatch, and a missing one where a value is required is reported as not initialized.
TEST_F(StubTest, AnswersOfTheWrongKindAreRefused)
{
   using BindTest::Machine;
   Ref<BindTest::Fault::Declared> fault(BindTest::Fault::Declared::Create());
   struct Case {
      const char* name;
      Ref<Any> answer;
      std::function<void(Machine*)> call;
      const char* refusal;  // the exception's class
      std::string message;  // its message, or a prefix of it ending in "*"
   };
   // The rows cover each kind of conversion: task, text, enumeration, data object, array and
   // optional. An optional may be absent, as the table above shows, but it may not hold a value of
   // another type.
   const Case cases[] = {
      {"a text for a task", Plexo::BoxValue<std::string>("7"),
       [](Machine* m) { dynamic_cast<BindTest::MachineStub*>(m)->PowerOnTask(true); }, "TypeMismatchException",
       "Type Mismatch: expected: *"},
      {"no task at all", nullptr, [](Machine* m) { dynamic_cast<BindTest::MachineStub*>(m)->PowerOnTask(true); },
       "NotInitializedException", "Not initialized: bindtest.Machine.powerOn task"},
      {"no text at all", nullptr, [](Machine* m) { m->GetLabel(); }, "NotInitializedException",
       "Not initialized: *"},
      {"an int for an enumeration", Plexo::BoxValue<int32_t>(1), [](Machine* m) { m->Mode(); },
       "TypeMismatchException", "Type Mismatch: expected: *"},
      {"a fault for a data object", Ref<Any>(fault.Get()),
       [](Machine* m) { m->Configure("n", nullptr, nullptr, {}, {}); }, "TypeMismatchException",
       "Type Mismatch: expected: bindtest.Record, found: bindtest.fault.Declared"},
      {"numbers for texts", Ref<Any>(Plexo::Array<int32_t>::FromList({1})), [](Machine* m) { m->ListNames(); },
       "TypeMismatchException", "Type Mismatch: expected: *"},
      {"an int for an optional text", Plexo::BoxValue<int32_t>(1), [](Machine* m) { m->GetNote(); },
       "TypeMismatchException", "Type Mismatch: expected: *"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      adapter_->answer = c.answer;
      Ref<Machine> machine = MakeMachine();
      // Stays "none" when nothing is thrown, so an accepted answer shows up as a wrong refusal.
      std::string refusal = "none";
      std::string message;
      // Only the two expected classes are caught; any other exception leaves the loop and fails
      // the test.
      try {
         c.call(machine.Get());
      } catch (const Lattix::TypeMismatchException& error) {
         refusal = "TypeMismatchException";
         message = error.what();
      } catch (const Lattix::NotInitializedException& error) {
         refusal = "NotInitializedException";
         message = error.what();
      }
      EXPECT_EQ(c.refusal, refusal);
      if (!c.message.empty() && c.message.back() == '*') {
         // Finding the text at position 0 means that the message starts with it. "Type Mismatch:
         // expected: *" loses its star, and the type names after it are left open.
         EXPECT_EQ(0u, message.find(c.message.substr(0, c.message.size() - 1))) << message;
      } else {
         EXPECT_EQ(c.message, message);
      }
   }
}

TEST_F(StubTest, FaultsOfTheCallReachTheCallerAsThrown)
{
   Ref<BindTest::Fault::Declared> fault(BindTest::Fault::Declared::Create());
   fault->SetCode(42);
   // The recording adapter raises this in place of an answer, as if the server had returned the
   // fault.
   adapter_->failure.reset(new BindTest::Fault::Declared::Exception(fault.Get()));
   Ref<BindTest::Machine> machine = MakeMachine();
   try {
      machine->Configure("n", nullptr, nullptr, {}, {});
      ADD_FAILURE() << "no fault";
   } catch (const BindTest::Fault::Declared::Exception& error) {
      // The address is compared, so the caller gets the fault itself, with its code, and not a
      // copy or a translated exception.
      EXPECT_EQ(fault.Get(), error.GetFault());
   }
}

// A type without an interface class is called by method descriptor; below a
// typed base it is also that base's interface.
TEST_F(StubTest, TypesWithoutAClassGetTheGenericStubOrTheirTypedBasesStub)
{
   struct Case {
      Plexo::Type* (*type)();
      std::function<bool(Lattix::Object*)> isInterface;
   };
   // True for a stub that has none of the three test interfaces, which is how a generic stub is
   // told apart here.
   auto none = [](Lattix::Object* stub) {
      return dynamic_cast<BindTest::Machine*>(stub) == nullptr && dynamic_cast<RpcTest::Gauge*>(stub) == nullptr &&
             dynamic_cast<SchemaTest::Widget*>(stub) == nullptr;
   };
   // Task and Valve have no typed base to fall back on. DialGauge and GenericWidget get the stub
   // of Gauge and of Widget, and Machine has a stub class of its own.
   const Case cases[] = {
      {&BindTest::GetTaskType, none},
      {&RpcTest::GetValveType, none},
      {&RpcTest::GetDialGaugeType, [](Lattix::Object* stub) { return dynamic_cast<RpcTest::Gauge*>(stub) != nullptr; }},
      {&SchemaTest::GetGenericWidgetType,
       [](Lattix::Object* stub) { return dynamic_cast<SchemaTest::Widget*>(stub) != nullptr; }},
      {&BindTest::GetMachineType,
       [](Lattix::Object* stub) { return dynamic_cast<BindTest::MachineStub*>(stub) != nullptr; }},
   };
   for (const Case& c : cases) {
      Plexo::Type* type = c.type();
      SCOPED_TRACE(type->GetName());
      Ref<Lattix::Object> made = MakeStub(type);
      Plexo::Stub* stub = dynamic_cast<Plexo::Stub*>(made.Get());
      ASSERT_NE(nullptr, stub);
      EXPECT_TRUE(c.isInterface(made.Get()));
      // The type is the one the stub was made for, even when its class comes from a base: a
      // DialGauge stub is a Gauge in C++ but still answers DialGauge.
      EXPECT_EQ(type, stub->GetManagedType());
      EXPECT_EQ(type, stub->GetMoRef()->GetManagedType());
   }

   // The own method of a type without a class, by its descriptor; the typed
   // base's operations through the base's interface.
   Ref<Lattix::Object> made = MakeStub(SchemaTest::GetGenericWidgetType());
   Plexo::Stub* stub = dynamic_cast<Plexo::Stub*>(made.Get());
   ASSERT_NE(nullptr, stub);
   Plexo::ManagedMethod* poke = ManagedType(SchemaTest::GetGenericWidgetType())->GetMethod("poke");
   ASSERT_NE(nullptr, poke);
   // The adapter has no answer set at this point, as a void call requires; a value here would be
   // fatal.
   Plexo::Stub::InvokeVoidMethod(stub, poke, {});
   EXPECT_EQ(poke, OnlyCall().method);
   adapter_->calls.clear();
   adapter_->answer = Plexo::BoxValue<std::string>("w");
   EXPECT_EQ("w", dynamic_cast<SchemaTest::Widget*>(stub)->GetName());
   // An inherited operation names the method of Widget, which declares it, although the stub was
   // made for GenericWidget.
   EXPECT_EQ(ManagedType(SchemaTest::GetWidgetType())->GetMethod("GetName"), OnlyCall().method);
   EXPECT_EQ("InvokeAsTask", OnlyCall().operation);
}

class StubDeathTest : public StubTest {
protected:
   // The threadsafe style runs the test program again for each death check, so the child goes
   // through this set-up itself. The base set-up has to be called from here, since it makes the
   // adapter.
   void SetUp() override
   {
      ::testing::FLAGS_gtest_death_test_style = "threadsafe";
      StubTest::SetUp();
   }
};

// A value for a void method stops the process instead of throwing, so callers can't catch it as
// they can the refusals above.
TEST_F(StubDeathTest, AVoidMethodAnsweredWithAValueIsFatal)
{
   adapter_->answer = Plexo::BoxValue<int32_t>(1);
   Ref<BindTest::Machine> machine = MakeMachine();
   OVO_EXPECT_PANIC(machine->Reset(), "ASSERT plexo/rpc/client/StubImpl.cpp");
   // The static call is tried on a generic stub as well, so the rule does not depend on a
   // generated operation.
   Ref<Lattix::Object> made = MakeStub(BindTest::GetTaskType());
   Plexo::Stub* stub = dynamic_cast<Plexo::Stub*>(made.Get());
   Plexo::ManagedMethod* reset = ManagedType(BindTest::GetMachineType())->GetMethod("reset");
   OVO_EXPECT_PANIC(Plexo::Stub::InvokeVoidMethod(stub, reset, {}), "ASSERT plexo/rpc/client/StubImpl.cpp");
}

// One of the two is missing at a time while the other is valid, so each panic has a single cause.
TEST_F(StubDeathTest, AStubNeedsAReferenceAndAnAdapter)
{
   Ref<Plexo::MoRef> moRef = Plexo::MoRef::Create(ManagedType(BindTest::GetTaskType()), "t-1");
   OVO_EXPECT_PANIC(Plexo::CreateGenericStub(nullptr, adapter_.Get(), nullptr, nullptr),
                    "ASSERT plexo/rpc/client/StubImpl.cpp");
   OVO_EXPECT_PANIC(Plexo::CreateGenericStub(moRef.Get(), nullptr, nullptr, nullptr),
                    "ASSERT plexo/rpc/client/StubImpl.cpp");
}

} // namespace
