/*
 * Checks the rules for registering versions in a version map, from creation of the map through
 * adding versions to finalising it. The steps run in child processes, which mark static
 * initialisation as completed before they create the map. Broken definitions are expected to panic
 * with a given text, while the accepted sequence reports its result through the child's exit code.
 */
#include <gtest/gtest.h>

#include "lattix/main/Exception.h"
#include "lattix/main/StaticInit.h"
#include "plexo/typeSystem/versions/VersionMap.h"
#include "tests/support/CapturedLog.h"

namespace {

// A fresh process has no version map: each death test builds its own.
Plexo::OfficialVersion* Add(const char* name, const char* wireNamespace, const char* wireId, uint8_t flags = 0,
                            int32_t kind = Plexo::VERSION_LTS)
{
   auto* version =
      new Plexo::OfficialVersion(0, {name, wireNamespace, wireId, "", wireNamespace, kind, flags}, {});
   // This call can throw, as for a namespace that is already claimed; the new version is then not
   // returned to the caller.
   Plexo::VersionMap::GetInstance()->AddOfficial(version);
   return version;
}

// Both versions have namespace "a" and wire id "1.0", which join to the one key "a/1.0". The
// parentheses are escaped because the expected text is a regular expression, and the group before
// the last sentence lets other lines stand between the two messages.
TEST(VersionMapDeathTest, SharedWireIdPanics)
{
   OVO_EXPECT_PANIC(
      {
         Lattix::SetStaticInitCompleted();
         Plexo::VersionMap::CreateInstance();
         Add("a.version.one", "a", "1.0");
         Add("a.version.two", "a", "1.0");
         Plexo::VersionMap::GetInstance()->Finalise();
      },
      "Versions 'a.version.one' \\(public\\) and 'a.version.two' \\(public\\) share the same wire id: "
      "'a/1.0'(.|\n)*Invalid PANDL version definitions");
}

// The body ends without finalising the map, so the assertion has to fire while the version is
// being added.
TEST(VersionMapDeathTest, OfficialVersionsCannotBeInternal)
{
   OVO_EXPECT_PANIC(
      {
         Lattix::SetStaticInitCompleted();
         Plexo::VersionMap::CreateInstance();
         Add("a.version.one", "a", "1.0", Plexo::VERSION_FLAG_INTERNAL);
      },
      "ASSERT plexo/typeSystem/versions/OfficialVersion");
}

// Failed expectations in a child would not reach the parent, so the conditions are gathered in one
// flag that becomes the exit code. The namespace must lead to the claiming version even though the
// disabled one was added first, and an empty wire id must find nothing.
TEST(VersionMapDeathTest, RegistrationRules)
{
   // Run in a child so that this process keeps no version map of its own.
   EXPECT_EXIT(
      {
         Lattix::SetStaticInitCompleted();
         Plexo::VersionMap::CreateInstance();
         Plexo::VersionMap* map = Plexo::VersionMap::GetInstance();
         Plexo::OfficialVersion* disabled = Add("a.version.disabled", "a", "", 0, Plexo::VERSION_DISABLED);
         Plexo::OfficialVersion* claim = Add("a.version.one", "a", "1.0", Plexo::VERSION_FLAG_CLAIMS_NAMESPACE);
         Add("a.version.two", "a", "2.0");
         bool refused = false;
         try {
            // Version two shares the namespace without claiming it and is accepted; a second claim
            // on "a" is what gets refused.
            Add("a.version.three", "a", "3.0", Plexo::VERSION_FLAG_CLAIMS_NAMESPACE);
         } catch (const Lattix::AlreadyExistsException&) {
            refused = true;
         }
         map->AddAlias(disabled, "a.version.feature");
         map->Finalise();
         Plexo::SetVersionsFinalised();
         bool ok = refused && map->GetVersion("a.version.feature") == disabled &&
                   map->FindByNamespace("a") == claim &&
                   map->FindByNamespace("internala") == claim->GetInternalVersion() &&
                   map->FindByNamespaceAndId("a", "2.0") != nullptr &&
                   map->FindByNamespaceAndId("a", "") == nullptr;
         std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

} // namespace
