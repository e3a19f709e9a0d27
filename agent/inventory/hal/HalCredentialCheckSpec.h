#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "lattix/asio/ScheduledItem.h"
#include "lattix/http/ConnectionSpec.h"
#include "lattix/main/Ref.h"
#include "lattix/system/Stream.h"

// The connection of one credential check: the host agent's TLS spec (TCP to
// its host and port, TLS with its peer name and thumbprint), opened here so
// that the whole exchange, every connect, handshake and answer, ends at one
// deadline on the clock seam. A caller names the port, and a port that
// accepts and stays silent, or never accepts, must not hold the check for
// the handshake's or the kernel's time: at the deadline every stream opened
// is closed, and none opens after it.
class HalCredentialCheckSpec : public Lattix::Http::CustomConnectionSpec, public Lattix::Http::ConnectionSpecImpl {
public:
   // tls is a TLS spec over a TCP spec; the deadline runs from now.
   static Lattix::Ref<HalCredentialCheckSpec> Create(Lattix::Http::SSLConnectionSpec* tls, int64_t boundMicros);

   std::string GetHost() const override { return tls_->GetHost(); }
   std::string GetHostHeader() const override { return tls_->GetHostHeader(); }
   std::string GetHostAndPort() const override { return tls_->GetHostAndPort(); }
   std::string ToString() const override { return "<credential check " + tls_->ToString() + ">"; }

   Lattix::Ref<Lattix::System::ScheduledItem> OpenStream(const OpenStreamCompletion& completion) override;

   // The check is over: the deadline is withdrawn and every stream closed.
   void End();
   // Whether the deadline passed before End.
   bool HasExpired();

protected:
   ~HalCredentialCheckSpec() override;

private:
   class Opening;

   explicit HalCredentialCheckSpec(Lattix::Http::SSLConnectionSpec* tls);

   void Expire();
   // Closes every stream opened and refuses the next ones.
   void CloseAll();
   // False once closed: the caller closes the stream itself.
   bool Track(Lattix::System::Stream* stream);
   void Connect(Opening* opening, const OpenStreamCompletion& completion);
   void StartHandshake(Opening* opening, Lattix::System::Stream* connected, const OpenStreamCompletion& completion);

   const Lattix::Ref<Lattix::Http::SSLConnectionSpec> tls_;
   Lattix::Ref<Lattix::Http::TCPConnectionSpec> tcp_;
   std::mutex lock_;  // a leaf: held only over the members below
   bool closed_ = false;
   bool expired_ = false;
   std::vector<Lattix::Ref<Lattix::System::Stream>> streams_;
   Lattix::Ref<Lattix::System::ScheduledItem> deadline_;
};
