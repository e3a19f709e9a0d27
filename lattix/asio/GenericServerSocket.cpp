/*
 * Accepts connections on several listening endpoints at once and hands them out one per request.
 * Listening opens an acceptor per usable endpoint; a request starts an accept on each idle
 * acceptor and stores one callback. The first result takes that callback, and later results queue
 * up for the next requests. The server lock guards the callback and the queue, while each acceptor
 * guards its pending accept with its own lock. User callbacks run with neither lock held, so they
 * may request the next accept themselves.
 */
#include "lattix/asio/GenericServerSocket.h"

#include <cerrno>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "lattix/asio/AsioErrorMapping.h"
#include "lattix/asio/GenericStream.h"
#include "lattix/asio/ThreadPool.h"
#include "lattix/asio/ThreadPoolWorkBinder.h"
#include "lattix/main/Exception.h"
#include "lattix/main/LogTyped.h"
#include "lattix/main/Panic.h"
#include "lattix/posix/SyncWaitLock.h"
#include "lattix/system/CompletionWaiter.h"
#include "lattix/system/LockGuard.h"
#include "lattix/system/SystemFactory.h"

namespace Lattix {
namespace System {

namespace {

using boost::system::error_code;

ThreadPool* CurrentPool()
{
   ThreadPool* pool = GetThreadPool();
   if (pool == nullptr) {
      throw WrongThreadException();
   }
   return pool;
}

void LogVerbose(const char* format, const Object* object)
{
   Service::Logger* logger = GetIoLogger();
   if (LATTIX_LOG_ENABLED(logger, Service::LOG_VERBOSE)) {
      Service::LogTyped(logger, Service::LOG_VERBOSE, format, object);
   }
}

} // namespace

// One listening endpoint and its accept in progress.
class GenericServerSocket::Acceptor : public LockableObjectImpl {
public:
   // Must run on a pool thread. The queue current here is bound to this acceptor's completions;
   // the server's own queue, taken in its constructor, goes to the accepted streams.
   Acceptor(SocketAcceptorObject* acceptorObject, const SocketAddressResolver::SocketFactory& socketFactory,
            int32_t priority)
      : LockableObjectImpl(kAcceptorLockRank),
        acceptorObject(acceptorObject),
        socketFactory(socketFactory),
        priority(priority),
        workQueue(CurrentPool()->GetCurrentWorkQueue())
   {
   }

   std::string ToString() const override { return acceptorObject->ToString(); }

   void AcceptDone(const error_code& error);

   Ref<SocketAcceptorObject> acceptorObject;
   SocketAddressResolver::SocketFactory socketFactory;
   int32_t priority;
   // Set by StartAccept and cleared by AcceptDone under this object's lock, so an endpoint still
   // waiting is not started twice.
   bool acceptPending = false;
   // Weak, because the server holds strong references to its acceptors and a strong one back would
   // form a cycle.
   Ref<WeakLink> serverLink;
   Ref<StreamSocketObject> pendingSocket;
   Ref<WorkQueue> workQueue;

protected:
   ~Acceptor() override = default;
};

// Takes the socket and the link out under the lock, then reports to the server without it. If the
// server is gone, the result is logged and dropped.
void GenericServerSocket::Acceptor::AcceptDone(const error_code& error)
{
   Ref<StreamSocketObject> socketObject;
   Ref<GenericServerSocket> server;
   {
      // The completion can run before StartAccept has released this lock.
      LockGuard guard(*this);
      socketObject.Swap(pendingSocket);
      if (!serverLink.IsNull()) {
         Ref<Object> target;
         if (serverLink->GetStrongRef(target)) {
            server = dynamic_cast<GenericServerSocket*>(target.Get());
            LATTIX_ASSERT(!server.IsNull());
         }
      }
      serverLink = nullptr;
      // Cleared before the server is told: its callback may request another accept at once, and
      // StartAccept skips an acceptor still marked pending.
      acceptPending = false;
   }
   Service::Logger* ioLogger = GetIoLogger();
   if (LATTIX_LOG_ENABLED(ioLogger, Service::LOG_TRIVIA)) {
      Service::LogTyped(ioLogger, Service::LOG_TRIVIA, "AsyncAccept done; %1, e: %2, %3",
                        acceptorObject.Get(), error, socketObject.Get());
   }
   if (error) {
      Service::Logger* connectionLogger = GetConnectionLogger();
      if (LATTIX_LOG_ENABLED(connectionLogger, Service::LOG_WARNING)) {
         Service::LogTyped(connectionLogger, Service::LOG_WARNING, "Failed to accept connection; %1, e: %2",
                           acceptorObject.Get(), error);
      }
   }
   if (!server.IsNull()) {
      server->Accepted(error, socketObject.Get(), this);
   }
}

GenericServerSocket::GenericServerSocket()
   : WeakLinkableImpl<LockableObjectImpl>(kLockRank), workQueue_(CurrentPool()->GetCurrentWorkQueue())
{
}

// An acceptor with an unfinished accept outlives the server, because its handler holds a
// reference; AcceptDone then gets no server from the weak link.
GenericServerSocket::~GenericServerSocket()
{
   CancelPendingAccepts();
   workQueue_ = nullptr;
   acceptors_.clear();
   accepted_.clear();
   acceptCallback_ = nullptr;
}

// Collects acceptors in a local list and swaps it in last, so a throw part way leaves none behind
// and Listen can be called again. One usable endpoint is enough: if one of two fails with
// EAFNOSUPPORT and the other opens, the call succeeds with one acceptor.
void GenericServerSocket::Listen(SocketAddressResolver* resolver)
{
   LockGuard guard(*this);
   if (!acceptors_.empty()) {
      throw AlreadyInitializedException();
   }
   LogVerbose("Resolve; %1", resolver);
   std::vector<Ref<Acceptor>> opened;
   std::shared_ptr<Exception> remembered;
   try {
      resolver->Resolve();
      Ref<SocketAcceptorObject> acceptorObject;
      SocketAddressResolver::SocketFactory socketFactory;
      int32_t priority = 0;
      while (resolver->GetNextAcceptor(acceptorObject, socketFactory, priority)) {
         Ref<Acceptor> acceptor(new Acceptor(acceptorObject.Get(), socketFactory, priority));
         if (OpenAcceptor(acceptor.Get(), remembered)) {
            opened.push_back(acceptor);
         }
      }
   } catch (const boost::system::system_error& failure) {
      ThrowStoredErrorCode(failure);
   }
   if (opened.empty()) {
      if (remembered != nullptr) {
         remembered->Throw();
      }
      throw InvalidArgumentException("No endpoints found; " + resolver->ToString());
   }
   acceptors_.swap(opened);
}

// Returns false for an endpoint this host cannot serve, and Listen goes on with the next. Any
// other failure throws and ends the whole Listen, even if earlier endpoints opened.
bool GenericServerSocket::OpenAcceptor(Acceptor* acceptor, std::shared_ptr<Exception>& remembered)
{
   SocketAcceptorObject* acceptorObject = acceptor->acceptorObject.Get();
   try {
      acceptorObject->Open();
      LogVerbose("Opened; %1", acceptorObject);
      LogVerbose("BindAndListen; %1", acceptorObject);
      acceptorObject->BindAndListen();
      return true;
   } catch (const boost::system::system_error& failure) {
      int value = failure.code().value();
      if (value == EADDRINUSE) {
         throw ResourceInUseException(acceptorObject->ToString());
      }
      if (value != EAFNOSUPPORT && value != EADDRNOTAVAIL) {
         throw;
      }
      MakeExceptionFromErrorCode(failure.code(), remembered);
      return false;
   }
}

// The lambda can capture the record and the output by reference because Wait holds this frame
// until the callback completes the record. The output is set before Complete, which releases the
// waiting thread.
void GenericServerSocket::Accept(Ref<Stream>& out)
{
   SyncWaitLock& record = InitSyncWaitLock();
   AsyncAccept([&record, &out](GenericServerSocket*, Exception* exception, Stream* stream) {
      if (exception == nullptr) {
         out = stream;
      }
      CompletionWaiter::Complete(record, exception);
   });
   CompletionWaiter::Wait(record);
}

// Goes through the pool so that the callback does not run inside the caller's frame. The error is
// cloned because callers pass a temporary or a local. During destruction the callback receives a
// null server.
void GenericServerSocket::PostAcceptError(const AcceptCallback& callback, const Exception& error)
{
   // A closing destructor has no reference left to hand on.
   Ref<GenericServerSocket> self(GetRefCount() > 0 ? this : nullptr);
   CurrentPool()->ScheduleIOCompletion(error.Clone(), 0, [self, callback](Exception* exception, int32_t) {
      callback(self.Get(), exception, nullptr);
   });
}

// Refuses, starts the acceptors or serves the oldest queued result, all decided under one lock.
// With acceptors A and B, the first request starts both. If A answers it and B connects before the
// second request, B's connection is queued and answers that request without a new accept.
void GenericServerSocket::AsyncAccept(const AcceptCallback& callback)
{
   LATTIX_ASSERT(static_cast<bool>(callback));
   std::unique_ptr<Exception> refusal;
   {
      LockGuard guard(*this);
      LATTIX_ASSERT(!acceptors_.empty());
      if (acceptCallback_) {
         refusal.reset(new InProgressException());
      } else if (closed_.load()) {
         refusal.reset(new InvalidStateException());
      } else if (accepted_.empty()) {
         for (const Ref<Acceptor>& acceptor : acceptors_) {
            StartAccept(acceptor.Get());
         }
         // Stored before the lock is released, so a connection that arrives at once waits in
         // Accepted until the callback is there.
         acceptCallback_ = callback;
      } else {
         AcceptedEntry oldest = accepted_.front();
         accepted_.pop_front();
         Ref<GenericServerSocket> self(this);
         CurrentPool()->ScheduleIOCompletion(nullptr, 0, [self, oldest](Exception*, int32_t) {
            self->Deliver(oldest);
         });
         acceptCallback_ = callback;
      }
   }
   if (refusal) {
      PostAcceptError(callback, *refusal);
   }
}

// Called with the server lock held and takes the acceptor's lock second. AcceptDone leaves the
// acceptor's lock before it enters the server, so the two are not nested the other way round.
void GenericServerSocket::StartAccept(Acceptor* acceptor)
{
   LockGuard guard(*acceptor);
   if (acceptor->acceptPending) {
      return;
   }
   LATTIX_ASSERT(acceptor->serverLink.IsNull() || acceptor->serverLink->IsExpired());
   Ref<StreamSocketObject> socketObject;
   acceptor->socketFactory(socketObject);
   LogVerbose("AsyncAccept;  %1", acceptor->acceptorObject.Get());
   Ref<Acceptor> acceptorRef(acceptor);
   SocketAcceptorObject::AcceptHandler handler = GetCurrentWorkBinder()->Bind(
      ThreadPoolWorkBinder::kCompletionQueue, acceptor->workQueue.Get(),
      [acceptorRef](const error_code& error) { acceptorRef->AcceptDone(error); });
   acceptor->acceptorObject->AsyncAccept(socketObject.Get(), handler);
   // Marked only after AsyncAccept has returned: if that throws, the acceptor stays idle and a
   // later request can start it.
   acceptor->acceptPending = true;
   GetWeakLink(acceptor->serverLink);
   acceptor->pendingSocket = socketObject;
}

// Without a waiting callback the result is queued, failures included, so a later request can
// receive an error that happened before it.
void GenericServerSocket::Accepted(const error_code& error, StreamSocketObject* socketObject,
                                   Acceptor* acceptor)
{
   Ref<Stream> stream;
   // Built outside the lock, since the virtual method can run subclass code. A failed accept can
   // bring a stream too, so callbacks must look at the exception first.
   if (socketObject != nullptr) {
      CreateAcceptedStream(socketObject, workQueue_.Get(), stream);
   }
   AcceptCallback callback;
   {
      LockGuard guard(*this);
      bool listed = false;
      for (const Ref<Acceptor>& candidate : acceptors_) {
         listed = listed || candidate.Get() == acceptor;
      }
      if (!listed) {
         return;
      }
      if (acceptCallback_) {
         callback.swap(acceptCallback_);
      } else {
         accepted_.push_back(AcceptedEntry{error, stream});
      }
   }
   if (callback) {
      CallAcceptCallback(callback, error, stream.Get());
   }
}

// A new connection may have taken the callback through Accepted after this delivery was posted.
// The entry then goes back to the end of the queue for a later request.
void GenericServerSocket::Deliver(const AcceptedEntry& entry)
{
   AcceptCallback callback;
   {
      LockGuard guard(*this);
      if (acceptCallback_) {
         callback.swap(acceptCallback_);
      } else {
         accepted_.push_back(entry);
      }
   }
   if (callback) {
      CallAcceptCallback(callback, entry.error, entry.stream.Get());
   }
}

void GenericServerSocket::CallAcceptCallback(const AcceptCallback& callback, const error_code& error,
                                             Stream* stream)
{
   std::shared_ptr<Exception> exception;
   if (error) {
      MakeExceptionFromErrorCode(error, exception);
   }
   callback(this, exception.get(), stream);
}

// Takes the shared state in one locked step and closes things after releasing the lock. The
// acceptor list is copied, not emptied, so Listen stays refused afterwards.
void GenericServerSocket::CancelPendingAccepts()
{
   AcceptCallback callback;
   std::deque<AcceptedEntry> dropped;
   std::vector<Ref<Acceptor>> acceptors;
   {
      LockGuard guard(*this);
      callback.swap(acceptCallback_);
      dropped.swap(accepted_);
      acceptors = acceptors_;
      closed_ = true;
   }
   if (callback) {
      // The destructor comes through here too, and an exception leaving it would end the process.
      // Posting throws on a thread without a pool.
      try {
         PostAcceptError(callback, CanceledException());
      } catch (const Exception& failure) {
         Service::Logger* connectionLogger = GetConnectionLogger();
         if (LATTIX_LOG_ENABLED(connectionLogger, Service::LOG_WARNING)) {
            Service::LogTyped(connectionLogger, Service::LOG_WARNING,
                              "Failed to post canceled accept while closing; %1, e: %2",
                              static_cast<const Object*>(this), failure);
         }
      }
   }
   for (AcceptedEntry& entry : dropped) {
      if (!entry.stream.IsNull()) {
         entry.stream->Close();
      }
   }
   for (const Ref<Acceptor>& acceptor : acceptors) {
      LogVerbose("Close; %1", acceptor->acceptorObject.Get());
      acceptor->acceptorObject->Close();
   }
}

// Only a strictly greater priority replaces the best one, so ties keep the earlier acceptor:
// priorities 0, 2, 2 give the second acceptor's binding.
void GenericServerSocket::GetBindingInfo(Ref<BindingInfo>& out)
{
   Ref<BindingInfo> best;
   int32_t bestPriority = -1;
   for (const Ref<Acceptor>& acceptor : acceptors_) {
      Ref<BindingInfo> binding;
      acceptor->acceptorObject->GetBindingInfo(binding);
      if (acceptor->priority > bestPriority) {
         best = binding;
         bestPriority = acceptor->priority;
      }
   }
   out = best;
}

// The first failure stops the loop; acceptors handled before it keep the new value.
template <typename Setter>
void GenericServerSocket::ForEachAcceptorLocked(const Setter& setter)
{
   LockGuard guard(*this);
   if (acceptors_.empty()) {
      throw InvalidStateException("TCP server socket not bound");
   }
   try {
      for (const Ref<Acceptor>& acceptor : acceptors_) {
         setter(acceptor->acceptorObject.Get());
      }
   } catch (const boost::system::system_error& failure) {
      ThrowStoredErrorCode(failure);
   }
}

void GenericServerSocket::SetReceiveBufferSize(int32_t size)
{
   ForEachAcceptorLocked([size](SocketAcceptorObject* acceptorObject) {
      acceptorObject->SetReceiveBufferSize(size);
   });
}

void GenericServerSocket::SetSendBufferSize(int32_t size)
{
   ForEachAcceptorLocked([size](SocketAcceptorObject* acceptorObject) {
      acceptorObject->SetSendBufferSize(size);
   });
}

int32_t GenericServerSocket::SetSocketOption(int32_t level, int32_t optionName, const void* value,
                                             int32_t length)
{
   LATTIX_ASSERT(!acceptors_.empty());
   int32_t result = 0;
   for (const Ref<Acceptor>& acceptor : acceptors_) {
      result = acceptor->acceptorObject->SetNativeOption(level, optionName, value, length);
   }
   return result;
}

std::string GenericServerSocket::ToString() const
{
   std::string text = "<server ";
   for (const Ref<Acceptor>& acceptor : acceptors_) {
      text += acceptor->ToString() + ", ";
   }
   return text + ">";
}

// With end of file on the ignored list, a read after the peer has closed ends with zero bytes and
// no exception.
void GenericServerSocket::CreateAcceptedStream(StreamSocketObject* socketObject, WorkQueue* queue,
                                               Ref<Stream>& out)
{
   Ref<GenericStream> stream(new GenericStream(socketObject, queue));
   stream->IgnoreEndOfFile();
   out = stream;
}

} // namespace System
} // namespace Lattix
