#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lattix/main/Ref.h"
#include "plexo/typeSystem/Any.h"
#include "plexo/typeSystem/TypeMap.h"
#include "plexo/typeSystem/TypeSystemInit.h"
#include "plexo/typeSystem/types/DataObjectType.h"
#include "plexo/typeSystem/types/EnumType.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"

namespace {

// The API packages and the type system's own register before main through
// their static initialisers; the type system starts once per process.
class PandlSchemaTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { Plexo::InitTypeSystem(); }

   // The types of the API packages (every named type outside "pandl") of one kind.
   static std::vector<Plexo::Type*> ApiTypes(int32_t kind)
   {
      std::vector<Plexo::Type*> out;
      Plexo::TypeMap::GetInstance()->ForEachType([&](Plexo::Type* type) {
         const std::string& name = type->GetName();
         if (type->GetKind() == kind && name.find('.') != std::string::npos && name.rfind("pandl.", 0) != 0) {
            out.push_back(type);
         }
      });
      return out;
   }
};

TEST_F(PandlSchemaTest, EveryDataTypeMakesValuesOfItselfAndResolvesItsFields)
{
   std::vector<Plexo::Type*> types = ApiTypes(Plexo::KIND_DATA_OBJECT);
   std::vector<Plexo::Type*> faults = ApiTypes(Plexo::KIND_FAULT);
   types.insert(types.end(), faults.begin(), faults.end());
   ASSERT_FALSE(types.empty());
   for (Plexo::Type* type : types) {
      const std::string& name = type->GetName();
      auto* dataType = Plexo::NarrowToType<Plexo::DataObjectType>(type);
      EXPECT_EQ(type, Plexo::TypeMap::GetType(name));
      ASSERT_NE(nullptr, dataType->GetBaseType()) << name;
      for (Plexo::DataPropertyImpl* property : dataType->GetPropertyList()) {
         EXPECT_NE(nullptr, property->GetType()) << name << "." << property->GetName();
      }
      Lattix::Ref<Plexo::Any> array;
      dataType->CreateArrayInstance(array);
      EXPECT_EQ(name + "[]", array->GetType()->GetName());
      if (dataType->GetDescriptor()->factory == nullptr) {
         continue;
      }
      Lattix::Ref<Plexo::Any> value;
      dataType->CreateInstance(value);
      EXPECT_EQ(type, value->GetType()) << name;
      Lattix::Ref<Plexo::Any> clone(value->Clone());
      EXPECT_EQ(type, clone->GetType()) << name;
      EXPECT_TRUE(clone->Equals(value.Get(), false)) << name;
   }
}

TEST_F(PandlSchemaTest, EveryEnumerationMakesEachOfItsValues)
{
   std::vector<Plexo::Type*> types = ApiTypes(Plexo::KIND_ENUM);
   for (Plexo::Type* type : types) {
      auto* enumType = Plexo::NarrowToType<Plexo::EnumType>(type);
      ASSERT_FALSE(enumType->GetValueNames().empty()) << type->GetName();
      for (const std::string& valueName : enumType->GetValueNames()) {
         Lattix::Ref<Plexo::Any> value;
         enumType->CreateValue(valueName, value);
         EXPECT_EQ(valueName, enumType->ToString(value.Get())) << type->GetName();
      }
   }
}

TEST_F(PandlSchemaTest, EveryManagedTypeFindsItsMembersByName)
{
   for (Plexo::Type* type : ApiTypes(Plexo::KIND_MANAGED_OBJECT)) {
      const std::string& name = type->GetName();
      auto* managed = Plexo::NarrowToType<Plexo::ManagedObjectType>(type);
      EXPECT_TRUE(managed->IsResolved()) << name;
      for (Plexo::ManagedPropertyImpl* property : managed->GetPropertyList()) {
         EXPECT_NE(nullptr, property->GetType()) << name << "." << property->GetName();
         Plexo::ManagedPropertyImpl* found = managed->FindProperty(property->GetName());
         ASSERT_NE(nullptr, found) << name << "." << property->GetName();
         EXPECT_EQ(property->GetName(), found->GetName());
      }
      std::vector<Plexo::ManagedMethodImpl*> methods;
      managed->GetMethods(methods, true);
      for (Plexo::ManagedMethodImpl* method : methods) {
         ASSERT_NE(nullptr, method) << name;
         Plexo::ManagedMethodImpl* found = managed->GetMethod(method->GetName());
         ASSERT_NE(nullptr, found) << name << "." << method->GetName();
         EXPECT_EQ(method->GetName(), found->GetName());
      }
   }
}

} // namespace
