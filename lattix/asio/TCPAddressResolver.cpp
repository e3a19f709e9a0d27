/*
 * Resolves a host and port into TCP endpoints and hands them out one at a time as sockets or
 * acceptors. Resolve or AsyncResolve sets cursor_; GetNextSocket and GetNextAcceptor then use the
 * endpoint under it and advance, returning false once it equals a default Iterator, the end of the
 * results. An asynchronous lookup comes back through a completion bound with the work queue taken
 * at construction, and AsyncResolved stores the results before it calls the handler.
 */
#include "lattix/asio/TCPAddressResolver.h"

#include <netdb.h>

#include <boost/system/system_error.hpp>

#include "lattix/asio/TCPAcceptorObjectAsio.h"
#include "lattix/asio/TCPBindingInfoAsio.h"
#include "lattix/asio/TCPSocketObjectAsio.h"
#include "lattix/asio/ThreadPool.h"
#include "lattix/asio/ThreadPoolWorkBinder.h"
#include "lattix/main/Exception.h"
#include "lattix/main/LogTyped.h"
#include "lattix/main/StringUtils.h"
#include "lattix/posix/Time.h"
#include "lattix/system/LockGuard.h"
#include "lattix/system/SystemFactory.h"

namespace Lattix {
namespace System {

namespace {

using boost::asio::ip::tcp;
using boost::system::error_code;

int32_t QueryFlags(const std::string& host, bool passive)
{
   // An active lookup passes no flags. A passive one for "localhost" gets AI_PASSIVE alone, and
   // other passive hosts add AI_NUMERICSERV, which holds because the port text comes from
   // std::to_string.
   if (!passive) {
      return 0;
   }
   return CompareNoCase(host, "localhost") == 0 ? AI_PASSIVE : AI_PASSIVE | AI_NUMERICSERV;
}

WorkQueue* CurrentWorkQueue()
{
   ThreadPool* pool = GetThreadPool();
   if (pool == nullptr) {
      // The constructor calls this, so building a resolver where there is no thread pool fails
      // with this exception.
      throw WrongThreadException();
   }
   return pool->GetCurrentWorkQueue();
}

int64_t MillisSince(int64_t startMicros)
{
   // Integer division drops the remainder: 1999 microseconds give 1.
   return (GetMonotonicTimeMicros() - startMicros) / 1000;
}

} // namespace

SocketAddressResolver::SocketFactory MakeTcpSocketFactory(boost::asio::io_context& ioContext,
                                                          const tcp& protocol)
{
   // The io_context is captured by reference and must outlive the factory; the protocol is copied.
   return [&ioContext, protocol](Ref<StreamSocketObject>& out) {
      out = new TCPSocketObjectAsio(ioContext, protocol);
   };
}

tcp::endpoint LocalEndpointOf(BindingInfo* localBinding)
{
   if (localBinding == nullptr) {
      // A default endpoint is the IPv4 any address with port 0, so no particular local address is
      // asked for.
      return tcp::endpoint();
   }
   // The cast is to a reference, so a binding of another type throws std::bad_cast.
   return dynamic_cast<TCPBindingInfoAsio&>(*localBinding).GetEndpoint();
}

bool IsLoopbackAddressText(const std::string& addressText)
{
   return addressText == "::1" || addressText.compare(0, 4, "127.") == 0;
}

TCPAddressResolver::TCPAddressResolver(const std::string& host, int32_t port, bool passive)
   : LockableObjectImpl(kLockRank),
     host_(host),
     portText_(std::to_string(port)),
     flags_(QueryFlags(host, passive)),
     ioContext_(GetCurrentWorkBinder()->GetIoService()),
     resolver_(ioContext_),
     workQueue_(CurrentWorkQueue())
{
}

TCPAddressResolver::~TCPAddressResolver()
{
   workQueue_ = nullptr;
   cursor_ = Iterator();
}

std::string TCPAddressResolver::ToString() const
{
   // Declared outside the locked block so that the endpoint is copied under the lock and formatted
   // after its release.
   Ref<TCPBindingInfoAsio> next;
   {
      LockGuard guard(const_cast<TCPAddressResolver&>(*this));
      if (cursor_ != Iterator()) {
         next = new TCPBindingInfoAsio(cursor_->endpoint());
      }
   }
   return FormatToString("<resolver p:0x%1, '%2:%3', next:%4>", static_cast<const void*>(this), host_, portText_,
                 static_cast<const Object*>(next.Get()));
}

bool TCPAddressResolver::IsLocalhost() const
{
   return CompareNoCase(host_, "localhost") == 0;
}

void TCPAddressResolver::ReportSlowResolution(int64_t durationMicros, bool async) const
{
   // The limit itself still counts as fast; only longer durations are logged.
   if (durationMicros <= kSlowResolutionMicros) {
      return;
   }
   Service::Logger* logger = GetConnectionLogger();
   if (LATTIX_LOG_ENABLED(logger, Service::LOG_WARNING)) {
      Service::LogTyped(logger, Service::LOG_WARNING,
                        "Address resolution took too long; %1, async: %2, duration: %3msec",
                        static_cast<const Object*>(this), async, durationMicros / 1000);
   }
}

void TCPAddressResolver::CheckSlowResolution(int64_t startMicros, bool async) const
{
   ReportSlowResolution(GetMonotonicTimeMicros() - startMicros, async);
}

void TCPAddressResolver::Resolve()
{
   int64_t startMicros = GetMonotonicTimeMicros();
   try {
      tcp::resolver::results_type results =
         resolver_.resolve(host_, portText_, static_cast<tcp::resolver::flags>(flags_));
      // The results object is itself an iterator at the first entry. If resolve throws, this line
      // is skipped and cursor_ keeps its earlier position.
      cursor_ = results;
      CheckSlowResolution(startMicros, false);
   } catch (const boost::system::system_error& failure) {
      Service::Logger* logger = GetConnectionLogger();
      std::string prefix;
      // The gate is asked only when warnings are enabled, and without a gate each failure is
      // logged. The prefix it is given opens the log line.
      if (LATTIX_LOG_ENABLED(logger, Service::LOG_WARNING) && (!failureGate_ || failureGate_(prefix))) {
         Service::LogTyped(logger, Service::LOG_WARNING,
                           "%1Failed to resolve address; %2, e: %3, async: %4, duration: %5msec", prefix,
                           static_cast<const Object*>(this), failure, false, MillisSince(startMicros));
      }
      throw;
   }
}

void TCPAddressResolver::AsyncResolve(const ResolveHandler& handler)
{
   LockGuard guard(*this);
   // Cleared before the lookup starts, so old endpoints cannot be handed out while it is pending.
   cursor_ = Iterator();
   int64_t startMicros = GetMonotonicTimeMicros();
   // The completion holds this reference, which keeps the resolver alive until AsyncResolved has
   // run.
   Ref<TCPAddressResolver> self(this);
   ThreadPoolWorkBinder::ResolveHandler completion = GetCurrentWorkBinder()->Bind(
      0, workQueue_.Get(), [self, handler, startMicros](const error_code& error, Iterator results) {
         self->AsyncResolved(error, results, startMicros, handler);
      });
   resolver_.async_resolve(host_, portText_, static_cast<tcp::resolver::flags>(flags_),
                           [completion](const error_code& error, tcp::resolver::results_type results) {
                              completion(error, results);
                           });
}

void TCPAddressResolver::AsyncResolved(const error_code& error, const Iterator& results,
                                       int64_t startMicros, const ResolveHandler& handler)
{
   if (error) {
      Service::Logger* logger = GetConnectionLogger();
      std::string prefix;
      if (LATTIX_LOG_ENABLED(logger, Service::LOG_WARNING) && (!failureGate_ || failureGate_(prefix))) {
         Service::LogTyped(logger, Service::LOG_WARNING,
                           "%1Failed to resolve address; %2, e: %3, async: %4, duration: %5msec", prefix,
                           static_cast<const Object*>(this), error, true, MillisSince(startMicros));
      }
   } else {
      CheckSlowResolution(startMicros, true);
   }
   {
      // The lock covers only the assignment and is released before the handler runs, so the
      // handler can call back into the resolver without this scope holding it.
      LockGuard guard(*this);
      cursor_ = error ? Iterator() : results;
   }
   handler(error);
}

bool TCPAddressResolver::GetNextSocket(BindingInfo* localBinding, Ref<StreamSocketObject>& out)
{
   if (cursor_ == Iterator()) {
      return false;
   }
   tcp::endpoint local = LocalEndpointOf(localBinding);
   out = new TCPSocketObjectAsio(ioContext_, local, cursor_->endpoint());
   // Advances only after the socket exists: if its construction throws, the next call tries the
   // same endpoint again.
   ++cursor_;
   return true;
}

void TCPAddressResolver::SkipNonLoopback()
{
   Service::Logger* logger = GetConnectionLogger();
   while (cursor_ != Iterator()) {
      std::string addressText = cursor_->endpoint().address().to_string();
      if (IsLoopbackAddressText(addressText)) {
         return;
      }
      if (LATTIX_LOG_ENABLED(logger, Service::LOG_WARNING)) {
         Service::LogTyped(logger, Service::LOG_WARNING, "Skip non-loopback interface address; %1, address: '%2'",
                           static_cast<const Object*>(this), addressText);
      }
      ++cursor_;
   }
}

bool TCPAddressResolver::GetNextAcceptor(Ref<SocketAcceptorObject>& out, SocketFactory& socketFactory,
                                         int32_t& priority)
{
   // Runs on each call, so non-loopback entries between two loopback ones are skipped too.
   if (IsLocalhost()) {
      SkipNonLoopback();
   }
   if (cursor_ == Iterator()) {
      return false;
   }
   tcp::endpoint endpoint = cursor_->endpoint();
   out = new TCPAcceptorObjectAsio(ioContext_, endpoint);
   // Uses this endpoint's protocol, so the factory makes sockets of the same address family as the
   // acceptor.
   socketFactory = MakeTcpSocketFactory(ioContext_, endpoint.protocol());
   priority = endpoint.address().is_v6() ? 10 : 1;
   ++cursor_;
   return true;
}

void TCPAddressResolver::Cancel()
{
   // A pending asynchronous lookup still completes, with the operation-aborted error, so
   // AsyncResolved runs, leaves the cursor empty and calls the handler.
   resolver_.cancel();
}

} // namespace System
} // namespace Lattix
