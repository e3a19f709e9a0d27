/*
 * Exercises YoxQav::ConfigureOvoResourcePool against in-memory pool trees instead of a real host.
 * MakePool, AddChild and MakeTree build a tree; RecordingUpdate supplies the callback that stands
 * where the host write would be, and ReasonRaisedBy turns a raised system error into a string.
 * Tests then compare the ordered list of writes, the reason and the captured log. The limits,
 * reservations and sibling order chosen by the builders are baked into the expected values and
 * into the index-based tree walks, so a change to a builder has to be carried through to those
 * tests.
 */
#include "common/YoxQavResourcePool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/YoxLog.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/schema/Pandl/zeb.host.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/schema/PlexoCoreSchema/pandl.fault.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/TypeSystemInit.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"

namespace {

using Zeb::Host::SystemResourceInfo;
using PoolRef = Lattix::Ref<SystemResourceInfo>;

// The keys nest by path: each one extends the key before it by one segment. The function under
// test is handed just the root, the required limit and the callback, so these keys must match the
// ones it looks for itself.
const char kRoot[] = "host";
const char kGrandparent[] = "host/zeb";
const char kParent[] = "host/zeb/halden";
const char kAgent[] = "host/zeb/halden/ovo";

// What one call of the update saw of the pool it was handed.
struct Write {
   // Optional fields keep "unset" apart from zero, so an expected 0 does not match a limit that
   // was never set.
   std::string key;
   std::optional<int64_t> reservation;
   std::optional<int64_t> limit;
   // Holds -1 when the pool has no child array at all and 0 when it has an empty one. The expected
   // writes use 0, so a pool handed over with its real children, or with a null array, fails the
   // comparison.
   int32_t children;

   // Needed by EXPECT_EQ on std::vector<Write>, which compares element by element. Order, count
   // and each field must therefore agree.
   bool operator==(const Write& other) const
   {
      return key == other.key && reservation == other.reservation && limit == other.limit &&
             children == other.children;
   }
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// Write. Without it a failed comparison would show the raw bytes of the struct.
void PrintTo(const Write& write, std::ostream* out)
{
   *out << write.key << " reservation=" << (write.reservation ? std::to_string(*write.reservation) : "unset")
        << " limit=" << (write.limit ? std::to_string(*write.limit) : "unset") << " children=" << write.children;
}

// The host write the function is handed: records each pool, and fails when
// asked to for one key.
class RecordingUpdate {
public:
   // The lambda captures this, so the object must outlive the returned callable and must not be
   // moved or copied in between while a call is pending. It reads failingKey at call time, and it
   // needs a pool with both a configuration and a memory allocation, since it dereferences them
   // unchecked.
   YoxQav::ResourcePoolUpdate Callable()
   {
      return [this](SystemResourceInfo* pool) {
         Zeb::ResourceAllocationInfo* memory = pool->GetConfig()->GetMemoryAllocation();
         const Plexo::DataArray<SystemResourceInfo>* children = pool->GetChild();
         // Recorded before the failure check below, so a refused write still counts as attempted
         // and is the last element of writes.
         writes.push_back(Write{pool->GetKey(),
                                memory->IsSetReservation() ? std::optional<int64_t>(memory->GetReservation())
                                                           : std::nullopt,
                                memory->IsSetLimit() ? std::optional<int64_t>(memory->GetLimit()) : std::nullopt,
                                children == nullptr ? -1 : children->GetLength()});
         if (pool->GetKey() == failingKey) {
            throw Lattix::IOException("the host agent refused the change");
         }
      };
   }

   std::string failingKey;
   std::vector<Write> writes;
};

// A pool with a memory allocation; an absent limit or reservation stays unset.
PoolRef MakePool(const std::string& key, std::optional<int64_t> limit, std::optional<int64_t> reservation = 10)
{
   PoolRef pool(SystemResourceInfo::Create());
   pool->SetKey(key);
   Lattix::Ref<Zeb::ResourceConfigSpec> config(Zeb::ResourceConfigSpec::Create());
   Lattix::Ref<Zeb::ResourceAllocationInfo> memory(Zeb::ResourceAllocationInfo::Create());
   if (limit) {
      memory->SetLimit(*limit);
   }
   if (reservation) {
      memory->SetReservation(*reservation);
   }
   config->SetMemoryAllocation(memory.Get());
   pool->SetConfig(config.Get());
   return pool;
}

// The child array is created on first use, so a pool that never passes through here as a parent
// keeps whatever Create gave it. Order of calls fixes the index of each child.
void AddChild(const PoolRef& pool, const PoolRef& child)
{
   if (pool->GetChild() == nullptr) {
      Lattix::Ref<Plexo::DataArray<SystemResourceInfo>> children(SystemResourceInfo::CreateArray());
      pool->SetChild(children.Get());
   }
   pool->GetChild()->Append(child.Get());
}

// Field order matters because the tests fill this positionally: {1000, 500, 80} means 1000 for
// host/zeb, 500 for host/zeb/halden and 80 for the agent pool.
struct Limits {
   std::optional<int64_t> grandparent;
   std::optional<int64_t> parent;
   std::optional<int64_t> agent;
};

// host > host/zeb > host/zeb/halden > host/zeb/halden/ovo, each with siblings
// off the agent's path, some of whose keys share its first letters.
PoolRef MakeTree(const Limits& limits)
{
   PoolRef root = MakePool(kRoot, -1);
   PoolRef grandparent = MakePool(kGrandparent, limits.grandparent);
   PoolRef parent = MakePool(kParent, limits.parent);
   PoolRef agent = MakePool(kAgent, limits.agent);
   AddChild(root, MakePool("host/user", 50));
   AddChild(root, grandparent);
   AddChild(grandparent, MakePool("host/zeb/kelpd", 50));
   AddChild(grandparent, parent);
   // This key agrees with the agent's up to "host/zeb/halden/o", and the worker pool below extends
   // the agent's whole key. A lookup that compares prefixes loosely would pick one of them.
   AddChild(parent, MakePool("host/zeb/halden/other", 50));
   AddChild(parent, agent);
   AddChild(agent, MakePool("host/zeb/halden/ovo/worker", 5));
   return root;
}

// The record line holding text, or "" when none does.
std::string LineWith(const std::string& log, const std::string& text)
{
   size_t at = log.find(text);
   if (at == std::string::npos) {
      return "";
   }
   size_t start = log.rfind('\n', at);
   start = start == std::string::npos ? 0 : start + 1;
   size_t end = log.find('\n', at);
   return log.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The level must appear with a space on either side, so "info" inside a longer word does not
// count. The fatal assertion returns from this helper alone; the calling test goes on.
void ExpectLine(const std::string& log, const std::string& text, const std::string& level)
{
   std::string line = LineWith(log, text);
   ASSERT_FALSE(line.empty()) << "no \"" << text << "\" in:\n" << log;
   EXPECT_NE(std::string::npos, line.find(" " + level + " ")) << line;
   EXPECT_NE(std::string::npos, line.find("sub=yoxQav")) << line;
}

// The reason of the raised system error, or "" when nothing was raised.
std::string ReasonRaisedBy(SystemResourceInfo* root, int64_t requiredLimit, RecordingUpdate& update)
{
   try {
      YoxQav::ConfigureOvoResourcePool(root, requiredLimit, update.Callable());
   } catch (const Plexo::Fault::SystemError::Exception& error) {
      return static_cast<Plexo::Fault::SystemError*>(error.GetFault())->GetReason();
   }
   return "";
}

class YoxQavResourcePoolTest : public ::testing::Test {
protected:
   // Runs before each test, so these calls are repeated within one process. The Pandl package is
   // registered before the type system is initialised, and both come before a test creates its
   // first pool.
   void SetUp() override
   {
      OvoTest::CommonTestApp::Get();
      Plexo::Schema::RegisterPandlPackage();
      Plexo::InitTypeSystem();
   }
};

// Compares the complete write sequence for each starting state: host/zeb first, then
// host/zeb/halden, then the agent pool, with pools that need no change left out.
TEST_F(YoxQavResourcePoolTest, ShortfallRaisesTheHierarchyInOrder)
{
   struct Case {
      const char* name;
      Limits limits;
      int64_t required;
      std::vector<Write> writes;
   };
   // The parent grows by the agent's shortfall: with 80 against a need of 100, 500 + 20 = 520,
   // used for both limit and reservation. An unlimited agent pool enters the sum as -1, so the
   // shortfall is 100 - (-1) = 101 and the parent becomes 601. Unset limits give 0 + 100 = 100. A
   // finite or unset grandparent goes to -1, while one already at -1 is skipped.
   const Case cases[] = {
      {"grandparent, parent and agent pool",
       {1000, 500, 80},
       100,
       {{kGrandparent, 10, -1, 0}, {kParent, 520, 520, 0}, {kAgent, 10, 100, 0}}},
      {"limit already enough", {1000, 500, 100}, 100, {}},
      {"limit above the need", {1000, 500, 120}, 100, {}},
      {"unlimited parent left alone", {1000, -1, 80}, 100, {{kGrandparent, 10, -1, 0}, {kAgent, 10, 100, 0}}},
      {"unlimited grandparent left alone", {-1, 500, 80}, 100, {{kParent, 520, 520, 0}, {kAgent, 10, 100, 0}}},
      {"unlimited agent pool replaced",
       {1000, 500, -1},
       100,
       {{kGrandparent, 10, -1, 0}, {kParent, 601, 601, 0}, {kAgent, 10, 100, 0}}},
      {"unset limits count as zero",
       {std::nullopt, std::nullopt, std::nullopt},
       100,
       {{kGrandparent, 10, -1, 0}, {kParent, 100, 100, 0}, {kAgent, 10, 100, 0}}},
   };
   for (const Case& c : cases) {
      RecordingUpdate update;
      PoolRef root = MakeTree(c.limits);
      EXPECT_EQ("", ReasonRaisedBy(root.Get(), c.required, update)) << c.name;
      EXPECT_EQ(c.writes, update.writes) << c.name;
   }
}

// Same limits as the first shortfall case, but the tree starts at host/zeb, so the grandparent is
// also the root. Its finite limit of 1000 would be lifted if it sat below host; here the two lower
// writes are all that is expected.
TEST_F(YoxQavResourcePoolTest, GrandparentThatIsTheRootIsNotWritten)
{
   PoolRef grandparent = MakePool(kGrandparent, 1000);
   PoolRef parent = MakePool(kParent, 500);
   AddChild(grandparent, parent);
   AddChild(parent, MakePool(kAgent, 80));
   RecordingUpdate update;
   EXPECT_EQ("", ReasonRaisedBy(grandparent.Get(), 100, update));
   const std::vector<Write> expected = {{kParent, 520, 520, 0}, {kAgent, 10, 100, 0}};
   EXPECT_EQ(expected, update.writes);
   // Checks the tree as well as the callback: the limit must not have been changed in place
   // either.
   EXPECT_EQ(1000, grandparent->GetConfig()->GetMemoryAllocation()->GetLimit());
}

// A shortfall is reported once per pool with old and new values, the grandparent at warning level
// and the others at info. A sufficient limit leaves one verbose line instead.
TEST_F(YoxQavResourcePoolTest, ChangesAndTheirAbsenceAreLogged)
{
   // Declared outside both blocks so the raised level covers each of them; the second block looks
   // for a verbose record.
   OvoTest::RaisedLogLevel verbose(YoxLog::GetQavLogger(), Lattix::Service::LOG_VERBOSE);
   {
      OvoTest::CapturedLog log;
      RecordingUpdate update;
      PoolRef root = MakeTree({1000, 500, 80});
      YoxQav::ConfigureOvoResourcePool(root.Get(), 100, update.Callable());
      std::string text = log.Text();
      ExpectLine(text, "Need to set memory limit for host/zeb as unlimited", "warning");
      ExpectLine(text, "Need to increase memory res and limit for host/zeb/halden from 500 to 520", "info");
      ExpectLine(text, "Need to increase memory limit for host/zeb/halden/ovo from 80 to 100", "info");
   }
   {
      OvoTest::CapturedLog log;
      RecordingUpdate update;
      PoolRef root = MakeTree({1000, 500, 100});
      YoxQav::ConfigureOvoResourcePool(root.Get(), 100, update.Callable());
      ExpectLine(log.Text(), "Ovo RP has correct memory limit (100). Parent RP (host/zeb/halden: 500)", "verbose");
   }
}

// Broken trees must end in an error before the callback runs at all. Each case pairs the logged
// text with the reason raised to the caller, which differ in wording for most kinds of damage.
TEST_F(YoxQavResourcePoolTest, TreesWithoutTheAgentsHierarchyAreRefused)
{
   struct Case {
      const char* name;
      PoolRef root;
      std::string logLine;
      std::string reason;
   };
   // The agent pool hangs directly under host/zeb with the host/zeb/halden level skipped. The
   // expected reason names the grandparent alone, not the parent.
   PoolRef agentBelowSystemPool = MakePool(kRoot, -1);
   {
      PoolRef system = MakePool(kGrandparent, 1000);
      AddChild(agentBelowSystemPool, system);
      AddChild(system, MakePool(kAgent, 80));
   }
   // Here host/zeb/halden exists but never had a child added, so the descent stops there and the
   // message names it as the pool lacking the child.
   PoolRef childlessParent = MakePool(kRoot, -1);
   {
      PoolRef system = MakePool(kGrandparent, 1000);
      AddChild(childlessParent, system);
      AddChild(system, MakePool(kParent, 500));
   }
   // Neither child leads to the agent: host/user leaves the path, and the worker key contains the
   // agent's key rather than being an ancestor of it. The descent therefore has to stop at host.
   PoolRef offPathChildren = MakePool(kRoot, -1);
   AddChild(offPathChildren, MakePool("host/user", 50));
   AddChild(offPathChildren, MakePool("host/zeb/halden/ovo/worker", 50));
   PoolRef agentAtTheRoot = MakePool(kAgent, 80);
   PoolRef parentAtTheRoot = MakePool(kParent, 500);
   AddChild(parentAtTheRoot, MakePool(kAgent, 80));
   PoolRef agentWithoutConfig = MakeTree({1000, 500, 80});
   // Index 1 at each level follows the agent's path as MakeTree laid it out: host/zeb, then
   // host/zeb/halden, then the agent pool. The parent case below stops one step earlier.
   agentWithoutConfig->GetChild()->GetAt(1)->GetChild()->GetAt(1)->GetChild()->GetAt(1)->UnsetConfig();
   PoolRef parentWithoutConfig = MakeTree({1000, 500, 80});
   parentWithoutConfig->GetChild()->GetAt(1)->GetChild()->GetAt(1)->UnsetConfig();

   const std::string hierarchyLine = "Cannot find ovo memory hierarchy in system resource pool";
   const std::string hierarchyReason = "Could not find ovo memory hierarchy in system resource pool.";
   // The log line for an absent configuration reads the same whether the agent pool or its parent
   // lacks it, and the raised reason names the agent pool in both cases.
   const Case cases[] = {
      {"no root", nullptr, "System resource is null", "System resource is null"},
      {"agent pool not below host/zeb/halden", agentBelowSystemPool, hierarchyLine,
       hierarchyReason + " grandparentRP is null"},
      {"agent pool at the root", agentAtTheRoot, hierarchyLine,
       hierarchyReason + " parentRP is null grandparentRP is null"},
      {"host/zeb/halden at the root", parentAtTheRoot, hierarchyLine, hierarchyReason + " grandparentRP is null"},
      {"parent without children", childlessParent,
       "System res pool host/zeb/halden doesn't have child host/zeb/halden/ovo",
       "Cannot find system resource pool host/zeb/halden/ovo"},
      {"no child on the agent's path", offPathChildren, "System res pool host doesn't have child host/zeb/halden/ovo",
       "Cannot find system resource pool host/zeb/halden/ovo"},
      {"agent pool without configuration", agentWithoutConfig,
       "Resource config spec is null for host/zeb/halden/ovo or parent",
       "Resource config spec is null for host/zeb/halden/ovo"},
      {"parent without configuration", parentWithoutConfig,
       "Resource config spec is null for host/zeb/halden/ovo or parent",
       "Resource config spec is null for host/zeb/halden/ovo"},
   };
   for (const Case& c : cases) {
      // A fresh capture and recorder for each case keep records and writes of an earlier case from
      // satisfying this one.
      OvoTest::CapturedLog log;
      RecordingUpdate update;
      EXPECT_EQ(c.reason, ReasonRaisedBy(c.root.Get(), 100, update)) << c.name;
      ExpectLine(log.Text(), c.logLine, "error");
      EXPECT_TRUE(update.writes.empty()) << c.name;
   }
}

TEST_F(YoxQavResourcePoolTest, PoolsWithoutMemoryAllocationAreRefused)
{
   struct Case {
      const char* name;
      std::string key;
      int64_t agentLimit;
   };
   // The agent pool and its parent are checked even when the limit of 100 already meets the need.
   // The grandparent's allocation matters once a write is due, hence the limit of 80 in that case.
   const Case cases[] = {
      {"agent pool", kAgent, 100},
      {"parent", kParent, 100},
      {"grandparent needing a write", kGrandparent, 80},
   };
   for (const Case& c : cases) {
      PoolRef root = MakeTree({1000, 500, c.agentLimit});
      PoolRef pool = root;
      // Descends along index 1 until the key matches, so c.key must be one of the pools on the
      // agent's path; any other key would run past the end of the tree.
      while (pool->GetKey() != c.key) {
         pool = pool->GetChild()->GetAt(1);
      }
      pool->GetConfig()->SetMemoryAllocation(nullptr);
      OvoTest::CapturedLog log;
      RecordingUpdate update;
      EXPECT_EQ("Memory allocation is null for " + c.key, ReasonRaisedBy(root.Get(), 100, update)) << c.name;
      ExpectLine(log.Text(), "Memory allocation is null for " + c.key, "error");
      // No write may precede the refusal. For the grandparent case this means its allocation is
      // examined before the first pool is changed.
      EXPECT_TRUE(update.writes.empty()) << c.name;
   }
}

// A refused write stops the sequence, so later pools are not attempted: failing on host/zeb leaves
// 1 attempt, on host/zeb/halden 2 and on the agent pool 3.
TEST_F(YoxQavResourcePoolTest, FailedHostWriteEndsTheCallWithItsReason)
{
   struct Case {
      std::string failingKey;
      size_t writesAttempted;
      std::string logLine;
      std::string reason;
   };
   // The log text ends where the callback's own message is appended, while the raised reason
   // leaves that message out. Reasons are compared exactly, including the trailing space after
   // "unlimited.".
   const Case cases[] = {
      {kGrandparent, 1,
       "Cannot set memory limit for host/zeb to unlimited. HA may not configure on the host: ",
       "Cannot set memory limit for host/zeb to unlimited. "},
      {kParent, 2,
       "Cannot increase memory reservation and limit for host/zeb/halden from 500 to 520. HA may not configure on "
       "the host: ",
       "Cannot increase memory reservation and limit for host/zeb/halden from 500 to 520"},
      {kAgent, 3,
       "Cannot increase memory limit for host/zeb/halden/ovo from 80 to 100. HA may not configure on the host: ",
       "Cannot increase memory limit for host/zeb/halden/ovo from 80 to 100"},
   };
   for (const Case& c : cases) {
      OvoTest::CapturedLog log;
      RecordingUpdate update;
      update.failingKey = c.failingKey;
      PoolRef root = MakeTree({1000, 500, 80});
      EXPECT_EQ(c.reason, ReasonRaisedBy(root.Get(), 100, update)) << c.failingKey;
      ExpectLine(log.Text(), c.logLine, "error");
      std::string line = LineWith(log.Text(), c.logLine);
      // The search starts at the log text, so the callback's message must follow it on the same
      // line and not merely appear somewhere in the log.
      EXPECT_NE(std::string::npos, line.find("the host agent refused the change", line.find(c.logLine))) << line;
      // Fatal on purpose of order: back() on the next line needs a non-empty vector.
      ASSERT_EQ(c.writesAttempted, update.writes.size()) << c.failingKey;
      EXPECT_EQ(c.failingKey, update.writes.back().key);
   }
}

} // namespace
