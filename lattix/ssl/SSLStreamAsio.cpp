/*
 * Runs TLS over a plain stream by taking over its IO object. A handshake borrows the read
 * operation's state and time-out and completes on the work queue, where the result becomes either
 * installed bindings or an exception for the callback. The blocking forms wait for the
 * asynchronous one. Renegotiation reports twice: when the request step completes and after the
 * client's Finished message has been read. The second handler sits in an atomic pointer that
 * close, destruction and the message callback empty by exchange, so one of them gets it.
 */
#include "lattix/ssl/SSLStreamAsio.h"

#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>

#include "lattix/asio/AsioErrorMapping.h"
#include "lattix/asio/WorkQueue.h"
#include "lattix/main/Exception.h"
#include "lattix/main/LogTyped.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "lattix/posix/Time.h"
#include "lattix/ssl/SSLInit.h"
#include "lattix/ssl/SSLPeerVerification.h"
#include "lattix/ssl/SSLVerifyException.h"
#include "lattix/system/LockGuard.h"

namespace Lattix {
namespace Ssl {

namespace {

using OperationState = System::StreamBase::OperationState;

const char kMissingPeer[] = "SSL client handshake: missing peerName or thumbprint";
// The TLS library's short read (library SSL, SSL_R_SHORT_READ) in its packed form.
const int kShortReadError = 0x140000DB;
// OpenSSL's message callback: a handshake record whose first byte is Finished.
const int kHandshakeContentType = 22;
const unsigned char kFinishedMessage = 20;

// A synchronous caller's wait for an asynchronous handshake. A completion that
// comes after the caller gave up only updates the abandoned waiter.
class TimedCompletionWaiter {
public:
   void Complete(const Exception* exception)
   {
      std::lock_guard<std::mutex> guard(mutex_);
      // Completion and time-out race for done_; the first one wins and the later one is dropped.
      // The exception is cloned because it is valid during this call alone.
      if (done_) {
         return;
      }
      if (exception != nullptr) {
         exception_.reset(exception->Clone());
      }
      done_ = true;
      condition_.notify_all();
   }

   // Negative: no limit. Throws the completion's exception, or TimeoutException
   // when the time runs out first.
   void Wait(int64_t timeoutMicros)
   {
      std::unique_lock<std::mutex> lock(mutex_);
      if (timeoutMicros < 0) {
         condition_.wait(lock, [this] { return done_; });
      } else {
         // The predicate covers a completion that arrives before the wait starts, and spurious
         // wake-ups. A limit of 20000000 is 20 seconds; 0 fails at once unless the handshake is
         // already done.
         auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(timeoutMicros);
         if (!condition_.wait_until(lock, deadline, [this] { return done_; })) {
            exception_ = std::make_shared<TimeoutException>();
            done_ = true;
         }
      }
      if (exception_) {
         exception_->Throw();
      }
   }

private:
   std::mutex mutex_;
   std::condition_variable condition_;
   bool done_ = false;
   std::shared_ptr<Exception> exception_;
};

System::GenericStream* AsGenericStream(System::Stream* stream)
{
   auto* generic = dynamic_cast<System::GenericStream*>(stream);
   if (generic == nullptr) {
      throw TypeMismatchException();
   }
   return generic;
}

// The wrapped stream's queues and IO object, reached through a derived view of
// the generic stream.
struct SSLStreamAsioAccess : System::GenericStream {
   // Protected members may be named through the derived class, yet the resulting member pointer
   // has the type of the base that declares them, so it can be applied to a plain GenericStream.
   // The helpers below work the same way.
   static System::WorkQueue* QueueOf(System::GenericStream* stream)
   {
      return (stream->*&SSLStreamAsioAccess::GetWorkQueue)();
   }
   static System::WorkQueue* CompletionQueueOf(System::GenericStream* stream)
   {
      return (stream->*&SSLStreamAsioAccess::GetCompletionQueue)();
   }
   static System::StreamIoObject* IoObjectOf(System::GenericStream* stream)
   {
      return (stream->*&SSLStreamAsioAccess::GetIoObject)();
   }
   static void Detach(System::GenericStream* stream) { (stream->*&SSLStreamAsioAccess::DetachIoObject)(); }
};

} // namespace

SSLStreamAsio::SSLStreamAsio(boost::asio::ssl::context& context, System::Stream* wrapped,
                             bool requestClientCertificate)
   : GenericStream(SSLStreamAsioAccess::QueueOf(AsGenericStream(wrapped)),
                   SSLStreamAsioAccess::CompletionQueueOf(AsGenericStream(wrapped))),
     requestClientCertificate_(requestClientCertificate)
{
   System::GenericStream* lower = AsGenericStream(wrapped);
   {
      // A Close of the wrapped stream on another thread reads its IO object
      // under its lock: the object is taken over only between such reads.
      System::LockGuard guard(*lower);
      System::StreamIoObject* lowerObject = SSLStreamAsioAccess::IoObjectOf(lower);
      if (lowerObject == nullptr) {
         throw InvalidArgumentException();
      }
      // The new object is made and attached before the old one is detached, so a throw while
      // creating it leaves the wrapped stream with its IO object.
      lowerObject->CreateSslStreamObject(context, sslObject_);
      AttachIoObject(sslObject_.Get());
      SSLStreamAsioAccess::Detach(lower);
   }
   // A peer that goes without a close alert ends reads as an orderly close does.
   SetIgnoredReadErrors({EndOfFileError(),
                         boost::system::error_code(kShortReadError, boost::asio::error::get_ssl_category()),
                         boost::system::error_code(boost::asio::ssl::error::stream_truncated)});
}

SSLStreamAsio::~SSLStreamAsio()
{
   TakeRenegotiationHandler();
   peerBinding_.Clear();
   sslObject_ = nullptr;
}

void SSLStreamAsio::CloseLocked()
{
   GenericStream::CloseLocked();
   // A stored renegotiation handler holds a reference to this stream, which in turn holds the
   // handler. Closing breaks that cycle; otherwise the stream would not be freed before the
   // client's Finished arrives.
   std::function<void()> dropped = TakeRenegotiationHandler();
   if (dropped) {
      // Its reference to this stream goes outside the lock.
      GetWorkQueue()->Post([dropped]() {});
   }
}

std::function<void()> SSLStreamAsio::TakeRenegotiationHandler()
{
   // The handler waits in renegotiationDone_ until the client's Finished arrives, and after that
   // in the IO object, which is looked at when the first place is empty. What is returned owns the
   // handler and is meant to be released, not called.
   std::shared_ptr<DoneHandler> stored(renegotiationDone_.exchange(nullptr));
   if (stored) {
      // The session may outlive the stream: its message callback must not.
      SSL* connection = sslObject_->GetSsl();
      SSL_set_msg_callback(connection, nullptr);
      SSL_set_msg_callback_arg(connection, nullptr);
      return [stored]() {};
   }
   return sslObject_->ExchangeBeforeNextRead(nullptr);
}

void SSLStreamAsio::ClientHandshake(const std::string& peerName, const std::string& thumbprint)
{
   if (peerName.empty() && thumbprint.empty()) {
      throw InvalidArgumentException(kMissingPeer);
   }
   DoHandshake(System::SslStreamObject::kHandshakeClient, peerName, thumbprint);
}

void SSLStreamAsio::ServerHandshake()
{
   DoHandshake(System::SslStreamObject::kHandshakeServer, "", "");
}

void SSLStreamAsio::AsyncClientHandshake(const std::string& peerName, const std::string& thumbprint,
                                         const HandshakeCallback& callback)
{
   if (peerName.empty() && thumbprint.empty()) {
      // What the caller passed is refused through its callback, as the
      // synchronous form refuses it by throwing.
      if (callback) {
         Ref<SSLStreamAsio> self(this);
         // Posted, so the callback does not run inside the caller's own call. The exception lives
         // on the stack of the posted step, as it need be valid during the callback alone.
         GetWorkQueue()->Post([self, callback]() {
            InvalidArgumentException refusal(kMissingPeer);
            callback(&refusal);
         });
      }
      return;
   }
   AsyncDoHandshake(System::SslStreamObject::kHandshakeClient, peerName, thumbprint, callback);
}

void SSLStreamAsio::AsyncServerHandshake(const HandshakeCallback& callback)
{
   AsyncDoHandshake(System::SslStreamObject::kHandshakeServer, "", "", callback);
}

void SSLStreamAsio::AsyncDoHandshake(int type, const std::string& peerName, const std::string& thumbprint,
                                     const HandshakeCallback& callback)
{
   if (type == System::SslStreamObject::kHandshakeRenegotiate) {
      LATTIX_NOT_REACHED();
   }
   Service::Logger* logger = System::GetIoLogger();
   if (type == System::SslStreamObject::kHandshakeClient) {
      if (LATTIX_LOG_ENABLED(logger, Service::LOG_VERBOSE)) {
         Service::LogTyped(logger, Service::LOG_VERBOSE,
                           "SSL client handshake: (%1), expectedServerName (%2), expectedServerThumbprint (%3), "
                           "unverifiedAction (fail)",
                           sslObject_->ToString(), peerName, thumbprint);
      }
      // This can throw for an over-long name or thumbprint. It comes before BeginHandshakeState,
      // so the read operation is not left marked as in progress.
      AttachVerifyRecord(sslObject_->GetSsl(), peerName, thumbprint, SSL_VERIFY_MODE_CLIENT);
   } else {
      if (LATTIX_LOG_ENABLED(logger, Service::LOG_VERBOSE)) {
         Service::LogTyped(logger, Service::LOG_VERBOSE, "SSL server handshake: (%1), requestClientCertificate (%2)",
                           sslObject_->ToString(), requestClientCertificate_);
      }
      // Without a request no record is attached, and TakePeerBinding yields null after the
      // handshake.
      if (requestClientCertificate_) {
         AttachVerifyRecord(sslObject_->GetSsl(), "", "", SSL_VERIFY_MODE_ACCEPT_ANYWAY);
      }
   }
   int64_t start = System::GetMonotonicTimeMicros();
   BeginHandshakeState(start, "SSL Async Handshake Timeout");
   sslObject_->AsyncHandshake(type, OnWorkQueue([callback, start](SSLStreamAsio* self,
                                                                  const boost::system::error_code& error) {
      FailureLines lines;
      if (error) {
         // The gate is asked once here and its answer travels on to HandshakeCb, so the warning
         // and the exception's error line agree.
         lines = self->GateFailure();
         self->LogHandshakeFailure("Failed to SSL handshake", error, start, lines);
      }
      self->HandshakeCb(error, callback, lines);
   }));
}

void SSLStreamAsio::DoHandshake(int type, const std::string& peerName, const std::string& thumbprint)
{
   // The waiter is shared because the wait can run out before the handshake completes. The
   // completion comes through the work queue, so a caller blocking the thread that serves that
   // queue would sit here until the time-out.
   auto waiter = std::make_shared<TimedCompletionWaiter>();
   AsyncDoHandshake(type, peerName, thumbprint, [waiter](Exception* exception) { waiter->Complete(exception); });
   waiter->Wait(GetHandshakeTimeout());
}

// A handshake uses the read operation's slot, so the stream's read time-out also limits the
// handshake. The state is set under the lock, before the time-out is set and the handshake
// started.
void SSLStreamAsio::BeginHandshakeState(int64_t start, const char* timeoutText)
{
   {
      System::LockGuard guard(*this);
      readOp_.state.store(OperationState::InProgress, std::memory_order_release);
      readOp_.startTime = start;
   }
   SetReadTimeout(GetHandshakeTimeout(), failureGate_ ? Service::LOG_TRIVIA : Service::LOG_ERROR, timeoutText);
}

int32_t SSLStreamAsio::EndHandshakeState()
{
   int32_t state = OperationState::Idle;
   {
      System::LockGuard guard(*this);
      // The old state has to be returned: the reset to Idle wipes the TimedOut mark, which is how
      // a time-out is told from other failures.
      state = readOp_.state.exchange(OperationState::Idle);
   }
   SetReadTimeout(-1, Service::LOG_TRIVIA, "");
   return state;
}

// The read slot is given back first, so it is free again when the callback runs. After a failure
// without a callback the verification record stays on the connection, and OpenSSL's ex-data
// cleanup frees it along with that.
void SSLStreamAsio::HandshakeCb(const boost::system::error_code& error, const HandshakeCallback& callback,
                                const FailureLines& lines)
{
   int32_t state = EndHandshakeState();
   if (!error) {
      InstallBindings();
   }
   if (!callback) {
      return;
   }
   std::shared_ptr<Exception> exception =
      MakeHandshakeException("HandshakeCb", error, state == OperationState::TimedOut, lines);
   callback(exception.get());
}

void SSLStreamAsio::RenegotiateRequestClientCertificate(const std::string& caFile, const HandshakeCallback& ready,
                                                        const HandshakeCallback& done)
{
   SSL* connection = sslObject_->GetSsl();
   if (!caFile.empty()) {
      SSL_set_client_CA_list(connection, SSL_load_client_CA_file(caFile.c_str()));
   }
   int64_t start = System::GetMonotonicTimeMicros();
   // Owned through the raw atomic pointer until someone exchanges it out and wraps it in a
   // shared_ptr. FinishedMessageCallback arranges for it to run; TakeRenegotiationHandler drops
   // it.
   auto* handler = new DoneHandler(OnWorkQueue(
      [done](SSLStreamAsio* self, const boost::system::error_code& error) { self->RenegotiateHandshakeCb(error, done); }));
   DoneHandler* expected = nullptr;
   // Callers run one renegotiation at a time per stream.
   LATTIX_ASSERT(renegotiationDone_.compare_exchange_strong(expected, handler));
   BeginHandshakeState(start, "SSL Async Renegotiate Handshake Timeout");
   AttachVerifyRecord(connection, "", "", SSL_VERIFY_MODE_ACCEPT_ANYWAY);
   // The argument is set before the callback, which asserts that it is not null. It is a bare
   // pointer, so the callback has to be removed before the stream goes.
   SSL_set_msg_callback_arg(connection, this);
   SSL_set_msg_callback(connection, &SSLStreamAsio::FinishedMessageCallback);
   sslObject_->AsyncHandshake(System::SslStreamObject::kHandshakeRenegotiate,
                              OnWorkQueue([ready, start](SSLStreamAsio* self, const boost::system::error_code& error) {
                                 if (error) {
                                    self->LogHandshakeFailure("Failed to SSL renegotiate", error, start, FailureLines());
                                 }
                                 self->RenegotiateReadyCb(error, ready);
                              }));
}

void SSLStreamAsio::RenegotiateReadyCb(const boost::system::error_code& error, const HandshakeCallback& callback)
{
   // No bindings are installed here, since the client's certificate may not have arrived yet. On
   // success the record stays on the connection for RenegotiateHandshakeCb, as
   // MakeHandshakeException takes it only on an error.
   int32_t state = EndHandshakeState();
   if (!callback) {
      return;
   }
   std::shared_ptr<Exception> exception =
      MakeHandshakeException("RenegotiateReadyCb", error, state == OperationState::TimedOut, FailureLines());
   callback(exception.get());
}

void SSLStreamAsio::RenegotiateHandshakeCb(const boost::system::error_code& error, const HandshakeCallback& callback)
{
   // The state is only read: RenegotiateReadyCb gives the slot back, and a reset here could wipe
   // out an ordinary read started since.
   int32_t state = readOp_.state.load(std::memory_order_acquire);
   if (!error) {
      InstallBindings();
   }
   if (!callback) {
      return;
   }
   std::shared_ptr<Exception> exception =
      MakeHandshakeException("RenegotiateHandshakeCb", error, state == OperationState::TimedOut, FailureLines());
   callback(exception.get());
}

void SSLStreamAsio::FinishedMessageCallback(int writeDirection, int, int contentType, const void* buffer,
                                            std::size_t length, SSL* connection, void* argument)
{
   // Lets through a received record of type 22 whose first byte is 20. The length is checked
   // before that byte is read.
   if (writeDirection != 0 || contentType != kHandshakeContentType || length < 1 ||
       static_cast<const unsigned char*>(buffer)[0] != kFinishedMessage) {
      return;
   }
   LATTIX_ASSERT(connection != nullptr && argument != nullptr);
   SSL_set_msg_callback_arg(connection, nullptr);
   SSL_set_msg_callback(connection, nullptr);
   auto* self = static_cast<SSLStreamAsio*>(argument);
   std::shared_ptr<DoneHandler> handler(self->renegotiationDone_.exchange(nullptr));
   if (handler) {
      // This side's answer to the Finished is still to be written. A write
      // started before the engine hands it on could be held back behind it,
      // so the handler waits for the engine's next read.
      self->sslObject_->ExchangeBeforeNextRead([handler]() { (*handler)(boost::system::error_code()); });
   }
}

void SSLStreamAsio::InstallBindings()
{
   Ref<SSLBindingInfoImpl> peer;
   // This detaches and frees the record, so it runs once per handshake; a second call would find
   // no record and replace the peer binding with null.
   TakePeerBinding(sslObject_->GetSsl(), peer);
   peerBinding_.Set(peer);
   Ref<SSLBindingInfoImpl> local(new SSLBindingInfoImpl());
   sslObject_->SetBindingInfo(local.Get(), peer.Get());
}

std::shared_ptr<Exception> SSLStreamAsio::MakeHandshakeException(const char* label,
                                                                 const boost::system::error_code& error,
                                                                 bool timedOut, const FailureLines& lines)
{
   if (!error) {
      return nullptr;
   }
   // A verification verdict comes first because it names the reason the peer was rejected, which
   // the stream's error code does not carry. Otherwise the code is mapped, and a time-out keeps
   // that text inside SSLHandshakeTimeoutException.
   std::shared_ptr<SSLException> verifyError;
   TakeVerifyError(sslObject_->GetSsl(), verifyError);
   std::shared_ptr<Exception> exception = verifyError;
   if (!exception) {
      System::MakeExceptionFromErrorCode(error, exception);
      if (timedOut) {
         // Built from the whole message, a TLS error's prefix and hint included.
         exception = std::make_shared<SSLHandshakeTimeoutException>(exception->what());
      }
   }
   Service::Logger* logger = System::GetIoLogger();
   if (lines.written && LATTIX_LOG_ENABLED(logger, Service::LOG_ERROR)) {
      Service::LogTyped(logger, Service::LOG_ERROR, "%1%2; %3; error: %4", lines.prefix, label, sslObject_->ToString(),
                        std::string(exception->what()));
   }
   return exception;
}

void SSLStreamAsio::LogHandshakeFailure(const char* text, const boost::system::error_code& error, int64_t start,
                                        const FailureLines& lines)
{
   Service::Logger* logger = System::GetConnectionLogger();
   if (lines.written && LATTIX_LOG_ENABLED(logger, Service::LOG_WARNING)) {
      // Whole milliseconds, rounded down: 2999 microseconds are logged as 2.
      int64_t millis = (System::GetMonotonicTimeMicros() - start) / 1000;
      Service::LogTyped(logger, Service::LOG_WARNING, "%1%2; %3, e: %4, duration: %5msec", lines.prefix, text,
                        sslObject_->ToString(), error, millis);
   }
}

SSLStreamAsio::FailureLines SSLStreamAsio::GateFailure()
{
   FailureLines lines;
   if (failureGate_) {
      lines.written = failureGate_(lines.prefix);
   }
   return lines;
}

System::SslStreamObject::WaitHandler SSLStreamAsio::OnWorkQueue(
   const std::function<void(SSLStreamAsio*, const boost::system::error_code&)>& step)
{
   // The step is posted instead of run on the thread that reports completion. The captured
   // reference keeps the stream alive until the step has run, and the error is copied since the
   // original need not last that long.
   Ref<SSLStreamAsio> self(this);
   Ref<System::WorkQueue> queue(GetWorkQueue());
   return [self, queue, step](const boost::system::error_code& error) {
      queue->Post([self, step, error]() { step(self.Get(), error); });
   };
}

} // namespace Ssl
} // namespace Lattix
