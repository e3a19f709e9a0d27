#pragma once

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "plexo/typeSystem/versions/Version.h"
#include "tests/pandl/PandlTestSupport.h"

namespace IvexTest {

// A schema data file below the source tree, which the build names.
inline std::string SourceFile(const std::string& relative)
{
   return std::string(OVO_SOURCE_DIR) + "/" + relative;
}

inline std::vector<std::string> Words(const std::string& line)
{
   std::istringstream stream(line.substr(0, line.find('#')));
   std::vector<std::string> words;
   for (std::string word; stream >> word;) {
      words.push_back(word);
   }
   return words;
}

// The parent pairs of a versions file in the order the package registers
// them: grouped by version, the oldest version first.
inline std::vector<std::pair<std::string, std::string>> ParentPairs(const std::string& relative)
{
   std::ifstream stream(SourceFile(relative));
   std::vector<std::vector<std::pair<std::string, std::string>>> groups;
   std::string current;
   for (std::string line; std::getline(stream, line);) {
      const std::vector<std::string> words = Words(line);
      if (words.size() >= 2 && words[0] == "version") {
         current = words[1];
         groups.emplace_back();
      } else if (!words.empty() && words[0] == "parent" && !groups.empty()) {
         for (size_t i = 1; i < words.size(); ++i) {
            groups.back().emplace_back(current, words[i]);
         }
      }
   }
   std::vector<std::pair<std::string, std::string>> pairs;
   for (auto group = groups.rbegin(); group != groups.rend(); ++group) {
      pairs.insert(pairs.end(), group->begin(), group->end());
   }
   return pairs;
}

// The parents one version names, in order.
inline std::vector<std::string> ParentsOf(const std::vector<std::pair<std::string, std::string>>& pairs,
                                          const std::string& version)
{
   std::vector<std::string> parents;
   for (const auto& pair : pairs) {
      if (pair.first == version) {
         parents.push_back(pair.second);
      }
   }
   return parents;
}

// The names of a version's compatible set.
inline std::set<std::string> SetOf(const Plexo::Version* version)
{
   std::set<std::string> names;
   for (Plexo::Version* member : version->GetAncestors()) {
      names.insert(member->GetName());
   }
   return names;
}

// Every version of a package: its releases and development version, its
// feature versions and its disabled version.
inline std::vector<Plexo::Version*> PackageVersions(const std::string& key)
{
   Plexo::NamespaceEntry* entry = Plexo::NamespaceMap::GetInstance()->FindByPackageName(key);
   std::vector<Plexo::Version*> all;
   if (entry == nullptr) {
      return all;
   }
   all = entry->releaseVersions.GetVersions();
   const std::vector<Plexo::Version*>& features = entry->featureVersions.GetVersions();
   all.insert(all.end(), features.begin(), features.end());
   if (Plexo::Version* disabled = PandlTest::FindVersion(key + ".version.disabled")) {
      all.push_back(disabled);
   }
   return all;
}

// Whether a text is a letter followed by eight upper-case hexadecimal digits.
inline bool IsTaggedHexId(const std::string& id, char tag)
{
   if (id.size() != 9 || id[0] != tag) {
      return false;
   }
   for (size_t i = 1; i < id.size(); ++i) {
      const char c = id[i];
      if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
         return false;
      }
   }
   return true;
}

} // namespace IvexTest
