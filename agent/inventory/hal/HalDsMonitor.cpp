#include "agent/inventory/hal/HalDsMonitor.h"

#include "agent/inventory/hal/HalInstance.h"
#include "agent/inventory/hal/HalLog.h"
#include "common/YoxMutex.h"
#include "lattix/main/Format.h"
#include "lattix/main/Writer.h"

namespace Ivex {

namespace {

using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_WARNING;
using OvoInvtHost::HalLog;

constexpr int32_t kUserDump = 0;
constexpr const char* kBlanks = " \r\n\t";

std::string Trim(const std::string& text)
{
   size_t first = text.find_first_not_of(kBlanks);
   if (first == std::string::npos) {
      return std::string();
   }
   size_t last = text.find_last_not_of(kBlanks);
   return text.substr(first, last - first + 1);
}

// The monitor while no host agent exists: it has seen no datastore, so its
// maps stay empty and only an unnamed datastore path resolves.
class DefaultDsMonitor final : public HalDsMonitor {
public:
   void Clear() override { YoxMutex::ScopedLock hold(lock_.Get()); }

   void DumpState(Lattix::Writer* writer, int32_t reason) override
   {
      YoxMutex::ScopedLock hold(lock_.Get());
      Lattix::FormatToWriter(writer, "\nHalDsMonitor state\n");
      Lattix::FormatToWriter(writer, "dsNameToPath (%1)\n", 0);
      if (reason != kUserDump) {
         return;
      }
      Lattix::FormatToWriter(writer, "dsPathToName (%1)\n", 0);
      Lattix::FormatToWriter(writer, "moIdToPath (%1)\n", 0);
   }

   std::string ResolveDatastorePath(const std::string& datastorePath, bool warnMissing) override
   {
      std::string trimmed = Trim(datastorePath);
      size_t close = trimmed.find(']');
      if (trimmed.empty() || trimmed[0] != '[' || close == std::string::npos) {
         HalLog(LOG_ERROR, "Invalid dsPath: %1", datastorePath);
         return std::string();
      }
      std::string name = Trim(trimmed.substr(1, close - 1));
      std::string rest = Trim(trimmed.substr(close + 1));
      if (name.empty()) {
         return rest;
      }
      HalLog(LOG_ERROR, "Could not find datastore %1 for dsPath %2", name, datastorePath);
      if (warnMissing) {
         HalLog(LOG_WARNING, "The datastore %1 does not exist on the host", name);
      }
      return std::string();
   }

private:
   Lattix::Ref<YoxMutex> lock_{new YoxMutex("HalDsMonitor", 6)};
};

OvoInvtHost::Detail::InstanceSlot<HalDsMonitor, DefaultDsMonitor>& Slot()
{
   static OvoInvtHost::Detail::InstanceSlot<HalDsMonitor, DefaultDsMonitor> slot;
   return slot;
}

} // namespace

HalDsMonitor& HalDsMonitor::GetInstance()
{
   return Slot().Get();
}

void HalDsMonitor::SetInstance(HalDsMonitor* monitor)
{
   Slot().Set(monitor);
}

namespace Inventory {

std::string ResolveDatastorePath(const std::string& datastorePath, bool warnMissing)
{
   return HalDsMonitor::GetInstance().ResolveDatastorePath(datastorePath, warnMissing);
}

} // namespace Inventory
} // namespace Ivex
