/*
 * Checks how queries choose counters in a registry and fetch their values. The fixture registers
 * two groups, each with its own fake publisher; a names or regex query created by the registry
 * fills a result map keyed by counter name when it is executed, asking each group's publisher
 * once. Groups live as long as their handles, and a query picks up registrations and removals on
 * its next execution.
 */
#include "lattix/perfCounter/QueryImpl.h"

#include "lattix/main/Exception.h"
#include "lattix/main/StaticInit.h"
#include "lattix/perfCounter/RegistryImpl.h"
#include "tests/lattix/perfCounter/FakePublisher.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using Lattix::Ref;
using OvoTest::FakePublisher;
using OvoTest::MakeCounters;
using namespace Lattix::PerfCounter;

class QueryTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      Lattix::SetStaticInitCompleted();
      registry_ = new RegistryImpl();
      publisher_ = new FakePublisher();
      // The table holds more names than this publisher registers: only "/A" and "/A/total" belong
      // to its group, so a value listed here does not by itself make a counter visible to queries.
      publisher_->valueByName = {{"/A", 1}, {"/A/total", 5}, {"/B/total", 6}, {"/C/total", 7}};
      Register({"/A", "/A/total"}, publisher_.Get());
      other_ = new FakePublisher();
      other_->valueByName = {{"/B/total", 6}};
      Register({"/B/total"}, other_.Get());
   }

   // The slot is created first because RegisterGroup writes the handle into it by reference.
   // Keeping the handle in the fixture keeps the group registered; handles_[0] is the "/A" group
   // and handles_[1] the "/B/total" group.
   void Register(const std::vector<std::string>& names, GroupPublisher* publisher)
   {
      handles_.emplace_back();
      registry_->RegisterGroup(MakeCounters(names), publisher, handles_.back());
   }

   static std::set<std::string> Names(const QueryResultMap& results)
   {
      std::set<std::string> names;
      for (const auto& entry : results) {
         names.insert(entry.first);
      }
      return names;
   }

   Ref<RegistryImpl> registry_;
   Ref<FakePublisher> publisher_;
   Ref<FakePublisher> other_;
   // Declared last and therefore destroyed first, so the groups are released while their
   // publishers and the registry are still alive.
   std::vector<Ref<RegistryItem>> handles_;
};

// A name given twice yields one result and an unregistered name is skipped without an error, so
// three requested names count as 1.
TEST_F(QueryTest, NamesQuerySelectsPresentNamesOnce)
{
   Ref<Query> query;
   registry_->CreateNamesQuery({"/A/total", "/Missing", "/A/total"}, query);
   QueryResultMap results;
   EXPECT_EQ(1u, query->Execute(results));
   EXPECT_EQ((std::set<std::string>{"/A/total"}), Names(results));
   EXPECT_TRUE(results["/A/total"]->GetValue() == 5);
   EXPECT_EQ("/A/total", results["/A/total"]->GetMetadata()->GetName());
}

// The expression has to cover the whole name: "/A" does not select "/A/total", and "total" selects
// nothing. With caseSensitive false, "/a/TOTAL" finds "/A/total"; with true it finds none.
TEST_F(QueryTest, RegexMatchesWholeNames)
{
   struct Case {
      const char* regex;
      bool caseSensitive;
      std::set<std::string> expected;
   };
   const Case cases[] = {
      {".*", false, {"/A", "/A/total", "/B/total"}},
      {"/A", true, {"/A"}},
      {"/a/TOTAL", false, {"/A/total"}},
      {"/a/TOTAL", true, {}},
      {".*/total", true, {"/A/total", "/B/total"}},
      {"total", false, {}},
   };
   for (const Case& c : cases) {
      Ref<Query> query;
      registry_->CreateRegexQuery(c.regex, c.caseSensitive, query);
      QueryResultMap results;
      EXPECT_EQ(c.expected.size(), query->Execute(results)) << c.regex;
      EXPECT_EQ(c.expected, Names(results)) << c.regex;
   }
}

// The unbalanced parenthesis is refused at creation, not at execution. The output reference stays
// null and no half-built query remains listed in the registry.
TEST_F(QueryTest, BadExpressionIsAnInvalidArgument)
{
   Ref<Query> query;
   EXPECT_THROW(registry_->CreateRegexQuery("(", true, query), Lattix::InvalidArgumentException);
   EXPECT_TRUE(query.IsNull());
   EXPECT_NE(std::string::npos, registry_->ToString().find("Queries = { }"));
}

TEST_F(QueryTest, OneCallPerGroupAndExecution)
{
   Ref<Query> query;
   registry_->CreateRegexQuery(".*", false, query);
   // Three counters in two groups cost one call per publisher and run, so "/A" and "/A/total"
   // share a call. The count rising to 2 in the second run shows that values are fetched anew each
   // time.
   for (int run = 1; run <= 2; ++run) {
      QueryResultMap results;
      EXPECT_EQ(3u, query->Execute(results));
      EXPECT_EQ(run, publisher_->calls);
      EXPECT_EQ(run, other_->calls);
      EXPECT_TRUE(results["/A"]->GetValue() == 1);
      EXPECT_TRUE(results["/B/total"]->GetValue() == 6);
   }
}

TEST_F(QueryTest, OptionsShapeTheResults)
{
   Ref<Query> query;
   registry_->CreateNamesQuery({"/A/total"}, query);
   EXPECT_TRUE(query->GetOption(QUERY_INCLUDE_METADATA));
   EXPECT_TRUE(query->GetOption(QUERY_FETCH_VALUES));
   // With both options off the counter is still selected and counted, but its publisher is not
   // called. The value stays unset, which reads as -1 in raw form and as NaN in text, and the
   // metadata pointer is null.
   query->SetOption(QUERY_FETCH_VALUES, false);
   query->SetOption(QUERY_INCLUDE_METADATA, false);

   QueryResultMap results;
   EXPECT_EQ(1u, query->Execute(results));
   EXPECT_EQ(0, publisher_->calls);
   const QueryResult& result = *results["/A/total"];
   EXPECT_FALSE(result.GetValue().IsSet());
   EXPECT_EQ(-1, CounterRawValue(result.GetValue()));
   EXPECT_EQ(nullptr, result.GetMetadata());
   EXPECT_NE(std::string::npos, result.ToString().find(" _value(NaN) }")) << result.ToString();

   // Getter and setter both check the option number, at the upper end and for negative values.
   for (int32_t which : {2, -1}) {
      try {
         query->GetOption(which);
         ADD_FAILURE() << which;
      } catch (const Lattix::InvalidArgumentException& e) {
         EXPECT_STREQ("Invalid argument", e.what());
      }
      EXPECT_THROW(query->SetOption(which, true), Lattix::InvalidArgumentException);
   }
}

TEST_F(QueryTest, ResultTextShowsMetadataAndValue)
{
   Ref<Query> query;
   registry_->CreateNamesQuery({"/A/total"}, query);
   QueryResultMap results;
   query->Execute(results);
   std::string text = results["/A/total"]->ToString();
   // Only the opening is pinned to a position; the other checks look for fragments and leave open
   // what stands between the brackets.
   EXPECT_EQ(0u, text.find("{ [")) << text;
   EXPECT_NE(std::string::npos, text.find("] _metadata([")) << text;
   EXPECT_NE(std::string::npos, text.find(" _name=/A/total), _value(5) }")) << text;
}

// One query object is reused throughout: 2 matches at first, 3 once "/C/total" is registered, and
// 2 again after the "/B/total" group is released.
TEST_F(QueryTest, RegistryChangesReselect)
{
   Ref<Query> query;
   registry_->CreateRegexQuery(".*/total", true, query);
   QueryResultMap results;
   EXPECT_EQ(2u, query->Execute(results));

   Ref<FakePublisher> added(new FakePublisher());
   added->valueByName = {{"/C/total", 7}};
   Register({"/C/total"}, added.Get());
   // Execute does not remove or replace entries already in the map, so without clearing, results
   // of the previous run would remain.
   results.clear();
   EXPECT_EQ(3u, query->Execute(results));
   EXPECT_TRUE(results["/C/total"]->GetValue() == 7);

   handles_[1] = nullptr;
   results.clear();
   EXPECT_EQ(2u, query->Execute(results));
   EXPECT_EQ((std::set<std::string>{"/A/total", "/C/total"}), Names(results));
}

// The return value counts selected counters, not insertions: it is 2 although only "/B/total" is
// added and the entry holding 99 stays untouched.
TEST_F(QueryTest, ExistingResultIsKeptButCounted)
{
   Ref<Query> query;
   registry_->CreateNamesQuery({"/A/total", "/B/total"}, query);
   Ref<QueryResult> earlier(new QueryResult(nullptr, Lattix::Optional<int64_t>(99)));
   QueryResultMap results;
   results["/A/total"] = earlier;
   EXPECT_EQ(2u, query->Execute(results));
   EXPECT_EQ(earlier, results["/A/total"]);
   EXPECT_TRUE(results["/B/total"]->GetValue() == 6);
}

TEST_F(QueryTest, PublisherFailurePropagates)
{
   Ref<Query> query;
   registry_->CreateRegexQuery(".*", true, query);
   // Only the second group fails. Its exception ends the execution, but results of the group
   // handled before it are not rolled back.
   other_->fail = true;
   QueryResultMap results;
   EXPECT_THROW(query->Execute(results), Lattix::IOException);
   // The earlier group's entries may already be there.
   EXPECT_EQ((std::set<std::string>{"/A", "/A/total"}), Names(results));
   other_->fail = false;
   // The query stays usable after the failure, and all three counters are counted even though two
   // of them are already in the map.
   EXPECT_EQ(3u, query->Execute(results));
}

TEST_F(QueryTest, DestroyedQueryLeavesTheRegistry)
{
   Ref<Query> query;
   registry_->CreateNamesQuery({"/A"}, query);
   QueryImpl* impl = dynamic_cast<QueryImpl*>(query.Get());
   ASSERT_NE(nullptr, impl);
   // Creating a query only attaches it; choosing the matching groups is put off until the first
   // execution, which moves it to GROUPED.
   EXPECT_EQ(QueryImpl::ATTACHED, impl->GetState());
   QueryResultMap results;
   query->Execute(results);
   EXPECT_EQ(QueryImpl::GROUPED, impl->GetState());
   // Dropping the last reference destroys the query, and impl dangles from here on.
   query = nullptr;
   EXPECT_NE(std::string::npos, registry_->ToString().find("Queries = { }"));
   // Later registrations must not reach the destroyed query.
   Register({"/D/total"}, publisher_.Get());
}

} // namespace
