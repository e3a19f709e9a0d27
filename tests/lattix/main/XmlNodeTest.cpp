/*
 * Builds XML trees by hand and checks which nodes may hold which, how linking, moving and
 * replacing keep the parent and sibling pointers right, and how trees are written as text. Small
 * helpers create elements and text nodes and write a node into a string. A refused child must
 * bring an exact message and leave both nodes unlinked. Further tests find elements and attributes
 * by namespace, step over nil elements, and free a parent with a very long list of children.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lattix/main/Exception.h"
#include "lattix/main/StringWriter.h"
#include "lattix/main/XmlNodeImpl.h"

namespace {

using namespace Lattix;
using namespace Lattix::Xml;

// The prefix comes last here so that it can be left out; CreateElementNode takes it before the
// name.
Ref<ElementNode> Element(const std::string& name, const std::string& prefix = "")
{
   Ref<ElementNode> element;
   CreateElementNode(prefix, name, element);
   return element;
}

Ref<TextNode> Text(const std::string& text)
{
   Ref<TextNode> node;
   CreateTextNode(node);
   node->SetText(text);
   return node;
}

std::string Written(Node* node, bool indented = false)
{
   Ref<StringWriter> writer = CreateStringWriter();
   if (indented) {
      node->WriteIndented(writer.Get());
   } else {
      node->Write(writer.Get());
   }
   return writer->GetString();
}

// Every node kind, made fresh for each case.
Ref<Node> MakeNode(int type)
{
   switch (type) {
   case DOCUMENT_NODE: {
      Ref<Document> document;
      CreateDocument(document);
      return document;
   }
   case TEXT_NODE: return Text("t");
   case CDATA_SECTION_NODE: return new CDataNodeImpl();
   case COMMENT_NODE: return new CommentNodeImpl("c");
   case ELEMENT_NODE: return Element("e");
   // The default branch serves PROCESSING_INSTRUCTION_NODE and makes every path return a node.
   default: return new ProcessingInstructionNodeImpl("target", "data");
   }
}

TEST(XmlNodeTest, ChildRulesRefuseWithTheirMessages)
{
   struct Case {
      int parent;
      int child;
      const char* error;  // null: accepted
   };
   // The parent's kind decides what is refused and with which message. A CDATA section, for one,
   // takes text but no element, while a text node takes neither.
   const Case cases[] = {
      {DOCUMENT_NODE, DOCUMENT_NODE, "DocumentNode cannot have document node as child"},
      {DOCUMENT_NODE, TEXT_NODE, "DocumentNode cannot have text node children"},
      {DOCUMENT_NODE, CDATA_SECTION_NODE, "DocumentNode cannot have CData node children"},
      {DOCUMENT_NODE, ELEMENT_NODE, nullptr},
      {DOCUMENT_NODE, COMMENT_NODE, nullptr},
      {DOCUMENT_NODE, PROCESSING_INSTRUCTION_NODE, nullptr},
      {ELEMENT_NODE, DOCUMENT_NODE, "Elements cannot have document or PI children."},
      {ELEMENT_NODE, PROCESSING_INSTRUCTION_NODE, "Elements cannot have document or PI children."},
      {ELEMENT_NODE, TEXT_NODE, nullptr},
      {ELEMENT_NODE, CDATA_SECTION_NODE, nullptr},
      {ELEMENT_NODE, COMMENT_NODE, nullptr},
      {ELEMENT_NODE, ELEMENT_NODE, nullptr},
      {CDATA_SECTION_NODE, TEXT_NODE, nullptr},
      {CDATA_SECTION_NODE, ELEMENT_NODE, "Cannot add non-text child to CData node."},
      {TEXT_NODE, TEXT_NODE, "Cannot add child to text node."},
      {TEXT_NODE, ELEMENT_NODE, "Cannot add child to text node."},
      {COMMENT_NODE, TEXT_NODE, "Cannot add child to Comment node."},
      {PROCESSING_INSTRUCTION_NODE, TEXT_NODE, "Cannot add child to PI node."},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "parent " << c.parent << " child " << c.child);
      Ref<Node> parent = MakeNode(c.parent);
      Ref<Node> child = MakeNode(c.child);
      if (c.error == nullptr) {
         parent->AppendChild(child.Get());
         // An accepted child is linked both ways: the parent has it as last child, and it points
         // back to the parent.
         EXPECT_EQ(parent->GetLastChild(), child.Get());
         EXPECT_EQ(child->GetParent(), parent.Get());
         continue;
      }
      try {
         parent->AppendChild(child.Get());
         ADD_FAILURE() << "accepted";
      } catch (const InvalidArgumentException& e) {
         EXPECT_STREQ(c.error, e.what());
      }
      // A refusal must come before any linking, so the parent has no child and the child no
      // parent.
      EXPECT_EQ(parent->GetFirstChild(), nullptr);
      EXPECT_EQ(child->GetParent(), nullptr);
   }
}

TEST(XmlNodeTest, DocumentHasOneRootBetweenCommentsAndInstructions)
{
   Ref<Document> document;
   CreateDocument(document);
   Ref<Node> before = new CommentNodeImpl("before");
   Ref<Node> after = new ProcessingInstructionNodeImpl("pi", "x");
   Ref<ElementNode> root = Element("root");
   document->AppendChild(before.Get());
   document->AppendChild(root.Get());
   document->AppendChild(after.Get());
   // The root is the document's element child, wherever it stands among comments and instructions.
   EXPECT_EQ(document->GetRootElement(), root.Get());

   Ref<ElementNode> second = Element("second");
   try {
      // Appending does not replace a root that is already there; SetRootElement below does.
      document->AppendChild(second.Get());
      ADD_FAILURE() << "second root accepted";
   } catch (const InvalidArgumentException& e) {
      EXPECT_STREQ("Document's Root Element Node already set", e.what());
   }
   // A document ends each of its children with a line break. The refused second root has left no
   // trace.
   EXPECT_EQ("<!--before-->\n<root/>\n<?pi x?>\n", Written(document.Get()));

   // A new root takes the old one's place between the neighbours.
   document->SetRootElement(second.Get());
   EXPECT_EQ(document->GetRootElement(), second.Get());
   // The old root is still held by this test, so its parent pointer has to be cleared and not left
   // on the document.
   EXPECT_EQ(root->GetParent(), nullptr);
   EXPECT_EQ("<!--before-->\n<second/>\n<?pi x?>\n", Written(document.Get()));

   // A document may lose its root and keep the comment and the instruction, but it can no longer
   // be written.
   document->RemoveChild(second.Get());
   EXPECT_EQ(document->GetRootElement(), nullptr);
   try {
      Written(document.Get());
      ADD_FAILURE() << "written without root";
   } catch (const InvalidStateException& e) {
      EXPECT_STREQ("No root - no doc.", e.what());
   }
}

TEST(XmlNodeTest, LinkingMovesANodeAndKeepsSiblingLinks)
{
   Ref<ElementNode> first = Element("first");
   Ref<ElementNode> second = Element("second");
   Ref<ElementNode> a = Element("a");
   Ref<ElementNode> b = Element("b");
   Ref<ElementNode> c = Element("c");
   first->AppendChild(a.Get());
   first->AppendChild(c.Get());
   // Goes between two linked siblings, so the links of both a and c have to change.
   first->InsertBefore(b.Get(), c.Get());
   EXPECT_EQ("<first><a/><b/><c/></first>", Written(first.Get()));

   // b still belongs to first. Appending it elsewhere must unlink it there and close the gap, so
   // that a and c become neighbours.
   second->AppendChild(b.Get());
   EXPECT_EQ("<first><a/><c/></first>", Written(first.Get()));
   EXPECT_EQ(a->GetNextSibling(), c.Get());
   EXPECT_EQ(c->GetPreviousSibling(), a.Get());
   EXPECT_EQ(b->GetParent(), second.Get());

   // Moves b back behind the last child: first gets a new last child, and second, which held only
   // b, becomes empty.
   first->InsertAfter(b.Get(), c.Get());
   EXPECT_EQ(first->GetLastChild(), b.Get());
   EXPECT_EQ(second->GetFirstChild(), nullptr);
   first->RemoveChild(a.Get());
   EXPECT_EQ("<first><c/><b/></first>", Written(first.Get()));
   EXPECT_EQ(a->GetParent(), nullptr);
   // A removed node must not keep a pointer to its former neighbour c, which can be freed without
   // it.
   EXPECT_EQ(a->GetNextSibling(), nullptr);
}

TEST(XmlNodeTest, SerializationEscapesAndIndents)
{
   struct Case {
      const char* name;
      // A function instead of a node, so that each tree is built just before it is written.
      std::function<Ref<Node>()> build;
      bool indented;
      std::string expected;
   };
   const Case cases[] = {
      {"empty element", [] { return Element("a"); }, true, "<a/>"},
      {"indented child",
       [] {
          Ref<ElementNode> a = Element("a");
          // The temporary Ref ends with this statement. The child lives on because the parent then
          // holds a reference of its own.
          a->AppendElement(Element("b").Get());
          return a;
       },
       true, "<a>\n  <b/>\n</a>"},
      {"text first stays inline",
       [] {
          // Text as the first child turns indentation off for the element, since added blanks
          // would become part of its content.
          Ref<ElementNode> a = Element("a");
          a->AppendText(Text("x").Get());
          a->AppendElement(Element("b").Get());
          return a;
       },
       true, "<a>x<b/></a>"},
      {"qualified name and escaped attribute",
       [] {
          Ref<ElementNode> a = Element("Body", "soap");
          // q is written before v although v is set first. Both kinds of quotes are escaped in
          // values, along with < and &.
          a->SetAttribute("v", "a<b&'c'");
          a->SetAttribute("q", "\"");
          return a;
       },
       false, "<soap:Body q=\"&quot;\" v=\"a&lt;b&amp;&apos;c&apos;\"/>"},
      {"control bytes",
       [] {
          Ref<ElementNode> a = Element("a");
          // Bytes 0x07 and 0x1f are not allowed in XML 1.0 and come out as %07 and %1f, while tab
          // and line feed stay. The bars also end the hex escapes in this literal.
          a->AppendText(Text(std::string("\x07|\t|\n|\x1f|>")).Get());
          return a;
       },
       false, "<a>%07|\t|\n|%1f|&gt;</a>"},
      // A parser turns a literal CR into LF: it must go out as a reference.
      {"carriage return",
       [] {
          Ref<ElementNode> a = Element("a");
          a->SetAttribute("v", "1\r2");
          // Only the CR of the pair becomes a reference; the line feed after it is written as it
          // is.
          a->AppendText(Text("x\r\ny").Get());
          return a;
       },
       false, "<a v=\"1&#xD;2\">x&#xD;\ny</a>"},
      {"comment, CDATA and PI unescaped",
       [] {
          Ref<ElementNode> a = Element("a");
          a->AppendChild(Ref<Node>(new CommentNodeImpl("<c>")).Get());
          // In the indented form the comment gets two blanks in front, but the section starts at
          // the beginning of its line. The angle brackets inside both stay as they are.
          Ref<Node> section = new CDataNodeImpl();
          section->AppendChild(Text("<y>").Get());
          a->AppendChild(section.Get());
          return a;
       },
       true, "<a>\n  <!--<c>-->\n<![CDATA[<y>]]>\n</a>"},
      {"no declaration without version",
       [] {
          Ref<Document> document;
          CreateDocument(document);
          // An encoding alone brings no declaration; it is written only when a version is set, as
          // in the next case.
          document->SetEncoding("UTF-8");
          document->AppendChild(Element("r").Get());
          return document;
       },
       false, "<r/>\n"},
      {"declaration",
       [] {
          Ref<Document> document;
          CreateDocument(document);
          document->SetVersion("1.0");
          document->SetEncoding("UTF-8");
          document->AppendChild(Element("r").Get());
          return document;
       },
       false, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r/>\n"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Ref<Node> node = c.build();
      EXPECT_EQ(c.expected, Written(node.Get(), c.indented));
   }
}

TEST(XmlNodeTest, NamespaceLookups)
{
   // <root xmlns="urn:default" xmlns:p="urn:p"><mid><p:x/><x/><y xmlns="urn:y"/></mid></root>
   Ref<ElementNode> root = Element("root");
   // Namespaces are declared through ordinary attributes, so a lookup has to read them from the
   // element and its ancestors.
   root->SetAttribute("xmlns", "urn:default");
   root->SetAttribute("xmlns:p", "urn:p");
   Ref<ElementNode> mid = Element("mid");
   root->AppendElement(mid.Get());
   Ref<ElementNode> prefixed = Element("x", "p");
   Ref<ElementNode> plain = Element("x");
   Ref<ElementNode> own = Element("y");
   own->SetAttribute("xmlns", "urn:y");
   mid->AppendElement(prefixed.Get());
   mid->AppendElement(plain.Get());
   mid->AppendElement(own.Get());

   // A search by local name ignores the prefix: p:x is found first, and the plain x is its next
   // match.
   EXPECT_EQ(prefixed.Get(), mid->FindChildElement("x"));
   EXPECT_EQ(plain.Get(), prefixed->FindNextSiblingElement("x"));
   // Bound only on the grandparent.
   EXPECT_EQ(prefixed.Get(), mid->FindChildElementNS(ExpandedName("urn:p", "x")));
   // The empty namespace finds the unprefixed child despite the default namespace above.
   EXPECT_EQ(plain.Get(), mid->FindChildElementNS(ExpandedName("", "x")));
   EXPECT_EQ(own.Get(), mid->FindChildElementNS(ExpandedName("urn:y", "y")));
   // The xmlns on y hides the default namespace declared on root, so y is not found under
   // urn:default.
   EXPECT_EQ(nullptr, mid->FindChildElementNS(ExpandedName("urn:default", "y")));
   EXPECT_EQ(ExpandedName("urn:p", "x"), prefixed->GetExpandedName());

   std::string uri;
   EXPECT_TRUE(plain->LookupNamespace("p", uri));
   EXPECT_EQ("urn:p", uri);
   // The XML standard binds the prefix xml by itself, but no attribute in this tree declares it,
   // so the lookup reports false.
   EXPECT_FALSE(plain->LookupNamespace("xml", uri));

   Ref<ElementNode> attributes = Element("a");
   // Linked into the tree before the lookups, because p is bound only on root and is reached
   // through the parents.
   mid->AppendElement(attributes.Get());
   attributes->SetAttribute("id", "plain");
   attributes->SetAttribute("p:id", "qualified");
   std::string value;
   EXPECT_TRUE(attributes->GetAttributeNS(ExpandedName("", "id"), value));
   EXPECT_EQ("plain", value);
   EXPECT_TRUE(attributes->GetAttributeNS(ExpandedName("urn:p", "id"), value));
   EXPECT_EQ("qualified", value);
   // A default namespace does not apply to attributes: id without a prefix is in no namespace,
   // even though urn:default is in scope here.
   EXPECT_FALSE(attributes->GetAttributeNS(ExpandedName("urn:default", "id"), value));
   EXPECT_TRUE(attributes->RemoveAttribute("id"));
   EXPECT_FALSE(attributes->GetAttribute("id", value));
}

TEST(XmlNodeTest, ElementNavigationPassesOverNilElements)
{
   Ref<ElementNode> parent = Element("p");
   // Blank text comes first, to show that navigation passes over nodes that are not elements.
   parent->AppendText(Text("  ").Get());
   Ref<ElementNode> nil = Element("nil");
   nil->SetAttribute("xsi:nil", "1");
   Ref<ElementNode> null = Element("null");
   null->SetAttribute("xsi:null", "true");
   Ref<ElementNode> notNil = Element("value");
   // The value counts, not the mere presence of the attribute: "1" and "true" make an element nil
   // above, "false" does not.
   notNil->SetAttribute("xsi:nil", "false");
   parent->AppendElement(nil.Get());
   parent->AppendElement(null.Get());
   parent->AppendElement(notNil.Get());
   EXPECT_EQ(notNil.Get(), GetFirstChildElement(parent.Get()));
   EXPECT_EQ(nullptr, GetNextSiblingElement(notNil.Get()));
   // A null parent gives null instead of failing.
   EXPECT_EQ(nullptr, GetFirstChildElement(nullptr));
}

TEST(XmlNodeTest, LongSiblingChainIsFreedWithoutRecursion)
{
   Ref<ElementNode> parent = Element("p");
   // If each child released the next from its own destructor, 200000 nested calls would be likely
   // to overflow the stack.
   for (int i = 0; i < 200000; ++i) {
      parent->AppendElement(Element("c").Get());
   }
   // The last link of the chain, and the only child the test still holds once the parent is gone.
   Ref<ElementNode> survivor = Element("kept");
   parent->AppendElement(survivor.Get());
   // Drops the last reference to the parent and so frees the chain. The survivor's pointers to its
   // parent and its previous sibling must be cleared, since both are gone.
   parent = nullptr;
   EXPECT_EQ(nullptr, survivor->GetParent());
   EXPECT_EQ(nullptr, survivor->GetPreviousSibling());
   // The parent has given up its reference, so only the test's own is left.
   EXPECT_EQ(1, survivor->GetRefCount());
}

} // namespace
