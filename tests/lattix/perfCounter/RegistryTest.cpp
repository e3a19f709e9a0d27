/*
 * Tests the registry's own bookkeeping: which counter names it accepts, how it lists them as a
 * tree, and how long a registration lasts. RegisterGroup validates a whole group before it takes
 * effect and hands back a handle; releasing or unregistering that handle frees the names. Further
 * tests read a single counter through a value source, check the text dump and confirm that there
 * is one global registry.
 */
#include "lattix/perfCounter/RegistryImpl.h"

#include "lattix/main/Exception.h"
#include "lattix/main/StaticInit.h"
#include "lattix/perfCounter/Query.h"
#include "tests/lattix/perfCounter/FakePublisher.h"
#include "tests/support/CapturedLog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Lattix::Ref;
using OvoTest::FakePublisher;
using OvoTest::MakeCounters;
using namespace Lattix::PerfCounter;

class RegistryTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      Lattix::SetStaticInitCompleted();
      registry_ = new RegistryImpl();
      publisher_ = new FakePublisher();
   }

   // The caller must keep the returned handle, because the group is unregistered as soon as the
   // last reference to it goes.
   Ref<RegistryItem> Register(const std::vector<std::string>& names)
   {
      Ref<RegistryItem> handle;
      registry_->RegisterGroup(MakeCounters(names), publisher_.Get(), handle);
      return handle;
   }

   // The count can be compared with the size only because the vector starts empty: EnumeratePath
   // appends and returns the number of names it added.
   std::vector<std::string> Enumerate(const std::string& path)
   {
      std::vector<std::string> names;
      uint32_t count = registry_->EnumeratePath(path, names);
      EXPECT_EQ(names.size(), count) << path;
      return names;
   }

   Ref<RegistryImpl> registry_;
   Ref<FakePublisher> publisher_;
};

TEST_F(RegistryTest, RejectedGroupsRegisterNothing)
{
   // Held for the whole test, both to provoke the name clash and to leave "/Taken/" as the only
   // entry under the root.
   Ref<RegistryItem> existing = Register({"/Taken/total"});
   struct Case {
      std::vector<std::string> names;
      bool invalidName;
      std::string message;
      std::string warning;
   };
   // A repeated or existing name is reported with a fixed message and its name goes to the log,
   // while a malformed name is itself the message. Names must start with a slash, must not end
   // with one and must not contain an empty part. "/Y/ok" stands first in two groups to show that
   // a valid name is not kept when a later one is refused.
   const Case cases[] = {
      {{"/X/a", "/X/a"}, false, "Already Exists", "ValidateNewCounters: Counter /X/a added twice."},
      {{"/Y/ok", "/Taken/total"}, false, "Already Exists", "ValidateNewCounters: Counter /Taken/total exists."},
      {{"/Y/ok", "X/a"}, true, "X/a", ""},
      {{"/X/"}, true, "/X/", ""},
      {{"/X//a"}, true, "/X//a", ""},
      {{""}, true, "", ""},
   };
   for (const Case& c : cases) {
      OvoTest::CapturedLog log;
      Ref<RegistryItem> handle;
      try {
         registry_->RegisterGroup(MakeCounters(c.names), publisher_.Get(), handle);
         ADD_FAILURE() << "accepted " << c.message;
      } catch (const Lattix::InvalidArgumentException& e) {
         EXPECT_TRUE(c.invalidName) << c.message;
         EXPECT_EQ(c.message, e.what());
      } catch (const Lattix::AlreadyExistsException& e) {
         EXPECT_FALSE(c.invalidName) << c.message;
         EXPECT_EQ(c.message, e.what());
      }
      EXPECT_TRUE(handle.IsNull());
      if (!c.warning.empty()) {
         EXPECT_NE(std::string::npos, log.Text().find(c.warning)) << log.Text();
      }
      // Listing the root reveals leftovers of any rejected group, since a stray "/Y/ok" would add
      // "/Y/".
      EXPECT_EQ((std::vector<std::string>{"/Taken/"}), Enumerate("/")) << c.message;
   }
}

TEST_F(RegistryTest, EnumeratePathListsChildren)
{
   Ref<RegistryItem> handle = Register({"/A/B/total", "/A/B/numSamples", "/A/C"});
   struct Case {
      std::string path;
      std::vector<std::string> expected;
   };
   // A path ending in a slash lists its direct children in sorted order, inner nodes with a
   // trailing slash and counters without. A counter's full path yields the counter itself. "/A" is
   // an inner node written without its slash and "/A/C/" a counter written with one, so both give
   // nothing.
   const Case cases[] = {
      {"/A/", {"/A/B/", "/A/C"}},
      {"/", {"/A/"}},
      {"/A/C", {"/A/C"}},
      {"/A", {}},
      {"/A/B/", {"/A/B/numSamples", "/A/B/total"}},
      {"/A/C/", {}},
      {"/Z/", {}},
      {"", {}},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.expected, Enumerate(c.path)) << c.path;
   }
   // Names already in the vector are kept and are not part of the returned count.
   std::vector<std::string> names = {"kept"};
   EXPECT_EQ(1u, registry_->EnumeratePath("/", names));
   EXPECT_EQ((std::vector<std::string>{"kept", "/A/"}), names);
}

TEST_F(RegistryTest, ReleasingTheHandleFreesTheNames)
{
   Ref<RegistryItem> first = Register({"/X/a", "/X/b"});
   EXPECT_EQ(2u, Enumerate("/X/").size());
   first = nullptr;
   EXPECT_TRUE(Enumerate("/X/").empty());
   // Group ids start at 0, so this shows that releasing the handle has already removed the group.
   EXPECT_THROW(registry_->UnregisterGroup(0), Lattix::NotFoundException);

   // Registering the same names again succeeds only if the first group gave them all up.
   Ref<RegistryItem> second = Register({"/X/a", "/X/b"});
   EXPECT_EQ(2u, Enumerate("/X/").size());
   // Ids are never reused: the new group is 1.
   second->Unregister();
   // Repeating the call on the handle does nothing, whereas UnregisterGroup throws for an id that
   // is gone.
   second->Unregister();
   EXPECT_TRUE(Enumerate("/X/").empty());
   EXPECT_THROW(registry_->UnregisterGroup(1), Lattix::NotFoundException);
}

TEST_F(RegistryTest, UnregisterOfAnUnknownIdIsNotFound)
{
   try {
      registry_->UnregisterGroup(7);
      FAIL() << "no exception";
   } catch (const Lattix::NotFoundException& e) {
      EXPECT_STREQ("UnregisterGroup: id = 7", e.what());
   }
}

TEST_F(RegistryTest, HandleOfAGroupRemovedBehindItsBackReleasesQuietly)
{
   Ref<RegistryItem> handle = Register({"/X/a"});
   registry_->UnregisterGroup(0);
   // Capturing starts after the direct removal, so the message can only come from the handle. Its
   // release tries to unregister id 0 once more, and the resulting error is logged instead of
   // leaving the release as an exception.
   OvoTest::CapturedLog log;
   handle = nullptr;
   EXPECT_NE(std::string::npos, log.Text().find("UnregisterGroup: id = 0")) << log.Text();
}

// Returns 42 for whichever counter is asked, so a 42 in a query result proves that the value came
// through this source.
class FixedSource : public CounterValueSource, public Lattix::ObjectImpl {
public:
   Lattix::Optional<int64_t> GetValue(const Metadata&) override { return Lattix::Optional<int64_t>(42); }
};

TEST_F(RegistryTest, SingleCounterIsReadThroughItsSource)
{
   Ref<Metadata> counter(new Metadata("/Single/total", 0));
   Ref<RegistryItem> handle;
   registry_->RegisterCounter(*counter, new FixedSource(), handle);
   Ref<Query> query;
   registry_->CreateNamesQuery({"/Single/total"}, query);
   QueryResultMap results;
   EXPECT_EQ(1u, query->Execute(results));
   ASSERT_EQ(1u, results.count("/Single/total"));
   EXPECT_TRUE(results["/Single/total"]->GetValue() == 42);
   // Pointer equality shows that the registry hands out the caller's Metadata object itself and
   // not a copy.
   EXPECT_EQ(counter.Get(), results["/Single/total"]->GetMetadata());
}

TEST_F(RegistryTest, SinglePublisherRefusesOtherCounters)
{
   Ref<Metadata> own(new Metadata("/Own", 0));
   Ref<SingleGroupPublisher> publisher(new SingleGroupPublisher(*own, new FixedSource()));
   std::vector<Lattix::Optional<int64_t>> values;
   try {
      // Same name, another object: identity decides.
      publisher->GetValues(MakeCounters({"/Own"}), values);
      FAIL() << "no exception";
   } catch (const Lattix::InvalidArgumentException& e) {
      EXPECT_STREQ("/Own", e.what());
   }
   // The refused request leaves the output vector untouched, with no partial values.
   EXPECT_TRUE(values.empty());
}

TEST_F(RegistryTest, ToStringListsGroupsCountersAndQueries)
{
   Ref<RegistryItem> handle = Register({"/A/total"});
   Ref<Query> query;
   registry_->CreateRegexQuery(".*", false, query);
   std::string text = registry_->ToString();
   EXPECT_NE(std::string::npos, text.find(" Publisher = { [")) << text;
   EXPECT_NE(std::string::npos, text.find("} CounterTree = { {/A/total => 0x[")) << text;
   EXPECT_NE(std::string::npos, text.find(" _name=/A/total}} Queries = { [")) << text;
   EXPECT_EQ('}', text.back());
   // The dump reflects the current state: once the query is destroyed its section is empty, while
   // the group is still held by its handle.
   query = nullptr;
   EXPECT_NE(std::string::npos, registry_->ToString().find("Queries = { }")) << registry_->ToString();
}

TEST(RegistryGlobal, OneRegistryPerProcess)
{
   Lattix::SetStaticInitCompleted();
   Registry* registry = GetRegistry();
   ASSERT_NE(nullptr, registry);
   EXPECT_EQ(registry, GetRegistry());
}

} // namespace
