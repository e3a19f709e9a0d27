#include "plexo/propertyCollector/PropertyPathResolution.h"

#include <gtest/gtest.h>

#include <string>

#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/types/Type.h"
#include "tests/plexo/propertyCollector/PathTestSupport.h"

namespace {

using InvalidProperty = Plexo::Core::InvalidProperty;
using Lattix::Ref;
using Plexo::Any;
using PathTestSupport::Describe;
using PathTestSupport::PathVersion;

class PropertyPathResolutionTest : public ::testing::Test {
protected:
   void SetUp() override { PathTestSupport::EnsureTypes(); }
};

enum class Start { CONFIG, NO_CONFIG, BARE_CONFIG, DISKS, NO_DISKS };

Ref<Any> StartValue(Start start)
{
   switch (start) {
   case Start::CONFIG:
      return Ref<Any>(PathTestSupport::MakeConfig());
   case Start::BARE_CONFIG:
      return Ref<Any>(PathTest::Config::Create());
   case Start::DISKS: {
      Ref<Plexo::DataArray<PathTest::Disk>> disks(PathTest::Disk::CreateArray());
      for (const char* key : {"d1", "d2", "d3"}) {
         disks->Append(PathTestSupport::MakeDisk(key, 1).Get());
      }
      return Ref<Any>(disks);
   }
   default:
      return nullptr;
   }
}

const char* PropertyOf(Start start)
{
   return start == Start::DISKS || start == Start::NO_DISKS ? "disks" : "config";
}

TEST_F(PropertyPathResolutionTest, ValuesAreFoundByTheSelectionRules)
{
   struct Case {
      Start start;
      std::string path;
      const char* version;
      bool forRemoval;
      // "true", "false", "invalid" or "invisible".
      std::string result;
      // The out value; "string:untouched" when the walk left it alone.
      std::string out;
   };
   const Case cases[] = {
      // Only the property: its value, an empty array for an unset array.
      {Start::CONFIG, "config", nullptr, false, "true", "config:vm-a"},
      {Start::NO_DISKS, "disks", nullptr, false, "true", "pathtest.Disk[]:0"},
      {Start::NO_CONFIG, "config", nullptr, false, "true", "null"},
      // Absent data on the way.
      {Start::NO_CONFIG, "config.hardware", nullptr, false, "false", "null"},
      {Start::BARE_CONFIG, "config.hardware.memoryMB", nullptr, false, "false", "null"},
      {Start::BARE_CONFIG, "config.plains", nullptr, false, "true", "pathtest.Plain[]:0"},
      {Start::BARE_CONFIG, "config.disks[\"d1\"]", nullptr, false, "false", "pathtest.Disk[]:0"},
      {Start::CONFIG, "config.disks[\"d1\"].label", nullptr, false, "true", "null"},
      {Start::CONFIG, "config.disks[\"d2\"].capacity", nullptr, false, "true", "int:20"},
      {Start::CONFIG, "config.hardware.memoryMB", nullptr, false, "true", "int:2048"},
      // Arrays: only "length" as a name.
      {Start::DISKS, "disks.length", nullptr, false, "true", "int:3"},
      {Start::DISKS, "disks.size", nullptr, false, "invalid", "string:untouched"},
      // Key selectors by element kind.
      {Start::DISKS, "disks[\"d1\"]", nullptr, false, "true", "disk:d1"},
      {Start::DISKS, "disks[\"d9\"]", nullptr, false, "false", "string:untouched"},
      {Start::CONFIG, "config.owners[\"m-2\"]", nullptr, false, "true", "owner:m-2"},
      {Start::CONFIG, "config.hosts[\"m-2\"]", nullptr, false, "true", "moref:m-2"},
      {Start::CONFIG, "config.tags[\"blue\"]", nullptr, false, "true", "string:blue"},
      {Start::CONFIG, "config.tags[\"green\"]", nullptr, false, "false", "string:untouched"},
      {Start::CONFIG, "config.plains[\"x\"]", nullptr, false, "invalid", "string:untouched"},
      {Start::CONFIG, "config.numbers[\"4\"]", nullptr, false, "invalid", "string:untouched"},
      {Start::CONFIG, "config.ports[\"5\"]", nullptr, false, "invalid", "string:untouched"},
      // Integer selectors match keys, never positions.
      {Start::CONFIG, "config.ports[5]", nullptr, false, "true", "port:5"},
      {Start::CONFIG, "config.ports[7]", nullptr, false, "true", "port:7"},
      {Start::CONFIG, "config.ports[0]", nullptr, false, "false", "string:untouched"},
      {Start::CONFIG, "config.numbers[5]", nullptr, false, "true", "int:5"},
      {Start::CONFIG, "config.numbers[1]", nullptr, false, "false", "string:untouched"},
      {Start::DISKS, "disks[1]", nullptr, false, "invalid", "string:untouched"},
      {Start::CONFIG, "config.hosts[1]", nullptr, false, "invalid", "string:untouched"},
      // Other shapes.
      {Start::CONFIG, "config.name.first", nullptr, false, "invalid", "string:untouched"},
      {Start::CONFIG, "config[1]", nullptr, false, "invalid", "string:untouched"},
      {Start::CONFIG, "config.nothing", nullptr, false, "invalid", "string:untouched"},
      {Start::CONFIG, "config.disks[\"d1\"", nullptr, false, "invalid", "string:untouched"},
      // Versions: properties newer than the caller's are hidden.
      {Start::CONFIG, "config.name", "1.0", false, "true", "string:vm-a"},
      {Start::CONFIG, "config.revision", "1.0", false, "invisible", "string:untouched"},
      {Start::CONFIG, "config.extra.level", "1.0", false, "invisible", "string:untouched"},
      {Start::CONFIG, "config.revision", "2.0", false, "true", "null"},
      // For removal: the last selector is not looked up, earlier ones are.
      {Start::CONFIG, "config.disks[\"d1\"]", nullptr, true, "false", "string:untouched"},
      {Start::CONFIG, "config.disks[\"gone\"]", nullptr, true, "false", "string:untouched"},
      {Start::CONFIG, "config.disks[\"d1\"].nothing", nullptr, true, "invalid", "string:untouched"},
      {Start::CONFIG, "config.disks[\"gone\"].nothing", nullptr, true, "false", "string:untouched"},
      {Start::CONFIG, "config.numbers[\"4\"]", nullptr, true, "invalid", "string:untouched"},
      {Start::CONFIG, "config.extra", "1.0", true, "invisible", "string:untouched"},
      {Start::CONFIG, "config.name", nullptr, true, "false", "string:untouched"},
   };
   for (const Case& c : cases) {
      Ref<Any> value = StartValue(c.start);
      Plexo::ManagedProperty* property = PathTestSupport::MachineProperty(PropertyOf(c.start));
      Plexo::Version* version = c.version != nullptr ? PathVersion(c.version) : nullptr;
      ASSERT_TRUE(c.version == nullptr || version != nullptr) << c.version;
      Ref<Any> out = Plexo::BoxValue(std::string("untouched"));
      std::string result;
      try {
         bool found = Plexo::ResolvePathValue(value.Get(), property, c.path, version, out, c.forRemoval);
         result = found ? "true" : "false";
      } catch (const InvalidProperty::Exception& failure) {
         result = "invalid";
         EXPECT_EQ(c.path, static_cast<InvalidProperty*>(failure.GetFault())->GetName());
      } catch (const Plexo::InvisiblePropertyException& failure) {
         result = "invisible";
         EXPECT_EQ("InvisibleProperty: " + c.path, failure.what());
         EXPECT_EQ(c.path, failure.GetPath());
      }
      EXPECT_EQ(c.result, result) << c.path;
      EXPECT_EQ(c.out, Describe(out.Get())) << c.path;
   }
}

TEST_F(PropertyPathResolutionTest, TheValueItselfComesBack)
{
   Ref<PathTest::Config> config = PathTestSupport::MakeConfig();
   Ref<Any> out;
   ASSERT_TRUE(Plexo::ResolvePathValue(config.Get(), PathTestSupport::MachineProperty("config"), "config", out));
   EXPECT_EQ(config.Get(), out.Get());
   ASSERT_TRUE(
      Plexo::ResolvePathValue(config.Get(), PathTestSupport::MachineProperty("config"), "config.disks[\"d3\"]", out));
   EXPECT_EQ(config->GetDisks()->GetAt(2), out.Get()) << "the element itself, not a copy";
}

TEST_F(PropertyPathResolutionTest, TypesAreFoundAndNewerOnesHidden)
{
   struct Case {
      const char* property;
      std::string path;
      const char* version;
      // The type's name, "none" or "invalid".
      std::string expected;
   };
   const Case cases[] = {
      {"config", "config", nullptr, "pathtest.Config"},
      {"config", "config.hardware.memoryMB", nullptr, "int"},
      {"disks", "disks", nullptr, "pathtest.Disk[]"},
      {"disks", "disks.length", nullptr, "int"},
      {"disks", "disks.size", nullptr, "invalid"},
      {"disks", "disks[\"d1\"].label", nullptr, "string"},
      {"disks", "disks[1]", nullptr, "invalid"},
      {"disks", "disks[\"d1\\", nullptr, "invalid"},
      {"config", "config.ports[5].speed", nullptr, "int"},
      {"config", "config.ports[\"5\"]", nullptr, "invalid"},
      {"config", "config.ports[x]", nullptr, "invalid"},
      {"config", "config.owners[\"m-1\"]", nullptr, "pathtest.Owner"},
      {"config", "config.hosts[\"m-1\"]", nullptr, "pandl.ManagedObject"},
      {"config", "config.tags[\"red\"]", nullptr, "string"},
      {"config", "config.numbers[4]", nullptr, "int"},
      {"config", "config.numbers[\"4\"]", nullptr, "invalid"},
      {"config", "config.plains[1]", nullptr, "invalid"},
      {"config", "config.name.first", nullptr, "invalid"},
      {"config", "config[0]", nullptr, "invalid"},
      {"config", "config.nothing", nullptr, "invalid"},
      // A type newer than the caller ends the walk; a newer field of an
      // older type does not.
      {"config", "config.extra", "1.0", "none"},
      {"config", "config.extra.level", "1.0", "none"},
      {"config", "config.extra.level", "2.0", "int"},
      {"config", "config.revision", "1.0", "int"},
      {"extra", "extra", "1.0", "none"},
      {"extra", "extra", "2.0", "pathtest.Extra"},
   };
   for (const Case& c : cases) {
      Plexo::Version* version = c.version != nullptr ? PathVersion(c.version) : nullptr;
      std::string result;
      try {
         Plexo::Type* type = Plexo::ResolvePathType(PathTestSupport::MachineProperty(c.property), c.path, version);
         result = type != nullptr ? type->GetName() : "none";
      } catch (const InvalidProperty::Exception& failure) {
         result = "invalid";
         EXPECT_EQ(c.path, static_cast<InvalidProperty*>(failure.GetFault())->GetName());
      }
      EXPECT_EQ(c.expected, result) << c.path << " " << (c.version != nullptr ? c.version : "");
   }
   EXPECT_THROW(Plexo::ResolvePathType(nullptr, "config", nullptr), InvalidProperty::Exception);
}

TEST(InvisiblePropertyExceptionTest, CopiesKeepThePath)
{
   Plexo::InvisiblePropertyException original("config.extra");
   std::unique_ptr<Lattix::Exception> copy(original.Clone());
   EXPECT_STREQ("InvisibleProperty: config.extra", copy->what());
   try {
      copy->Throw();
   } catch (const Plexo::InvisiblePropertyException& thrown) {
      EXPECT_EQ("config.extra", thrown.GetPath());
   }
}

} // namespace
