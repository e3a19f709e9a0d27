/*
 * Provides data objects and arrays backed by plain slot tables, and a template of accessor
 * functions through which the type system can read and write them. A TestBinding instantiation
 * puts its static functions into a descriptor. They take a field index, look up the field record
 * and reach the value through SlotOf on a TestData object. Types are found by name, so they must
 * be registered first; GetDataType and NewObject see to that by starting the type system
 * themselves.
 */
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "lattix/main/Ref.h"
#include "lattix/main/StaticInit.h"
#include "plexo/typeSystem/Any.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/TypeMap.h"
#include "plexo/typeSystem/types/ArrayType.h"
#include "plexo/typeSystem/types/BuiltinTypes.h"
#include "plexo/typeSystem/types/DataObjectType.h"
#include "plexo/typeSystem/versions/Version.h"
#include "plexo/typeSystem/versions/VersionMap.h"

// A test package "typestest" on the core "pandl" package: two "zeb25"
// releases and a few data-object and managed-object types, the data types
// bound through one generic test binding.
namespace PlexoTest {

// One field's storage in a TestData object.
struct Slot {
   // Matters for boolean, integer and text fields only. An object or array field counts as set
   // according to what object holds, and Set leaves this flag alone for it.
   bool set = false;
   bool boolean = false;
   int32_t integer = 0;
   std::string text;
   Lattix::Ref<Plexo::Any> object;
};

// A data object whose fields live in slots keyed by (declaring type tag, field index).
class TestData : public Plexo::DynamicData {
public:
   explicit TestData(Plexo::DataObjectType* type) : type_(type) {}

   Plexo::Type* GetType() const override { return type_; }
   Plexo::DataObjectType* GetDataObjectType() const override { return type_; }
   Any* Clone() const override { return new TestData(*this); }

   std::map<std::pair<int, int>, Slot> slots;

protected:
   // Copying the map copies only the references, which would leave both objects sharing their
   // children. The loop replaces each held object with a clone, so changing a child of the copy
   // does not touch the source. The type pointer stays shared.
   TestData(const TestData& other) : DynamicData(other), slots(other.slots), type_(other.type_)
   {
      for (auto& entry : slots) {
         if (entry.second.object) {
            entry.second.object = entry.second.object->Clone();
         }
      }
   }

private:
   Plexo::DataObjectType* type_;
};

// An array of the test data objects of one type (and its subtypes).
class TestDataArray : public Plexo::DataArrayBase {
public:
   // Keeps the pointer, not a copy of the text, so the name must outlive the array and its clones.
   explicit TestDataArray(const char* elementTypeName) : elementTypeName_(elementTypeName) {}

   Plexo::Type* GetType() const override { return GetElementType()->GetArrayType(); }
   Any* Clone() const override { return new TestDataArray(*this); }
   // The name is looked up on each call. An array can thus be constructed without its type, but
   // this method, GetType and IsElementOfType need the type to be registered.
   Plexo::Type* GetElementType() const override { return Plexo::TypeMap::GetType(elementTypeName_); }
   bool IsElementOfType(const Plexo::Any* candidate) const override
   {
      // The cast gives null both for a null candidate and for a value that is not a data object,
      // so both are refused. An array of test.B accepts a test.C, which derives from it.
      const auto* object = dynamic_cast<const Plexo::DataObject*>(candidate);
      return object != nullptr && object->GetDataObjectType()->IsSubtypeOf(GetElementType());
   }

private:
   TestDataArray(const TestDataArray& other) = default;

   const char* elementTypeName_;
};

// Tries the three array classes in turn: data objects, integers, strings. Null, a single object or
// an array of another element type gives false, so false does not mean that there are elements.
inline bool IsEmptyArray(const Plexo::Any* value)
{
   if (const auto* array = dynamic_cast<const Plexo::DataArrayBase*>(value)) {
      return array->GetLength() == 0;
   }
   if (const auto* array = dynamic_cast<const Plexo::Array<int32_t>*>(value)) {
      return array->GetLength() == 0;
   }
   if (const auto* array = dynamic_cast<const Plexo::Array<std::string>*>(value)) {
      return array->GetLength() == 0;
   }
   return false;
}

// The generated-code stand-in: the descriptor functions of the type with tag Tag.
template <int Tag>
struct TestBinding {
   static const Plexo::FieldRecord* fields;
   static const char* typeName;

   // Takes a const object so that the reading and writing accessors can share it; the object must
   // be a TestData. The map's operator[] adds a default slot for a missing key, so even a read can
   // grow the map, but such a slot still reads as unset.
   static Slot& SlotOf(const Plexo::DataObject* object, int32_t index)
   {
      auto* data = const_cast<TestData*>(dynamic_cast<const TestData*>(object));
      return data->slots[{Tag, index}];
   }
   // An array is held as an object whatever its element kind: optArr has the kind int, yet its
   // value lives in slot.object.
   static bool HoldsObject(const Plexo::FieldRecord& record)
   {
      return (record.flags & Plexo::FIELD_ARRAY) != 0 || Plexo::IsObjectKind(record.type->kind);
   }
   // The type behind out depends on the record: a Ref<Any> for an object or array field, an
   // int32_t otherwise.
   static void Get(const Plexo::DataObject* object, int32_t index, void* out)
   {
      const Plexo::FieldRecord& record = fields[index];
      Slot& slot = SlotOf(object, index);
      if (!HoldsObject(record)) {
         *static_cast<int32_t*>(out) = slot.integer;
         return;
      }
      auto& result = *static_cast<Lattix::Ref<Plexo::Any>*>(out);
      result = slot.object;
      // An unset array field reads as a new empty array, while an unset single object reads as
      // null. The new array goes to the caller and not into the slot, so the field stays unset and
      // elements added to that array are not kept.
      if (!result && (record.flags & Plexo::FIELD_ARRAY) != 0) {
         Plexo::TypeMap::GetType(record.type->name)->GetArrayType()->CreateInstance(result);
      }
   }
   static const void* GetStorage(const Plexo::DataObject* object, int32_t index)
   {
      const Plexo::FieldRecord& record = fields[index];
      Slot& slot = SlotOf(object, index);
      if (HoldsObject(record)) {
         // An empty array gives null just as a missing one does. IsSet relies on this, so a field
         // that was given an empty array still counts as unset.
         return IsEmptyArray(slot.object.Get()) ? nullptr : slot.object.Get();
      }
      if (!slot.set) {
         return nullptr;
      }
      switch (record.type->kind) {
      case Plexo::KIND_BOOLEAN:
         return &slot.boolean;
      case Plexo::KIND_STRING:
      case Plexo::KIND_URI:
      case Plexo::KIND_TYPE_NAME:
         return &slot.text;
      default:
         return &slot.integer;
      }
   }
   // For an object or array field, value points to an Any pointer; for other fields it points to
   // the value itself. Storing a null object leaves the field unset.
   static void Set(Plexo::DataObject* object, int32_t index, const void* value)
   {
      const Plexo::FieldRecord& record = fields[index];
      Slot& slot = SlotOf(object, index);
      if (HoldsObject(record)) {
         slot.object = *static_cast<Plexo::Any* const*>(value);
         return;
      }
      // Raised whatever the value is, so a field explicitly set to 0, false or an empty string
      // still counts as set.
      slot.set = true;
      switch (record.type->kind) {
      case Plexo::KIND_BOOLEAN:
         slot.boolean = *static_cast<const bool*>(value);
         return;
      case Plexo::KIND_STRING:
      case Plexo::KIND_URI:
      case Plexo::KIND_TYPE_NAME:
         slot.text = *static_cast<const std::string*>(value);
         return;
      default:
         slot.integer = *static_cast<const int32_t*>(value);
         return;
      }
   }
   // Exchanges the object reference only, so it suits object and array fields; the scalar members
   // and the set flag stay as they are.
   static void Swap(Plexo::DataObject* object, int32_t index, void* value)
   {
      SlotOf(object, index).object.Swap(*static_cast<Lattix::Ref<Plexo::Any>*>(value));
   }
   static bool IsSet(const Plexo::DataObject* object, int32_t index) { return GetStorage(object, index) != nullptr; }
   // Assigning a fresh slot clears the flag and drops the held object together, so it works for
   // both kinds of field.
   static void Unset(Plexo::DataObject* object, int32_t index) { SlotOf(object, index) = Slot(); }
   static Plexo::DataObject* Create()
   {
      return new TestData(Plexo::NarrowToType<Plexo::DataObjectType>(Plexo::TypeMap::GetType(typeName)));
   }
   static Plexo::DataArrayBase* CreateArray() { return new TestDataArray(typeName); }

   static Plexo::DataObjectDescriptor MakeDescriptor(const Plexo::TypeRef* self, const Plexo::TypeRef* base,
                                                     bool leading)
   {
      return {self, base, fields, Get, GetStorage, Set, Swap, IsSet, Unset, Create, CreateArray,
              static_cast<uint8_t>(leading ? 1 : 0)};
   }
};

// Null until MakeType fills it in for this tag. Get, GetStorage and Set index this table, so they
// must not run before that.
template <int Tag>
const Plexo::FieldRecord* TestBinding<Tag>::fields = nullptr;
template <int Tag>
const char* TestBinding<Tag>::typeName = nullptr;

// "zeb.version.v8_0_0_0" (zeb25/8.0.0.0, on "pandl.version.version2") <
// "zeb.version.v8_0_0_1" (zeb25/8.0.0.1, flags 4: "X_Task" methods are also found as "X").
constexpr const char* ZEB_OLD = "zeb.version.v8_0_0_0";
constexpr const char* ZEB_NEW = "zeb.version.v8_0_0_1";

// Starts the type system once per process; later calls do nothing.
void EnsureTypeSystem();

// Test type names (all registered by EnsureTypeSystem).
constexpr const char* KEY_ANY_VALUE = "pandl.KeyAnyValue";
constexpr const char* TYPE_B = "test.B";
constexpr const char* TYPE_C = "test.C";
constexpr const char* TYPE_D = "test.D";
constexpr const char* TYPE_SAMPLE = "test.Sample";
constexpr const char* TYPE_FOO = "test.Foo";

inline Plexo::DataObjectType* GetDataType(const char* name)
{
   EnsureTypeSystem();
   return Plexo::NarrowToType<Plexo::DataObjectType>(Plexo::TypeMap::GetType(name));
}

inline Lattix::Ref<Plexo::Any> NewObject(const char* name)
{
   Lattix::Ref<Plexo::Any> object;
   GetDataType(name)->CreateInstance(object);
   return object;
}

// Keeps the order in which GetProperties delivers the properties, so a test can check the order as
// well as the names.
inline std::vector<std::string> PropertyNames(const Plexo::DataObjectType* type)
{
   std::vector<Plexo::DataPropertyImpl*> properties;
   type->GetProperties(properties);
   std::vector<std::string> names;
   for (const auto* property : properties) {
      names.push_back(property->GetName());
   }
   return names;
}

} // namespace PlexoTest
