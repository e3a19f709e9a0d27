#include <gtest/gtest.h>

#include <memory>

#include "lattix/main/Exception.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/Primitive.h"
#include "plexo/typeSystem/types/ArrayType.h"
#include "plexo/typeSystem/types/BuiltinTypes.h"
#include "plexo/typeSystem/types/DataObjectType.h"
#include "tests/plexo/typeSystem/TypeSystemTestSupport.h"

namespace {

using PlexoTest::GetDataType;
using PlexoTest::NewObject;

class DataObjectTypeTest : public ::testing::Test {
protected:
   void SetUp() override { PlexoTest::EnsureTypeSystem(); }

   static Plexo::DataPropertyImpl* Property(const char* type, const char* name)
   {
      Plexo::DataPropertyImpl* property = GetDataType(type)->FindProperty(name);
      EXPECT_NE(nullptr, property) << type << "." << name;
      return property;
   }
   static Plexo::DataObject* AsData(const Lattix::Ref<Plexo::Any>& value)
   {
      return static_cast<Plexo::DataObject*>(value.Get());
   }
};

TEST_F(DataObjectTypeTest, PropertiesListLeadingThenInheritedThenOwn)
{
   struct Case {
      const char* type;
      std::vector<std::string> names;
      int32_t ownCount;
   };
   const Case cases[] = {
      {PlexoTest::TYPE_B, {"b1", "dup"}, 2},
      {PlexoTest::TYPE_C, {"b1", "dup", "c1", "dup", "c2"}, 3},
      {PlexoTest::TYPE_D, {"dynamicProperty", "b1", "dup", "d1", "d2"}, 2},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.names, PlexoTest::PropertyNames(GetDataType(c.type))) << c.type;
      EXPECT_EQ(c.ownCount, GetDataType(c.type)->GetOwnCount()) << c.type;
   }
   // Inherited descriptors are shared, not copied.
   EXPECT_EQ(Property(PlexoTest::TYPE_B, "b1"), Property(PlexoTest::TYPE_C, "b1"));
   EXPECT_EQ(0, Property(PlexoTest::TYPE_D, "dynamicProperty")->GetIndex());
   EXPECT_EQ(1, Property(PlexoTest::TYPE_D, "d1")->GetIndex());
}

// Every property is found at its place in the list from its declaring type
// and its index there, behind inherited and leading properties alike.
TEST_F(DataObjectTypeTest, PropertyPositionFromTheDeclaringTypeAndIndex)
{
   for (const char* name : {PlexoTest::TYPE_B, PlexoTest::TYPE_C, PlexoTest::TYPE_D}) {
      Plexo::DataObjectType* type = GetDataType(name);
      const std::vector<Plexo::DataPropertyImpl*>& properties = type->GetPropertyList();
      for (size_t position = 0; position < properties.size(); ++position) {
         const Plexo::DataObjectType* declaring = type;
         while (declaring->GetDescriptor() != properties[position]->GetDescriptor()) {
            declaring = declaring->GetBaseDataObjectType();
         }
         EXPECT_EQ(static_cast<int32_t>(position),
                   type->GetPropertyPosition(declaring, properties[position]->GetIndex()))
            << name << " " << properties[position]->GetName();
      }
   }
   EXPECT_EQ(-1, GetDataType(PlexoTest::TYPE_B)->GetPropertyPosition(GetDataType(PlexoTest::TYPE_C), 0));
}

TEST_F(DataObjectTypeTest, FindPropertyPrefersTheOwnProperty)
{
   Plexo::DataPropertyImpl* own = Property(PlexoTest::TYPE_C, "dup");
   EXPECT_NE(Property(PlexoTest::TYPE_B, "dup"), own);
   EXPECT_EQ(1, own->GetIndex());
   EXPECT_EQ(GetDataType(PlexoTest::TYPE_C)->GetDescriptor(), own->GetDescriptor());
   EXPECT_EQ(nullptr, GetDataType(PlexoTest::TYPE_C)->FindProperty("missing"));
}

TEST_F(DataObjectTypeTest, SubtypesFollowTheBaseChain)
{
   Plexo::DataObjectType* b = GetDataType(PlexoTest::TYPE_B);
   Plexo::DataObjectType* c = GetDataType(PlexoTest::TYPE_C);
   EXPECT_TRUE(c->IsSubtypeOf(b));
   EXPECT_TRUE(c->IsSubtypeOf(c));
   EXPECT_TRUE(c->IsSubtypeOf(Plexo::GetDataObjectType()));
   EXPECT_FALSE(b->IsSubtypeOf(c));
   EXPECT_TRUE(b->IsSubtypeOf(nullptr));
   EXPECT_EQ(b, c->GetBaseType());
   EXPECT_EQ(nullptr, Plexo::GetDataObjectType()->GetBaseType());
}

TEST_F(DataObjectTypeTest, FieldQueriesAnswerTheRecord)
{
   Plexo::DataPropertyImpl* link = Property(PlexoTest::TYPE_SAMPLE, "linkArr");
   EXPECT_EQ(Plexo::GetStringType()->GetArrayType(), link->GetType());
   EXPECT_EQ(GetDataType(PlexoTest::TYPE_C)->GetArrayType(), link->GetLinkType());
   EXPECT_TRUE(link->IsLink());
   EXPECT_FALSE(link->IsPrimitive());

   Plexo::DataPropertyImpl* secret = Property(PlexoTest::TYPE_SAMPLE, "strField");
   EXPECT_TRUE(secret->IsSecret());
   EXPECT_TRUE(secret->HasFlag6());
   EXPECT_FALSE(secret->HasFlag7());
   EXPECT_TRUE(secret->IsPrimitive());
   EXPECT_EQ("Sample.Read", secret->GetPrivId());
   EXPECT_EQ("", Property(PlexoTest::TYPE_SAMPLE, "intField")->GetPrivId());
   EXPECT_EQ(Plexo::GetIntType()->GetArrayType(), Property(PlexoTest::TYPE_SAMPLE, "reqArr")->GetType());

   Plexo::Version* old = Plexo::VersionMap::GetInstance()->GetVersion(PlexoTest::ZEB_OLD);
   EXPECT_FALSE(secret->IsVisibleIn(old));
   EXPECT_TRUE(Property(PlexoTest::TYPE_C, "c1")->IsVisibleIn(old));
   EXPECT_FALSE(Property(PlexoTest::TYPE_C, "c2")->IsVisibleIn(old));
}

TEST_F(DataObjectTypeTest, GetAnyOfUnsetFields)
{
   Lattix::Ref<Plexo::Any> sample = NewObject(PlexoTest::TYPE_SAMPLE);
   struct Case {
      const char* field;
      bool expectNull;
   };
   const Case cases[] = {{"optInt", true}, {"optArr", true}, {"obj", true}, {"intField", true}, {"reqArr", false}};
   for (const Case& c : cases) {
      Lattix::Ref<Plexo::Any> value = Plexo::BoxValue(int32_t(99));
      Property(PlexoTest::TYPE_SAMPLE, c.field)->GetAny(AsData(sample), value);
      EXPECT_EQ(c.expectNull, value.IsNull()) << c.field;
   }
   Lattix::Ref<Plexo::Any> array;
   Property(PlexoTest::TYPE_SAMPLE, "reqArr")->GetAny(AsData(sample), array);
   EXPECT_EQ(0, Plexo::NarrowToType<Plexo::Array<int32_t>>(array.Get())->GetLength());
}

TEST_F(DataObjectTypeTest, GetAnyBoxesStoredValues)
{
   Lattix::Ref<Plexo::Any> sample = NewObject(PlexoTest::TYPE_SAMPLE);
   Plexo::DataPropertyImpl* flag = Property(PlexoTest::TYPE_SAMPLE, "boolField");
   flag->SetBool(AsData(sample), true);
   Lattix::Ref<Plexo::Any> value;
   flag->GetAny(AsData(sample), value);
   EXPECT_EQ(Plexo::GetBoolValue(true), value.Get());

   Property(PlexoTest::TYPE_SAMPLE, "intField")->SetAny(AsData(sample), Plexo::BoxValue(int32_t(5)).Get());
   Property(PlexoTest::TYPE_SAMPLE, "intField")->GetAny(AsData(sample), value);
   EXPECT_EQ(5, Plexo::NarrowToType<Plexo::Primitive<int32_t>>(value.Get())->GetValue());
   EXPECT_EQ(5, Property(PlexoTest::TYPE_SAMPLE, "intField")->GetInt(AsData(sample)));
}

TEST_F(DataObjectTypeTest, SetAnyChecksTheValueClass)
{
   Lattix::Ref<Plexo::Any> sample = NewObject(PlexoTest::TYPE_SAMPLE);
   try {
      Property(PlexoTest::TYPE_SAMPLE, "intField")->SetAny(AsData(sample), Plexo::BoxValue(std::string("5")).Get());
      FAIL() << "no exception";
   } catch (const Lattix::TypeMismatchException& e) {
      std::string message = e.what();
      EXPECT_EQ(0u, message.find("Type Mismatch: expected: ")) << message;
      EXPECT_NE(std::string::npos, message.find(", found: ")) << message;
   }
   Lattix::Ref<Plexo::Any> notAnArray = NewObject(PlexoTest::TYPE_C);
   EXPECT_THROW(Property(PlexoTest::TYPE_SAMPLE, "reqArr")->SetAny(AsData(sample), notAnArray.Get()),
                Lattix::TypeMismatchException);
   // Typed accessors of another kind name the field's type.
   try {
      Property(PlexoTest::TYPE_SAMPLE, "intField")->SetString(AsData(sample), "x");
      FAIL() << "no exception";
   } catch (const Lattix::TypeMismatchException& e) {
      EXPECT_STREQ("int", e.what());
   }
}

TEST_F(DataObjectTypeTest, NullOnAnOptionalFieldUnsetsIt)
{
   Lattix::Ref<Plexo::Any> sample = NewObject(PlexoTest::TYPE_SAMPLE);
   Plexo::DataPropertyImpl* optional = Property(PlexoTest::TYPE_SAMPLE, "optInt");
   optional->SetInt(AsData(sample), 3);
   EXPECT_TRUE(optional->IsSet(AsData(sample)));
   optional->SetAny(AsData(sample), nullptr);
   EXPECT_FALSE(optional->IsSet(AsData(sample)));
}

TEST_F(DataObjectTypeTest, RequiredFieldsCannotBeUnset)
{
   Lattix::Ref<Plexo::Any> pair = NewObject(PlexoTest::KEY_ANY_VALUE);
   Plexo::DataPropertyImpl* key = Property(PlexoTest::KEY_ANY_VALUE, "key");
   try {
      key->Unset(AsData(pair));
      FAIL() << "no exception";
   } catch (const Lattix::TypeMismatchException& e) {
      EXPECT_STREQ("Non-optional data field is unset: key, pandl.KeyAnyValue", e.what());
   }
}

// Reading an unset field or storing null into a required one has no value to
// work with: both are reported instead of reading through a null address.
TEST_F(DataObjectTypeTest, MissingValuesAreReported)
{
   Lattix::Ref<Plexo::Any> sample = NewObject(PlexoTest::TYPE_SAMPLE);
   Plexo::DataObject* object = AsData(sample);
   try {
      Property(PlexoTest::TYPE_SAMPLE, "optInt")->GetInt(object);
      FAIL() << "no exception";
   } catch (const Lattix::NotInitializedException& e) {
      EXPECT_EQ("test.Sample", e.GetTypeName());
      EXPECT_EQ("optInt", e.GetName());
   }
   EXPECT_THROW(Property(PlexoTest::TYPE_SAMPLE, "boolField")->GetBool(object), Lattix::NotInitializedException);
   EXPECT_THROW(Property(PlexoTest::TYPE_SAMPLE, "strField")->GetString(object), Lattix::NotInitializedException);

   struct Case {
      const char* field;
   };
   for (const Case& c : {Case{"intField"}, Case{"boolField"}, Case{"strField"}, Case{"reqArr"}}) {
      try {
         Property(PlexoTest::TYPE_SAMPLE, c.field)->SetAny(object, nullptr);
         ADD_FAILURE() << c.field;
      } catch (const Lattix::TypeMismatchException& e) {
         EXPECT_EQ(std::string("Non-optional data field is unset: ") + c.field + ", test.Sample", e.what());
      }
   }
   // An "any" field takes null as a value.
   Lattix::Ref<Plexo::Any> pair = NewObject(PlexoTest::KEY_ANY_VALUE);
   Property(PlexoTest::KEY_ANY_VALUE, "value")->SetAny(AsData(pair), nullptr);
}

TEST_F(DataObjectTypeTest, AbstractTypesMakeNoInstances)
{
   Lattix::Ref<Plexo::Any> out;
   try {
      Plexo::GetDataObjectType()->CreateInstance(out);
      FAIL() << "no exception";
   } catch (const Lattix::TypeMismatchException& e) {
      EXPECT_STREQ("pandl.DataObject", e.what());
   }
   Plexo::GetDataObjectType()->CreateArrayInstance(out);
   EXPECT_EQ("pandl.DataObject[]", out->GetType()->GetName());
}

TEST_F(DataObjectTypeTest, TypesCreatedAfterFinalisationAreResolvedAtOnce)
{
   static const Plexo::TypeRef lateRef = {Plexo::KIND_DATA_OBJECT, "test.Late", "Late", PlexoTest::ZEB_NEW};
   static const Plexo::TypeRef baseRef = {Plexo::KIND_DATA_OBJECT, PlexoTest::TYPE_B, "B", PlexoTest::ZEB_OLD};
   static const Plexo::TypeRef intRef = {Plexo::KIND_INT, "int", "int", "pandl.version.version0"};
   static const Plexo::FieldRecord fields[] = {
      {&intRef, 0, "late", nullptr, PlexoTest::ZEB_NEW},
      {nullptr, 0, nullptr, nullptr, nullptr},
   };
   PlexoTest::TestBinding<9>::fields = fields;
   PlexoTest::TestBinding<9>::typeName = "test.Late";
   static const Plexo::DataObjectDescriptor descriptor =
      PlexoTest::TestBinding<9>::MakeDescriptor(&lateRef, &baseRef, false);
   std::unique_ptr<Plexo::DataObjectType> late(Plexo::DataObjectType::Create(&descriptor));
   EXPECT_TRUE(late->IsResolved());
   EXPECT_EQ((std::vector<std::string>{"b1", "dup", "late"}), PlexoTest::PropertyNames(late.get()));
   EXPECT_THROW(Plexo::TypeMap::GetType("test.Late"), Lattix::TypeMismatchException);
}

TEST_F(DataObjectTypeTest, CustomFieldsAnswerTheirType)
{
   std::unique_ptr<Plexo::DataField> field(
      Plexo::CreateCustomDataField("extra", Plexo::GetIntType(), Plexo::GetIntType()->GetVersion()));
   EXPECT_EQ("extra", field->GetName());
   EXPECT_EQ(Plexo::GetIntType(), field->GetType());
   EXPECT_EQ(Plexo::GetIntType(), field->GetLinkType());
   EXPECT_TRUE(field->HasFlag7());
   EXPECT_FALSE(field->IsOptional());
   EXPECT_FALSE(field->IsArray());
   EXPECT_EQ("", field->GetPrivId());
}

} // namespace
