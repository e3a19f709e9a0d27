// Feeds arbitrary datagrams from a peer to the election's reader, in every
// election state, and checks that only a well-formed message of a listed host
// is accepted.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/cluster/election/ElectionLog.h"
#include "agent/cluster/election/ElectionMessenger.h"
#include "tests/fuzz/FuzzApp.h"
#include "tests/fuzz/FuzzReach.h"
#include "tests/support/FakeElectionDatagram.h"
#include "tests/support/TestClock.h"
#include "tests/support/TestElectionOwner.h"

namespace {

using namespace Ivex::Cluster;

constexpr int64_t kBuild = 4242;
// Each of these is the address of a listed host other than host-b, so a datagram can name a
// different listed host than the one its sender address belongs to.
const char* const kPeers[] = {"198.18.0.1", "198.18.0.3", "2001:db8::1"};

ElectionHost Host(const std::string& hostId, const std::string& text)
{
   ElectionHost host;
   host.hostId = hostId;
   ElectionHostAddress address;
   address.addr = OvoTest::FakeElectionDatagram::Address(text, 0, address.addrLen);
   address.address = text;
   host.addresses.push_back(address);
   return host;
}

// The reader under test with what it is wired to: the messenger reports to owner, and the datagram
// fake is built on clock.
struct Reader {
   Reader()
   {
      owner.source.hostId = "host-b";
      owner.source.faultDomainId = "fd-1";
      owner.versions[0] = 5;
      owner.versions[1] = 5;
      auto created = std::make_unique<OvoTest::FakeElectionDatagram>(&clock);
      // The plain pointer has to be taken before the move below, which leaves created null. The
      // messenger owns the fake from then on, so datagram is usable only while messenger lives.
      datagram = created.get();
      ElectionMessenger::Parameters parameters;
      parameters.build = kBuild;
      parameters.debugLevel = 2;
      messenger.reset(new ElectionMessenger(&owner, std::move(created), parameters));
      ElectionNetwork network;
      network.hostId = "host-b";
      network.faultDomainId = "fd-1";
      network.bindToZuknic = "vnic0";
      network.hosts = {Host("host-a", kPeers[0]), Host("host-b", "198.18.0.2"), Host("host-c", kPeers[2]),
                       Host(std::string(100, 'L'), kPeers[1])};
      if (!messenger->SetupSockets(network)) {
         abort();
      }
   }

   // Members are destroyed in reverse order, so the messenger goes before the owner and clock
   // whose addresses were handed out.
   OvoTest::TestClock clock;
   OvoTest::TestElectionOwner owner;
   OvoTest::FakeElectionDatagram* datagram = nullptr;
   std::unique_ptr<ElectionMessenger> messenger;
};

// Built on the first input and never deleted. One Reader serves the whole run, so each input must
// first clear what the previous one left in the owner and the fake.
Reader& GetReader()
{
   static Reader* reader = [] {
      OvoFuzz::StartApp("election-fuzz");
      return new Reader;
   }();
   return *reader;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
   OvoFuzz::CheckReach({"ElectionMessenger::ReadMsg"});
   return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
   if (size < 1) {
      return 0;
   }
   Reader& reader = GetReader();
   // The first byte picks the election state, the sender and whether it is blacklisted.
   reader.owner.state = data[0] % 7;
   // The bit fields overlap. For 0x8A (138), the state is 138 % 7 = 5, the peer is 17 % 3 = 2, the
   // IPv6 one, and bit 7 blacklists it with value 4 & 3 = 0; the map entry exists even then.
   const char* peer = kPeers[(data[0] >> 3) % 3];
   reader.owner.badIps.clear();
   if ((data[0] & 0x80) != 0) {
      reader.owner.badIps[peer] = (data[0] >> 5) & 3;
   }
   reader.owner.newer.clear();
   reader.datagram->TakeSent();
   // A one-byte input delivers an empty datagram.
   reader.datagram->Deliver(std::vector<uint8_t>(data + 1, data + size), peer);
   // Past the throttle's interval, so the drop lines are formatted too.
   reader.clock.Advance(61 * 1000000LL);

   ElectionMsgRecord record;
   bool accepted = reader.messenger->ReadMsg(record, reader.clock.GetMonotonicTimeMicros() + 1000000);
   if (accepted) {
      bool listed = record.hostId == "host-a" || record.hostId == "host-b" || record.hostId == "host-c" ||
                    record.hostId == std::string(100, 'L');
      // The size check above keeps size - 1 from wrapping. Only a datagram that is too short fails
      // here; a longer one may be accepted.
      if (size - 1 < kElectionMsgSize || !listed || record.message.type == HostListVersionMsg ||
          record.message.build != kBuild || record.message.hostIdLength < 0 ||
          record.message.hostIdLength > kElectionIdMaxLength || record.address != peer) {
         abort();
      }
   }
   // Checked for rejected datagrams too: whatever was sent in response must be one full-size
   // message, addressed to the sender.
   for (const auto& answer : reader.datagram->TakeSent()) {
      if (answer.bytes.size() != kElectionMsgSize || answer.to != peer) {
         abort();
      }
   }
   return 0;
}
