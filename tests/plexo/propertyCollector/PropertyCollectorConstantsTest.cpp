/*
 * Checks the helpers under the property collector: the weights that order property path
 * characters, the named loggers, the per-thread slot numbers and the cached task types. Weights,
 * loggers and slots are tested by calling the getters directly and comparing what they return,
 * twice where the value must be stable. Two cases need process-wide state that cannot be undone,
 * so they run in a death test's child process and report through its exit code.
 */
#include "plexo/propertyCollector/PropertyCollectorConstants.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "lattix/main/Logger.h"
#include "lattix/main/StaticInit.h"
#include "lattix/posix/ThreadPosix.h"
#include "plexo/propertyCollector/PropertyPathWeights.h"
#include "plexo/propertyCollector/PropertyProviderTaskTypes.h"
#include "plexo/rpc/RpcConstants.h"
#include "plexo/typeSystem/TypeMap.h"
#include "tests/plexo/service/HostApiTestPackage.h"
#include "tests/plexo/typeSystem/TypeOpsTestTypes.h"

namespace {

using Plexo::GetPropertyPathWeight;

class Value : public Lattix::ObjectImpl {};

bool IsNameCharacter(int character)
{
   return (character >= 'A' && character <= 'Z') || (character >= 'a' && character <= 'z') || character == '_';
}

TEST(PropertyPathWeightsTest, OtherCharactersSortBeforeLettersAndUnderscore)
{
   // Tries each pair of one byte outside the name set and one inside it, so no character between
   // the two groups can be missed.
   for (int other = 0; other < 256; ++other) {
      if (IsNameCharacter(other)) {
         continue;
      }
      for (int name = 0; name < 256; ++name) {
         if (IsNameCharacter(name)) {
            EXPECT_LT(GetPropertyPathWeight(static_cast<char>(other)), GetPropertyPathWeight(static_cast<char>(name)))
               << other << " " << name;
         }
      }
   }
}

TEST(PropertyPathWeightsTest, EachGroupKeepsByteOrder)
{
   struct Case {
      char lower;
      char higher;
   };
   // The first row stays within letters and underscore, in byte order: 'Z' is 90, '_' is 95, 'a'
   // is 97. The second row stays within the other bytes; '\x80' must come after '~', so bytes
   // count as unsigned even where char is signed.
   const Case cases[] = {
      {'A', 'B'}, {'Z', '_'}, {'_', 'a'}, {'a', 'z'}, {'Y', 'y'},
      {'\0', '.'}, {'.', '['}, {'0', '9'}, {'9', ']'}, {'~', '\x80'}, {'\x80', '\xff'},
   };
   for (const Case& c : cases) {
      EXPECT_LT(GetPropertyPathWeight(c.lower), GetPropertyPathWeight(c.higher)) << c.lower << " " << c.higher;
   }
   EXPECT_EQ(0, GetPropertyPathWeight('\0'));
   EXPECT_EQ(255, GetPropertyPathWeight('\xff'));
   // 'z' is 122, so its weight is 122 * 255 = 31110, far above 255, the weight of the highest byte
   // outside the name set.
   EXPECT_EQ('z' * 255, GetPropertyPathWeight('z'));
}

TEST(PropertyCollectorConstantsTest, LoggersCarryTheirNames)
{
   struct Case {
      Lattix::Service::Logger* logger;
      const char* name;
   };
   const Case cases[] = {
      {Plexo::GetPropertyCacheLogger(), "PropertyCache"},
      {Plexo::GetPropertyCollectorLogger(), "PropertyCollector"},
      {Plexo::GetPropertyProviderLogger(), "PropertyProvider"},
      {Plexo::GetPropertyJournalLogger(), "PropertyJournal"},
   };
   for (const Case& c : cases) {
      ASSERT_NE(nullptr, c.logger);
      EXPECT_EQ(c.name, c.logger->GetComponentName());
   }
   EXPECT_EQ(Plexo::GetPropertyCacheLogger(), Plexo::GetPropertyCacheLogger());
}

// A logger first asked for once start-up is over (the collector's first record
// comes late) is made all the same.
TEST(PropertyCollectorConstantsDeathTest, LoggersAreMadeAfterStartUpToo)
{
   ::testing::FLAGS_gtest_death_test_style = "threadsafe";
   // The threadsafe style runs the test binary again for the child, so marking start-up as
   // completed does not reach the other tests. The child exits with 0 only if the logger has its
   // name.
   EXPECT_EXIT(
      {
         Lattix::SetStaticInitCompleted();
         Lattix::SetPluginInitCompleted();
         bool named = Plexo::GetPropertyJournalLogger()->GetComponentName() == "PropertyJournal";
         std::_Exit(named ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The collector's and the request context's slots are distinct, stable, and
// address the framework thread objects' storage.
TEST(PropertyCollectorConstantsTest, ThreadSlotsAreOnePerUnit)
{
   uint32_t collector = Plexo::GetPropertyCollectorTlsIndex();
   uint32_t context = Plexo::GetRequestContextTlsIndex();
   EXPECT_NE(0u, collector);
   EXPECT_NE(0u, context);
   EXPECT_NE(collector, context);
   EXPECT_EQ(collector, Plexo::GetPropertyCollectorTlsIndex());
   EXPECT_EQ(context, Plexo::GetRequestContextTlsIndex());

   Lattix::Ref<Value> value(new Value);
   Lattix::System::ThreadPosix* thread = Lattix::System::GetCurrentThread();
   thread->SetTlsObject(collector, value.Get());
   EXPECT_EQ(value.Get(), thread->GetTlsObject(collector));
   EXPECT_EQ(nullptr, thread->GetTlsObject(context));
   // Empties the slot so the thread does not keep this test's object past its end.
   thread->SetTlsObject(collector, nullptr);
}

TEST(PropertyProviderTaskTypesTest, MissingTaskTypesAreSkipped)
{
   // The test package is not registered here, so both lookups must give null although the type
   // system is ready.
   TypeOpsTest::EnsureTypeSystem();
   EXPECT_EQ(nullptr, Plexo::GetProviderTaskManagerType());
   EXPECT_EQ(nullptr, Plexo::GetProviderTaskType());
}

TEST(PropertyProviderTaskTypesDeathTest, TaskTypesAreKeptOnceTheTypesAreReady)
{
   ::testing::FLAGS_gtest_death_test_style = "threadsafe";
   // The package has to be registered before the type system is made ready. The first lookup comes
   // between the two steps and gives null; the later ones must still find the types, so an early
   // null is not kept. The last comparison rules out two nulls passing as equal.
   EXPECT_EXIT(
      {
         PlexoTest::RegisterHostApiTestPackage();
         bool unsetBefore = Plexo::GetProviderTaskType() == nullptr;
         TypeOpsTest::EnsureTypeSystem();
         bool found = Plexo::GetProviderTaskManagerType() == Plexo::TypeMap::GetType("zeb.TaskManager") &&
                      Plexo::GetProviderTaskType() == Plexo::TypeMap::GetType("zeb.Task") &&
                      Plexo::GetProviderTaskType() != nullptr;
         std::exit(unsetBefore && found ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

} // namespace
