#include <algorithm>
#include <cctype>

#include "agent/inventory/hal/HalDsMonitor.h"
#include "agent/inventory/hal/HalVmMonitor.h"
#include "agent/notifications/InventoryLog.h"
#include "agent/notifications/VmStateChange.h"
#include "plexo/schema/Pandl/zeb.vm.h"

namespace Ivex {

using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_WARNING;
using Notifications::InvtLog;

namespace {

std::string Lower(std::string text)
{
   std::transform(text.begin(), text.end(), text.begin(),
                  [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
   return text;
}

std::string Trim(const std::string& text)
{
   const char* blanks = " \r\n\t";
   size_t first = text.find_first_not_of(blanks);
   if (first == std::string::npos) {
      return std::string();
   }
   size_t last = text.find_last_not_of(blanks);
   return text.substr(first, last - first + 1);
}

// The text before the last "/"; the whole path without one.
std::string DirectoryOf(const std::string& path)
{
   size_t slash = path.rfind('/');
   return slash == std::string::npos ? path : path.substr(0, slash);
}

std::string FileNameOf(const std::string& path)
{
   size_t slash = path.rfind('/');
   return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

bool HalVmMonitor::FillFtInfo(const std::string& vmId, Zeb::Vm::FaultToleranceConfigInfo* ftInfo,
                              Notifications::VmStateChange& change)
{
   if (ftInfo == nullptr) {
      change.type = Inventory::NON_FT;
      InvtLog(LOG_TRIVIA, "Missing ftInfo. ftInfo is null for %1", vmId);
      return true;
   }
   change.type = ftInfo->GetRole() == 1 ? Inventory::FT_PRIMARY : Inventory::FT_SECONDARY;
   // An array field that holds nothing reads as an empty array.
   Plexo::Array<std::string>* paths = ftInfo->GetConfigPaths();
   if (paths != nullptr && paths->GetLength() == 0) {
      paths = nullptr;
   }
   if (paths == nullptr) {
      InvtLog(LOG_WARNING, "Invalid ftInfo. ftInfo.configPaths is null for %1", vmId);
   } else if (paths->GetLength() != 2) {
      InvtLog(LOG_WARNING, "Invalid ftInfo. ftInfo.configPaths does not have 2 entries for %1", vmId);
   } else {
      const std::string& first = paths->GetAt(0);
      const std::string& second = paths->GetAt(1);
      if (first.rfind('/') != std::string::npos && second.rfind('/') != std::string::npos) {
         change.isCptFt = Lower(DirectoryOf(first)) != Lower(DirectoryOf(second)) ? 1 : 0;
      }
   }
   std::string pair;
   if (!ParseFtPairConfig(vmId, paths, pair)) {
      return false;
   }
   change.ftPaircfg = std::optional<std::string>(pair);
   return true;
}

bool HalVmMonitor::ParseFtPairConfig(const std::string& vmId, Plexo::Array<std::string>* configPaths,
                                     std::string& out)
{
   out.clear();
   if (configPaths == nullptr || configPaths->GetLength() != 2) {
      InvtLog(LOG_WARNING, "Invalid configPathArray: less than two elements. Return empty ftPairConfig.");
      return false;
   }
   const std::string first = Trim(configPaths->GetAt(0));
   const std::string second = Trim(configPaths->GetAt(1));
   if (first == second) {
      InvtLog(LOG_ERROR, "Invalid configPathArray: identical path %1. Return empty ftPairConfig", first);
      return false;
   }
   if (first.empty() || second.empty()) {
      InvtLog(LOG_ERROR, "Invalid configPathArray with empty path: (%1, %2). Return empty ftPairConfig", first,
              second);
      return false;
   }
   try {
      const std::string firstDir = DirectoryOf(first);
      if (firstDir == DirectoryOf(second)) {
         const std::string firstName = FileNameOf(first);
         const std::string secondName = FileNameOf(second);
         InvtLog(LOG_TRIVIA, "VM %1: peers have same dir paths (%2) - hylNames = (%3, %4)", vmId, firstDir,
                 firstName, secondName);
         size_t at = vmId.rfind(firstName);
         if (at != std::string::npos) {
            out = vmId.substr(0, at) + secondName;
         } else if ((at = vmId.rfind(secondName)) != std::string::npos) {
            out = vmId.substr(0, at) + firstName;
         } else {
            InvtLog(LOG_ERROR, "Invalid configPathArray: no match for %1", vmId);
            return false;
         }
      } else {
         const std::string firstFull = Inventory::ResolveDatastorePath(first, false);
         const std::string secondFull = Inventory::ResolveDatastorePath(second, false);
         InvtLog(LOG_TRIVIA, "VM %1: peers have different full paths = (%2, %3)", vmId, firstFull, secondFull);
         if (firstFull == vmId) {
            out = secondFull;
         } else if (secondFull == vmId) {
            out = firstFull;
         }
      }
   } catch (const Lattix::Exception&) {
      InvtLog(LOG_ERROR, "Exception parsing configPathArray for VM %1. Return empty ftPairConfig.", vmId);
      out.clear();
      return false;
   }
   return !out.empty();
}

} // namespace Ivex
