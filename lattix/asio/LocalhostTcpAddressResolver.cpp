/*
 * Resolves "localhost" and one port to loopback TCP endpoints and hands them out one by one as
 * connecting sockets or acceptors. Resolve looks up IPv4, then IPv6, and puts the accepted
 * addresses in endpoints_. The getters take the first element and erase it, so the container is
 * also the cursor: false means that no candidate is left or none was found.
 */
#include "lattix/asio/LocalhostTcpAddressResolver.h"

#include <netdb.h>

#include "lattix/asio/TCPAcceptorObjectAsio.h"
#include "lattix/asio/TCPAddressResolver.h"
#include "lattix/asio/TCPBindingInfoAsio.h"
#include "lattix/asio/TCPSocketObjectAsio.h"
#include "lattix/asio/ThreadPool.h"
#include "lattix/asio/ThreadPoolWorkBinder.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/LogTyped.h"
#include "lattix/system/SystemFactory.h"

namespace Lattix {
namespace System {

namespace {

using boost::asio::ip::tcp;
using boost::system::error_code;

} // namespace

LocalhostTcpAddressResolver::LocalhostTcpAddressResolver(int32_t port)
   : portText_(std::to_string(port)), ioContext_(GetCurrentWorkBinder()->GetIoService())
{
}

std::string LocalhostTcpAddressResolver::ToString() const
{
   // Shows the endpoint the getters would take next; when none is left, the Ref stays empty and a
   // null pointer is formatted.
   Ref<TCPBindingInfoAsio> next;
   if (!endpoints_.empty()) {
      next = new TCPBindingInfoAsio(*endpoints_.begin());
   }
   return FormatToString("<resolver p:0x%1, '%2:%3', next:%4>", static_cast<const void*>(this),
                         "localhost", portText_, static_cast<const Object*>(next.Get()));
}

void LocalhostTcpAddressResolver::Resolve()
{
   tcp::resolver resolver(ioContext_);
   ResolveFamily(resolver, tcp::v4(), "IPv4");
   ResolveFamily(resolver, tcp::v6(), "IPv6");
}

void LocalhostTcpAddressResolver::ResolveFamily(tcp::resolver& resolver, const tcp& family,
                                                const char* familyName)
{
   Service::Logger* logger = GetConnectionLogger();
   error_code error;
   // The overload with an error_code does not throw on a failed lookup, so a host without IPv6
   // still gets its IPv4 candidates.
   tcp::resolver::results_type results =
      resolver.resolve(family, "localhost", portText_, tcp::resolver::passive, error);
   if (error) {
      if (LATTIX_LOG_ENABLED(logger, Service::LOG_WARNING)) {
         Service::LogTyped(logger, Service::LOG_WARNING, "Failed to resolve localhost IP address;  %1(%2), e: %3",
                           "localhost", familyName, error);
      }
      return;
   }
   for (const tcp::resolver::results_type::value_type& entry : results) {
      std::string addressText = entry.endpoint().address().to_string();
      // The system's name configuration decides what localhost maps to, so each address is checked
      // itself instead of relying on the name.
      if (IsLoopbackAddressText(addressText)) {
         endpoints_.insert(entry.endpoint());
      } else if (LATTIX_LOG_ENABLED(logger, Service::LOG_WARNING)) {
         Service::LogTyped(logger, Service::LOG_WARNING, "Skip non-loopback interface address; %1, address: '%2'",
                           static_cast<const Object*>(this), addressText);
      }
   }
}

void LocalhostTcpAddressResolver::AsyncResolve(const ResolveHandler& handler)
{
   ThreadPool* pool = GetThreadPool();
   if (pool == nullptr) {
      throw WrongThreadException();
   }
   Ref<LocalhostTcpAddressResolver> self(this);
   // The lookup blocks, so it runs as a pool work item, which holds a reference to the resolver.
   // It changes endpoints_ on that thread; ask for candidates only once the handler has been
   // called.
   pool->Post([self, handler]() {
      self->Resolve();
      // Reports success even when both families failed; the caller learns of it when the first
      // getter call returns false.
      handler(error_code());
   });
}

bool LocalhostTcpAddressResolver::GetNextSocket(BindingInfo* localBinding, Ref<StreamSocketObject>& out)
{
   if (endpoints_.empty()) {
      return false;
   }
   tcp::endpoint local = LocalEndpointOf(localBinding);
   // The context comes from the calling thread's binder, whereas GetNextAcceptor uses the one
   // stored at construction.
   out = new TCPSocketObjectAsio(GetCurrentWorkBinder()->GetIoService(), local, *endpoints_.begin());
   endpoints_.erase(endpoints_.begin());
   return true;
}

bool LocalhostTcpAddressResolver::GetNextAcceptor(Ref<SocketAcceptorObject>& out,
                                                  SocketFactory& socketFactory, int32_t& priority)
{
   if (endpoints_.empty()) {
      return false;
   }
   // A copy, because the protocol and the priority are still read from it and the element is
   // erased below.
   tcp::endpoint endpoint = *endpoints_.begin();
   out = new TCPAcceptorObjectAsio(ioContext_, endpoint);
   socketFactory = MakeTcpSocketFactory(ioContext_, endpoint.protocol());
   priority = endpoint.address().is_v6() ? 10 : 1;
   endpoints_.erase(endpoints_.begin());
   return true;
}

} // namespace System
} // namespace Lattix
