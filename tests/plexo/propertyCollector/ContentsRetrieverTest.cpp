/*
 * Runs the contents retriever against served machines and checks which objects and properties come
 * back, and in which batches. Each test serves its machines, compiles a filter into rules and lets
 * one fixture method drive the retriever until it reports the end. That method returns the ids
 * batch by batch and also keeps the raw contents, which tests read when they need property names
 * or missing entries.
 */
#include "plexo/propertyCollector/graph/ContentsRetriever.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lattix/main/Ref.h"
#include "tests/plexo/propertyCollector/CollectorTestSupport.h"

// The contents retriever over served machines: batches, objects that are
// gone, objects reached twice, and properties used only for traversal.

namespace {

using Lattix::Ref;
using Plexo::PropertyProviderGraph::ContentsRetriever;
using namespace CollectorTest;
using namespace GraphTestSupport;

class ContentsRetrieverTest : public ::testing::Test {
protected:
   void SetUp() override { server_ = EnsureServing(); }

   // Every batch of a retrieval with the limit, and the done flags.
   std::vector<std::vector<std::string>> Batches(Plexo::PropertyProviderGraph::Rules* rules, int32_t limit,
                                                 std::vector<bool>* done = nullptr)
   {
      // Lives through all rounds, so the whole retrieval runs inside one served call.
      ProviderTest::Support::ServedCall call(MachineRef("caller").Get());
      Ref<ContentsRetriever> retriever(new ContentsRetriever(server_, rules, limit));
      std::vector<std::vector<std::string>> batches;
      // The bound ends a retriever that never reports the end; the test then fails on the number
      // of batches instead of hanging.
      for (int round = 0; round < 100; ++round) {
         Ref<ContentsRetriever::ContentArray> batch;
         bool finished = retriever->RetrieveNext(batch);
         batches.push_back(Ids(batch.Get()));
         // Adds to what earlier calls left, so a test that retrieves repeatedly and reads by index
         // has to clear the list first.
         contents_.push_back(batch);
         if (done != nullptr) {
            done->push_back(finished);
         }
         if (finished) {
            break;
         }
      }
      return batches;
   }

   ProviderTest::Support::TestAdapterServer* server_ = nullptr;
   Machines machines_;
   std::vector<Ref<ContentsRetriever::ContentArray>> contents_;
};

TEST_F(ContentsRetrieverTest, BatchesHoldAtMostTheLimitAndTheLastOneSaysDone)
{
   Ref<FilterSpec> filter(Filter({Properties(kMachineType, {"name"})}, {}));
   for (const char* id : {"m1", "m2", "m3", "m4", "m5"}) {
      machines_.Serve(id);
      filter->GetObjectSet()->Append(Start(MachineRef(id).Get()).Get());
   }
   Ref<Rules> rules = Compile({filter});
   struct Case {
      int32_t limit;
      std::vector<size_t> sizes;
   };
   // With 5 objects, a limit of 2 gives batches of 2, 2 and 1. 0 and -4 set no limit. A limit of 5
   // is the edge: the full batch must already say done, with no empty one after it.
   for (const Case& c : std::vector<Case>{{2, {2, 2, 1}}, {0, {5}}, {-4, {5}}, {5, {5}}, {7, {5}}}) {
      SCOPED_TRACE("limit " + std::to_string(c.limit));
      std::vector<bool> done;
      std::vector<std::vector<std::string>> batches = Batches(rules.Get(), c.limit, &done);
      ASSERT_EQ(batches.size(), c.sizes.size());
      std::vector<std::string> all;
      for (size_t i = 0; i < batches.size(); ++i) {
         EXPECT_EQ(batches[i].size(), c.sizes[i]);
         // Only the last batch may report the end: for three batches the flags are false, false,
         // true.
         EXPECT_EQ(done[i], i + 1 == batches.size());
         all.insert(all.end(), batches[i].begin(), batches[i].end());
      }
      EXPECT_EQ(all, (std::vector<std::string>{"m1", "m2", "m3", "m4", "m5"}));
   }
}

TEST_F(ContentsRetrieverTest, AnObjectThatIsGoneYieldsNothingAndNoError)
{
   ServedMachine* gone = machines_.Serve("gone");
   machines_.Serve("here");
   // Registered once and then withdrawn, so its reference is valid in form but leads nowhere,
   // while the id never was not served at all. Both must be skipped without ending the retrieval.
   machines_.Withdraw(gone);
   Ref<Rules> rules = Compile({Filter({Properties(kMachineType, {"name"})},
                                      {Start(MachineRef("gone").Get()), Start(MachineRef("here").Get()),
                                       Start(MachineRef("never").Get())})});
   EXPECT_EQ(Batches(rules.Get(), -1), (std::vector<std::vector<std::string>>{{"here"}}));
}

TEST_F(ContentsRetrieverTest, AnObjectReachedTwiceIsFetchedAndReportedOnce)
{
   // a -> c, b -> c, c -> a: two roots lead to c, and a cycle leads back to a.
   ServedMachine* a = machines_.Serve("a");
   ServedMachine* b = machines_.Serve("b");
   ServedMachine* c = machines_.Serve("c");
   a->owner = MachineRef("c");
   b->owner = MachineRef("c");
   c->owner = MachineRef("a");
   // The traversal from a selects itself by the name owners, so it repeats from c and comes back
   // to a. The one from b selects nothing and stops at c.
   Ref<Rules> rules = Compile({Filter(
      {Properties(kMachineType, {"name"})},
      {Start(MachineRef("a").Get(), {Traverse(kMachineType, "owner", {Select("owners")}, "owners")}),
       Start(MachineRef("b").Get(), {Traverse(kMachineType, "owner", {}, "once")})})});
   std::vector<std::vector<std::string>> batches = Batches(rules.Get(), -1);
   ASSERT_EQ(batches.size(), 1u);
   std::vector<std::string> ids = batches[0];
   // The order of discovery is not part of the check, so the ids are sorted first.
   std::sort(ids.begin(), ids.end());
   EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
   // c is reached from both roots and a is both root and end of the cycle, yet each getter may run
   // only once.
   EXPECT_EQ(c->Calls("owner"), 1);
   EXPECT_EQ(a->Calls("name"), 1);
}

TEST_F(ContentsRetrieverTest, APropertyUsedOnlyForTraversalIsNotReported)
{
   ServedMachine* start = machines_.Serve("start");
   ServedMachine* next = machines_.Serve("next");
   start->owner = MachineRef("next");
   // Gives the second machine an owner as well, so both objects can report the property when it is
   // requested. The traversal itself selects nothing further and ends there.
   next->owner = MachineRef("start");
   struct Case {
      const char* name;
      std::vector<std::string> requested;
      std::vector<std::string> reported;
   };
   for (const Case& c : std::vector<Case>{
           {"traversed only", {"name"}, {"name"}},
           {"requested and traversed", {"name", "owner"}, {"name", "owner"}},
           {"no properties", {}, {}},
        }) {
      SCOPED_TRACE(c.name);
      Ref<PropertySpec> properties(Properties(kMachineType));
      for (const std::string& path : c.requested) {
         properties->GetPathSet()->Append(path);
      }
      Ref<Rules> rules = Compile({Filter(
         {properties}, {Start(MachineRef("start").Get(), {Traverse(kMachineType, "owner", {}, "", false)})})});
      // Batches appends, and the checks below read entry 0, which must belong to this case.
      contents_.clear();
      std::vector<std::vector<std::string>> batches = Batches(rules.Get(), -1);
      ASSERT_EQ(batches.size(), 1u);
      ASSERT_EQ(contents_[0]->GetLength(), 2);
      for (int32_t i = 0; i < 2; ++i) {
         EXPECT_EQ(PropertyNames(*contents_[0]->GetAt(i)), c.reported);
         // An unset missing set and an empty one both pass.
         EXPECT_FALSE(contents_[0]->GetAt(i)->IsSetMissingSet() &&
                      contents_[0]->GetAt(i)->GetMissingSet()->GetLength() > 0);
      }
   }
}

TEST_F(ContentsRetrieverTest, AFailingPropertyBecomesAMissingEntryOfItsObject)
{
   ServedMachine* machine = machines_.Serve("faulty");
   // Only this getter fails; the name of the same object must still be reported.
   machine->SetGetter("faulty", ProviderTest::Support::Getter::OTHER_FAULT);
   Ref<Rules> rules = Compile({Filter({Properties(kMachineType, {"name", "faulty"})},
                                      {Start(MachineRef("faulty").Get())})});
   Batches(rules.Get(), -1);
   ASSERT_EQ(contents_.size(), 1u);
   ASSERT_EQ(contents_[0]->GetLength(), 1);
   const ObjectContent& content = *contents_[0]->GetAt(0);
   EXPECT_EQ(PropertyNames(content), (std::vector<std::string>{"name"}));
   ASSERT_TRUE(content.IsSetMissingSet());
   ASSERT_EQ(content.GetMissingSet()->GetLength(), 1);
   EXPECT_EQ(content.GetMissingSet()->GetAt(0)->GetPath(), "faulty");
}

} // namespace
