// Runs this host's election (host-b) on the election's in-memory network
// against scripted datagrams: its state functions, the master verification
// of a rival master and the bad-address map behind the datagram reader. The
// hosts' addresses are multicast ones, so the verification's real connect
// fails at once and sends nothing.
//
// The first byte's bit 0 lets a master confirm its claim and the connect to it
// succeed. (The host is always ready and eligible: an election that is not
// waits on the clock, not on the network, and the simulation's clock moves only
// while every host waits on the network.) Then come datagrams, each a byte of
// delay (100 ms steps), a byte whose bits 0-1 pick the sender's address and bit
// 2 says raw, and then either the raw datagram (312 bytes, or what is left) or
// seven bytes the target encodes: type, host id (0 host-a, 1 host-c, 2 host-b,
// 3 unlisted, 4 a listed 100-byte id), election id (seconds), goodness,
// remaining time (100 ms steps), TCP port (0: 8182), and flags (bit 0 another
// build, bit 1 another fault domain, bit 2 the VM control channel up, bit 3
// newer versions). The election runs 25 s past the last datagram.
//
// Never connected to, marked unreachable or verified as master: an address
// that is not a listed address of the host named; never connected to at a port
// other than the agents' own.
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agent/cluster/BadIPMap.h"
#include "agent/cluster/ClusterHostList.h"
#include "agent/cluster/election/ClusterElection.h"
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
const char* const kOwnAddress = "224.0.0.2";
const char* const kSenders[] = {"224.0.0.1", "224.0.0.3", "224.0.0.9", "224.0.0.4"};
const std::string kLongId(100, 'L');
const std::string kHostIds[] = {"host-a", "host-c", "host-b", "host-z", kLongId};
// The listed hosts and their one address each.
const std::map<std::string, std::string> kListed = {
   {"host-a", "224.0.0.1"}, {"host-b", kOwnAddress}, {"host-c", "224.0.0.3"}, {kLongId, "224.0.0.4"}};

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
   bool ConnectToMaster(const std::string& address, int32_t tcpPort, int64_t electionId, const std::string& hostId,
                        ElectionMsgRecord& master) override
   {
      // Members are connected to only at the agents' own port, whatever a
      // datagram names.
      if (!IsListedAddressOf(hostId, address) || tcpPort != 8182) {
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
         abort();
      }
      Map().MarkIPUnreachable(address);
   }
   bool VerifyMaster(const ElectionMsgRecord& master) override
   {
      if (!IsListedAddressOf(master.hostId, master.address)) {
         abort();
      }
      Lattix::Ref<ClusterElection> election;
      bool answers = false;
      {
         std::lock_guard<std::mutex> guard(lock_);
         election = election_;
         answers = connects_;
      }
      // The election's own verification runs either way; a master that takes
      // this host's connection would also have confirmed its claim.
      const bool verified = election && election->VerifyMaster(master);
      return verified || answers;
   }
   int32_t GetLocalAccessibleDatastoreCount() override { return 1; }
   bool ConfigureFirewall(bool, uint32_t, uint32_t) override { return true; }
   void PostEvent(const ElectionReadiness::Event&) override {}
   int32_t GetInventoryAccessibleDatastoreCount() override { return 1; }
   int64_t GetConfiguredNodeGoodness() override { return 0; }

private:
   BadIPMap& Map()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return *badIps_;
   }

   std::mutex lock_;
   bool connects_ = false;
   std::unique_ptr<BadIPMap> badIps_{new BadIPMap(BadIPThresholds())};
   Lattix::Ref<ClusterElection> election_;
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
      return new Process;
   }();
   return *process;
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
   for (int64_t& version : source.versions) {
      version = (fields[6] & 8) != 0 ? 10 : 3;
   }
   ElectionMsg message;
   BuildElectionMsg(message, fields[0] % 5, fields[2] == 0 ? 0 : start + fields[2] * kSecond, source);
   message.remaining = static_cast<uint32_t>(fields[4]) * 100000;
   return VirtualElectionNetwork::Bytes(message);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
   OvoFuzz::CheckReach({"ElectionMessenger::ReadMsg", "ClusterElection::MasterRivalClaim",
                        "ClusterElection::VerifyMaster", "ClusterElection::SlaveStateFunc"});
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
   ElectionParameters parameters;
   parameters.hostList = process.hostList;
   parameters.hostId = "host-b";
   parameters.build = kBuild;
   Lattix::Ref<ClusterElection> election(new ClusterElection(
      &process.services, &process.services, parameters,
      std::unique_ptr<ElectionDatagram>(new HeldDatagram(network, kOwnAddress))));
   process.services.SetElection(election.Get());
   if (!election->Init()) {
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
      } else {
         uint8_t fields[7] = {};
         std::memcpy(fields, data + position, std::min<size_t>(7, size - position));
         position += 7;
         datagram = Encoded(fields, start);
      }
      const std::string from = kSenders[control & 3];
      network->At(at, [from, datagram](VirtualElectionNetwork& on) { on.DeliverLocked(from, kOwnAddress, datagram); });
   }
   election->Start();
   if (!network->RunUntil(at + 25 * kSecond)) {
      abort();
   }
   network->Shutdown();
   election->Stop();
   process.services.SetElection(nullptr);
   return 0;
}
