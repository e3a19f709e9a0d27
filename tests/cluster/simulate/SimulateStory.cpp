/*
 * Puts a simulation's restarts into a repeatable order and gives a kept run's host directories
 * their story names. Sorting compares times as they are printed, then VM names. Renaming first
 * checks the wanted names, then moves the directories aside, and last moves them into place,
 * updating the caller's paths as it goes.
 */
#include "tests/cluster/simulate/SimulateStory.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>

namespace OvoCluster {
namespace Simulate {

namespace {

// The time as the summary prints it, "%.1f" of the seconds, read back.
double PrintedSeconds(int64_t micros)
{
   char text[32];
   // Going through the text gives the very rounding the reader sees: 50.760 s and 50.790 s both
   // become 50.8 and tie. Comparing by a tolerance instead would not be transitive, which a sort
   // needs.
   snprintf(text, sizeof text, "%.1f", static_cast<double>(micros) / 1e6);
   return strtod(text, nullptr);
}

std::string NameOf(const std::string& vm)
{
   // Without a slash rfind gives npos, and npos + 1 is 0, so the whole string is the name.
   return vm.substr(vm.rfind('/') + 1);
}

std::string Sibling(const std::string& path, const std::string& name)
{
   return (std::filesystem::path(path).parent_path() / name).string();
}

} // namespace

void OrderRestarts(std::vector<Failover::Restart>& restarts)
{
   std::stable_sort(restarts.begin(), restarts.end(), [](const Failover::Restart& a, const Failover::Restart& b) {
      const double first = PrintedSeconds(a.afterMicros);
      const double second = PrintedSeconds(b.afterMicros);
      if (first != second) {
         return first < second;
      }
      return NameOf(a.vm) < NameOf(b.vm);
   });
}

bool RenameDirectories(std::vector<std::pair<std::string, std::string>>& renames, std::string& why)
{
   // Normalized as the targets are, so that two spellings of one path compare equal.
   std::set<std::string> sources;
   for (const auto& [path, name] : renames) {
      sources.insert(std::filesystem::path(path).lexically_normal().string());
   }
   std::set<std::string> targets;
   for (const auto& [path, name] : renames) {
      const std::string target = std::filesystem::path(Sibling(path, name)).lexically_normal().string();
      if (!targets.insert(target).second) {
         why = target + " is wanted twice";
         return false;
      }
      std::error_code error;
      // An existing target is fine if it is itself to be renamed, as it will have moved aside by
      // then.
      if (std::filesystem::exists(target, error) && sources.count(target) == 0) {
         why = target + " is there already";
         return false;
      }
   }
   std::vector<std::string> aside;
   for (size_t number = 0; number < renames.size(); ++number) {
      const std::string& path = renames[number].first;
      aside.push_back(Sibling(path, ".rename-" + std::to_string(number)));
      std::error_code error;
      std::filesystem::rename(path, aside.back(), error);
      if (error) {
         why = "cannot move " + path + " aside: " + error.message();
         // Back where they were, as far as that goes.
         for (size_t back = 0; back + 1 < aside.size(); ++back) {
            std::filesystem::rename(aside[back], renames[back].first, error);
         }
         return false;
      }
   }
   bool whole = true;
   for (size_t number = 0; number < renames.size(); ++number) {
      const std::string target = Sibling(renames[number].first, renames[number].second);
      std::error_code error;
      std::filesystem::rename(aside[number], target, error);
      if (error) {
         why += (why.empty() ? "" : "; ") + std::string("cannot rename ") + aside[number] + " to " + target + ": " +
                error.message();
         // The caller still gets a path that exists, and the remaining directories are tried all
         // the same.
         renames[number].first = aside[number];
         whole = false;
         continue;
      }
      renames[number].first = target;
   }
   return whole;
}

} // namespace Simulate
} // namespace OvoCluster
