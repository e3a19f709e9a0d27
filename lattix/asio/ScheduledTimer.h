#pragma once

#include <cstdint>
#include <functional>

#include <boost/asio/basic_deadline_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>

#include "lattix/asio/ScheduledItem.h"
#include "lattix/main/Object.h"

namespace Lattix {
namespace System {

// A one-shot timer on the monotonic microsecond clock. Its handler runs once per
// arming on a thread that runs the I/O service: with success at expiry, or with
// the operation-aborted error when cancelled or re-armed. Calls on one timer must
// not overlap.
class ScheduledTimer : public ScheduledItemMixin, public ObjectImpl {
public:
   // Microseconds; a type of its own because the timer overloads on time and duration.
   struct Duration {
      int64_t micros;
   };

   // Times are microseconds of the monotonic clock.
   struct time_traits {
      using time_type = int64_t;
      using duration_type = Duration;

      static time_type now();
      static time_type add(time_type time, duration_type duration) { return time + duration.micros; }
      static duration_type subtract(time_type left, time_type right) { return Duration{left - right}; }
      static bool less_than(time_type left, time_type right) { return left < right; }
      static boost::posix_time::time_duration to_posix_duration(duration_type duration)
      {
         return boost::posix_time::microseconds(duration.micros);
      }
   };

   using Handler = std::function<void(const boost::system::error_code&)>;

   explicit ScheduledTimer(boost::asio::io_context& ioService);

   // Re-arming cancels the earlier wait first.
   void ExpiresFromNow(uint64_t delayMicros, Handler handler);
   bool Cancel() override;

protected:
   ~ScheduledTimer() override;

private:
   boost::asio::basic_deadline_timer<int64_t, time_traits> timer_;
};

} // namespace System
} // namespace Lattix
