/*
 * Exercises the interned MoRef table from creation to reclaiming, along with comparison, text
 * forms and the registry that binds objects to references. The table outlives each test, so ids
 * differ from test to test, and tests that count entries first run the reaper to drop what others
 * released. The fixture starts the type system before each body, because the host and VM types are
 * null until then.
 */
#include "plexo/typeSystem/MoRef.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lattix/main/Exception.h"
#include "lattix/main/Object.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/types/BuiltinTypes.h"
#include "tests/plexo/typeSystem/TypeOpsTestTypes.h"
#include "tests/support/CapturedLog.h"

namespace {

using Plexo::MoRef;
using Plexo::MoRefRegistry;
using TypeOpsTest::GetHostType;
using TypeOpsTest::GetVmType;

// A served object for the registry.
class Served : public Lattix::ObjectImpl {
};

class MoRefTest : public ::testing::Test {
protected:
   void SetUp() override { TypeOpsTest::EnsureTypeSystem(); }

   // A full reaper pass over the 127 stripes.
   static void RunFullReaperPass()
   {
      // With three stripes a run, 43 runs reach 129 and cover all 127, while 42 would stop at 126.
      for (int i = 0; i < 43; ++i) {
         Plexo::Detail::RunMoRefReaperOnce();
      }
   }
};

TEST_F(MoRefTest, InternsOneObjectPerKeyAndType)
{
   Lattix::Ref<MoRef> first = MoRef::Create(GetHostType(), "host-1");
   Lattix::Ref<MoRef> again = MoRef::Create(GetHostType(), "host-1");
   Lattix::Ref<MoRef> otherType = MoRef::CreateForType(GetVmType(), "host-1");
   // An empty server guid must give the same object as no guid at all, whereas a real guid changes
   // the key. Another type under the same id shares the key but is a separate object.
   Lattix::Ref<MoRef> emptyGuid = MoRef::CreateWithServerGuid(GetHostType(), "host-1", "");
   Lattix::Ref<MoRef> foreign = MoRef::CreateWithServerGuid(GetHostType(), "host-1", "guid-a");

   EXPECT_EQ(first.Get(), again.Get());
   EXPECT_EQ(first.Get(), emptyGuid.Get());
   EXPECT_NE(first.Get(), otherType.Get());
   EXPECT_EQ(first->GetKey(), otherType->GetKey());
   EXPECT_NE(first->GetKey(), foreign->GetKey());
   EXPECT_EQ(nullptr, first->GetServerGuid());
   ASSERT_NE(nullptr, foreign->GetServerGuid());
   EXPECT_EQ("guid-a", *foreign->GetServerGuid());
}

TEST_F(MoRefTest, EqualityIsByIdOnly)
{
   Lattix::Ref<MoRef> host = MoRef::Create(GetHostType(), "eq-1");
   Lattix::Ref<MoRef> vm = MoRef::Create(GetVmType(), "eq-1");
   Lattix::Ref<MoRef> foreign = MoRef::CreateWithServerGuid(GetHostType(), "eq-1", "guid-b");
   Lattix::Ref<MoRef> other = MoRef::Create(GetHostType(), "eq-2");
   Lattix::Ref<Plexo::Any> boxed = Plexo::BoxValue<std::string>("eq-1");

   struct Case {
      const MoRef* a;
      const MoRef* b;
      bool equal;
   };
   // Type and guid play no part here: host, VM and foreign reference all match on "eq-1". Null
   // equals only null.
   const Case cases[] = {
      {host.Get(), host.Get(), true},   {host.Get(), vm.Get(), true},     {host.Get(), foreign.Get(), true},
      {host.Get(), other.Get(), false}, {host.Get(), nullptr, false},     {nullptr, host.Get(), false},
      {nullptr, nullptr, true},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.equal, Plexo::MoRefEquals(c.a, c.b));
   }
   EXPECT_TRUE(host->Equals(vm.Get(), false));
   // The boxed string holds the same text as the id, yet it is no MoRef and so must not match.
   EXPECT_FALSE(host->Equals(boxed.Get(), false));
   Lattix::Ref<TypeOpsTest::TestObject> object = TypeOpsTest::TestObject::Make(TypeOpsTest::CHILD);
   EXPECT_FALSE(host->Equals(object.Get(), false));
   EXPECT_FALSE(host->Equals(nullptr, false));
   EXPECT_EQ(host.Get(), host->Clone());
   EXPECT_EQ(Plexo::GetMoRefType(), host->GetType());
}

TEST_F(MoRefTest, TextForms)
{
   Lattix::Ref<MoRef> untyped = MoRef::Create(nullptr, "text-1");
   Lattix::Ref<MoRef> local = MoRef::Create(GetHostType(), "text-1");
   Lattix::Ref<MoRef> foreign = MoRef::CreateWithServerGuid(GetHostType(), "text-1", "guid-c");

   struct Case {
      const MoRef* reference;
      const char* text;
      const char* withGuid;
   };
   const Case cases[] = {
      {untyped.Get(), "NO_TYPE:text-1", "NO_TYPE:text-1"},
      {local.Get(), "typeops.Host:text-1", "typeops.Host:text-1"},
      {foreign.Get(), "typeops.Host:text-1", "typeops.Host:guid-c:text-1"},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.text, c.reference->ToString());
      EXPECT_EQ(c.withGuid, c.reference->ToStringWithServerGuid());
   }
}

TEST_F(MoRefTest, ReaperFreesEntryOnlyHeldByTable)
{
   // Entries that earlier tests released go first.
   RunFullReaperPass();
   // The count is taken after that pass because stale entries would otherwise vanish during the
   // later passes and leave the final count below this one.
   size_t before = Plexo::Detail::GetMoRefKeyCount();
   const MoRef* firstAddress;
   {
      Lattix::Ref<MoRef> reference = MoRef::Create(GetHostType(), "reap-1");
      firstAddress = reference.Get();
      EXPECT_EQ(before + 1, Plexo::Detail::GetMoRefKeyCount());
      RunFullReaperPass();
      // Still held outside the table.
      EXPECT_EQ(firstAddress, MoRef::Create(GetHostType(), "reap-1").Get());
   }
   RunFullReaperPass();
   EXPECT_EQ(before, Plexo::Detail::GetMoRefKeyCount());
   // Only the count is checked, not the address, since the allocator may hand the freed address
   // out again.
   Lattix::Ref<MoRef> recreated = MoRef::Create(GetHostType(), "reap-1");
   EXPECT_EQ(before + 1, Plexo::Detail::GetMoRefKeyCount());
}

TEST_F(MoRefTest, ReaperPromotesHeldReferenceOfAnotherType)
{
   Lattix::Ref<MoRef> vm;
   {
      // The host reference comes first and is dropped at the end of the block, so only the VM
      // reference under the same id is still held when the reaper runs.
      Lattix::Ref<MoRef> host = MoRef::Create(GetHostType(), "reap-2");
      vm = MoRef::Create(GetVmType(), "reap-2");
   }
   RunFullReaperPass();
   // The entry stays, and the held reference is still the one handed out.
   EXPECT_EQ(vm.Get(), MoRef::Create(GetVmType(), "reap-2").Get());
   EXPECT_EQ(vm->GetKey(), MoRef::Create(GetHostType(), "reap-2")->GetKey());
}

TEST_F(MoRefTest, ReaperReArmsItself)
{
   // The initial arming happened at start-up; each run schedules the next.
   size_t runs = TypeOpsTest::RunScheduled();
   // RunScheduled takes the pending list before running it, so the reaper's next arming is not run
   // in the same call but counted by the following one.
   EXPECT_EQ(1u, runs);
   EXPECT_EQ(1u, TypeOpsTest::RunScheduled());
}

TEST_F(MoRefTest, RegistryBindsObjectsToLocalKeys)
{
   Lattix::Ref<MoRef> host = MoRef::Create(GetHostType(), "reg-1");
   Lattix::Ref<MoRef> vm = MoRef::Create(GetVmType(), "reg-1");
   Lattix::Ref<Served> first(new Served());
   Lattix::Ref<Served> second(new Served());

   MoRefRegistry::Register(host.Get(), first.Get(), "first");
   EXPECT_THROW(
      {
         try {
            // The VM reference has the same id, hence the same key, so the name is already taken
            // although the type differs. The inner catch checks the text and rethrows for
            // EXPECT_THROW.
            MoRefRegistry::Register(vm.Get(), second.Get(), "second");
         } catch (const Lattix::AlreadyExistsException& exception) {
            EXPECT_STREQ("Already Exists", exception.what());
            throw;
         }
      },
      Lattix::AlreadyExistsException);
   EXPECT_EQ(first.Get(), MoRefRegistry::Lookup("reg-1").Get());
   EXPECT_EQ(nullptr, MoRefRegistry::Lookup("reg-unknown").Get());

   struct Collect : MoRefRegistry::Visitor {
      void Visit(Lattix::Object* object) override { seen.push_back(object); }
      std::vector<Lattix::Object*> seen;
   } collect;
   MoRefRegistry::ForEachRegistered(collect);
   EXPECT_NE(collect.seen.end(), std::find(collect.seen.begin(), collect.seen.end(), first.Get()));

   // Removal goes by key too: the VM reference removes what the host reference registered, and the
   // second attempt finds nothing. A count of 1 then shows that the registry gave up its
   // reference.
   EXPECT_TRUE(MoRefRegistry::Unregister(vm.Get()));
   EXPECT_FALSE(MoRefRegistry::Unregister(host.Get()));
   EXPECT_EQ(nullptr, MoRefRegistry::Lookup("reg-1").Get());
   EXPECT_EQ(1, first->GetRefCount());
}

TEST_F(MoRefTest, RefusedIdLeavesNoEntry)
{
   RunFullReaperPass();
   size_t before = Plexo::Detail::GetMoRefKeyCount();
   // Neither string is valid UTF-8: 0xff never occurs in it, and 0xc3 needs a following byte. No
   // reaper runs between the counts, so an entry left behind would show.
   EXPECT_THROW(MoRef::Create(GetHostType(), "bad\xff"), Lattix::InvalidArgumentException);
   EXPECT_THROW(MoRef::CreateWithServerGuid(GetHostType(), "ok", "\xc3"), Lattix::InvalidArgumentException);
   EXPECT_EQ(before, Plexo::Detail::GetMoRefKeyCount());
}

TEST_F(MoRefTest, ForeignReferenceCannotBeRegistered)
{
   Lattix::Ref<MoRef> foreign = MoRef::CreateWithServerGuid(GetHostType(), "reg-2", "guid-d");
   Lattix::Ref<Served> served(new Served());
   OVO_EXPECT_PANIC(MoRefRegistry::Register(foreign.Get(), served.Get(), "x"), "ASSERT plexo/typeSystem/MoRef\\.cpp:");
}

TEST_F(MoRefTest, SecondInitialisationIsFatal)
{
   OVO_EXPECT_PANIC(Plexo::InitMoRefTable(false), "ASSERT plexo/typeSystem/MoRef\\.cpp:");
}

} // namespace
