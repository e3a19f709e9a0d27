#include "plexo/typeSystem/LinkResolver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/CapturedLog.h"
#include "tests/plexo/typeSystem/TypeOpsTestTypes.h"

namespace {

using Plexo::DataObject;
using Plexo::LinkResolver;
using TypeOpsTest::TestArray;
using TypeOpsTest::TestObject;

// Keeps every report as one line of text.
class RecordingHandler : public Plexo::LinkErrorHandler {
public:
   void OnUnsetKey(const Plexo::Any*, const Plexo::DataField* field, const DataObject*) override
   {
      reports.push_back("unset " + field->GetName());
   }
   void OnEmptyKey(const Plexo::Any*, const Plexo::DataField* field, const DataObject*) override
   {
      reports.push_back("empty " + field->GetName());
   }
   void OnDuplicateKey(const Plexo::Any*, const std::string& key, const Plexo::DataField*, const DataObject*,
                       const DataObject*) override
   {
      reports.push_back("duplicate " + key);
   }
   void OnEmptyLink(const Plexo::Any*, const Plexo::DataField*, int32_t index) override
   {
      reports.push_back("empty link " + std::to_string(index));
   }
   void OnUnresolvedLink(const Plexo::Any*, const std::string& key, int32_t index) override
   {
      reports.push_back("unresolved " + key + " " + std::to_string(index));
   }
   void OnTypeMismatch(const Plexo::Any*, const Plexo::Type*, const DataObject*, int32_t passThrough) override
   {
      reports.push_back("mismatch " + std::to_string(passThrough));
   }

   std::vector<std::string> reports;
};

class LinkResolverTest : public ::testing::Test {
protected:
   void SetUp() override { TypeOpsTest::EnsureTypeSystem(); }

   static Lattix::Ref<TestObject> Switch(const char* key)
   {
      Lattix::Ref<TestObject> object = TestObject::Make(TypeOpsTest::SWITCH);
      if (key != nullptr) {
         object->SetString("key", key);
      }
      return object;
   }

   static Lattix::Ref<TestObject> Network(const std::vector<Plexo::Any*>& switches)
   {
      Lattix::Ref<TestObject> network = TestObject::Make(TypeOpsTest::NETWORK);
      network->SetObject("switches", TestArray::Make(TypeOpsTest::SWITCH, switches).Get());
      return network;
   }
};

TEST_F(LinkResolverTest, ResolvesKeysOfLinkables)
{
   Lattix::Ref<TestObject> a = Switch("a");
   Lattix::Ref<TestObject> b = Switch("b");
   Lattix::Ref<TestObject> network = Network({a.Get(), b.Get()});
   RecordingHandler handler;
   Lattix::Ref<LinkResolver> resolver;
   LinkResolver::Create(network.Get(), &handler, resolver);

   EXPECT_EQ(a.Get(), resolver->Resolve("a"));
   std::vector<DataObject*> found{nullptr};
   resolver->ResolveArray({"b", "a"}, found);
   EXPECT_EQ((std::vector<DataObject*>{b.Get(), a.Get()}), found);
   resolver->ResolveArray({}, found);
   EXPECT_TRUE(found.empty());
   EXPECT_TRUE(handler.reports.empty());

   EXPECT_EQ(nullptr, resolver->Resolve("zz"));
   EXPECT_EQ(nullptr, resolver->Resolve(""));
   resolver->ResolveArray({"a", "x"}, found);
   EXPECT_EQ((std::vector<DataObject*>{a.Get(), nullptr}), found);
   EXPECT_EQ((std::vector<std::string>{"unresolved zz -1", "empty link -1", "unresolved x -1", "unresolved x 1"}),
             handler.reports);
}

TEST_F(LinkResolverTest, ReportsBadLinkablesWhileIndexing)
{
   Lattix::Ref<TestObject> unset = Switch(nullptr);
   Lattix::Ref<TestObject> empty = Switch("");
   Lattix::Ref<TestObject> first = Switch("d");
   Lattix::Ref<TestObject> second = Switch("d");
   Lattix::Ref<TestObject> network = Network({unset.Get(), empty.Get(), first.Get(), second.Get()});
   RecordingHandler handler;
   Lattix::Ref<LinkResolver> resolver;
   LinkResolver::Create(network.Get(), &handler, resolver);
   EXPECT_EQ((std::vector<std::string>{"unset switches", "empty switches", "duplicate d"}), handler.reports);
   EXPECT_EQ(first.Get(), resolver->Resolve("d"));
}

TEST_F(LinkResolverTest, ValueWithoutLinkablesHasEmptyIndex)
{
   Lattix::Ref<TestObject> child = TestObject::Make(TypeOpsTest::CHILD);
   child->SetBool("flag", true);
   RecordingHandler handler;
   Lattix::Ref<LinkResolver> resolver;
   LinkResolver::Create(child.Get(), &handler, resolver);
   EXPECT_EQ(nullptr, resolver->Resolve("a"));
   EXPECT_EQ((std::vector<std::string>{"unresolved a -1"}), handler.reports);
}

TEST_F(LinkResolverTest, AddAndRemoveKeepTheIndexInStep)
{
   Lattix::Ref<TestObject> network = Network({});
   RecordingHandler handler;
   Lattix::Ref<LinkResolver> resolver;
   LinkResolver::Create(network.Get(), &handler, resolver);
   Lattix::Ref<TestObject> added = Switch("n");
   resolver->AddLinkable(added.Get());
   resolver->AddLinkable(added.Get());
   EXPECT_EQ(added.Get(), resolver->Resolve("n"));
   resolver->ReportTypeMismatch(TypeOpsTest::GetTestType(TypeOpsTest::KEYED), added.Get(), 42);
   EXPECT_EQ((std::vector<std::string>{"mismatch 42"}), handler.reports);

   Lattix::Ref<TestObject> other = Switch("n");
   OVO_EXPECT_PANIC(resolver->AddLinkable(other.Get()), "ASSERT plexo/typeSystem/link:");
   OVO_EXPECT_PANIC(resolver->RemoveLinkable(other.Get()), "ASSERT plexo/typeSystem/link:");
   resolver->RemoveLinkable(added.Get());
   EXPECT_EQ(nullptr, resolver->Resolve("n"));
}

TEST_F(LinkResolverTest, PanicHandlerEndsTheProcess)
{
   Lattix::Ref<TestObject> network = Network({Switch("a").Get()});
   OVO_EXPECT_PANIC(
      {
         Plexo::PanicLinkErrorHandler handler;
         Lattix::Ref<LinkResolver> resolver;
         LinkResolver::Create(network.Get(), &handler, resolver);
         resolver->Resolve("zz");
      },
      "Unable to resolve link 'zz'");
}

// A peer's inconsistent update must not end the process: the logging handler reports and answers null.
TEST_F(LinkResolverTest, LoggingHandlerReportsAndGoesOn)
{
   Lattix::Ref<TestObject> network = Network({Switch("a").Get(), Switch("a").Get()});
   Plexo::LoggingLinkErrorHandler handler;
   OvoTest::CapturedLog log;
   Lattix::Ref<LinkResolver> resolver;
   LinkResolver::Create(network.Get(), &handler, resolver);
   EXPECT_EQ(nullptr, resolver->Resolve("zz"));
   std::string text = log.Text();
   EXPECT_NE(std::string::npos, text.find("Link resolution scope:")) << text;
   EXPECT_NE(std::string::npos, text.find("Duplicate key 'a' in linkable typeops.Switch referenced by field switches "
                                          "(wsdl name switches)"))
      << text;
   EXPECT_NE(std::string::npos, text.find("Unable to resolve link 'zz'")) << text;
}

} // namespace
