/*
 * Checks how property paths are registered and validated against the pathtest types. An accepted
 * path is kept, with its type, at the end of a list shared by the whole process; an unknown name
 * throws an InvalidProperty fault; malformed text ends the process with an assertion. Because the
 * list outlives a single test, tests look at its last entry or compare its size before and after.
 * Tests that need the time before the types are ready, or that expect the process to end, run
 * their code in a child process.
 */
#include "plexo/propertyCollector/StaticPropertyPath.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/TypeSystemInit.h"
#include "plexo/typeSystem/types/DataObjectType.h"
#include "tests/plexo/propertyCollector/PathTestSupport.h"
#include "tests/support/CapturedLog.h"

namespace {

using InvalidProperty = Plexo::Core::InvalidProperty;

// Passed by address to the registration calls, so the type is looked up when the function is
// called and a path can be registered before the types are ready.
Plexo::Type* MachineType()
{
   return PathTest::GetMachineType();
}

class StaticPropertyPathTest : public ::testing::Test {
protected:
   void SetUp() override { PathTestSupport::EnsureTypes(); }
};

// The fault that registering the path throws, null when it passes.
Lattix::Ref<InvalidProperty> RegistrationFault(const std::string& path)
{
   // Only InvalidProperty is turned into a return value; another exception leaves the helper and
   // fails the calling test. The Ref keeps the fault usable after the handler ends.
   try {
      Plexo::RegisterStaticPropertyPath(&MachineType, path);
   } catch (const InvalidProperty::Exception& failure) {
      return Lattix::Ref<InvalidProperty>(static_cast<InvalidProperty*>(failure.GetFault()));
   }
   return nullptr;
}

// The cast gives null for a missing value or one of another type, and the placeholder then makes
// the comparison fail with readable text instead of dereferencing null.
std::string TextArgument(const Plexo::KeyAnyValue* argument)
{
   auto* text = dynamic_cast<const Plexo::Primitive<std::string>*>(argument->GetValue());
   return text != nullptr ? text->GetValue() : "(not a string)";
}

TEST_F(StaticPropertyPathTest, StaticPathsAreKeptOnceTheTypesAreReady)
{
   Plexo::RegisterStaticPropertyPath(&MachineType, "recentTask[]");
   auto paths = Plexo::GetStaticPropertyPaths();
   ASSERT_FALSE(paths.empty());
   EXPECT_EQ(PathTest::GetMachineType(), paths.back().first);
   EXPECT_EQ("recentTask[]", paths.back().second);
   // MakeStaticPropertyPath both returns the text and registers it, which the next check confirms
   // on the last list entry.
   EXPECT_EQ("config.disks[].label", Plexo::MakeStaticPropertyPath(&MachineType, "config.disks[].label"));
   EXPECT_EQ("config.disks[].label", Plexo::GetStaticPropertyPaths().back().second);
}

// The localised fault names the segment that is missing, the type it was
// looked up in and that segment as the validated path.
TEST_F(StaticPropertyPathTest, UnknownNamesRaiseTheLocalisedFault)
{
   struct Case {
      std::string path;
      std::string name;
      std::string typeName;
   };
   // The expected name is the segment without its brackets, and the expected type is the one
   // reached so far. For "config.disks[].size" the walk passes through the array to its element,
   // so "size" is missing from pathtest.Disk, not from pathtest.Machine.
   const Case cases[] = {
      {"recentTasks[]", "recentTasks", "pathtest.Machine"},
      {"info.status", "status", "pathtest.TaskInfo"},
      {"config.disks[].size", "size", "pathtest.Disk"},
      {"config.hardware.cpus", "cpus", "pathtest.Hardware"},
   };
   // Taken before the loop because other tests in the same process may already have added paths.
   size_t kept = Plexo::GetStaticPropertyPaths().size();
   for (const Case& c : cases) {
      Lattix::Ref<InvalidProperty> fault = RegistrationFault(c.path);
      ASSERT_TRUE(fault) << c.path;
      EXPECT_EQ(c.name, fault->GetName()) << c.path;
      Plexo::DataArrayBase* messages = fault->GetFaultMessage();
      ASSERT_EQ(1, messages->GetLength()) << c.path;
      auto* message = static_cast<Plexo::LocalizableMessage*>(messages->GetElement(0));
      EXPECT_EQ("com.quandrel.zeb.propertyPath.error.notFound", message->GetKey());
      // For the third case this reads "Property 'size' not found in path 'pathtest.Disk#size'".
      EXPECT_EQ("Property '" + c.name + "' not found in path '" + c.typeName + "#" + c.name + "'",
                message->GetMessage());
      Plexo::DataArray<Plexo::KeyAnyValue>* arguments = message->GetArg();
      ASSERT_EQ(3, arguments->GetLength()) << c.path;
      const std::pair<const char*, std::string> expected[] = {
         {"propName", c.name}, {"typeName", c.typeName}, {"propPath", c.name}};
      for (int32_t i = 0; i < 3; ++i) {
         EXPECT_EQ(expected[i].first, arguments->GetAt(i)->GetKey()) << c.path;
         EXPECT_EQ(expected[i].second, TextArgument(arguments->GetAt(i))) << c.path;
      }
   }
   EXPECT_EQ(kept, Plexo::GetStaticPropertyPaths().size()) << "refused paths are not kept";
}

TEST_F(StaticPropertyPathTest, OneNamePathsAreCheckedAgainstTheirType)
{
   EXPECT_NO_THROW(Plexo::ValidatePropertyPath(PathTest::GetConfigType(), "hardware"));
   EXPECT_NO_THROW(Plexo::ValidatePropertyPath(MachineType(), "config"));
   // The name accepted on the machine just above is refused here, since a path is checked only
   // against the type it is given with.
   EXPECT_THROW(Plexo::ValidatePropertyPath(PathTest::GetConfigType(), "config"), InvalidProperty::Exception);
   EXPECT_THROW(Plexo::ValidatePropertyPath(MachineType(), "memoryMB"), InvalidProperty::Exception);
}

TEST(StaticPropertyPathDeathTest, MalformedStaticPathsAreFatal)
{
   ::testing::FLAGS_gtest_death_test_style = "threadsafe";
   PathTestSupport::EnsureTypes();
   // The first four break the dot or bracket syntax. The last two are well formed as text, yet
   // they too must end in the assertion and not in the exception that an unknown name raises.
   for (const char* path : {"config.", "recentTask[", "recentTask[x", "recentTask[]x", "config[]", "name.length"}) {
      OVO_EXPECT_PANIC(Plexo::ValidateStaticPropertyPath(MachineType(), path),
                       "ASSERT plexo/propertyCollector/StaticPropertyPath\\.cpp:") << path;
   }
}

// While the types are not ready, registered paths are absent from the returned list; EnsureTypes
// then resolves both in the order of registration. The child reports through its exit code, as a
// failed expectation inside it would not reach the parent.
TEST(StaticPropertyPathStartTest, StaticPathsRegisteredEarlyWaitForTheTypes)
{
   ::testing::FLAGS_gtest_death_test_style = "threadsafe";
   // The child starts afresh: its types are not ready before EnsureTypes.
   EXPECT_EXIT(
      {
         bool early = !Plexo::AreTypesReady();
         Plexo::RegisterStaticPropertyPath(&MachineType, "info.state");
         Plexo::RegisterStaticPropertyPath(&MachineType, "info.progress");
         bool waited = Plexo::GetStaticPropertyPaths().empty();
         PathTestSupport::EnsureTypes();
         auto paths = Plexo::GetStaticPropertyPaths();
         bool resolved = paths.size() == 2 && paths[0].first == PathTest::GetMachineType() &&
                         paths[0].second == "info.state" && paths[1].second == "info.progress";
         _exit(early && waited && resolved ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A wrong path registered before start-up fails the start of the type system.
TEST(StaticPropertyPathStartTest, AWrongEarlyPathFailsTheStart)
{
   ::testing::FLAGS_gtest_death_test_style = "threadsafe";
   // Exit code 0 means the fault named "phase", 2 that it named something else, and 1 that the
   // start went through. Both registrations stand outside the try block, so a fault thrown by them
   // would not count as success.
   EXPECT_EXIT(
      {
         Plexo::RegisterStaticPropertyPath(&MachineType, "info.state");
         Plexo::RegisterStaticPropertyPath(&MachineType, "info.phase");
         try {
            PathTestSupport::EnsureTypes();
         } catch (const InvalidProperty::Exception& failure) {
            auto* fault = static_cast<InvalidProperty*>(failure.GetFault());
            _exit(fault->GetName() == "phase" ? 0 : 2);
         }
         _exit(1);
      },
      ::testing::ExitedWithCode(0), "");
}

} // namespace
