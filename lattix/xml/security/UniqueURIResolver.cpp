/*
 * Resolves same-document URIs by walking an element's subtree and comparing identifier attributes,
 * without relying on a DTD or schema to say which attributes are identifiers.
 */
#include "lattix/xml/security/UniqueURIResolver.h"

#include <map>
#include <vector>

#include "lattix/main/Exception.h"
#include "lattix/xml/security/QualifiedName.h"

namespace Lattix {
namespace Xml {
namespace Security {

namespace {

// Compares the local part, so "wsu:Id" counts as well as "Id"; other capitalisations such as "iD"
// do not.
bool IsIdentifierName(const std::string& name)
{
   std::string localName = QualifiedName(name).localName;
   return localName == "id" || localName == "Id" || localName == "ID";
}

// Stops at the first hit, so an element carrying the same value in both id and ID counts as one
// match, not as a duplicate.
bool CarriesIdentifier(const ElementNode* element, const std::string& identifier)
{
   std::map<std::string, std::string> attributes;
   element->GetAttributes(attributes);
   for (const auto& attribute : attributes) {
      if (IsIdentifierName(attribute.first) && attribute.second == identifier) {
         return true;
      }
   }
   return false;
}

// Depth first in document order over the element children that are not nil; the whole
// subtree is searched, so an ambiguous identifier is always noticed.
ElementNode* FindUniqueIdentifier(ElementNode* root, const std::string& identifier)
{
   ElementNode* match = nullptr;
   std::vector<ElementNode*> pending{root};
   while (!pending.empty()) {
      ElementNode* element = pending.back();
      pending.pop_back();
      if (CarriesIdentifier(element, identifier)) {
         if (match != nullptr) {
            throw DuplicateURIException(identifier);
         }
         match = element;
      }
      std::vector<ElementNode*> children;
      for (ElementNode* child = GetFirstChildElement(element); child != nullptr;
           child = GetNextSiblingElement(child)) {
         children.push_back(child);
      }
      // Pushed in reverse because the stack is popped from the back: children a, b, c go in as c,
      // b, a, and a is visited next.
      pending.insert(pending.end(), children.rbegin(), children.rend());
   }
   return match;
}

} // namespace

void UniqueURIResolver::Resolve(Node* node, const std::string& uri, Lattix::Ref<Node>& found)
{
   // Clearing the slot first means that the early returns report "not found" instead of an older
   // result.
   found = nullptr;
   ElementNode* element = dynamic_cast<ElementNode*>(node);
   if (element == nullptr) {
      return;
   }
   if (uri.empty()) {
      found = element;
      return;
   }
   if (uri[0] != '#') {
      return;
   }
   // What follows the "#" is taken literally: "#a" looks for a, and an XPointer expression is
   // treated as an ordinary name.
   found = FindUniqueIdentifier(element, uri.substr(1));
}

} // namespace Security
} // namespace Xml
} // namespace Lattix
