// The client stubs of every managed type of the schema, made by the type
// system over a recording adapter: typed ones are their interface, class-less
// ones are called by method descriptor with the checks of a generated operation.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "lattix/main/Exception.h"
#include "lattix/system/DateTime.h"
#include "plexo/rpc/client/StubCall.h"
#include "plexo/rpc/client/StubImpl.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/schema/Pandl/zeb.host.h"
#include "plexo/schema/SchemaRuntime.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/TypeMap.h"
#include "plexo/typeSystem/versions/Version.h"
#include "tests/pandl/StubTestSupport.h"

namespace {

using Lattix::Ref;
using Plexo::Any;
using Plexo::MethodArguments;
using StubTest::Arg;
using StubTest::RecordingStubAdapter;
using StubTest::Managed;

int32_t CountRecords(const Plexo::FieldRecord* records)
{
   int32_t count = 0;
   while (records != nullptr && records[count].name != nullptr) {
      ++count;
   }
   return count;
}

int32_t CountRecords(const Plexo::MethodRecord* records)
{
   int32_t count = 0;
   while (records != nullptr && records[count].name != nullptr) {
      ++count;
   }
   return count;
}

std::vector<Plexo::ManagedObjectType*> ManagedTypes()
{
   std::vector<Plexo::ManagedObjectType*> types;
   Plexo::TypeMap::GetInstance()->ForEachType([&](Plexo::Type* type) {
      // The schema's types: not the root the type system makes itself, nor
      // the reference type, which has the kind too.
      auto* managed = dynamic_cast<Plexo::ManagedObjectType*>(type);
      if (managed != nullptr && !PandlTest::IsBuiltin(type)) {
         types.push_back(managed);
      }
   });
   std::sort(types.begin(), types.end(),
             [](const Plexo::Type* a, const Plexo::Type* b) { return a->GetName() < b->GetName(); });
   return types;
}

bool IsDisabled(const Plexo::ManagedMethod* method)
{
   return method->GetVersion()->GetKind() == Plexo::VERSION_DISABLED;
}

class StubsOfEveryTypeTest : public StubTest::StubFixture {};

// For each managed type: the stub answers the type and the reference; every
// own member of a typed type called through its interface (the type's binding
// takes the stub as that interface) and every own member of a class-less type
// called by its descriptor reaches the adapter as that very method, with one
// argument per parameter; only a typed stub's members of a disabled version
// send nothing and refuse.
TEST_F(StubsOfEveryTypeTest, EveryManagedTypeHasAStubThatCallsItsOwnMembers)
{
   const std::vector<Plexo::ManagedObjectType*> types = ManagedTypes();
   int32_t typed = 0;
   int32_t generic = 0;
   int32_t genericStubs = 0;
   int32_t sent = 0;
   int32_t refused = 0;
   int32_t taskResultsRefused = 0;
   for (Plexo::ManagedObjectType* type : types) {
      SCOPED_TRACE(type->GetName());
      const Plexo::ManagedObjectDescriptor* descriptor = type->GetDescriptor();
      ASSERT_NE(nullptr, descriptor);
      const std::string id = "mo-" + type->GetName();
      Ref<Lattix::Object> made = MakeStub(type, id);
      Plexo::Stub* stub = dynamic_cast<Plexo::Stub*>(made.Get());
      ASSERT_NE(nullptr, stub);
      EXPECT_EQ(type, stub->GetManagedType());
      EXPECT_EQ(type, stub->GetMoRef()->GetManagedType());
      EXPECT_EQ(id, stub->GetMoRef()->GetId());
      EXPECT_EQ(static_cast<Plexo::StubAdapter*>(adapter_.Get()), stub->GetStubAdapter());

      const bool hasInterface = descriptor->invoke != &Plexo::Schema::GenericInvoke;
      ++(hasInterface ? typed : generic);
      if (!hasInterface) {
         // A class-less type gets the stub of its nearest base with an
         // interface, else the generic stub.
         const Plexo::ManagedObjectType* base = type->GetBaseManagedObjectType();
         while (base != nullptr && base->GetDescriptor() != nullptr &&
                base->GetDescriptor()->invoke == &Plexo::Schema::GenericInvoke) {
            base = base->GetBaseManagedObjectType();
         }
         const bool typedBase = base != nullptr && base->GetDescriptor() != nullptr &&
                                base->GetDescriptor()->invoke != nullptr;
         EXPECT_EQ(typedBase ? base->GetDescriptor()->stubFactory : &Plexo::CreateGenericStub,
                   descriptor->stubFactory);
         genericStubs += typedBase ? 0 : 1;
      }
      const int32_t members = CountRecords(descriptor->methods) + CountRecords(descriptor->properties);
      for (int32_t index = 0; index < members; ++index) {
         Plexo::ManagedMethod* method = descriptor->methodTable[index];
         ASSERT_NE(nullptr, method);
         SCOPED_TRACE(method->GetName());
         EXPECT_EQ(type, method->GetDeclaringType());
         adapter_->ClearCalls();
         Ref<Any> result;
         bool refusal = false;
         try {
            if (hasInterface) {
               descriptor->invoke(made.Get(), index, {}, result, method);
            } else {
               stub->InvokeAsTask(method, MethodArguments(method->GetParameters().size()), result);
            }
         } catch (const Lattix::NotInitializedException&) {
            // No answer for a required value.
         } catch (const Lattix::NotSupportedException& error) {
            refusal = true;
            EXPECT_EQ(0u, std::string(error.what()).find(method->GetFullName())) << error.what();
         }
         std::vector<StubTest::RecordingStubAdapter::Call> calls = adapter_->Calls();
         if (refusal) {
            EXPECT_TRUE(calls.empty());
            EXPECT_TRUE(hasInterface);
            if (IsDisabled(method)) {
               ++refused;
               continue;
            }
            // The interface form of a task method with a declared result: its
            // result only comes through the task, so the stub sends nothing.
            EXPECT_TRUE(method->IsTask());
            const Plexo::DataField* declared = method->GetResult();
            EXPECT_TRUE(declared != nullptr && declared->GetType() != nullptr);
            ++taskResultsRefused;
            continue;
         }
         ++sent;
         EXPECT_FALSE(hasInterface && IsDisabled(method));
         ASSERT_EQ(1u, calls.size());
         EXPECT_EQ("InvokeAsTask", calls[0].operation);
         EXPECT_EQ(method, calls[0].method);
         EXPECT_EQ(stub->GetMoRef().Get(), calls[0].moRef.Get());
         EXPECT_EQ(method->GetParameters().size(), calls[0].arguments.size());
      }
   }
   // The 210 managed types of the schema: with an interface the 44 typed ones
   // of the host API, the agent's 6, the management server's 17 and the type
   // system's own 6; the host API's other 136 and the disk-copy manager without.
   EXPECT_EQ(210u, types.size());
   EXPECT_EQ(73, typed);
   EXPECT_EQ(137, generic);
   // Of those, 11 below a typed base take its stub.
   EXPECT_EQ(126, genericStubs);
   // The members of disabled versions in typed stubs.
   EXPECT_EQ(19, refused);
   // The task methods with a declared result in typed stubs, which their
   // "...Task" twins serve instead.
   EXPECT_EQ(21, taskResultsRefused);
   EXPECT_EQ(1929, sent);
}

// A class-less type is called by method descriptor through the generic stub:
// the caller boxes as a generated operation does, and the answer is checked
// as a generated operation checks it.
TEST_F(StubsOfEveryTypeTest, AClassLessTypeIsCalledByDescriptorWithTheSameBoxesAndChecks)
{
   Plexo::Type* patchManager = Zeb::Host::GetPatchManagerType();
   Plexo::Type* dateTimeSystem = Zeb::Host::GetDateTimeSystemType();
   Ref<Plexo::Array<std::string>> urls(Plexo::Array<std::string>::FromList({"http://depot/meta.zip"}));
   Ref<Plexo::MoRef> task = Plexo::MoRef::Create(Managed(Zeb::GetTaskType()), "task-1");
   Ref<Any> session(Zeb::UserSession::Create());
   const Lattix::System::DateTime noon = Lattix::System::DateTime::FromMicros(1700000000000000, false);
   enum Outcome { VALUE, EMPTY_ARRAY, NONE, MISMATCH, NOT_INITIALIZED };
   struct Case {
      const char* name;
      Plexo::Type* type;
      const char* method;
      bool asTask;
      MethodArguments arguments;
      std::vector<Arg> sent;
      Ref<Any> answer;
      Outcome outcome;
      std::string message;
   };
   const Case cases[] = {
      {"a task answers its task's reference", patchManager, "Check", true,
       {Ref<Any>(urls.Get()), nullptr, nullptr}, {StubTest::Same(urls.Get()), StubTest::None(), StubTest::None()},
       Ref<Any>(task.Get()), VALUE, ""},
      {"a task answered with a data object", patchManager, "Check", true, {nullptr, nullptr, nullptr},
       {StubTest::None(), StubTest::None(), StubTest::None()}, session, MISMATCH, "Type Mismatch: expected: *"},
      {"the blocking form answers the declared result", patchManager, "Check", false, {nullptr, nullptr, nullptr},
       {StubTest::None(), StubTest::None(), StubTest::None()}, session, MISMATCH,
       "Type Mismatch: expected: zeb.host.PatchManager.Result, found: zeb.UserSession"},
      {"no object stays none", patchManager, "Check", false, {nullptr, nullptr, nullptr},
       {StubTest::None(), StubTest::None(), StubTest::None()}, nullptr, NONE, ""},
      {"no array is an empty one", patchManager, "Scan", false,
       {nullptr, Plexo::StubCall::Box<std::string>(std::string("u-1"))}, {StubTest::None(), StubTest::Text("u-1")},
       nullptr, EMPTY_ARRAY, ""},
      {"texts for an array of statuses", patchManager, "Scan", false, {nullptr, nullptr},
       {StubTest::None(), StubTest::None()}, Ref<Any>(urls.Get()), MISMATCH, "Type Mismatch: expected: *"},
      {"a date and time", dateTimeSystem, "queryDateTime", true, {}, {}, Plexo::BoxValue(noon), VALUE, ""},
      {"no date and time", dateTimeSystem, "queryDateTime", true, {}, {}, nullptr, NOT_INITIALIZED,
       "Not initialized: zeb.host.DateTimeSystem.queryDateTime result"},
      {"a text for a date and time", dateTimeSystem, "queryDateTime", true, {}, {},
       Plexo::BoxValue<std::string>("noon"), MISMATCH, "Type Mismatch: expected: pandl.DateTime, found: string"},
      {"a date and time argument is boxed", dateTimeSystem, "updateDateTime", true,
       {Plexo::StubCall::Box<Lattix::System::DateTime>(noon)}, {}, nullptr, NONE, ""},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Ref<Lattix::Object> made = MakeStub(c.type);
      Plexo::Stub* stub = dynamic_cast<Plexo::Stub*>(made.Get());
      ASSERT_NE(nullptr, stub);
      // No generated class: neither the patch manager's nor another interface.
      EXPECT_EQ(&Plexo::CreateGenericStub, Managed(c.type)->GetDescriptor()->stubFactory);
      EXPECT_EQ(nullptr, dynamic_cast<Zeb::ExtensibleManagedObject*>(made.Get()));
      Plexo::ManagedMethod* method = Managed(c.type)->GetMethod(c.method);
      ASSERT_NE(nullptr, method);
      adapter_->ClearCalls();
      adapter_->AnswerOthers(c.answer.Get());
      Ref<Any> result;
      std::string refusal;
      try {
         if (c.asTask) {
            stub->InvokeAsTask(method, c.arguments, result);
         } else {
            stub->Invoke(method, c.arguments, result);
         }
      } catch (const Lattix::TypeMismatchException& error) {
         refusal = std::string("mismatch:") + error.what();
      } catch (const Lattix::NotInitializedException& error) {
         refusal = std::string("not initialized:") + error.what();
      }
      RecordingStubAdapter::Call call = OnlyCall();
      EXPECT_EQ(c.asTask ? "InvokeAsTask" : "Invoke", call.operation);
      EXPECT_EQ(method, call.method);
      if (!c.sent.empty()) {
         EXPECT_TRUE(StubTest::ArgumentsAre(c.sent, call.arguments));
      } else {
         EXPECT_EQ(c.arguments.size(), call.arguments.size());
         for (size_t i = 0; i < c.arguments.size(); ++i) {
            EXPECT_EQ(c.arguments[i].Get(), call.arguments[i].Get());
         }
      }
      switch (c.outcome) {
      case VALUE:
         EXPECT_EQ("", refusal);
         EXPECT_EQ(c.answer.Get(), result.Get());
         break;
      case EMPTY_ARRAY: {
         EXPECT_EQ("", refusal);
         auto* array = dynamic_cast<Plexo::DataArrayBase*>(result.Get());
         ASSERT_NE(nullptr, array);
         EXPECT_EQ(0, array->GetLength());
         EXPECT_EQ(method->GetResult()->GetType(), array->GetType());
         break;
      }
      case NONE:
         EXPECT_EQ("", refusal);
         EXPECT_EQ(nullptr, result.Get());
         break;
      case MISMATCH:
      case NOT_INITIALIZED: {
         const std::string prefix = c.outcome == MISMATCH ? "mismatch:" : "not initialized:";
         std::string expected = prefix + c.message;
         if (expected.back() == '*') {
            expected.pop_back();
            EXPECT_EQ(0u, refusal.find(expected)) << refusal;
         } else {
            EXPECT_EQ(expected, refusal);
         }
         break;
      }
      }
   }
}

} // namespace
