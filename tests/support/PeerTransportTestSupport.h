#pragma once

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "agent/interfaces/Msg.h"
#include "agent/interfaces/MsgConnection.h"
#include "agent/cluster/msg/MsgLib.h"
#include "common/YoxEarlyInit.h"
#include "common/YoxdCert.h"
#include "lattix/main/Ref.h"
#include "lattix/ssl/SSLBindingInfoImpl.h"
#include "lattix/ssl/SSLContext.h"
#include "lattix/ssl/SSLInit.h"
#include "lattix/ssl/SSLStream.h"
#include "lattix/system/Stream.h"
#include "lattix/system/SystemFactory.h"
#include "lattix/system/TCPClientSocket.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/SslTestSupport.h"

// The peer transport between two ends in one process: the application, the host's TLS
// contexts over the test CA's "server" certificate, raw TLS or TCP peers that write exact
// bytes, and messages gathered from listeners.

namespace OvoTest {

// The application and the process TLS contexts, once per process.
inline void StartPeerTransportApp()
{
   static bool started = [] {
      CommonTestApp::Get();
      std::string ssl = CommonTestApp::Get().Path() + "/peer-ssl";
      mkdir(ssl.c_str(), 0700);
      SslTest::WriteHostFiles(ssl, "server");
      YoxdCert::SetCertDirectory(ssl);
      Lattix::InitSSL("");
      YoxdCert();
      YoxEarlyInit::CreateSslContexts();
      return true;
   }();
   (void)started;
}

// The host certificate's thumbprint as the host list carries it.
inline std::string HostThumbprint()
{
   return SslTest::Certificates::Get().Thumbprint("server");
}

// The raw bytes of a message of the given header and a payload of filler bytes.
inline std::string MsgBytes(int32_t length, int32_t type, char filler = 'x')
{
   std::string bytes(sizeof(MsgLib::MsgHdr), '\0');
   memcpy(&bytes[0], &length, 4);
   memcpy(&bytes[4], &type, 4);
   if (length > 8) {
      bytes.append(static_cast<size_t>(length) - 8, filler);
   }
   return bytes;
}

// A peer on a blocking framework stream: TLS with the process context, or plain TCP.
class RawPeer {
public:
   RawPeer(int port, bool tls)
   {
      Lattix::Ref<Lattix::System::TCPClientSocket> socket;
      Lattix::System::GetSystemFactory()->CreateClientSocket(socket);
      socket->Connect("127.0.0.1", port);
      if (!tls) {
         stream_ = socket;
         return;
      }
      Lattix::Ref<Lattix::Ssl::SSLStream> secure;
      YoxdCert::GetSslContext()->CreateSSLStream(socket.Get(), secure);
      secure->ClientHandshake("", HostThumbprint());
      stream_ = secure;
   }
   ~RawPeer() { stream_->Close(); }
   RawPeer(const RawPeer&) = delete;
   RawPeer& operator=(const RawPeer&) = delete;

   void Write(const std::string& bytes) { stream_->Write(bytes.data(), static_cast<int32_t>(bytes.size())); }
   // Exactly count bytes; fewer when the stream ended first.
   std::string ReadExactly(size_t count)
   {
      std::string bytes(count, '\0');
      size_t have = 0;
      while (have < count) {
         int32_t got = stream_->Read(&bytes[have], static_cast<int32_t>(count - have));
         if (got <= 0) {
            break;
         }
         have += static_cast<size_t>(got);
      }
      bytes.resize(have);
      return bytes;
   }
   void Close() { stream_->Close(); }

private:
   Lattix::Ref<Lattix::System::Stream> stream_;
};

// What listeners and callbacks saw, waited on for at most ten seconds.
class Received {
public:
   struct Entry {
      int32_t type;
      int32_t length;
      std::string payload;
   };

   void Add(MsgLib::Msg* message)
   {
      std::lock_guard<std::mutex> guard(lock_);
      entries_.push_back({message->GetType(), message->GetLength(),
                          std::string(message->GetData(), message->GetDataLength())});
      changed_.notify_all();
   }
   void AddDead()
   {
      std::lock_guard<std::mutex> guard(lock_);
      ++dead_;
      changed_.notify_all();
   }
   bool WaitForMessages(size_t count)
   {
      std::unique_lock<std::mutex> guard(lock_);
      return changed_.wait_for(guard, std::chrono::seconds(10), [&] { return entries_.size() >= count; });
   }
   bool WaitForDead()
   {
      std::unique_lock<std::mutex> guard(lock_);
      return changed_.wait_for(guard, std::chrono::seconds(10), [&] { return dead_ > 0; });
   }
   std::vector<Entry> Entries()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return entries_;
   }
   int Dead()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return dead_;
   }

private:
   std::mutex lock_;
   std::condition_variable changed_;
   std::vector<Entry> entries_;
   int dead_ = 0;
};

} // namespace OvoTest
