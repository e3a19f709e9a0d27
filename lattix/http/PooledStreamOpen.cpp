#include "lattix/http/PooledStreamOpen.h"

#include <memory>
#include <mutex>
#include <utility>

#include "lattix/asio/ThreadPool.h"
#include "lattix/http/ClientRequest.h"
#include "lattix/http/ConnectionSpec.h"
#include "lattix/http/Header.h"
#include "lattix/http/PrimaryHttpConnectionPool.h"
#include "lattix/http/Request.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "lattix/ssl/SSLContext.h"
#include "lattix/ssl/SSLStream.h"
#include "lattix/system/LockGuard.h"
#include "lattix/system/NamedPipeClientStream.h"
#include "lattix/system/SystemFactory.h"
#include "lattix/system/TCPClientSocket.h"

namespace Lattix {
namespace Http {

namespace {

using Service::Logger;

constexpr int32_t kProxyExpectedStatus = 200;
constexpr int64_t kProxyAnswerTimeout = 120000000;

// The item a custom connection spec returns, reachable by a cancel that may
// come before OpenStream has returned it.
class OpeningSlot {
public:
   void Cancel()
   {
      Ref<System::ScheduledItem> item;
      {
         std::lock_guard<std::mutex> guard(mutex_);
         canceled_ = true;
         item = item_;
      }
      if (!item.IsNull()) {
         item->Cancel();
      }
   }
   void Set(System::ScheduledItem* item)
   {
      {
         std::lock_guard<std::mutex> guard(mutex_);
         if (!canceled_) {
            item_ = item;
            return;
         }
      }
      if (item != nullptr) {
         item->Cancel();
      }
   }

private:
   std::mutex mutex_;
   Ref<System::ScheduledItem> item_;
   bool canceled_ = false;
};

void LayerConnected(SecondaryHttpConnectionPool* pool, LayeredConnectionSpec* spec,
                    const StreamCompletion& completion, System::Stream* lower, Exception* error,
                    SecondaryHttpConnectionPool::PendingLayeredConnect* handle);

} // namespace

// ---- PendingLayeredConnect

SecondaryHttpConnectionPool::PendingLayeredConnect::PendingLayeredConnect() : LockableObjectImpl(LOCK_RANK) {}

SecondaryHttpConnectionPool::PendingLayeredConnect::~PendingLayeredConnect() = default;

bool SecondaryHttpConnectionPool::PendingLayeredConnect::Cancel()
{
   CancelFunction cancel;
   {
      System::LockGuard guard(*this);
      cancel.swap(cancel_);
   }
   if (!cancel) {
      return false;
   }
   cancel();
   return true;
}

void SecondaryHttpConnectionPool::PendingLayeredConnect::SetCancelFunction(const CancelFunction& cancel)
{
   // The replaced function goes after the lock: it may hold the last
   // reference to a socket.
   CancelFunction replaced(cancel);
   {
      System::LockGuard guard(*this);
      replaced.swap(cancel_);
   }
}

bool SecondaryHttpConnectionPool::PendingLayeredConnect::ReplaceCancelFunction(const CancelFunction& cancel)
{
   CancelFunction replaced(cancel);
   {
      System::LockGuard guard(*this);
      if (!cancel_) {
         return false;
      }
      replaced.swap(cancel_);
   }
   return true;
}

// ---- Stream creation

void SecondaryHttpConnectionPool::AsyncCreateStream(const StreamCompletion& completion,
                                                    Ref<PendingLayeredConnect>& handle)
{
   Ref<PendingLayeredConnect> created(new PendingLayeredConnect);
   handle = created;
   Ref<SecondaryHttpConnectionPool> self(this);
   StreamCompletion onCreated = [self, completion, created](System::Stream* stream, Exception* error) {
      self->OnStreamCreated(completion, created.Get(), stream, error);
   };
   auto* layered = dynamic_cast<LayeredConnectionSpec*>(spec_.Get());
   if (layered != nullptr) {
      AsyncLayeredConnect(layered, onCreated, created.Get());
   } else {
      AsyncConnect(spec_.Get(), onCreated, created.Get());
   }
}

void SecondaryHttpConnectionPool::OnStreamCreated(const StreamCompletion& completion,
                                                  PendingLayeredConnect* handle, System::Stream* stream,
                                                  Exception* error)
{
   if (handle != nullptr) {
      handle->SetCancelFunction(PendingLayeredConnect::CancelFunction());
   }
   completion(stream, error);
}

void SecondaryHttpConnectionPool::AsyncConnect(ConnectionSpec* spec, const StreamCompletion& completion,
                                               PendingLayeredConnect* handle)
{
   if (auto* tcp = dynamic_cast<TCPConnectionSpec*>(spec)) {
      Ref<System::TCPClientSocket> socket;
      System::GetSystemFactory()->CreateClientSocket(ClientThreadPool()->GetDefaultIOQueue(), socket);
      if (tcp->GetSocketSetup()) {
         tcp->GetSocketSetup()(socket.Get());
      }
      if (handle != nullptr) {
         handle->SetCancelFunction([socket]() { socket->Close(); });
      }
      socket->AsyncConnect(tcp->GetHost(), tcp->GetPort(),
                           [completion](System::TCPClientSocket* connected, Exception* error) {
                              completion(error != nullptr ? nullptr : connected, error);
                           });
      return;
   }
   if (auto* pipe = dynamic_cast<NamedPipeConnectionSpec*>(spec)) {
      Ref<System::NamedPipeClientStream> socket;
      System::GetSystemFactory()->CreateLocalClientSocket(pipe->GetPipePath(), 0,
                                                          ClientThreadPool()->GetDefaultIOQueue(), socket);
      if (handle != nullptr) {
         handle->SetCancelFunction([socket]() { socket->Close(); });
      }
      socket->AsyncConnect([completion](System::NamedPipeClientStream* connected, Exception* error) {
         completion(error != nullptr ? nullptr : connected, error);
      });
      return;
   }
   if (auto* custom = dynamic_cast<CustomConnectionSpec*>(spec)) {
      // The open may complete before OpenStream returns its item: the cancel
      // function is in place first and reaches the item once it is known.
      auto slot = std::make_shared<OpeningSlot>();
      if (handle != nullptr) {
         handle->SetCancelFunction([slot]() { slot->Cancel(); });
      }
      Ref<System::ScheduledItem> item = custom->OpenStream(completion);
      slot->Set(item.Get());
      return;
   }
   LATTIX_NOT_REACHED();
}

void SecondaryHttpConnectionPool::AsyncLayeredConnect(LayeredConnectionSpec* spec,
                                                      const StreamCompletion& completion,
                                                      PendingLayeredConnect* handle)
{
   Ref<ConnectionSpec> lower;
   spec->GetLowerSpec(lower);
   Ref<SecondaryHttpConnectionPool> self(this);
   Ref<LayeredConnectionSpec> upper(spec);
   Ref<PendingLayeredConnect> heldHandle(handle);
   StreamCompletion connected = [self, upper, completion, heldHandle](System::Stream* stream, Exception* error) {
      LayerConnected(self.Get(), upper.Get(), completion, stream, error, heldHandle.Get());
   };
   auto* layered = dynamic_cast<LayeredConnectionSpec*>(lower.Get());
   if (layered != nullptr) {
      AsyncLayeredConnect(layered, connected, handle);
   } else {
      AsyncConnect(lower.Get(), connected, handle);
   }
}

void SecondaryHttpConnectionPool::OnLayerConnected(LayeredConnectionSpec* spec, const StreamCompletion& completion,
                                                   System::Stream* lower, Exception* error)
{
   LayerConnected(this, spec, completion, lower, error, nullptr);
}

namespace {

// A TLS stream takes the connection over from the stream below it, so a
// cancel that closed only the lowest socket would leave the handshake
// running: the handle's cancel closes the TLS stream from then on.
void StartTlsLayer(SSLConnectionSpec* spec, const StreamCompletion& completion, System::Stream* lower,
                   SecondaryHttpConnectionPool::PendingLayeredConnect* handle)
{
   Ref<Ssl::SSLStream> tls;
   spec->GetSSLContext()->CreateSSLStream(lower, tls);
   if (handle != nullptr && !handle->ReplaceCancelFunction([tls]() { tls->Close(); })) {
      tls->Close();
   }
   tls->AsyncClientHandshake(spec->GetExpectedPeerName(), spec->GetExpectedThumbprint(),
                             [tls, completion](Exception* handshakeError) {
                                if (handshakeError != nullptr) {
                                   tls->Close();
                                }
                                completion(handshakeError != nullptr ? nullptr : tls.Get(), handshakeError);
                             });
}

void LayerConnected(SecondaryHttpConnectionPool* pool, LayeredConnectionSpec* spec,
                    const StreamCompletion& completion, System::Stream* lower, Exception* error,
                    SecondaryHttpConnectionPool::PendingLayeredConnect* handle)
{
   if (error != nullptr) {
      completion(nullptr, error);
      return;
   }
   auto* ssl = dynamic_cast<SSLConnectionSpec*>(spec);
   auto* tunnel = dynamic_cast<TunneledConnectionSpec*>(spec);
   if (ssl == nullptr && tunnel == nullptr) {
      LATTIX_NOT_REACHED();
   }
   std::unique_ptr<Exception> failure;
   try {
      if (ssl != nullptr) {
         StartTlsLayer(ssl, completion, lower, handle);
      } else {
         std::string host = spec->GetHost();
         pool->SendConnectRequest(lower, tunnel->GetTunnelTarget(), host.empty() ? "localhost" : host,
                                  tunnel->GetProxyAuthorization(), completion);
      }
   } catch (const Exception& thrown) {
      failure.reset(thrown.Clone());
   }
   if (failure) {
      lower->Close();
      completion(nullptr, failure.get());
   }
}

} // namespace

void SecondaryHttpConnectionPool::SendConnectRequest(System::Stream* lower, const std::string& target,
                                                     const std::string& host,
                                                     const std::string& proxyAuthorization,
                                                     const StreamCompletion& completion)
{
   Ref<ClientRequest> request;
   CreateClientRequest(METHOD_CONNECT, target, request);
   request->SetHeader("Content-Type", "text/xml; charset=utf-8");
   request->SetHeader("Host", host);
   if (!proxyAuthorization.empty()) {
      request->SetHeader("Proxy-Authorization", proxyAuthorization);
   }
   Ref<SecondaryHttpConnectionPool> self(this);
   Ref<AsyncSender<256>> sender(new AsyncSender<256>);
   sender->Start(request.Get(), lower, [self, completion](System::Stream* stream, Exception* error) {
      self->OnConnectRequestSent(completion, stream, error);
   });
}

void SecondaryHttpConnectionPool::OnConnectRequestSent(const StreamCompletion& completion, System::Stream* stream,
                                                       Exception* error)
{
   std::unique_ptr<Exception> failure;
   if (error == nullptr) {
      try {
         WaitForResponse(stream, kProxyExpectedStatus, kProxyAnswerTimeout, completion);
         return;
      } catch (const Exception& thrown) {
         failure.reset(thrown.Clone());
         error = failure.get();
      }
   }
   Logger* logger = primary_.IsNull() ? nullptr : primary_->GetLogger();
   if (logger != nullptr && LATTIX_LOG_ENABLED(logger, Service::LOG_ERROR)) {
      Logger::Log(logger, Service::LOG_ERROR, "HTTP connect failure %1 on stream %2", error, stream);
   }
   stream->Close();
   completion(nullptr, error);
}

// ---- AsyncSender

template <size_t N>
void AsyncSender<N>::Start(Reader* source, System::Stream* stream, const StreamCompletion& completion)
{
   source_ = source;
   completion_ = completion;
   Step(stream, nullptr);
}

template <size_t N>
void AsyncSender<N>::Step(System::Stream* stream, Exception* error)
{
   if (error != nullptr) {
      Finish(stream, error);
      return;
   }
   int32_t count = 0;
   try {
      do {
         count = source_->Read(buffer_, static_cast<int32_t>(N));
      } while (count == 0);
   } catch (const Exception& thrown) {
      std::unique_ptr<Exception> failure(thrown.Clone());
      Finish(stream, failure.get());
      return;
   }
   if (count < 0) {
      Finish(stream, nullptr);
      return;
   }
   Ref<AsyncSender> self(this);
   stream->AsyncWrite(buffer_, count,
                      [self](System::Stream* written, Exception* writeError) { self->Step(written, writeError); });
}

template <size_t N>
void AsyncSender<N>::Finish(System::Stream* stream, Exception* error)
{
   StreamCompletion completion;
   completion.swap(completion_);
   source_ = nullptr;
   completion(stream, error);
}

template class AsyncSender<256>;

// ---- AsyncHttpResponseWaiter

AsyncHttpResponseWaiter::AsyncHttpResponseWaiter(int32_t expectedStatus, const StreamCompletion& completion)
   : expectedStatus_(expectedStatus),
     completion_(completion),
     buffer_(),
     lineHasContent_(false),
     contentSeen_(false)
{
}

void AsyncHttpResponseWaiter::ReadNext(System::Stream* stream)
{
   Ref<AsyncHttpResponseWaiter> self(this);
   stream->AsyncRead(buffer_, BUFFER_SIZE, [self](System::Stream* read, Exception* error, int32_t bytes) {
      self->OnRead(read, error, bytes);
   });
}

void AsyncHttpResponseWaiter::OnRead(System::Stream* stream, Exception* error, int32_t bytes)
{
   if (error != nullptr) {
      std::unique_ptr<Exception> failure(error->Clone());
      stream->Close();
      Deliver(nullptr, failure.get());
      return;
   }
   if (bytes <= 0) {
      Fail(stream, MalformedHeaderException("end of header not found"));
      return;
   }
   int32_t end = -1;
   try {
      end = ScanChunk(bytes);
   } catch (const MalformedHeaderException& invalid) {
      Fail(stream, invalid);
      return;
   }
   if (end >= 0) {
      header_.append(buffer_, static_cast<size_t>(end));
      OnHeaderEnd(stream);
      return;
   }
   header_.append(buffer_, static_cast<size_t>(bytes));
   if (header_.size() > MAX_HEADER_SIZE) {
      Fail(stream, MalformedHeaderException("header is too large"));
      return;
   }
   ReadNext(stream);
}

int32_t AsyncHttpResponseWaiter::ScanChunk(int32_t bytes)
{
   for (int32_t at = 0; at < bytes; ++at) {
      char octet = buffer_[at];
      if (octet == '\0') {
         throw MalformedHeaderException("Invalid value 0");
      }
      if (octet == '\n') {
         if (lineHasContent_) {
            contentSeen_ = true;
         } else if (contentSeen_) {
            return at + 1;
         }
         lineHasContent_ = false;
      } else if (octet != ' ' && octet != '\t' && octet != '\r') {
         lineHasContent_ = true;
      }
   }
   return -1;
}

void AsyncHttpResponseWaiter::OnHeaderEnd(System::Stream* stream)
{
   ResponseHeader head;
   try {
      head.ParseResponseHead(header_.data(), static_cast<int32_t>(header_.size()));
   } catch (const Exception& invalid) {
      // An unknown status code comes as NotFoundException: a peer's fault too.
      Fail(stream, invalid);
      return;
   }
   if (head.GetStatusCode() == expectedStatus_) {
      Deliver(stream, nullptr);
      return;
   }
   Fail(stream, HttpException(head.GetStatusCode(), head.GetReason()));
}

void AsyncHttpResponseWaiter::Fail(System::Stream* stream, const Exception& error)
{
   std::unique_ptr<Exception> failure(error.Clone());
   stream->Close();
   Deliver(nullptr, failure.get());
}

void AsyncHttpResponseWaiter::Deliver(System::Stream* stream, Exception* error)
{
   StreamCompletion completion;
   completion.swap(completion_);
   completion(stream, error);
}

void WaitForResponse(System::Stream* stream, int32_t expectedStatus, int64_t timeout,
                     const StreamCompletion& completion)
{
   stream->SetReadTimeout(timeout, Service::LOG_TRIVIA, "Timed out waiting for HTTP response.");
   Ref<AsyncHttpResponseWaiter> waiter(new AsyncHttpResponseWaiter(expectedStatus, completion));
   waiter->ReadNext(stream);
}

} // namespace Http
} // namespace Lattix
