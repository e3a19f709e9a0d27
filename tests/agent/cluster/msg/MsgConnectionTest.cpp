#include "agent/interfaces/MsgConnection.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/interfaces/Msg.h"
#include "agent/cluster/msg/AcceptorImpl.h"
#include "agent/cluster/msg/MsgLib.h"
#include "agent/cluster/msg/PendingConnections.h"
#include "lattix/main/Exception.h"
#include "lattix/main/StringWriter.h"
#include "tests/support/AgentHome.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/PeerTransportTestSupport.h"
#include "tests/support/TestEvent.h"
#include "tests/support/WatchedLog.h"
#include "tests/support/YoxThreadContext.h"

namespace {

using Lattix::Ref;
using MsgLib::Msg;
using OvoTest::MsgBytes;
using OvoTest::RawPeer;
using OvoTest::Received;

size_t CountOf(const std::string& text, const std::string& part)
{
   size_t count = 0;
   for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
      ++count;
   }
   return count;
}

// Whether the thread sleeps (waits on a lock, a condition or a descriptor).
bool IsAsleep(pid_t thread)
{
   std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
   std::string line;
   std::getline(stat, line);
   size_t end = line.rfind(')');
   return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
}

// An acceptor on loopback whose connections report to `received`; types 1, 2, 99 have listeners
// (14 has none). With TLS the connections are the handshake queue's.
class Transport : public ::testing::TestWithParam<bool> {
protected:
   static void SetUpTestSuite() { OvoTest::StartPeerTransportApp(); }

   void SetUp() override
   {
      MsgLib::Initialize(GetParam());
      MsgLib::Start();
      for (uint32_t type : {1u, 2u, 99u}) {
         RegisterMsgTypeListener(type, [received = received_](MsgConnection*, Msg* message) { received->Add(message); });
      }
      RegisterMsgTypeListener(14, nullptr);
      Start();
   }

   void TearDown() override
   {
      acceptor_->Close();
      std::vector<Ref<MsgConnection>> accepted;
      {
         std::lock_guard<std::mutex> guard(state_->lock);
         accepted.swap(state_->accepted);
      }
      // Outside the lock, which a closed connection's dead callback takes.
      for (const Ref<MsgConnection>& connection : accepted) {
         connection->Close();
      }
   }

   void Start(bool readConnections = true)
   {
      if (!acceptor_.IsNull()) {
         acceptor_->Close();
      }
      port_ = 0;
      // The callbacks run on the pool and may come after the case ended: they
      // hold what they touch.
      MsgLib::CreateAcceptor(
         "127.0.0.1", port_,
         [state = state_, received = received_, readConnections](MsgLib::Acceptor*, MsgConnection* connection,
                                                                 DeadCnxCallback& dead) {
            if (state->registerNext) {
               MsgLib::NoteRegistered(connection);
            }
            {
               std::lock_guard<std::mutex> guard(state->lock);
               state->accepted.push_back(connection);
            }
            state->acceptedEvent.Raise();
            if (readConnections) {
               dead = [state, received](MsgConnection* gone) {
                  {
                     std::lock_guard<std::mutex> guard(state->lock);
                     state->dead.push_back(gone);
                     state->deadChanged.notify_all();
                  }
                  received->AddDead();
               };
            }
         },
         acceptor_);
   }

   Ref<MsgConnection> Accepted(size_t index = 0)
   {
      if (!state_->acceptedEvent.WaitFor(static_cast<int>(index + 1))) {
         return nullptr;
      }
      std::lock_guard<std::mutex> guard(state_->lock);
      return state_->accepted[index];
   }

   std::unique_ptr<RawPeer> Peer() { return std::make_unique<RawPeer>(port_, GetParam()); }

   // The index-th connection's peer, its connection registered by the owner or not.
   std::unique_ptr<RawPeer> Peer(size_t index, bool registered)
   {
      state_->registerNext = registered;
      auto peer = Peer();
      EXPECT_FALSE(Accepted(index).IsNull());
      return peer;
   }

   // Whether the index-th accepted connection was found dead, waiting up to waitMs for it.
   bool Dead(size_t index, int waitMs = 0)
   {
      Ref<MsgConnection> connection = Accepted(index);
      std::unique_lock<std::mutex> guard(state_->lock);
      return state_->deadChanged.wait_for(guard, std::chrono::milliseconds(waitMs), [&] {
         return std::find(state_->dead.begin(), state_->dead.end(), connection.Get()) != state_->dead.end();
      });
   }

   // What the acceptor's and the connections' callbacks record.
   struct Accepts {
      std::mutex lock;
      std::vector<Ref<MsgConnection>> accepted;
      std::vector<MsgConnection*> dead;
      std::condition_variable deadChanged;
      std::atomic<bool> registerNext{false};
      OvoTest::TestEvent acceptedEvent;
   };

   std::shared_ptr<Received> received_ = std::make_shared<Received>();
   std::shared_ptr<Accepts> state_ = std::make_shared<Accepts>();
   Ref<MsgLib::Acceptor> acceptor_;
   int port_ = 0;
};

TEST_P(Transport, MessagesOfOneWriteAreAllDispatchedInOrder)
{
   auto peer = Peer();
   peer->Write(MsgBytes(12, 1, 'a') + MsgBytes(8, 2) + MsgBytes(20, 99, 'c'));
   ASSERT_TRUE(received_->WaitForMessages(3));
   std::vector<Received::Entry> entries = received_->Entries();
   EXPECT_EQ(1, entries[0].type);
   EXPECT_EQ("aaaa", entries[0].payload);
   EXPECT_EQ(2, entries[1].type);
   EXPECT_EQ("", entries[1].payload);
   EXPECT_EQ(99, entries[2].type);
   EXPECT_EQ(std::string(12, 'c'), entries[2].payload);
   EXPECT_EQ(0, received_->Dead());
}

// What unregistered peers' messages hold draws on their shared budget (16 MB beyond the
// 16 KB each may hold): eight that send all but the last thousand bytes of a 2,000,000-byte
// message fit, a ninth is closed while its message comes in and the eight stay open; a
// registered peer's message draws nothing.
TEST_P(Transport, UnregisteredPeersMessagesDrawOnTheirSharedBudget)
{
   auto* acceptor = dynamic_cast<MsgLib::AcceptorImpl*>(acceptor_.Get());
   ASSERT_NE(nullptr, acceptor);
   MsgLib::PendingConnections& pending = acceptor->Pending();
   const size_t perHolder = 2000000 - MsgLib::PendingConnections::kFreeBytesPerConnection;
   const std::string almostWhole = MsgBytes(2000000, 1).substr(0, 2000000 - 1000);
   std::vector<std::unique_ptr<RawPeer>> holders;
   for (size_t i = 0; i < 8; ++i) {
      holders.push_back(Peer(i, false));
      holders.back()->Write(almostWhole);
      ASSERT_TRUE(OvoTest::WaitUntil([&] { return pending.ChargedBytes() == (i + 1) * perHolder; }))
         << pending.ChargedBytes() << " bytes charged for " << i + 1 << " held messages";
   }
   auto ninth = Peer(8, false);
   try {
      ninth->Write(almostWhole);
   } catch (const Lattix::Exception&) {
      // Refused while it came in.
   }
   EXPECT_TRUE(Dead(8, 10000)) << "the ninth held its message past the budget";
   for (size_t i = 0; i < holders.size(); ++i) {
      EXPECT_FALSE(Dead(i)) << "holder " << i;
   }
   EXPECT_EQ(8 * perHolder, pending.ChargedBytes());

   auto registered = Peer(9, true);
   registered->Write(MsgBytes(2000000, 1));
   ASSERT_TRUE(received_->WaitForMessages(1));
   EXPECT_EQ(2000000, received_->Entries()[0].length);
   EXPECT_EQ(8 * perHolder, pending.ChargedBytes());
   holders.clear();
   EXPECT_TRUE(OvoTest::WaitUntil([&] { return pending.ChargedBytes() == 0; }));
}

TEST_P(Transport, HeaderCutAtTheEndOfAFullBufferIsAssembled)
{
   auto peer = Peer();
   std::string second = MsgBytes(30, 2, 'z');
   // 9,997 bytes of message and the first 3 of the next header fill the receive buffer.
   peer->Write(MsgBytes(9997, 1, 'f') + second.substr(0, 3));
   ASSERT_TRUE(received_->WaitForMessages(1));
   peer->Write(second.substr(3, 5));
   peer->Write(second.substr(8));
   ASSERT_TRUE(received_->WaitForMessages(2));
   std::vector<Received::Entry> entries = received_->Entries();
   EXPECT_EQ(9997, entries[0].length);
   EXPECT_EQ(std::string(9989, 'f'), entries[0].payload);
   EXPECT_EQ(2, entries[1].type);
   EXPECT_EQ(std::string(22, 'z'), entries[1].payload);
}

TEST_P(Transport, LengthsOutsideTheLimitsKillTheConnectionAndTheLimitsArrive)
{
   struct Case {
      int32_t length;
      bool arrives;
   };
   const Case cases[] = {{8, true}, {2000000, true}, {7, false}, {2000001, false}, {-8, false}};
   for (const Case& c : cases) {
      SCOPED_TRACE(c.length);
      received_ = std::make_shared<Received>();
      SetUp();
      OvoTest::WatchedLog log;
      auto peer = Peer();
      // A bad header goes alone: the connection ends before any payload could follow.
      std::string bytes = MsgBytes(8, 1);
      memcpy(&bytes[0], &c.length, 4);
      if (c.arrives) {
         bytes = MsgBytes(c.length, 1, 'q');
      }
      peer->Write(bytes);
      if (c.arrives) {
         ASSERT_TRUE(received_->WaitForMessages(1));
         EXPECT_EQ(c.length, received_->Entries()[0].length);
         EXPECT_EQ(0, received_->Dead());
         continue;
      }
      ASSERT_TRUE(received_->WaitForDead());
      EXPECT_TRUE(log.WaitForText("MsgStream::ReadComplete: message of length " + std::to_string(c.length) +
                                  " > 2000000"));
      // The peer sees its connection end.
      EXPECT_EQ("", peer->ReadExactly(1));
      EXPECT_EQ(1, received_->Dead());
      EXPECT_TRUE(received_->Entries().empty());
   }
}

TEST_P(Transport, TypeAboveTheTableKillsAndAnUnlistenedTypeIsSkipped)
{
   OvoTest::WatchedLog log;
   auto skipping = Peer();
   skipping->Write(MsgBytes(10, 14) + MsgBytes(9, 1, 'n'));
   ASSERT_TRUE(received_->WaitForMessages(1));
   EXPECT_EQ(1, received_->Entries()[0].type);
   EXPECT_TRUE(log.WaitForText("No listener for message 14"));
   EXPECT_EQ(0, received_->Dead());

   auto killed = Peer();
   killed->Write(MsgBytes(8, 100) + MsgBytes(8, 2));
   ASSERT_TRUE(received_->WaitForDead());
   EXPECT_TRUE(log.WaitForText("Msg type too large (100 >= 100)"));
   EXPECT_EQ("", killed->ReadExactly(1));
   EXPECT_EQ(1, received_->Dead());
   EXPECT_EQ(1u, received_->Entries().size());
   Ref<MsgConnection> connection = Accepted(1);
   ASSERT_FALSE(connection.IsNull());
   EXPECT_TRUE(connection->IsClosed());
}

TEST_P(Transport, SentMessagesArriveWholeAndInOrder)
{
   auto peer = Peer();
   Ref<MsgConnection> connection = Accepted();
   ASSERT_FALSE(connection.IsNull());
   std::string expected;
   for (int i = 0; i < 3; ++i) {
      Ref<Msg> message(new Msg(100000, 40 + i));
      memset(message->GetData(), 'a' + i, message->GetDataLength());
      connection->Send(message);
      expected += std::string(message->GetBuffer(), static_cast<size_t>(message->GetLength()));
   }
   EXPECT_EQ(expected, peer->ReadExactly(expected.size()));
}

TEST_P(Transport, WriteErrorDropsEveryQueuedMessage)
{
   auto peer = Peer();
   Ref<MsgConnection> connection = Accepted();
   ASSERT_FALSE(connection.IsNull());
   OvoTest::WatchedLog log;
   // The peer reads nothing: more than the socket buffers hold is sent, so a write is still in
   // flight when the close fails it, and whatever queued behind it goes with it.
   constexpr uint32_t kLarge = MsgLib::kMaxMsgLength - MsgLib::kMinMsgLength;
   size_t sent = 0;
   for (uint32_t length : {kLarge, kLarge, kLarge, 4u, 4u}) {
      Ref<Msg> message(new Msg(length, 1));
      connection->Send(message);
      sent += static_cast<size_t>(message->GetLength());
   }
   connection->Close();
   ASSERT_TRUE(log.WaitForText("pending writes dropped"));
   EXPECT_LT(peer->ReadExactly(sent).size(), sent);
   // The queue is empty again: each next message is written (and fails) at once,
   // the second behind whatever the first one's failure still does.
   for (size_t failures : {2u, 3u}) {
      connection->Send(new Msg(4, 1));
      ASSERT_TRUE(OvoTest::WaitUntil([&] { return CountOf(log.Text(), "pending writes dropped") >= failures; }))
         << log.Text();
      EXPECT_EQ(failures, CountOf(log.Text(), "WriteComplete: Error ")) << log.Text();
   }
   EXPECT_EQ(0u, CountOf(log.Text(), "Error sending next asynch message"));
}

TEST_P(Transport, CloseAndWaitWaitsForTheRunningListener)
{
   std::promise<void> entered;
   std::promise<void> release;
   std::shared_future<void> released = release.get_future().share();
   RegisterMsgTypeListener(3, [&entered, released](MsgConnection*, Msg*) {
      entered.set_value();
      released.wait();
   });
   auto peer = Peer();
   Ref<MsgConnection> connection = Accepted();
   ASSERT_FALSE(connection.IsNull());
   peer->Write(MsgBytes(8, 3));
   entered.get_future().wait();
   std::atomic<bool> returned{false};
   std::atomic<pid_t> closerThread{0};
   std::thread closer([&] {
      OvoTest::YoxThreadContext context;
      closerThread = static_cast<pid_t>(syscall(SYS_gettid));
      connection->CloseAndWait();
      returned = true;
   });
   // The closer either returns or goes to sleep waiting for the listener.
   ASSERT_TRUE(OvoTest::WaitUntil([&] { return returned || (closerThread != 0 && IsAsleep(closerThread)); }));
   EXPECT_FALSE(returned);
   release.set_value();
   closer.join();
   EXPECT_TRUE(returned);
   EXPECT_TRUE(connection->IsClosed());
   // Closed by its owner: no dead-connection callback. A connection the peer
   // kills afterwards is the one reported dead.
   auto killed = Peer();
   ASSERT_FALSE(Accepted(1).IsNull());
   killed->Write(MsgBytes(8, 100));
   ASSERT_TRUE(received_->WaitForDead());
   EXPECT_EQ(1, received_->Dead());
   RegisterMsgTypeListener(3, nullptr);
}

TEST_P(Transport, ConnectionWithoutDeadCallbackIsNeverRead)
{
   OvoTest::WatchedLog log;
   Start(false);
   auto peer = Peer();
   ASSERT_FALSE(Accepted().IsNull());
   EXPECT_TRUE(log.WaitForText("Null functor"));
   peer->Write(MsgBytes(8, 1));
   // A marker through a connection that is read: the transport read it after
   // the message above was written.
   Start();
   auto marker = Peer();
   marker->Write(MsgBytes(8, 2));
   ASSERT_TRUE(received_->WaitForMessages(1));
   std::vector<Received::Entry> entries = received_->Entries();
   ASSERT_EQ(1u, entries.size());
   EXPECT_EQ(2, entries[0].type);
}

TEST_P(Transport, PeerAddressIsTheRemoteEnd)
{
   auto peer = Peer();
   Ref<MsgConnection> connection = Accepted();
   ASSERT_FALSE(connection.IsNull());
   std::string address;
   int port = -1;
   connection->GetPeerAddress(address, port);
   EXPECT_EQ("127.0.0.1", address);
   EXPECT_GT(port, 0);
   Ref<Lattix::Ssl::SSLBindingInfoImpl> binding;
   connection->GetSslBindingInfo(binding);
   EXPECT_EQ(GetParam(), !binding.IsNull());
   if (!binding.IsNull()) {
      EXPECT_EQ(OvoTest::HostThumbprint(), binding->GetThumbprint());
   }
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, Transport, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tls" : "Plain"; });

// The transport with "ovo.msgReadTimeout" at one second.
class ReadTimeout : public Transport {
protected:
   void SetUp() override
   {
      OvoTest::CommonTestApp::Get().Rewrite("<ovo><msgReadTimeout>1</msgReadTimeout></ovo>");
      Transport::SetUp();
   }

   void TearDown() override
   {
      Transport::TearDown();
      OvoTest::CommonTestApp::Get().Rewrite("");
      MsgLib::Initialize(false);
   }
};

TEST_P(ReadTimeout, AMessageMustArriveWholeInTimeAndAnUnregisteredPeerMustSendOne)
{
   struct Case {
      const char* name;
      bool registered;
      std::string first;     // written at once
      int trickle;           // then one more byte of a 1,000-byte message every 250 ms, so many times
      bool ends;
   };
   const std::string begun = MsgBytes(1000, 1).substr(0, 20);
   const Case cases[] = {
      {"unregistered, silent", false, "", 0, true},
      {"unregistered, a message begun", false, begun, 0, true},
      {"registered, a message begun", true, begun, 0, true},
      {"registered, a message trickling in past the time-out", true, begun, 12, true},
      {"registered, silent", true, "", 0, false},
      {"registered, a whole message", true, MsgBytes(1000, 1), 0, false},
   };
   OvoTest::WatchedLog log;
   std::vector<std::unique_ptr<RawPeer>> peers;
   for (const Case& c : cases) {
      peers.push_back(Peer(peers.size(), c.registered));
      if (!c.first.empty()) {
         peers.back()->Write(c.first);
      }
   }
   // The trickle keeps bytes coming, each within the time-out of the one before.
   std::thread trickling([&] {
      OvoTest::YoxThreadContext context;
      for (int step = 0; step < 12; ++step) {
         std::this_thread::sleep_for(std::chrono::milliseconds(250));
         for (size_t i = 0; i < peers.size(); ++i) {
            if (step < cases[i].trickle && !Dead(i)) {
               try {
                  peers[i]->Write("t");
               } catch (const Lattix::Exception&) {
               }
            }
         }
      }
   });
   for (size_t i = 0; i < peers.size(); ++i) {
      if (cases[i].ends) {
         const bool dead = Dead(i, 8000);
         EXPECT_TRUE(dead) << cases[i].name << ": still open";
         // Read only from a connection that ended: the read would wait for ever otherwise.
         if (dead) {
            EXPECT_EQ("", peers[i]->ReadExactly(1)) << cases[i].name;
         }
      }
   }
   trickling.join();
   // Every deadline passed by now: the ones left were never armed.
   for (size_t i = 0; i < peers.size(); ++i) {
      if (!cases[i].ends) {
         EXPECT_FALSE(Dead(i)) << cases[i].name << ": ended";
      }
   }
   EXPECT_TRUE(log.WaitForText("No message from unregistered peer 127.0.0.1:"));
   EXPECT_TRUE(log.WaitForText(" still incomplete after 1 seconds - closing the connection"));
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, ReadTimeout, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tls" : "Plain"; });

// In the child: a listener that throws ends the process after its line.
void ThrowFromListenerInChild()
{
   OvoTest::StartPeerTransportApp();
   MsgLib::Initialize(true);
   MsgLib::Start();
   RegisterMsgTypeListener(1, [](MsgConnection*, Msg*) { throw Lattix::IOException("listener broke"); });
   int port = 0;
   Ref<MsgLib::Acceptor> acceptor;
   MsgLib::CreateAcceptor("127.0.0.1", port,
                          [](MsgLib::Acceptor*, MsgConnection*, DeadCnxCallback& dead) { dead = [](MsgConnection*) {}; },
                          acceptor);
   RawPeer peer(port, true);
   peer.Write(MsgBytes(8, 1));
   peer.ReadExactly(1);
   std::this_thread::sleep_for(std::chrono::seconds(10));
   exit(0);
}

TEST(TransportDeathTest, ListenerExceptionEndsTheProcess)
{
   // The child needs the application's threads: it runs the test from the start.
   std::string style = ::testing::FLAGS_gtest_death_test_style;
   ::testing::FLAGS_gtest_death_test_style = "threadsafe";
   OVO_EXPECT_PANIC(ThrowFromListenerInChild(), "Message callback error listener broke\n(.|\n)*ASSERT ");
   ::testing::FLAGS_gtest_death_test_style = style;
}

TEST(MsgTypeListeners, RegistrationAboveTheTableThrowsAndTheLastOneWins)
{
   OvoTest::StartPeerTransportApp();
   int first = 0;
   int second = 0;
   RegisterMsgTypeListener(99, [&first](MsgConnection*, Msg*) { ++first; });
   OvoTest::WatchedLog log;
   EXPECT_THROW(RegisterMsgTypeListener(100, [](MsgConnection*, Msg*) {}), Lattix::InvalidArgumentException);
   EXPECT_TRUE(log.WaitForText("RegisterMsgTypeListener: Msg type too large (100 >= 100)"));
   RegisterMsgTypeListener(98, [&second](MsgConnection*, Msg*) { ++second; });
   RegisterMsgTypeListener(98, [&first](MsgConnection*, Msg*) { ++first; });

   MsgLib::Initialize(false);
   int port = 0;
   Ref<MsgLib::Acceptor> acceptor;
   OvoTest::TestEvent dead;
   MsgLib::CreateAcceptor("127.0.0.1", port,
                          [&dead](MsgLib::Acceptor*, MsgConnection*, DeadCnxCallback& callback) {
                             callback = [&dead](MsgConnection*) { dead.Raise(); };
                          },
                          acceptor);
   {
      RawPeer peer(port, false);
      peer.Write(MsgBytes(8, 99) + MsgBytes(8, 98));
   }
   ASSERT_TRUE(dead.WaitFor());
   EXPECT_EQ(2, first);
   EXPECT_EQ(0, second);
   acceptor->Close();
   RegisterMsgTypeListener(98, nullptr);
   RegisterMsgTypeListener(99, nullptr);
}

} // namespace

namespace {

TEST(TransportState, DumpShowsTheSwitchAndTheHandshakeQueue)
{
   OvoTest::StartPeerTransportApp();
   struct Case {
      bool useSSL;
      std::string start;
      bool queueLines;
   };
   const Case cases[] = {
      {false, "  MsgLib:\n  useSSL=0", false},
      {true, "  MsgLib:\n  useSSL=1\n", true},
   };
   for (const Case& c : cases) {
      MsgLib::Initialize(c.useSSL);
      Lattix::Ref<Lattix::StringWriter> writer = Lattix::CreateStringWriter();
      MsgLib::DumpState(writer.Get(), "  ");
      std::string text = writer->GetString();
      EXPECT_EQ(c.start, text.substr(0, c.start.size()));
      EXPECT_EQ(c.queueLines, text.find("     _numThreads = ") != std::string::npos) << text;
   }
   MsgLib::Initialize(false);
}

} // namespace
