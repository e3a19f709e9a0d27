/*
 * Connects a stream socket by working through a resolver's endpoints as a chain of callbacks:
 * resolve, take the next socket, open it, run the setup hook, connect. A failed open or connect
 * leads back to TryNext with the error and the old socket; success, cancellation, a setup failure
 * or running out of endpoints leads to Finish, which settles the state and calls the callback. The
 * object's lock guards closeAction_, which says what Close must do at the current stage, and
 * cancelReason_ carries a close to the stages that follow. Options must be set before connecting
 * starts.
 */
#include "lattix/asio/GenericClientSocket.h"

#include <cerrno>
#include <memory>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "lattix/asio/AsioErrorMapping.h"
#include "lattix/asio/ThreadPool.h"
#include "lattix/asio/ThreadPoolWorkBinder.h"
#include "lattix/main/Exception.h"
#include "lattix/main/LineThrottle.h"
#include "lattix/main/LogTyped.h"
#include "lattix/main/Panic.h"
#include "lattix/posix/SyncWaitLock.h"
#include "lattix/posix/Time.h"
#include "lattix/system/CompletionWaiter.h"
#include "lattix/system/LockGuard.h"
#include "lattix/system/SystemFactory.h"

namespace Lattix {
namespace System {

namespace {

using boost::system::error_code;

// A refused or failed connect: a caller's login may start one to a peer
// that is down, as often as it likes.
Service::LineThrottle& FailedConnectThrottle()
{
   // One throttle for the whole process, shared by the sockets that have no failure gate, so that
   // many short-lived sockets cannot each bring a fresh allowance of log lines.
   static Service::LineThrottle throttle;
   return throttle;
}

// Runs in the constructors' initializer lists, so creating a socket on a thread without a pool
// throws WrongThreadException before there is an object to use.
WorkQueue* CurrentWorkQueue()
{
   ThreadPool* pool = GetThreadPool();
   if (pool == nullptr) {
      throw WrongThreadException();
   }
   return pool->GetCurrentWorkQueue();
}

ThreadPool* PoolForPosting()
{
   ThreadPool* pool = GetThreadPool();
   if (pool == nullptr) {
      throw WrongThreadException();
   }
   return pool;
}

// The error a closed or cancelled connect ends with, whatever the last attempt's own error was;
// that one is only logged.
error_code CancellationError()
{
   return error_code(ECANCELED, boost::system::system_category());
}

} // namespace

// The empty action matters: CloseLocked calls closeAction_ unconditionally, and calling an unset
// std::function would throw when the socket is closed before it connects.
GenericClientSocket::GenericClientSocket() : GenericStream(), connectQueue_(CurrentWorkQueue())
{
   closeAction_ = []() {};
}

GenericClientSocket::GenericClientSocket(WorkQueue* queue)
   : GenericStream(queue), connectQueue_(CurrentWorkQueue())
{
   closeAction_ = []() {};
}

GenericClientSocket::~GenericClientSocket()
{
   connectQueue_ = nullptr;
   localBinding_ = nullptr;
   socketSetup_ = nullptr;
   failureGate_ = nullptr;
   connectCallback_ = nullptr;
   closeAction_ = nullptr;
}

const char* GenericClientSocket::CancelReasonText(int32_t reason)
{
   switch (reason) {
   case RUNNING:
      return "Operation is running";
   case CANCELLED:
      return "Operation has been cancelled";
   case CLOSED_MANUALLY:
      return "Socked was closed manually";
   default:
      LATTIX_NOT_REACHED();
   }
}

// Callers test the log level first and call this second, so that a line the level suppresses does
// not use up the gate or the throttle. The prefix is cleared because TryNext passes the same
// string more than once.
bool GenericClientSocket::AdmitFailureLine(std::string& prefix) const
{
   prefix.clear();
   return failureGate_ ? failureGate_(prefix) : FailedConnectThrottle().Admit(prefix);
}

void GenericClientSocket::CheckIdle() const
{
   if (state_.load() != IDLE) {
      throw InvalidStateException();
   }
}

// Zero is accepted and passed on to the socket. Negative values are refused because -1 in the
// field means that the size was never set and OpenAttempt leaves the system's default alone.
void GenericClientSocket::SetReceiveBufferSize(int32_t size)
{
   CheckIdle();
   if (size < 0) {
      throw InvalidArgumentException("Buffer size must be non-negative");
   }
   receiveBufferSize_ = size;
}

void GenericClientSocket::SetSendBufferSize(int32_t size)
{
   CheckIdle();
   if (size < 0) {
      throw InvalidArgumentException("Buffer size must be non-negative");
   }
   sendBufferSize_ = size;
}

void GenericClientSocket::SetSocketSetup(const SocketSetup& setup)
{
   CheckIdle();
   socketSetup_ = setup;
}

void GenericClientSocket::SetFailureGate(const FailureGate& gate)
{
   CheckIdle();
   failureGate_ = gate;
}

void GenericClientSocket::Bind(BindingInfo* local)
{
   LATTIX_ASSERT(local != nullptr);
   CheckIdle();
   localBinding_ = local;
   Service::Logger* logger = GetIoLogger();
   if (LATTIX_LOG_ENABLED(logger, Service::LOG_VERBOSE)) {
      Service::LogTyped(logger, Service::LOG_VERBOSE, "Bind; %1", local);
   }
}

// Reports a refused connect through the pool instead of calling back from inside AsyncConnect. The
// error is cloned because the caller's copy dies when AsyncConnect returns, and self keeps the
// socket alive until the callback has had its pointer.
void GenericClientSocket::PostConnectError(const ConnectCallback& callback, const Exception& error)
{
   Ref<GenericClientSocket> self(this);
   PoolForPosting()->ScheduleIOCompletion(
      error.Clone(), 0, [self, callback](Exception* exception, int32_t) {
         if (callback) {
            callback(self.Get(), exception);
         }
      });
}

// The state is tested and changed under one lock, so of two simultaneous calls just one can move
// it from IDLE to CONNECTING. The other gets InProgressException, and a call after the connect has
// ended gets InvalidStateException. A refused callback is never stored, so it cannot displace the
// one of the running connect.
void GenericClientSocket::AsyncConnect(SocketAddressResolver* resolver,
                                       const ConnectCallback& callback)
{
   std::unique_ptr<Exception> refusal;
   {
      LockGuard guard(*this);
      if (state_.load() == CONNECTING) {
         refusal.reset(new InProgressException());
      } else if (state_.load() != IDLE) {
         refusal.reset(new InvalidStateException());
      } else {
         connectCallback_ = callback;
         state_ = CONNECTING;
      }
   }
   if (refusal) {
      PostConnectError(callback, *refusal);
      return;
   }
   StartResolve(resolver);
}

void GenericClientSocket::StartResolve(SocketAddressResolver* resolver)
{
   Service::Logger* logger = GetIoLogger();
   if (LATTIX_LOG_ENABLED(logger, Service::LOG_VERBOSE)) {
      Service::LogTyped(logger, Service::LOG_VERBOSE, "AsyncResolve; %1", resolver);
   }
   Ref<SocketAddressResolver> resolverRef(resolver);
   // A synchronous resolver runs on the calling thread with no close action of its own. A Close
   // during that time is still noticed, since it sets cancelReason_, which TryNext reads before
   // taking an endpoint.
   if (!resolver->IsAsyncResolve()) {
      error_code error;
      try {
         resolver->Resolve();
      } catch (const boost::system::system_error& failure) {
         error = failure.code();
      }
      Resolved(resolver, error);
      return;
   }
   {
      LockGuard guard(*this);
      // The action captures a plain this because the socket itself stores it; a Ref here would be
      // a cycle that keeps the socket alive. The completion handlers below do hold a Ref, as they
      // are stored elsewhere and must outlast the caller.
      closeAction_ = [this, resolverRef]() {
         cancelReason_ = CANCELLED;
         resolverRef->Cancel();
      };
   }
   Ref<GenericClientSocket> self(this);
   try {
      resolver->AsyncResolve(
         [self, resolverRef](const error_code& error) { self->Resolved(resolverRef.Get(), error); });
   } catch (const boost::system::system_error& failure) {
      // A resolve that could not be started takes the same path as one that completed with an
      // error.
      Resolved(resolver, failure.code());
   }
}

void GenericClientSocket::Resolved(SocketAddressResolver* resolver, const error_code& error)
{
   Service::Logger* logger = GetIoLogger();
   if (LATTIX_LOG_ENABLED(logger, Service::LOG_TRIVIA)) {
      Service::LogTyped(logger, Service::LOG_TRIVIA, "AsyncResolve done; %1, e: %2", resolver, error);
   }
   if (error) {
      Finish(error, nullptr);
      return;
   }
   TryNext(resolver, error_code(), nullptr);
}

// One step of the endpoint loop. With two endpoints that both refuse, it runs three times: first
// with no error and no previous socket, then with the first refusal, then with the second, when
// GetNextSocket returns false and the connect finishes with the second refusal.
void GenericClientSocket::TryNext(SocketAddressResolver* resolver, error_code lastError,
                                  StreamSocketObject* previous)
{
   Service::Logger* ioLogger = GetIoLogger();
   Service::Logger* connectionLogger = GetConnectionLogger();
   // An attempt that the socket's own Close ended is closed already: closed
   // again, it would log a failed shutdown for every connect closed early.
   // The check and the close are under the lock that Close's own runs under,
   // so that the two never both find the attempt open.
   if (previous != nullptr) {
      LockGuard guard(*this);
      if (previous->IsOpen()) {
         if (LATTIX_LOG_ENABLED(ioLogger, Service::LOG_VERBOSE)) {
            Service::LogTyped(ioLogger, Service::LOG_VERBOSE, "Close; %1", previous);
         }
         previous->Close();
      }
   }
   // Read after the previous attempt is closed and before a new socket is requested, so a closed
   // connect starts no further attempt.
   int32_t reason = cancelReason_.load();
   std::string prefix;
   if (reason != RUNNING) {
      if (LATTIX_LOG_ENABLED(connectionLogger, Service::LOG_WARNING) && AdmitFailureLine(prefix)) {
         Service::LogTyped(connectionLogger, Service::LOG_WARNING,
                           "%1Aborting connection attempt: unexpected state; %2, %3(%4), last e: %5", prefix,
                           resolver, static_cast<Object*>(this), CancelReasonText(reason), lastError);
      }
      Finish(CancellationError(), nullptr);
      return;
   }
   // One per attempt of every connection: below the default level.
   if (LATTIX_LOG_ENABLED(connectionLogger, Service::LOG_TRIVIA)) {
      Service::LogTyped(connectionLogger, Service::LOG_TRIVIA,
                        "Attempting connection; %1, last e: %2", resolver, lastError);
   }
   Ref<StreamSocketObject> socketObject;
   try {
      if (!resolver->GetNextSocket(localBinding_.Get(), socketObject)) {
         // A resolution without a single endpoint must not end as a success.
         Finish(lastError ? lastError : error_code(boost::asio::error::host_not_found), nullptr);
         return;
      }
   } catch (const boost::system::system_error& failure) {
      if (LATTIX_LOG_ENABLED(connectionLogger, Service::LOG_WARNING) && AdmitFailureLine(prefix)) {
         Service::LogTyped(connectionLogger, Service::LOG_WARNING, "%1Failed to create socket; %2, e: %3", prefix,
                           resolver, failure);
      }
      Finish(failure.code(), nullptr);
      return;
   }
   // False means that the next step is already posted, so nothing more may be done with this
   // socket here.
   if (!OpenAttempt(resolver, lastError, socketObject.Get())) {
      return;
   }
   // False means that Finish has already run and the callback has been called.
   if (!RunSocketSetup(socketObject.Get())) {
      return;
   }
   StartConnect(resolver, lastError, socketObject.Get());
}

bool GenericClientSocket::OpenAttempt(SocketAddressResolver* resolver, error_code& lastError,
                                      StreamSocketObject* socketObject)
{
   Service::Logger* ioLogger = GetIoLogger();
   try {
      socketObject->Open();
      if (LATTIX_LOG_ENABLED(ioLogger, Service::LOG_VERBOSE)) {
         Service::LogTyped(ioLogger, Service::LOG_VERBOSE, "Opened; %1", socketObject);
      }
      // Both sizes are set between open and connect, so that they are in place before the
      // connection is negotiated. If setting one throws, the socket is already open, and the next
      // TryNext closes it.
      if (receiveBufferSize_ >= 0) {
         socketObject->SetReceiveBufferSize(receiveBufferSize_);
      }
      if (sendBufferSize_ >= 0) {
         socketObject->SetSendBufferSize(sendBufferSize_);
      }
      return true;
   } catch (const boost::system::system_error& failure) {
      Service::Logger* connectionLogger = GetConnectionLogger();
      std::string prefix;
      if (LATTIX_LOG_ENABLED(connectionLogger, Service::LOG_WARNING) && AdmitFailureLine(prefix)) {
         Service::LogTyped(connectionLogger, Service::LOG_WARNING, "%1Failed to open socket; %2, e: %3", prefix,
                           socketObject, failure);
      }
      // An earlier error is kept in preference to this one. If the first endpoint refused the
      // connection and the second cannot even be opened, the caller is told of the refusal once
      // the endpoints run out.
      if (!lastError) {
         lastError = failure.code();
      }
   }
   PostTryNext(resolver, lastError, socketObject);
   return false;
}

// A negative result from the hook ends the whole connect instead of moving on to the next
// endpoint. The caller's error carries the code -1; the hook's errno appears only in the log line.
bool GenericClientSocket::RunSocketSetup(StreamSocketObject* socketObject)
{
   if (!socketSetup_) {
      return true;
   }
   int32_t result = socketSetup_(socketObject->GetNativeHandle());
   if (result >= 0) {
      return true;
   }
   // Saved at once, because the logging calls below may overwrite errno.
   int32_t setupErrno = errno;
   Service::Logger* connectionLogger = GetConnectionLogger();
   std::string prefix;
   if (LATTIX_LOG_ENABLED(connectionLogger, Service::LOG_ERROR) && AdmitFailureLine(prefix)) {
      Service::LogTyped(connectionLogger, Service::LOG_ERROR, "%1Failed to set socket option; %2, e: %3", prefix,
                        socketObject, setupErrno);
   }
   Finish(error_code(-1, boost::system::system_category()), socketObject);
   return false;
}

void GenericClientSocket::StartConnect(SocketAddressResolver* resolver, const error_code& lastError,
                                       StreamSocketObject* socketObject)
{
   Service::Logger* ioLogger = GetIoLogger();
   if (LATTIX_LOG_ENABLED(ioLogger, Service::LOG_VERBOSE)) {
      Service::LogTyped(ioLogger, Service::LOG_VERBOSE, "AsyncConnect; %1", socketObject);
   }
   Ref<GenericClientSocket> self(this);
   Ref<SocketAddressResolver> resolverRef(resolver);
   Ref<StreamSocketObject> socketRef(socketObject);
   error_code startError;
   {
      // The lock is held from the check of the reason until the connect has been started. A Close
      // therefore either comes first and is seen here, or comes later and finds the action below,
      // which closes this socket and so ends its pending connect.
      LockGuard guard(*this);
      int32_t reason = cancelReason_.load();
      if (reason != RUNNING) {
         // Finish takes the lock itself and calls the user's callback, which must not run with the
         // lock held.
         ScopedUnlock unlocked(*this);
         Service::Logger* connectionLogger = GetConnectionLogger();
         std::string prefix;
         if (LATTIX_LOG_ENABLED(connectionLogger, Service::LOG_WARNING) && AdmitFailureLine(prefix)) {
            Service::LogTyped(connectionLogger, Service::LOG_WARNING,
                              "%1Aborting next connection attempt; %2, %3(%4), last e: %5", prefix, resolver,
                              static_cast<Object*>(this), CancelReasonText(reason), lastError);
         }
         Finish(CancellationError(), socketObject);
         return;
      }
      closeAction_ = [this, socketRef]() {
         cancelReason_ = CLOSED_MANUALLY;
         // A second Close, or one after the failed attempt was closed, would
         // log a failed shutdown of a closed socket.
         if (socketRef->IsOpen()) {
            socketRef->Close();
         }
      };
      int64_t startMicros = GetMonotonicTimeMicros();
      try {
         // The completion is bound to the queue that was current when the socket was constructed,
         // which may differ from the queue given for the stream's own completions.
         StreamIoObject::WaitHandler handler = GetCurrentWorkBinder()->Bind(
            ThreadPoolWorkBinder::kCompletionQueue, connectQueue_.Get(),
            [self, resolverRef, socketRef, startMicros](const error_code& error) {
               self->Connected(resolverRef.Get(), socketRef.Get(), startMicros, error);
            });
         socketObject->AsyncConnect(handler);
         return;
      } catch (const boost::system::system_error& failure) {
         // Only remembered here; logging and the next step wait until the lock is released.
         startError = failure.code();
      }
   }
   // The attempt could not be started: it counts as a failed connect.
   Service::Logger* connectionLogger = GetConnectionLogger();
   std::string prefix;
   if (LATTIX_LOG_ENABLED(connectionLogger, Service::LOG_WARNING) && AdmitFailureLine(prefix)) {
      Service::LogTyped(connectionLogger, Service::LOG_WARNING, "%1Failed to connect; %2, e: %3, duration: %4msec",
                        prefix, socketObject, startError, static_cast<int64_t>(0));
   }
   PostTryNext(resolver, startError, socketObject);
}

// Goes on through the pool and not by a direct call, so that a long run of endpoints that fail at
// once does not nest TryNext ever deeper on one stack. The Refs keep all three objects alive until
// the posted step runs.
void GenericClientSocket::PostTryNext(SocketAddressResolver* resolver, const error_code& lastError,
                                      StreamSocketObject* socketObject)
{
   Ref<GenericClientSocket> self(this);
   Ref<SocketAddressResolver> resolverRef(resolver);
   Ref<StreamSocketObject> socketRef(socketObject);
   PoolForPosting()->ScheduleIOCompletion(
      nullptr, 0, [self, resolverRef, socketRef, lastError](Exception*, int32_t) {
         self->TryNext(resolverRef.Get(), lastError, socketRef.Get());
      });
}

void GenericClientSocket::Connected(SocketAddressResolver* resolver, StreamSocketObject* socketObject,
                                    int64_t startMicros, const error_code& error)
{
   if (error) {
      Service::Logger* connectionLogger = GetConnectionLogger();
      std::string prefix;
      if (LATTIX_LOG_ENABLED(connectionLogger, Service::LOG_WARNING) && AdmitFailureLine(prefix)) {
         // Microseconds to whole milliseconds, rounded down: 1250900 gives 1250.
         int64_t durationMillis = (GetMonotonicTimeMicros() - startMicros) / 1000;
         Service::LogTyped(connectionLogger, Service::LOG_WARNING,
                           "%1Failed to connect; %2, e: %3, duration: %4msec", prefix, socketObject, error,
                           durationMillis);
      }
   }
   Service::Logger* ioLogger = GetIoLogger();
   if (LATTIX_LOG_ENABLED(ioLogger, Service::LOG_TRIVIA)) {
      Service::LogTyped(ioLogger, Service::LOG_TRIVIA, "AsyncConnect done; %1, e: %2", socketObject, error);
   }
   if (error) {
      TryNext(resolver, error, socketObject);
      return;
   }
   Finish(error, socketObject);
}

// The single end of every started connect. A null socket or an error leads to CLOSED, and a socket
// without an error is attached and leads to CONNECTED. The lock is released before the callback,
// so the callback may use the socket freely.
void GenericClientSocket::Finish(const error_code& error, StreamSocketObject* socketObject)
{
   Ref<StreamSocketObject> attempt(socketObject);
   {
      LockGuard guard(*this);
      if (error && !attempt.IsNull()) {
         Service::Logger* ioLogger = GetIoLogger();
         if (attempt->IsOpen()) {
            if (LATTIX_LOG_ENABLED(ioLogger, Service::LOG_VERBOSE)) {
               Service::LogTyped(ioLogger, Service::LOG_VERBOSE, "Close; %1", attempt.Get());
            }
            attempt->Close();
         }
         attempt = nullptr;
      }
   }
   std::shared_ptr<Exception> exception;
   if (error) {
      MakeExceptionFromErrorCode(error, exception);
   }
   ConnectCallback callback;
   SocketSetup setup;
   {
      LockGuard guard(*this);
      // From here on Close is the generic stream's own. Replacing the action also drops its
      // reference to the resolver or to the last attempt's socket.
      closeAction_ = [this]() { GenericStream::CloseLocked(); };
      // Swapped out, so the callback cannot be called a second time, and whatever it and the setup
      // hook captured is released outside the lock when the locals go.
      callback.swap(connectCallback_);
      setup.swap(socketSetup_);
      if (!attempt.IsNull()) {
         AttachIoObject(attempt.Get());
         IgnoreEndOfFile();
         state_ = CONNECTED;
      } else {
         state_ = CLOSED;
      }
   }
   if (callback) {
      // The exception is null on success; otherwise it is owned by this function, so the callback
      // should not keep the pointer.
      callback(this, exception.get());
   }
}

void GenericClientSocket::CloseLocked()
{
   LATTIX_ASSERT(IsLockedByCurrentThread());
   closeAction_();
   // A Close before the connect's first stage set its action still ends the
   // attempts: each stage looks at the reason before it goes on.
   int32_t running = RUNNING;
   // Sets the reason only if none is set yet: a Close during an asynchronous resolve has just
   // stored CANCELLED through its action, and that stays. On an idle socket the action does
   // nothing, but the CLOSED state below makes a later connect fail.
   cancelReason_.compare_exchange_strong(running, CLOSED_MANUALLY);
   state_ = CLOSED;
}

// The callback may hold the record by reference because this function waits for the completion
// before it returns.
void GenericClientSocket::Connect(SocketAddressResolver* resolver)
{
   SyncWaitLock& record = InitSyncWaitLock();
   AsyncConnect(resolver, [&record](GenericClientSocket* socket, Exception* exception) {
      {
         LockGuard guard(*socket);
         socket->state_ = exception != nullptr ? CLOSED : CONNECTED;
      }
      // Comes after the state is set, since it releases the waiting thread, which reads the state
      // next.
      CompletionWaiter::Complete(record, exception);
   });
   CompletionWaiter::Wait(record);
   // CLOSED is possible even after a successful connect, as another thread may close the socket
   // before this read.
   int32_t state = state_.load();
   LATTIX_ASSERT(state == CONNECTED || state == CLOSED);
}

} // namespace System
} // namespace Lattix
