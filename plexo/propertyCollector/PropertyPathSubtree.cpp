#include "plexo/propertyCollector/PropertyPathSubtree.h"

#include <cstdint>

#include "plexo/propertyCollector/PropertyPathWeights.h"
#include "plexo/typeSystem/Primitive.h"

namespace Plexo {

void GetAncestorLengths(const std::string& path, std::vector<size_t>& lengths)
{
   lengths.clear();
   for (int64_t next = PropertyPath::FindComponentEnd(path, 0); next != -1;
        next = PropertyPath::FindComponentEnd(path, next)) {
      // The separator before the next component ends the ancestor.
      lengths.push_back(static_cast<size_t>(next - 1));
   }
}

bool IsBelowPath(const std::string& path, const std::string& root)
{
   return path.size() > root.size() && PropertyPath::HasPrefix(path, root);
}

bool IsPastSubtree(const std::string& path, const std::string& root)
{
   if (path.compare(0, root.size(), root) != 0) {
      return true;
   }
   // Below the root only "." and "[" follow it; "[" weighs more.
   return path.size() > root.size() && GetPropertyPathWeight(path[root.size()]) > GetPropertyPathWeight('[');
}

} // namespace Plexo
