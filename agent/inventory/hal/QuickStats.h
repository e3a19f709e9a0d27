#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

namespace Ivex {
namespace Inventory {

// One VM's part of a quick-statistics sample.
class VmQuickStats : public Lattix::ObjectImpl {
public:
   explicit VmQuickStats(const std::string& vmId) : vmId(vmId) {}

   std::string vmId;
   // 0 when the sample held no usable heartbeat value; else 1 for a value
   // above 18, 2 for 11 to 18, 3 below 11.
   uint8_t hbStatus = 0;
   // The guest heartbeat counter of the sample; 0 means no heartbeat. Absent
   // when the sample held no usable value: missing data is no lost heartbeat.
   std::optional<int32_t> hbValue;
   // Seconds the guest has run.
   std::optional<int32_t> uptime;

protected:
   ~VmQuickStats() override = default;
};

// What a quick-statistics subscriber receives for each new sample.
class QuickStats : public Lattix::ObjectImpl {
public:
   Lattix::Ref<VmQuickStats> vmStats;
   // Seconds: the interval of the host's sample.
   std::optional<int32_t> sampleInterval;

protected:
   ~QuickStats() override = default;
};

} // namespace Inventory
} // namespace Ivex
