/*
 * Drives one session's collector through its version protocol, feeding the version of one answer
 * into the next call. An empty version brings enter updates and leads to version 1; later requests
 * bring modify updates for what changed since the version they name. When a page limit cuts an
 * update short, the answer carries a version such as 1_1, which is good for one continuation and
 * is lost if the base version is requested again. The fixture gives each test a new singleton and
 * its own set of machines.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lattix/main/Ref.h"
#include "plexo/propertyCollector/PropertyCollectorImpl.h"
#include "tests/plexo/propertyCollector/CollectorTestSupport.h"
#include "tests/plexo/typeSystem/TypeOpsTestTypes.h"

// A session's collector through the well-known one: versions, update sets,
// truncated updates and their continuations.

namespace {

using Lattix::Ref;
using namespace CollectorTest;
using Plexo::PropertyCollectorInt::ParseVersion;

class PropertyCollectorUpdatesTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      EnsureServing();
      TypeOpsTest::SetAppConfig("<ConfigRoot/>");
      Plexo::PropertyCollectorInt::ResetCollectorConfigForTest();
      singleton_ = MakeSingleton();
   }

   Ref<PropertyCollectorSingleton> singleton_;
   Machines machines_;
};

TEST_F(PropertyCollectorUpdatesTest, VersionTextsOtherThanTheThreeFormsAreRefused)
{
   struct Case {
      const char* text;
      int64_t base;
      int64_t truncated;
   };
   // The first number is the base and the second the truncated part, with -1 for no part: "3_2"
   // gives 3 and 2. Base 0 is written only with a part, so "0_1" is accepted here while "0" alone
   // is refused below.
   for (const Case& c : std::vector<Case>{{"", 0, -1}, {"1", 1, -1}, {"42", 42, -1}, {"0_1", 0, 1}, {"3_2", 3, 2}}) {
      SCOPED_TRACE(c.text);
      // No case expects -9, so a parser that left an output unset, for the empty text for
      // instance, would fail.
      int64_t base = -9;
      int64_t truncated = -9;
      ParseVersion(c.text, base, truncated);
      EXPECT_EQ(base, c.base);
      EXPECT_EQ(truncated, c.truncated);
   }
   // Besides texts that are not numbers, these cover a part below 1 ("2_0"), signs, a doubled zero
   // ("00_1") and twenty nines, which do not fit in an int64_t.
   for (const char* text : {"abc", "0", "-1", "2_0", "x_1", "1_x", "-1_1", "00_1", "1_-1", "99999999999999999999"}) {
      SCOPED_TRACE(text);
      int64_t base = 0;
      int64_t truncated = 0;
      EXPECT_EQ(FaultOf([&] { ParseVersion(text, base, truncated); }), "pandl.query.InvalidCollectorVersion");
   }
}

TEST_F(PropertyCollectorUpdatesTest, AFirstWaitEntersEverythingAndAChangeGivesOnlyThatProperty)
{
   ServedMachine* m1 = machines_.Serve("m1");
   machines_.Serve("m2");
   SessionClient client(singleton_.Get());
   client.CreateFilter(NamesOf({"m1", "m2"}).Get());

   Ref<WaitingResponse> first = client.Wait("");
   ASSERT_TRUE(first->Wait());
   ASSERT_NE(SetOf(*first), nullptr);
   EXPECT_EQ(SetOf(*first)->GetVersion(), "1");
   EXPECT_EQ(Updates(SetOf(*first)), (std::vector<std::string>{"enter:m1(name)", "enter:m2(name)"}));

   // Nothing changed: no update set, and the number is not used up.
   Ref<WaitingResponse> check = client.Check("1");
   ASSERT_TRUE(check->Wait());
   EXPECT_EQ(check->FaultType(), "none");
   EXPECT_EQ(check->Result(), nullptr);

   // The rename happens while no wait is pending, so it has to be remembered against version 1 for
   // the request that follows.
   Rename(m1, "renamed");
   Ref<WaitingResponse> second = client.Wait("1");
   ASSERT_TRUE(second->Wait());
   ASSERT_NE(SetOf(*second), nullptr);
   EXPECT_EQ(SetOf(*second)->GetVersion(), "2");
   EXPECT_EQ(Updates(SetOf(*second)), (std::vector<std::string>{"modify:m1(name)"}));
   // One filter, one object and one property are involved, so index 0 at each level leads to the
   // new name.
   auto* change = SetOf(*second)->GetFilterSet()->GetAt(0)->GetObjectSet()->GetAt(0)->GetChangeSet()->GetAt(0);
   EXPECT_EQ(dynamic_cast<Plexo::Primitive<std::string>*>(change->GetVal())->GetValue(), "renamed");

   // A version this collector never issued.
   for (const char* version : {"5", "3", "abc", "0", "-1", "2_0", "x_1"}) {
      SCOPED_TRACE(version);
      Ref<WaitingResponse> refused = client.Check(version);
      ASSERT_TRUE(refused->Wait());
      EXPECT_EQ(refused->FaultType(), "pandl.query.InvalidCollectorVersion");
   }
}

TEST_F(PropertyCollectorUpdatesTest, ATruncatedUpdateContinuesOnceFromItsVersion)
{
   ServedMachine* m1 = machines_.Serve("m1");
   ServedMachine* m2 = machines_.Serve("m2");
   SessionClient client(singleton_.Get());
   client.CreateFilter(NamesOf({"m1", "m2"}).Get());
   // A wait of -2 leaves the time to the configured limit, and a page of 5 is larger than the two
   // objects, so the first update is not cut.
   Ref<WaitingResponse> first = client.Wait("", -2, 5);
   ASSERT_TRUE(first->Wait());
   ASSERT_EQ(SetOf(*first)->GetVersion(), "1");

   Rename(m1, "a");
   Rename(m2, "b");
   // Two objects have changed but the page holds one object update. The answer is cut, the base
   // stays 1 and the first part is numbered 1, which gives "1_1".
   Ref<WaitingResponse> part = client.Wait("1", -2, 1);
   ASSERT_TRUE(part->Wait());
   ASSERT_NE(SetOf(*part), nullptr);
   EXPECT_TRUE(SetOf(*part)->GetTruncated());
   EXPECT_EQ(SetOf(*part)->GetVersion(), "1_1");
   std::vector<std::string> seen = Updates(SetOf(*part));
   ASSERT_EQ(seen.size(), 1u);

   Ref<WaitingResponse> rest = client.Wait("1_1", -2, 1);
   ASSERT_TRUE(rest->Wait());
   ASSERT_NE(SetOf(*rest), nullptr);
   EXPECT_FALSE(SetOf(*rest)->GetTruncated());
   EXPECT_EQ(SetOf(*rest)->GetVersion(), "2");
   std::vector<std::string> other = Updates(SetOf(*rest));
   ASSERT_EQ(other.size(), 1u);
   // Either machine may come first, so the two pages are joined and sorted before they are
   // compared.
   seen.push_back(other[0]);
   std::sort(seen.begin(), seen.end());
   EXPECT_EQ(seen, (std::vector<std::string>{"modify:m1(name)", "modify:m2(name)"}));

   // The last page moved the collector to version 2 and used up "1_1"; asking for it again is
   // refused and not replayed.
   Ref<WaitingResponse> replay = client.Check("1_1");
   ASSERT_TRUE(replay->Wait());
   EXPECT_EQ(replay->FaultType(), "pandl.query.InvalidCollectorVersion");
}

TEST_F(PropertyCollectorUpdatesTest, AFreshRequestWithTheOldVersionDiscardsTheContinuation)
{
   ServedMachine* m1 = machines_.Serve("m1");
   ServedMachine* m2 = machines_.Serve("m2");
   SessionClient client(singleton_.Get());
   client.CreateFilter(NamesOf({"m1", "m2"}).Get());
   Ref<WaitingResponse> first = client.Wait("");
   ASSERT_TRUE(first->Wait());

   Rename(m1, "a");
   Rename(m2, "b");
   Ref<WaitingResponse> part = client.Wait("1", -2, 1);
   ASSERT_TRUE(part->Wait());
   ASSERT_EQ(SetOf(*part)->GetVersion(), "1_1");

   // Without a page limit, a request from base 1 computes the whole difference again, so both
   // machines come back although one of them was already sent in the cut page.
   Ref<WaitingResponse> again = client.Wait("1");
   ASSERT_TRUE(again->Wait());
   ASSERT_NE(SetOf(*again), nullptr);
   EXPECT_FALSE(SetOf(*again)->GetTruncated());
   EXPECT_EQ(Updates(SetOf(*again)), (std::vector<std::string>{"modify:m1(name)", "modify:m2(name)"}));

   // The fresh answer dropped the remainder that "1_1" stood for, so that version is no longer
   // accepted.
   Ref<WaitingResponse> late = client.Check("1_1");
   ASSERT_TRUE(late->Wait());
   EXPECT_EQ(late->FaultType(), "pandl.query.InvalidCollectorVersion");
}

TEST_F(PropertyCollectorUpdatesTest, ObjectUpdatesPerSetStayWithinTheObjectsLimit)
{
   TypeOpsTest::SetAppConfig("<ConfigRoot><propertyCollector><maxObjectsLimit>3</maxObjectsLimit>"
                             "</propertyCollector></ConfigRoot>");
   // The singleton already exists from SetUp, so the test relies on the new limit taking effect
   // after this reset.
   Plexo::PropertyCollectorInt::ResetCollectorConfigForTest();
   Ref<Plexo::Core::PropertyCollector::FilterSpec> spec(NamesOf({}));
   for (int i = 0; i < 7; ++i) {
      std::string id = "m" + std::to_string(i);
      machines_.Serve(id);
      spec->GetObjectSet()->Append(GraphTestSupport::Start(MachineRef(id).Get()).Get());
   }
   SessionClient client(singleton_.Get());
   client.CreateFilter(spec.Get());
   std::string version;
   std::vector<size_t> sizes;
   for (int round = 0; round < 5; ++round) {
      // The request allows 500 object updates, but the limit of 3 wins, so seven enter updates
      // arrive as 3, 3 and 1. The fourth wait, of zero seconds, finds nothing and ends the loop;
      // the fifth round leaves room for a surplus page to show up in the sizes.
      Ref<WaitingResponse> answer = client.Wait(version, 0, 500);
      ASSERT_TRUE(answer->Wait());
      if (SetOf(*answer) == nullptr) {
         break;
      }
      sizes.push_back(Updates(SetOf(*answer)).size());
      version = SetOf(*answer)->GetVersion();
   }
   EXPECT_EQ(sizes, (std::vector<size_t>{3, 3, 1}));
   EXPECT_EQ(version, "1");
}

TEST_F(PropertyCollectorUpdatesTest, TwentyChangesBeyondTheJournalBoundStillGiveTheCurrentValue)
{
   TypeOpsTest::SetAppConfig("<ConfigRoot><propertyCollector><journalChangeEntryLimit>15</journalChangeEntryLimit>"
                             "</propertyCollector></ConfigRoot>");
   ServedMachine* m1 = machines_.Serve("m1");
   SessionClient client(singleton_.Get());
   client.CreateFilter(NamesOf({"m1"}).Get());
   Ref<WaitingResponse> first = client.Wait("");
   ASSERT_TRUE(first->Wait());
   std::string version = SetOf(*first)->GetVersion();
   for (int round = 0; round < 3; ++round) {
      // No request is made between these twenty renames. What has to survive is the last value,
      // "name-0-19" in the first round, and not the steps that led to it.
      for (int i = 0; i < 20; ++i) {
         Rename(m1, "name-" + std::to_string(round) + "-" + std::to_string(i));
      }
      Ref<WaitingResponse> answer = client.Wait(version);
      ASSERT_TRUE(answer->Wait());
      ASSERT_NE(SetOf(*answer), nullptr);
      version = SetOf(*answer)->GetVersion();
      auto* objects = SetOf(*answer)->GetFilterSet()->GetAt(0)->GetObjectSet();
      ASSERT_EQ(objects->GetLength(), 1);
      std::string value;
      // The change is looked up by name and the last match is kept, so the test does not depend on
      // how many changes the object update lists.
      for (int32_t c = 0; c < objects->GetAt(0)->GetChangeSet()->GetLength(); ++c) {
         auto* change = objects->GetAt(0)->GetChangeSet()->GetAt(c);
         if (change->GetName() == "name") {
            value = dynamic_cast<Plexo::Primitive<std::string>*>(change->GetVal())->GetValue();
         }
      }
      EXPECT_EQ(value, "name-" + std::to_string(round) + "-19");
   }
   TypeOpsTest::SetAppConfig("<ConfigRoot/>");
}

} // namespace
