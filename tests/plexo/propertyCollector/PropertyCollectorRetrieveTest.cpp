/*
 * Drives one-shot retrievals through a session client against served machines, and checks what is
 * selected, how it is split into pages and which faults come back. A filter spec names start
 * objects and traversals; the collector answers with object contents, and with a token as long as
 * more pages remain. Tokens belong to a running count within the session and are spent by
 * continuing or cancelling, so the order of calls inside a test decides the token values it
 * expects.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lattix/main/Ref.h"
#include "plexo/propertyCollector/PropertyCollectorImpl.h"
#include "tests/plexo/propertyCollector/CollectorTestSupport.h"
#include "tests/plexo/typeSystem/TypeOpsTestTypes.h"

// Retrieving properties once, whole or in pages with continuation tokens.

namespace {

using Lattix::Ref;
using namespace CollectorTest;
using namespace GraphTestSupport;
using RetrieveOptions = Plexo::Core::PropertyCollector::RetrieveOptions;
using RetrieveResult = Plexo::Core::PropertyCollector::RetrieveResult;

class PropertyCollectorRetrieveTest : public ::testing::Test {
protected:
   // The configuration is set before the collector's stored limits are reset, and the singleton is
   // made last, so each test starts from the built-in limits whatever ran before it.
   void SetUp() override
   {
      EnsureServing();
      TypeOpsTest::SetAppConfig("<ConfigRoot/>");
      Plexo::PropertyCollectorInt::ResetCollectorConfigForTest();
      singleton_ = MakeSingleton();
   }

   static Ref<Plexo::DataArray<FilterSpec>> SpecSet(FilterSpec* spec)
   {
      Ref<Plexo::DataArray<FilterSpec>> set(Plexo::DataArray<FilterSpec>::Create());
      set->Append(spec);
      return set;
   }

   // The page sizes and tokens of a paged retrieval.
   std::vector<std::string> Pages(SessionClient& client, FilterSpec* spec, int32_t maxObjects)
   {
      // Each entry is the number of objects in a page, a slash and the page's token, or "-" on the
      // last page: 250 objects in pages of 100 give "100/0", "100/1", "50/-". A retrieval without
      // a result gives an empty list.
      std::vector<std::string> pages;
      Ref<RetrieveResult> result = client.Direct([&](Plexo::Core::PropertyCollector& collector) {
         Ref<RetrieveOptions> options(RetrieveOptions::Create());
         // -2 leaves the option unset, which keeps 0 and -1 free to be sent as real, refused
         // values.
         if (maxObjects != -2) {
            options->SetMaxObjects(maxObjects);
         }
         return collector.RetrievePropertiesEx(SpecSet(spec).Get(), options.Get());
      });
      while (result) {
         std::string token = result->IsSetToken() ? result->GetToken() : std::string("-");
         pages.push_back(std::to_string(result->GetObjects()->GetLength()) + "/" + token);
         if (!result->IsSetToken()) {
            // A page without a token is the last one, and there is nothing to continue with.
            break;
         }
         result = client.Direct(
            [&](Plexo::Core::PropertyCollector& collector) { return collector.ContinueRetrievePropertiesEx(token); });
      }
      return pages;
   }

   Ref<PropertyCollectorSingleton> singleton_;
   Machines machines_;
};

TEST_F(PropertyCollectorRetrieveTest, ARetrievalFollowsTraversalsAndReportsEachObjectOnce)
{
   ServedMachine* a = machines_.Serve("a");
   ServedMachine* b = machines_.Serve("b");
   machines_.Serve("c");
   ServedMachine* gone = machines_.Serve("gone");
   // The machine was served and then withdrawn, so its reference is well formed but leads to no
   // object.
   machines_.Withdraw(gone);
   a->owner = MachineRef("c");
   b->owner = MachineRef("c");
   // Both "a" and "b" lead to "c" through their owner, by two differently named traversals, so "c"
   // is selected twice and must still be reported once. "c" is not a start object itself.
   Ref<FilterSpec> spec(Filter({Properties(kMachineType, {"name"})},
                               {Start(MachineRef("a").Get(), {Traverse(kMachineType, "owner", {}, "fromA")}),
                                Start(MachineRef("b").Get(), {Traverse(kMachineType, "owner", {}, "fromB")}),
                                Start(MachineRef("gone").Get())}));
   SessionClient client(singleton_.Get());
   // With missing objects not reported, the one start object that is gone fails the whole
   // retrieval, although "a" and "b" could be read.
   EXPECT_EQ(FaultOf([&] {
                client.Direct([&](Plexo::Core::PropertyCollector& collector) {
                   return collector.RetrieveContents(SpecSet(spec.Get()).Get());
                });
             }),
             "pandl.fault.ManagedObjectNotFound");
   spec->SetReportMissingObjectsInResults(true);
   Ref<Plexo::DataArray<ObjectContent>> contents = client.Direct([&](Plexo::Core::PropertyCollector& collector) {
      return collector.RetrieveContents(SpecSet(spec.Get()).Get());
   });
   std::vector<std::string> ids = Ids(contents.Get());
   // Sorted because the order of the contents is not part of what is checked; a second "c" would
   // still show up as a fourth entry.
   std::sort(ids.begin(), ids.end());
   EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
   for (int32_t i = 0; i < contents->GetLength(); ++i) {
      EXPECT_EQ(PropertyNames(*contents->GetAt(i)), (std::vector<std::string>{"name"}));
   }
}

TEST_F(PropertyCollectorRetrieveTest, PagesFollowTheLimitsAndTokensAreUsedOnce)
{
   // The spec starts without objects and gets 250 start objects, enough for two full pages of 100
   // and a rest of 50.
   Ref<FilterSpec> spec(NamesOf({}));
   for (int i = 0; i < 250; ++i) {
      std::string id = "m" + std::to_string(i);
      machines_.Serve(id);
      spec->GetObjectSet()->Append(Start(MachineRef(id).Get()).Get());
   }
   SessionClient client(singleton_.Get());
   // Without a limit from the caller the pages hold 100 objects. This retrieval uses up the tokens
   // 0 and 1.
   EXPECT_EQ(Pages(client, spec.Get(), -2), (std::vector<std::string>{"100/0", "100/1", "50/-"}));
   // 250 objects by tens make 25 pages. Tokens go on counting in the same session, so the first
   // page carries 2 and the last, having nothing after it, carries none.
   std::vector<std::string> tens = Pages(client, spec.Get(), 10);
   ASSERT_EQ(tens.size(), 25u);
   EXPECT_EQ(tens[0], "10/2");
   EXPECT_EQ(tens[24], "10/-");

   // Zero is refused like a negative number, not taken as "no limit", and the fault names the
   // option at fault.
   for (int32_t bad : {0, -1}) {
      Ref<Plexo::MethodFault> fault;
      EXPECT_EQ(FaultOf([&] { Pages(client, spec.Get(), bad); }, &fault), "pandl.fault.InvalidArgument");
      EXPECT_EQ(InvalidPropertyOf(fault.Get()), "options.maxObjects");
   }

   // "1" was continued above, "99" was never issued.
   for (const char* token : {"1", "99"}) {
      SCOPED_TRACE(token);
      Ref<Plexo::MethodFault> fault;
      EXPECT_EQ(FaultOf([&] {
                   client.Direct([&](Plexo::Core::PropertyCollector& collector) {
                      return collector.ContinueRetrievePropertiesEx(token);
                   });
                }, &fault),
                "pandl.fault.InvalidArgument");
      EXPECT_EQ(InvalidPropertyOf(fault.Get()), "token");
      // Cancelling checks the token just as continuing does, so a spent or unknown one is a fault
      // here too.
      EXPECT_EQ(FaultOf([&] {
                   client.Direct([&](Plexo::Core::PropertyCollector& collector) {
                      collector.CancelRetrievePropertiesEx(token);
                      return 0;
                   });
                }, &fault),
                "pandl.fault.InvalidArgument");
   }
   // A cancelled token is gone too.
   Ref<RetrieveResult> first = client.Direct([&](Plexo::Core::PropertyCollector& collector) {
      // Null options are accepted and still give pages, so 250 objects leave a token to cancel.
      return collector.RetrievePropertiesEx(SpecSet(spec.Get()).Get(), nullptr);
   });
   ASSERT_TRUE(first && first->IsSetToken());
   const std::string token = first->GetToken();
   client.Direct([&](Plexo::Core::PropertyCollector& collector) {
      collector.CancelRetrievePropertiesEx(token);
      return 0;
   });
   EXPECT_EQ(FaultOf([&] {
                client.Direct([&](Plexo::Core::PropertyCollector& collector) {
                   return collector.ContinueRetrievePropertiesEx(token);
                });
             }),
             "pandl.fault.InvalidArgument");
}

TEST_F(PropertyCollectorRetrieveTest, NothingSelectedGivesNoResultAtAll)
{
   // The only start object is gone, and the spec asks for missing objects to be reported, so there
   // is neither a fault nor an object to return. The result is then null instead of an empty page,
   // and callers have to test for it.
   ServedMachine* gone = machines_.Serve("gone");
   machines_.Withdraw(gone);
   Ref<FilterSpec> spec(NamesOf({"gone"}));
   spec->SetReportMissingObjectsInResults(true);
   SessionClient client(singleton_.Get());
   Ref<RetrieveResult> result = client.Direct([&](Plexo::Core::PropertyCollector& collector) {
      return collector.RetrievePropertiesEx(SpecSet(spec.Get()).Get(), nullptr);
   });
   EXPECT_FALSE(result);
}

} // namespace
