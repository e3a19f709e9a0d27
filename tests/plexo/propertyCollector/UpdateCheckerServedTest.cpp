/*
 * Runs a random sequence of renames and owner changes over eight machines, once for each value of
 * the checker's partial flag. Each round changes machines, feeds the checker, computes an update
 * from the client's version, applies it and compares the client with a fresh retrieval. Checker,
 * filter, client and version counter live through all rounds, so an error in one update can still
 * show in later rounds.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "lattix/main/Ref.h"
#include "plexo/propertyCollector/CheckedProviderAdapter.h"
#include "plexo/propertyCollector/graph/ContentsRetriever.h"
#include "plexo/propertyCollector/graph/UpdateChecker.h"
#include "tests/plexo/propertyCollector/CollectorTestSupport.h"
#include "tests/plexo/propertyCollector/graph/CheckerTestSupport.h"
#include "tests/plexo/typeSystem/TypeOpsTestTypes.h"

// The update checker over served machines through the adapter server's
// lookup: what a client builds from its updates matches a retrieval from
// scratch after every round of random changes.

namespace {

using Lattix::Ref;
using namespace CollectorTest;
using CheckerTestSupport::ClientView;
using CheckerTestSupport::TestFilter;
using CheckerTestSupport::View;
using Plexo::PropertyProviderGraph::ContentsRetriever;
using Plexo::PropertyProviderGraph::UpdateChecker;

// Per object the values a retrieval from scratch reports.
View Retrieve(Plexo::PropertyProviderGraph::Rules* rules)
{
   // A new retriever for each call carries nothing over from earlier rounds; only the rules are
   // shared with the checker.
   Ref<ContentsRetriever> retriever(new ContentsRetriever(Plexo::GetManagedObjectResolver(), rules, -1));
   Ref<ContentsRetriever::ContentArray> contents;
   EXPECT_TRUE(retriever->RetrieveNext(contents));
   View view;
   for (int32_t i = 0; contents && i < contents->GetLength(); ++i) {
      const ObjectContent& content = *contents->GetAt(i);
      // Indexing creates the entry, so an object without any reported value still appears in the
      // view.
      CheckerTestSupport::ObjectValues& values = view[content.GetObj()->GetId()];
      for (int32_t p = 0; content.IsSetPropSet() && p < content.GetPropSet()->GetLength(); ++p) {
         // A null value is left out, which makes it equal to a property that was not reported.
         if (content.GetPropSet()->GetAt(p)->GetVal() != nullptr) {
            values[content.GetPropSet()->GetAt(p)->GetName()] = content.GetPropSet()->GetAt(p)->GetVal();
         }
      }
   }
   return view;
}

class UpdateCheckerServedTest : public ::testing::TestWithParam<bool> {
protected:
   void SetUp() override
   {
      EnsureServing();
      TypeOpsTest::SetAppConfig("<ConfigRoot/>");
   }

   Machines machines_;
};

TEST_P(UpdateCheckerServedTest, AClientFollowingTheUpdatesSeesWhatARetrievalSees)
{
   const bool partial = GetParam();
   constexpr int kMachines = 8;
   std::vector<ServedMachine*> served;
   for (int i = 0; i < kMachines; ++i) {
      served.push_back(machines_.Serve("m" + std::to_string(i)));
   }
   // Builds the chain m0, m1, m2 by plain assignment, which records no change; the checker does
   // not exist yet.
   served[0]->owner = MachineRef("m1");
   served[1]->owner = MachineRef("m2");
   using namespace GraphTestSupport;
   // The "chain" traversal selects itself, so owners are followed from m0 to any depth. Random
   // changes can also close a loop, for example when m2 gets m0 as owner.
   Ref<Rules> rules = Compile({Filter({Properties(kMachineType, {"name", "owner"})},
                                      {Start(MachineRef("m0").Get(),
                                             {Traverse(kMachineType, "owner", {Select("chain")}, "chain")})})},
                              ProviderTest::Support::ProviderVersion("2.0"));
   ProviderTest::Support::ServedCall call(MachineRef("m0").Get());
   Ref<Plexo::AdapterServerLookup> lookup(new Plexo::AdapterServerLookup(Plexo::GetManagedObjectResolver()));
   Ref<TestFilter> filter(new TestFilter());
   int64_t lastVersion = 0;
   Ref<UpdateChecker> checker(new UpdateChecker(lookup.Get(), filter.Get(), partial, 4, 1, rules.Get()));
   ClientView client;
   // The fixed seed makes a failing round repeatable with the same standard library.
   std::mt19937 random(7);
   const auto below = [&random](int count) { return std::uniform_int_distribution<int>(0, count - 1)(random); };
   for (int round = 0; round < 200; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      // Round 0 changes nothing, so the first comparison covers the initial chain.
      if (round > 0) {
         // Counts down to zero inclusive, giving one to four changes: a draw of 2 runs changes 2,
         // 1 and 0.
         for (int change = below(4); change >= 0; --change) {
            ServedMachine* machine = served[below(kMachines)];
            if (below(2) == 0) {
               Rename(machine, "name-" + std::to_string(round) + "-" + std::to_string(change));
            } else {
               // Draws 0 to 9; 8 and 9 match no machine and clear the owner, which can cut the
               // chain.
               int target = below(kMachines + 2);
               Ref<Plexo::MoRef> owner = target < kMachines ? MachineRef("m" + std::to_string(target)) : nullptr;
               machine->Change([&](ServedMachine& m) { m.owner = owner; }, {{Plexo::PROPERTY_CHANGE_ASSIGN, "owner"}});
            }
         }
      }
      filter->Feed(*checker);
      ++lastVersion;
      CheckerTestSupport::Collector::Result result;
      result.update = Plexo::Core::PropertyCollector::FilterUpdate::Create();
      result.changedAtNew = checker->ComputeUpdate(client.version, lastVersion, -1, result.update.Get());
      // Without a change the number is taken back: a client at 5 is asked about 6, stays at 5, and
      // 6 is tried again next round.
      if (!result.changedAtNew) {
         --lastVersion;
      }
      result.version = lastVersion;
      client.Apply(result);
      View expected = Retrieve(rules.Get());
      // Two empty views would compare as equal and prove nothing.
      ASSERT_FALSE(expected.empty());
      ASSERT_EQ(CheckerTestSupport::Difference(expected, client.objects), "");
   }
   // Guards against a run in which the filter was never notified.
   EXPECT_GT(filter->Notifications(), 0);
}

INSTANTIATE_TEST_SUITE_P(WholeAndPartial, UpdateCheckerServedTest, ::testing::Bool());

} // namespace
