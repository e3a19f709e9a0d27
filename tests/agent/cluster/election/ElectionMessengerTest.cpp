/*
 * Drives an ElectionMessenger over a fake datagram layer and a test clock, so that sockets,
 * failures and waits are simulated in one thread. The fixture builds the messenger from an owner,
 * which supplies identity, versions and state and records callbacks, and from the fake, which
 * queues incoming datagrams and collects outgoing ones. A test usually calls SetupSockets with a
 * network description, puts encoded peer messages into the fake, reads them through the messenger,
 * then checks the returned record, the log text, the owner's callbacks and what was sent. Sockets
 * must be set up before a read or a send, and time moves on when a wait runs out, a bind is
 * retried or a test advances the clock.
 */
#include "agent/cluster/election/ElectionMessenger.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/cluster/election/ElectionLog.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/FakeElectionDatagram.h"
#include "tests/support/TestClock.h"
#include "tests/support/TestElectionOwner.h"

namespace {

using namespace Ivex::Cluster;
using OvoTest::FakeElectionDatagram;
using OvoTest::TestElectionOwner;

// Goes both into the messenger's parameters and into the messages of PeerMessage. The two must
// agree, because the reader drops a message of another build, as the row with 4243 against 4242
// shows.
constexpr int64_t kBuild = 4242;
// The clock, the deadlines and the pauses here count in microseconds.
constexpr int64_t kSecond = 1000000;

// Builds a host entry from address texts. Address fills in addrLen through its last argument, so
// the socket address and its length stay a pair, and the text is kept next to them. The order of
// the list is preserved.
ElectionHost Host(const std::string& hostId, const std::vector<std::string>& addresses,
                  const std::vector<std::string>& zukNics = {})
{
   ElectionHost host;
   host.hostId = hostId;
   for (const auto& text : addresses) {
      ElectionHostAddress address;
      address.addr = FakeElectionDatagram::Address(text, 0, address.addrLen);
      address.address = text;
      host.addresses.push_back(address);
   }
   host.zukNics = zukNics;
   return host;
}

// One hundred bytes is the longest host id the reader accepts: the reader test takes this one and
// refuses a length of 101.
const std::string kLongHostId(100, 'L');

// Four hosts with this host second, which leaves three peers, all IPv4. Tests rely on that shape:
// one SendToAll makes three sends, hosts[1] is this host's own entry, and no IPv6 socket is needed
// until a test adds an IPv6 address. The fault domain must match the one in PeerMessage, or the
// reader drops the messages.
ElectionNetwork DefaultNetwork()
{
   ElectionNetwork network;
   network.hostId = "host-b";
   network.faultDomainId = "fd-1";
   network.hosts = {Host("host-a", {"198.18.0.1"}), Host("host-b", {"198.18.0.2"}), Host("host-c", {"198.18.0.3"}),
                    Host(kLongHostId, {"198.18.0.4"})};
   return network;
}

// A peer's message as this build sends it.
ElectionMsg PeerMessage(const std::string& hostId = "host-a", int32_t type = StartupMsg)
{
   ElectionMsgSource source;
   source.build = kBuild;
   source.tcpPort = 8182;
   source.hostId = hostId;
   source.faultDomainId = "fd-1";
   ElectionMsg message;
   BuildElectionMsg(message, type, 0, source);
   return message;
}

// Gives the 312-byte wire form as a vector, so that a test can shorten or lengthen it before
// delivery.
std::vector<uint8_t> Bytes(const ElectionMsg& message)
{
   uint8_t bytes[kElectionMsgSize];
   EncodeElectionMsg(message, bytes);
   return std::vector<uint8_t>(bytes, bytes + sizeof(bytes));
}

// Copies a fixed kElectionMsgSize bytes without looking at the vector's length, so the caller must
// pass at least that many.
ElectionMsg Decode(const std::vector<uint8_t>& bytes)
{
   uint8_t buffer[kElectionMsgSize];
   std::memcpy(buffer, bytes.data(), sizeof(buffer));
   return DecodeElectionMsg(buffer);
}

// Searches on from one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa". The piece must not be empty, as an empty one matches at every position.
size_t CountOf(const std::string& text, const std::string& piece)
{
   size_t count = 0;
   for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
      ++count;
   }
   return count;
}

// Members are destroyed in reverse order of declaration, so the messenger goes first and the clock
// and owner it works with outlive it. Keep it declared last.
class ElectionMessengerTest : public ::testing::Test {
protected:
   ElectionMessengerTest()
   {
      OvoTest::CommonTestApp::Get();
      owner.source.hostId = "host-b";
      owner.source.faultDomainId = "fd-1";
      owner.source.tcpPort = 8182;
      owner.source.goodness = 2;
      NewMessenger(0);
   }

   // Replaces the messenger and its fake together. Sequence numbers and throttles then start
   // afresh, while the owner and the clock carry on with whatever the test has set. Sockets must
   // be set up again afterwards, and failures queued in the old fake are gone.
   void NewMessenger(uint32_t debugLevel)
   {
      auto datagram = std::make_unique<FakeElectionDatagram>(&clock);
      // Taken before the move, which leaves the unique_ptr null. The messenger owns the fake, so
      // this pointer holds only until the next NewMessenger.
      fake = datagram.get();
      ElectionMessenger::Parameters parameters;
      parameters.udpPort = 8182;
      parameters.debugLevel = debugLevel;
      parameters.build = kBuild;
      messenger.reset(new ElectionMessenger(&owner, std::move(datagram), parameters));
   }

   // One read of at most a second.
   bool Read(ElectionMsgRecord& record)
   {
      // The second is one of the test clock. A read that finds nothing moves that clock to the
      // deadline, so a failed Read costs a second in any sum of times; a successful one doesn't
      // run to the deadline.
      return messenger->ReadMsg(record, clock.GetMonotonicTimeMicros() + kSecond);
   }

   OvoTest::TestClock clock;
   OvoTest::RaisedLogLevel level{GetElectionLogger(), Lattix::Service::LOG_TRIVIA};
   TestElectionOwner owner;
   FakeElectionDatagram* fake = nullptr;
   std::unique_ptr<ElectionMessenger> messenger;
};

TEST_F(ElectionMessengerTest, ReaderAcceptsOrDropsEachDatagramWithItsLine)
{
   enum Shape { WHOLE, SHORT, LONG };
   struct Case {
      const char* name;
      ElectionMsg message;
      Shape shape;
      // Address to reason code, as the owner reports it. The rows tie 1 to "Not Reachable" and 0
      // to "Invalid Credentials"; 7 stands for a code without a text of its own.
      std::map<std::string, int32_t> badIps;
      bool accepted;
      const char* line;
   };
   // Changes the length field alone and leaves the id text as it was, so nothing but the length
   // can cause the drop.
   auto withHostIdLength = [](int32_t length) {
      ElectionMsg message = PeerMessage();
      message.hostIdLength = length;
      return message;
   };
   auto withBuild = [](int64_t build) {
      ElectionMsg message = PeerMessage();
      message.build = build;
      return message;
   };
   ElectionMsg otherDomain = PeerMessage();
   SetElectionMsgFaultDomainId(otherDomain, "fd-2");
   ElectionMsg otherType = PeerMessage();
   // Type 9 is still accepted: the reader hands an unknown type on, so code that uses the record
   // has to cope with one.
   otherType.type = 9;
   // The control-byte row passes an explicit length of 10 because the id has a zero byte inside,
   // at which a plain literal would end. Its line shows that the log escapes control bytes and the
   // backslash itself as \x and two hex digits, so a peer's id can't break up a log line or
   // imitate an escape.
   const Case cases[] = {
      {"valid", PeerMessage(), WHOLE, {}, true, "Packet from 198.18.0.1"},
      {"311 bytes", PeerMessage(), SHORT, {}, false, "Bad msg length (311 != 312) from 198.18.0.1"},
      {"313 bytes, first 312 read", PeerMessage(), LONG, {}, true, "Packet from 198.18.0.1"},
      {"host id of 100 bytes", PeerMessage(kLongHostId), WHOLE, {}, true, "Packet from 198.18.0.1"},
      {"host id length 101", withHostIdLength(101), WHOLE, {}, false, "Bad hostid length 101 from 198.18.0.1"},
      {"host id length -1", withHostIdLength(-1), WHOLE, {}, false, "Bad hostid length -1 from 198.18.0.1"},
      {"host id length most negative", withHostIdLength(INT32_MIN), WHOLE, {}, false,
       "Bad hostid length -2147483648 from 198.18.0.1"},
      {"other build", withBuild(kBuild + 1), WHOLE, {}, false,
       "Build mismatch (4243 != 4242) from host 198.18.0.1 - dropping message"},
      {"other fault domain", otherDomain, WHOLE, {}, false,
       "ReadMsg: Wrong fault domain ID: fd-2 != fd-1 from 198.18.0.1"},
      {"bad ip, unreachable", PeerMessage(), WHOLE, {{"198.18.0.1", 1}}, false,
       "ReadMsg: Received message from bad ip 198.18.0.1(Reason = Not Reachable)- dropping"},
      {"bad ip, credentials", PeerMessage(), WHOLE, {{"198.18.0.1", 0}}, false,
       "ReadMsg: Received message from bad ip 198.18.0.1(Reason = Invalid Credentials)- dropping"},
      {"bad ip, other reason", PeerMessage(), WHOLE, {{"198.18.0.1", 7}}, false,
       "ReadMsg: Received message from bad ip 198.18.0.1(Reason = UNKNOWN)- dropping"},
      {"unlisted host", PeerMessage("host-z"), WHOLE, {}, false, "Host host-z @ 198.18.0.1 isn't in the host list"},
      {"unlisted host with control bytes", PeerMessage(std::string("host-\r\0\x7f\\z", 10)), WHOLE, {}, false,
       "Host host-\\x0d\\x00\\x7f\\x5cz @ 198.18.0.1 isn't in the host list"},
      // The agent never sends to itself.
      {"this host's id", PeerMessage("host-b"), WHOLE, {}, false,
       "ReadMsg: Message from 198.18.0.1 names this host host-b - dropping"},
      {"type outside 0 to 4", otherType, WHOLE, {}, true, "Packet from 198.18.0.1"},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      owner.errorLogEntries.clear();
      owner.badIps = c.badIps;
      // The same messenger serves all rows; setting up again closes the sockets of the row before.
      ASSERT_TRUE(messenger->SetupSockets(DefaultNetwork()));
      std::vector<uint8_t> bytes = Bytes(c.message);
      if (c.shape == SHORT) {
         bytes.pop_back();
      } else if (c.shape == LONG) {
         // The reader takes in 312 bytes and the surplus one is cut off, so its value has no
         // effect on the result.
         bytes.push_back(0x5A);
      }
      // Starts after the set-up, so the lines SetupSockets writes can't satisfy the search below.
      OvoTest::CapturedLog log;
      fake->Deliver(bytes, "198.18.0.1");
      ElectionMsgRecord record;
      // Kept in a variable because a drop is checked against it: the reader must go on waiting for
      // another datagram until exactly this time instead of returning early.
      int64_t deadline = clock.GetMonotonicTimeMicros() + kSecond;
      bool accepted = messenger->ReadMsg(record, deadline);
      EXPECT_EQ(accepted, c.accepted);
      EXPECT_NE(log.Text().find(c.line), std::string::npos) << log.Text();
      if (accepted) {
         EXPECT_EQ(record.address, "198.18.0.1");
         EXPECT_EQ(record.hostId, std::string(c.message.hostId));
         EXPECT_EQ(record.message.type, c.message.type);
      } else {
         // A dropped datagram leaves the reader waiting out its deadline.
         EXPECT_EQ(clock.GetMonotonicTimeMicros(), deadline);
      }
   }
}

// Time is counted here from the first burst, at second 0. Both addresses send 12 bad datagrams
// then; each gets 5 lines and has 7 held back, and the failed read ends at second 1. The checks at
// seconds 30 and 61 fall on either side of the minute that must pass since the last line.
TEST_F(ElectionMessengerTest, DropLinesPassFivePerBurstThenOnePerMinutePerAddress)
{
   ASSERT_TRUE(messenger->SetupSockets(DefaultNetwork()));
   std::vector<uint8_t> shortBytes = Bytes(PeerMessage());
   shortBytes.pop_back();
   OvoTest::CapturedLog log;
   for (int i = 0; i < 12; ++i) {
      fake->Deliver(shortBytes, "198.18.0.1");
      fake->Deliver(shortBytes, "198.18.0.3");
   }
   ElectionMsgRecord record;
   // A single read drains all 24 datagrams, since a drop doesn't end it. They are all handled at
   // second 0, before the wait moves the clock to second 1.
   EXPECT_FALSE(Read(record));
   EXPECT_EQ(CountOf(log.Text(), "Bad msg length (311 != 312) from 198.18.0.1"), 5u);
   EXPECT_EQ(CountOf(log.Text(), "Bad msg length (311 != 312) from 198.18.0.3"), 5u);

   // Within the minute since the last line: still quiet.
   clock.Advance(29 * kSecond);
   fake->Deliver(shortBytes, "198.18.0.1");
   EXPECT_FALSE(Read(record));
   EXPECT_EQ(CountOf(log.Text(), "Bad msg length (311 != 312) from 198.18.0.1"), 5u);

   // A minute after the last line one passes, telling what it stands for.
   clock.Advance(30 * kSecond);
   fake->Deliver(shortBytes, "198.18.0.1");
   EXPECT_FALSE(Read(record));
   // Nine is the 7 held back from the burst, the one at second 30 and the one now being logged.
   EXPECT_NE(log.Text().find("[9 times] Bad msg length (311 != 312) from 198.18.0.1"), std::string::npos)
      << log.Text();
   EXPECT_EQ(CountOf(log.Text(), "Bad msg length (311 != 312) from 198.18.0.3"), 5u);
}

// The answer goes to the datagram's source, which anyone can forge: a listed
// address gets one a message period however many datagrams it sends, and all
// other sources (unlisted hosts, a member's id from another address) share one.
TEST_F(ElectionMessengerTest, OlderPeersGetOneHostListVersionAPeriodPerListedAddress)
{
   // At a time given in seconds from the start of the case, each source sends the given number of
   // copies, all with the same host id.
   struct Burst {
      double at;
      const char* hostId;
      std::vector<std::string> sources;
      int copies;
   };
   struct Case {
      const char* name;
      std::vector<Burst> bursts;
      // (seconds, address) of each answer.
      std::vector<std::pair<double, std::string>> answers;
   };
   // None of these fifty addresses is in DefaultNetwork, so they all draw on the shared allowance.
   std::vector<std::string> strangers;
   for (int i = 1; i <= 50; ++i) {
      strangers.push_back("198.19.0." + std::to_string(i));
   }
   // In the first row the three datagrams at 0 get one answer, the one at 0.5 gets none as the
   // period of one second still runs, and the two at 1 get one again. In the third, 20 copies from
   // 50 sources make 1000 datagrams and a single answer, which goes to the source delivered first.
   const Case cases[] = {
      {"a listed address, three at once and again a period on",
       {{0, "host-a", {"198.18.0.1"}, 3}, {0.5, "host-a", {"198.18.0.1"}, 1}, {1, "host-a", {"198.18.0.1"}, 2}},
       {{0, "198.18.0.1"}, {1, "198.18.0.1"}}},
      {"two listed addresses each have their own",
       {{0, "host-a", {"198.18.0.1"}, 2}, {0, "host-c", {"198.18.0.3"}, 2}},
       {{0, "198.18.0.1"}, {0, "198.18.0.3"}}},
      {"fifty forged sources in an unlisted name share one answer", {{0, "host-z", strangers, 20}},
       {{0, "198.19.0.1"}}},
      {"a member's name from another address shares it too, and the member keeps its own",
       {{0, "host-a", {"198.19.0.7", "198.19.0.8"}, 5}, {0, "host-a", {"198.18.0.1"}, 1}},
       {{0, "198.19.0.7"}, {0, "198.18.0.1"}}},
   };
   owner.versions[0] = 10;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // A fresh messenger per row, so that an allowance used up by one row can't silence the next.
      NewMessenger(0);
      ASSERT_TRUE(messenger->SetupSockets(DefaultNetwork()));
      const int64_t start = clock.GetMonotonicTimeMicros();
      std::vector<std::pair<double, std::string>> answers;
      for (const Burst& burst : c.bursts) {
         const int64_t due = start + static_cast<int64_t>(burst.at * kSecond);
         // The read that ends a burst moves the clock by a microsecond, so a second burst also due
         // at 0 is already slightly late. Without this test the clock would be advanced by a
         // negative amount.
         if (due > clock.GetMonotonicTimeMicros()) {
            clock.Advance(due - clock.GetMonotonicTimeMicros());
         }
         ElectionMsg older = PeerMessage(burst.hostId);
         older.versions[0] = 5;
         for (int copy = 0; copy < burst.copies; ++copy) {
            for (const std::string& source : burst.sources) {
               // Port 40000 differs from the messenger's own 8182, which shows that an answer goes
               // to the port the datagram came from and not to the election port.
               fake->Deliver(Bytes(older), source, 40000);
            }
         }
         ElectionMsgRecord record;
         // Reads until the burst is drained, without letting the clock run.
         while (messenger->ReadMsg(record, clock.GetMonotonicTimeMicros() + 1)) {
         }
         // Taken after every burst, because an answer is recorded under the time of the burst that
         // caused it.
         for (const auto& answer : fake->TakeSent()) {
            answers.emplace_back(burst.at, answer.to);
            EXPECT_EQ(answer.port, 40000);
            ASSERT_EQ(answer.bytes.size(), kElectionMsgSize);
            ElectionMsg message = Decode(answer.bytes);
            EXPECT_EQ(message.type, HostListVersionMsg);
            EXPECT_EQ(message.electionId, 0);
            EXPECT_EQ(message.build, kBuild);
            EXPECT_EQ(message.versions[0], 10);
            EXPECT_STREQ(message.hostId, "host-b");
            EXPECT_STREQ(message.faultDomainId, "fd-1");
         }
      }
      EXPECT_EQ(c.answers, answers);
      clock.Advance(10 * kSecond);
   }
   EXPECT_TRUE(owner.newer.empty());
}

// The same older version in a StartupMsg would draw an answer. A HostListVersionMsg is itself such
// an answer, so replying to it could keep two hosts answering each other. It doesn't reach the
// caller either: the read runs out as if nothing had come.
TEST_F(ElectionMessengerTest, HostListVersionMsgIsConsumedAndNeverAnswered)
{
   owner.versions[0] = 10;
   ASSERT_TRUE(messenger->SetupSockets(DefaultNetwork()));
   ElectionMsg versionMessage = PeerMessage("host-a", HostListVersionMsg);
   versionMessage.versions[0] = 5;
   fake->Deliver(Bytes(versionMessage), "198.18.0.1");
   ElectionMsgRecord record;
   EXPECT_FALSE(Read(record));
   EXPECT_TRUE(fake->TakeSent().empty());

   // A newer one still reaches the version callback, and is consumed too.
   versionMessage.versions[0] = 11;
   fake->Deliver(Bytes(versionMessage), "198.18.0.1");
   EXPECT_FALSE(Read(record));
   ASSERT_EQ(owner.newer.size(), 1u);
   EXPECT_EQ(owner.newer[0].version, 11);
   EXPECT_TRUE(fake->TakeSent().empty());
}

// The message carries version 20 against this host's 10. A pending 19 doesn't cover it, so all
// three messages call back; a pending 20 or 25 does, so none do. Callbacks aren't throttled,
// unlike answers, so the owner must cope with repeats.
TEST_F(ElectionMessengerTest, NewerPeerCallsBackPerMessageUnlessPendingCoversIt)
{
   struct Case {
      const char* name;
      bool versionsPending;
      int64_t pending;
      size_t calls;
   };
   const Case cases[] = {
      {"nothing pending", false, 0, 3},
      {"pending older", true, 19, 3},
      {"pending equal", true, 20, 0},
      {"pending newer", true, 25, 0},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      owner.versions[0] = 10;
      owner.versionsPending = c.versionsPending;
      owner.pendingVersions[0] = c.pending;
      owner.newer.clear();
      ASSERT_TRUE(messenger->SetupSockets(DefaultNetwork()));
      ElectionMsg newer = PeerMessage("host-c");
      newer.versions[0] = 20;
      // Differs from the 8182 of PeerMessage and of this host, so the check on the callback proves
      // that the port is read from the message.
      newer.tcpPort = 9123;
      for (int i = 0; i < 3; ++i) {
         fake->Deliver(Bytes(newer), "198.18.0.3");
      }
      ElectionMsgRecord record;
      while (Read(record)) {
      }
      ASSERT_EQ(owner.newer.size(), c.calls);
      for (const auto& call : owner.newer) {
         EXPECT_EQ(call.type, 0);
         EXPECT_EQ(call.version, 20);
         EXPECT_EQ(call.hostId, "host-c");
         EXPECT_EQ(call.address, "198.18.0.3");
         EXPECT_EQ(call.tcpPort, 9123);
      }
      EXPECT_TRUE(fake->TakeSent().empty());
   }
}

// A newer record is fetched from the address the message came from: only a
// message from one of the named host's own addresses leads to a fetch, and
// one in this host's name to nothing at all.
TEST_F(ElectionMessengerTest, NewerVersionIsFetchedOnlyFromTheNamedHostsOwnAddress)
{
   // Accepted and fetched are separate outcomes: a message from an address that isn't the named
   // host's is still returned to the caller, and only the version callback is left out.
   struct Case {
      const char* name;
      std::string hostId;
      std::string from;
      bool accepted;
      bool fetched;
      const char* line;
   };
   const Case cases[] = {
      {"its own address", "host-c", "198.18.0.3", true, true, "Packet from 198.18.0.3"},
      {"its second address, IPv6", "host-d", "2001:db8::4", true, true, "Packet from 2001:db8::4"},
      {"its IPv4 address in IPv6 form", "host-c", "::ffff:198.18.0.3", true, true, "Packet from ::ffff:198.18.0.3"},
      {"another member's address", "host-c", "198.18.0.1", true, false,
       "CheckVersion: Version[0] of host host-c came from 198.18.0.1, not one of its addresses - not fetched"},
      {"an address outside the list", "host-c", "203.0.113.9", true, false,
       "CheckVersion: Version[0] of host host-c came from 203.0.113.9, not one of its addresses - not fetched"},
      {"this host's id from this host's address", "host-b", "198.18.0.2", false, false,
       "ReadMsg: Message from 198.18.0.2 names this host host-b - dropping"},
   };
   ElectionNetwork network = DefaultNetwork();
   network.hosts.push_back(Host("host-d", {"2001:db8::4", "198.18.0.5"}));
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      owner.state = ELECTION_MASTER;
      owner.versions[0] = 10;
      owner.newer.clear();
      owner.errorLogEntries.clear();
      ASSERT_TRUE(messenger->SetupSockets(network));
      ElectionMsg newer = PeerMessage(c.hostId, AmMasterMsg);
      newer.versions[0] = 20;
      OvoTest::CapturedLog log;
      fake->Deliver(Bytes(newer), c.from);
      ElectionMsgRecord record;
      EXPECT_EQ(c.accepted, Read(record));
      EXPECT_NE(log.Text().find(c.line), std::string::npos) << log.Text();
      ASSERT_EQ(c.fetched ? 1u : 0u, owner.newer.size());
      if (c.fetched) {
         EXPECT_EQ(owner.newer[0].hostId, c.hostId);
         EXPECT_EQ(owner.newer[0].address, c.from);
      }
      EXPECT_TRUE(fake->TakeSent().empty());
   }
}

// The message has one version that is newer and one that is older than this host's. As slave or
// master that gives one callback, for type 1, and one answer; in the other five states neither
// happens, although the message itself is accepted.
TEST_F(ElectionMessengerTest, OnlySlaveAndMasterCompareEveryVersion)
{
   struct Case {
      int32_t state;
      bool allVersions;
   };
   const Case cases[] = {
      {ELECTION_UNINITIALIZED, false}, {ELECTION_STARTUP, false}, {ELECTION_CHOSE_MASTER, false},
      {ELECTION_SLAVE_CONNECTING, false}, {ELECTION_CANDIDATE, false}, {ELECTION_SLAVE, true},
      {ELECTION_MASTER, true},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.state);
      owner.state = c.state;
      owner.versions[2] = 7;
      owner.newer.clear();
      ASSERT_TRUE(messenger->SetupSockets(DefaultNetwork()));
      ElectionMsg message = PeerMessage();
      message.versions[1] = 3;  // newer configuration
      message.versions[2] = 6;  // older metadata
      fake->Deliver(Bytes(message), "198.18.0.1");
      ElectionMsgRecord record;
      EXPECT_TRUE(Read(record));
      EXPECT_EQ(owner.newer.size(), c.allVersions ? 1u : 0u);
      if (c.allVersions) {
         EXPECT_EQ(owner.newer[0].type, 1);
      }
      EXPECT_EQ(fake->TakeSent().size(), c.allVersions ? 1u : 0u);
   }
}

// The three IPv4 peers of DefaultNetwork and both addresses of host-d make 5 destinations. Each is
// sent to over the 3 sockets of its family, which makes 15 datagrams.
TEST_F(ElectionMessengerTest, SendsEachPeerOneMessagePerSocketOfItsFamily)
{
   ElectionNetwork network = DefaultNetwork();
   network.hosts.push_back(Host("host-d", {"2001:db8::4", "198.18.0.5"}));
   // The empty name between the commas is skipped, so two interfaces remain. With the receiving
   // socket that gives three sockets per family.
   network.bindToZuknic = "vnic0,,vnic1";
   OvoTest::CapturedLog log;
   ASSERT_TRUE(messenger->SetupSockets(network));
   ASSERT_EQ(messenger->GetIpv4Sockets().size(), 3u);
   ASSERT_EQ(messenger->GetIpv6Sockets().size(), 3u);
   // Index 0 is the receiving socket, the one bound to the port; the interface sockets follow in
   // the order of the names and aren't bound to a port.
   EXPECT_TRUE(fake->open.at(messenger->GetIpv4Sockets()[0]).bound);
   EXPECT_EQ(fake->open.at(messenger->GetIpv4Sockets()[0]).boundPort, 8182);
   EXPECT_EQ(fake->open.at(messenger->GetIpv4Sockets()[1]).interfaceName, "vnic0");
   EXPECT_EQ(fake->open.at(messenger->GetIpv4Sockets()[2]).interfaceName, "vnic1");
   EXPECT_FALSE(fake->open.at(messenger->GetIpv4Sockets()[1]).bound);
   EXPECT_EQ(fake->open.at(messenger->GetIpv6Sockets()[2]).interfaceIndex, 3);
   for (const auto& entry : fake->open) {
      EXPECT_TRUE(entry.second.nonBlocking);
      // The fake reports twice the size asked for, as Linux does for SO_SNDBUF.
      EXPECT_EQ(entry.second.sendBufferSize, 2 * 65536);
   }
   EXPECT_NE(log.Text().find("Skipping localhost 198.18.0.2 host-b"), std::string::npos);
   EXPECT_NE(log.Text().find("Using user provided advanced config zuknics for binding. vnic0,,vnic1"),
             std::string::npos);

   ElectionMsgRecord record;
   messenger->BuildMessage(record.message, StartupMsg, 0);
   messenger->SendToAll(record);
   std::vector<FakeElectionDatagram::Sent> sent = fake->TakeSent();
   std::map<std::string, std::vector<FakeElectionDatagram::Sent>> byDestination;
   for (const auto& one : sent) {
      // The vector keeps the order of sending, so the message at index i can be matched with
      // socket i of the family below.
      byDestination[one.to].push_back(one);
      EXPECT_EQ(one.port, 8182);
   }
   ASSERT_EQ(messenger->GetSendToList().size(), 5u);
   ASSERT_EQ(byDestination.size(), 5u);
   std::vector<int64_t> sequences;
   for (const auto& destination : byDestination) {
      SCOPED_TRACE(destination.first);
      ASSERT_EQ(destination.second.size(), 3u);
      bool ipv6 = destination.first.find(':') != std::string::npos;
      const std::vector<int>& family = ipv6 ? messenger->GetIpv6Sockets() : messenger->GetIpv4Sockets();
      for (size_t i = 0; i < 3; ++i) {
         EXPECT_EQ(destination.second[i].descriptor, family[i]);
         // Copies of a message over several sockets share a sequence number, which is taken per
         // destination and not per datagram.
         EXPECT_EQ(Decode(destination.second[i].bytes).sequence, Decode(destination.second[0].bytes).sequence);
      }
      sequences.push_back(Decode(destination.second[0].bytes).sequence);
      EXPECT_EQ(Decode(destination.second[0].bytes).build, kBuild);
   }
   // The map is ordered by address text and not by sending order, so the numbers are sorted before
   // they are compared.
   std::sort(sequences.begin(), sequences.end());
   EXPECT_EQ(sequences, (std::vector<int64_t>{0, 1, 2, 3, 4}));

   // The sequence goes on across sends and set-ups.
   ASSERT_TRUE(messenger->SetupSockets(DefaultNetwork()));
   messenger->SendToAll(record);
   // The first round used 0 to 4, so the three peers now get 5, 6 and 7. SendToAll writes the
   // number into the caller's record, which is left holding the last one.
   EXPECT_EQ(record.message.sequence, 7);
}

// A family with no address in the list gets no socket at all, not even a receiving one. The second
// set-up changes family, so it shows both that the old socket is closed and that none is opened in
// its place.
TEST_F(ElectionMessengerTest, OpensOnlyTheFamiliesTheListUses)
{
   ASSERT_TRUE(messenger->SetupSockets(DefaultNetwork()));
   EXPECT_EQ(messenger->GetIpv4Sockets().size(), 1u);
   EXPECT_TRUE(messenger->GetIpv6Sockets().empty());
   EXPECT_EQ(fake->open.size(), 1u);

   ElectionNetwork ipv6Only;
   ipv6Only.hostId = "host-b";
   ipv6Only.hosts = {Host("host-a", {"2001:db8::1"}), Host("host-b", {"2001:db8::2"})};
   ASSERT_TRUE(messenger->SetupSockets(ipv6Only));
   EXPECT_TRUE(messenger->GetIpv4Sockets().empty());
   EXPECT_EQ(messenger->GetIpv6Sockets().size(), 1u);
   // The earlier socket was closed by the set-up.
   EXPECT_EQ(fake->open.size(), 1u);
   EXPECT_EQ(fake->closed.size(), 1u);
}

TEST_F(ElectionMessengerTest, OwnHostsZukNicsWinOverTheOption)
{
   ElectionNetwork network = DefaultNetwork();
   // Index 1 is host-b, this host. The messenger looks at the interfaces of its own entry, so the
   // index has to follow any change of order in DefaultNetwork.
   network.hosts[1].zukNics = {"vnic1"};
   network.bindToZuknic = "vnic0";
   OvoTest::CapturedLog log;
   ASSERT_TRUE(messenger->SetupSockets(network));
   ASSERT_EQ(messenger->GetIpv4Sockets().size(), 2u);
   EXPECT_EQ(fake->open.at(messenger->GetIpv4Sockets()[1]).interfaceName, "vnic1");
   EXPECT_NE(log.Text().find("Found zuknics for binding: vnic1"), std::string::npos);
   EXPECT_NE(log.Text().find("Ignoring user provided advanced config zuknics for Lodex cluster. vnic0"),
             std::string::npos);
}

TEST_F(ElectionMessengerTest, FailedSocketsAreClosedAndLeftOut)
{
   struct Case {
      const char* name;
      std::string nic;
      // Call name to the errno values its next calls fail with. Each call uses up one value, and
      // once the queue is empty the call succeeds again.
      std::map<std::string, std::deque<int>> failures;
      size_t ipv4Sockets;
      size_t ipv6Sockets;
      std::vector<std::string> lines;
   };
   // A queued failure hits the first call of that name. For SetNonBlocking the row expects the
   // IPv6 socket to be the one lost, so it depends on IPv6 being opened before IPv4. The long
   // interface name has 18 characters, more than the 15 a Linux interface name can hold; it has to
   // be reported as unknown, not shortened to fit.
   const Case cases[] = {
      {"unknown IPv4 interface", "eth9", {}, 1, 1,
       {"QZ_SOCKET_SO_BINDTOZUK: No such device, eth9", "Opening IPv4 socket(UDP) -19 for nic eth9",
        "Unknown Interface: eth9", "Opening IPv6 socket(UDP) -19 for nic eth9"}},
      {"a name longer than an interface name", "vnic0-far-too-long", {}, 1, 1,
       {"QZ_SOCKET_SO_BINDTOZUK: No such device, vnic0-far-too-long", "Unknown Interface: vnic0-far-too-long"}},
      {"packet interface refused", "vnic0", {{"SetPacketInterface", {EPERM}}}, 2, 1,
       {"IPV6_PKTINFO: Operation not permitted"}},
      {"no IPv4 socket", "", {{"Create4", {EMFILE}}}, 0, 1,
       {"Failed to create IPv4 socket: Too many open files", "Can't open ipv4 sockets(UDP)."}},
      {"not non-blocking", "", {{"SetNonBlocking", {EBADF}}}, 1, 0,
       {"Fcntl(O_NONBLOCK) failed: Bad file descriptor", "Can't open ipv6 sockets(UDP)."}},
      {"address reuse refused, still opened", "", {{"SetReuseAddress", {EINVAL}}}, 1, 1,
       {"SO_REUSEADDR: Invalid argument"}},
      {"send buffer unreadable, still opened", "", {{"GetSendBufferSize", {EINVAL}}}, 1, 1,
       {"Getsockopt(SO_SNDBUF) failed: Invalid argument"}},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      NewMessenger(0);
      fake->failures = c.failures;
      ElectionNetwork network = DefaultNetwork();
      // Adds an IPv6 address, since DefaultNetwork alone would open no IPv6 socket and the rows
      // expect both families.
      network.hosts.push_back(Host("host-e", {"2001:db8::5"}));
      network.bindToZuknic = c.nic;
      OvoTest::CapturedLog log;
      messenger->SetupSockets(network);
      EXPECT_EQ(messenger->GetIpv4Sockets().size(), c.ipv4Sockets);
      EXPECT_EQ(messenger->GetIpv6Sockets().size(), c.ipv6Sockets);
      // The fake's open sockets must be exactly those the messenger lists, so a socket that failed
      // half-way has been closed and not just forgotten.
      EXPECT_EQ(fake->open.size(), c.ipv4Sockets + c.ipv6Sockets);
      for (const auto& line : c.lines) {
         EXPECT_NE(log.Text().find(line), std::string::npos) << line << "\n" << log.Text();
      }
   }
}

// Pauses fall between tries and none follows the last. With 18 failures the 19th try succeeds
// after 180 seconds; with 19 the set-up gives up after the same 180 seconds. SetupSockets can
// therefore hold its caller for three minutes.
TEST_F(ElectionMessengerTest, BindIsTriedNineteenTimesTenSecondsApart)
{
   struct Case {
      int failures;
      bool opened;
      size_t pauses;
   };
   const Case cases[] = {{3, true, 3}, {18, true, 18}, {19, false, 18}};
   for (const auto& c : cases) {
      SCOPED_TRACE(c.failures);
      NewMessenger(0);
      fake->failures["Bind"] = std::deque<int>(static_cast<size_t>(c.failures), EADDRINUSE);
      OvoTest::CapturedLog log;
      int64_t start = clock.GetMonotonicTimeMicros();
      EXPECT_EQ(messenger->SetupSockets(DefaultNetwork()), c.opened);
      EXPECT_EQ(fake->pauses, std::vector<int64_t>(c.pauses, 10 * kSecond));
      EXPECT_EQ(clock.GetMonotonicTimeMicros() - start, static_cast<int64_t>(c.pauses) * 10 * kSecond);
      // Logged for each failed try and not for the one that succeeds, while the "Bind failed" line
      // below appears once, when the tries have run out.
      EXPECT_EQ(CountOf(log.Text(), "Binding recv sock 100 to port 8182"), static_cast<size_t>(c.failures));
      EXPECT_EQ(CountOf(log.Text(), "Bind failed: Address already in use"), c.opened ? 0u : 1u);
   }
}

// The limit is 200 messages of 312 bytes, which is 62400. That value is still taken, 62399 is not,
// and a refused value falls back to 65536 with an error line instead of failing the set-up.
TEST_F(ElectionMessengerTest, SendBufferBelowTwoHundredMessagesIsRefused)
{
   struct Case {
      const char* configured;
      int expected;
      bool errorLine;
   };
   const Case cases[] = {{"", 65536, false}, {"70000", 70000, false}, {"62400", 62400, false},
                         {"62399", 65536, true}, {"-5", 65536, true}};
   for (const auto& c : cases) {
      SCOPED_TRACE(c.configured);
      std::string body = *c.configured == '\0'
                            ? std::string()
                            : std::string("<ovo><electionSendBufferSize>") + c.configured +
                                 "</electionSendBufferSize></ovo>";
      // The setting has to be in place before the messenger is built and its sockets are set up,
      // so the order of these two calls matters.
      OvoTest::CommonTestApp::Get().Rewrite(body);
      NewMessenger(0);
      OvoTest::CapturedLog log;
      ASSERT_TRUE(messenger->SetupSockets(DefaultNetwork()));
      int descriptor = messenger->GetIpv4Sockets()[0];
      EXPECT_EQ(fake->open.at(descriptor).sendBufferSize, 2 * c.expected);
      EXPECT_NE(log.Text().find("Default send buffer size is 212992 msg size 312"), std::string::npos);
      EXPECT_NE(log.Text().find("Set send buffer size to " + std::to_string(c.expected) + " bytes"),
                std::string::npos)
         << log.Text();
      EXPECT_NE(log.Text().find("New send buffer size is " + std::to_string(2 * c.expected)), std::string::npos);
      EXPECT_EQ(log.Text().find("Invalid ovo.electionSendBufferSize") != std::string::npos, c.errorLine);
   }
   // The configuration belongs to the shared test application, so the last row's value would
   // otherwise reach later tests, and some of them count on a buffer of 65536.
   OvoTest::CommonTestApp::Get().Rewrite("");
}

TEST_F(ElectionMessengerTest, FailedSendsAreLoggedThrottledAndTheOthersGoOn)
{
   ASSERT_TRUE(messenger->SetupSockets(DefaultNetwork()));
   fake->failures["SendTo"] = std::deque<int>(7, ENETUNREACH);
   OvoTest::CapturedLog log;
   ElectionMsgRecord record;
   messenger->BuildMessage(record.message, StartupMsg, 0);
   for (int i = 0; i < 3; ++i) {
      messenger->SendToAll(record);
   }
   // Three destinations, three periods: seven sends failed, two reached theirs.
   EXPECT_EQ(fake->TakeSent().size(), 2u);
   EXPECT_EQ(CountOf(log.Text(), "sendto 198.18.0.1 failed: Network is unreachable"), 3u);
   EXPECT_EQ(CountOf(log.Text(), "sendto 198.18.0.3 failed: Network is unreachable"), 2u);
   EXPECT_EQ(CountOf(log.Text(), "sendto 198.18.0.4 failed: Network is unreachable"), 2u);
}

// Levels build on each other: 2 adds the lines for messages sent and received, and 3 adds the one
// for a read that timed out.
TEST_F(ElectionMessengerTest, DebugLevelsAddTheirLines)
{
   struct Case {
      uint32_t debugLevel;
      bool sendingLine;
      bool timeoutLine;
   };
   const Case cases[] = {{0, false, false}, {2, true, false}, {3, true, true}};
   for (const auto& c : cases) {
      SCOPED_TRACE(c.debugLevel);
      NewMessenger(c.debugLevel);
      ASSERT_TRUE(messenger->SetupSockets(DefaultNetwork()));
      OvoTest::CapturedLog log;
      ElectionMsgRecord record;
      messenger->BuildMessage(record.message, AmMasterMsg, 0);
      messenger->SendToAll(record);
      fake->Deliver(Bytes(PeerMessage()), "198.18.0.1");
      EXPECT_TRUE(Read(record));
      // The queue is empty now, so this read runs into its deadline, without which no row could
      // produce the timeout line.
      EXPECT_FALSE(Read(record));
      EXPECT_EQ(log.Text().find("Sending type 2 #") != std::string::npos, c.sendingLine);
      EXPECT_EQ(log.Text().find("ReadMsg: Received type 0 #0 from 198.18.0.1") != std::string::npos, c.sendingLine);
      // The bracket and the line break pin down the bare line, so that the "Timeout: Not via
      // select" line of the next test wouldn't match.
      EXPECT_EQ(log.Text().find("] Timeout\n") != std::string::npos, c.timeoutLine) << log.Text();
   }
}

TEST_F(ElectionMessengerTest, ReadAtOrPastTheDeadlineReturnsAtOnce)
{
   ASSERT_TRUE(messenger->SetupSockets(DefaultNetwork()));
   fake->Deliver(Bytes(PeerMessage()), "198.18.0.1");
   OvoTest::CapturedLog log;
   ElectionMsgRecord record;
   // The deadline equals the current time, so the read gives up before it looks at the sockets,
   // even though a datagram is waiting.
   EXPECT_FALSE(messenger->ReadMsg(record, clock.GetMonotonicTimeMicros()));
   EXPECT_NE(log.Text().find("Timeout: Not via select"), std::string::npos);
   // The datagram waits for the next read.
   EXPECT_TRUE(Read(record));

   // A single queued failure, so just one wait is interrupted. It is logged and the read returns
   // no message, which a caller sees in the same way as a timeout.
   fake->failures["WaitReadable"] = {EINTR};
   EXPECT_FALSE(Read(record));
   EXPECT_NE(log.Text().find("select: Interrupted system call"), std::string::npos);
}

} // namespace
