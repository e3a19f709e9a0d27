#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "lattix/main/Exception.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/Primitive.h"
#include "tests/plexo/propertyCollector/PathTestSupport.h"
#include "tests/support/CapturedLog.h"

namespace {

using Plexo::PropertyPath;
using InvalidProperty = Plexo::Core::InvalidProperty;

// The InvalidProperty fault needs the types.
class PropertyPathTest : public ::testing::Test {
protected:
   void SetUp() override { PathTestSupport::EnsureTypes(); }
};

// The components a visit reports, as "name:a", "key:x" or "index:3".
class RecordingVisitor : public Plexo::PropertyPathVisitor {
public:
   void OnName(const std::string& name) override { seen.push_back("name:" + name); }
   void OnKey(const std::string& key) override { seen.push_back("key:" + key); }
   void OnIndex(int32_t index) override { seen.push_back("index:" + std::to_string(index)); }

   std::vector<std::string> seen;
};

// The name of the InvalidProperty fault that the call throws, or "(none)".
template <class Call>
std::string InvalidPropertyName(Call call)
{
   try {
      call();
   } catch (const InvalidProperty::Exception& failure) {
      return static_cast<InvalidProperty*>(failure.GetFault())->GetName();
   }
   return "(none)";
}

std::vector<int64_t> ComponentStarts(const std::string& path)
{
   std::vector<int64_t> starts;
   for (int64_t position = 0; position != -1; position = PropertyPath::FindComponentEnd(path, position)) {
      starts.push_back(position);
   }
   return starts;
}

TEST_F(PropertyPathTest, ComponentsAreFoundAndReadFirstToLast)
{
   struct Case {
      std::string path;
      std::vector<int64_t> starts;
      std::vector<std::string> components;
      int64_t last;
   };
   const Case cases[] = {
      {"a", {0}, {"name:a"}, 0},
      {"a.b", {0, 2}, {"name:a", "name:b"}, 2},
      {"a[12].c", {0, 2, 6}, {"name:a", "index:12", "name:c"}, 6},
      {"a[\"x.y\"]", {0, 2}, {"name:a", "key:x.y"}, 2},
      {"a[\"[x]\"].b", {0, 2, 9}, {"name:a", "key:[x]", "name:b"}, 9},
      {"a[\"q\\\"t\\\\s\"]", {0, 2}, {"name:a", "key:q\"t\\s"}, 2},
      {"a[-5]", {0, 2}, {"name:a", "index:-5"}, 2},
      {"a[2147483647][-2147483648]", {0, 2, 14}, {"name:a", "index:2147483647", "index:-2147483648"}, 14},
      {"config.disks[\"d1\"].label", {0, 7, 13, 19}, {"name:config", "name:disks", "key:d1", "name:label"}, 19},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.starts, ComponentStarts(c.path)) << c.path;
      RecordingVisitor visitor;
      PropertyPath::Visit(c.path, visitor);
      EXPECT_EQ(c.components, visitor.seen) << c.path;
      EXPECT_EQ(c.last, PropertyPath::FindLastComponent(c.path)) << c.path;
   }
}

TEST_F(PropertyPathTest, PositionsAreClassifiedByTheBytesAroundThem)
{
   struct Case {
      std::string path;
      int64_t position;
      bool name;
      bool key;
      bool index;
   };
   const Case cases[] = {
      {"a.b", 0, true, false, false},      {"a.b", 2, true, false, false},
      {"a.b", 1, false, false, false},     {"a.b", -1, false, false, false},
      {"a.b", 3, false, false, false},     {"a[12]", 2, false, false, true},
      {"a[\"k\"]", 2, false, true, false}, {"a[\"k\"]", 1, false, false, false},
      {"\"k\"", 0, true, false, false},    {"", 0, false, false, false},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.name, PropertyPath::IsNameAt(c.path, c.position)) << c.path << " " << c.position;
      EXPECT_EQ(c.key, PropertyPath::IsKeyAt(c.path, c.position)) << c.path << " " << c.position;
      EXPECT_EQ(c.index, PropertyPath::IsIndexAt(c.path, c.position)) << c.path << " " << c.position;
   }
}

// Every refusal is the InvalidProperty fault named by the whole path.
TEST_F(PropertyPathTest, MalformedPathsAreInvalidProperties)
{
   struct Case {
      std::string path;
      // Whether walking the components already fails; otherwise only
      // reading the selector does.
      bool shape;
   };
   const Case cases[] = {
      {"", true},
      {"a.", true},
      {"a[", true},
      {"a[1]b", true},
      {"a[1].", true},
      {"a[\"x\"y]", true},
      {"a[\"x", true},
      {"a[\"x\\", true},
      {"a[\"x\\\"]", true},
      {"a[12", true},
      {"a[]", false},
      {"a[-]", false},
      {"a[1x]", false},
      {"a[ 1]", false},
      {"a[2147483648]", false},
      {"a[-2147483649]", false},
      {"a[99999999999999999999]", false},
   };
   for (const Case& c : cases) {
      RecordingVisitor visitor;
      EXPECT_EQ(c.path, InvalidPropertyName([&] { PropertyPath::Visit(c.path, visitor); })) << c.path;
      std::string shapeFailure = InvalidPropertyName([&] { PropertyPath::FindLastComponent(c.path); });
      EXPECT_EQ(c.shape ? c.path : std::string("(none)"), shapeFailure) << c.path;
   }
   EXPECT_EQ("a[2147483648]", InvalidPropertyName([] { PropertyPath::GetIndexAt("a[2147483648]", 2); }));
   EXPECT_EQ("a[\"x\\", InvalidPropertyName([] { PropertyPath::GetKeyAt("a[\"x\\", 2); }));
   EXPECT_EQ("a[\"x", InvalidPropertyName([] { PropertyPath::GetKeyAt("a[\"x", 2); }));
   EXPECT_EQ("a[]", InvalidPropertyName([] { PropertyPath::GetIndexAt("a[]", 2); }));
}

TEST_F(PropertyPathTest, ParentsAndLeadingParts)
{
   struct Case {
      std::string path;
      int64_t position;
      std::string first;
      std::string parent;
   };
   const Case cases[] = {
      {"a", 0, "a", "(invalid)"},
      {"a.b[3]", 0, "a", "a.b"},
      {"a.b[3]", 2, "a.b", "a.b"},
      {"a.b[3]", 4, "a.b[3]", "a.b"},
      {"a.b[\"k.j\"]", 2, "a.b", "a.b"},
      {"a.b[\"k.j\"].c", 4, "a.b[\"k.j\"]", "a.b[\"k.j\"]"},
      {"config.hardware", 0, "config", "config"},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.first, PropertyPath::GetFirstComponent(c.path, c.position)) << c.path;
      std::string parent = "(invalid)";
      if (InvalidPropertyName([&] { parent = PropertyPath::GetParentPath(c.path); }) != "(none)") {
         parent = "(invalid)";
      }
      EXPECT_EQ(c.parent, parent) << c.path;
   }
   std::string name = "unchanged";
   EXPECT_EQ("b", PropertyPath::CopyComponentAt("a.b[3]", 2, name));
   EXPECT_EQ("b", name);
   EXPECT_EQ("config", PropertyPath::GetComponentAt("config.hardware", 0));
}

TEST_F(PropertyPathTest, PrefixesEndAtComponentBoundaries)
{
   struct Case {
      std::string path;
      std::string prefix;
      bool expected;
   };
   const Case cases[] = {
      {"config.name", "config", true}, {"config", "config", true},   {"config[5]", "config", true},
      {"configA", "config", false},    {"config", "config.name", false}, {"config.name", "config.na", false},
      {"config.name", "", false},      {"", "", true},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.expected, PropertyPath::HasPrefix(c.path, c.prefix)) << c.path << " / " << c.prefix;
   }
}

// Separators and digits sort below letters and '_': a property's own paths
// stay together, right after the property.
TEST_F(PropertyPathTest, PathsSortByCharacterWeight)
{
   const std::vector<std::vector<std::string>> orders = {
      {"config", "config.name", "config[5]", "configA", "configa"},
      {"config.x", "config0", "config[1]"},
      {"a", "a.b", "aa"},
      {"A", "Z", "_", "a", "z"},
      {"disks", "disks.length", "disks[\"d1\"]", "disks[\"d2\"]", "disks_", "disksa"},
   };
   for (const std::vector<std::string>& order : orders) {
      for (size_t i = 0; i < order.size(); ++i) {
         for (size_t j = 0; j < order.size(); ++j) {
            int32_t expected = i < j ? -1 : (i > j ? 1 : 0);
            int32_t compared = PropertyPath::Compare(order[i], order[j]);
            int32_t compareText = PropertyPath::Compare(order[i], order[j].c_str());
            EXPECT_EQ(expected, (compared > 0) - (compared < 0)) << order[i] << " " << order[j];
            EXPECT_EQ(expected, (compareText > 0) - (compareText < 0)) << order[i] << " " << order[j];
         }
      }
      std::vector<std::string> shuffled(order.rbegin(), order.rend());
      std::sort(shuffled.begin(), shuffled.end(), Plexo::PropertyPathLess());
      EXPECT_EQ(order, shuffled);
   }
}

TEST_F(PropertyPathTest, PropertyRangeHoldsExactlyTheOwnPaths)
{
   const std::string end = PropertyPath::PropertyRangeEnd("config");
   EXPECT_EQ("configA", end);
   for (const char* inside : {"config", "config.name", "config[5]", "config[\"zz\"].z", "config9"}) {
      EXPECT_LT(PropertyPath::Compare(inside, end), 0) << inside;
   }
   for (const char* outside : {"configA", "configB", "config_", "configa", "configs.x"}) {
      EXPECT_GE(PropertyPath::Compare(outside, end), 0) << outside;
   }
}

TEST_F(PropertyPathTest, TemplatesAreFilledInOrder)
{
   struct Fill {
      bool key;
      std::string text;
      int32_t number;
   };
   struct Case {
      std::string pattern;
      std::vector<Fill> fills;
      std::string expected;
   };
   const Case cases[] = {
      {"recentTask[]", {{true, "task-1", 0}}, "recentTask[\"task-1\"]"},
      {"recentTask[]", {{true, "a\"b\\c", 0}}, "recentTask[\"a\\\"b\\\\c\"]"},
      {"a[].b[]", {{true, "x", 0}, {false, "", 3}}, "a[\"x\"].b[3]"},
      {"list[].name", {{false, "", -4}}, "list[-4].name"},
      {"[]", {{false, "", 1}}, "[1]"},
      {"[][]", {{true, "p", 0}, {true, "q", 0}}, "[\"p\"][\"q\"]"},
   };
   for (const Case& c : cases) {
      PropertyPath path(c.pattern);
      for (const Fill& fill : c.fills) {
         if (fill.key) {
            PropertyPath::AppendKey(path, fill.text);
         } else {
            PropertyPath::AppendIndex(path, fill.number);
         }
      }
      EXPECT_EQ(c.expected, PropertyPath::GetPropertyName(path)) << c.pattern;
      EXPECT_EQ(c.pattern, static_cast<const std::string&>(path)) << "the template stays";
      try {
         PropertyPath::AppendIndex(path, 1);
         ADD_FAILURE() << "one fill too many of " << c.pattern;
      } catch (const Lattix::InvalidArgumentException& failure) {
         EXPECT_STREQ("Invalid argument", failure.what());
      }
      EXPECT_EQ(c.expected, PropertyPath::GetPropertyName(path)) << c.pattern;
   }

   PropertyPath plain("config.name");
   EXPECT_THROW(PropertyPath::AppendKey(plain, "x"), Lattix::InvalidArgumentException);
   EXPECT_EQ("config.name", PropertyPath::GetPropertyName(plain));
}

TEST_F(PropertyPathTest, CopiesFillOnTheirOwn)
{
   PropertyPath original("a[].b[]");
   PropertyPath::AppendKey(original, "x");
   PropertyPath copy(original);
   PropertyPath::AppendIndex(copy, 1);
   PropertyPath::AppendIndex(original, 2);
   EXPECT_EQ("a[\"x\"].b[1]", PropertyPath::GetPropertyName(copy));
   EXPECT_EQ("a[\"x\"].b[2]", PropertyPath::GetPropertyName(original));

   // A path assigned from text starts afresh.
   copy = std::string("c[]");
   PropertyPath::AppendIndex(copy, 9);
   EXPECT_EQ("c[9]", PropertyPath::GetPropertyName(copy));
}

TEST_F(PropertyPathTest, ReferenceKeysAreTheirIds)
{
   PropertyPath path("recentTask[]");
   PropertyPath::AppendKey(path, PathTestSupport::MachineRef("task-\"7\"").Get());
   EXPECT_EQ("recentTask[\"task-\\\"7\\\"\"]", PropertyPath::GetPropertyName(path));
}

// Paths stay texts: boxed, in arrays and compared as before.
TEST_F(PropertyPathTest, PathsStillBoxAsText)
{
   PropertyPath filled("a[]");
   PropertyPath::AppendIndex(filled, 1);
   Lattix::Ref<Plexo::Any> boxed = Plexo::BoxValue(PropertyPath("config.name"));
   Lattix::Ref<Plexo::Any> same = Plexo::BoxValue(PropertyPath("config.name"));
   EXPECT_EQ(Plexo::GetPropertyPathType(), boxed->GetType());
   EXPECT_TRUE(boxed->Equals(same.Get(), false));
   Lattix::Ref<Plexo::Array<PropertyPath>> array(Plexo::Array<PropertyPath>::Create());
   array->Append(filled);
   EXPECT_EQ("a[]", array->GetAt(0));
}

TEST(PropertyPathDeathTest, ReadingAComponentOfTheWrongKindIsFatal)
{
   ::testing::FLAGS_gtest_death_test_style = "threadsafe";
   OVO_EXPECT_PANIC(PropertyPath::GetComponentAt("a[1]", 2), "ASSERT plexo/typeSystem/Primitive\\.cpp:");
   OVO_EXPECT_PANIC(PropertyPath::GetKeyAt("a[1]", 2), "ASSERT plexo/typeSystem/Primitive\\.cpp:");
   OVO_EXPECT_PANIC(PropertyPath::GetIndexAt("a[\"k\"]", 2), "ASSERT plexo/typeSystem/Primitive\\.cpp:");
   OVO_EXPECT_PANIC(PropertyPath::GetIndexAt("a.b", 2), "ASSERT plexo/typeSystem/Primitive\\.cpp:");
   {
      std::string name;
      OVO_EXPECT_PANIC(PropertyPath::CopyComponentAt("a.b", 1, name), "ASSERT plexo/typeSystem/Primitive\\.cpp:");
   }
}

TEST(PropertyPathDeathTest, NamingAnOpenTemplateIsFatal)
{
   ::testing::FLAGS_gtest_death_test_style = "threadsafe";
   PropertyPath unfilled("recentTask[]");
   OVO_EXPECT_PANIC(PropertyPath::GetPropertyName(unfilled), "ASSERT plexo/typeSystem/Primitive\\.cpp:");
   PropertyPath partly("a[].b[]");
   PropertyPath::AppendIndex(partly, 1);
   OVO_EXPECT_PANIC(PropertyPath::GetPropertyName(partly), "ASSERT plexo/typeSystem/Primitive\\.cpp:");
}

} // namespace
