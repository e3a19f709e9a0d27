/*
 * Supplies hand-written data and managed types, plus a fake application, so that the type
 * operations can be tested without generated classes. Static tables describe the fields, and the
 * Binding templates turn them into descriptors whose functions read and write the slots of a
 * TestObject. Packages are registered during static initialisation or in EnsureTypeSystem, which
 * then starts the type system once, and CreateTestTypes fills the type pointers that the objects,
 * arrays and getters depend on. Scheduled work is held by the fake application until a test runs
 * it.
 */
#include "tests/plexo/typeSystem/TypeOpsTestTypes.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "lattix/main/Config.h"
#include "lattix/main/StaticInit.h"
#include "plexo/misc/Validator.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/schema/PlexoTestSchema.h"
#include "plexo/typeSystem/AppAccess.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/TypeMap.h"
#include "plexo/typeSystem/TypeSystemInit.h"
#include "plexo/typeSystem/ValueDiff.h"
#include "plexo/typeSystem/types/ArrayType.h"
#include "plexo/typeSystem/types/BuiltinTypes.h"
#include "plexo/typeSystem/versions/Version.h"

namespace TypeOpsTest {

using namespace Plexo;

namespace {

const char* const V0 = "pandl.version.version0";

const TypeRef BOOL_REF = {KIND_BOOLEAN, "boolean", "boolean", V0};
const TypeRef INT_REF = {KIND_INT, "int", "int", V0};
const TypeRef FLOAT_REF = {KIND_FLOAT, "float", "float", V0};
const TypeRef STRING_REF = {KIND_STRING, "string", "string", V0};
const TypeRef BINARY_REF = {KIND_BINARY, "pandl.Binary", "base64Binary", V0};
const TypeRef MOREF_REF = {KIND_MANAGED_OBJECT, "ManagedObjectReference", "ManagedObjectReference", V0};
const TypeRef DYNAMIC_DATA_REF = {KIND_DATA_OBJECT, "pandl.DynamicData", "DynamicData", V0};
const TypeRef MANAGED_OBJECT_REF = {KIND_MANAGED_OBJECT, "pandl.ManagedObject", "ManagedObject", V0};
const TypeRef HOST_REF = {KIND_MANAGED_OBJECT, "typeops.Host", "Host", V0};
const TypeRef VM_REF = {KIND_MANAGED_OBJECT, "typeops.Vm", "Vm", V0};

// The position in this table is the TestTypeId, and TEST_FIELDS and TEST_DESCRIPTORS use the same
// order. A type added to one must be added at the same place in the others, or fields would be
// read with another type's records.
const TypeRef TEST_REFS[TEST_TYPE_COUNT] = {
   {KIND_DATA_OBJECT, "typeops.Child", "Child", V0},
   {KIND_DATA_OBJECT, "typeops.Sample", "Sample", V0},
   {KIND_DATA_OBJECT, "typeops.Keyed", "Keyed", V0},
   {KIND_DATA_OBJECT, "typeops.IntKeyed", "IntKeyed", V0},
   {KIND_DATA_OBJECT, "typeops.Holder", "Holder", V0},
   {KIND_DATA_OBJECT, "typeops.Secretive", "Secretive", V0},
   {KIND_DATA_OBJECT, "typeops.Network", "Network", V0},
   {KIND_DATA_OBJECT, "typeops.Switch", "Switch", V0},
   {KIND_DATA_OBJECT, "typeops.DerivedKeyed", "DerivedKeyed", V0},
};

constexpr int32_t ARR = FIELD_ARRAY;
constexpr int32_t OPT = FIELD_OPTIONAL;
// A record with a null name ends each field table, as HostPropertyIndex shows by stopping there.
#define END_FIELDS {nullptr, 0, nullptr, nullptr, nullptr}

const FieldRecord NO_FIELDS[] = {END_FIELDS};
const FieldRecord CHILD_FIELDS[] = {{&BOOL_REF, 0, "flag", nullptr, V0}, END_FIELDS};
const FieldRecord SAMPLE_FIELDS[] = {
   {&STRING_REF, 0, "name", nullptr, V0},
   {&INT_REF, 0, "count", nullptr, V0},
   {&TEST_REFS[CHILD], OPT, "child", nullptr, V0},
   {&STRING_REF, ARR | OPT, "list", nullptr, V0},
   END_FIELDS,
};
const FieldRecord KEYED_FIELDS[] = {
   {&STRING_REF, 0, "key", nullptr, V0},
   {&INT_REF, OPT, "value", nullptr, V0},
   END_FIELDS,
};
const FieldRecord INT_KEYED_FIELDS[] = {
   {&INT_REF, 0, "key", nullptr, V0},
   {&STRING_REF, OPT, "value", nullptr, V0},
   END_FIELDS,
};
// Covers arrays of objects with a string key, without a key, as links and with an int key. The
// links array holds strings, although its record names the Keyed type.
const FieldRecord HOLDER_FIELDS[] = {
   {&TEST_REFS[KEYED], ARR | OPT, "items", nullptr, V0},
   {&TEST_REFS[CHILD], ARR | OPT, "plain", nullptr, V0},
   {&TEST_REFS[KEYED], ARR | OPT | FIELD_LINK, "links", nullptr, V0},
   {&TEST_REFS[INT_KEYED], ARR | OPT, "intItems", nullptr, V0},
   END_FIELDS,
};
// Only secretText carries FIELD_SECRET; adminPassword and userPassword, an int and a string, have
// nothing but their names to tell them apart from note.
const FieldRecord SECRETIVE_FIELDS[] = {
   {&STRING_REF, OPT | FIELD_SECRET, "secretText", nullptr, V0},
   {&INT_REF, OPT, "adminPassword", nullptr, V0},
   {&STRING_REF, OPT, "userPassword", nullptr, V0},
   {&STRING_REF, OPT, "note", nullptr, V0},
   {&STRING_REF, 0, "reqNote", nullptr, V0},
   {&TEST_REFS[CHILD], OPT, "opt", nullptr, V0},
   {&TEST_REFS[CHILD], 0, "reqChild", nullptr, V0},
   {&MOREF_REF, OPT, "ref", nullptr, V0},
   {&BINARY_REF, OPT, "blob", nullptr, V0},
   {&FLOAT_REF, OPT, "ratio", nullptr, V0},
   {&TEST_REFS[KEYED], OPT | FIELD_LINK, "linkKey", nullptr, V0},
   {&STRING_REF, ARR | OPT, "empties", nullptr, V0},
   {&INT_REF, OPT, "number", nullptr, V0},
   END_FIELDS,
};
// The uplink slot holds the key text of a switch, while switches holds the objects themselves.
const FieldRecord NETWORK_FIELDS[] = {
   {&TEST_REFS[SWITCH], ARR | OPT | FIELD_LINKABLE, "switches", nullptr, V0},
   {&TEST_REFS[SWITCH], OPT | FIELD_LINK, "uplink", nullptr, V0},
   END_FIELDS,
};
const FieldRecord SWITCH_FIELDS[] = {{&STRING_REF, OPT, "key", nullptr, V0}, END_FIELDS};
// Lists only the added field. The key and value come from Keyed through the base reference in the
// descriptor, so a derived object keeps its key in slot {2, 0} and extra in slot {8, 0}.
const FieldRecord DERIVED_FIELDS[] = {{&INT_REF, OPT, "extra", nullptr, V0}, END_FIELDS};

const FieldRecord* const TEST_FIELDS[TEST_TYPE_COUNT] = {
   CHILD_FIELDS, SAMPLE_FIELDS, KEYED_FIELDS, INT_KEYED_FIELDS, HOLDER_FIELDS,
   SECRETIVE_FIELDS, NETWORK_FIELDS, SWITCH_FIELDS, DERIVED_FIELDS,
};

// A link holds the key text (or an array of them), not the linked object.
bool IsObjectField(const FieldRecord& record)
{
   // The array test must come before the link test: an array of links is itself an object, while a
   // single link is plain text.
   if ((record.flags & FIELD_ARRAY) != 0) {
      return true;
   }
   return (record.flags & FIELD_LINK) == 0 && IsObjectKind(record.type->kind);
}

bool IsTextField(const FieldRecord& record)
{
   // Ask this only after IsObjectField has said no. An array of links also has the link flag and
   // would pass here, although its slot holds an array object.
   int32_t kind = record.type->kind;
   return (record.flags & FIELD_LINK) != 0 || kind == KIND_STRING || kind == KIND_URI ||
          kind == KIND_TYPE_NAME || kind == KIND_METHOD_NAME || kind == KIND_PROPERTY_PATH;
}

TestObject::Slot& SlotOf(const DataObject* object, int32_t typeId, int32_t index)
{
   // The const is cast away because the lookup below inserts an empty slot when none exists, even
   // for a read. An absent slot and an empty one must therefore mean the same, as they do in
   // ScalarsEqual.
   TestObject* test = const_cast<TestObject*>(dynamic_cast<const TestObject*>(object));
   LATTIX_ASSERT(test != nullptr);
   return test->slots[{typeId, index}];
}

// The field's position among the properties of the object's type, for validation.
int32_t PropertyPosition(const DataObject* object, int32_t typeId, int32_t index)
{
   const std::vector<DataPropertyImpl*>& properties = object->GetDataObjectType()->GetPropertyList();
   for (size_t i = 0; i < properties.size(); ++i) {
      // The index counts within the declaring type's own table, while the list belongs to the
      // object's actual type, so the two can differ. The type reference is compared by address,
      // which works because the records point to shared constants.
      if (properties[i]->GetTypeRef() == TEST_FIELDS[typeId][index].type &&
          properties[i]->GetName() == TEST_FIELDS[typeId][index].name) {
         return static_cast<int32_t>(i);
      }
   }
   return -1;
}

// Descriptors hold plain function pointers that receive only a field index, so the type id is
// fixed at compile time through N. Each type thus gets its own set of functions working on its own
// field table.
template <int N>
struct Binding {
   static const FieldRecord& Record(int32_t index) { return TEST_FIELDS[N][index]; }

   // The caller must pass an out pointer that fits the field: a Ref<Any> for object fields, a
   // std::string for text and links, otherwise the scalar type itself. An unset scalar gives the
   // value of an empty slot.
   static void Get(const DataObject* object, int32_t index, void* out)
   {
      TestObject::Slot& slot = SlotOf(object, N, index);
      const FieldRecord& record = Record(index);
      if (IsObjectField(record)) {
         Lattix::Ref<Any>& target = *static_cast<Lattix::Ref<Any>*>(out);
         target = slot.object;
         // An unset array is read as a new empty one. It goes only to the caller, not into the
         // slot, so IsSet still answers false afterwards.
         if (!target && (record.flags & FIELD_ARRAY) != 0) {
            Type* element = (record.flags & FIELD_LINK) != 0 ? GetStringType() : TypeMap::GetType(record.type->name);
            element->GetArrayType()->CreateInstance(target);
         }
         return;
      }
      if (IsTextField(record)) {
         *static_cast<std::string*>(out) = slot.s;
         return;
      }
      switch (record.type->kind) {
      case KIND_BOOLEAN: *static_cast<bool*>(out) = slot.b; break;
      case KIND_INT: *static_cast<int32_t*>(out) = slot.i32; break;
      case KIND_FLOAT: *static_cast<float*>(out) = slot.f; break;
      case KIND_BINARY: *static_cast<Binary*>(out) = slot.bin; break;
      default: LATTIX_NOT_REACHED();
      }
   }

   // Returns null for an unset field, so unlike Get it lets the caller tell unset from a default
   // value. The pointer refers to data held by the object, and the caller does not own it.
   static const void* GetStorage(const DataObject* object, int32_t index)
   {
      TestObject::Slot& slot = SlotOf(object, N, index);
      const FieldRecord& record = Record(index);
      if (IsObjectField(record)) {
         return slot.object.Get();
      }
      if (!slot.set) {
         return nullptr;
      }
      if (IsTextField(record)) {
         return &slot.s;
      }
      switch (record.type->kind) {
      case KIND_BOOLEAN: return &slot.b;
      case KIND_INT: return &slot.i32;
      case KIND_FLOAT: return &slot.f;
      case KIND_BINARY: return &slot.bin;
      default: LATTIX_NOT_REACHED();
      }
   }

   // For object fields the value is the Any pointer itself, and null clears the field; for all
   // others it points to the value to copy. Mixing the two up would not be noticed, since the
   // argument is a void pointer.
   static void Set(DataObject* object, int32_t index, const void* value)
   {
      TestObject::Slot& slot = SlotOf(object, N, index);
      const FieldRecord& record = Record(index);
      if (IsObjectField(record)) {
         slot.object = const_cast<Any*>(static_cast<const Any*>(value));
         slot.set = slot.object.Get() != nullptr;
         return;
      }
      if (IsTextField(record)) {
         const std::string& text = *static_cast<const std::string*>(value);
         // Refused strings are never stored.
         Validator::ValidateString(text, object, PropertyPosition(object, N, index));
         slot.s = text;
      } else {
         switch (record.type->kind) {
         case KIND_BOOLEAN: slot.b = *static_cast<const bool*>(value); break;
         case KIND_INT: slot.i32 = *static_cast<const int32_t*>(value); break;
         case KIND_FLOAT: slot.f = *static_cast<const float*>(value); break;
         case KIND_BINARY: slot.bin = *static_cast<const Binary*>(value); break;
         default: LATTIX_NOT_REACHED();
         }
      }
      slot.set = true;
   }

   static void Swap(DataObject* object, int32_t index, void* value)
   {
      TestObject::Slot& slot = SlotOf(object, N, index);
      if (IsObjectField(Record(index))) {
         // Object fields trade references, so the caller receives the old object. Text and scalar
         // fields take the other path, where the value is only copied in.
         std::swap(slot.object, *static_cast<Lattix::Ref<Any>*>(value));
         slot.set = slot.object.Get() != nullptr;
         return;
      }
      Set(object, index, value);
   }

   static bool IsSet(const DataObject* object, int32_t index)
   {
      TestObject::Slot& slot = SlotOf(object, N, index);
      // Object fields are judged by the reference they hold, the rest by the set mark, so a string
      // set to "" or an int set to 0 still counts as set.
      return IsObjectField(Record(index)) ? slot.object.Get() != nullptr : slot.set;
   }

   // Replacing the whole slot clears the value as well as the mark, which keeps old data out of
   // later reads through Get.
   static void Unset(DataObject* object, int32_t index) { SlotOf(object, N, index) = TestObject::Slot(); }

   // Detach gives the reference to the caller; without it the temporary Ref would release the new
   // object on return.
   static DataObject* Factory() { return TestObject::Make(static_cast<TestTypeId>(N)).Detach(); }
   static DataArrayBase* ArrayFactory() { return TestArray::Make(static_cast<TestTypeId>(N)).Detach(); }
};

template <int N>
constexpr DataObjectDescriptor MakeDescriptor(const TypeRef* base)
{
   return DataObjectDescriptor{&TEST_REFS[N],          base,
                               TEST_FIELDS[N],         Binding<N>::Get,
                               Binding<N>::GetStorage, Binding<N>::Set,
                               Binding<N>::Swap,       Binding<N>::IsSet,
                               Binding<N>::Unset,      Binding<N>::Factory,
                               Binding<N>::ArrayFactory, 0};
}

// The last entry names Keyed as its base, which makes it the one case of inheritance between the
// test types.
const DataObjectDescriptor TEST_DESCRIPTORS[TEST_TYPE_COUNT] = {
   MakeDescriptor<0>(&DYNAMIC_DATA_REF), MakeDescriptor<1>(&DYNAMIC_DATA_REF), MakeDescriptor<2>(&DYNAMIC_DATA_REF),
   MakeDescriptor<3>(&DYNAMIC_DATA_REF), MakeDescriptor<4>(&DYNAMIC_DATA_REF), MakeDescriptor<5>(&DYNAMIC_DATA_REF),
   MakeDescriptor<6>(&DYNAMIC_DATA_REF), MakeDescriptor<7>(&DYNAMIC_DATA_REF), MakeDescriptor<8>(&TEST_REFS[KEYED]),
};

const MethodRecord NO_METHODS[] = {
   {nullptr, nullptr, nullptr, nullptr, {nullptr, 0, nullptr, nullptr, nullptr}, nullptr, nullptr, 0, 0, nullptr},
};
constexpr int32_t RO = FIELD_READ_ONLY;
const FieldRecord HOST_PROPERTIES[] = {
   {&TEST_REFS[KEYED], RO | ARR | OPT, "items", nullptr, V0},
   {&TEST_REFS[KEYED], RO | OPT, "keyed", nullptr, V0},
   {&MOREF_REF, RO | OPT, "parent", nullptr, V0},
   END_FIELDS,
};
int32_t HostPropertyIndex(const char* name, int32_t length)
{
   // The name comes with a length and need not end in a null, so it is copied before comparing.
   // "keyed" with length 5 gives 1, while "key" with length 3 matches nothing and gives -1.
   const std::string text(name, static_cast<size_t>(length));
   for (int32_t i = 0; HOST_PROPERTIES[i].name != nullptr; ++i) {
      if (text == HOST_PROPERTIES[i].name) {
         return i;
      }
   }
   return -1;
}
ManagedMethod* hostMethods[3];
ManagedMethod* vmMethods[1];
const ManagedObjectDescriptor HOST_DESCRIPTOR = {
   &HOST_REF, &MANAGED_OBJECT_REF, HOST_PROPERTIES, NO_METHODS, HostPropertyIndex, nullptr, nullptr, hostMethods,
};
// There is no property to look up, hence the empty field table and the null index function.
const ManagedObjectDescriptor VM_DESCRIPTOR = {
   &VM_REF, &MANAGED_OBJECT_REF, NO_FIELDS, NO_METHODS, nullptr, nullptr, nullptr, vmMethods,
};

// These pointers stay null until CreateTestTypes has run, so objects and arrays can report their
// type only after EnsureTypeSystem.
DataObjectType* testTypes[TEST_TYPE_COUNT];
ManagedObjectType* hostType;
ManagedObjectType* vmType;

Type** CreateTestTypes(int32_t* count)
{
   // The array is static because its address is returned. The nine data types fill places 0 to 8,
   // the host type takes 9 and the VM type 10, which makes a count of 11.
   static Type* types[TEST_TYPE_COUNT + 2];
   for (int32_t i = 0; i < TEST_TYPE_COUNT; ++i) {
      testTypes[i] = DataObjectType::Create(&TEST_DESCRIPTORS[i]);
      types[i] = testTypes[i];
   }
   hostType = ManagedObjectType::Create(&HOST_DESCRIPTOR);
   vmType = ManagedObjectType::Create(&VM_DESCRIPTOR);
   types[TEST_TYPE_COUNT] = hostType;
   types[TEST_TYPE_COUNT + 1] = vmType;
   *count = TEST_TYPE_COUNT + 2;
   return types;
}

const VersionRecord TEST_VERSIONS[] = {
   {"typeops.version.v1", "typeops", "1", "", "", VERSION_LTS, 0},
};
const VersionParentRecord TEST_PARENTS[] = {{"typeops.version.v1", "pandl.version.version2"}};
const char* const TEST_DEPENDENCIES[] = {"pandl"};
Version* testOfficial[1];
Version* testInternal[1];
int32_t testIndex = -1;
const PackageRecord TEST_PACKAGE = {
   "typeops", &testIndex, TEST_DEPENDENCIES, TEST_VERSIONS, TEST_PARENTS, testOfficial, testInternal, 1, 1, 1, 1,
   0, 0, 0, -1,
};

// A package whose feature versions the feature-state query can switch off.
const VersionRecord FEATURE_VERSIONS[] = {
   {"typeopsfeat.version.disabled", "typeopsfeat", "", "", "", VERSION_DISABLED, 0},
   {"typeopsfeat.version.r1", "typeopsfeat", "1", "", "", VERSION_LTS, 0},
   {"typeopsfeat.version.featB", "typeopsfeat", "fb", "", "", VERSION_FEATURE, 0},
   {"typeopsfeat.version.featA", "typeopsfeat", "fa", "", "", VERSION_FEATURE, 0},
};
// The release version r1 has two parents, one of them featA, which the query below reports as off;
// featB is itself on but also builds on featA.
const VersionParentRecord FEATURE_PARENTS[] = {
   {"typeopsfeat.version.featB", "typeopsfeat.version.featA"},
   {"typeopsfeat.version.r1", "pandl.version.version2"},
   {"typeopsfeat.version.r1", "typeopsfeat.version.featA"},
};
Version* featureOfficial[1];
Version* featureInternal[1];
int32_t featureIndex = -1;
// The counts have to agree with the tables above, with four versions and three parent pairs;
// nothing here derives them from the array sizes.
const PackageRecord FEATURE_PACKAGE = {
   "typeopsfeat", &featureIndex, TEST_DEPENDENCIES, FEATURE_VERSIONS, FEATURE_PARENTS, featureOfficial,
   featureInternal, 4, 1, 3, 1, 0, 0, 0, -1,
};
// Registers versions only; the null stands where testPackage passes its function for creating
// types.
const RegisterTypePackage featurePackage(&FEATURE_PACKAGE, nullptr);

// Set this before the type system starts, as StartTypeSystemWithFiltering does.
bool filteringQueryAnswer = false;

// Filtering as the test asks; the feature "featA" is off.
bool TestFeatureQuery(const std::string& name)
{
   if (name == "PANDL_FSS") {
      return filteringQueryAnswer;
   }
   return name != "featA";
}

// Registered before main, like every schema package, whoever starts the type system first.
const RegisterTypePackage testPackage(&TEST_PACKAGE, CreateTestTypes);

// Every test of the program starts the type system with "PANDL_FSS" off, as the product does.
struct InstallTestFeatureQuery {
   // Runs during static initialisation. The flag read by the query has a constant initial value,
   // so a query made this early already gets a defined answer.
   InstallTestFeatureQuery() { SetFeatureStateQuery(TestFeatureQuery); }
} const installTestFeatureQuery;

// Plays the application for the type system under the test's control: it hands out a
// configuration, keeps one initialisation hook and collects scheduled functions. The mutex guards
// the configuration and the scheduled list, while the initialised flag is atomic.
class FakeApp : public AppAccess {
public:
   bool IsAppInitialized() override { return initialised.load(); }
   void GetConfig(Lattix::Ref<Lattix::Service::Config>& out) override
   {
      std::lock_guard<std::mutex> guard(mutex_);
      out = config_;
   }
   void SetStaticInitHook(std::function<void()> hook) override
   {
      // Only one hook is accepted, and only while the application counts as uninitialised. As the
      // flag starts out true, a test that wants the hook must first turn it off.
      LATTIX_ASSERT(!initialised.load() && !hook_);
      hook_ = std::move(hook);
   }
   // What the application does as the last step of its initialisation.
   void FinishInitialisation()
   {
      // The flag goes up before the hook runs, so the hook already sees an initialised
      // application.
      initialised.store(true);
      if (hook_) {
         hook_();
      }
   }
   // The delay is ignored: nothing runs by time, only when a test calls RunScheduled.
   void ScheduleOnce(int64_t, std::function<void()> function) override
   {
      std::lock_guard<std::mutex> guard(mutex_);
      scheduled_.push_back(std::move(function));
   }

   size_t RunScheduled()
   {
      std::vector<std::function<void()>> pending;
      {
         std::lock_guard<std::mutex> guard(mutex_);
         // The list is swapped out and the lock released before anything runs, because a function
         // may call ScheduleOnce, which takes the same mutex and would deadlock. Functions added
         // meanwhile wait for the next call and are not counted in this one.
         pending.swap(scheduled_);
      }
      for (const std::function<void()>& function : pending) {
         function();
      }
      return pending.size();
   }
   void SetConfig(const std::string& xml)
   {
      configText_ = xml;
      Lattix::Ref<Lattix::Service::Config> config;
      Lattix::Service::CreateXmlConfigFromString(configText_, config);
      // Loading is finished before the lock is taken and the pointer replaced, so GetConfig hands
      // out either the old configuration or the fully loaded new one.
      config->Load();
      std::lock_guard<std::mutex> guard(mutex_);
      config_ = config;
   }

   std::atomic<bool> initialised{true};

private:
   std::mutex mutex_;
   std::string configText_;
   Lattix::Ref<Lattix::Service::Config> config_;
   std::vector<std::function<void()>> scheduled_;
   std::function<void()> hook_;
};

FakeApp& GetFakeApp()
{
   // Never deleted, so the pointer given to SetAppAccess stays valid even while other static
   // objects are destroyed at exit.
   static FakeApp* const app = new FakeApp();
   return *app;
}

} // namespace

Lattix::Ref<TestObject> TestObject::Make(TestTypeId id)
{
   return Lattix::Ref<TestObject>(new TestObject(id));
}

// Copying the slots at first shares the nested objects with the source; the loop then replaces
// each by its clone, so later changes to one copy do not reach the other. An interned MoRef stays
// the same object, as its Clone returns itself.
TestObject::TestObject(const TestObject& source) : DynamicData(source), slots(source.slots), id_(source.id_)
{
   for (auto& item : slots) {
      if (item.second.object) {
         item.second.object = item.second.object->Clone();
      }
   }
}

Type* TestObject::GetType() const
{
   return testTypes[id_];
}

DataObjectType* TestObject::GetDataObjectType() const
{
   return testTypes[id_];
}

Any* TestObject::Clone() const
{
   // The new object is returned as a raw pointer, so the caller has to take a reference to it.
   return new TestObject(*this);
}

namespace {

// Where the two objects' slots for a property are; generated code compares fields directly.
const TestObject::Slot* FindSlot(const TestObject* object, const DataPropertyImpl* property)
{
   for (int32_t id = 0; id < TEST_TYPE_COUNT; ++id) {
      // The descriptor's address tells which type declared the property, which also finds
      // inherited fields: the key of a derived object leads to entry 2 and slot {2, index}. Unlike
      // SlotOf, this adds no slot and returns null when there is none.
      if (&TEST_DESCRIPTORS[id] == property->GetDescriptor()) {
         auto found = object->slots.find({id, property->GetIndex()});
         return found != object->slots.end() ? &found->second : nullptr;
      }
   }
   return nullptr;
}

bool ScalarsEqual(const TestObject::Slot* a, const TestObject::Slot* b)
{
   bool aSet = a != nullptr && a->set;
   bool bSet = b != nullptr && b->set;
   // Two unset fields are equal, and a set one never equals an unset one, even if it holds the
   // default value.
   if (!aSet || !bSet) {
      return aSet == bSet;
   }
   // Comparing all members needs no switch on the kind, since Set writes only the one that belongs
   // to the field and the others keep their defaults. A NaN float is unequal even to itself.
   return a->b == b->b && a->i32 == b->i32 && a->f == b->f && a->s == b->s && a->bin == b->bin;
}

} // namespace

bool TestObject::Equals(const Any* other, bool partial) const
{
   // The base check has to come first, because the static_cast below relies on the other object
   // being a TestObject of a matching type.
   if (!DataObject::Equals(other, partial)) {
      return false;
   }
   const TestObject* that = static_cast<const TestObject*>(other);
   for (const DataPropertyImpl* property : GetDataObjectType()->GetPropertyList()) {
      int32_t flags = property->GetFlags();
      const TestObject::Slot* mine = FindSlot(this, property);
      const TestObject::Slot* theirs = FindSlot(that, property);
      // A temporary record is enough here, as IsObjectField reads just the type and the flags.
      if (IsObjectField(FieldRecord{property->GetTypeRef(), flags, nullptr, nullptr, nullptr})) {
         Any* a = mine != nullptr ? mine->object.Get() : nullptr;
         Any* b = theirs != nullptr ? theirs->object.Get() : nullptr;
         if (!AnyEquals(a, b, flags, partial)) {
            return false;
         }
         continue;
      }
      bool otherUnset = theirs == nullptr || !theirs->set;
      // A partial comparison skips optional scalars that the other side leaves unset. With value 5
      // here and none there, the result is equal when partial and different otherwise; the other
      // way round it is different in both modes.
      if (partial && property->IsOptional() && otherUnset) {
         continue;
      }
      if (!ScalarsEqual(mine, theirs)) {
         return false;
      }
   }
   return true;
}

void TestObject::DiffProperties(const Any* other, const std::string& path, PropertyChanges& changes) const
{
   // The cast is unchecked, so the caller must pass an object of the same type.
   const TestObject* that = static_cast<const TestObject*>(other);
   for (const DataPropertyImpl* property : GetDataObjectType()->GetPropertyList()) {
      int32_t flags = property->GetFlags();
      const TestObject::Slot* mine = FindSlot(this, property);
      const TestObject::Slot* theirs = FindSlot(that, property);
      std::string name = "." + property->GetName();
      if (IsObjectField(FieldRecord{property->GetTypeRef(), flags, nullptr, nullptr, nullptr})) {
         Any* a = mine != nullptr ? mine->object.Get() : nullptr;
         Any* b = theirs != nullptr ? theirs->object.Get() : nullptr;
         DiffProperty(a, b, path, name.c_str(), flags, changes);
      } else if (!ScalarsEqual(mine, theirs)) {
         // Paths grow by a dot and the property name, so "child" with flag becomes "child.flag". A
         // scalar that is set on one side only is also reported as modified.
         changes.modified.push_back(path + name);
      }
   }
}

DataPropertyImpl* TestObject::Property(const std::string& name) const
{
   DataPropertyImpl* property = GetDataObjectType()->FindProperty(name);
   // An unknown name stops the test here, before the setters below could use a null property.
   LATTIX_ASSERT(property != nullptr);
   return property;
}

void TestObject::SetString(const std::string& name, const std::string& value)
{
   // Goes through the descriptor to Binding::Set, so the text is validated like any other write.
   // Single link fields are set this way too, with the key of their target.
   Property(name)->GetDescriptor()->set(this, Property(name)->GetIndex(), &value);
}

void TestObject::SetInt(const std::string& name, int32_t value)
{
   Property(name)->SetInt(this, value);
}

void TestObject::SetBool(const std::string& name, bool value)
{
   Property(name)->SetBool(this, value);
}

void TestObject::SetFloat(const std::string& name, float value)
{
   Property(name)->SetFloat(this, value);
}

void TestObject::SetBinary(const std::string& name, const Binary& value)
{
   Property(name)->SetBinary(this, value);
}

void TestObject::SetObject(const std::string& name, Any* value)
{
   // Passes the object pointer itself, not its address, as Binding::Set expects for object fields.
   // It suits objects and arrays; a single link would take the pointer for a string.
   Property(name)->GetDescriptor()->set(this, Property(name)->GetIndex(), value);
}

Lattix::Ref<TestArray> TestArray::Make(TestTypeId id, const std::vector<Any*>& elements)
{
   Lattix::Ref<TestArray> array(new TestArray(id));
   for (Any* element : elements) {
      array->AppendElement(element);
   }
   return array;
}

Type* TestArray::GetType() const
{
   return testTypes[id_]->GetArrayType();
}

Type* TestArray::GetElementType() const
{
   return testTypes[id_];
}

bool TestArray::IsElementOfType(const Any* candidate) const
{
   // A null candidate fails the cast and is refused. Subtypes are accepted, so a DerivedKeyed may
   // go into an array of Keyed but not the reverse.
   const TestObject* object = dynamic_cast<const TestObject*>(candidate);
   return object != nullptr && object->GetDataObjectType()->IsSubtypeOf(testTypes[id_]);
}

DataObjectType* GetTestType(TestTypeId id)
{
   return testTypes[id];
}

ManagedObjectType* GetHostType()
{
   return hostType;
}

ManagedObjectType* GetVmType()
{
   return vmType;
}

void EnsureTypeSystem()
{
   static std::once_flag once;
   // Runs once per process, whichever suite gets here first; later calls return without effect.
   std::call_once(once, [] {
      // The configuration is set before the application is made known, so the type system does not
      // meet an empty config pointer.
      GetFakeApp().SetConfig("<ConfigRoot/>");
      SetAppAccess(&GetFakeApp());
      // Every package of the program's suites, so that whichever suite starts the
      // type system first, the others find their types in it.
      Schema::RegisterPandlPackage();
      Schema::RegisterPandlInfraPackage();
      Schema::RegisterPandlQueryPackage();
      Schema::RegisterPandlReflectPackage();
      Schema::RegisterBindtestPackage();
      Schema::RegisterGraphtestPackage();
      Schema::RegisterMobtestPackage();
      Schema::RegisterNsdevtestPackage();
      Schema::RegisterNstestPackage();
      Schema::RegisterPathtestPackage();
      Schema::RegisterPlexotestPackage();
      Schema::RegisterProvidertestPackage();
      Schema::RegisterRpctestPackage();
      Schema::RegisterSoaptestPackage();
      InitTypeSystem();
   });
}

size_t RunScheduled()
{
   return GetFakeApp().RunScheduled();
}

void StartTypeSystemWithFiltering()
{
   // The answer must be in place before the start, because the start happens only once. If the
   // type system is already running, this changes the flag but does not start it again.
   filteringQueryAnswer = true;
   EnsureTypeSystem();
}

void FinishAppInitialisation()
{
   GetFakeApp().FinishInitialisation();
}

void SetAppInitialised(bool initialised)
{
   GetFakeApp().initialised.store(initialised);
   // The reset follows the change, so that anything the validator works out afresh is based on the
   // new state.
   Validator::ResetSwitchForTesting();
}

void SetAppConfig(const std::string& xml)
{
   GetFakeApp().SetConfig(xml);
   Validator::ResetSwitchForTesting();
}

} // namespace TypeOpsTest
