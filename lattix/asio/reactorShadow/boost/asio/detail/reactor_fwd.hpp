// Asio picks its reactor type here. This directory sits ahead of the system
// include path for every target, so Asio's scheduler and reactive services run
// the framework's dynamic poll reactor instead of the platform reactor.
#ifndef BOOST_ASIO_DETAIL_REACTOR_FWD_HPP
#define BOOST_ASIO_DETAIL_REACTOR_FWD_HPP

#include <boost/asio/detail/config.hpp>
#include <boost/version.hpp>

// The four replaced headers follow the layout of this Boost release only.
static_assert(BOOST_VERSION == 107400, "The reactor headers in lattix/asio/reactorShadow fit Boost 1.74 only");

#if !defined(BOOST_ASIO_HAS_EPOLL)
#error "The dynamic poll reactor needs a platform with epoll"
#endif

// Lets the reactor's own headers prove they were reached through this directory.
#define LATTIX_ASIO_REACTOR_SHADOWED 1

namespace boost {
namespace asio {
namespace detail {

typedef class dynamic_poll_reactor reactor;

} // namespace detail
} // namespace asio
} // namespace boost

#endif // BOOST_ASIO_DETAIL_REACTOR_FWD_HPP
