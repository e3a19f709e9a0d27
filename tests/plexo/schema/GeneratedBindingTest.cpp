/*
 * Checks the schema bindings against the running type system: the metadata of types, properties
 * and methods, and how values are set, read, cloned, compared, diffed and printed. Two kinds of
 * binding are held to the same behaviour: typed classes such as Scalars and Holder, and
 * table-driven types such as Generic and GenericChild, whose values are held as their nearest
 * typed class. Tests look up types and properties by name, then act on values through the property
 * descriptors or the typed setters. They share the type system started once for the suite, while
 * the values are made within each test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <regex>
#include <string>
#include <vector>

#include "lattix/main/Exception.h"
#include "plexo/misc/ValueText.h"
#include "plexo/typeSystem/ValueDiff.h"
#include "plexo/typeSystem/types/ArrayType.h"
#include "plexo/typeSystem/versions/Version.h"
#include "tests/support/CapturedLog.h"
#include "tests/plexo/schema/SchemaTestSupport.h"

namespace {

using Plexo::DataObjectType;
using Plexo::DataPropertyImpl;

class GeneratedBindingTest : public ::testing::Test {
protected:
   // Static because the framework calls it once, before the suite's first test and without a
   // fixture object. The lookups by name in the tests depend on it having run.
   static void SetUpTestSuite() { SchemaTest::StartSchemaTypeSystem(); }

   // Looks a property up on the type found by name. A miss is recorded with the full
   // "type.property" name, but the test is not stopped and null goes back to the caller.
   static DataPropertyImpl* Property(const char* type, const char* name)
   {
      DataPropertyImpl* property = SchemaTest::DataType(type)->FindProperty(name);
      EXPECT_NE(nullptr, property) << type << "." << name;
      return property;
   }
};

TEST_F(GeneratedBindingTest, TypeTableHoldsEveryRecordAsDeclared)
{
   struct Case {
      const char* name;
      // The wire name is stated in full for each row because it does not follow from the dotted
      // name: plexotest.Scalars is "Scalars", while plexotest.Generic is "TestGeneric".
      const char* wire;
      int32_t kind;
      const char* version;
      // Null leaves the base type out of the check, as for the enumeration.
      const char* base;
   };
   const Case cases[] = {
      {"plexotest.Scalars", "Scalars", Plexo::KIND_DATA_OBJECT, "plexotest.version.version1", "pandl.DynamicData"},
      {"plexotest.Generic", "TestGeneric", Plexo::KIND_DATA_OBJECT, "plexotest.version.version1", "plexotest.Scalars"},
      {"plexotest.GenericChild", "TestGenericChild", Plexo::KIND_DATA_OBJECT, "plexotest.version.version2",
       "plexotest.Generic"},
      {"plexotest.fault.Broken", "TestBroken", Plexo::KIND_FAULT, "plexotest.version.version1",
       "pandl.fault.InvalidRequest"},
      {"plexotest.Holder.Color", "TestHolderColor", Plexo::KIND_ENUM, "plexotest.version.version1", nullptr},
      {"plexotest.Widget", "TestWidget", Plexo::KIND_MANAGED_OBJECT, "plexotest.version.version1",
       "pandl.ManagedObject"},
      {"plexotest.GenericWidget", "TestGenericWidget", Plexo::KIND_MANAGED_OBJECT, "plexotest.version.version1",
       "plexotest.Widget"},
      {"pandl.fault.SystemError", "SystemError", Plexo::KIND_FAULT, "pandl.version.version0", "pandl.RuntimeFault"},
      {"pandl.KeyAnyValue", "KeyAnyValue", Plexo::KIND_DATA_OBJECT, "pandl.version.version1", "pandl.DynamicData"},
   };
   for (const Case& c : cases) {
      Plexo::Type* type = Plexo::TypeMap::GetType(c.name);
      EXPECT_EQ(c.wire, type->GetWsdlName()) << c.name;
      EXPECT_EQ(c.kind, type->GetKind()) << c.name;
      EXPECT_EQ(c.version, type->GetVersion()->GetName()) << c.name;
      if (c.base != nullptr) {
         // Must stop the test, because the next line reads the base type's name.
         ASSERT_NE(nullptr, type->GetBaseType()) << c.name;
         EXPECT_EQ(c.base, type->GetBaseType()->GetName()) << c.name;
      }
   }
   // The accessors answer the entries of the type map.
   EXPECT_EQ(Plexo::TypeMap::GetType("plexotest.Scalars"), SchemaTest::GetScalarsType());
   EXPECT_EQ(Plexo::TypeMap::GetType("plexotest.Holder.Color"), SchemaTest::GetColorType());
   EXPECT_EQ(Plexo::TypeMap::GetType("pandl.fault.InvalidType"), Plexo::Fault::GetInvalidTypeType());
}

TEST_F(GeneratedBindingTest, PropertiesFollowTheBaseChainAndKeepTheirFlagWords)
{
   std::vector<DataPropertyImpl*> properties;
   SchemaTest::DataType("plexotest.GenericChild")->GetProperties(properties);
   // Base types come first: 19 properties from Scalars at indexes 0 to 18, then 5 from Generic at
   // 19 to 23, then the one GenericChild adds at 24. The names below are checked at the edges of
   // these ranges.
   ASSERT_EQ(19u + 5u + 1u, properties.size());
   EXPECT_EQ("flag", properties[0]->GetName());
   EXPECT_EQ("later", properties[18]->GetName());
   EXPECT_EQ("label", properties[19]->GetName());
   EXPECT_EQ("extra", properties[24]->GetName());

   DataPropertyImpl* path = Property("plexotest.Graph", "path");
   // The flag word is compared whole, so a flag gained or lost in the table fails here even where
   // no accessor tests it.
   EXPECT_EQ(35, path->GetFlags());
   // A link field has two types: the one it stores, here strings, and the one its links refer to,
   // here an array of nodes.
   EXPECT_EQ("string[]", path->GetType()->GetName());
   EXPECT_EQ("plexotest.Node[]", path->GetLinkType()->GetName());
   EXPECT_TRUE(Property("plexotest.Graph", "nodes")->IsLinkable());
   EXPECT_TRUE(Property("plexotest.Scalars", "password")->IsSecret());
   // A property carries its own version, which may differ from its type's: Scalars belongs to
   // version1, this field to version2.
   EXPECT_EQ("plexotest.version.version2", Property("plexotest.Scalars", "later")->GetVersion()->GetName());

   Plexo::EnumType* color = Plexo::NarrowToType<Plexo::EnumType>(SchemaTest::GetColorType());
   // Names keep their declared order and letter case; "red", "Green" and "BLUE" are not
   // normalized.
   EXPECT_EQ((std::vector<std::string>{"red", "Green", "BLUE", "default"}), color->GetValueNames());
}

TEST_F(GeneratedBindingTest, ManagedTypesCarryMethodsPrivilegesAndFlags)
{
   auto* widget = Plexo::NarrowToType<Plexo::ManagedObjectType>(SchemaTest::GetWidgetType());
   auto* generic = Plexo::NarrowToType<Plexo::ManagedObjectType>(Plexo::TypeMap::GetType("plexotest.GenericWidget"));
   Plexo::ManagedMethodImpl* resize = widget->GetMethod("resize");
   ASSERT_NE(nullptr, resize);
   EXPECT_EQ("Resize", resize->GetWsdlName());
   // The privilege is asked for per managed type, because a derived type may replace it for an
   // inherited method: resizing needs "Widget.Resize" on a Widget but "System.View" on a
   // GenericWidget.
   EXPECT_EQ("Widget.Resize", resize->GetPrivId(widget));
   EXPECT_EQ("System.View", resize->GetPrivId(generic));
   ASSERT_EQ(2u, resize->GetParameters().size());
   EXPECT_EQ("label", resize->GetParameters()[1]->GetName());
   EXPECT_TRUE(resize->GetParameters()[1]->IsOptional());
   std::vector<Plexo::DataObjectType*> faults;
   resize->GetFaults(faults);
   ASSERT_EQ(2u, faults.size());
   EXPECT_EQ("plexotest.fault.Broken", faults[0]->GetName());
   EXPECT_TRUE(widget->GetMethod("rebuild")->IsTask());
   // A task without a result answers null here, so callers must test for it.
   EXPECT_EQ(nullptr, widget->GetMethod("rebuild")->GetResult());
   EXPECT_TRUE(widget->GetMethod("inspect")->IsInternal());
   EXPECT_NE(nullptr, widget->GetMethod("IsEnabled"));
   EXPECT_EQ("System.Read", widget->FindProperty("name")->GetPrivId());
   // The index lookup takes the name with its length. The second call shows that a prefix is no
   // match: "nam" with length 3 gives -1, although "name" has index 0.
   EXPECT_EQ(0, widget->GetDescriptor()->propertyIndex("name", 4));
   EXPECT_EQ(-1, widget->GetDescriptor()->propertyIndex("nam", 3));
}

// The typed class (Scalars) and the table-driven binding (Generic, which
// extends it) answer every property operation alike.
TEST_F(GeneratedBindingTest, TypedAndTableDrivenBindingsBehaveAlike)
{
   // One body runs for both bindings, so a difference between them shows up as a failure under
   // only one of the two traces.
   for (const char* typeName : {"plexotest.Scalars", "plexotest.Generic"}) {
      SCOPED_TRACE(typeName);
      Lattix::Ref<Plexo::Any> value = SchemaTest::NewInstance(typeName);
      auto* object = static_cast<Plexo::DataObject*>(value.Get());
      auto* type = SchemaTest::DataType(typeName);
      type->FindProperty("count")->SetInt(object, 42);
      type->FindProperty("name")->SetString(object, "alpha");
      // Enumeration fields are written and read by value name through the descriptor, so no C++
      // enum is needed for a table-driven type.
      type->FindProperty("color")->SetEnumName(object, "BLUE");
      type->FindProperty("blob")->SetBinary(object, Plexo::Binary{1, 2, 3});
      EXPECT_EQ(42, type->FindProperty("count")->GetInt(object));
      EXPECT_EQ("alpha", type->FindProperty("name")->GetString(object));
      EXPECT_EQ("BLUE", type->FindProperty("color")->GetEnumName(object));
      EXPECT_EQ((Plexo::Binary{1, 2, 3}), type->FindProperty("blob")->GetBinary(object));

      DataPropertyImpl* maybe = type->FindProperty("maybe");
      // An unset optional field has no storage to point at, and reading it throws instead of
      // giving a default; callers ask IsSet first.
      EXPECT_FALSE(maybe->IsSet(object));
      EXPECT_EQ(nullptr, maybe->GetStorage(object));
      EXPECT_THROW(maybe->GetInt(object), Lattix::NotInitializedException);
      maybe->SetInt(object, 7);
      EXPECT_TRUE(maybe->IsSet(object));
      maybe->Unset(object);
      EXPECT_FALSE(maybe->IsSet(object));
      // This field is required, so it cannot be unset. The refusal is the same exception as for a
      // setter of the wrong type.
      EXPECT_THROW(type->FindProperty("count")->Unset(object), Lattix::TypeMismatchException);
      EXPECT_THROW(type->FindProperty("count")->SetString(object, "x"), Lattix::TypeMismatchException);

      Lattix::Ref<Plexo::Any> clone(value->Clone());
      EXPECT_TRUE(clone->Equals(value.Get(), false));
      // Changing the clone must leave the original alone; if the two shared the string, they would
      // still compare equal below.
      type->FindProperty("name")->SetString(static_cast<Plexo::DataObject*>(clone.Get()), "beta");
      EXPECT_FALSE(clone->Equals(value.Get(), false));
      Plexo::PropertyChanges changes;
      value->DiffProperties(clone.Get(), "v", changes);
      // The whole list is compared, so the diff must report the one changed field and no other,
      // under the prefix passed in.
      EXPECT_EQ((std::vector<std::string>{"v.name"}), std::vector<std::string>(changes.modified.begin(),
                                                                                changes.modified.end()));
   }
}

TEST_F(GeneratedBindingTest, TableDrivenValuesHoldTheirOwnFields)
{
   Lattix::Ref<Plexo::Any> value = SchemaTest::NewInstance("plexotest.GenericChild");
   auto* object = static_cast<Plexo::DataObject*>(value.Get());
   auto* type = SchemaTest::DataType("plexotest.GenericChild");
   // A class-less type is still held as its nearest class.
   EXPECT_NE(nullptr, dynamic_cast<SchemaTest::Scalars*>(object));
   // The C++ class alone does not tell the type: the object is a Scalars to dynamic_cast, yet it
   // answers GenericChild as its type.
   EXPECT_EQ(type, value->GetType());

   // 2 to the power 40 does not fit in 32 bits, so a binding that narrowed the value would lose
   // it. It is read back from the clone further down.
   type->FindProperty("extra")->SetLong(object, 1LL << 40);
   type->FindProperty("label")->SetString(object, "gamma");
   Lattix::Ref<Plexo::Any> tags;
   // Reading an unset array field still gives an array, empty and tied to the field. An empty
   // array counts as not set; appending through the returned reference reaches the field itself,
   // which then counts as set.
   type->FindProperty("tags")->GetObject(object, tags);
   ASSERT_TRUE(tags);
   EXPECT_EQ("string[]", tags->GetType()->GetName());
   EXPECT_FALSE(type->FindProperty("tags")->IsSet(object));
   static_cast<Plexo::Array<std::string>*>(tags.Get())->Append("t1");
   EXPECT_TRUE(type->FindProperty("tags")->IsSet(object));

   Lattix::Ref<Plexo::Any> child = SchemaTest::NewInstance("plexotest.Scalars");
   type->FindProperty("child")->SetObject(object, child.Get());
   Lattix::Ref<Plexo::Any> clone(value->Clone());
   Lattix::Ref<Plexo::Any> clonedChild;
   type->FindProperty("child")->GetObject(static_cast<Plexo::DataObject*>(clone.Get()), clonedChild);
   // Clone copies nested objects too: the child is another object with equal content.
   EXPECT_NE(child.Get(), clonedChild.Get());
   EXPECT_TRUE(clonedChild->Equals(child.Get(), false));
   EXPECT_EQ(1LL << 40, type->FindProperty("extra")->GetLong(static_cast<Plexo::DataObject*>(clone.Get())));

   Lattix::Ref<Plexo::Any> array;
   type->CreateArrayInstance(array);
   // An array made by a class-less type names that type as its element, not the class its values
   // are held in.
   EXPECT_EQ("plexotest.GenericChild[]", array->GetType()->GetName());
}

TEST_F(GeneratedBindingTest, TextAndMismatchesNameTheTypeAsAClassWould)
{
   // The class-less types print the names typeid would give their classes.
   const std::string typedName = Lattix::GetTypeName(typeid(SchemaTest::Scalars));
   const std::string typedArray = Lattix::GetTypeName(typeid(Plexo::DataArray<SchemaTest::Scalars>));
   struct Case {
      const char* type;
      bool array;
      std::string className;
   };
   const Case cases[] = {
      {"plexotest.Scalars", false, typedName},
      {"plexotest.Generic", false, std::regex_replace(typedName, std::regex("7Scalars"), "7Generic")},
      {"plexotest.GenericChild", false, std::regex_replace(typedName, std::regex("7Scalars"), "12GenericChild")},
      {"plexotest.Scalars", true, typedArray},
      {"plexotest.Generic", true, std::regex_replace(typedArray, std::regex("7Scalars"), "7Generic")},
   };
   for (const Case& c : cases) {
      Lattix::Ref<Plexo::Any> value;
      if (c.array) {
         SchemaTest::DataType(c.type)->CreateArrayInstance(value);
      } else {
         value = SchemaTest::NewInstance(c.type);
      }
      const std::string text = value->ToString();
      // The text goes on with an address that differs from run to run, so only the start is
      // compared: the class name plus four characters, the opening bracket and ":0x".
      EXPECT_EQ("[" + c.className + ":0x", text.substr(0, c.className.size() + 4)) << c.type;
   }
   // A field of a data type refuses a value of an unrelated type, by type name.
   for (const char* holderField : {"scalars", "generic"}) {
      Lattix::Ref<Plexo::Any> holder = SchemaTest::NewInstance("plexotest.Holder");
      Lattix::Ref<Plexo::Any> node = SchemaTest::NewInstance("plexotest.Node");
      try {
         Property("plexotest.Holder", holderField)->SetObject(static_cast<Plexo::DataObject*>(holder.Get()), node.Get());
         // Reached only when the setter accepted the unrelated node.
         ADD_FAILURE() << holderField;
      } catch (const Lattix::TypeMismatchException& error) {
         EXPECT_NE(std::string::npos, std::string(error.what()).find("found: plexotest.Node")) << error.what();
      }
   }
}

TEST_F(GeneratedBindingTest, EnumerationsAndFaultsUseTheirClasses)
{
   Plexo::EnumType* color = Plexo::NarrowToType<Plexo::EnumType>(SchemaTest::GetColorType());
   Lattix::Ref<Plexo::Any> green;
   color->CreateValue("Green", green);
   // A value created from its name is boxed as the C++ enum itself, so typed code can read it
   // without going through the name.
   auto* box = dynamic_cast<Plexo::Primitive<SchemaTest::Holder::Color>*>(green.Get());
   ASSERT_NE(nullptr, box);
   EXPECT_EQ(SchemaTest::Holder::Color::Green, box->GetValue());
   Lattix::Ref<Plexo::Any> colors;
   color->CreateArrayFromValues({"red", "default"}, colors);
   EXPECT_EQ("plexotest.Holder.Color[]", colors->GetType()->GetName());

   Lattix::Ref<SchemaTest::Fault::Broken> broken(SchemaTest::Fault::Broken::Create());
   broken->SetDetail("bad");
   try {
      broken->Throw();
   } catch (const Plexo::Fault::InvalidRequest::Exception& error) {
      // Broken extends InvalidRequest, so its exception can be caught as the base type's. It
      // carries the very object that was thrown, not a copy, hence the pointer comparison.
      EXPECT_EQ(broken.Get(), error.GetFault());
   }
   Lattix::Ref<Plexo::Any> clone(broken->Clone());
   EXPECT_EQ("bad", static_cast<SchemaTest::Fault::Broken*>(clone.Get())->GetDetail());
}

// A string the validator refuses is never stored: every setter of both
// bindings leaves the old value, and the record names the property set.
TEST_F(GeneratedBindingTest, RefusedStringsLeaveTheFieldAsItWas)
{
   // The byte C3 opens a two-byte UTF-8 sequence, and "(" cannot continue one, so the string is
   // not valid UTF-8. The plain "bad" in front gives the log checks a word to search for.
   const std::string invalid = "bad\xc3(";
   using Setter = void (*)(Plexo::DataObject*, const std::string&);
   using Getter = std::string (*)(const Plexo::DataObject*);
   struct Case {
      const char* what;
      const char* type;
      const char* field;
      // Both functions are null for rows that go through the property descriptor; the other rows
      // call the class's own setter and getter.
      Setter set;
      Getter get;
      // Faults (kind 17) get no detail record, as the validator is written.
      bool recorded;
   };
   const Case cases[] = {
      {"typed descriptor", "plexotest.Scalars", "name", nullptr, nullptr, true},
      {"typed descriptor, optional", "plexotest.Scalars", "note", nullptr, nullptr, true},
      {"typed descriptor, secret", "plexotest.Scalars", "password", nullptr, nullptr, true},
      {"typed over a typed base", "plexotest.Tagged", "tag", nullptr, nullptr, true},
      {"typed over a typed base, secret", "plexotest.Tagged", "token", nullptr, nullptr, true},
      {"table-driven over a typed base", "plexotest.Generic", "label", nullptr, nullptr, true},
      {"inherited, set on a derived value", "plexotest.GenericChild", "name", nullptr, nullptr, true},
      {"typed setter", "plexotest.Scalars", "name",
       [](Plexo::DataObject* o, const std::string& v) { static_cast<SchemaTest::Scalars*>(o)->SetName(v); },
       [](const Plexo::DataObject* o) { return static_cast<const SchemaTest::Scalars*>(o)->GetName(); }, true},
      {"typed setter over a typed base", "plexotest.Tagged", "token",
       [](Plexo::DataObject* o, const std::string& v) { static_cast<SchemaTest::Tagged*>(o)->SetToken(v); },
       [](const Plexo::DataObject* o) { return static_cast<const SchemaTest::Tagged*>(o)->GetToken(); }, true},
      {"typed setter of a fault, optional", "plexotest.fault.Broken", "detail",
       [](Plexo::DataObject* o, const std::string& v) { static_cast<SchemaTest::Fault::Broken*>(o)->SetDetail(v); },
       [](const Plexo::DataObject* o) {
          return static_cast<const SchemaTest::Fault::Broken*>(o)->GetDetail();
       },
       false},
      {"typed descriptor of a fault", "pandl.fault.SystemError", "reason", nullptr, nullptr, false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      Lattix::Ref<Plexo::Any> value = SchemaTest::NewInstance(c.type);
      auto* object = static_cast<Plexo::DataObject*>(value.Get());
      DataPropertyImpl* property = Property(c.type, c.field);
      // Gives the field a known old value, without which a refused write could not be told from
      // one that cleared the field.
      property->SetString(object, "before");
      auto read = [&] { return c.get != nullptr ? c.get(object) : property->GetString(object); };
      // Capturing starts after the valid write and spans both refused ones, the setter's and the
      // swap's, so the text checked below comes from them.
      OvoTest::CapturedLog log;
      try {
         if (c.set != nullptr) {
            c.set(object, invalid);
         } else {
            property->SetString(object, invalid);
         }
         ADD_FAILURE() << "accepted";
      } catch (const Lattix::InvalidArgumentException& error) {
         EXPECT_STREQ("Validation failure", error.what());
      }
      EXPECT_EQ("before", read());
      std::string swapped = invalid;
      EXPECT_THROW(property->Swap(object, &swapped), Lattix::InvalidArgumentException);
      EXPECT_EQ("before", read());
      // A refused swap must leave both sides as they were: the field keeps "before", and the
      // caller's string still holds the invalid text.
      EXPECT_EQ(invalid, swapped);

      const std::string text = log.Text();
      // The two secret fields among the rows, known here by name.
      const bool secret = std::string(c.field) == "password" || std::string(c.field) == "token";
      if (c.recorded) {
         EXPECT_NE(std::string::npos, text.find(std::string("Property: ") + c.field + "\n")) << text;
         // The placeholder must appear for a secret field and must not appear for an ordinary one.
         EXPECT_EQ(secret, text.find("New (invalid) value: string<secret>") != std::string::npos) << text;
      } else {
         EXPECT_EQ(std::string::npos, text.find("Validation error")) << text;
      }
      // The refused text may show up in the log for a recorded, ordinary field and nowhere else.
      // For "name" the word "bad" must be found; for "password", or for a fault, it must be
      // absent.
      EXPECT_EQ(secret || !c.recorded, text.find("bad") == std::string::npos) << text;
      // Valid strings still go in, through both paths.
      property->SetString(object, "after");
      EXPECT_EQ("after", read());
      swapped = "swapped";
      property->Swap(object, &swapped);
      EXPECT_EQ("swapped", read());
      // An accepted swap hands the former value back through the caller's string.
      EXPECT_EQ("after", swapped);
   }
}

TEST_F(GeneratedBindingTest, EnumerationArraysAnswerTheirLength)
{
   Plexo::EnumType* color = Plexo::NarrowToType<Plexo::EnumType>(SchemaTest::GetColorType());
   Lattix::Ref<Plexo::Any> empty;
   Lattix::Ref<Plexo::Any> two;
   color->CreateArrayFromValues({}, empty);
   color->CreateArrayFromValues({"red", "default"}, two);
   EXPECT_EQ(0, Plexo::GetCollectionLength(empty.Get()));
   EXPECT_EQ(2, Plexo::GetCollectionLength(two.Get()));
   // Null counts as an empty collection, which the comparisons below rely on.
   EXPECT_EQ(0, Plexo::GetCollectionLength(nullptr));

   // Equality and diff of an array field against nothing ask for the length.
   EXPECT_TRUE(Plexo::AnyEquals(empty.Get(), nullptr, 1, false));
   EXPECT_FALSE(Plexo::AnyEquals(nullptr, two.Get(), 1, false));
   Plexo::PropertyChanges changes;
   Plexo::DiffProperty(nullptr, two.Get(), "h", ".colors", 3, changes);
   // Going from nothing to a filled array is reported as a modified field, not an added one. The
   // path is the prefix "h" joined to ".colors", which brings its own dot.
   EXPECT_EQ((std::vector<std::string>{"h.colors"}), std::vector<std::string>(changes.modified.begin(),
                                                                              changes.modified.end()));

   Lattix::Ref<SchemaTest::Holder> holder(SchemaTest::Holder::Create());
   holder->SetColors(static_cast<Plexo::Array<SchemaTest::Holder::Color>*>(two.Get()));
   const std::string text = Plexo::SerializeAsText(holder.Get(), 0);
   // The text form shows the value names, not their numbers.
   EXPECT_NE(std::string::npos, text.find("red")) << text;
   EXPECT_NE(std::string::npos, text.find("default")) << text;
}

// A typed class hands object and array fields on with the path that names
// them: a changed nested field and a changed array, after the scalar ones.
TEST_F(GeneratedBindingTest, DiffNamesNestedAndArrayFieldsUnderTheirPath)
{
   Lattix::Ref<SchemaTest::Holder> before(SchemaTest::Holder::Create());
   Lattix::Ref<SchemaTest::Scalars> scalars(SchemaTest::Scalars::Create());
   scalars->SetName("one");
   before->SetScalars(scalars.Get());
   before->GetNames()->Append("a");
   // The edits below go to the clone; they count as differences only because its nested object and
   // arrays are its own.
   Lattix::Ref<Plexo::Any> copy(before->Clone());
   auto* after = static_cast<SchemaTest::Holder*>(copy.Get());
   after->GetScalars()->SetName("two");
   after->GetNames()->Append("b");
   after->GetIds()->Append(3);
   Plexo::PropertyChanges changes;
   before->DiffProperties(after, "h", changes);
   // A nested object is entered and names the inner field, while these arrays are named as a
   // whole. The order is the diff's own and not that of the edits: names was appended to before
   // ids, yet ids comes first.
   EXPECT_EQ((std::vector<std::string>{"h.scalars.name", "h.ids", "h.names"}),
             std::vector<std::string>(changes.modified.begin(), changes.modified.end()));
   // A nested object present on one side only is named as the field.
   Lattix::Ref<Plexo::Any> bare(SchemaTest::Holder::Create());
   Plexo::PropertyChanges oneSided;
   bare->DiffProperties(before.Get(), "h", oneSided);
   // Added and modified paths are pooled, since the check is about how the field is named and not
   // under which heading it is listed.
   std::vector<std::string> all(oneSided.added.begin(), oneSided.added.end());
   all.insert(all.end(), oneSided.modified.begin(), oneSided.modified.end());
   EXPECT_NE(all.end(), std::find(all.begin(), all.end(), "h.scalars")) << ::testing::PrintToString(all);
   for (const std::string& path : all) {
      // Position 0 means that the path starts with the prefix.
      EXPECT_EQ(0u, path.find("h.")) << path;
   }

   // The table-driven binding names its nested objects the same way.
   Lattix::Ref<Plexo::Any> generic = SchemaTest::NewInstance("plexotest.Generic");
   auto* type = SchemaTest::DataType("plexotest.Generic");
   Lattix::Ref<SchemaTest::Scalars> child(SchemaTest::Scalars::Create());
   child->SetName("one");
   type->FindProperty("child")->SetObject(static_cast<Plexo::DataObject*>(generic.Get()), child.Get());
   Lattix::Ref<Plexo::Any> changed(generic->Clone());
   Lattix::Ref<Plexo::Any> changedChild;
   type->FindProperty("child")->GetObject(static_cast<Plexo::DataObject*>(changed.Get()), changedChild);
   // The child was fetched from the clone, so this changes the clone and leaves the first value's
   // child at "one".
   static_cast<SchemaTest::Scalars*>(changedChild.Get())->SetName("two");
   Plexo::PropertyChanges genericChanges;
   generic->DiffProperties(changed.Get(), "g", genericChanges);
   EXPECT_EQ((std::vector<std::string>{"g.child.name"}),
             std::vector<std::string>(genericChanges.modified.begin(), genericChanges.modified.end()));
}

// Puts the paths in a fixed order, so that the comparisons below do not depend on the order in
// which the diff meets the elements.
std::vector<std::string> Sorted(const std::deque<std::string>& paths)
{
   std::vector<std::string> out(paths.begin(), paths.end());
   std::sort(out.begin(), out.end());
   return out;
}

// Elements of keyed arrays and link arrays, and link fields, are named under
// the field's dotted path.
TEST_F(GeneratedBindingTest, DiffNamesKeyedAndLinkElementsUnderTheFieldPath)
{
   auto* graphType = SchemaTest::DataType("plexotest.Graph");
   auto* nodeType = SchemaTest::DataType("plexotest.Node");
   // Builds a graph from (key, weight) pairs for its nodes, one link in "first" and a list of
   // links in "path". Types, fields and elements are reached by name through the descriptors
   // alone.
   auto makeGraph = [&](std::vector<std::pair<const char*, int32_t>> nodes, const char* first,
                        std::vector<std::string> path) {
      Lattix::Ref<Plexo::Any> graph = SchemaTest::NewInstance("plexotest.Graph");
      auto* object = static_cast<Plexo::DataObject*>(graph.Get());
      // The element type's own factory supplies the array, so its elements are known to be nodes,
      // and the diff can match them by key.
      Lattix::Ref<Plexo::DataArrayBase> array(nodeType->GetDescriptor()->arrayFactory());
      for (const auto& node : nodes) {
         Lattix::Ref<Plexo::Any> element = SchemaTest::NewInstance("plexotest.Node");
         nodeType->FindProperty("key")->SetString(static_cast<Plexo::DataObject*>(element.Get()), node.first);
         nodeType->FindProperty("weight")->SetInt(static_cast<Plexo::DataObject*>(element.Get()), node.second);
         array->AppendElement(element.Get());
      }
      graphType->FindProperty("nodes")->SetObject(object, array.Get());
      graphType->FindProperty("first")->SetString(object, first);
      graphType->FindProperty("path")->SetObject(object, Plexo::Array<std::string>::FromList(path));
      return graph;
   };
   Lattix::Ref<Plexo::Any> before = makeGraph({{"k1", 1}, {"k2", 2}}, "k1", {"k2", "k1"});
   Lattix::Ref<Plexo::Any> after = makeGraph({{"k2", 5}, {"k\"3", 3}}, "k2", {"k1", "k3"});
   Plexo::PropertyChanges graphChanges;
   before->DiffProperties(after.Get(), "g", graphChanges);
   // Elements are matched by key and not by position. The key k"3 is new in the nodes, and its
   // quote is escaped with a backslash in the path; k3 is new among the links.
   EXPECT_EQ((std::vector<std::string>{"g.nodes[\"k\\\"3\"]", "g.path[\"k3\"]"}), Sorted(graphChanges.added));
   // The link k1 moves from second to first place but is present on both sides, so it appears in
   // none of the lists; k2 is gone from the links and k1 from the nodes.
   EXPECT_EQ((std::vector<std::string>{"g.nodes[\"k1\"]", "g.path[\"k2\"]"}), Sorted(graphChanges.removed));
   // The node k2 exists on both sides with weight 2, then 5, so the path goes on to the changed
   // field. The single link has no elements and is named as the field itself.
   EXPECT_EQ((std::vector<std::string>{"g.first", "g.nodes[\"k2\"].weight"}), Sorted(graphChanges.modified));
}

} // namespace
