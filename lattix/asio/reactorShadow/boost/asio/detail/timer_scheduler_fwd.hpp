// The deadline-timer services reach their timers through the reactor, here the
// framework's dynamic poll reactor.
#ifndef BOOST_ASIO_DETAIL_TIMER_SCHEDULER_FWD_HPP
#define BOOST_ASIO_DETAIL_TIMER_SCHEDULER_FWD_HPP

#include <boost/asio/detail/reactor_fwd.hpp>

namespace boost {
namespace asio {
namespace detail {

typedef class dynamic_poll_reactor timer_scheduler;

} // namespace detail
} // namespace asio
} // namespace boost

#endif // BOOST_ASIO_DETAIL_TIMER_SCHEDULER_FWD_HPP
