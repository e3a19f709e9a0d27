/*
 * Pins down what a stub adapter answers for its server GUID, and that the base refuses both forms
 * of reset. The in-process tests start the type system first and then ask a fresh adapter. The
 * last test starts with fake GUIDs in a child process, so that this start stays out of the other
 * tests.
 */
#include "plexo/rpc/client/StubAdapterWithServerGuid.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <regex>

#include "lattix/main/Exception.h"
#include "lattix/main/Object.h"
#include "tests/plexo/rpc/client/TestStubAdapter.h"
#include "tests/plexo/typeSystem/TypeOpsTestTypes.h"

namespace {

using PlexoTest::TestStubAdapter;

TEST(StubAdapterTest, ResetIsNotSupportedByTheBase)
{
   TypeOpsTest::EnsureTypeSystem();
   Lattix::Ref<TestStubAdapter> adapter(new TestStubAdapter);
   Lattix::InvalidStateException reason;
   EXPECT_THROW(adapter->Reset(), Lattix::NotSupportedException);
   try {
      // The form that takes a reason throws too, and its message does not carry the reason.
      adapter->Reset(&reason);
      ADD_FAILURE() << "reset";
   } catch (const Lattix::NotSupportedException& e) {
      EXPECT_EQ("Not Supported", e.GetMessage());
   }
}

TEST(StubAdapterTest, RealServerGuidIsEmptyAndMarkedWhenHandedOut)
{
   TypeOpsTest::EnsureTypeSystem();
   Lattix::Ref<TestStubAdapter> adapter(new TestStubAdapter);
   // Must be read before the GUID is fetched, because fetching it sets the mark.
   EXPECT_FALSE(adapter->IsServerGuidUsed());
   EXPECT_EQ("", adapter->GetServerGuid());
   EXPECT_TRUE(adapter->IsServerGuidUsed());
}

TEST(StubAdapterTest, FakeServerGuidFoldsTheTopByteOfTheAddress)
{
   struct Case {
      uint64_t address;
      const char* guid;
   };
   // The top byte is XORed into the next one: 0x01 ^ 0x23 gives 22 in the second row, and 0xff ^
   // 0xff gives 00 in the fourth.
   const Case cases[] = {
      {0x00007f12345678a0ULL, "_007f12345678a0"},
      {0x0123456789abcdefULL, "_22456789abcdef"},
      {0xff00000000000010ULL, "_ff000000000010"},
      {0xffff000000000000ULL, "_00000000000000"},
      {0x0000000000000001ULL, "_00000000000001"},
   };
   for (const Case& c : cases) {
      const void* address = reinterpret_cast<const void*>(static_cast<uintptr_t>(c.address));
      EXPECT_EQ(c.guid, Plexo::StubAdapterWithServerGuid::MakeFakeServerGuid(address)) << std::hex << c.address;
   }
}

TEST(StubAdapterDeathTest, FakeServerGuidsDifferByAdapter)
{
   ::testing::FLAGS_gtest_death_test_style = "threadsafe";
   // Both adapters are alive together, so they have different addresses to make GUIDs from.
   EXPECT_EXIT(
      {
         PlexoTest::StartWithFakeServerGuids();
         Lattix::Ref<TestStubAdapter> first(new TestStubAdapter);
         Lattix::Ref<TestStubAdapter> second(new TestStubAdapter);
         std::string a = first->GetServerGuid();
         std::string b = second->GetServerGuid();
         std::regex form("_[0-9a-f]{14}");
         std::exit(std::regex_match(a, form) && std::regex_match(b, form) && a != b ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

} // namespace
