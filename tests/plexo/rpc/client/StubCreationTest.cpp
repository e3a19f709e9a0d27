// Stubs made by a managed type for an id over a stub adapter.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "lattix/main/Object.h"
#include "plexo/rpc/RequestContext.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "tests/plexo/rpc/client/TestStubAdapter.h"
#include "tests/plexo/typeSystem/TypeOpsTestTypes.h"
#include "tests/plexo/typeSystem/TypeSystemTestSupport.h"

namespace {

using PlexoTest::TestStubAdapter;

// What the stub factory was given.
class RecordedStub : public Lattix::ObjectImpl {
public:
   RecordedStub(Plexo::MoRef* moRef, Plexo::StubAdapter* adapter, Plexo::RequestContext* context,
                const Plexo::ManagedObjectDescriptor* descriptor)
      : moRef(moRef), adapter(adapter), context(context), descriptor(descriptor)
   {
   }

   // Held by reference, so a test can still look at what the factory received after the creating
   // call has returned.
   Lattix::Ref<Plexo::MoRef> moRef;
   Lattix::Ref<Plexo::StubAdapter> adapter;
   Lattix::Ref<Plexo::RequestContext> context;
   const Plexo::ManagedObjectDescriptor* descriptor;
};

// Returns a raw pointer that the creating call stores in the caller's Ref. The count of 1 in the
// release test shows that no further reference is left behind.
Lattix::Object* RecordStub(Plexo::MoRef* moRef, Plexo::StubAdapter* adapter, Plexo::RequestContext* context,
                           const Plexo::ManagedObjectDescriptor* descriptor)
{
   return new RecordedStub(moRef, adapter, context, descriptor);
}

const Plexo::TypeRef MANAGED_OBJECT_REF = {Plexo::KIND_MANAGED_OBJECT, "pandl.ManagedObject", "ManagedObject",
                                           "pandl.version.version0"};
const Plexo::TypeRef REMOTE_REF = {Plexo::KIND_MANAGED_OBJECT, "test.Remote", "Remote", PlexoTest::ZEB_OLD};
// The single all-null record ends the table, so the type has no fields of its own; the method
// table below is built alike.
const Plexo::FieldRecord NO_FIELDS[] = {{nullptr, 0, nullptr, nullptr, nullptr}};
const Plexo::MethodRecord NO_METHODS[] = {
   {nullptr, nullptr, nullptr, nullptr, {nullptr, 0, nullptr, nullptr, nullptr}, nullptr, nullptr, 0, 0, nullptr},
};
// Static, because the type is created from its address and the recorded descriptor is compared
// with that same address.
const Plexo::ManagedObjectDescriptor REMOTE_DESCRIPTOR = {
   &REMOTE_REF, &MANAGED_OBJECT_REF, NO_FIELDS, NO_METHODS, nullptr, nullptr, RecordStub, nullptr,
};

// A managed type with a stub factory, outside the type map.
Plexo::ManagedObjectType* RemoteType()
{
   // Created on the first call and shared afterwards, so every test compares against one type. The
   // first call has to come after the type system is started, which the fixture or the death
   // test's child does.
   static Plexo::ManagedObjectType* const type = Plexo::ManagedObjectType::Create(&REMOTE_DESCRIPTOR);
   return type;
}

RecordedStub* AsRecorded(const Lattix::Ref<Lattix::Object>& stub)
{
   // A stub of another class gives a recorded failure and null, so callers assert on the result
   // before using it.
   auto* recorded = dynamic_cast<RecordedStub*>(stub.Get());
   EXPECT_NE(nullptr, recorded);
   return recorded;
}

class StubCreationTest : public ::testing::Test {
protected:
   void SetUp() override { TypeOpsTest::EnsureTypeSystem(); }
};

TEST_F(StubCreationTest, StubForIdReferencesTheIdOnTheAdaptersServer)
{
   Lattix::Ref<TestStubAdapter> adapter(new TestStubAdapter);
   Lattix::Ref<Lattix::Object> stub;
   // This form takes no context; the factory is expected to see null for it.
   RemoteType()->CreateStubForId("remote-1", adapter.Get(), stub);
   RecordedStub* recorded = AsRecorded(stub);
   ASSERT_NE(nullptr, recorded);
   EXPECT_EQ(RemoteType(), recorded->moRef->GetManagedType());
   EXPECT_EQ("remote-1", recorded->moRef->GetId());
   // The adapter's server GUID is empty: a local reference.
   EXPECT_EQ(nullptr, recorded->moRef->GetServerGuid());
   // Asking again for the same type and id gives the very object the stub holds, so the comparison
   // is by address and not by content.
   EXPECT_EQ(Plexo::MoRef::Create(RemoteType(), "remote-1").Get(), recorded->moRef.Get());
   EXPECT_EQ(static_cast<Plexo::StubAdapter*>(adapter.Get()), recorded->adapter.Get());
   EXPECT_EQ(nullptr, recorded->context.Get());
   EXPECT_EQ(&REMOTE_DESCRIPTOR, recorded->descriptor);
   // Making the stub reads the adapter's GUID for the reference, which leaves the mark behind.
   EXPECT_TRUE(adapter->IsServerGuidUsed());
}

TEST_F(StubCreationTest, ContextGoesToTheFactoryAndTheOldStubIsReleased)
{
   Lattix::Ref<TestStubAdapter> adapter(new TestStubAdapter);
   Lattix::Ref<Plexo::RequestContext> context = Plexo::CreateRequestContext();
   Lattix::Ref<Lattix::Object> stub;
   RemoteType()->CreateStubForId("remote-1", adapter.Get(), stub);
   // A second reference keeps the first stub alive after the output is overwritten. Its count goes
   // from 2 to 1 if the creating call releases the old value, and would stay at 2 if it did not.
   Lattix::Ref<Lattix::Object> first = stub;
   RemoteType()->CreateStubForIdWithContext("remote-2", adapter.Get(), context.Get(), stub);
   EXPECT_NE(first.Get(), stub.Get());
   EXPECT_EQ(1, first->GetRefCount());
   RecordedStub* recorded = AsRecorded(stub);
   ASSERT_NE(nullptr, recorded);
   EXPECT_EQ("remote-2", recorded->moRef->GetId());
   EXPECT_EQ(context.Get(), recorded->context.Get());
}

TEST(StubCreationDeathTest, FakeServerGuidMakesAForeignReference)
{
   ::testing::FLAGS_gtest_death_test_style = "threadsafe";
   // Runs in a child process because the fake GUIDs are chosen at start-up. With a GUID that is
   // not empty, the reference carries it instead of the null that marks a local one. The size of
   // 15 is the underscore and 14 hex digits.
   EXPECT_EXIT(
      {
         PlexoTest::StartWithFakeServerGuids();
         Lattix::Ref<TestStubAdapter> adapter(new TestStubAdapter);
         Lattix::Ref<Lattix::Object> stub;
         RemoteType()->CreateStubForId("remote-1", adapter.Get(), stub);
         RecordedStub* recorded = dynamic_cast<RecordedStub*>(stub.Get());
         const std::string* guid = recorded != nullptr ? recorded->moRef->GetServerGuid() : nullptr;
         std::exit(guid != nullptr && *guid == adapter->GetServerGuid() && guid->size() == 15 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

} // namespace
