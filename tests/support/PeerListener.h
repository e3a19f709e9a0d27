#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "lattix/crypto/KeyStore.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Ref.h"
#include "lattix/ssl/SSLContext.h"
#include "lattix/ssl/SSLStream.h"
#include "lattix/system/Stream.h"
#include "lattix/system/SystemFactory.h"
#include "lattix/system/BindingInfo.h"
#include "lattix/system/TCPServerSocket.h"
#include "tests/support/SslTestSupport.h"

// The listening end of a peer connection as a test plays it: a blocking
// listener on every local address whose accepted streams speak TLS with the
// certificate the test names, reading and writing exact bytes.

namespace OvoTest {

class AcceptedPeer {
public:
   explicit AcceptedPeer(const Lattix::Ref<Lattix::System::Stream>& stream) : stream_(stream) {}
   ~AcceptedPeer() { Close(); }
   AcceptedPeer(const AcceptedPeer&) = delete;
   AcceptedPeer& operator=(const AcceptedPeer&) = delete;

   void Write(const std::string& bytes) { stream_->Write(bytes.data(), static_cast<int32_t>(bytes.size())); }
   // Exactly count bytes; fewer when the stream ended first.
   std::string ReadExactly(size_t count)
   {
      std::string bytes = unread_.substr(0, count);
      unread_.erase(0, bytes.size());
      size_t have = bytes.size();
      bytes.resize(count);
      while (have < count) {
         int32_t got = 0;
         try {
            got = stream_->Read(&bytes[have], static_cast<int32_t>(count - have));
         } catch (const Lattix::Exception&) {
            break;
         }
         if (got <= 0) {
            break;
         }
         have += static_cast<size_t>(got);
      }
      bytes.resize(have);
      return bytes;
   }
   void Close()
   {
      if (!stream_.IsNull()) {
         stream_->Close();
      }
   }
   // Bytes already read that the next reads return first.
   void PutBack(const std::string& bytes) { unread_ = bytes + unread_; }

private:
   Lattix::Ref<Lattix::System::Stream> stream_;
   std::string unread_;
};

class PeerListener {
public:
   // Port 0: one the kernel gives.
   explicit PeerListener(int port = 0)
   {
      Lattix::System::GetSystemFactory()->CreateServerSocket(socket_);
      socket_->Listen("0.0.0.0", port);
      Lattix::Ref<Lattix::System::TCPBindingInfo> bound;
      socket_->GetLocalBinding(bound);
      port_ = bound->GetPort();
   }
   ~PeerListener() { socket_->Close(); }
   PeerListener(const PeerListener&) = delete;
   PeerListener& operator=(const PeerListener&) = delete;

   int Port() const { return port_; }
   // Refuses connections from now on; a pending Accept throws.
   void Close() { socket_->Close(); }

   // Waits at most timeout for one connection and runs the server handshake
   // with the named certificate of SslTest::Certificates, which must end as
   // soon; null when the handshake failed, or when no connection came, which
   // closes the listener (a case whose code under test never connects fails
   // instead of hanging).
   std::unique_ptr<AcceptedPeer> Accept(const std::string& certificate,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(30))
   {
      auto arrived = std::make_shared<std::promise<Lattix::Ref<Lattix::System::Stream>>>();
      std::future<Lattix::Ref<Lattix::System::Stream>> connection = arrived->get_future();
      socket_->AsyncAccept([arrived](Lattix::System::ServerSocket*, Lattix::Exception* error,
                                     Lattix::System::Stream* stream) {
         arrived->set_value(error == nullptr ? Lattix::Ref<Lattix::System::Stream>(stream)
                                             : Lattix::Ref<Lattix::System::Stream>());
      });
      if (connection.wait_for(timeout) != std::future_status::ready) {
         socket_->Close();
         return nullptr;
      }
      Lattix::Ref<Lattix::System::Stream> accepted = connection.get();
      if (accepted.IsNull()) {
         return nullptr;
      }
      accepted->SetReadTimeout(std::chrono::duration_cast<std::chrono::microseconds>(timeout).count(),
                               Lattix::Service::LOG_VERBOSE, "test handshake");
      Lattix::Ref<Lattix::Ssl::SSLContext> context = SslTest::MakeContext(SslTest::MakeKeyStore(certificate).Get());
      Lattix::Ref<Lattix::Ssl::SSLStream> secure;
      context->CreateSSLStream(accepted.Get(), secure);
      try {
         secure->ServerHandshake();
      } catch (const Lattix::Exception&) {
         secure->Close();
         return nullptr;
      }
      return std::unique_ptr<AcceptedPeer>(new AcceptedPeer(Lattix::Ref<Lattix::System::Stream>(secure.Get())));
   }

private:
   Lattix::Ref<Lattix::System::TCPServerSocket> socket_;
   int port_ = 0;
};

} // namespace OvoTest
