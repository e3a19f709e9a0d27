#include "agent/inventory/hal/HalHostMonitor.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "agent/inventory/hal/HalCnx.h"
#include "agent/inventory/hal/HalInstance.h"
#include "common/YoxMutex.h"
#include "plexo/schema/Pandl/zeb.h"

namespace Ivex {

namespace {

// Major, minor and patch of "a.b.c"; a missing or unreadable part counts 0.
bool IsAtLeast(const std::string& version, const int (&least)[3])
{
   const char* position = version.c_str();
   for (int part = 0; part < 3; ++part) {
      char* end = nullptr;
      long value = std::strtol(position, &end, 10);
      if (end == position) {
         value = 0;
      }
      if (value != least[part]) {
         return value > least[part];
      }
      position = *end == '.' ? end + 1 : end;
   }
   return true;
}

// Decides from the host connection's about record; the answer is kept once known.
class DefaultHostMonitor final : public HalHostMonitor {
public:
   bool IsVrekSupportedHost() override
   {
      {
         YoxMutex::ScopedLock hold(lock_.Get());
         if (vrekSupported_) {
            return *vrekSupported_;
         }
      }
      // The connection takes its own lock, so the record is read before the
      // rank-1 lock is taken.
      Lattix::Ref<Zeb::AboutInfo> about = HalCnx::GetInstance().GetAboutInfo();
      if (!about) {
         return false;
      }
      const int firstSupported[3] = {7, 0, 1};
      bool supported = IsAtLeast(about->GetVersion(), firstSupported);
      YoxMutex::ScopedLock hold(lock_.Get());
      if (!vrekSupported_) {
         vrekSupported_ = supported;
      }
      return *vrekSupported_;
   }

private:
   Lattix::Ref<YoxMutex> lock_{new YoxMutex("HalHostMonitor", 1)};
   std::optional<bool> vrekSupported_;
};

OvoInvtHost::Detail::InstanceSlot<HalHostMonitor, DefaultHostMonitor>& Slot()
{
   static OvoInvtHost::Detail::InstanceSlot<HalHostMonitor, DefaultHostMonitor> slot;
   return slot;
}

} // namespace

HalHostMonitor& HalHostMonitor::GetInstance()
{
   return Slot().Get();
}

void HalHostMonitor::SetInstance(HalHostMonitor* monitor)
{
   Slot().Set(monitor);
}

} // namespace Ivex
