// Plays strangers and members on the peer port: connections accepted by the
// transport's own acceptor, with its real table of unregistered connections
// (admission, eviction, the byte budget), read by the real connection and its
// frame reader, their messages delivered to the real listeners of a cluster
// manager that is neither master nor slave: the manager's own (its length
// table, the slave message, the pings, the datastore messages), the
// persistence's fetch request and the election's master verification. The
// agent runs without TLS ("ovo.useSSL" false), so every connection counts against
// the table until registered; at most 10 are held in all, 4 from one address.
//
// The input is a run of steps; each starts with a byte whose top five bits
// pick one of the connections accepted so far and whose low three bits say:
//   0, 1, 7  raw bytes: a 16-bit little-endian length, then the bytes;
//   2        a message: its type byte, a 16-bit payload length, the payload;
//   3        a message led by a string in the peers' text form ("<length>
//            <bytes>", as types 21 to 24 carry a datastore path): its type
//            byte, the string's 16-bit length and bytes, then a 16-bit length
//            and the rest of the payload;
//   4        a new connection from the address the next byte picks;
//   5        the peer closes the connection;
//   6        the clock moves by the next byte times 100 ms.
// The first connection comes from a member's address before the first step;
// once the input ends every peer closes, and the slaves the input admitted go
// as the main loop of a host that is not master drops them. Nothing may end the
// agent, every connection ends with its reader once its peer closed, and the
// manager keeps no slave record from one input to the next.
#include <arpa/inet.h>
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/cluster/ClusterManagerImpl.h"
#include "agent/cluster/msg/AcceptorImpl.h"
#include "agent/notifications/NotificationSupport.h"
#include "common/InstallPaths.h"
#include "lattix/main/Exception.h"
#include "lattix/system/BindingInfo.h"
#include "lattix/system/ServerSocket.h"
#include "lattix/system/Stream.h"
#include "lattix/system/TCPServerSocket.h"
#include "tests/fuzz/FuzzApp.h"
#include "tests/fuzz/FuzzPeerMessages.h"
#include "tests/fuzz/FuzzReach.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/FakeElectionDatagram.h"
#include "tests/support/FakePingSockets.h"
#include "tests/support/HostListFile.h"
#include "tests/support/TestClock.h"

namespace {

using Lattix::Ref;
using Lattix::System::Stream;

constexpr size_t kMaxConnections = 32;
const char* const kAddresses[] = {"198.18.0.1", "198.18.0.3", "198.18.0.7", "2001:db8::7"};

class PeerBinding : public Lattix::System::TCPBindingInfo, public Lattix::ObjectImpl {
public:
   PeerBinding(const std::string& address, int port) : address_(address), port_(port) {}
   std::string GetAddress() const override { return address_; }
   int GetPort() const override { return port_; }

private:
   const std::string address_;
   const int port_;
};

// One accepted connection's bytes. Reads and writes wait for the pump, which
// runs every completion on the fuzzing thread; a close ends the waiting read
// with an error, as a socket's does.
class PeerStream : public Stream, public Lattix::ObjectImpl {
public:
   PeerStream(const std::string& address, int port)
      : remote_(new PeerBinding(address, port)), local_(new PeerBinding("198.18.0.2", 8182))
   {
   }

   void Write(const char*, int32_t) override { abort(); }
   void WriteV(const struct iovec*, uint64_t) override { abort(); }
   void AsyncWrite(const char* data, int32_t length, const WriteCallback& callback) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      if (writing_ || length < 0 || (length > 0 && data == nullptr)) {
         abort();
      }
      writing_ = true;
      written_ += static_cast<size_t>(length);
      write_ = callback;
   }
   void AsyncWriteV(const std::vector<struct iovec>&, const WriteCallback&) override { abort(); }
   int32_t Read(char*, int32_t) override { abort(); }
   void AsyncRead(char* buffer, int32_t size, const ReadCallback& callback) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      if (read_ || size <= 0 || buffer == nullptr) {
         abort();
      }
      buffer_ = buffer;
      size_ = size;
      read_ = callback;
   }
   void SetWriteTimeout(int64_t, int32_t, const char*) override {}
   void SetReadTimeout(int64_t, int32_t, const char*) override {}
   void Close() override
   {
      std::lock_guard<std::mutex> guard(lock_);
      closed_ = true;
   }
   bool GetBindingInfo(const std::type_info& expectedType, Ref<Lattix::System::BindingInfo>& local,
                       Ref<Lattix::System::BindingInfo>& remote) override
   {
      local = nullptr;
      remote = nullptr;
      if (expectedType != typeid(Lattix::System::TCPBindingInfo)) {
         return false;
      }
      local = local_;
      remote = remote_;
      return true;
   }

   // Hands up to length bytes to the waiting read; the count taken, 0 when none waits.
   size_t Deliver(const uint8_t* data, size_t length)
   {
      ReadCallback callback;
      size_t count = 0;
      {
         std::lock_guard<std::mutex> guard(lock_);
         if (!read_ || closed_ || length == 0) {
            return 0;
         }
         count = std::min(length, static_cast<size_t>(size_));
         std::memcpy(buffer_, data, count);
         callback.swap(read_);
      }
      callback(this, nullptr, static_cast<int32_t>(count));
      return count;
   }

   // Ends the waiting read: with the end of the stream, or with an error once closed.
   bool EndRead(bool peerClosed)
   {
      ReadCallback callback;
      bool closed = false;
      {
         std::lock_guard<std::mutex> guard(lock_);
         if (!read_ || (!closed_ && !peerClosed)) {
            return false;
         }
         closed = closed_;
         callback.swap(read_);
      }
      if (closed) {
         Lattix::IOException error("closed");
         callback(this, &error, 0);
      } else {
         callback(this, nullptr, 0);
      }
      return true;
   }

   // Completes the write in flight; false when none is.
   bool CompleteWrite()
   {
      WriteCallback callback;
      bool closed = false;
      {
         std::lock_guard<std::mutex> guard(lock_);
         if (!write_) {
            return false;
         }
         callback.swap(write_);
         writing_ = false;
         closed = closed_;
      }
      if (closed) {
         Lattix::IOException error("closed");
         callback(this, &error);
      } else {
         callback(this, nullptr);
      }
      return true;
   }

   bool IsReading()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return static_cast<bool>(read_);
   }

protected:
   ~PeerStream() override = default;

private:
   const Ref<PeerBinding> remote_;
   const Ref<PeerBinding> local_;
   std::mutex lock_;
   char* buffer_ = nullptr;
   int32_t size_ = 0;
   ReadCallback read_;
   WriteCallback write_;
   bool writing_ = false;
   bool closed_ = false;
   size_t written_ = 0;
};

// The listening socket: each accept the acceptor asks for waits for the next connection.
class PeerPort : public Lattix::System::TCPServerSocket, public Lattix::ObjectImpl {
public:
   void Listen(const std::string&, int32_t) override {}
   void GetLocalBinding(Ref<Lattix::System::TCPBindingInfo>& out) override { out = nullptr; }
   void SetReceiveBufferSize(int32_t) override {}
   void SetSendBufferSize(int32_t) override {}
   int32_t SetSocketOption(int32_t, int32_t, const void*, int32_t) override { return 0; }
   void Accept(Ref<Stream>&) override { abort(); }
   void AsyncAccept(const AcceptHandler& handler) override
   {
      if (accept_) {
         abort();
      }
      accept_ = handler;
   }
   void AsyncAcceptEx(const AcceptedHandler&, const StreamHandler&) override { abort(); }
   void Close() override {}

   void Connect(Stream* stream)
   {
      AcceptHandler handler;
      handler.swap(accept_);
      if (!handler) {
         abort();
      }
      handler(this, nullptr, stream);
   }

private:
   AcceptHandler accept_;
};

struct Agent {
   Agent()
   {
      Ref<Ivex::HostList> list = OvoTest::MakeHostList(
         "fd-1", 3,
         {OvoTest::MakeHostInfo("host-a", "AA:01", {kAddresses[0]}, {"00:50:56:00:00:01"}),
          OvoTest::MakeHostInfo("host-b", "AA:02", {"198.18.0.2"}),
          OvoTest::MakeHostInfo("host-c", "AA:03", {kAddresses[1]})});
      std::ofstream(GetInstallPath("hostlist"), std::ios::binary) << OvoTest::HostListFileText("host-b", list.Get());
      Ivex::Cluster::ClusterManagerParts parts;
      parts.electionDatagram = [this]() {
         return std::unique_ptr<Ivex::Cluster::ElectionDatagram>(new OvoTest::FakeElectionDatagram(&clock));
      };
      parts.build = 4242;
      manager = new Ivex::Cluster::ClusterManagerImpl(parts);
      manager->Init();
      Ivex::Cluster::ClusterManagerImpl* owner = manager.Get();
      acceptor = new MsgLib::AcceptorImpl(
         [owner](MsgLib::Acceptor* from, MsgConnection* connection, DeadCnxCallback& dead) {
            owner->OnAcceptConnection(from, connection, dead);
         },
         port.Get(), "", 8182);
      acceptor->StartAccept();
   }

   OvoTest::TestClock clock;
   OvoTest::FakePingSockets pingSockets;
   Ref<Ivex::Cluster::ClusterManagerImpl> manager;
   Ref<PeerPort> port{new PeerPort};
   Ref<MsgLib::AcceptorImpl> acceptor;
};

Agent& GetAgent()
{
   static Agent* agent = [] {
      const std::string directory = OvoFuzz::StartApp(
         "peer-connection-fuzz",
         "<ovo><useSSL>false</useSSL><maxFds>20</maxFds><maxPendingConnectionsPerAddress>4</maxPendingConnectionsPerAddress>"
         "<msgReadTimeout>1</msgReadTimeout></ovo>");
      SetInstallRoot(directory);
      OvoTest::StartApiTypes();
      Ivex::Notifications::InitModule();
      return new Agent;
   }();
   return *agent;
}

// Runs what waits: the writes in flight, and the reads of closed streams.
void Pump(std::vector<Ref<PeerStream>>& streams)
{
   for (bool ran = true; ran;) {
      ran = false;
      for (const Ref<PeerStream>& stream : streams) {
         ran = stream->CompleteWrite() || ran;
         ran = stream->EndRead(false) || ran;
      }
   }
}

void Accept(Agent& agent, std::vector<Ref<PeerStream>>& streams, uint8_t choice)
{
   if (streams.size() >= kMaxConnections) {
      return;
   }
   Ref<PeerStream> stream(new PeerStream(kAddresses[choice % 4], 40000 + static_cast<int>(streams.size())));
   streams.push_back(stream);
   agent.port->Connect(stream.Get());
}

void Send(std::vector<Ref<PeerStream>>& streams, PeerStream& stream, const uint8_t* data, size_t length)
{
   while (length > 0) {
      const size_t taken = stream.Deliver(data, length);
      Pump(streams);
      if (taken == 0) {
         return;
      }
      data += taken;
      length -= taken;
   }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
   OvoFuzz::CheckReach({"MsgFrameReader::Received", "ClusterManagerImpl::ReadComplete",
                        "ClusterPersistence::HandleFetchRequest", "ClusterElection::HandleVerifyMasterMsg"});
   return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
   Agent& agent = GetAgent();
   std::vector<Ref<PeerStream>> streams;
   Accept(agent, streams, 0);
   Pump(streams);
   size_t at = 0;
   while (at < size) {
      const uint8_t step = data[at++];
      PeerStream& stream = *streams[static_cast<size_t>(step >> 3) % streams.size()];
      switch (step & 7) {
      case 2: {
         const uint8_t type = at < size ? data[at++] : 0;
         const size_t length = OvoFuzz::Length16(data, size, at);
         const std::vector<uint8_t> message = OvoFuzz::Framed(type, {}, data + at, length);
         at += length;
         Send(streams, stream, message.data(), message.size());
         break;
      }
      case 3: {
         const uint8_t type = at < size ? data[at++] : 0;
         const std::string text = OvoFuzz::TextForm(data, size, at);
         const size_t length = OvoFuzz::Length16(data, size, at);
         const std::vector<uint8_t> message = OvoFuzz::Framed(type, text, data + at, length);
         at += length;
         Send(streams, stream, message.data(), message.size());
         break;
      }
      case 4:
         Accept(agent, streams, at < size ? data[at++] : 0);
         break;
      case 5:
         stream.EndRead(true);
         break;
      case 6:
         agent.clock.Advance(static_cast<int64_t>(at < size ? data[at++] : 0) * 100000);
         break;
      default: {
         const size_t length = OvoFuzz::Length16(data, size, at);
         Send(streams, stream, data + at, length);
         at += length;
         break;
      }
      }
      Pump(streams);
   }
   for (const Ref<PeerStream>& stream : streams) {
      stream->EndRead(true);
   }
   Pump(streams);
   // The manager is neither master nor candidate: its main loop would drop the
   // slaves the input admitted, and close their connections.
   std::vector<Ref<MsgConnection>> toClose;
   agent.manager->TakeAllSlaves(toClose);
   for (const Ref<MsgConnection>& connection : toClose) {
      connection->CloseAndWait();
   }
   toClose.clear();
   Pump(streams);
   // Every reader has ended, and the read deadlines of the input pass.
   agent.clock.Advance(2000000);
   for (const Ref<PeerStream>& stream : streams) {
      if (stream->IsReading()) {
         abort();
      }
   }
   // Nothing of the input stays for the next one.
   if (agent.manager->GetSlaveRecordCount() != 0) {
      abort();
   }
   return 0;
}
