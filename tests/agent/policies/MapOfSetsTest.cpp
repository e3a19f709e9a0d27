#include "agent/policies/MapOfSets.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Keys = Ivex::MapOfSets<Ivex::StringKey, Ivex::StringKey>;

std::shared_ptr<Ivex::StringKey> Key(const std::string& text)
{
   return std::make_shared<Ivex::StringKey>(text);
}

// The values of the key's set in their order; none for no set.
std::vector<std::string> Values(const Keys& map, const std::string& key)
{
   std::vector<std::string> values;
   Keys::SetPtr set = map.Get(Key(key));
   if (set) {
      for (const auto& value : *set) {
         values.push_back(value->GetKey());
      }
   }
   return values;
}

// Keys and values are told apart by their strings, never by the objects that
// hold them: each step below uses key objects of its own.
TEST(MapOfSetsTest, KeysAndValuesAreTheirStrings)
{
   Keys map;
   struct Step {
      const char* what;
      std::string key;
      std::string value;
      bool insert;
      bool answer;
      std::vector<std::string> values;
   };
   const Step steps[] = {
      {"a first value creates the set", "vm-1", "ds-b", true, true, {"ds-b"}},
      {"values are ordered by their strings", "vm-1", "ds-a", true, true, {"ds-a", "ds-b"}},
      {"an equal string is no new value", "vm-1", "ds-a", true, false, {"ds-a", "ds-b"}},
      {"a value not in the set is not erased", "vm-1", "ds-c", false, false, {"ds-a", "ds-b"}},
      {"one value goes", "vm-1", "ds-b", false, true, {"ds-a"}},
      {"the last value takes the key with it", "vm-1", "ds-a", false, true, {}},
      {"no set, nothing to erase", "vm-1", "ds-a", false, false, {}},
   };
   for (const Step& step : steps) {
      SCOPED_TRACE(step.what);
      const bool answer = step.insert ? map.Insert(Key(step.key), Key(step.value))
                                      : map.Erase(Key(step.key), Key(step.value));
      EXPECT_EQ(step.answer, answer);
      EXPECT_EQ(step.values, Values(map, step.key));
   }
   EXPECT_EQ(0u, map.Size());
   EXPECT_FALSE(map.Get(Key("vm-1")));
}

TEST(MapOfSetsTest, ErasingAKeyDropsItsWholeSetOnly)
{
   Keys map;
   map.Insert(Key("vm-1"), Key("ds-a"));
   map.Insert(Key("vm-1"), Key("ds-b"));
   map.Insert(Key("vm-2"), Key("ds-a"));
   Keys::SetPtr held = map.Get(Key("vm-1"));

   EXPECT_TRUE(map.Erase(Key("vm-1")));
   EXPECT_FALSE(map.Erase(Key("vm-1")));
   EXPECT_FALSE(map.Get(Key("vm-1")));
   EXPECT_EQ(std::vector<std::string>{"ds-a"}, Values(map, "vm-2"));
   // A set handed out stays whole for its holder.
   ASSERT_TRUE(held);
   EXPECT_EQ(2u, held->size());
}

} // namespace
