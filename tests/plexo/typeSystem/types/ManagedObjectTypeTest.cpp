#include <gtest/gtest.h>

#include "lattix/main/Exception.h"
#include "plexo/typeSystem/types/BuiltinTypes.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "tests/plexo/typeSystem/ManagedTestTypes.h"
#include "tests/plexo/typeSystem/TypeSystemTestSupport.h"

namespace {

class ManagedObjectTypeTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      PlexoTest::EnsureTypeSystem();
      base = Plexo::NarrowToType<Plexo::ManagedObjectType>(Plexo::TypeMap::GetType(PlexoTest::TYPE_BASE));
      derived = Plexo::NarrowToType<Plexo::ManagedObjectType>(Plexo::TypeMap::GetType(PlexoTest::TYPE_DERIVED));
   }

   static std::vector<std::string> Names(const std::vector<Plexo::ManagedMethodImpl*>& methods)
   {
      std::vector<std::string> names;
      for (const auto* method : methods) {
         names.push_back(method != nullptr ? method->GetName() : "(null)");
      }
      return names;
   }

   Plexo::ManagedObjectType* base = nullptr;
   Plexo::ManagedObjectType* derived = nullptr;
};

TEST_F(ManagedObjectTypeTest, MethodsAreNumberedAcrossInheritance)
{
   std::vector<Plexo::ManagedMethodImpl*> methods;
   base->GetMethods(methods, true);
   EXPECT_EQ((std::vector<std::string>{"enableTag", "disableTag", "rename", "start"}), Names(methods));

   derived->GetMethods(methods, true);
   EXPECT_EQ((std::vector<std::string>{"enableTag", "disableTag", "rename", "start", "powerOnPaused"}),
             Names(methods));
   derived->GetMethods(methods, false);
   EXPECT_EQ((std::vector<std::string>{"powerOnPaused"}), Names(methods));
   EXPECT_EQ(4, derived->GetMethod("powerOnPaused")->GetIndex());
   EXPECT_EQ(0, derived->GetMethod("powerOnPaused")->GetDispatchIndex());
   EXPECT_EQ(base->GetMethod("enableTag"), derived->GetMethod("enableTag"));
   EXPECT_EQ(Plexo::GetManagedObjectType(), base->GetBaseType());
   EXPECT_TRUE(derived->IsSubtypeOf(base));
   EXPECT_FALSE(base->IsSubtypeOf(derived));
}

TEST_F(ManagedObjectTypeTest, PropertiesGetAccessorsNamedAfterThem)
{
   struct Case {
      const char* property;
      const char* accessor;
   };
   for (const Case& c : {Case{"connected", "IsConnected"}, Case{"name", "GetName"}}) {
      Plexo::ManagedPropertyImpl* property = base->FindProperty(c.property);
      ASSERT_NE(nullptr, property) << c.property;
      Plexo::ManagedMethod* accessor = property->GetAccessor();
      EXPECT_EQ(c.accessor, accessor->GetName());
      EXPECT_EQ(c.accessor, accessor->GetWsdlName());
      EXPECT_EQ(property, accessor->GetProperty());
      EXPECT_EQ(accessor, base->GetMethod(c.accessor));
      EXPECT_EQ(nullptr, base->FindMethod(c.accessor));
      EXPECT_EQ(std::string("test.Base.") + c.accessor, accessor->GetFullName());
   }
   EXPECT_EQ("System.Read", base->FindProperty("connected")->GetAccessor()->GetPrivId(nullptr));
   // The descriptor's table: methods by dispatch index, then the accessors.
   const Plexo::ManagedMethod* const* table = base->GetDescriptor()->methodTable;
   EXPECT_EQ(base->GetMethod("start"), table[3]);
   EXPECT_EQ(base->GetMethod("IsConnected"), table[4]);
   EXPECT_EQ(base->GetMethod("GetName"), table[5]);
}

TEST_F(ManagedObjectTypeTest, RedeclaredPropertyKeepsTheBaseIndex)
{
   struct Case {
      const char* name;
      int32_t index;
      Plexo::ManagedObjectType* declaringType;
   };
   for (const Case& c : {Case{"connected", 0, base}, Case{"name", 1, derived}, Case{"extra", 2, derived}}) {
      Plexo::ManagedPropertyImpl* property = derived->FindProperty(c.name);
      ASSERT_NE(nullptr, property) << c.name;
      EXPECT_EQ(c.index, property->GetIndex()) << c.name;
      EXPECT_EQ(c.declaringType, property->GetDeclaringType()) << c.name;
   }
   EXPECT_EQ(nullptr, derived->FindProperty("missing"));
   EXPECT_EQ(3u, derived->GetPropertyList().size());
}

TEST_F(ManagedObjectTypeTest, FindMethodMatchesWireNames)
{
   struct Case {
      Plexo::ManagedObjectType* type;
      const char* wsdlName;
      const char* found;
   };
   const Case cases[] = {
      {derived, "PowerOnPaused_Task", "powerOnPaused"},
      // The derived type's version has the "_Task" rule.
      {derived, "PowerOnPaused", "powerOnPaused"},
      {derived, "Start", "start"},
      {derived, "powerOnPaused", nullptr},
      {base, "Start_Task", "start"},
      {base, "Start", nullptr},
      {base, "EnableTag", "enableTag"},
   };
   for (const Case& c : cases) {
      Plexo::ManagedMethodImpl* method = c.type->FindMethod(c.wsdlName);
      if (c.found == nullptr) {
         EXPECT_EQ(nullptr, method) << c.wsdlName;
      } else {
         ASSERT_NE(nullptr, method) << c.wsdlName;
         EXPECT_EQ(c.found, method->GetName()) << c.wsdlName;
      }
   }
   EXPECT_NE(nullptr, derived->GetMethod("powerOnPaused"));
}

TEST_F(ManagedObjectTypeTest, PrivilegesFollowTheTargetType)
{
   Plexo::ManagedMethodImpl* rename = base->GetMethod("rename");
   EXPECT_EQ("Derived.Rename", rename->GetPrivId(derived));
   EXPECT_EQ("Base.Rename", rename->GetPrivId(base));
   EXPECT_EQ("Base.Rename", rename->GetPrivId(nullptr));
   EXPECT_EQ("", base->GetMethod("enableTag")->GetPrivId(derived));
}

TEST_F(ManagedObjectTypeTest, MethodRecordsBecomeDescriptors)
{
   Plexo::ManagedMethodImpl* enable = base->GetMethod("enableTag");
   ASSERT_EQ(1u, enable->GetParameters().size());
   EXPECT_EQ("tag", enable->GetParameters()[0]->GetName());
   EXPECT_EQ(nullptr, enable->GetResult());
   EXPECT_FALSE(enable->IsTask());
   EXPECT_TRUE(base->GetMethod("disableTag")->IsInternal());

   Plexo::ManagedMethodImpl* start = base->GetMethod("start");
   EXPECT_TRUE(start->IsTask());
   ASSERT_NE(nullptr, start->GetResult());
   EXPECT_EQ(Plexo::GetIntType(), start->GetResult()->GetType());
   std::vector<Plexo::DataObjectType*> faults;
   start->GetFaults(faults);
   EXPECT_EQ((std::vector<Plexo::DataObjectType*>{Plexo::GetRuntimeFaultType()}), faults);
   enable->GetFaults(faults);
   EXPECT_TRUE(faults.empty());
   EXPECT_EQ(nullptr, start->GetTaskType());
}

TEST_F(ManagedObjectTypeTest, VisibilityFollowsTheMethodVersion)
{
   Plexo::VersionMap* versions = Plexo::VersionMap::GetInstance();
   Plexo::Version* old = versions->GetVersion(PlexoTest::ZEB_OLD);
   Plexo::ManagedMethodImpl* powerOn = derived->GetMethod("powerOnPaused");
   EXPECT_FALSE(powerOn->IsVisibleIn(old));
   EXPECT_TRUE(powerOn->IsVisibleIn(versions->GetVersion(PlexoTest::ZEB_NEW)));
   Plexo::ManagedMethodImpl* internal = base->GetMethod("disableTag");
   EXPECT_TRUE(internal->IsCallableIn(old));
   EXPECT_TRUE(internal->IsCallableIn(old->GetInternalVersion()));
}

TEST_F(ManagedObjectTypeTest, ManagedPropertiesMustBeReadOnly)
{
   try {
      PlexoTest::CreateTypeWithWritableProperty();
      FAIL() << "no exception";
   } catch (const Lattix::TypeMismatchException& e) {
      EXPECT_STREQ("Managed properties must be read-only", e.what());
   }
}

} // namespace
