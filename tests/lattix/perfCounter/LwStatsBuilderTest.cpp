/*
 * Checks how the stats builder turns pushed names and scopes into slash-separated paths and files
 * accumulators under them. Names are validated first, and SanitizeStatsScope turns arbitrary text
 * into a name that passes. The builder keeps a stack of scopes, each with its own names, and the
 * innermost one alone forms the current path. Values added under the same path go to the same
 * accumulator, and Dump writes them out as text lines. The last test covers names that end the
 * process, so it runs its cases in child processes.
 */
#include "lattix/perfCounter/LwStatsBuilder.h"

#include "lattix/main/Exception.h"
#include "lattix/main/StaticInit.h"
#include "lattix/main/StringWriter.h"
#include "lattix/perfCounter/LwStatsBuilderImpl.h"
#include "tests/support/CapturedLog.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Lattix::Ref;
using Lattix::StringWriter;
using namespace Lattix::PerfCounter;

class LwStatsBuilderTest : public ::testing::Test {
protected:
   void SetUp() override { Lattix::SetStaticInitCompleted(); }

   // Splits the dump into lines, so tests can compare or search lines without depending on the
   // order of the accumulators.
   static std::vector<std::string> DumpLines(LwStatsBuilderImpl& builder)
   {
      Ref<StringWriter> writer = Lattix::CreateStringWriter();
      builder.Dump(*writer);
      std::vector<std::string> lines;
      std::istringstream stream(writer->GetString());
      for (std::string line; std::getline(stream, line);) {
         lines.push_back(line);
      }
      return lines;
   }
};

TEST_F(LwStatsBuilderTest, ScopeValidation)
{
   struct Case {
      const char* scope;
      bool valid;
   };
   // A component starts with an uppercase letter, and empty components are refused, including
   // those made by a leading or trailing slash. An equals sign needs a quoted value after it.
   // After such a quoted component a lowercase start is accepted: "Id='x'/b" passes while "A/b"
   // does not.
   const Case cases[] = {
      {"ThreadPool/Lattix", true},
      {"OvoStats/Count", true},
      {"A", true},
      {"Id='x'/b", true},
      {"A='x y'", true},
      {"A='x'/B='y'", true},
      {"A b/C", true},
      {"", false},
      {"a", false},
      {"1A", false},
      {"A/b", false},
      {"A/1", false},
      {"A=B", false},
      {"A='x'='y'", false},
      {"A/", false},
      {"A=", false},
      {"A//B", false},
      {"/A", false},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.valid, ValidateStatsScope(c.scope)) << c.scope;
   }
}

TEST_F(LwStatsBuilderTest, InvalidScopeIsLogged)
{
   OvoTest::CapturedLog log;
   EXPECT_FALSE(ValidateStatsScope("A/b"));
   EXPECT_NE(std::string::npos, log.Text().find("[ValidateStatsScope] Found an invalid key: A/b")) << log.Text();
}

TEST_F(LwStatsBuilderTest, SanitizedScopesAlwaysValidate)
{
   // The fields are std::string so that the last case keeps its embedded null character; a const
   // char* would end there.
   struct Case {
      std::string scope;
      std::string expected;
   };
   // Valid input comes back unchanged. Otherwise a lowercase start is raised, another bad start
   // gets an X in front, and empty components are dropped. Misused equals signs become
   // underscores, so "=" turns into "_" and then "X_". If nothing remains, the result is
   // "Unnamed".
   const Case cases[] = {
      {"ThreadPool/Lattix/WorkQueue/Default", "ThreadPool/Lattix/WorkQueue/Default"},
      {"Id='x'/b", "Id='x'/b"},
      {"ThreadPool/Lattix/WorkQueue/default", "ThreadPool/Lattix/WorkQueue/Default"},
      {"ThreadPool/Lattix/WorkQueue/io/retry", "ThreadPool/Lattix/WorkQueue/Io/Retry"},
      {"ThreadPool/Lattix/WorkQueue/", "ThreadPool/Lattix/WorkQueue"},
      {"ThreadPool/Lattix/WorkQueue/1st queue", "ThreadPool/Lattix/WorkQueue/X1st queue"},
      {"A//B", "A/B"},
      {"/A/", "A"},
      {"A=B", "A_B"},
      {"A='x'='y'", "A_'x'_'y'"},
      {"=", "X_"},
      {"", "Unnamed"},
      {"///", "Unnamed"},
      {std::string("Q\0r", 3), std::string("Q\0r", 3)},
   };
   for (const Case& c : cases) {
      std::string sanitized = SanitizeStatsScope(c.scope);
      EXPECT_EQ(c.expected, sanitized) << c.scope;
      // Guards the link between the two functions: whatever the sanitizer returns must pass the
      // validator.
      EXPECT_TRUE(ValidateStatsScope(sanitized)) << c.scope;
   }
}

TEST_F(LwStatsBuilderTest, FreshBuilderCountsAtTheRoot)
{
   LwStatsBuilderImpl builder;
   EXPECT_EQ("/", builder.GetCurrentPath());
   // The root scope counts, so the depth starts at 1, not 0.
   EXPECT_EQ(1u, builder.GetDepth());
   builder.AddCounter("X", 3);
   ASSERT_EQ(1u, builder.GetAccumulators().count("/X"));
   EXPECT_EQ("/X", builder.GetAccumulators().at("/X")->GetName());
   EXPECT_EQ(std::vector<std::string>{"/X/total 3"}, DumpLines(builder));
}

TEST_F(LwStatsBuilderTest, MeterUnderNestedNamesDumpsFiveLines)
{
   LwStatsBuilderImpl builder;
   builder.PushName("A");
   builder.PushName("B");
   LwAccumulator* first = builder.GetAccumulator("C", 7, Factory<LwMeterAccumulator>());
   // Same path as the call before, so the existing meter is returned and takes 1 as its second
   // sample: total 8, range 1 to 7, mean 4.
   LwAccumulator* second = builder.GetAccumulator("C", 1, Factory<LwMeterAccumulator>());
   EXPECT_EQ(first, second);
   EXPECT_EQ("/A/B/C", first->GetName());
   builder.AddCounter("D", 2);

   std::vector<std::string> lines = DumpLines(builder);
   std::vector<std::string> meterLines;
   // Picks out the meter's lines, whose order among themselves is checked, without fixing where
   // the line for D falls.
   for (const std::string& line : lines) {
      if (line.compare(0, 7, "/A/B/C/") == 0) {
         meterLines.push_back(line);
      }
   }
   const std::vector<std::string> expected = {
      "/A/B/C/total 8", "/A/B/C/numSamples 2", "/A/B/C/min 1", "/A/B/C/max 7", "/A/B/C/mean 4",
   };
   EXPECT_EQ(expected, meterLines);
   // Five lines for the meter and one for the counter.
   EXPECT_EQ(6u, lines.size());
   EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "/A/B/D/total 2"));
}

TEST_F(LwStatsBuilderTest, PathsFollowPushesAndPops)
{
   struct Step {
      const char* action;
      const char* argument;
      const char* path;
   };
   // Only the innermost scope names the path; popping restores the outer one.
   const Step steps[] = {
      {"name", "A", "/A/"},
      {"scope", "", "/"},
      {"name", "B", "/B/"},
      {"scope", "", "/"},
      {"popScope", "", "/B/"},
      {"popName", "", "/"},
      {"popScope", "", "/A/"},
      {"name", "ThreadPool/Lattix", "/A/ThreadPool/Lattix/"},
      {"popName", "", "/A/"},
      {"popName", "", "/"},
      // Nothing pushed: the pops change nothing.
      {"popName", "", "/"},
      {"popScope", "", "/"},
   };
   LwStatsBuilderImpl builder;
   // The path is checked after each step, so a failure names the step that broke it.
   // "ThreadPool/Lattix" goes on as one name and comes off with a single pop, although it adds two
   // components.
   for (const Step& step : steps) {
      std::string action = step.action;
      if (action == "name") {
         builder.PushName(step.argument);
      } else if (action == "scope") {
         builder.PushScope();
      } else if (action == "popScope") {
         builder.PopScope();
      } else {
         builder.PopName();
      }
      EXPECT_EQ(step.path, builder.GetCurrentPath()) << step.action << " " << step.argument;
   }
   // The two surplus pops at the end must not remove the root scope.
   EXPECT_EQ(1u, builder.GetDepth());
}

// Six pushed scopes on top of the root give depth 7, and all seven letters land in the innermost
// one. They are never popped by name: popping their scope discards them.
TEST_F(LwStatsBuilderTest, DeepScopesAndManyComponentsGrowStorage)
{
   LwStatsBuilderImpl builder;
   for (int i = 0; i < 6; ++i) {
      builder.PushScope();
   }
   std::string expected = "/";
   for (char c = 'A'; c <= 'G'; ++c) {
      builder.PushName(std::string(1, c));
      expected += std::string(1, c) + "/";
   }
   EXPECT_EQ(expected, builder.GetCurrentPath());
   EXPECT_EQ(7u, builder.GetDepth());
   for (int i = 0; i < 6; ++i) {
      builder.PopScope();
   }
   EXPECT_EQ("/", builder.GetCurrentPath());
}

// The value "x y" would fail as a plain name because of its lowercase start. The key and value
// form quotes it and takes it as it is.
TEST_F(LwStatsBuilderTest, KeyValueNameIsNotValidated)
{
   LwStatsBuilderImpl builder;
   builder.PushName("Session");
   builder.PushName("Id", "x y");
   EXPECT_EQ("/Session/Id='x y'/", builder.GetCurrentPath());
   builder.AddCounter("Calls", 1);
   EXPECT_EQ(1u, builder.GetAccumulators().count("/Session/Id='x y'/Calls"));
}

TEST_F(LwStatsBuilderTest, EmptyNameUsesTheCurrentPath)
{
   LwStatsBuilderImpl builder;
   builder.PushName("A");
   LwAccumulator* accumulator = builder.GetAccumulator("", 5, Factory<LwCounter>());
   // With no name to append, the path is used as it stands, including its trailing slash.
   EXPECT_EQ("/A/", accumulator->GetName());
}

TEST_F(LwStatsBuilderTest, MergeAccumulatorAddsIntoTheNamedEntry)
{
   Ref<LwAccumulator> other(new LwCounter());
   other->Add(4);
   LwStatsBuilderImpl builder;
   builder.PushName("OvoStats");
   builder.AddCounter("X", 1);
   // X already holds 1 and becomes 5. Y does not exist yet, so the factory creates it empty and
   // the merge brings it to 4.
   LwAccumulator* merged = builder.MergeAccumulator("X", *other, Factory<LwCounter>());
   EXPECT_EQ(5, dynamic_cast<LwCounter*>(merged)->GetTotal());
   LwAccumulator* created = builder.MergeAccumulator("Y", *other, Factory<LwCounter>());
   EXPECT_EQ(4, dynamic_cast<LwCounter*>(created)->GetTotal());
   EXPECT_EQ("/OvoStats/Y", created->GetName());
   // The entry's class decides, not the factory's.
   Ref<LwAccumulator> meter(new LwMeterAccumulator());
   // X exists as a counter, so the meter factory goes unused and the merge meets two different
   // classes. The entry must still hold 5 afterwards.
   EXPECT_THROW(builder.MergeAccumulator("X", *meter, Factory<LwMeterAccumulator>()), Lattix::TypeMismatchException);
   EXPECT_EQ(5, dynamic_cast<LwCounter*>(merged)->GetTotal());
}

TEST_F(LwStatsBuilderTest, ResetEmptiesTheBuilder)
{
   LwStatsBuilderImpl builder;
   builder.PushName("A");
   builder.PushScope();
   builder.PushName("B");
   builder.AddCounter("X", 1);
   // Called with a scope and two names still pushed, so Reset has to clear the path stack as well
   // as the accumulators.
   builder.Reset();
   EXPECT_TRUE(builder.GetAccumulators().empty());
   EXPECT_EQ(1u, builder.GetDepth());
   EXPECT_EQ("/", builder.GetCurrentPath());
   builder.AddCounter("X", 2);
   EXPECT_EQ(std::vector<std::string>{"/X/total 2"}, DumpLines(builder));
}

TEST_F(LwStatsBuilderTest, GuardsPopWhatTheyPushed)
{
   LwStatsBuilderImpl builder;
   {
      // The guards end in reverse order, so the keyed name goes before the scope that holds it,
      // and "A" goes last. "A" is missing from the path below because it belongs to the outer
      // scope.
      StatsNameGuard name(builder, "A");
      StatsScopeGuard scope(builder);
      StatsNameGuard keyed(builder, "Id", "7");
      EXPECT_EQ("/Id='7'/", builder.GetCurrentPath());
   }
   EXPECT_EQ("/", builder.GetCurrentPath());
   EXPECT_EQ(1u, builder.GetDepth());
}

TEST(LwStatsBuilderDeathTest, InvalidNamesStopTheProcess)
{
   // In this style the child runs the test binary anew and enters this test from its start, so the
   // setup has to be in the test body. The fixture's SetUp does not run for a plain TEST.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   Lattix::SetStaticInitCompleted();
   struct Case {
      const char* label;
      // A plain function pointer is enough, since the lambdas capture nothing.
      void (*use)(LwStatsBuilderImpl&);
   };
   const Case cases[] = {
      {"PushName", [](LwStatsBuilderImpl& b) { b.PushName("a"); }},
      {"GetAccumulator", [](LwStatsBuilderImpl& b) { b.GetAccumulator("A/b", 1, Factory<LwCounter>()); }},
      {"AddCounter", [](LwStatsBuilderImpl& b) { b.AddCounter("X/", 1); }},
      {"MergeAccumulator",
       [](LwStatsBuilderImpl& b) {
          Ref<LwAccumulator> other(new LwCounter());
          b.MergeAccumulator("A//B", *other, Factory<LwCounter>());
       }},
   };
   for (const Case& c : cases) {
      // The builder is created inside the statement and so lives in the child. The pattern wants
      // the validation message first and the assertion after it, which shows that the bad name
      // caused the stop.
      OVO_EXPECT_PANIC(
         {
            LwStatsBuilderImpl builder;
            c.use(builder);
         },
         "Found an invalid key.*ASSERT")
         << c.label;
   }
}

} // namespace
