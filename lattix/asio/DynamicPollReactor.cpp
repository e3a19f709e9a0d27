#include "lattix/asio/DynamicPollReactor.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "lattix/asio/ReactorInterfaceImpl.h"

namespace boost {
namespace asio {
namespace detail {

namespace {

std::atomic<bool> forcePoll{false};

enum { testDescriptorCount = 6 };

// One of every kind of descriptor the framework hands to the reactor: a TCP
// socket, a UNIX-domain socket, both ends of a pipe and of a socket pair. A
// descriptor that cannot be made stays -1, which its probe then rejects.
void CreateTestDescriptors(int (&descriptors)[testDescriptorCount])
{
   descriptors[0] = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
   descriptors[1] = ::socket(AF_UNIX, SOCK_STREAM, 0);
   if (::pipe(&descriptors[2]) != 0)
      descriptors[2] = descriptors[3] = -1;
   if (::socketpair(AF_UNIX, SOCK_STREAM, 0, &descriptors[4]) != 0)
      descriptors[4] = descriptors[5] = -1;
}

void CloseTestDescriptors(const int (&descriptors)[testDescriptorCount])
{
   for (int descriptor : descriptors) {
      if (descriptor != -1)
         ::close(descriptor);
   }
}

// Registers the descriptor and takes it out again, leaving no state behind.
void ProbeDescriptor(epoll_reactor& reactor, int descriptor)
{
   epoll_reactor::per_descriptor_data descriptorData = 0;
   if (int error = reactor.register_descriptor(descriptor, descriptorData))
      throw boost::system::system_error(error, boost::asio::error::get_system_category());
   reactor.deregister_descriptor(descriptor, descriptorData, false);
   reactor.cleanup_descriptor_data(descriptorData);
}

} // namespace

dynamic_poll_reactor::dynamic_poll_reactor(execution_context& context)
   : execution_context_service_base<dynamic_poll_reactor>(context)
{
   if (!forcePoll.load()) {
      try {
         interface_ = create_epoll_interface(context);
      } catch (const boost::system::system_error&) {
         // A kernel or process that cannot run epoll for every descriptor kind
         // gets the poll reactor; nothing is reported.
      }
   }
   if (!interface_)
      interface_.reset(new reactor_interface_impl<poll_reactor>(context));
}

dynamic_poll_reactor::~dynamic_poll_reactor() = default;

void dynamic_poll_reactor::shutdown()
{
   interface_->shutdown();
}

void dynamic_poll_reactor::notify_fork(execution_context::fork_event event)
{
   interface_->notify_fork(event);
}

void dynamic_poll_reactor::force_poll_for_testing(bool force)
{
   forcePoll.store(force);
}

bool dynamic_poll_reactor::uses_epoll() const
{
   return dynamic_cast<const reactor_interface_impl<epoll_reactor>*>(interface_.get()) != nullptr;
}

std::unique_ptr<reactor_interface> dynamic_poll_reactor::create_epoll_interface(execution_context& context)
{
   std::unique_ptr<reactor_interface_impl<epoll_reactor>> epoll(new reactor_interface_impl<epoll_reactor>(context));
   int descriptors[testDescriptorCount];
   CreateTestDescriptors(descriptors);
   try {
      for (int descriptor : descriptors)
         ProbeDescriptor(epoll->concrete_reactor(), descriptor);
   } catch (...) {
      CloseTestDescriptors(descriptors);
      throw;
   }
   CloseTestDescriptors(descriptors);
   return epoll;
}

} // namespace detail
} // namespace asio
} // namespace boost
