#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include "agent/interfaces/MasterConnection.h"
#include "agent/interfaces/MsgConnection.h"
#include "agent/cluster/msg/MsgLib.h"
#include "lattix/asio/ThreadPool.h"
#include "lattix/asio/WorkQueue.h"
#include "lattix/main/App.h"
#include "lattix/main/Ref.h"
#include "tests/support/PeerListener.h"
#include "tests/support/PeerTransportTestSupport.h"

// One peer connection of the agent on loopback TLS, the other end played by
// the test: the agent sends on the transport's end (its reader started
// unless the test says not), the test reads and writes exact bytes on its
// raw end. The connection's peer name is the host id given.

namespace OvoTest {

// The application's TLS contexts once per process, and the peer transport
// over TLS. The transport's switch is the process's and other suites set it
// for their own cases (plain connections leave the test's end waiting for a
// handshake that never comes), so each link sets it again when it is off.
inline void StartPeerLinkTransport()
{
   StartPeerTransportApp();
   if (!MsgLib::UseSSL()) {
      MsgLib::Initialize(true);
      MsgLib::Start();
   }
}

class PeerLink {
public:
   explicit PeerLink(const std::string& peerHostId, bool startReading = true) : peerHostId_(peerHostId)
   {
      StartPeerLinkTransport();
      // The transport connects from a pool thread only.
      auto result = std::make_shared<std::promise<Lattix::Ref<MsgConnection>>>();
      std::future<Lattix::Ref<MsgConnection>> connecting = result->get_future();
      const uint32_t port = static_cast<uint32_t>(listener_.Port());
      Lattix::Service::GetApp()->GetThreadPool()->GetDefaultLongTaskQueue()->Post([result, port, peerHostId]() {
         Lattix::Ref<MsgConnection> connection;
         try {
            MsgLib::Connect(peerHostId, HostThumbprint(), "127.0.0.1", port, 10000, [](MsgConnection*) {},
                            connection);
         } catch (const std::exception& failure) {
            ADD_FAILURE() << "connect: " << failure.what();
         }
         result->set_value(connection);
      });
      peer_ = listener_.Accept("server");
      if (!peer_) {
         ADD_FAILURE() << "the link to " << peerHostId << " did not complete its handshake";
      }
      connection_ = connecting.get();
      if (connection_ && startReading) {
         connection_->AsyncRead();
      }
   }
   ~PeerLink()
   {
      if (connection_) {
         connection_->CloseAndWait();
      }
   }
   PeerLink(const PeerLink&) = delete;
   PeerLink& operator=(const PeerLink&) = delete;

   const std::string& HostId() const { return peerHostId_; }
   // Null when the connection failed (the failure is reported).
   MsgConnection* Connection() const { return connection_.Get(); }
   // The connection as a slave's record of its master.
   Lattix::Ref<Ivex::Cluster::MasterConnection> AsMaster() const
   {
      return new Ivex::Cluster::MasterConnection(connection_.Get(), peerHostId_);
   }

   // Without a test's end (its handshake failed, which the constructor reported) nothing is
   // written and nothing read, so the case fails instead of ending the program.
   void Write(const std::string& bytes)
   {
      if (peer_) {
         peer_->Write(bytes);
      }
   }
   // Exactly count bytes of what the agent sent; fewer when the stream ended first.
   std::string ReadExactly(size_t count) { return peer_ ? peer_->ReadExactly(count) : std::string(); }
   // Whether the agent closed the connection (the test's end reads its end).
   bool ClosedByAgent() { return ReadExactly(1).empty(); }

private:
   std::string peerHostId_;
   PeerListener listener_;
   std::unique_ptr<AcceptedPeer> peer_;
   Lattix::Ref<MsgConnection> connection_;
};

} // namespace OvoTest
