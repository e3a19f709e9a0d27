// The scheduler comes before the guard: its inline implementation includes this
// header and needs the reactor class complete, whichever header a unit starts with.
#include <boost/asio/detail/scheduler.hpp>

#ifndef BOOST_ASIO_DETAIL_REACTOR_HPP
#define BOOST_ASIO_DETAIL_REACTOR_HPP

#include <boost/asio/detail/reactor_fwd.hpp>

#include "lattix/asio/DynamicPollReactor.h"

#endif // BOOST_ASIO_DETAIL_REACTOR_HPP
