#pragma once

#include <map>
#include <mutex>
#include <string>

#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "plexo/rpc/mob/DebugBrowseFunctions.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/schema/PlexoTestSchema.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "plexo/typeSystem/types/Type.h"
#include "plexo/typeSystem/versions/Version.h"
#include "tests/plexo/typeSystem/TypeOpsTestTypes.h"

// The object browser's test values: the "mobtest" package and served objects
// that the browser's resolve function finds by identifier.
namespace MobTestSupport {

// Once per process (run each suite by itself, as ctest does).
inline void EnsureTypes()
{
   static std::once_flag once;
   std::call_once(once, [] {
      Plexo::Schema::RegisterMobtestPackage();
      TypeOpsTest::EnsureTypeSystem();
   });
}

inline Plexo::ManagedObjectType* ManagedType(Plexo::Type* type)
{
   return Plexo::NarrowToType<Plexo::ManagedObjectType>(type);
}

inline Plexo::Version* MobVersion(const char* id)
{
   return Plexo::Version::FindByNamespaceAndId("mobtest", id);
}

inline Lattix::Ref<Plexo::MoRef> VmRef(const std::string& id)
{
   return Plexo::MoRef::Create(ManagedType(MobTest::GetVmType()), id);
}

// A served VM: its "name" is the given text, unset, or a getter that throws.
class ServedVm : public MobTest::Vm, public Lattix::ObjectImpl {
public:
   enum class Name { TEXT, UNSET, THROWS };

   ServedVm(const std::string& id, Name kind, const std::string& name = std::string())
      : id_(id), kind_(kind), name_(name)
   {
   }

   Lattix::Ref<Plexo::MoRef> GetMoRef() override { return VmRef(id_); }
   void ReleaseChangeListeners() override {}

   Plexo::Schema::OptionalValue<std::string> GetName() override
   {
      if (kind_ == Name::THROWS) {
         throw Lattix::IOException("name unreadable");
      }
      Plexo::Schema::OptionalValue<std::string> name;
      if (kind_ == Name::TEXT) {
         name.set = true;
         name.value = name_;
      }
      return name;
   }
   Lattix::Ref<MobTest::Settings> GetSettings() override { return Lattix::Ref<MobTest::Settings>(); }

private:
   std::string id_;
   Name kind_;
   std::string name_;
};

// A served counter, whose "name" is a number.
class ServedCounter : public MobTest::Counter, public Lattix::ObjectImpl {
public:
   explicit ServedCounter(const std::string& id) : id_(id) {}

   Lattix::Ref<Plexo::MoRef> GetMoRef() override
   {
      return Plexo::MoRef::Create(ManagedType(MobTest::GetCounterType()), id_);
   }
   void ReleaseChangeListeners() override {}
   int32_t GetName() override { return 42; }

private:
   std::string id_;
};

// A served object of a type without a "name" property.
class ServedBlank : public Plexo::ManagedObject, public Lattix::ObjectImpl {
public:
   explicit ServedBlank(const std::string& id) : id_(id) {}

   Plexo::ManagedObjectType* GetManagedType() override { return ManagedType(MobTest::GetBlankType()); }
   Lattix::Ref<Plexo::MoRef> GetMoRef() override { return Plexo::MoRef::Create(GetManagedType(), id_); }
   void ReleaseChangeListeners() override {}

private:
   std::string id_;
};

// Served objects by identifier; the identifier "boom" makes the lookup throw.
class ServedObjects {
public:
   void Add(const std::string& id, Plexo::ManagedObject* object) { objects_[id] = object; }

   Plexo::ResolveFn Resolver()
   {
      return [this](const std::string& id, Lattix::Ref<Plexo::ManagedObject>& out) {
         if (id == "boom") {
            throw Lattix::NotFoundException();
         }
         auto found = objects_.find(id);
         if (found == objects_.end()) {
            return false;
         }
         out = found->second;
         return true;
      };
   }

private:
   std::map<std::string, Lattix::Ref<Plexo::ManagedObject>> objects_;
};

} // namespace MobTestSupport
