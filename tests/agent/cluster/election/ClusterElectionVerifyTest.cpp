#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/cluster/election/ClusterElection.h"
#include "agent/cluster/election/ElectionLog.h"
#include "agent/cluster/msg/MsgLib.h"
#include "agent/common/OvoEvents.h"
#include "agent/notifications/NotificationSupport.h"
#include "lattix/ssl/SSLBindingInfoImpl.h"
#include "tests/agent/cluster/ClusterManagerTestSupport.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/HostListFile.h"
#include "tests/support/PeerListener.h"
#include "tests/support/PeerTransportTestSupport.h"
#include "tests/support/RefusedPort.h"
#include "tests/support/TestClock.h"
#include "tests/support/VirtualElectionNetwork.h"

namespace {

using namespace Ivex::Cluster;
using Lattix::Ref;
using OvoTest::VirtualElectionNetwork;

constexpr int64_t kBuild = 4242;
constexpr int64_t kSecond = 1000000;
const char* const kOwnAddress = "127.0.0.2";
const char* const kRivalAddress = "127.0.0.1";
const char* const kThirdAddress = "127.0.0.3";

// The election's neighbours: verification goes to the election's own
// verifier, and a peer is trusted when it presents the host certificate.
class VerifyingManager : public ElectionManager, public ElectionHostServices {
public:
   struct Change {
      int64_t time;
      int32_t state;
   };

   void ElectionChange(int64_t, int32_t state, const ElectionMsgRecord*) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      changes_.push_back(Change{GetYoxClock()->GetMonotonicTimeMicros(), state});
   }
   bool IsIsolated() override { return false; }
   void ClearIsolation() override {}
   bool ConnectToMaster(const std::string&, int32_t, int64_t, const std::string&, ElectionMsgRecord&) override
   {
      return false;
   }
   bool IsIPBad(const std::string&, int32_t&) override { return false; }
   void ClearIPUnreachable(const std::string&) override {}
   void MarkIPUnreachable(const std::string&) override {}
   bool VerifyMaster(const ElectionMsgRecord& master) override { return election->VerifyMaster(master); }
   bool VerifyCandidacy(const ElectionMsgRecord& candidacy) override { return election->VerifyCandidacy(candidacy); }
   bool IsVerificationUnsettled(const ElectionMsgRecord& claim) override
   {
      return election->IsVerificationUnsettled(claim.hostId, claim.message.electionId);
   }
   bool VerifyPeer(MsgConnection* connection) override
   {
      Ref<Lattix::Ssl::SSLBindingInfoImpl> binding;
      connection->GetSslBindingInfo(binding);
      return binding && binding->GetThumbprint() == OvoTest::HostThumbprint();
   }
   int32_t GetLocalAccessibleDatastoreCount() override { return 1; }
   bool ConfigureFirewall(bool, uint32_t, uint32_t) override { return true; }
   void PostEvent(const ElectionReadiness::Event&) override {}
   int32_t GetInventoryAccessibleDatastoreCount() override { return 1; }
   int64_t GetConfiguredNodeGoodness() override { return 0; }

   // The states entered after the time.
   std::vector<Change> ChangesAfter(int64_t time)
   {
      std::lock_guard<std::mutex> guard(lock_);
      std::vector<Change> after;
      for (const Change& change : changes_) {
         if (change.time > time) {
            after.push_back(change);
         }
      }
      return after;
   }

   ClusterElection* election = nullptr;

private:
   std::mutex lock_;
   std::vector<Change> changes_;
};

class RecordedEvents : public Ivex::OvoEventSink {
public:
   RecordedEvents() { Ivex::SetOvoEventSink(this); }
   ~RecordedEvents() { Ivex::SetOvoEventSink(nullptr); }
   void PostOvoEvent(const Ivex::OvoEvent& event) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      events_.push_back(event);
   }
   std::vector<Ivex::OvoEvent> Events()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return events_;
   }

private:
   std::mutex lock_;
   std::vector<Ivex::OvoEvent> events_;
};

std::string Le64(int64_t value)
{
   std::string bytes(8, '\0');
   std::memcpy(&bytes[0], &value, 8);
   return bytes;
}

std::string Le32(int32_t value)
{
   std::string bytes(4, '\0');
   std::memcpy(&bytes[0], &value, 4);
   return bytes;
}

// The request as host-a sends it: header, election id, length, id, padding.
std::string RequestBytes(int64_t electionId, const std::string& hostId = "host-a")
{
   return Le32(static_cast<int32_t>(8 + 16 + hostId.size())) + Le32(26) + Le64(electionId) +
          Le32(static_cast<int32_t>(hostId.size())) + hostId + std::string(4, '\0');
}

std::string ReplyBytes(bool status, int64_t electionId)
{
   return Le32(24) + Le32(27) + std::string(1, status ? '\1' : '\0') + std::string(7, '\0') + Le64(electionId);
}

std::vector<uint8_t> RivalMessage(int32_t type, int64_t electionId, int32_t tcpPort)
{
   ElectionMsgSource source;
   source.build = kBuild;
   source.tcpPort = tcpPort;
   source.hostId = "host-z";
   source.faultDomainId = "fd-1";
   source.goodness = 100;
   ElectionMsg message;
   BuildElectionMsg(message, type, electionId, source);
   message.remaining = 10 * kSecond;
   return VirtualElectionNetwork::Bytes(message);
}

// host-a's election (127.0.0.2) and its rival host-z on this host's loopback,
// whose peer listener is the test's: real TLS with the host certificate.
class MasterVerification : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      OvoTest::StartPeerTransportApp();
      OvoTest::StartApiTypes();
      static bool started = [] {
         Ivex::Notifications::InitModule();
         return true;
      }();
      (void)started;
      // The transport's switch is the process's: a suite run before may have left it on plain TCP.
      MsgLib::Initialize(true);
      MsgLib::Start();
   }

   // extraRivals: host-r1 at 127.0.0.11, host-r2 at 127.0.0.12, ...
   explicit MasterVerification(bool withRival = true, bool withThirdHost = false, int extraRivals = 0)
   {
      std::vector<Ref<Ivex::HostInfo>> hosts = {OvoTest::MakeHostInfo("host-a", "AA:host-a", {kOwnAddress})};
      if (withRival) {
         hosts.push_back(OvoTest::MakeHostInfo("host-z", OvoTest::HostThumbprint(), {kRivalAddress}));
      }
      if (withThirdHost) {
         hosts.push_back(OvoTest::MakeHostInfo("host-y", OvoTest::HostThumbprint(), {kThirdAddress}));
      }
      for (int rival = 1; rival <= extraRivals; ++rival) {
         hosts.push_back(
            OvoTest::MakeHostInfo(ExtraRival(rival), OvoTest::HostThumbprint(), {ExtraRivalAddress(rival)}));
      }
      ElectionParameters parameters;
      parameters.hostList = ClusterHostList::Create(OvoTest::MakeHostList("fd-1", 1, hosts), "");
      parameters.hostId = "host-a";
      parameters.build = kBuild;
      // The agents' port, where every rival is asked: the test's listener.
      parameters.tcpPort = static_cast<uint32_t>(listener_.Port());
      election_ = new ClusterElection(&manager_, &manager_, parameters, network_.Attach(kOwnAddress));
      manager_.election = election_.Get();
      EXPECT_TRUE(election_->Init());
   }
   ~MasterVerification() override
   {
      network_.Shutdown();
      election_->Stop();
      // A handler still running on a pool thread holds the election; its
      // messenger must go before the network it is attached to.
      EXPECT_TRUE(WaitUntil([&]() { return election_->GetRefCount() == 1; }));
      election_ = nullptr;
   }

   // Runs the election until it is Master (at 15 s).
   void StartMaster()
   {
      election_->OnHostAgentCnxChange(2);
      election_->ClearFlag(TcpSocketsNotSetup);
      election_->OnDatastoreCountChange();
      election_->Start();
      ASSERT_TRUE(network_.RunUntil(At(16)));
      ASSERT_EQ(ELECTION_MASTER, election_->GetState());
   }

   // The rival's message reaching host-a at the time.
   void RivalSends(double seconds, int32_t type, int64_t electionId, int port)
   {
      std::vector<uint8_t> bytes = RivalMessage(type, electionId, port);
      network_.At(At(seconds), [bytes](VirtualElectionNetwork& net) {
         net.DeliverLocked(kRivalAddress, kOwnAddress, bytes);
      });
   }

   static std::string ExtraRival(int rival) { return "host-r" + std::to_string(rival); }
   static std::string ExtraRivalAddress(int rival) { return "127.0.0.1" + std::to_string(rival); }

   // The rival's candidacy of the election.
   ElectionMsgRecord Candidacy(int64_t electionId)
   {
      ElectionMsgRecord record = Rival(electionId);
      record.message.type = StartElectionMsg;
      return record;
   }

   // Runs the election in Startup from 0 s, as a host that has just restarted.
   void StartStartup()
   {
      election_->OnHostAgentCnxChange(2);
      election_->ClearFlag(TcpSocketsNotSetup);
      election_->OnDatastoreCountChange();
      election_->Start();
   }

   // The rival's claim, naming a port where nothing listens: the rival is
   // asked at the agents' port all the same.
   ElectionMsgRecord Rival(int64_t electionId, const std::string& hostId = "host-z",
                           const std::string& address = kRivalAddress)
   {
      ElectionMsgRecord record;
      record.address = address;
      record.hostId = hostId;
      record.message.type = AmMasterMsg;
      record.message.electionId = electionId;
      record.message.tcpPort = 1;
      return record;
   }

   // The rival takes the request, checks it and answers; then, unless its
   // denial names an election asked next, no verification runs.
   void Answer(int64_t expectedElectionId, bool status, int64_t electionId, bool thenIdle = true)
   {
      std::unique_ptr<OvoTest::AcceptedPeer> rival = listener_.Accept("server");
      ASSERT_TRUE(rival) << log_.Text();
      EXPECT_EQ(RequestBytes(expectedElectionId), rival->ReadExactly(RequestBytes(0).size()));
      rival->Write(ReplyBytes(status, electionId));
      // The verifier closes the connection once it has taken the reply.
      EXPECT_EQ("", rival->ReadExactly(1));
      if (thenIdle) {
         WaitForOutcome();
      }
   }

   void WaitForOutcome()
   {
      ASSERT_TRUE(WaitUntil([&]() { return !election_->IsVerifying(); })) << log_.Text();
   }

   int64_t At(double seconds) const { return start_ + static_cast<int64_t>(seconds * kSecond); }

   static bool WaitUntil(const std::function<bool()>& condition) { return ClusterManagerTest::WaitUntil(condition); }

   OvoTest::RaisedLogLevel level_{GetElectionLogger(), Lattix::Service::LOG_TRIVIA};
   OvoTest::CapturedLog log_;
   RecordedEvents events_;
   OvoTest::TestClock clock_;
   const int64_t start_ = clock_.GetMonotonicTimeMicros();
   VirtualElectionNetwork network_{&clock_};
   OvoTest::PeerListener listener_;
   VerifyingManager manager_;
   Ref<ClusterElection> election_;
};

TEST_F(MasterVerification, RivalMasterOfTheSameElectionIsValidAndThenMadeWayFor)
{
   StartMaster();
   const int64_t rivalElection = 123456789;
   RivalSends(16.5, AmMasterMsg, rivalElection, listener_.Port());
   RivalSends(17.5, AmMasterMsg, rivalElection, listener_.Port());
   // The first AmMasterMsg starts the verification and keeps the mastership.
   ASSERT_TRUE(network_.RunUntil(At(16.6)));
   EXPECT_TRUE(manager_.ChangesAfter(At(16)).empty());
   Answer(rivalElection, true, rivalElection);
   EXPECT_NE(std::string::npos, log_.Text().find("Starting async verify of master host-z @ 127.0.0.1:" +
                                                 std::to_string(listener_.Port())));
   // The next one finds the valid entry.
   ASSERT_TRUE(network_.RunUntil(At(17.6)));
   std::vector<VerifyingManager::Change> changes = manager_.ChangesAfter(At(16));
   ASSERT_FALSE(changes.empty());
   EXPECT_EQ(ELECTION_STARTUP, changes[0].state);
   EXPECT_EQ(At(17.5), changes[0].time);
   EXPECT_NE(std::string::npos, log_.Text().find("Election State Change Master => Startup : Another master detected"));
   EXPECT_NE(std::string::npos, log_.Text().find("Master host-z is valid"));
}

TEST_F(MasterVerification, ForceMasterMsgIsFollowedOnlyFromAVerifiedForcedMaster)
{
   enum Rival { AnswersForced, AnswersNotMaster, Unreachable };
   struct Case {
      const char* name;
      Rival rival;
      bool follows;
   };
   const Case cases[] = {
      {"a forced master, status 1 for election 0", AnswersForced, true},
      {"a rival that is no master of election 0", AnswersNotMaster, false},
      {"a sender nobody answers for", Unreachable, false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const size_t logStart = log_.Text().size();
      auto caseLog = [&]() { return log_.Text().substr(logStart); };
      OvoTest::TestClock clock;
      const int64_t caseStart = clock.GetMonotonicTimeMicros();
      auto at = [caseStart](double seconds) { return caseStart + static_cast<int64_t>(seconds * kSecond); };
      VirtualElectionNetwork network(&clock);
      OvoTest::PeerListener listener;
      // Nobody answers on a refused port (a closed listener's port may be a parallel test's by then).
      const int port = c.rival == Unreachable ? OvoTest::RefusedPort() : listener.Port();
      // The forced master's ForceMasterMsg, then its AmMasterMsgs: all of election 0.
      const std::pair<double, int32_t> sends[] = {{16.5, ForceMasterMsg}, {17.5, AmMasterMsg}, {18.5, AmMasterMsg}};
      for (const auto& send : sends) {
         std::vector<uint8_t> bytes = RivalMessage(send.second, 0, port);
         network.At(at(send.first), [bytes](VirtualElectionNetwork& net) {
            net.DeliverLocked(kRivalAddress, kOwnAddress, bytes);
         });
      }
      VerifyingManager manager;
      ElectionParameters parameters;
      parameters.hostList = ClusterHostList::Create(
         OvoTest::MakeHostList("fd-1", 1,
                               {OvoTest::MakeHostInfo("host-a", "AA:host-a", {kOwnAddress}),
                                OvoTest::MakeHostInfo("host-z", OvoTest::HostThumbprint(), {kRivalAddress})}),
         "");
      parameters.hostId = "host-a";
      parameters.build = kBuild;
      parameters.tcpPort = static_cast<uint32_t>(port);
      Ref<ClusterElection> election(new ClusterElection(&manager, &manager, parameters, network.Attach(kOwnAddress)));
      manager.election = election.Get();
      struct StopAtEnd {
         VirtualElectionNetwork& network;
         ClusterElection* election;
         ~StopAtEnd()
         {
            network.Shutdown();
            election->Stop();
            EXPECT_TRUE(WaitUntil([&]() { return election->GetRefCount() == 1; }));
         }
      } stopAtEnd{network, election.Get()};
      ASSERT_TRUE(election->Init());
      election->OnHostAgentCnxChange(2);
      election->ClearFlag(TcpSocketsNotSetup);
      election->OnDatastoreCountChange();
      election->Start();
      ASSERT_TRUE(network.RunUntil(at(16.6)));
      ASSERT_EQ(ELECTION_MASTER, election->GetState());
      if (c.rival != Unreachable) {
         std::unique_ptr<OvoTest::AcceptedPeer> rival = listener.Accept("server");
         ASSERT_TRUE(rival);
         EXPECT_EQ(RequestBytes(0), rival->ReadExactly(RequestBytes(0).size()));
         // A host that is not master answers 0 with its own election id, here 0 too.
         rival->Write(ReplyBytes(c.rival == AnswersForced, 0));
      }
      ASSERT_TRUE(WaitUntil([&]() { return !election->IsVerifying(); })) << caseLog();
      ASSERT_TRUE(network.RunUntil(at(18.6)));
      std::vector<VerifyingManager::Change> changes = manager.ChangesAfter(at(16));
      if (c.follows) {
         ASSERT_FALSE(changes.empty());
         EXPECT_EQ(ELECTION_SLAVE_CONNECTING, changes[0].state);
         EXPECT_EQ(at(17.5), changes[0].time);
         EXPECT_NE(std::string::npos,
                   caseLog().find("Election State Change Master => SlaveConnecting : Forced by master"));
      } else {
         EXPECT_TRUE(changes.empty());
         EXPECT_EQ(ELECTION_MASTER, election->GetState());
         EXPECT_NE(std::string::npos, caseLog().find("Master at host-z hasn't been verified"));
      }
   }
}

TEST_F(MasterVerification, OutcomesAreCachedPerElectionUntilTheirTimeouts)
{
   struct Case {
      const char* name;
      bool status;
      // The election the rival names as its own.
      int64_t answered;
      bool expected;
      const char* cachedLine;
   };
   // A denial that names another election is kept for the invalid time-out;
   // the rival's own election, named in it, is asked next.
   const Case cases[] = {
      {"valid", true, 42, true, "Master host-z is valid"},
      {"of another election", false, 41, false, "Master host-z is invalid"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const int64_t begun = clock_.GetMonotonicTimeMicros();
      EXPECT_FALSE(election_->VerifyMaster(Rival(42)));
      Answer(42, c.status, c.answered, c.answered == 42);
      if (c.answered != 42) {
         Answer(c.answered, false, 0);
      }
      EXPECT_EQ(c.expected, election_->VerifyMaster(Rival(42)));
      // A claim of another election is asked on its own, at most one a
      // message period, and erases nothing.
      EXPECT_FALSE(election_->VerifyMaster(Rival(43)));
      EXPECT_FALSE(election_->IsVerifying());
      clock_.Advance(kSecond);
      EXPECT_FALSE(election_->VerifyMaster(Rival(43)));
      Answer(43, false, c.answered);
      EXPECT_EQ(c.expected, election_->VerifyMaster(Rival(42)));
      clock_.Advance(begun + 60 * kSecond - 1 - clock_.GetMonotonicTimeMicros());
      EXPECT_EQ(c.expected, election_->VerifyMaster(Rival(42)));
      EXPECT_NE(std::string::npos, log_.Text().find(c.cachedLine));
      EXPECT_FALSE(election_->IsVerifying());
      // At 60 seconds the entry is stale: a new verification starts.
      clock_.Advance(1);
      EXPECT_FALSE(election_->VerifyMaster(Rival(42)));
      EXPECT_NE(std::string::npos, log_.Text().find("Master verification is stale for host-z"));
      EXPECT_TRUE(election_->IsVerifying());
      Answer(42, c.status, c.answered, c.answered == 42);
      if (c.answered != 42) {
         Answer(c.answered, false, 0);
      }
      EXPECT_EQ(0, election_->GetInvalidCount("host-z"));
      clock_.Advance(61 * kSecond);
   }
   EXPECT_TRUE(events_.Events().empty());
}

// Only the rival's own agent, its certificate verified at its listed address
// on the agents' port, counts against it, and only by taking the request and
// never answering: the second such outcome in a row posts the event, the
// third does not. A denial counts nothing, and a valid outcome resets the
// count.
TEST_F(MasterVerification, ASilentVerifiedRivalIsCountedAndADenialIsNot)
{
   enum Reply { Silent, Denies, Valid };
   struct Step {
      Reply answer;
      int32_t invalidCount;
      size_t events;
   };
   const Step steps[] = {{Silent, 1, 0}, {Silent, 2, 1}, {Denies, 2, 1}, {Silent, 3, 1},
                         {Valid, 0, 1},  {Silent, 1, 1}, {Denies, 1, 1}};
   for (const Step& step : steps) {
      SCOPED_TRACE(static_cast<int>(&step - steps));
      EXPECT_FALSE(election_->VerifyMaster(Rival(7)));
      if (step.answer == Silent) {
         std::unique_ptr<OvoTest::AcceptedPeer> silent = listener_.Accept("server");
         ASSERT_TRUE(silent);
         EXPECT_EQ(RequestBytes(7), silent->ReadExactly(RequestBytes(7).size()));
         clock_.Advance(10 * kSecond);
         EXPECT_FALSE(election_->VerifyMaster(Rival(7)));
         clock_.Advance(1);
         // The next call records it as invalid.
         EXPECT_FALSE(election_->VerifyMaster(Rival(7)));
         EXPECT_FALSE(election_->IsVerifying());
      } else {
         // The rival's own election, 7: a denial of it is asked again a
         // message period on.
         Answer(7, step.answer == Valid, 7);
      }
      EXPECT_EQ(step.invalidCount, election_->GetInvalidCount("host-z"));
      // Posted once the election's lock is released.
      EXPECT_TRUE(WaitUntil([&]() { return events_.Events().size() >= step.events; }));
      EXPECT_EQ(step.events, events_.Events().size());
      clock_.Advance(61 * kSecond);
   }
   std::vector<Ivex::OvoEvent> events = events_.Events();
   ASSERT_EQ(1u, events.size());
   EXPECT_EQ("com.quandrel.dw.HA.InvalidMaster", events[0].typeId);
   EXPECT_EQ("warning", events[0].severity);
   const std::vector<std::pair<std::string, std::string>> arguments = {{"remoteHostname", "host-z.cluster.test"}};
   EXPECT_EQ(arguments, events[0].arguments);
   EXPECT_NE(std::string::npos, log_.Text().find("Host host-z has been declared invalid 3 times"));
   EXPECT_NE(std::string::npos, log_.Text().find("Master host-z at 127.0.0.1 denies being master of election 7"));
}

// Whoever answers a verification's connection before the rival's certificate
// is verified (nobody, a foreign service, a stranger holding the connection)
// tells nothing of the rival: no invalid outcome is cached or counted, so
// datagrams naming a member never raise the event against it.
TEST_F(MasterVerification, AVerificationEndedBeforeTheRivalsCertificateIsNeitherCachedNorCounted)
{
   enum Answerer { Untrusted, HeldWithoutHandshake, Refused };
   struct Case {
      const char* name;
      Answerer answerer;
      const char* line;
   };
   // "self" is not the certificate the host list names. Refused last: the
   // listener closes for good.
   const Case cases[] = {
      {"untrusted certificate", Untrusted, "Failed to connect to master host-z at 127.0.0.1"},
      {"held without a handshake", HeldWithoutHandshake, "Timeout verifying master host-z"},
      {"refused", Refused, "Failed to connect to master host-z at 127.0.0.1"},
   };
   auto count = [&](const std::string& text, size_t from) {
      size_t found = 0;
      for (size_t at = log_.Text().find(text, from); at != std::string::npos; at = log_.Text().find(text, at + 1)) {
         ++found;
      }
      return found;
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const size_t logStart = log_.Text().size();
      if (c.answerer == Refused) {
         listener_.Close();
      }
      ElectionMsgRecord record = Rival(9);
      // Twice in a row: two invalid outcomes would post the event.
      for (int round = 1; round <= 2; ++round) {
         SCOPED_TRACE(round);
         EXPECT_FALSE(election_->VerifyMaster(record));
         switch (c.answerer) {
         case Refused:
            break;
         case Untrusted:
            EXPECT_FALSE(listener_.Accept("self"));
            break;
         case HeldWithoutHandshake:
            // The connection is up, the handshake never answered.
            ASSERT_TRUE(WaitUntil([&]() {
               return count("Starting async verify of master host-z", logStart) == static_cast<size_t>(round);
            })) << log_.Text();
            clock_.Advance(10 * kSecond + 1);
            EXPECT_FALSE(election_->VerifyMaster(record));
            break;
         }
         WaitForOutcome();
         ASSERT_EQ(0, election_->GetInvalidCount("host-z"));
      }
      const std::string caseLog = log_.Text().substr(logStart);
      EXPECT_NE(std::string::npos, caseLog.find(c.line)) << caseLog;
      EXPECT_NE(std::string::npos,
                caseLog.find("Verification of master host-z ended before its certificate was verified - not counted"))
         << caseLog;
      EXPECT_EQ(std::string::npos, caseLog.find("Master host-z is invalid")) << caseLog;
      EXPECT_TRUE(events_.Events().empty());
      clock_.Advance(61 * kSecond);
   }
}

// A rival that ends the verification unanswered, as a master does with a peer
// whose certificate it does not trust, counts nothing; the outcome is kept,
// so that this host follows the claim as it did before and never becomes a
// master nobody takes.
TEST_F(MasterVerification, ARivalThatEndsTheVerificationUnansweredIsNotCounted)
{
   EXPECT_FALSE(election_->VerifyMaster(Rival(9)));
   {
      std::unique_ptr<OvoTest::AcceptedPeer> rival = listener_.Accept("server");
      ASSERT_TRUE(rival);
      EXPECT_EQ(RequestBytes(9), rival->ReadExactly(RequestBytes(9).size()));
   }
   WaitForOutcome();
   EXPECT_FALSE(election_->VerifyMaster(Rival(9)));
   EXPECT_FALSE(election_->IsVerifying());
   EXPECT_EQ(0, election_->GetInvalidCount("host-z"));
   EXPECT_NE(std::string::npos, log_.Text().find("Master host-z ended the verification unanswered - not counted"))
      << log_.Text();
   EXPECT_TRUE(events_.Events().empty());
}

// Claims of made-up elections in the rival's name, from its address: each is
// asked of the rival at the agents' port, the rival's denial counts nothing
// and erases no valid outcome, and the election the rival names in its
// denial is asked next, so that the real claim finds its outcome without
// another datagram.
TEST_F(MasterVerification, ClaimsOfOtherElectionsNeitherEraseNorHoldTheRealOne)
{
   EXPECT_FALSE(election_->VerifyMaster(Rival(42)));
   Answer(42, true, 42);
   ASSERT_TRUE(election_->VerifyMaster(Rival(42)));
   // More made-up elections than the cache keeps: the valid outcome stays.
   for (int64_t forged = 4242; forged < 4252; ++forged) {
      SCOPED_TRACE(forged);
      clock_.Advance(kSecond);
      EXPECT_FALSE(election_->VerifyMaster(Rival(forged)));
      Answer(forged, false, 42);
      EXPECT_FALSE(election_->VerifyMaster(Rival(forged)));
      EXPECT_TRUE(election_->VerifyMaster(Rival(42)));
   }
   clock_.Advance(61 * kSecond);
   // The cached outcome is stale: a forged claim takes the slot first, and
   // the real one, asked meanwhile, waits for no datagram of its own.
   EXPECT_FALSE(election_->VerifyMaster(Rival(4245)));
   EXPECT_FALSE(election_->VerifyMaster(Rival(42)));
   EXPECT_NE(std::string::npos, log_.Text().find("Still verifying master host-z"));
   Answer(4245, false, 42, false);
   Answer(42, true, 42);
   EXPECT_TRUE(election_->VerifyMaster(Rival(42)));
   EXPECT_EQ(0, election_->GetInvalidCount("host-z"));
   EXPECT_TRUE(events_.Events().empty());
}

// A member whose agents' port refuses, named in claims at every datagram:
// the verification's lines about it (the start, the refusal, the outcome)
// share one throttle per address, so eight refused verifications write the
// throttle's level of lines, starting with what tells of the refusal.
TEST_F(MasterVerification, RefusedVerificationsAreLoggedAtMostTheThrottlesLevelPerAddress)
{
   listener_.Close();
   for (int round = 0; round < 8; ++round) {
      SCOPED_TRACE(round);
      EXPECT_FALSE(election_->VerifyMaster(Rival(9 + round)));
      WaitForOutcome();
      clock_.Advance(kSecond);
   }
   const std::string text = log_.Text();
   size_t lines = 0;
   for (const char* line : {"Starting async verify of master host-z", "Failed to connect to master host-z at 127.0.0.1",
                            "Verification of master host-z ended before its certificate was verified"}) {
      for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
         ++lines;
      }
   }
   // "ovo.ipErrorLogThrottleLevel", 5 by default, within one interval.
   EXPECT_EQ(5u, lines) << text;
   EXPECT_NE(std::string::npos, text.find("Failed to connect to master host-z at 127.0.0.1")) << text;
   EXPECT_EQ(0, election_->GetInvalidCount("host-z"));
}

// Claims of made-up elections in the rival's name come as fast as a stranger
// sends them: one a message period starts a verification, and the rest cost
// a look-up and start nothing, as claims and as candidacies.
TEST_F(MasterVerification, MadeUpElectionsStartOneVerificationAPeriodPerMember)
{
   for (bool candidacy : {false, true}) {
      SCOPED_TRACE(candidacy ? "candidacies" : "claims");
      const int64_t first = candidacy ? 5000 : 1000;
      auto verify = [&](int64_t electionId) {
         return candidacy ? election_->VerifyCandidacy(Candidacy(electionId)) : election_->VerifyMaster(Rival(electionId));
      };
      EXPECT_FALSE(verify(first));
      ASSERT_TRUE(election_->IsVerifying());
      Answer(first, false, 0);
      for (int64_t forged = first + 1; forged < first + 1000; ++forged) {
         EXPECT_FALSE(verify(forged));
         ASSERT_FALSE(election_->IsVerifying()) << forged;
      }
      clock_.Advance(kSecond);
      EXPECT_FALSE(verify(first + 1000));
      ASSERT_TRUE(election_->IsVerifying());
      Answer(first + 1000, false, 0);
      clock_.Advance(kSecond);
   }
   EXPECT_EQ(0, election_->GetInvalidCount("host-z"));
   EXPECT_TRUE(events_.Events().empty());
}

// The stranger's made-up election is the first claim of the period, the
// member's own comes after it: the member's denial names its election, which
// is asked next, so the member's claim (as master, or as candidate) is
// verified within the same period.
TEST_F(MasterVerification, AStrangersClaimFirstInThePeriodLeavesTheMembersOwnVerified)
{
   struct Case {
      const char* name;
      bool master;
   };
   const Case cases[] = {{"the member is master of 42", true}, {"the member is a candidate of 42", false}};
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_FALSE(election_->VerifyMaster(Rival(4242)));
      EXPECT_FALSE(election_->VerifyMaster(Rival(42)));
      EXPECT_FALSE(election_->VerifyCandidacy(Candidacy(42)));
      Answer(4242, false, 42, false);
      Answer(42, c.master, 42);
      EXPECT_EQ(c.master, election_->VerifyMaster(Rival(42)));
      EXPECT_TRUE(election_->VerifyCandidacy(Candidacy(42)));
      clock_.Advance(61 * kSecond);
   }
   EXPECT_EQ(0, election_->GetInvalidCount("host-z"));
}

// A candidate answers with its candidacy's election, not yet master of it: as
// a claim that is asked again a message period on (not after the invalid
// time-out), so the host gives way as soon as the rival is master; as a
// candidacy it is confirmed for as long as a candidacy lasts. Election 0 is
// no candidacy.
TEST_F(MasterVerification, ARivalsOwnElectionIsAskedAgainAMessagePeriodOnAndConfirmsItsCandidacy)
{
   EXPECT_FALSE(election_->VerifyCandidacy(Candidacy(7)));
   Answer(7, false, 7);
   EXPECT_TRUE(election_->VerifyCandidacy(Candidacy(7)));
   EXPECT_FALSE(election_->VerifyMaster(Rival(7)));
   EXPECT_FALSE(election_->IsVerifying());
   clock_.Advance(kSecond);
   EXPECT_TRUE(election_->VerifyCandidacy(Candidacy(7)));
   EXPECT_FALSE(election_->VerifyMaster(Rival(7)));
   ASSERT_TRUE(election_->IsVerifying()) << "asked again a message period on";
   Answer(7, true, 7);
   EXPECT_TRUE(election_->VerifyMaster(Rival(7)));

   clock_.Advance(61 * kSecond);
   EXPECT_FALSE(election_->VerifyCandidacy(Candidacy(0)));
   Answer(0, false, 0);
   EXPECT_FALSE(election_->VerifyCandidacy(Candidacy(0)));
   EXPECT_EQ(0, election_->GetInvalidCount("host-z"));
}

std::vector<std::pair<double, int32_t>> Timeline(const std::vector<VerifyingManager::Change>& changes, int64_t start)
{
   std::vector<std::pair<double, int32_t>> seen;
   for (const auto& change : changes) {
      seen.emplace_back(static_cast<double>(change.time - start) / kSecond, change.state);
   }
   return seen;
}

// A restarting host hears the master's claims while the master's accept
// queue is full: its verification reaches the port and is never answered.
// Before its candidacy the host waits for that verification and tries it
// once more (so it does not make itself a second master while the master
// may yet answer), and then goes on (so claims nobody answers cannot hold it
// for good). Answered on the second try, the claim is followed.
TEST_F(MasterVerification, AClaimWhoseVerificationIsNeverAcceptedIsTriedOnceMoreBeforeTheCandidacy)
{
   const int64_t rivalElection = 777;
   for (int second = 0; second < 40; ++second) {
      RivalSends(second + 0.5, AmMasterMsg, rivalElection, listener_.Port());
   }
   StartStartup();
   ASSERT_TRUE(network_.RunUntil(At(40)));
   // The first try from 0.5 s times out at 11.5 s, the second at 22.5 s.
   const std::vector<std::pair<double, int32_t>> expected = {
      {0, ELECTION_STARTUP}, {22.5, ELECTION_CANDIDATE}, {32.5, ELECTION_MASTER}};
   EXPECT_EQ(expected, Timeline(manager_.ChangesAfter(start_ - 1), start_)) << log_.Text();
   EXPECT_EQ(0, election_->GetInvalidCount("host-z"));
   EXPECT_TRUE(events_.Events().empty());
}

class MasterVerificationRetried : public MasterVerification {};

TEST_F(MasterVerificationRetried, AClaimAnsweredOnTheSecondTryIsFollowed)
{
   const int64_t rivalElection = 777;
   for (int second = 0; second < 20; ++second) {
      RivalSends(second + 0.5, AmMasterMsg, rivalElection, listener_.Port());
   }
   StartStartup();
   // The second try has begun at 11.5 s; the queue has room again.
   ASSERT_TRUE(network_.RunUntil(At(11.6)));
   std::unique_ptr<OvoTest::AcceptedPeer> rival;
   for (int connection = 0; connection < 2 && !rival; ++connection) {
      // The first try's connection, given up meanwhile, fails its handshake.
      rival = listener_.Accept("server");
   }
   ASSERT_TRUE(rival) << log_.Text();
   EXPECT_EQ(RequestBytes(rivalElection), rival->ReadExactly(RequestBytes(0).size()));
   rival->Write(ReplyBytes(true, rivalElection));
   WaitForOutcome();
   ASSERT_TRUE(network_.RunUntil(At(13)));
   std::vector<std::pair<double, int32_t>> seen = Timeline(manager_.ChangesAfter(start_ - 1), start_);
   ASSERT_GE(seen.size(), 2u) << log_.Text();
   EXPECT_EQ(std::make_pair(0.0, static_cast<int32_t>(ELECTION_STARTUP)), seen[0]);
   EXPECT_EQ(std::make_pair(12.5, static_cast<int32_t>(ELECTION_SLAVE_CONNECTING)), seen[1]);
   for (const auto& change : seen) {
      EXPECT_NE(ELECTION_CANDIDATE, change.second);
      EXPECT_NE(ELECTION_MASTER, change.second);
   }
}

// A master that ends the verification unanswered, as one does with a peer
// whose certificate it does not trust, is followed as before: the starting
// host goes to connect to it (and fails there) instead of becoming a second
// master.
TEST_F(MasterVerification, AStartingHostFollowsAMasterThatEndsItsVerificationUnanswered)
{
   const int64_t rivalElection = 777;
   for (int second = 0; second < 10; ++second) {
      RivalSends(second + 0.5, AmMasterMsg, rivalElection, listener_.Port());
   }
   StartStartup();
   ASSERT_TRUE(network_.RunUntil(At(0.6)));
   {
      std::unique_ptr<OvoTest::AcceptedPeer> rival = listener_.Accept("server");
      ASSERT_TRUE(rival) << log_.Text();
      EXPECT_EQ(RequestBytes(rivalElection), rival->ReadExactly(RequestBytes(0).size()));
   }
   WaitForOutcome();
   ASSERT_TRUE(network_.RunUntil(At(2)));
   const std::vector<std::pair<double, int32_t>> expected = {
      {0, ELECTION_STARTUP}, {1.5, ELECTION_SLAVE_CONNECTING}, {1.5, ELECTION_STARTUP}};
   EXPECT_EQ(expected, Timeline(manager_.ChangesAfter(start_ - 1), start_)) << log_.Text();
   EXPECT_EQ(0, election_->GetInvalidCount("host-z"));
}

// Six rivals whose ports never accept (a full accept queue): at most four
// verifications run at once; once a message period has passed, a claim of a
// fifth takes the place of the oldest, which never reached its rival.
class MasterVerificationOfSixRivals : public MasterVerification {
protected:
   MasterVerificationOfSixRivals() : MasterVerification(false, false, 6) {}
};

TEST_F(MasterVerificationOfSixRivals, AtMostFourRunAtOnceAndOneThatReachesNoRivalGivesWay)
{
   for (int rival = 1; rival <= 6; ++rival) {
      EXPECT_FALSE(election_->VerifyMaster(Rival(10 + rival, ExtraRival(rival), ExtraRivalAddress(rival))));
   }
   EXPECT_EQ(ClusterElection::kMaxConcurrentWork, election_->RunningWorkCount());
   for (int rival = 1; rival <= 6; ++rival) {
      EXPECT_EQ(rival <= 4, election_->IsVerifying(ExtraRival(rival))) << rival;
   }
   clock_.Advance(kSecond);
   EXPECT_FALSE(election_->VerifyMaster(Rival(15, ExtraRival(5), ExtraRivalAddress(5))));
   EXPECT_TRUE(election_->IsVerifying(ExtraRival(5)));
   EXPECT_FALSE(election_->IsVerifying(ExtraRival(1)));
   EXPECT_EQ(ClusterElection::kMaxConcurrentWork, election_->RunningWorkCount());
   for (int rival = 1; rival <= 6; ++rival) {
      EXPECT_EQ(0, election_->GetInvalidCount(ExtraRival(rival)));
   }
   EXPECT_NE(std::string::npos, log_.Text().find("Giving up the verification of master host-r1 for one of host-r5"));
}

// host-y's verification held open by a silent peer at its address takes no
// slot from host-z, whose claim is verified meanwhile.
class MasterVerificationOfTwoRivals : public MasterVerification {
protected:
   MasterVerificationOfTwoRivals() : MasterVerification(true, true) {}
};

TEST_F(MasterVerificationOfTwoRivals, AHeldVerificationOfOneRivalHoldsNoOther)
{
   EXPECT_FALSE(election_->VerifyMaster(Rival(11, "host-y", kThirdAddress)));
   std::unique_ptr<OvoTest::AcceptedPeer> held = listener_.Accept("server");
   ASSERT_TRUE(held);
   EXPECT_EQ(RequestBytes(11), held->ReadExactly(RequestBytes(11).size()));
   EXPECT_TRUE(election_->IsVerifying("host-y"));
   EXPECT_FALSE(election_->VerifyMaster(Rival(22)));
   ASSERT_TRUE(election_->IsVerifying("host-z"));
   std::unique_ptr<OvoTest::AcceptedPeer> rival = listener_.Accept("server");
   ASSERT_TRUE(rival);
   EXPECT_EQ(RequestBytes(22), rival->ReadExactly(RequestBytes(22).size()));
   rival->Write(ReplyBytes(true, 22));
   ASSERT_TRUE(WaitUntil([&]() { return !election_->IsVerifying("host-z"); })) << log_.Text();
   EXPECT_TRUE(election_->VerifyMaster(Rival(22)));
   EXPECT_TRUE(election_->IsVerifying("host-y"));
}

// The responder: a listener of the transport whose accepted connections are read.
class MasterVerificationResponder : public MasterVerification {
protected:
   MasterVerificationResponder() : MasterVerification(false)
   {
      port_ = 0;
      MsgLib::CreateAcceptor(
         "127.0.0.1", port_,
         [](MsgLib::Acceptor*, MsgConnection*, DeadCnxCallback& dead) { dead = [](MsgConnection*) {}; },
         acceptor_);
   }
   ~MasterVerificationResponder() override { acceptor_->Close(); }

   // The reply to the request's bytes; empty when the connection was closed.
   std::string Ask(const std::string& request)
   {
      OvoTest::RawPeer requester(port_, true);
      requester.Write(request);
      try {
         return requester.ReadExactly(24);
      } catch (const Lattix::Exception&) {
         return "";
      }
   }

   int port_ = 0;
   Ref<MsgLib::Acceptor> acceptor_;
};

TEST_F(MasterVerificationResponder, AnswersStatusOneOnlyAsMasterOfTheAskedElection)
{
   election_->OnHostAgentCnxChange(2);
   election_->ClearFlag(TcpSocketsNotSetup);
   election_->OnDatastoreCountChange();
   election_->Start();
   ASSERT_TRUE(network_.RunUntil(At(1)));
   ASSERT_EQ(ELECTION_STARTUP, election_->GetState());
   // In Startup the election id is 0, and still the answer is 0.
   EXPECT_EQ(ReplyBytes(false, 0), Ask(RequestBytes(0, "hostA")));
   ASSERT_TRUE(network_.RunUntil(At(16)));
   ASSERT_EQ(ELECTION_MASTER, election_->GetState());
   const int64_t electionId = At(5);
   ASSERT_EQ(electionId, election_->GetElectionId());
   struct Case {
      int64_t asked;
      bool status;
   };
   const Case cases[] = {{electionId, true}, {electionId + 1, false}, {0, false}};
   for (const Case& c : cases) {
      SCOPED_TRACE(c.asked);
      EXPECT_EQ(ReplyBytes(c.status, electionId), Ask(RequestBytes(c.asked, "hostA")));
   }
   EXPECT_NE(std::string::npos, log_.Text().find("OVO_SM_VERIFY_MASTER_MSG: Sending status true (true && true) to hostA"));
}

TEST_F(MasterVerificationResponder, MalformedRequestsAreDroppedAndTheirConnectionClosed)
{
   struct Case {
      const char* name;
      std::string request;
      const char* line;
   };
   const std::string wellFormed = RequestBytes(0, "hostA");
   std::string longer = wellFormed + "x";
   longer[0] = static_cast<char>(longer.size());
   const std::string tooShort = Le32(8 + 15) + Le32(26) + std::string(15, '\0');
   std::string negative = wellFormed;
   const std::string minusOne = Le32(-1);
   negative.replace(16, 4, minusOne);
   const Case cases[] = {
      {"hostIdLength 5 in 22 bytes", longer,
       "Message size mismatch for (22 != 21) for OVOVerifyMasterMsg hostid - dropping message"},
      {"shorter than 16 bytes", tooShort, "Message size mismatch (15 != 16) for OVOVerifyMasterMsg - dropping message"},
      {"negative hostIdLength", negative,
       "Message size mismatch for (21 != 15) for OVOVerifyMasterMsg hostid - dropping message"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ("", Ask(c.request));
      EXPECT_NE(std::string::npos, log_.Text().find(c.line)) << log_.Text();
   }
   // 21 bytes with hostIdLength 5 are answered.
   EXPECT_EQ(ReplyBytes(false, 0), Ask(wellFormed));
}

// A peer that names itself the rival on a connection of its own cannot answer
// for it: only the connection the verification opened counts.
class MasterVerificationForgedReply : public MasterVerification {
protected:
   MasterVerificationForgedReply()
   {
      MsgLib::CreateAcceptor(
         "127.0.0.1", port_,
         [](MsgLib::Acceptor*, MsgConnection*, DeadCnxCallback& dead) { dead = [](MsgConnection*) {}; },
         acceptor_);
   }
   ~MasterVerificationForgedReply() override { acceptor_->Close(); }

   int port_ = 0;
   Ref<MsgLib::Acceptor> acceptor_;
};

TEST_F(MasterVerificationForgedReply, AReplyOnAnotherConnectionThanTheVerificationsChangesNothing)
{
   StartMaster();
   const int64_t rivalElection = 987654321;
   RivalSends(16.5, AmMasterMsg, rivalElection, listener_.Port());
   ASSERT_TRUE(network_.RunUntil(At(16.6)));
   std::unique_ptr<OvoTest::AcceptedPeer> rival = listener_.Accept("server");
   ASSERT_TRUE(rival);
   EXPECT_EQ(RequestBytes(rivalElection), rival->ReadExactly(RequestBytes(0).size()));

   // The forger introduces itself as host-z, then answers status 1.
   OvoTest::RawPeer forger(port_, true);
   forger.Write(RequestBytes(rivalElection, "host-z"));
   EXPECT_EQ(24u, forger.ReadExactly(24).size());
   forger.Write(ReplyBytes(true, rivalElection));
   ASSERT_TRUE(WaitUntil([&]() { return log_.Text().find("No match for host host-z") != std::string::npos; }))
      << log_.Text();
   EXPECT_TRUE(election_->IsVerifying());

   // The rival's own answer decides.
   rival->Write(ReplyBytes(false, rivalElection));
   WaitForOutcome();
   EXPECT_FALSE(election_->VerifyMaster(Rival(rivalElection)));
}

} // namespace
