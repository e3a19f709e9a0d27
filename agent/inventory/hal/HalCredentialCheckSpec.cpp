#include "agent/inventory/hal/HalCredentialCheckSpec.h"

#include <memory>
#include <utility>

#include "common/YoxClock.h"
#include "lattix/asio/ThreadPool.h"
#include "lattix/main/App.h"
#include "lattix/main/Exception.h"
#include "lattix/main/LineThrottle.h"
#include "lattix/main/Panic.h"
#include "lattix/ssl/SSLContext.h"
#include "lattix/ssl/SSLStream.h"
#include "lattix/system/SystemFactory.h"
#include "lattix/system/TCPClientSocket.h"

using Lattix::Ref;

namespace {

Lattix::System::ThreadPool* IoPool()
{
   Lattix::System::ThreadPool* pool = Lattix::System::GetThreadPool();
   return pool != nullptr ? pool : Lattix::Service::GetApp()->GetThreadPool();
}

// The caller of a login names the port: the TLS stream's own lines of its
// failed handshakes, one per such login, share one throttle.
bool ShouldLogHandshakeFailure(std::string& prefix)
{
   static Lattix::Service::LineThrottle throttle;
   return throttle.Admit(prefix);
}

} // namespace

// One stream's opening, and what a cancel of it closes: the socket, then the
// TLS stream that takes the connection over from it.
class HalCredentialCheckSpec::Opening : public Lattix::System::ScheduledItemMixin, public Lattix::ObjectImpl {
public:
   void SetCurrent(Lattix::System::Stream* stream)
   {
      Ref<Lattix::System::Stream> next(stream);
      {
         std::lock_guard<std::mutex> hold(lock_);
         if (!cancelled_) {
            current_.Swap(next);
            return;
         }
      }
      next->Close();
   }

   // The opening has handed its outcome on: a cancel withdraws nothing now.
   void Finish()
   {
      std::lock_guard<std::mutex> hold(lock_);
      finished_ = true;
      current_ = nullptr;
   }

   bool Cancel() override
   {
      Ref<Lattix::System::Stream> current;
      bool withdrawn = false;
      {
         std::lock_guard<std::mutex> hold(lock_);
         withdrawn = !cancelled_ && !finished_;
         cancelled_ = true;
         current.Swap(current_);
      }
      if (current) {
         current->Close();
      }
      return withdrawn;
   }

private:
   std::mutex lock_;  // a leaf
   bool cancelled_ = false;
   bool finished_ = false;
   Ref<Lattix::System::Stream> current_;
};

HalCredentialCheckSpec::HalCredentialCheckSpec(Lattix::Http::SSLConnectionSpec* tls)
   : ConnectionSpecImpl(tls->GetFlag()), tls_(tls)
{
   Ref<Lattix::Http::ConnectionSpec> lower;
   tls->GetLowerSpec(lower);
   tcp_ = dynamic_cast<Lattix::Http::TCPConnectionSpec*>(lower.Get());
   LATTIX_ASSERT(tcp_);
}

HalCredentialCheckSpec::~HalCredentialCheckSpec() = default;

Ref<HalCredentialCheckSpec> HalCredentialCheckSpec::Create(Lattix::Http::SSLConnectionSpec* tls, int64_t boundMicros)
{
   LATTIX_ASSERT(tls != nullptr);
   Ref<HalCredentialCheckSpec> spec(new HalCredentialCheckSpec(tls));
   Ref<Lattix::System::ScheduledItem> deadline;
   GetYoxClock()->ScheduleIoWork([spec](Lattix::System::ScheduledItem*) { spec->Expire(); }, boundMicros, deadline);
   std::lock_guard<std::mutex> hold(spec->lock_);
   // A deadline that passed meanwhile left nothing to withdraw.
   if (!spec->expired_) {
      spec->deadline_ = deadline;
   }
   return spec;
}

Ref<Lattix::System::ScheduledItem> HalCredentialCheckSpec::OpenStream(const OpenStreamCompletion& completion)
{
   Ref<Opening> opening(new Opening);
   Ref<HalCredentialCheckSpec> self(this);
   // The socket and its connect belong on a pool thread; the caller's need not be one.
   IoPool()->Post([self, opening, completion]() { self->Connect(opening.Get(), completion); });
   return opening;
}

void HalCredentialCheckSpec::Connect(Opening* opening, const OpenStreamCompletion& completion)
{
   Ref<Opening> held(opening);
   Ref<Lattix::System::TCPClientSocket> socket;
   try {
      Lattix::System::GetSystemFactory()->CreateClientSocket(IoPool()->GetDefaultIOQueue(), socket);
      if (tcp_->GetSocketSetup()) {
         tcp_->GetSocketSetup()(socket.Get());
      }
   } catch (const Lattix::Exception& failure) {
      std::unique_ptr<Lattix::Exception> copy(failure.Clone());
      held->Finish();
      completion(nullptr, copy.get());
      return;
   }
   held->SetCurrent(socket.Get());
   if (!Track(socket.Get())) {
      // Past the deadline: the connect fails at once, on the socket's worker.
      socket->Close();
   }
   Ref<HalCredentialCheckSpec> self(this);
   socket->AsyncConnect(tcp_->GetHost(), tcp_->GetPort(),
                        [self, held, completion](Lattix::System::TCPClientSocket* connected,
                                                 Lattix::Exception* error) {
                           if (error != nullptr) {
                              held->Finish();
                              completion(nullptr, error);
                              return;
                           }
                           self->StartHandshake(held.Get(), connected, completion);
                        });
}

void HalCredentialCheckSpec::StartHandshake(Opening* opening, Lattix::System::Stream* connected,
                                            const OpenStreamCompletion& completion)
{
   Ref<Opening> held(opening);
   Ref<Lattix::Ssl::SSLStream> tls;
   std::unique_ptr<Lattix::Exception> failure;
   try {
      tls_->GetSSLContext()->CreateSSLStream(connected, tls);
      held->SetCurrent(tls.Get());
      if (!Track(tls.Get())) {
         tls->Close();
      }
      tls->SetHandshakeFailureGate(&ShouldLogHandshakeFailure);
      tls->AsyncClientHandshake(tls_->GetExpectedPeerName(), tls_->GetExpectedThumbprint(),
                                [tls, held, completion](Lattix::Exception* handshakeError) {
                                   held->Finish();
                                   if (handshakeError != nullptr) {
                                      tls->Close();
                                      completion(nullptr, handshakeError);
                                      return;
                                   }
                                   completion(tls.Get(), nullptr);
                                });
      return;
   } catch (const Lattix::Exception& thrown) {
      failure.reset(thrown.Clone());
   }
   // On the connect's completion: nothing is thrown out of it.
   if (tls) {
      tls->Close();
   } else {
      connected->Close();
   }
   held->Finish();
   completion(nullptr, failure.get());
}

bool HalCredentialCheckSpec::Track(Lattix::System::Stream* stream)
{
   std::lock_guard<std::mutex> hold(lock_);
   if (closed_) {
      return false;
   }
   streams_.emplace_back(stream);
   return true;
}

void HalCredentialCheckSpec::Expire()
{
   {
      std::lock_guard<std::mutex> hold(lock_);
      if (closed_) {
         return;
      }
      expired_ = true;
      deadline_ = nullptr;
   }
   CloseAll();
}

void HalCredentialCheckSpec::End()
{
   Ref<Lattix::System::ScheduledItem> deadline;
   {
      std::lock_guard<std::mutex> hold(lock_);
      deadline.Swap(deadline_);
   }
   if (deadline) {
      deadline->Cancel();
   }
   CloseAll();
}

bool HalCredentialCheckSpec::HasExpired()
{
   std::lock_guard<std::mutex> hold(lock_);
   return expired_;
}

void HalCredentialCheckSpec::CloseAll()
{
   std::vector<Ref<Lattix::System::Stream>> streams;
   {
      std::lock_guard<std::mutex> hold(lock_);
      closed_ = true;
      streams.swap(streams_);
   }
   for (const Ref<Lattix::System::Stream>& stream : streams) {
      stream->Close();
   }
}
