/*
 * Checks configuration views, the path-based access to a configuration's values, on scratch
 * configurations held in memory. The fixture gives each case an empty one and a view of its root,
 * and the cases write text through Set and read it back through typed getters. Some bring in a
 * second configuration as defaults, as a source for Replace and Merge, or as a subtree to attach.
 * Errors are mostly compared by exception text, through MessageOf.
 */
#include <functional>
#include <list>
#include <string>

#include <gtest/gtest.h>

#include "lattix/main/Config.h"
#include "lattix/main/ConfigBase.h"
#include "lattix/main/Exception.h"
#include "tests/support/CapturedLog.h"

namespace {

using namespace Lattix;
using namespace Lattix::Service;

std::string MessageOf(const std::function<void()>& call)
{
   try {
      call();
   } catch (const Exception& e) {
      return e.what();
   }
   // Stands in for a message when nothing was thrown, so the comparison fails visibly.
   return "(no exception)";
}

class ConfigViewBaseTest : public testing::Test {
protected:
   ConfigViewBaseTest()
   {
      CreateScratchConfig(config_);
      config_->GetRootView(root_);
   }

   Ref<Config> config_;
   Ref<Config::View> root_;
};

TEST_F(ConfigViewBaseTest, ReadsFallBackToTheDefaults)
{
   Ref<Config> defaults;
   CreateScratchConfig(defaults);
   Ref<Config::View> defaultsRoot;
   defaults->GetRootView(defaultsRoot);
   defaultsRoot->Set("log/level", "verbose");
   defaultsRoot->Set("log/name", "app");
   root_->Set("log/level", "info");
   // SetDefaults is reached through ConfigBase, hence the cast. It takes a copy: the change to
   // log/name on the next line must not show, and reading it still gives "app".
   dynamic_cast<ConfigBase*>(config_.Get())->SetDefaults(defaultsRoot.Get());
   defaultsRoot->Set("log/name", "changed later");

   std::string value;
   EXPECT_TRUE(root_->Get("log/level", value));
   EXPECT_EQ("info", value);
   EXPECT_TRUE(root_->Get("log/name", value));
   EXPECT_EQ("app", value);
   // This removes the configuration's own value, so the next read falls through to the default,
   // "verbose".
   EXPECT_TRUE(root_->Remove("log/level"));
   EXPECT_TRUE(root_->Get("log/level", value));
   EXPECT_EQ("verbose", value);
   EXPECT_TRUE(root_->Exists("log/name"));
   EXPECT_FALSE(root_->Exists("log/other"));
   // Only the main tree lists children.
   std::list<std::string> children;
   // With log/level gone, log exists in the defaults alone, so no children are reported although
   // log/name can still be read.
   EXPECT_FALSE(root_->GetChildren("log", children));

   Ref<Config::View> defaultsView;
   config_->GetDefaultsRootView(defaultsView);
   // Unlike the tree passed to SetDefaults, this view writes to the live defaults, so the new
   // value is visible at once.
   defaultsView->Set("log/extra", "d");
   EXPECT_TRUE(root_->Get("log/extra", value));
   EXPECT_EQ("d", value);
   EXPECT_FALSE(root_->GetChildren("", children));
}

TEST_F(ConfigViewBaseTest, IntegerGetters)
{
   struct Case {
      const char* text;  // null: key absent
      bool present;
      int64_t expected;
      const char* error;
   };
   // Leading blanks are accepted, trailing ones are not. An empty value behaves like an absent
   // key: the getter returns false and does not throw.
   const Case int32Cases[] = {
      {"12", true, 12, nullptr},
      {" 12", true, 12, nullptr},
      {"-2147483648", true, INT32_MIN, nullptr},
      {"12 ", false, 0, "Config Value not an integer"},
      {"1x", false, 0, "Config Value not an integer"},
      {" ", false, 0, "Config Value not an integer"},
      // Out of the 32-bit range: refused, not cut.
      {"4294967297", false, 0, "Config Value not an integer"},
      {"2147483648", false, 0, "Config Value not an integer"},
      {"", false, 0, nullptr},
      {nullptr, false, 0, nullptr},
   };
   for (const Case& c : int32Cases) {
      SCOPED_TRACE(c.text == nullptr ? "(absent)" : c.text);
      // Empties the whole tree, so the null case really finds no key.
      root_->Remove("/");
      if (c.text != nullptr) {
         root_->Set("n", c.text);
      }
      // The -7 shows whether the getter wrote to its output; it must survive both a refusal and an
      // absent key.
      int32_t value = -7;
      if (c.error != nullptr) {
         try {
            root_->Get("n", value);
            ADD_FAILURE() << "accepted";
         } catch (const NumberFormatException& e) {
            EXPECT_STREQ(c.error, e.what());
         }
         EXPECT_EQ(-7, value);
         continue;
      }
      EXPECT_EQ(c.present, root_->Get("n", value));
      EXPECT_EQ(c.present ? c.expected : -7, value);
   }

   // 4294967297 is 2^32 + 1, which would turn into 1 if cut to 32 bits. The 64-bit getter returns
   // it whole and the unsigned 32-bit one refuses it.
   root_->Set("n", "4294967297");
   int64_t wide = 0;
   EXPECT_TRUE(root_->Get("n", wide));
   EXPECT_EQ(4294967297LL, wide);
   uint32_t unsignedValue = 0;
   EXPECT_EQ("Config Value not an integer", MessageOf([&] { root_->Get("n", unsignedValue); }));
   // 2^32 - 1 is the largest value the unsigned getter can hold.
   root_->Set("n", "4294967295");
   EXPECT_TRUE(root_->Get("n", unsignedValue));
   EXPECT_EQ(4294967295u, unsignedValue);
   // Twenty digits exceed the 64-bit range, which ends near 9.2e18, and must be refused as well.
   root_->Set("n", "99999999999999999999");
   EXPECT_EQ("Config Value not an integer", MessageOf([&] { root_->Get("n", wide); }));
}

TEST_F(ConfigViewBaseTest, BooleanAndDoubleGetters)
{
   struct Case {
      const char* text;
      bool expected;
      const char* error;
   };
   // The words true and false match in either case; "1" and "yes" are not taken as booleans.
   const Case cases[] = {
      {"TRUE", true, nullptr},   {"true", true, nullptr},
      {"False", false, nullptr}, {"1", false, "Config Value not a boolean"},
      {"yes", false, "Config Value not a boolean"},
   };
   for (const Case& c : cases) {
      root_->Set("flag", c.text);
      // Starts as the opposite of the expected result, so a getter that returns true without
      // writing is caught.
      bool value = !c.expected;
      if (c.error != nullptr) {
         EXPECT_EQ(c.error, MessageOf([&] { root_->Get("flag", value); })) << c.text;
      } else {
         EXPECT_TRUE(root_->Get("flag", value));
         EXPECT_EQ(c.expected, value) << c.text;
      }
   }
   root_->Set("d", "2.5");
   double real = 0;
   EXPECT_TRUE(root_->Get("d", real));
   EXPECT_EQ(2.5, real);
   // As with integers, a trailing blank makes the text invalid.
   root_->Set("d", "2.5 ");
   EXPECT_EQ("Config value not a double", MessageOf([&] { root_->Get("d", real); }));
}

TEST_F(ConfigViewBaseTest, TypedSettersStoreText)
{
   struct Case {
      std::function<void()> set;
      const char* expected;
   };
   // Doubles are stored with six significant digits, so 3.14159265 becomes "3.14159" and loses
   // precision when read back.
   const Case cases[] = {
      {[this] { root_->Set("v", 0.1); }, "0.1"},
      {[this] { root_->Set("v", 1e20); }, "1e+20"},
      {[this] { root_->Set("v", 3.14159265); }, "3.14159"},
      {[this] { root_->Set("v", int32_t(-12)); }, "-12"},
      {[this] { root_->Set("v", int64_t(4294967297LL)); }, "4294967297"},
      {[this] { root_->Set("v", true); }, "true"},
      {[this] { root_->Set(std::string("v"), false); }, "false"},
   };
   for (const Case& c : cases) {
      c.set();
      std::string text;
      EXPECT_TRUE(root_->Get("v", text));
      EXPECT_EQ(c.expected, text);
   }
}

TEST_F(ConfigViewBaseTest, SetRefusesToMixValuesAndChildren)
{
   root_->Set("a/b", "1");
   // A node holds either a value or children: a has the child b and can't take a value, while b
   // has a value and can't take a child.
   EXPECT_EQ("Config::View::Set failed. Node a already has a child.",
             MessageOf([&] { root_->Set("a", "x"); }));
   EXPECT_EQ("Cannot create path a/b/c. Element b already has value 1",
             MessageOf([&] { root_->Set("a/b/c", "x"); }));
   std::list<std::string> children;
   EXPECT_TRUE(root_->GetChildren("a", children));
   // Neither refused call changed the tree, so b is still the one child of a.
   EXPECT_EQ(std::list<std::string>({"b"}), children);
}

TEST_F(ConfigViewBaseTest, ChildrenAreListedInTreeOrder)
{
   root_->Set("p/c", "3");
   root_->Set("p/b[0001]", "2");
   root_->Set("p/b[0000]", "1");
   std::list<std::string> children;
   EXPECT_TRUE(root_->GetChildren("p", children));
   EXPECT_EQ(std::list<std::string>({"b[0000]", "b[0001]", "c"}), children);
   // With a name given, the list holds just the siblings of that name, their indexes included; c
   // is left out.
   EXPECT_TRUE(root_->GetChildren("p", "b", children));
   EXPECT_EQ(std::list<std::string>({"b[0000]", "b[0001]"}), children);
   EXPECT_FALSE(root_->GetChildren("missing", children));
   // The list still held two entries from the call before, so a failed lookup must clear it.
   EXPECT_TRUE(children.empty());
}

TEST_F(ConfigViewBaseTest, NextIndexProposesTheFollowingIndex)
{
   struct Case {
      std::list<std::string> existing;
      const char* expected;
   };
   // Trailing digits are counted up at the same width: 0007 gives 0008 and x0041 gives x0042.
   // Where there are none, or 9999 can't grow, 0000 is appended, which gives abc0000 and 99990000.
   // Without a sibling of that name the index starts at 0000, and an existing sibling without an
   // index is an error.
   const Case cases[] = {
      {{}, "0000"},
      {{"servers/other"}, "0000"},
      {{"servers/server[0000]", "servers/server[0007]"}, "0008"},
      {{"servers/server[9999]"}, "99990000"},
      {{"servers/server[abc]"}, "abc0000"},
      {{"servers/server[x0041]"}, "x0042"},
      {{"servers/server"}, nullptr},
   };
   for (const Case& c : cases) {
      root_->Remove("/");
      for (const std::string& path : c.existing) {
         root_->Set(path, "v");
      }
      std::string index;
      if (c.expected == nullptr) {
         EXPECT_EQ("Invalid argument", MessageOf([&] { root_->NextIndex("servers/server", index); }));
         continue;
      }
      root_->NextIndex("servers/server", index);
      EXPECT_EQ(c.expected, index);
   }
   std::string index;
   // A path of a single part is refused.
   EXPECT_EQ("Invalid argument", MessageOf([&] { root_->NextIndex("server", index); }));
}

TEST_F(ConfigViewBaseTest, ViewsFollowTheirNode)
{
   Ref<Config::View> view;
   // False says the node does not exist yet, but the view is still filled in, and the Set below
   // creates x/y/z through it.
   EXPECT_FALSE(root_->GetView("x/y", view));
   view->Set("z", "1");
   std::string value;
   EXPECT_TRUE(root_->Get("x/y/z", value));
   EXPECT_EQ("1", value);

   // Removed and created again: the view finds the new node.
   root_->Remove("x");
   EXPECT_FALSE(view->Exists("z"));
   root_->Set("x/y/z", "2");
   EXPECT_TRUE(view->Get("z", value));
   EXPECT_EQ("2", value);
}

TEST_F(ConfigViewBaseTest, ReplaceMergeAndAttach)
{
   Ref<Config> other;
   CreateScratchConfig(other);
   Ref<Config::View> otherRoot;
   other->GetRootView(otherRoot);
   otherRoot->Set("k", "1");
   otherRoot->Set("m/n", "2");

   Ref<Config::View> target;
   root_->GetView("t", target);
   root_->Set("t/old", "x");
   // Replaces everything under t, so old disappears. The source keeps its nodes, which the merges
   // below rely on.
   target->Replace("/", otherRoot.Get());
   std::list<std::string> children;
   EXPECT_TRUE(root_->GetChildren("t", children));
   EXPECT_EQ(std::list<std::string>({"k", "m"}), children);

   root_->Set("t/k", "0");
   // With true the target's own 0 stays; the second merge passes false and overwrites it with 1.
   target->Merge(otherRoot.Get(), true);
   std::string value;
   root_->Get("t/k", value);
   EXPECT_EQ("0", value);
   target->Merge(otherRoot.Get(), false);
   root_->Get("t/k", value);
   EXPECT_EQ("1", value);

   root_->Attach("mounted/here", other.Get());
   EXPECT_TRUE(root_->Get("mounted/here/m/n", value));
   EXPECT_EQ("2", value);
   // Attach moves the nodes over instead of copying them, which leaves the attached configuration
   // empty.
   EXPECT_FALSE(otherRoot->Exists("k"));
   Ref<Config> third;
   CreateScratchConfig(third);
   // An existing node can't be attached over, and a path of a single part is refused.
   EXPECT_EQ("Already Exists", MessageOf([&] { root_->Attach("mounted/here", third.Get()); }));
   EXPECT_EQ("Invalid argument", MessageOf([&] { root_->Attach("plain", third.Get()); }));
}

TEST_F(ConfigViewBaseTest, MergeIntoAMissingNodeIsFatal)
{
   Ref<Config::View> missing;
   // The node does not exist, but a view of it is still returned. Set would create the node,
   // whereas Merge asserts that it is there and ends the process.
   root_->GetView("not/there", missing);
   OVO_EXPECT_PANIC(missing->Merge(root_.Get(), false), "ASSERT lattix/main/ConfigViewBase\\.cpp:");
}

TEST_F(ConfigViewBaseTest, ScratchConfigCannotLoadOrSave)
{
   // A scratch configuration reports the two differently: Load throws, while Save just returns
   // false.
   EXPECT_EQ("Not Supported", MessageOf([&] { config_->Load(); }));
   EXPECT_FALSE(config_->Save());
   EXPECT_TRUE(config_->IsScratch());
}

} // namespace
