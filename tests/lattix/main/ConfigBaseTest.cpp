/*
 * Checks the node tree beneath a configuration: path parsing, sibling order, creation, removal,
 * merging, copying and moving. Tree builds a tree from path and value pairs, an operation of
 * ConfigBase changes it, and Dump turns the result into one string to compare. Trees come from
 * Root, which records them in roots so that the fixture can clear them after each case.
 */
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lattix/main/ConfigBase.h"
#include "lattix/main/Exception.h"

namespace {

using namespace Lattix;
using namespace Lattix::Service;
typedef ConfigBase::Node Node;

// Parents and children hold each other: every tree made here is cleared at the end.
std::vector<Ref<Node>> roots;

// Creates an unnamed node without an index and records it for clearing. Code that makes a root in
// some other way has to clear it itself.
Ref<Node> Root()
{
   Ref<Node> root = new Node("", Optional<std::string>());
   roots.push_back(root);
   return root;
}

class ConfigBaseTest : public testing::Test {
protected:
   ~ConfigBaseTest() override
   {
      // Clearing breaks the reference cycles between parents and children; dropping the entries in
      // roots alone would leave the nodes alive.
      for (const Ref<Node>& root : roots) {
         ConfigBase::Clear(root.Get());
      }
      roots.clear();
   }
};

// Builds a tree from "path=value" entries.
Ref<Node> Tree(const std::map<std::string, std::string>& values)
{
   Ref<Node> root = Root();
   for (const auto& entry : values) {
      // CreatePath returns the node and whether it was newly created; just the node is needed
      // here.
      ConfigBase::SetValue(ConfigBase::CreatePath(root.Get(), entry.first).first, entry.second);
   }
   return root;
}

// "name=value" leaves in tree order, '/' between levels.
std::string Dump(Node* node, const std::string& prefix = "")
{
   // A node with a value is a leaf. A node with neither value nor children adds nothing to the
   // text, so an empty root dumps as "".
   if (node->HasValue()) {
      return prefix + "=" + node->value.GetValue() + ";";
   }
   std::string text;
   for (const Ref<Node>& child : node->children) {
      text += Dump(child.Get(), prefix.empty() ? child->GetDisplayName()
                                               : prefix + "/" + child->GetDisplayName());
   }
   return text;
}

// Returns a marker text when nothing is thrown, so a missing exception fails the comparison and
// shows up in its output.
std::string MessageOf(const std::function<void()>& call)
{
   try {
      call();
   } catch (const Exception& e) {
      return e.what();
   }
   return "(no exception)";
}

TEST_F(ConfigBaseTest, PathSyntax)
{
   Ref<Node> root = Tree({{"a/b", "1"}, {"b", "plain"}, {"b[0000]", "first"}, {"b[0001]", "last"}});
   Node* b = ConfigBase::Find(root.Get(), "b");
   ASSERT_NE(nullptr, b);
   EXPECT_EQ("plain", b->value.GetValue());
   // A name without an index and the same name with one are separate siblings, and b[0001] sorts
   // last here.
   EXPECT_EQ(root->children.back().Get(), ConfigBase::Find(root.Get(), "b[0001]"));
   EXPECT_EQ(nullptr, ConfigBase::Find(root.Get(), "b[0002]"));
   // Empty parts between slashes are skipped, so a path of nothing but slashes means the start
   // node itself.
   for (const char* self : {"", "/", "//", "///"}) {
      EXPECT_EQ(root.Get(), ConfigBase::Find(root.Get(), self)) << self;
   }
   EXPECT_EQ(ConfigBase::Find(root.Get(), "a/b"), ConfigBase::Find(root.Get(), "a//b/"));
   EXPECT_NE(nullptr, ConfigBase::Find(root.Get(), "a//b/"));

   Ref<Node> empty = Root();
   // Empty brackets are accepted and kept as an empty index, which differs from having none.
   ConfigBase::CreatePath(empty.Get(), "a[]");
   EXPECT_EQ("a[]", empty->children.front()->GetDisplayName());
   // Refused are an unclosed bracket, text after the closing bracket, and a bracket still open at
   // a slash.
   for (const char* bad : {"b[", "a[1]x", "x/b[0/y"}) {
      EXPECT_EQ("Invalid argument", MessageOf([&] { ConfigBase::Find(root.Get(), bad); })) << bad;
      EXPECT_EQ("Invalid argument", MessageOf([&] { ConfigBase::CreatePath(root.Get(), bad); }))
         << bad;
   }
   // The refused calls left the tree alone: x/b[0/y did not even create its valid first part, x.
   EXPECT_EQ("a/b=1;b=plain;b[0000]=first;b[0001]=last;", Dump(root.Get()));
}

TEST_F(ConfigBaseTest, SiblingsSortByNameThenIndex)
{
   Ref<Node> root = Root();
   for (const char* path : {"c", "b[0001]", "b", "b[0000]", "B", "a"}) {
      ConfigBase::CreatePath(root.Get(), path);
   }
   std::string order;
   for (const Ref<Node>& child : root->children) {
      order += child->GetDisplayName() + " ";
   }
   // Upper case sorts before lower case, and a name without an index comes before its indexed
   // siblings.
   EXPECT_EQ("B a b b[0000] b[0001] c ", order);
   Ref<Node> duplicate = new Node("b", std::string("0000"));
   // b[0000] exists already, so a second node with the same name and index is refused and the
   // count stays at 6.
   EXPECT_EQ("Invalid argument", MessageOf([&] { ConfigBase::AddChild(root.Get(), duplicate.Get()); }));
   EXPECT_EQ(6u, root->children.size());
}

TEST_F(ConfigBaseTest, CreatePathBelowAValueFailsAndChangesNothing)
{
   Ref<Node> root = Tree({{"x/y", "5"}, {"x/w", "6"}});
   EXPECT_EQ("Cannot create path x/y/z. Element y already has value 5",
             MessageOf([&] { ConfigBase::CreatePath(root.Get(), "x/y/z"); }));
   EXPECT_EQ("x/w=6;x/y=5;", Dump(root.Get()));

   Node* existing = ConfigBase::Find(root.Get(), "x/w");
   std::pair<Node*, bool> again = ConfigBase::CreatePath(root.Get(), "x/w");
   EXPECT_EQ(existing, again.first);
   EXPECT_FALSE(again.second);
   // Both v and u are missing and get created; the flag refers to the path's last node, which
   // starts without a value.
   std::pair<Node*, bool> created = ConfigBase::CreatePath(root.Get(), "x/v/u");
   EXPECT_TRUE(created.second);
   EXPECT_FALSE(created.first->HasValue());
}

TEST_F(ConfigBaseTest, RemoveTakesEmptyAncestorsAlong)
{
   struct Case {
      std::map<std::string, std::string> tree;
      const char* removed;
      const char* left;
   };
   // Removing a/b/c leaves b empty, so b goes too, and then a unless it has another child. With
   // a/d present, a stays and "a/d=2;" is left.
   const Case cases[] = {
      {{{"a/b/c", "1"}}, "a/b/c", ""},
      {{{"a/b/c", "1"}, {"a/d", "2"}}, "a/b/c", "a/d=2;"},
      {{{"a/b/c", "1"}, {"a/b/e", "3"}}, "a/b", ""},
      {{{"a/b/c", "1"}, {"x", "2"}}, "a/b/c", "x=2;"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.removed);
      Ref<Node> root = Tree(c.tree);
      // This reference keeps the node alive after removal, so its attached flag can still be read.
      Ref<Node> removedNode = ConfigBase::Find(root.Get(), c.removed);
      EXPECT_TRUE(ConfigBase::Remove(root.Get(), c.removed));
      EXPECT_EQ(c.left, Dump(root.Get()));
      EXPECT_FALSE(removedNode->attached);
      EXPECT_FALSE(ConfigBase::Remove(root.Get(), c.removed));
   }
   // Started below the root, the chain above the start goes too.
   Ref<Node> root = Tree({{"a/b/c", "1"}, {"z", "2"}});
   EXPECT_TRUE(ConfigBase::Remove(ConfigBase::Find(root.Get(), "a/b"), "c"));
   EXPECT_EQ("z=2;", Dump(root.Get()));
}

TEST_F(ConfigBaseTest, MergeWithAndWithoutKeepingExistingValues)
{
   struct Case {
      bool keepExisting;
      const char* expected;
   };
   // x exists on both sides: it becomes 1 when existing values are not kept and stays 0 when they
   // are. y is added and s/k is untouched either way.
   const Case cases[] = {{false, "s/k=3;x=1;y=2;"}, {true, "s/k=3;x=0;y=2;"}};
   for (const Case& c : cases) {
      Ref<Node> target = Tree({{"x", "0"}, {"s/k", "3"}});
      Ref<Node> source = Tree({{"x", "1"}, {"y", "2"}});
      ConfigBase::Merge(target.Get(), source.Get(), c.keepExisting);
      EXPECT_EQ(c.expected, Dump(target.Get())) << c.keepExisting;
      EXPECT_EQ(target.Get(), ConfigBase::Find(target.Get(), "y")->parent.Get());
      // The source keeps its own nodes.
      EXPECT_EQ("x=1;y=2;", Dump(source.Get()));
   }

   Ref<Node> target = Tree({{"x", "0"}, {"a", "1"}});
   Ref<Node> subtree = Tree({{"b/c", "2"}, {"x/y", "1"}});
   EXPECT_EQ("merge target expected a value at x",
             MessageOf([&] { ConfigBase::Merge(target.Get(), subtree.Get(), false); }));
   // b/c sorts before the conflicting x, yet it is not in the target: a failed merge must leave
   // nothing half done.
   EXPECT_EQ("a=1;x=0;", Dump(target.Get()));
   Ref<Node> inner = Tree({{"x/y", "1"}});
   Ref<Node> value = Tree({{"x", "1"}});
   EXPECT_EQ("merge target did not expect a value at x",
             MessageOf([&] { ConfigBase::Merge(inner.Get(), value.Get(), false); }));
}

TEST_F(ConfigBaseTest, CopyAndMove)
{
   Ref<Node> source = Tree({{"a/b", "1"}, {"a/c[7]", "2"}, {"d", "3"}});
   Ref<Node> copy = Root();
   ConfigBase::CopyFrom(copy.Get(), source.Get());
   EXPECT_EQ(Dump(source.Get()), Dump(copy.Get()));
   // Changing the copy must not reach the source, so copying has to create new nodes.
   ConfigBase::SetValue(ConfigBase::Find(copy.Get(), "a/b"), "changed");
   EXPECT_EQ("1", ConfigBase::Find(source.Get(), "a/b")->value.GetValue());

   Ref<Node> moved = Root();
   ConfigBase::MoveFrom(moved.Get(), source.Get());
   EXPECT_EQ("a/b=1;a/c[7]=2;d=3;", Dump(moved.Get()));
   // Moving, unlike copying, empties the source, and the nodes' parent becomes the new root.
   EXPECT_FALSE(source->HasChildren());
   EXPECT_EQ(moved.Get(), ConfigBase::Find(moved.Get(), "d")->parent.Get());
}

} // namespace
