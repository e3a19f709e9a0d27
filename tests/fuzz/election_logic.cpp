// Runs this host's election (host-b) on the election's in-memory network
// against scripted datagrams: its state functions, the answer to older
// versions, the master verification of a rival master and the bad-address map
// behind the datagram reader. A verification connects over loopback TCP to the
// rival's listed address at the agents' port, where the target plays the
// rival: it reads the request and answers as the rival's last datagram said,
// and the election waits for the outcome, so that each input runs the same way.
//
// The first byte's bit 0 lets the connect to a master succeed. (The host is
// always ready and eligible: an election that is not waits on the clock, not on
// the network, and the simulation's clock moves only while every host waits on
// the network.) Then come datagrams, each a byte of delay (100 ms steps) and a
// control byte: bits 0-1 pick the sender's address; bit 2 says raw, the
// datagram's bytes follow (312, or what is left); else bit 3 says built, nine
// bytes give its fields as they go on the wire: type, flags, the host id's
// length (a signed byte), the listed id its id starts with (as below) and the
// byte that fills the rest of it, election id (seconds), goodness, remaining
// time (100 ms steps) and TCP port; else seven bytes the target encodes: type,
// host id (0 host-a, 1 host-c, 2 host-b, 3 unlisted, 4 a listed 100-byte id),
// election id (seconds), goodness, remaining time (100 ms steps), TCP port (0:
// 8182), and flags. Flags: bit 0 another build, bit 1 another fault domain, bit
// 2 the VM control channel up, bits 3-4 the versions (1 newer, 2 older than
// this host's, 3 a newer host list and older others). Bits 4-6 of the control
// byte say how the sender answers a verification, bit 7 that its certificate
// is trusted:
//   0  never (the connection held silent)     4  master of its own election
//   1  master of the election asked           5  closes once asked
//   2  not master, of the election asked      6  a reply of the wrong length
//   3  not master, of its own election        7  a frame of a bad length
// Its own election is the one of 200 s. The election runs 25 s past the last
// datagram.
//
// Never connected to, marked unreachable or verified as master: an address
// that is not a listed address of the host named; never connected to at a port
// other than the agents' own; never asked for verification but for the
// election the claim named (or the one its rival answered with), by this host.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/cluster/BadIPMap.h"
#include "agent/cluster/ClusterHostList.h"
#include "agent/cluster/election/ClusterElection.h"
#include "agent/cluster/msg/MsgLib.h"
#include "agent/notifications/NotificationSupport.h"
#include "tests/fuzz/FuzzApp.h"
#include "tests/fuzz/FuzzReach.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/HostListFile.h"
#include "tests/support/TestClock.h"
#include "tests/support/VirtualElectionNetwork.h"

namespace {

using namespace Ivex::Cluster;
using OvoTest::VirtualElectionNetwork;

constexpr int64_t kBuild = 4242;
constexpr int64_t kSecond = 1000000;
constexpr int64_t kRivalElection = 200 * kSecond;
const char* const kOwnAddress = "127.0.0.2";
const char* const kSenders[] = {"127.0.0.1", "127.0.0.3", "127.0.0.9", "127.0.0.4"};
const std::string kLongId(100, 'L');
const std::string kHostIds[] = {"host-a", "host-c", "host-b", "host-z", kLongId};
// The listed hosts and their one address each.
const std::map<std::string, std::string> kListed = {
   {"host-a", "127.0.0.1"}, {"host-b", kOwnAddress}, {"host-c", "127.0.0.3"}, {kLongId, "127.0.0.4"}};
// Counts the verifications VerifyMaster starts.
const char* const kVerificationStarted = "ClusterElection::VerifyMaster";

bool IsListedAddressOf(const std::string& hostId, const std::string& address)
{
   auto found = kListed.find(hostId);
   return found != kListed.end() && found->second == address;
}

bool IsListedAddress(const std::string& address)
{
   for (const auto& host : kListed) {
      if (host.second == address) {
         return true;
      }
   }
   return false;
}

// Ready to read within the time; false at its end.
bool WaitReadable(int descriptor, int milliseconds)
{
   pollfd entry = {descriptor, POLLIN, 0};
   return poll(&entry, 1, milliseconds) == 1;
}

// Exactly count bytes; false when the stream ended first.
bool ReadExactly(int descriptor, uint8_t* data, size_t count)
{
   while (count > 0) {
      if (!WaitReadable(descriptor, 30000)) {
         fprintf(stderr, "fuzz: a verification connected and never asked\n");
         abort();
      }
      const ssize_t got = read(descriptor, data, count);
      if (got <= 0) {
         return false;
      }
      data += got;
      count -= static_cast<size_t>(got);
   }
   return true;
}

void WriteAll(int descriptor, const std::vector<uint8_t>& bytes)
{
   // A verifier that closed first makes the write fail: that is its answer.
   (void)send(descriptor, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

std::vector<uint8_t> Frame(int32_t length, int32_t type, const std::vector<uint8_t>& payload)
{
   std::vector<uint8_t> frame(8);
   std::memcpy(&frame[0], &length, 4);
   std::memcpy(&frame[4], &type, 4);
   frame.insert(frame.end(), payload.begin(), payload.end());
   return frame;
}

std::vector<uint8_t> Reply(bool master, int64_t electionId)
{
   std::vector<uint8_t> payload(16, 0);
   payload[0] = master ? 1 : 0;
   std::memcpy(&payload[8], &electionId, 8);
   return Frame(24, 27, payload);
}

// The rivals' agents: a listener at each listed address of another host, on
// one port, answering each verification as the host's last datagram said.
class Rivals {
public:
   Rivals()
   {
      // One free port on every rival address.
      for (int attempt = 0; attempt < 100 && listeners_.empty(); ++attempt) {
         port_ = 0;
         for (const auto& host : kListed) {
            if (host.second == kOwnAddress) {
               continue;
            }
            const int descriptor = Listen(host.second, port_);
            if (descriptor < 0) {
               CloseListeners();
               break;
            }
            listeners_[host.second] = descriptor;
         }
      }
      if (listeners_.empty()) {
         fprintf(stderr, "fuzz: no free port on the rivals' addresses\n");
         abort();
      }
   }

   int Port() const { return port_; }

   void SetAnswer(const std::string& address, uint8_t answer)
   {
      std::lock_guard<std::mutex> guard(lock_);
      answers_[address] = answer;
   }
   bool IsTrusted(const std::string& hostId)
   {
      auto found = kListed.find(hostId);
      std::lock_guard<std::mutex> guard(lock_);
      return found != kListed.end() && (answers_[found->second] & 8) != 0;
   }
   void Reset()
   {
      std::lock_guard<std::mutex> guard(lock_);
      answers_.clear();
      for (int descriptor : held_) {
         close(descriptor);
      }
      held_.clear();
      // A connect of the last input's election that came after its end.
      for (const auto& listener : listeners_) {
         while (WaitReadable(listener.second, 0)) {
            close(accept(listener.second, nullptr, nullptr));
         }
      }
   }

   // Plays the rival in the verification the election just started of the
   // claim, and in those its answers make the election start; returns once the
   // last has ended, true when it did, false when it is left waiting.
   bool Serve(ClusterElection& election, const ElectionMsgRecord& claim)
   {
      int64_t asked = claim.message.electionId;
      for (int round = 0; round < 4; ++round) {
         const int listener = listeners_.at(claim.address);
         if (!WaitReadable(listener, 30000)) {
            fprintf(stderr, "fuzz: the verification of %s never connected\n", claim.hostId.c_str());
            abort();
         }
         const int descriptor = accept(listener, nullptr, nullptr);
         if (descriptor < 0) {
            fprintf(stderr, "fuzz: accept failed: %d\n", errno);
            abort();
         }
         {
            std::lock_guard<std::mutex> guard(lock_);
            held_.push_back(descriptor);
         }
         if (!Answer(descriptor, claim.address, round == 0 ? &asked : nullptr)) {
            return false;
         }
         // Ended, or a verification of the election the rival named is on its way.
         for (int waited = 0; election.IsVerifying(claim.hostId) && !WaitReadable(listener, 0); ++waited) {
            if (waited > 300000) {
               fprintf(stderr, "fuzz: the verification of %s never ended once answered\n", claim.hostId.c_str());
               abort();
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
         }
         if (!election.IsVerifying(claim.hostId)) {
            return true;
         }
      }
      return false;
   }

private:
   static int Listen(const std::string& address, int& port)
   {
      const int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in bound = {};
      bound.sin_family = AF_INET;
      bound.sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, address.c_str(), &bound.sin_addr);
      socklen_t length = sizeof bound;
      if (descriptor < 0 || bind(descriptor, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 ||
          listen(descriptor, 16) != 0 || getsockname(descriptor, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
         if (descriptor >= 0) {
            close(descriptor);
         }
         return -1;
      }
      port = ntohs(bound.sin_port);
      return descriptor;
   }

   void CloseListeners()
   {
      for (const auto& listener : listeners_) {
         close(listener.second);
      }
      listeners_.clear();
   }

   // Reads the request (of the election asked, when known) and answers it;
   // false when the verification is left waiting.
   bool Answer(int descriptor, const std::string& address, const int64_t* asked)
   {
      uint8_t answer = 0;
      {
         std::lock_guard<std::mutex> guard(lock_);
         answer = answers_[address];
      }
      const std::string ownId = "host-b";
      std::vector<uint8_t> request(8 + 16 + ownId.size());
      // An untrusted rival's connection is closed unasked.
      if (!ReadExactly(descriptor, request.data(), request.size())) {
         if ((answer & 8) != 0) {
            fprintf(stderr, "fuzz: a trusted rival at %s was never asked\n", address.c_str());
            abort();
         }
         return true;
      }
      int32_t length = 0;
      int32_t type = 0;
      int64_t electionId = 0;
      int32_t idLength = 0;
      std::memcpy(&length, &request[0], 4);
      std::memcpy(&type, &request[4], 4);
      std::memcpy(&electionId, &request[8], 8);
      std::memcpy(&idLength, &request[16], 4);
      if ((answer & 8) == 0 || length != static_cast<int32_t>(request.size()) || type != 26 ||
          idLength != static_cast<int32_t>(ownId.size()) ||
          std::string(request.begin() + 20, request.begin() + 20 + idLength) != ownId ||
          (asked != nullptr && electionId != *asked)) {
         fprintf(stderr, "fuzz: a verification request to %s not asked as it should be\n", address.c_str());
         abort();
      }
      switch (answer & 7) {
      case 0:
         return false;
      case 1:
         WriteAll(descriptor, Reply(true, electionId));
         return true;
      case 2:
         WriteAll(descriptor, Reply(false, electionId));
         return true;
      case 3:
         WriteAll(descriptor, Reply(false, start_ + kRivalElection));
         return true;
      case 4:
         WriteAll(descriptor, Reply(true, start_ + kRivalElection));
         return true;
      case 5:
         shutdown(descriptor, SHUT_WR);
         return true;
      case 6:
         WriteAll(descriptor, Frame(16, 27, std::vector<uint8_t>(8, 1)));
         return false;
      default:
         WriteAll(descriptor, Frame(4, 27, {}));
         return true;
      }
   }

public:
   int64_t start_ = 0;

private:
   std::mutex lock_;
   std::map<std::string, int> listeners_;
   int port_ = 0;
   std::map<std::string, uint8_t> answers_;
   std::vector<int> held_;
};

// The cluster manager and host layer as the election sees them, with the
// manager's own bad-address map and its way to the election's verification.
class Services : public ElectionManager, public ElectionHostServices {
public:
   void Reset(bool connects)
   {
      std::lock_guard<std::mutex> guard(lock_);
      connects_ = connects;
      badIps_.reset(new BadIPMap(BadIPThresholds()));
   }
   void SetElection(ClusterElection* election)
   {
      std::lock_guard<std::mutex> guard(lock_);
      election_ = election;
   }

   void ElectionChange(int64_t, int32_t, const ElectionMsgRecord*) override {}
   bool IsIsolated() override { return false; }
   void ClearIsolation() override {}
   int32_t GetPeerPort() override { return rivals_.Port(); }
   bool VerifyPeer(MsgConnection* connection) override { return rivals_.IsTrusted(connection->GetPeerName()); }
   bool ConnectToMaster(const std::string& address, int32_t tcpPort, int64_t electionId, const std::string& hostId,
                        ElectionMsgRecord& master) override
   {
      // Members are connected to only at the agents' own port, whatever a
      // datagram names.
      if (!IsListedAddressOf(hostId, address) || tcpPort != rivals_.Port()) {
         fprintf(stderr, "fuzz: connected to %s:%d for %s\n", address.c_str(), tcpPort, hostId.c_str());
         abort();
      }
      master.address = address;
      master.hostId = hostId;
      master.message.electionId = electionId;
      master.message.tcpPort = tcpPort;
      std::lock_guard<std::mutex> guard(lock_);
      return connects_;
   }
   bool IsIPBad(const std::string& address, int32_t& reason) override { return Map().IsIPBad(address, reason); }
   void ClearIPUnreachable(const std::string& address) override { Map().ClearIPUnreachable(address); }
   void MarkIPUnreachable(const std::string& address) override
   {
      if (!IsListedAddress(address)) {
         fprintf(stderr, "fuzz: %s marked unreachable\n", address.c_str());
         abort();
      }
      Map().MarkIPUnreachable(address);
   }
   bool VerifyMaster(const ElectionMsgRecord& master) override { return Verify(master, false); }
   bool VerifyCandidacy(const ElectionMsgRecord& candidacy) override { return Verify(candidacy, true); }
   bool IsVerificationUnsettled(const ElectionMsgRecord& claim) override
   {
      Lattix::Ref<ClusterElection> election = GetElection();
      return election && election->IsVerificationUnsettled(claim.hostId, claim.message.electionId);
   }
   Rivals& GetRivals() { return rivals_; }
   int32_t GetLocalAccessibleDatastoreCount() override { return 1; }
   bool ConfigureFirewall(bool, uint32_t, uint32_t) override { return true; }
   void PostEvent(const ElectionReadiness::Event&) override {}
   int32_t GetInventoryAccessibleDatastoreCount() override { return 1; }
   int64_t GetConfiguredNodeGoodness() override { return 0; }

private:
   Lattix::Ref<ClusterElection> GetElection()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return election_;
   }

   // The election's own verification, as the manager asks for it. A
   // verification the claim starts is answered at once: the claim is asked
   // about again for the outcome the answer left, once.
   bool Verify(const ElectionMsgRecord& claim, bool candidacy)
   {
      if (!IsListedAddressOf(claim.hostId, claim.address)) {
         fprintf(stderr, "fuzz: %s verified at %s\n", claim.hostId.c_str(), claim.address.c_str());
         abort();
      }
      Lattix::Ref<ClusterElection> election = GetElection();
      if (!election) {
         return false;
      }
      for (int round = 0; round < 2; ++round) {
         const uint64_t started = FuzzReach_Count(kVerificationStarted);
         const bool verified = candidacy ? election->VerifyCandidacy(claim) : election->VerifyMaster(claim);
         if (FuzzReach_Count(kVerificationStarted) == started) {
            return verified;
         }
         if (!rivals_.Serve(*election, claim)) {
            return false;
         }
      }
      return false;
   }

   BadIPMap& Map()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return *badIps_;
   }

   std::mutex lock_;
   bool connects_ = false;
   std::unique_ptr<BadIPMap> badIps_{new BadIPMap(BadIPThresholds())};
   Lattix::Ref<ClusterElection> election_;
   Rivals rivals_;
};

// The election's sockets on a network it keeps: a verification still under
// way may keep the election, and so its sockets, past the input.
class HeldDatagram : public ElectionDatagram {
public:
   HeldDatagram(const std::shared_ptr<VirtualElectionNetwork>& network, const std::string& address)
      : network_(network), inner_(network->Attach(address))
   {
   }
   ~HeldDatagram() override { inner_.reset(); }

   int Create(int family, int& descriptor) override { return inner_->Create(family, descriptor); }
   int GetInterfaceIndex(int descriptor, const std::string& name, int& index) override
   {
      return inner_->GetInterfaceIndex(descriptor, name, index);
   }
   int SetPacketInterface(int descriptor, int index) override { return inner_->SetPacketInterface(descriptor, index); }
   int BindToInterface(int descriptor, const std::string& name) override
   {
      return inner_->BindToInterface(descriptor, name);
   }
   int SetReuseAddress(int descriptor) override { return inner_->SetReuseAddress(descriptor); }
   int Bind(int descriptor, const sockaddr* address, socklen_t length) override
   {
      return inner_->Bind(descriptor, address, length);
   }
   int SetNonBlocking(int descriptor) override { return inner_->SetNonBlocking(descriptor); }
   int GetSendBufferSize(int descriptor, int& size) override { return inner_->GetSendBufferSize(descriptor, size); }
   int SetSendBufferSize(int descriptor, int size) override { return inner_->SetSendBufferSize(descriptor, size); }
   int SendTo(int descriptor, const void* data, size_t length, const sockaddr* to, socklen_t toLength) override
   {
      return inner_->SendTo(descriptor, data, length, to, toLength);
   }
   int WaitReadable(int first, int second, int64_t timeoutMicros, bool& firstReadable, bool& secondReadable) override
   {
      return inner_->WaitReadable(first, second, timeoutMicros, firstReadable, secondReadable);
   }
   int ReceiveFrom(int descriptor, void* data, size_t capacity, size_t& received, sockaddr_storage& from,
                   socklen_t& fromLength) override
   {
      return inner_->ReceiveFrom(descriptor, data, capacity, received, from, fromLength);
   }
   void Close(int descriptor) override { inner_->Close(descriptor); }
   void Pause(int64_t micros) override { inner_->Pause(micros); }

private:
   const std::shared_ptr<VirtualElectionNetwork> network_;
   std::unique_ptr<ElectionDatagram> inner_;
};

struct Process {
   Process()
   {
      std::vector<Lattix::Ref<Ivex::HostInfo>> hosts;
      for (const auto& host : kListed) {
         hosts.push_back(OvoTest::MakeHostInfo(host.first, "AA:" + host.first.substr(0, 8), {host.second}));
      }
      hostList = ClusterHostList::Create(OvoTest::MakeHostList("fd-1", 3, hosts), "");
   }

   OvoTest::TestClock clock;
   Services services;
   Lattix::Ref<ClusterHostList> hostList;
};

Process& GetProcess()
{
   static Process* process = [] {
      OvoFuzz::StartApp("election-logic-fuzz");
      OvoTest::StartApiTypes();
      Ivex::Notifications::InitModule();
      // Verifications go over plain TCP; whether the rival is trusted is the input's word.
      MsgLib::Initialize(false);
      return new Process;
   }();
   return *process;
}

// This host's versions are 3: 1 newer, 2 older, 3 a newer host list and older others.
void SetVersions(ElectionMsgSource& source, uint8_t choice)
{
   for (int32_t type = 0; type < kElectionVersionCount; ++type) {
      const bool newer = (choice & 3) == 1 || ((choice & 3) == 3 && type == 0);
      const bool older = (choice & 3) == 2 || ((choice & 3) == 3 && type != 0);
      source.versions[type] = newer ? 10 : older ? 1 : 3;
   }
}

std::vector<uint8_t> Encoded(const uint8_t* fields, int64_t start)
{
   ElectionMsgSource source;
   source.build = (fields[6] & 1) != 0 ? kBuild + 1 : kBuild;
   source.tcpPort = fields[5] == 0 ? 8182 : fields[5];
   source.hostId = kHostIds[fields[1] % 5];
   source.faultDomainId = (fields[6] & 2) != 0 ? "fd-2" : "fd-1";
   source.goodness = fields[3];
   source.skarnInitialized = (fields[6] & 4) != 0;
   SetVersions(source, fields[6] >> 3);
   ElectionMsg message;
   BuildElectionMsg(message, fields[0] % 5, fields[2] == 0 ? 0 : start + fields[2] * kSecond, source);
   message.remaining = static_cast<uint32_t>(fields[4]) * 100000;
   return VirtualElectionNetwork::Bytes(message);
}

// The datagram as the nine field bytes give it.
std::vector<uint8_t> Built(const uint8_t* fields, int64_t start)
{
   ElectionMsgSource source;
   source.build = (fields[1] & 1) != 0 ? kBuild + 1 : kBuild;
   source.faultDomainId = (fields[1] & 2) != 0 ? "fd-2" : "fd-1";
   source.skarnInitialized = (fields[1] & 4) != 0;
   SetVersions(source, fields[1] >> 3);
   source.goodness = fields[6];
   source.tcpPort = fields[8];
   ElectionMsg message;
   BuildElectionMsg(message, fields[0], fields[5] == 0 ? 0 : start + fields[5] * kSecond, source);
   message.hostIdLength = static_cast<int8_t>(fields[2]);
   const std::string& base = kHostIds[fields[3] % 5];
   std::memset(message.hostId, fields[4], sizeof message.hostId);
   std::memcpy(message.hostId, base.data(), std::min(base.size(), sizeof message.hostId));
   message.remaining = static_cast<uint32_t>(fields[7]) * 100000;
   return VirtualElectionNetwork::Bytes(message);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
   OvoFuzz::CheckSeedsReach({{"a-slave-then-master-then-rival",
                              {"ElectionMessenger::ReadMsg", "ClusterElection::MasterRivalClaim",
                               "ClusterElection::VerifyMaster", "ClusterElection::SlaveStateFunc",
                               "ClusterElection::OnVerifyReply", "ElectionMessenger::CheckVersions"}},
                             {"verify-answer-5", {"ClusterElection::OnVerifyConnectionDead"}}});
   return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
   if (size < 1) {
      return 0;
   }
   Process& process = GetProcess();
   const int64_t start = process.clock.GetMonotonicTimeMicros();
   auto network = std::make_shared<VirtualElectionNetwork>(&process.clock);
   process.services.Reset((data[0] & 1) != 0);
   Rivals& rivals = process.services.GetRivals();
   rivals.Reset();
   rivals.start_ = start;
   ElectionParameters parameters;
   parameters.hostList = process.hostList;
   parameters.hostId = "host-b";
   parameters.build = kBuild;
   Lattix::Ref<ClusterElection> election(new ClusterElection(
      &process.services, &process.services, parameters,
      std::unique_ptr<ElectionDatagram>(new HeldDatagram(network, kOwnAddress))));
   process.services.SetElection(election.Get());
   if (!election->Init()) {
      fprintf(stderr, "fuzz: the election did not initialise\n");
      abort();
   }
   election->OnHostAgentCnxChange(2);
   election->ClearFlag(TcpSocketsNotSetup);
   election->OnDatastoreCountChange();

   int64_t at = start;
   size_t position = 1;
   while (position + 2 <= size) {
      at += static_cast<int64_t>(data[position]) * 100000;
      const uint8_t control = data[position + 1];
      position += 2;
      std::vector<uint8_t> datagram;
      if ((control & 4) != 0) {
         const size_t length = std::min(kElectionMsgSize, size - position);
         datagram.assign(data + position, data + position + length);
         position += length;
      } else if ((control & 8) != 0) {
         uint8_t fields[9] = {};
         std::memcpy(fields, data + position, std::min<size_t>(9, size - position));
         position += 9;
         datagram = Built(fields, start);
      } else {
         uint8_t fields[7] = {};
         std::memcpy(fields, data + position, std::min<size_t>(7, size - position));
         position += 7;
         datagram = Encoded(fields, start);
      }
      const std::string from = kSenders[control & 3];
      const uint8_t answer = control >> 4;
      network->At(at, [&rivals, from, answer, datagram](VirtualElectionNetwork& on) {
         rivals.SetAnswer(from, answer);
         on.DeliverLocked(from, kOwnAddress, datagram);
      });
   }
   election->Start();
   if (!network->RunUntil(at + 25 * kSecond)) {
      fprintf(stderr, "fuzz: the election never waited on the network again\n");
      abort();
   }
   network->Shutdown();
   election->Stop();
   process.services.SetElection(nullptr);
   rivals.Reset();
   return 0;
}
