/*
 * Writes the canonical form of an element subtree by recursive descent. Canonicalize gathers the
 * namespaces in scope at the apex; RenderElement then writes the start tag, the children the
 * iterator lets through, and the end tag. Two maps travel down the tree: the bindings in scope,
 * and the declarations that output ancestors have already written. RenderAttributes updates both,
 * lets the subclass hooks choose declarations through RenderNamespace, and sorts declarations and
 * attributes together before writing them.
 */
#include "lattix/xml/security/C14NCanonicalizer.h"

#include <algorithm>
#include <cstring>
#include <typeinfo>

#include "lattix/main/Exception.h"
#include "lattix/xml/security/QualifiedName.h"

namespace Lattix {
namespace Xml {
namespace Security {

namespace {

using NamespaceMap = C14NCanonicalizer::NamespaceMap;
using AttributeEntry = C14NCanonicalizer::AttributeEntry;
using AttributeList = C14NCanonicalizer::AttributeList;

const char kNamespaceAttribute[] = "xmlns";

// Element mode: the element's own declarations replace inherited ones. Ancestor mode (walking
// up from the apex): a nearer declaration has already been recorded and wins.
enum class CollectMode { ELEMENT, ANCESTOR };

// Splits an element's attributes in two: namespace declarations go into inScope and the rest are
// appended to attributes. The attribute xmlns:a is stored under "a", a plain xmlns under the empty
// string.
void CollectAttributes(const ElementNode* element, CollectMode mode, NamespaceMap& inScope,
                       AttributeList& attributes)
{
   std::map<std::string, std::string> all;
   element->GetAttributes(all);
   for (const auto& attribute : all) {
      QualifiedName name(attribute.first);
      if (attribute.first == kNamespaceAttribute || name.prefix == kNamespaceAttribute) {
         std::string declared = name.prefix.empty() ? std::string() : name.localName;
         if (mode == CollectMode::ELEMENT) {
            inScope[declared] = attribute.second;
         } else {
            inScope.emplace(declared, attribute.second);
         }
         continue;
      }
      attributes.push_back(AttributeEntry{name.prefix, name.localName, attribute.second});
   }
}

// Declarations first (the default one first), then attributes in no namespace by name, then
// namespaced attributes by URI and name.
std::string SortKey(const AttributeEntry& entry, const NamespaceMap& inScope)
{
   // The leading blanks make the order: two for declarations, one for attributes in no namespace,
   // none before a URI. So "  a" sorts before " id", and that before "urn:x id".
   if (entry.prefix == kNamespaceAttribute) {
      return "  " + entry.localName;
   }
   if (entry.prefix.empty()) {
      return entry.localName == kNamespaceAttribute ? "  " : " " + entry.localName;
   }
   auto bound = inScope.find(entry.prefix);
   // An undeclared prefix is not an error here: the attribute sorts by local name among those in
   // no namespace, but is still written with its prefix.
   if (bound == inScope.end()) {
      return " " + entry.localName;
   }
   return bound->second + " " + entry.localName;
}

// The replacement of a byte, or null when it is written as it is.
const char* EscapeOf(char byte, bool attributeValue)
{
   // Quotes, tabs and line feeds matter only inside attribute values, where a quote would end the
   // value and an XML parser would turn a raw tab or line feed into a blank.
   switch (byte) {
   case '&':
      return "&amp;";
   case '<':
      return "&lt;";
   case '>':
      return "&gt;";
   case '\r':
      return "&#xD;";
   case '"':
      return attributeValue ? "&quot;" : nullptr;
   case '\t':
      return attributeValue ? "&#x9;" : nullptr;
   case '\n':
      return attributeValue ? "&#xA;" : nullptr;
   default:
      return nullptr;
   }
}

void WriteText(Lattix::Writer* writer, const char* text)
{
   writer->Write(text, static_cast<int32_t>(strlen(text)));
}

void WriteText(Lattix::Writer* writer, const std::string& text)
{
   writer->Write(text.data(), static_cast<int32_t>(text.size()));
}

void WriteEscaped(Lattix::Writer* writer, const std::string& text, bool attributeValue)
{
   // Bytes that need no escape are written in runs: "a<b" becomes three writes, "a", the
   // replacement and "b". The check after the loop writes the last run.
   size_t runStart = 0;
   for (size_t i = 0; i < text.size(); ++i) {
      const char* replacement = EscapeOf(text[i], attributeValue);
      if (replacement == nullptr) {
         continue;
      }
      if (i > runStart) {
         writer->Write(text.data() + runStart, static_cast<int32_t>(i - runStart));
      }
      WriteText(writer, replacement);
      runStart = i + 1;
   }
   if (runStart < text.size()) {
      writer->Write(text.data() + runStart, static_cast<int32_t>(text.size() - runStart));
   }
}

const ElementNode* ToElement(const Node* node)
{
   // Tested on its own, because typeid(*node) below needs an actual object to name in the error.
   if (node == nullptr) {
      throw Lattix::TypeMismatchException();
   }
   const ElementNode* element = dynamic_cast<const ElementNode*>(node);
   if (element == nullptr) {
      Lattix::ThrowTypeMismatch(typeid(ElementNode), typeid(*node));
   }
   return element;
}

// Starts at the apex itself and stops at the first parent that is not an element. Ordinary
// attributes met on the way are dropped; only the declarations count.
NamespaceMap CollectInScopeNamespaces(const ElementNode* apex)
{
   NamespaceMap inScope;
   AttributeList ignored;
   const Node* node = apex;
   while (node != nullptr && node->GetNodeType() == ELEMENT_NODE) {
      CollectAttributes(ToElement(node), CollectMode::ANCESTOR, inScope, ignored);
      node = node->GetParent();
   }
   return inScope;
}

} // namespace

void C14NCanonicalizer::Canonicalize(const NodeIterator& apex, Lattix::Writer* writer)
{
   const ElementNode* element = ToElement(apex.GetNode());
   // Passed by reference through the whole recursion, so only the first element rendered gets the
   // inclusive namespaces. The rendered map starts empty, as no declaration has been written yet.
   bool apexPending = true;
   RenderElement(apex, CollectInScopeNamespaces(element), NamespaceMap(), apexPending, writer);
}

void C14NCanonicalizer::RenderElement(const NodeIterator& position, NamespaceMap inScope,
                                      NamespaceMap rendered, bool& apex, Lattix::Writer* writer)
{
   const ElementNode* element = ToElement(position.GetNode());
   std::string qualifiedName = element->GetQualifiedName();
   WriteText(writer, "<");
   WriteText(writer, qualifiedName);
   RenderAttributes(element, inScope, rendered, apex, writer);
   WriteText(writer, ">");

   // The copy keeps the filter of position, so a refused element is passed over together with its
   // subtree.
   NodeIterator child = position;
   for (child.ToFirstChild(); child.GetNode() != nullptr; child.ToNext()) {
      const Node* node = child.GetNode();
      if (node->GetNodeType() == TEXT_NODE) {
         WriteEscaped(writer, dynamic_cast<const TextNode*>(node)->GetText(), false);
      } else if (node->GetNodeType() == ELEMENT_NODE) {
         RenderElement(child, inScope, rendered, apex, writer);
      }
      // Comments, CDATA sections and processing instructions render nothing.
   }

   // Written even when there were no children: an empty element comes out as a start and end tag,
   // never in the short form.
   WriteText(writer, "</");
   WriteText(writer, qualifiedName);
   WriteText(writer, ">");
}

void C14NCanonicalizer::RenderAttributes(const ElementNode* element, NamespaceMap& inScope,
                                         NamespaceMap& rendered, bool& apex,
                                         Lattix::Writer* writer)
{
   AttributeList attributes;
   // Must come first: it adds the element's own declarations to inScope, which the hooks and the
   // sort keys look up.
   CollectAttributes(element, CollectMode::ELEMENT, inScope, attributes);
   // A separate copy, since the hooks loop over attributes while RenderNamespace appends to
   // output; appending to the list being looped over would invalidate the loop.
   AttributeList output = attributes;
   if (apex) {
      RenderInclusiveNamespaces(inScope, rendered, output);
      apex = false;
   }
   RenderUsedNamespaces(element, inScope, rendered, attributes, output);

   // Holds pointers into output, which must not grow or be reordered from here on.
   std::vector<std::pair<std::string, const AttributeEntry*>> sorted;
   sorted.reserve(output.size());
   for (const AttributeEntry& entry : output) {
      sorted.emplace_back(SortKey(entry, inScope), &entry);
   }
   std::stable_sort(sorted.begin(), sorted.end(),
                    [](const auto& left, const auto& right) { return left.first < right.first; });

   for (const auto& keyed : sorted) {
      const AttributeEntry& entry = *keyed.second;
      WriteText(writer, " ");
      if (!entry.prefix.empty()) {
         WriteText(writer, entry.prefix);
         WriteText(writer, ":");
      }
      WriteText(writer, entry.localName);
      WriteText(writer, "=\"");
      WriteEscaped(writer, entry.value, true);
      WriteText(writer, "\"");
   }
}

void C14NCanonicalizer::RenderNamespace(const std::string& prefix, const NamespaceMap& inScope,
                                        NamespaceMap& rendered, AttributeList& output)
{
   auto declared = inScope.find(prefix);
   // A prefix without a binding is passed over silently, so no declaration is made up for it.
   if (declared == inScope.end()) {
      return;
   }
   const std::string& uri = declared->second;
   auto written = rendered.find(prefix);
   // If an ancestor wrote prefix a with urn:x, the same binding is not repeated, but a rebinding
   // to urn:y is written. Recording it in rendered also stops a second copy when an element and
   // its attribute share a prefix.
   if (written != rendered.end() && written->second == uri) {
      return;
   }
   if (!prefix.empty()) {
      output.push_back(AttributeEntry{kNamespaceAttribute, prefix, uri});
      rendered[prefix] = uri;
      return;
   }
   // An empty URI is written only to undo a default namespace an output ancestor declared.
   if (uri.empty() && written == rendered.end()) {
      return;
   }
   // With an empty prefix and the local name xmlns, SortKey gives just two blanks, which puts this
   // ahead of the prefixed declarations.
   output.push_back(AttributeEntry{std::string(), kNamespaceAttribute, uri});
   rendered[prefix] = uri;
}

} // namespace Security
} // namespace Xml
} // namespace Lattix
