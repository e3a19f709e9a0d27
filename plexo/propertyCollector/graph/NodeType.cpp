/*
 * Builds the path table of one managed-object type and answers lookups against it. AddPath and
 * AddAllProperties collect paths as bits, where reported and traversed may both be set for one
 * path. Finish then merges the parent's table and edge types and derives the summary flags and
 * listened paths from the result. Paths added after that would be missing from both, so the table
 * has to be complete before Finish runs.
 */
#include "plexo/propertyCollector/graph/NodeType.h"

#include <algorithm>

#include "plexo/propertyCollector/PropertyPathResolution.h"
#include "plexo/propertyCollector/graph/EdgeType.h"
#include "plexo/propertyCollector/graph/Rules.h"
#include "plexo/typeSystem/types/ArrayType.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"

namespace Plexo {
namespace PropertyProviderGraph {

namespace {

bool HoldsReferences(const Type* type)
{
   // Just one array level is unwrapped: an array of references passes, an array of arrays does
   // not.
   if (type->GetKind() == KIND_ARRAY) {
      type = static_cast<const ArrayType*>(type)->GetElementType();
   }
   return type->GetKind() == KIND_MANAGED_OBJECT;
}

// The name of the path's first component ("" for a path that starts with a
// separator or is empty).
std::string FirstName(const std::string& path)
{
   // Both "a.b" and "a[\"k\"]" give "a"; with no separator the search yields npos and substr
   // returns the whole path.
   return path.substr(0, path.find_first_of(".["));
}

// The start of the key when the last component is a key selector, else -1.
int64_t FinalKeyPosition(const std::string& path)
{
   int64_t last = PropertyPath::FindLastComponent(path);
   return PropertyPath::IsKeyAt(path, last) ? last : -1;
}

} // namespace

NodeType::NodeType(Rules* rules, ManagedObjectType* type) : rules_(rules), type_(type)
{
}

NodeType::~NodeType() = default;

void NodeType::AddPath(const std::string& path, bool traversed)
{
   if (path.empty()) {
      PropertyPath::ThrowInvalidProperty(path);
   }
   ManagedPropertyImpl* property = type_->FindProperty(FirstName(path));
   if (property == nullptr || !rules_->IsVisible(property)) {
      PropertyPath::ThrowInvalidProperty(path);
   }
   Type* valueType = ResolvePathType(property, path, rules_->GetVersion());
   if (valueType == nullptr || (traversed && !HoldsReferences(valueType))) {
      PropertyPath::ThrowInvalidProperty(path);
   }
   // Bits accumulate, so a path added once as reported and once as traversed ends up as 3. Every
   // check comes earlier, so a rejected path leaves no entry.
   paths_[path] |= traversed ? PATH_TRAVERSED : PATH_REPORTED;
}

void NodeType::AddAllProperties()
{
   if (HasFlag(ALL_PROPERTIES)) {
      return;
   }
   flags_ |= ALL_PROPERTIES;
   for (ManagedPropertyImpl* property : type_->GetPropertyList()) {
      if (rules_->IsVisible(property)) {
         paths_[property->GetName()] |= PATH_REPORTED;
      }
   }
}

uint32_t NodeType::GetPathBits(const std::string& path) const
{
   auto found = paths_.find(path);
   return found != paths_.end() ? found->second : 0;
}

bool NodeType::MatchesTraversal(const std::string& path, bool partial, bool only) const
{
   // With only, a path that is also reported (bits 3) fails, because the comparison is for
   // equality.
   auto matches = [only](uint32_t bits) { return only ? bits == PATH_TRAVERSED : (bits & PATH_TRAVERSED) != 0; };
   if (matches(GetPathBits(path))) {
      return true;
   }
   if (!partial || path.empty()) {
      return false;
   }
   int64_t key = FinalKeyPosition(path);
   // The key starts just after its bracket, hence the minus one: for "a[\"k\"]" the key is at 2
   // and "a" is looked up. Testing key > 0 also rejects the -1 that means no key.
   return key > 0 && matches(GetPathBits(path.substr(0, static_cast<size_t>(key - 1))));
}

bool NodeType::IsTraversedPath(const std::string& path, bool partial) const
{
   return MatchesTraversal(path, partial, false);
}

bool NodeType::IsTraversedOnlyPath(const std::string& path, bool partial) const
{
   return MatchesTraversal(path, partial, true);
}

bool NodeType::IsVisible(const std::string& path) const
{
   ManagedPropertyImpl* property = type_->FindProperty(FirstName(path));
   return property != nullptr && rules_->IsVisible(property);
}

void NodeType::Finish(const NodeType* parent)
{
   // A parent's IN_GRAPH bit is derived at the end of its own Finish, so parents must be finished
   // before their subtypes.
   if (parent != nullptr && parent->IsInGraph()) {
      InheritFrom(*parent);
   }
   DeriveFlags();
}

void NodeType::InheritFrom(const NodeType& parent)
{
   // Copying the parent's paths would miss properties that this type adds, so the full list is
   // collected again here.
   if (!HasFlag(OWN_PROPERTY_SPEC) && parent.HasFlag(ALL_PROPERTIES)) {
      AddAllProperties();
   }
   if (parent.ReportsObjects()) {
      flags_ |= REPORTS_OBJECTS;
   }
   bool hiddenTraversal = false;
   bool versioned = rules_->GetVersion() != nullptr;
   for (const auto& [path, bits] : parent.paths_) {
      if (!versioned || IsVisible(path)) {
         paths_[path] |= bits;
      } else if ((bits & PATH_TRAVERSED) != 0) {
         hiddenTraversal = true;
      }
   }
   edgeTypes_.insert(edgeTypes_.end(), parent.edgeTypes_.begin(), parent.edgeTypes_.end());
   if (hiddenTraversal) {
      // Edge types whose path was not taken over must go too, or they would have no traversed path
      // in the table.
      edgeTypes_.erase(std::remove_if(edgeTypes_.begin(), edgeTypes_.end(),
                                      [this](const EdgeType* edgeType) { return !IsVisible(edgeType->GetPath()); }),
                       edgeTypes_.end());
   }
}

void NodeType::DeriveFlags()
{
   // A stack of the paths that enclose the current one. It relies on the table's order placing
   // nested paths after their prefix: for "a", "a.b", "c", the second finds "a" on the stack and
   // sets the flag, and the third empties it.
   std::vector<const std::string*> enclosing;
   for (const auto& [path, bits] : paths_) {
      while (!enclosing.empty() && !PropertyPath::HasPrefix(path, *enclosing.back())) {
         enclosing.pop_back();
      }
      if (!enclosing.empty()) {
         flags_ |= HAS_NESTED_PATHS;
      }
      enclosing.push_back(&path);
      listenedPaths_.insert(path);
      if ((bits & PATH_TRAVERSED) != 0) {
         flags_ |= HAS_TRAVERSED_PROPERTIES;
         flags_ |= (bits & PATH_REPORTED) != 0 ? HAS_REPORTED_PROPERTIES : HAS_TRAVERSED_ONLY_PATHS;
      } else if ((bits & PATH_REPORTED) != 0) {
         flags_ |= HAS_REPORTED_PROPERTIES;
      }
   }
   // Either bit is enough; reported properties alone do not bring a type into the graph.
   if (HasFlag(REPORTS_OBJECTS | HAS_TRAVERSED_PROPERTIES)) {
      flags_ |= IN_GRAPH;
   }
   flags_ |= FINISHED;
}

} // namespace PropertyProviderGraph
} // namespace Plexo
