/*
 * Checks how YoxUtilEx goes from a MoRef to its managed entity or to the object served under it.
 * Two small served classes, one on the library's base and one outside it, are registered through a
 * scope guard, so lookups find real objects during a test and nothing stays registered afterwards.
 * References to entity types are answered from the type alone, other references need a served
 * object, and an unknown one must raise the not-found fault.
 */
#include "common/YoxUtilEx.h"

#include <gtest/gtest.h>

#include <string>

#include "common/YoxMoBase.h"
#include "common/YoxPlexo.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/ivex.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/schema/PlexoCoreSchema/pandl.fault.h"
#include "plexo/typeSystem/ManagedObject.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"

namespace {

Plexo::ManagedObjectType* ManagedType(Plexo::Type* type)
{
   // The static type comes as a plain Type, while MoRef::Create is given a ManagedObjectType,
   // hence the narrowing.
   return Plexo::NarrowToType<Plexo::ManagedObjectType>(type);
}

Lattix::Ref<Plexo::MoRef> MakeRef(Plexo::Type* type, const std::string& id)
{
   return Plexo::MoRef::Create(ManagedType(type), id);
}

// A served object of a class of its own, outside the library's base.
class ForeignServedObject : public Plexo::ManagedObject, public Lattix::ObjectImpl {
public:
   explicit ForeignServedObject(const std::string& id) : moRef_(MakeRef(Ivex::OvoService::GetStaticType(), id)) {}

   Plexo::ManagedObjectType* GetManagedType() override { return moRef_->GetManagedType(); }
   Lattix::Ref<Plexo::MoRef> GetMoRef() override { return moRef_; }
   void ReleaseChangeListeners() override {}

private:
   // Private, so the object can't live on the stack or be deleted directly; it is made with new
   // and handed to a Ref, which ends its life.
   ~ForeignServedObject() override = default;

   Lattix::Ref<Plexo::MoRef> moRef_;
};

// The agent's service object as the library's base serves it.
class BaseServedObject : public YoxMoMutexed {
public:
   explicit BaseServedObject(const std::string& id) : YoxMoMutexed(id, 5, false, false) {}

   Plexo::ManagedObjectType* GetManagedType() override { return ManagedType(Ivex::OvoService::GetStaticType()); }

private:
   ~BaseServedObject() override = default;
};

// Registers the object for the scope of the test, by its MoRef id.
class Served {
public:
   // Takes over a freshly made object: the Ref member is set first, so the object is already owned
   // when it is registered.
   explicit Served(Plexo::ManagedObject* object) : object_(object)
   {
      YoxPlexo::RegisterManagedObjectById(object_.Get());
   }
   ~Served()
   {
      // The cast gives null for ForeignServedObject, which has no such lock. An object on the
      // library's base is unregistered under its own write lock, and object_ keeps it alive until
      // Unlock has returned.
      YoxMoMutexed* locked = dynamic_cast<YoxMoMutexed*>(object_.Get());
      if (locked != nullptr) {
         locked->LockWrite();
      }
      YoxPlexo::UnregisterManagedObject(object_.Get());
      if (locked != nullptr) {
         locked->Unlock();
      }
   }
   Served(const Served&) = delete;
   Served& operator=(const Served&) = delete;

   // The pointer is borrowed from a temporary Ref, so it relies on the object holding a reference
   // of its own, as ForeignServedObject does in moRef_.
   Plexo::MoRef* Ref() const { return object_->GetMoRef().Get(); }
   Plexo::ManagedObject* Object() const { return object_.Get(); }

private:
   Lattix::Ref<Plexo::ManagedObject> object_;
};

class YoxUtilExTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      OvoTest::CommonTestApp::Get();
      OvoTest::StartApiTypes();
   }

   // out starts non-null, so a null answer is seen to be written.
   static Lattix::Ref<Plexo::MoRef> EntityOf(Plexo::MoRef* moRef)
   {
      Lattix::Ref<Plexo::MoRef> out = MakeRef(Zeb::HostSystem::GetStaticType(), "stale");
      YoxUtilEx::GetEntityMoRef(moRef, out);
      return out;
   }
};

TEST_F(YoxUtilExTest, AReferenceToAManagedEntityIsItsOwnEntity)
{
   struct Case {
      const char* name;
      Plexo::Type* type;
   };
   // Nothing is served under these ids: the answer comes without a lookup.
   const Case cases[] = {
      {"virtual machine", Zeb::VirtualMachine::GetStaticType()},
      {"host", Zeb::HostSystem::GetStaticType()},
      {"the managed entity itself", Zeb::ManagedEntity::GetStaticType()},
   };
   for (const Case& c : cases) {
      Lattix::Ref<Plexo::MoRef> moRef = MakeRef(c.type, std::string("entity-") + c.name);
      // Compares pointers, so the very same MoRef has to come back and not an equal copy.
      EXPECT_EQ(moRef.Get(), EntityOf(moRef.Get()).Get()) << c.name;
   }
}

TEST_F(YoxUtilExTest, AServedObjectOutsideAnyEntityGivesNull)
{
   // Both guards outlive the loop below, which uses the raw pointers taken from them.
   Served base(new BaseServedObject("ovoService-base"));
   Served foreign(new ForeignServedObject("ovoService-foreign"));
   struct Case {
      const char* name;
      Plexo::MoRef* moRef;
   };
   const Case cases[] = {
      {"null reference", nullptr},
      {"the service object on the library's base", base.Ref()},
      {"an object of another class", foreign.Ref()},
   };
   for (const Case& c : cases) {
      // EntityOf starts with the "stale" reference, so a call that left its output alone would
      // fail here, also for the null reference.
      EXPECT_TRUE(EntityOf(c.moRef).IsNull()) << c.name;
   }
}

TEST_F(YoxUtilExTest, ResolvingGivesTheServedObjectOrTheNotFoundFault)
{
   Served base(new BaseServedObject("ovoService-resolved"));
   Lattix::Ref<Plexo::ManagedObject> out;
   YoxUtilEx::ResolveServedObject(base.Ref(), out);
   EXPECT_EQ(base.Object(), out.Get());

   // A reference of another type under the served id is not that object.
   const Lattix::Ref<Plexo::MoRef> unknown[] = {
      MakeRef(Ivex::OvoService::GetStaticType(), "ovoService-never-served"),
      MakeRef(Zeb::Task::GetStaticType(), "ovoService-resolved"),
   };
   for (const Lattix::Ref<Plexo::MoRef>& moRef : unknown) {
      try {
         YoxUtilEx::ResolveServedObject(moRef.Get(), out);
         // Reached only when no exception was thrown; without it a wrongly resolved reference
         // would pass unnoticed.
         ADD_FAILURE() << moRef->ToString() << " resolved";
      } catch (const Plexo::Fault::ManagedObjectNotFound::Exception& error) {
         auto* fault = static_cast<Plexo::Fault::ManagedObjectNotFound*>(error.GetFault());
         // The fault must carry the reference that was asked for, so a handler can tell which
         // object is missing.
         EXPECT_EQ(moRef.Get(), fault->GetObj()) << moRef->ToString();
      }
      // The entity lookup lets the same fault through for these types instead of answering null,
      // which is kept for objects that exist outside any entity.
      EXPECT_THROW(EntityOf(moRef.Get()), Plexo::Fault::ManagedObjectNotFound::Exception) << moRef->ToString();
   }
}

TEST_F(YoxUtilExTest, ResolvingANullReferenceIsFatal)
{
   OVO_EXPECT_PANIC(
      {
         OvoTest::CommonTestApp::Get();
         Lattix::Ref<Plexo::ManagedObject> out;
         YoxUtilEx::ResolveServedObject(nullptr, out);
      },
      "ASSERT common/YoxUtilEx\\.cpp:[0-9]+");
}

} // namespace
