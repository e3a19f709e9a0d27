#include "lattix/http/RequestExchange.h"

#include <chrono>

#include "lattix/asio/ThreadPool.h"
#include "lattix/http/Cookie.h"
#include "lattix/http/Http.h"
#include "lattix/http/HttpCnx.h"
#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"
#include "lattix/system/LockGuard.h"
#include "lattix/system/Stream.h"
#include "lattix/system/SystemFactory.h"

namespace Lattix {
namespace Http {

using Service::Logger;
using Helper = UserAgentImpl::AsyncSendRequestHelper;

namespace {

const char* const kOpidKey = "opid";
const char* const kReadTimeoutMessage = "Reading additional bytes from the stream timed out";

} // namespace

Helper::AsyncSendRequestHelper(HttpConnectionPool* pool, ConnectionSpec* spec, CookieStore* cookieStore,
                               BindingCache* bindingCache, ClientRequest* request,
                               const SendCompletion& completion)
   : System::WaitableObjectImpl(kLockRank),
     pool_(pool),
     connectionSpec_(spec),
     cookieStore_(cookieStore),
     bindingCache_(bindingCache),
     request_(request),
     completion_(completion),
     description_(spec->ToString()),
     state_(CREATED),
     cursor_(buffer_),
     lineStart_(buffer_),
     headStart_(buffer_),
     lineHasContent_(false),
     sawContent_(false)
{
}

Helper::~AsyncSendRequestHelper() = default;

std::string Helper::ToString() const
{
   auto* self = const_cast<Helper*>(this);
   System::LockGuard guard(*self);
   return FormatToString("<%1, %2>", request_->GetUri(), description_);
}

bool Helper::IsCurrent(const System::Stream* stream) const
{
   return !transaction_.IsNull() && static_cast<const System::Stream*>(transaction_.Get()) == stream;
}

void Helper::Start()
{
   Ref<Service::LogContextCapture> capture(new Service::LogContextCapture(kOpidKey));
   System::LockGuard guard(*this);
   opidCapture_ = capture;
   state_ = FIRST_ATTEMPT;
   if (pool_->GetHttpVersion() == HttpTransaction::HTTP_2) {
      SendHttp2();
   } else {
      Ref<Helper> self(this);
      pool_->AsyncGetConnectionDirect(
         connectionSpec_.Get(),
         [self](bool completedAsynchronously, HttpTransaction* transaction, Exception* error) {
            self->OnConnection(completedAsynchronously, transaction, error);
         },
         pendingItem_);
   }
}

void Helper::SendHttp2()
{
   Ref<Helper> self(this);
   pool_->AsyncSendHttp2Request(
      request_->GetHttp2Headers(), request_.Get(),
      [self](bool completedAsynchronously, HttpTransaction* transaction, Exception* error) {
         self->ProcessTransaction(completedAsynchronously, transaction, error);
      },
      pendingItem_);
}

void Helper::OnConnection(bool completedAsynchronously, HttpTransaction* transaction, Exception* error)
{
   std::unique_ptr<Exception> recordError;
   if (error == nullptr && transaction != nullptr) {
      recordError.reset(bindingCache_->Update(transaction));
      if (recordError) {
         error = recordError.get();
      }
   }
   TryInt(completedAsynchronously, transaction, error);
}

void Helper::TryInt(bool completedAsynchronously, HttpTransaction* transaction, Exception* error)
{
   if (completedAsynchronously) {
      Lock();
   } else {
      LATTIX_ASSERT(IsLockedByCurrentThread());
   }
   bool finished = false;
   pendingItem_ = nullptr;
   if (error != nullptr) {
      finished = SetErrorIfFirst(error->Clone(), transaction);
   } else if (state_ == FINISHED) {
      Logger* logger = HttpLogger();
      if (LATTIX_LOG_ENABLED(logger, Service::LOG_INFO)) {
         Logger::Log(logger, Service::LOG_INFO,
                     "Connection completed after request has been canceled; %1", transaction);
      }
      pool_->CloseIdleConnections(connectionSpec_.Get());
   } else {
      LATTIX_ASSERT(transaction != nullptr);
      LATTIX_ASSERT(transaction_.IsNull());
      LATTIX_ASSERT(state_ == FIRST_ATTEMPT || state_ == SECOND_ATTEMPT);
      LATTIX_ASSERT(transaction->GetHttpVersion() == HttpTransaction::HTTP_1_1);
      try {
         int32_t count = request_->Read(buffer_, kBufferSize);
         if (count < 0) {
            finished = SetErrorIfFirst(new InvalidArgumentException(), transaction);
         } else {
            // Held before the write starts, so that a failure closes it.
            transaction_ = transaction;
            description_ = transaction->ToString();
            Ref<Helper> self(this);
            transaction->AsyncWrite(buffer_, count, [self](System::Stream* stream, Exception* failure) {
               self->WriteCb(stream, failure);
            });
         }
      } catch (const Exception& failure) {
         finished = RetryOrSetError(failure.Clone(), transaction);
      }
   }
   if (completedAsynchronously) {
      Unlock();
      if (finished) {
         Complete();
      }
   } else if (finished) {
      PostComplete();
   }
}

void Helper::WriteCb(System::Stream* stream, Exception* error)
{
   bool finished = false;
   {
      System::LockGuard guard(*this);
      if (!IsCurrent(stream)) {
         Logger* logger = HttpLogger();
         if (LATTIX_LOG_ENABLED(logger, Service::LOG_INFO)) {
            Logger::Log(logger, Service::LOG_INFO,
                        "Write completed after request has been canceled; %1, state: %2", stream,
                        state_);
         }
         return;
      }
      if (error != nullptr) {
         finished = RetryOrSetError(error->Clone(), stream);
      } else {
         state_ = COMMITTED;
         try {
            int32_t count = request_->Read(buffer_, kBufferSize);
            if (count == -1) {
               request_->Close();
               StartHeadRead();
            } else {
               Ref<Helper> self(this);
               transaction_->AsyncWrite(buffer_, count,
                                        [self](System::Stream* written, Exception* failure) {
                                           self->WriteCb(written, failure);
                                        });
            }
         } catch (const Exception& failure) {
            finished = RetryOrSetError(failure.Clone(), stream);
         }
      }
   }
   if (finished) {
      Complete();
   }
}

void Helper::StartHeadRead()
{
   Ref<Helper> self(this);
   transaction_->AsyncRead(cursor_, static_cast<int32_t>(buffer_ + kBufferSize - cursor_),
                           [self](System::Stream* stream, Exception* failure, int32_t count) {
                              self->ReadCb(stream, failure, count);
                           });
}

void Helper::ReadCb(System::Stream* stream, Exception* error, int32_t count)
{
   bool finished = false;
   {
      System::LockGuard guard(*this);
      if (!IsCurrent(stream)) {
         return;
      }
      try {
         finished = ReadHeaderImpl(error, count);
      } catch (const Exception& failure) {
         finished = RetryOrSetError(failure.Clone(), stream);
      }
   }
   if (finished) {
      Complete();
   }
}

bool Helper::ReadHeaderImpl(Exception* error, int32_t count)
{
   if (error != nullptr) {
      return RetryOrSetError(error->Clone(), transaction_.Get());
   }
   if (count <= 0) {
      return RetryOrSetError(
         new MalformedHeaderException(FormatToString(
            "Server closed connection after %1 response bytes read", static_cast<int32_t>(cursor_ - buffer_))),
         transaction_.Get());
   }
   char* end = cursor_ + count;
   char* headEnd = nullptr;
   while (cursor_ < end) {
      char c = *cursor_++;
      if (c == '\0') {
         return SetErrorIfFirst(new MalformedHeaderException("Invalid value '"), transaction_.Get());
      }
      if (c == '\n') {
         if (!lineHasContent_ && sawContent_) {
            headEnd = cursor_;
            break;
         }
         lineHasContent_ = false;
         lineStart_ = cursor_;
      } else if (c != ' ' && c != '\r') {
         if (!sawContent_) {
            headStart_ = lineStart_;
         }
         lineHasContent_ = true;
         sawContent_ = true;
      }
   }
   if (headEnd == nullptr && cursor_ == buffer_ + kBufferSize) {
      return SetErrorIfFirst(new MalformedHeaderException(FormatToString(
                                "Response header too big; buf.size: %1", kBufferSize)),
                             transaction_.Get());
   }
   ArmReadTimeout(transaction_.Get());
   if (headEnd != nullptr) {
      Ref<ClientResponse> response =
         CreateHttp1ClientResponse(transaction_.Get(), pool_.Get(), connectionSpec_.Get(), headStart_, headEnd,
                                   static_cast<int32_t>(end - headEnd), cookieStore_.Get());
      return SetResponse(response.Get());
   }
   StartHeadRead();
   return false;
}

void Helper::ArmReadTimeout(HttpTransaction* transaction)
{
   int64_t timeout = GetClientReadTimeout();
   if (timeout == kClientReadTimeoutUnset) {
      timeout = -1;
   }
   transaction->SetReadTimeout(timeout, Service::LOG_ERROR, kReadTimeoutMessage);
}

void Helper::ProcessTransaction(bool completedAsynchronously, HttpTransaction* transaction,
                                Exception* error)
{
   LATTIX_ASSERT(completedAsynchronously);
   if (error == nullptr) {
      std::unique_ptr<Exception> recordError;
      if (transaction != nullptr) {
         recordError.reset(bindingCache_->Update(transaction));
      }
      RequestSentCb(transaction, recordError.get());
      return;
   }
   auto* http2Error = dynamic_cast<Http2IOException*>(error);
   bool canRetry = http2Error != nullptr && http2Error->CanRetry();
   Logger* logger = HttpLogger();
   if (LATTIX_LOG_ENABLED(logger, Service::LOG_TRIVIA)) {
      Logger::Log(logger, Service::LOG_TRIVIA, "Exception in ProcessTransaction; canRetry=%1", canRetry);
   }
   bool finished = false;
   {
      System::LockGuard guard(*this);
      pendingItem_ = nullptr;
      if (state_ != FINISHED) {
         if (!canRetry) {
            state_ = COMMITTED;
         }
         finished = RetryOrSetError(error->Clone(), transaction);
      }
   }
   if (finished) {
      Complete();
   }
}

void Helper::RequestSentCb(HttpTransaction* transaction, Exception* error)
{
   bool finished = false;
   {
      System::LockGuard guard(*this);
      pendingItem_ = nullptr;
      if (state_ == FINISHED) {
         return;
      }
      try {
         if (error != nullptr) {
            finished = SetErrorIfFirst(error->Clone(), transaction);
         } else {
            LATTIX_ASSERT(transaction != nullptr);
            LATTIX_ASSERT(transaction_.IsNull());
            state_ = COMMITTED;
            transaction_ = transaction;
            ArmReadTimeout(transaction);
            transaction->GetResponseHeaders(
               [this](HttpTransaction* current, Exception* failure, const HeaderMap* headers) {
                  bool done;
                  if (failure != nullptr) {
                     done = SetErrorIfFirst(failure->Clone(), current);
                  } else {
                     Ref<ClientResponse> response =
                        CreateHttp2ClientResponse(current, pool_.Get(), connectionSpec_.Get(), *headers);
                     CookieStore* store = cookieStore_.Get();
                     current->ForEachResponseCookie(
                        [store](const Ref<Cookie>& cookie) { store->AddCookie(cookie.Get()); });
                     done = SetResponse(response.Get());
                  }
                  if (done) {
                     System::ScopedUnlock unlock(*this);
                     Complete();
                  }
               });
         }
      } catch (const Exception& failure) {
         finished = SetErrorIfFirst(failure.Clone(), transaction);
      }
   }
   if (finished) {
      Complete();
   }
}

bool Helper::RetryOrSetError(Exception* error, const Object* stream)
{
   LATTIX_ASSERT(error != nullptr);
   LATTIX_ASSERT(IsLockedByCurrentThread());
   std::unique_ptr<Exception> owned(error);
   Logger* logger = HttpLogger();
   switch (state_) {
   case FINISHED:
      if (LATTIX_LOG_ENABLED(logger, Service::LOG_INFO)) {
         Logger::Log(logger, Service::LOG_INFO, "Ignore user agent secondary error; %1, %2", stream,
                     owned.get());
      }
      return false;
   case SECOND_ATTEMPT:
   case COMMITTED:
      SetError(owned.release(), stream);
      return true;
   case FIRST_ATTEMPT:
      break;
   default:
      LATTIX_NOT_REACHED();
   }
   state_ = SECOND_ATTEMPT;
   if (LATTIX_LOG_ENABLED(logger, Service::LOG_INFO)) {
      Logger::Log(logger, Service::LOG_INFO, "User agent failed to send request, will retry; %1, %2",
                  stream, owned.get());
   }
   try {
      if (!transaction_.IsNull()) {
         Ref<HttpTransaction> old;
         old.Swap(transaction_);
         old->Close();
      }
      cursor_ = buffer_;
      lineStart_ = buffer_;
      headStart_ = buffer_;
      lineHasContent_ = false;
      sawContent_ = false;
      request_->Rewind();
      if (pool_->GetHttpVersion() == HttpTransaction::HTTP_2) {
         SendHttp2();
      } else {
         pool_->CloseIdleConnections(connectionSpec_.Get());
         Ref<Helper> self(this);
         pool_->AsyncGetConnection(
            connectionSpec_.Get(),
            [self](HttpTransaction* transaction, Exception* failure) {
               self->OnConnection(true, transaction, failure);
            },
            pendingItem_);
      }
   } catch (const Exception& failure) {
      SetError(failure.Clone(), stream);
      return true;
   }
   return false;
}

void Helper::SetError(Exception* error, const Object* stream)
{
   std::unique_ptr<Exception> owned(error);
   Logger* logger = HttpLogger();
   if (LATTIX_LOG_ENABLED(logger, Service::LOG_INFO)) {
      Logger::Log(logger, Service::LOG_INFO, "Set user agent error; state: %1, %2, %3", state_, stream,
                  owned.get());
   }
   LATTIX_ASSERT(IsLockedByCurrentThread());
   LATTIX_ASSERT(state_ >= FIRST_ATTEMPT && state_ <= COMMITTED);
   LATTIX_ASSERT(!error_);
   state_ = FINISHED;
   error_ = std::move(owned);
   Broadcast();
   if (!pendingItem_.IsNull()) {
      Ref<PendingRequestItem> pending;
      pending.Swap(pendingItem_);
      pending->Cancel(error_.get());
   }
   if (!transaction_.IsNull()) {
      Ref<HttpTransaction> old;
      old.Swap(transaction_);
      old->Close();
   }
}

bool Helper::SetErrorIfFirst(Exception* error, const Object* stream)
{
   LATTIX_ASSERT(error != nullptr);
   LATTIX_ASSERT(IsLockedByCurrentThread());
   if (state_ == FINISHED) {
      std::unique_ptr<Exception> owned(error);
      Logger* logger = HttpLogger();
      if (LATTIX_LOG_ENABLED(logger, Service::LOG_INFO)) {
         Logger::Log(logger, Service::LOG_INFO, "Ignore user agent secondary error; %1, %2", stream,
                     owned.get());
      }
      return false;
   }
   SetError(error, stream);
   return true;
}

bool Helper::SetResponse(ClientResponse* response)
{
   LATTIX_ASSERT(IsLockedByCurrentThread());
   LATTIX_ASSERT(response != nullptr);
   LATTIX_ASSERT(response_.IsNull());
   if (state_ == FINISHED) {
      return false;
   }
   LATTIX_ASSERT(state_ >= FIRST_ATTEMPT && state_ <= COMMITTED);
   LATTIX_ASSERT(!error_);
   LATTIX_ASSERT(!transaction_.IsNull());
   response_ = response;
   state_ = FINISHED;
   transaction_ = nullptr;
   Broadcast();
   return true;
}

bool Helper::TerminateImpl(Exception* error)
{
   Logger* logger = HttpLogger();
   if (LATTIX_LOG_ENABLED(logger, Service::LOG_INFO)) {
      Logger::Log(logger, Service::LOG_INFO, "Terminating user agent request; %1, %2", transaction_,
                  error);
   }
   bool first = SetErrorIfFirst(error, transaction_.Get());
   if (first) {
      PostComplete();
   }
   return first;
}

bool Helper::Cancel(Exception* error)
{
   System::LockGuard guard(*this);
   return TerminateImpl(error != nullptr ? error->Clone() : new CanceledException());
}

void Helper::PostComplete()
{
   Ref<Helper> self(this);
   Ref<Service::LogContextCapture> capture = opidCapture_;
   ClientThreadPool()->ScheduleIOCompletion(nullptr, 0, [self, capture](Exception*, int32_t) {
      std::string value = capture.IsNull() ? std::string() : capture->GetValue();
      std::string previous = Service::SetLogContextValue(kOpidKey, value);
      self->Complete();
      Service::SetLogContextValue(kOpidKey, previous);
   });
}

void Helper::Complete()
{
   LATTIX_ASSERT(!IsLockedByCurrentThread());
   SendCompletion completion;
   Exception* error;
   Ref<ClientResponse> response;
   {
      System::LockGuard guard(*this);
      LATTIX_ASSERT(state_ == FINISHED);
      error = error_.get();
      response = response_;
      completion.swap(completion_);
   }
   if (error != nullptr) {
      Logger* logger = HttpLogger();
      if (LATTIX_LOG_ENABLED(logger, Service::LOG_ERROR)) {
         Logger::Log(logger, Service::LOG_ERROR, "User agent failed to send request; %1, %2",
                     static_cast<const Object*>(static_cast<PendingRequestItem*>(this)), error);
      }
   }
   if (completion) {
      completion(error, response.Get(), this);
   }
}

void Helper::Wait(int64_t timeoutMicros, Ref<ClientResponse>& out)
{
   if (timeoutMicros < -1) {
      throw InvalidArgumentException();
   }
   std::unique_ptr<Exception> error;
   {
      System::LockGuard guard(*this);
      if (state_ != FINISHED) {
         auto start = std::chrono::steady_clock::now();
         // A limit past the clock's end is no limit.
         auto room = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::time_point::max() - start);
         if (timeoutMicros == -1 || timeoutMicros >= room.count()) {
            while (state_ != FINISHED) {
               WaitableObjectImpl::Wait();
            }
         } else {
            auto deadline = start + std::chrono::microseconds(timeoutMicros);
            while (state_ != FINISHED) {
               auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
               if (left <= 0 || !TimedWait(left)) {
                  if (state_ != FINISHED) {
                     TerminateImpl(new TimeoutException());
                  }
                  break;
               }
            }
         }
      }
      LATTIX_ASSERT(state_ == FINISHED);
      if (error_) {
         error.reset(error_->Clone());
      } else {
         out = response_;
      }
   }
   if (error) {
      error->Throw();
   }
}

} // namespace Http
} // namespace Lattix
