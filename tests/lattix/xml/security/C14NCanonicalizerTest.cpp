/*
 * Parses small documents, canonicalizes them from a chosen apex element and compares the resulting
 * text exactly with the exclusive canonical form. The first test varies the document, the apex and
 * the inclusive prefixes; the second keeps one document and varies the filter that accepts or
 * refuses nodes. The last checks that an apex of another node type is refused with an exception.
 * Since the comparison is exact, each space, quote and escape in an expected string counts.
 */
#include "lattix/xml/security/C14NCanonicalizerExclusive.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lattix/main/Exception.h"
#include "lattix/main/XmlNode.h"
#include "lattix/xml/security/NodeFilter.h"
#include "tests/lattix/xml/security/XmlSecurityTestSupport.h"

namespace {

using Lattix::Ref;
using Lattix::Xml::Document;
using Lattix::Xml::ElementNode;
using Lattix::Xml::Security::AcceptAllNodesFilter;
using Lattix::Xml::Security::C14NCanonicalizerExclusive;
using Lattix::Xml::Security::ExcludeNodeFilter;
using Lattix::Xml::Security::NodeFilter;
using Lattix::Xml::Security::SkipWsAndCommentsFilter;
using XmlSecurityTest::Canonicalize;
using XmlSecurityTest::FindElement;
using XmlSecurityTest::Parse;

// One rendering: the document is parsed, the apex looked up by local name, and the output compared
// with expected. The text in what labels a failure.
struct Case {
   const char* what;
   const char* document;
   const char* apex; // local name of the apex; null for the root
   // Prefixes to declare at the apex even if nothing there uses them. One with no declaration in
   // scope is skipped, as "x" is in the last case.
   std::vector<std::string> inclusivePrefixes;
   const char* expected;
};

TEST(C14NCanonicalizerTest, RendersTheExclusiveForm)
{
   // Declarations and attributes sort by different keys. In the second case xmlns:b precedes
   // xmlns:z because declarations go by prefix, yet z:j and z:k precede b:k because attributes go
   // by URI, and urn:a comes before urn:b. The attribute without a namespace comes ahead of them
   // all.
   const Case cases[] = {
      {"declarations before attributes, unused one left out",
       "<b:e xmlns:b='urn:b' xmlns:a='urn:a' xmlns:c='urn:c' z='1' a:y='2' x='3'/>", nullptr, {},
       "<b:e xmlns:a=\"urn:a\" xmlns:b=\"urn:b\" x=\"3\" z=\"1\" a:y=\"2\"></b:e>"},
      {"namespaced attributes sort by URI, then name",
       "<e xmlns:z='urn:a' xmlns:b='urn:b' b:k='1' z:k='2' k='3' z:j='4'/>", nullptr, {},
       "<e xmlns:b=\"urn:b\" xmlns:z=\"urn:a\" k=\"3\" z:j=\"4\" z:k=\"2\" b:k=\"1\"></e>"},
      {"a child in its parent's namespace declares nothing",
       "<p:a xmlns:p='urn:p'><p:b/></p:a>", nullptr, {},
       "<p:a xmlns:p=\"urn:p\"><p:b></p:b></p:a>"},
      {"a child that rebinds the prefix declares it",
       "<p:a xmlns:p='urn:p'><p:b xmlns:p='urn:q'><p:c/></p:b></p:a>", nullptr, {},
       "<p:a xmlns:p=\"urn:p\"><p:b xmlns:p=\"urn:q\"><p:c></p:c></p:b></p:a>"},
      {"a declaration leaves no trace on the following sibling",
       "<a><p:b xmlns:p='urn:p'/><p:c xmlns:p='urn:p'/></a>", nullptr, {},
       "<a><p:b xmlns:p=\"urn:p\"></p:b><p:c xmlns:p=\"urn:p\"></p:c></a>"},
      {"an element in no namespace undoes the default namespace",
       "<a xmlns='urn:d'><b xmlns=''/><c/></a>", nullptr, {},
       "<a xmlns=\"urn:d\"><b xmlns=\"\"></b><c></c></a>"},
      {"an empty default namespace with nothing to undo is not written",
       "<a xmlns=''><b/></a>", nullptr, {}, "<a><b></b></a>"},
      {"comments and CDATA sections render nothing, whitespace text stays",
       "<a> <!--note--><![CDATA[x<y]]><b/>t</a>", nullptr, {}, "<a> <b></b>t</a>"},
      {"text escapes &, <, > and carriage return only",
       "<a>&amp;&lt;&gt;\"'&#13;&#9;&#10;</a>", nullptr, {},
       "<a>&amp;&lt;&gt;\"'&#xD;\t\n</a>"},
      {"attribute values escape tab, line feed, quote and '>' too",
       "<a v='&#9;&#10;&quot;&gt;&amp;&lt;&#13;x'/>", nullptr, {},
       "<a v=\"&#x9;&#xA;&quot;&gt;&amp;&lt;&#xD;x\"></a>"},
      {"ancestors' prefixes only when used, the nearer declaration winning",
       "<r xmlns:a='urn:far' xmlns:u='urn:unused' xmlns='urn:d'>"
       "<m xmlns:a='urn:near'><a:e x='1'/></m></r>",
       "e", {}, "<a:e xmlns:a=\"urn:near\" x=\"1\"></a:e>"},
      {"an ancestor's default namespace is used by an unprefixed apex",
       "<r xmlns='urn:d'><e/></r>", "e", {}, "<e xmlns=\"urn:d\"></e>"},
      {"inclusive prefixes are declared at the apex whether used or not",
       "<r xmlns:u='urn:u' xmlns:v='urn:v' xmlns:w='urn:w'><e><u:f/></e></r>", "e", {"u", "w", "x"},
       "<e xmlns:u=\"urn:u\" xmlns:w=\"urn:w\"><u:f></u:f></e>"},
   };
   for (const Case& c : cases) {
      Ref<Document> document = Parse(c.document);
      ElementNode* root = document->GetRootElement();
      ElementNode* apex = c.apex == nullptr ? root : FindElement(root, c.apex);
      // A mistyped apex name would give null here, so the test stops before the canonicalizer is
      // handed it.
      ASSERT_NE(nullptr, apex) << c.what;
      C14NCanonicalizerExclusive canonicalizer(c.inclusivePrefixes);
      // In the inclusive prefix case, u is declared on e, so the child u:f, which does use it,
      // need not declare it again.
      EXPECT_EQ(c.expected, Canonicalize(canonicalizer, apex)) << c.what;
   }
}

TEST(C14NCanonicalizerTest, FiltersDecideAboutNodesBelowTheApex)
{
   Ref<Document> document = Parse("<a>\n <b><c>x</c></b>\n <!--n--> <d/>\n</a>");
   ElementNode* root = document->GetRootElement();
   // The same canonicalizer serves all the filter cases, so a declaration or filter left over from
   // one rendering would spoil the next.
   C14NCanonicalizerExclusive canonicalizer;
   struct FilterCase {
      const char* what;
      std::shared_ptr<NodeFilter> filter;
      const char* expected;
   };
   // The comment is dropped under each filter, but the text on both sides of it stays: "\n "
   // before and " " after join into a line feed and two spaces ahead of d. Excluding b joins a
   // further "\n " in front of those.
   const FilterCase cases[] = {
      {"all nodes", std::make_shared<AcceptAllNodesFilter>(),
       "<a>\n <b><c>x</c></b>\n  <d></d>\n</a>"},
      {"an excluded element takes its subtree along",
       std::make_shared<ExcludeNodeFilter>(FindElement(root, "b")), "<a>\n \n  <d></d>\n</a>"},
      {"whitespace-only text refused", std::make_shared<SkipWsAndCommentsFilter>(),
       "<a><b><c>x</c></b><d></d></a>"},
      {"the apex is rendered even when the filter refuses it",
       std::make_shared<ExcludeNodeFilter>(root), "<a>\n <b><c>x</c></b>\n  <d></d>\n</a>"},
   };
   for (const FilterCase& c : cases) {
      EXPECT_EQ(c.expected, Canonicalize(canonicalizer, root, c.filter)) << c.what;
   }
}

TEST(C14NCanonicalizerTest, ApexThatIsNoElementIsRefused)
{
   Ref<Document> document = Parse("<a>text</a>");
   C14NCanonicalizerExclusive canonicalizer;
   // The first child is the text node; the second call passes the document node, which is likewise
   // no element although it contains one.
   EXPECT_THROW(Canonicalize(canonicalizer, document->GetRootElement()->GetFirstChild()),
                Lattix::TypeMismatchException);
   EXPECT_THROW(Canonicalize(canonicalizer, document.Get()), Lattix::TypeMismatchException);
}

} // namespace
