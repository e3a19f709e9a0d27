#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "lattix/main/Ref.h"
#include "lattix/system/DateTime.h"
#include "plexo/typeSystem/Any.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/Primitive.h"
#include "plexo/typeSystem/types/DataObjectType.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"

namespace TypeOpsTest {

// The test types, by id.
enum TestTypeId : int32_t {
   CHILD = 0,       // typeops.Child { flag: bool }
   SAMPLE = 1,      // typeops.Sample { name, count, child?, list: string[]? }
   KEYED = 2,       // typeops.Keyed { key: string, value: int? }
   INT_KEYED = 3,   // typeops.IntKeyed { key: int, value: string? }
   HOLDER = 4,      // typeops.Holder { items: Keyed[]?, plain: Child[]?, links: link Keyed[]?, intItems: IntKeyed[]? }
   SECRETIVE = 5,   // typeops.Secretive (the text-form fields)
   NETWORK = 6,     // typeops.Network { switches: linkable Switch[]?, uplink: link Switch? }
   SWITCH = 7,      // typeops.Switch { key: string? }
   DERIVED = 8,     // typeops.DerivedKeyed : Keyed { extra: int? }
   TEST_TYPE_COUNT = 9,
};

// A data object of a test type whose fields live in a generic slot table.
class TestObject : public Plexo::DynamicData {
public:
   static Lattix::Ref<TestObject> Make(TestTypeId id);

   Plexo::Type* GetType() const override;
   Plexo::DataObjectType* GetDataObjectType() const override;
   Plexo::Any* Clone() const override;
   bool Equals(const Plexo::Any* other, bool partial) const override;
   void DiffProperties(const Plexo::Any* other, const std::string& path,
                      Plexo::PropertyChanges& changes) const override;

   // Field access by name through the type's properties.
   void SetString(const std::string& name, const std::string& value);
   void SetInt(const std::string& name, int32_t value);
   void SetBool(const std::string& name, bool value);
   void SetFloat(const std::string& name, float value);
   void SetBinary(const std::string& name, const Plexo::Binary& value);
   void SetObject(const std::string& name, Plexo::Any* value);
   Plexo::DataPropertyImpl* Property(const std::string& name) const;

   struct Slot {
      bool set = false;
      bool b = false;
      int8_t i8 = 0;
      int16_t i16 = 0;
      int32_t i32 = 0;
      int64_t i64 = 0;
      float f = 0;
      double d = 0;
      std::string s;
      Lattix::System::DateTime dt;
      Plexo::Binary bin;
      Lattix::Ref<Plexo::Any> object;
   };
   // Keyed by (declaring type id, field index).
   std::map<std::pair<int32_t, int32_t>, Slot> slots;

protected:
   explicit TestObject(TestTypeId id) : id_(id) {}
   TestObject(const TestObject& source);

private:
   TestTypeId id_;
};

// An array of objects of a test type (its type is "<type>[]").
class TestArray : public Plexo::DataArrayBase {
public:
   static Lattix::Ref<TestArray> Make(TestTypeId id, const std::vector<Plexo::Any*>& elements = {});

   Plexo::Type* GetType() const override;
   Plexo::Any* Clone() const override { return new TestArray(*this); }
   Plexo::Type* GetElementType() const override;
   bool IsElementOfType(const Plexo::Any* candidate) const override;

private:
   explicit TestArray(TestTypeId id) : id_(id) {}
   TestArray(const TestArray& source) = default;

   TestTypeId id_;
};

Plexo::DataObjectType* GetTestType(TestTypeId id);
// A managed type "typeops.Host" and "typeops.Vm" for references.
Plexo::ManagedObjectType* GetHostType();
Plexo::ManagedObjectType* GetVmType();

// Starts the type system once per process with the test packages and a fake
// application that is initialised, has the given configuration, and keeps
// scheduled functions for the test to run.
void EnsureTypeSystem();

// The fake application's pending scheduled functions, run by the caller.
size_t RunScheduled();
// EnsureTypeSystem with "PANDL_FSS" on; only for a process of its own (a death test).
void StartTypeSystemWithFiltering();
// Whether the fake application counts as initialised; forgets the validation decision.
void SetAppInitialised(bool initialised);
// Marks the fake application initialised and runs its stored initialisation hook.
void FinishAppInitialisation();
// Replaces the fake application's configuration (XML with root "ConfigRoot").
void SetAppConfig(const std::string& xml);

} // namespace TypeOpsTest
