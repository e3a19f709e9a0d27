/*
 * Stands in for a real counter source: a test fills valueByName, passes the object where a
 * GroupPublisher is expected, and reads calls or sets fail to steer it.
 */
#pragma once

#include "lattix/main/Exception.h"
#include "lattix/main/Object.h"
#include "lattix/perfCounter/Registry.h"

#include <map>
#include <string>
#include <vector>

namespace OvoTest {

// Answers a fixed value per counter name and counts its calls.
class FakePublisher : public Lattix::PerfCounter::GroupPublisher, public Lattix::ObjectImpl {
public:
   void GetValues(const std::vector<Lattix::Ref<Lattix::PerfCounter::Metadata>>& counters,
                  std::vector<Lattix::Optional<int64_t>>& values) override
   {
      // Counted before the failure check, so calls that throw count too.
      ++calls;
      if (fail) {
         throw Lattix::IOException("publisher failed");
      }
      for (const auto& counter : counters) {
         // Values are appended in the order of the counters. A name not set yet yields 0 and is
         // added to the map.
         values.push_back(Lattix::Optional<int64_t>(valueByName[counter->GetName()]));
      }
   }

   std::map<std::string, int64_t> valueByName;
   int calls = 0;
   bool fail = false;
};

inline std::vector<Lattix::Ref<Lattix::PerfCounter::Metadata>> MakeCounters(const std::vector<std::string>& names)
{
   std::vector<Lattix::Ref<Lattix::PerfCounter::Metadata>> counters;
   for (const std::string& name : names) {
      counters.push_back(new Lattix::PerfCounter::Metadata(name, 0));
   }
   return counters;
}

} // namespace OvoTest
