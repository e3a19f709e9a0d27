#include "plexo/propertyCollector/PropertyChangeMap.h"

#include <vector>

#include "plexo/propertyCollector/ChangeListener.h"
#include "plexo/propertyCollector/PropertyPathSubtree.h"

namespace Plexo {

void PropertyChangeMap::Apply(const std::string& path, int32_t op)
{
   std::vector<size_t> ancestors;
   GetAncestorLengths(path, ancestors);
   std::string ancestor;
   for (size_t length : ancestors) {
      ancestor.assign(path, 0, length);
      if (find(ancestor) != end()) {
         return;
      }
   }
   auto found = lower_bound(path);
   if (found == end() || found->first != path) {
      auto entered = emplace_hint(found, path, op);
      for (auto next = std::next(entered); next != end() && !IsPastSubtree(next->first, path);) {
         next = IsBelowPath(next->first, path) ? erase(next) : std::next(next);
      }
      return;
   }
   int32_t& existing = found->second;
   if (existing == PROPERTY_CHANGE_ADD) {
      if (op == PROPERTY_CHANGE_REMOVE) {
         erase(found);
      }
      return;
   }
   existing = existing == PROPERTY_CHANGE_REMOVE && op == PROPERTY_CHANGE_ADD ? PROPERTY_CHANGE_ASSIGN : op;
}

} // namespace Plexo
