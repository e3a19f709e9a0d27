#pragma once

#include <map>
#include <memory>
#include <set>

#include "agent/interfaces/InventoryObjects.h"

namespace Ivex {

// A map from a shared key to a shared, ordered set of shared values, keys and
// values ordered by their strings (StringKeyLess): two distinct key objects
// with the same string are one key. A set never stays empty: erasing its
// last value erases its key.
template <class Key, class Value>
class MapOfSets {
public:
   using KeyPtr = std::shared_ptr<Key>;
   using ValuePtr = std::shared_ptr<Value>;
   using Set = std::set<ValuePtr, StringKeyLess>;
   using SetPtr = std::shared_ptr<Set>;
   using Map = std::map<KeyPtr, SetPtr, StringKeyLess>;

   // Creates the key's set on first use; whether the value was new.
   bool Insert(const KeyPtr& key, const ValuePtr& value)
   {
      SetPtr& set = map_[key];
      if (!set) {
         set = std::make_shared<Set>();
      }
      return set->insert(value).second;
   }

   // The key's set, or null.
   SetPtr Get(const KeyPtr& key) const
   {
      auto found = map_.find(key);
      return found == map_.end() ? SetPtr() : found->second;
   }

   // Whether the key had a set.
   bool Erase(const KeyPtr& key) { return map_.erase(key) != 0; }

   // Whether the value was in the key's set.
   bool Erase(const KeyPtr& key, const ValuePtr& value)
   {
      auto found = map_.find(key);
      if (found == map_.end() || found->second->erase(value) == 0) {
         return false;
      }
      if (found->second->empty()) {
         map_.erase(found);
      }
      return true;
   }

   const Map& GetMap() const { return map_; }
   size_t Size() const { return map_.size(); }

private:
   Map map_;
};

} // namespace Ivex
