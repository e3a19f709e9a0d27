/*
 * Exercises EventManagerImpl inside the test process, from posting an event to its publication on
 * the notification bus and its transfer from a slave to its master. An EventCluster answers the
 * manager's questions about host id, role and connections, while an EventRecorder copies what the
 * bus carries, so a test posts, waits for a count and then compares. Messages of type 17 travel
 * over real peer connections and are handled by the manager last installed with
 * Ivex::SetEventManager. The bus and the installed manager are shared by the whole process, so the
 * fixture registers its recorder before a test and clears both afterwards.
 */
#include "agent/service/EventManagerImpl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/interfaces/MasterConnection.h"
#include "agent/common/OvoEvents.h"
#include "agent/cluster/RemoteHost.h"
#include "agent/interfaces/Msg.h"
#include "agent/interfaces/MsgConnection.h"
#include "agent/cluster/msg/MsgLib.h"
#include "agent/notifications/Notification.h"
#include "agent/notifications/NotificationSupport.h"
#include "common/YoxXml.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/zeb.event.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/Primitive.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/IdleClusterManager.h"
#include "tests/support/PeerLink.h"
#include "tests/support/PeerTransportTestSupport.h"
#include "tests/support/TestClock.h"

namespace {

using Ivex::Notifications::Notification;
using Lattix::Ref;

const char kTypeId[] = "com.quandrel.dw.HA.ConnectedToMaster";

// A remote host record that only names its host.
class NamedHost : public Ivex::Cluster::RemoteHost {
public:
   explicit NamedHost(const std::string& hostId) : hostId_(hostId) {}
   void Send(const Ref<MsgLib::Msg>&) override {}
   std::string GetHostId() override { return hostId_; }

private:
   // With a private destructor the object can live only on the heap, where its Ref releases it.
   ~NamedHost() override = default;
   std::string hostId_;
};

// The cluster manager as the event manager asks it: this host's id, the
// master record of a slave, the slaves of a master and their connections.
class EventCluster : public OvoTest::IdleClusterManager {
public:
   void GetHostId(std::string& out) override
   {
      // Locked because the manager may ask from a thread other than the one in which the test
      // changes the answers.
      std::lock_guard<std::mutex> guard(lock_);
      out = hostId_;
   }
   void GetMaster(Ref<Ivex::Cluster::MasterConnection>& out) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      // Without a master, out keeps whatever the caller put in it.
      if (master_) {
         out = master_;
      }
   }
   bool FindSlave(const std::string& hostId, Ref<Ivex::Cluster::RemoteHost>& out) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      // Slaves are found only in the master role, so a listed slave stays unknown until
      // BecomeMaster has been called.
      if (!isMaster_ || slaves_.count(hostId) == 0) {
         return false;
      }
      out = new NamedHost(hostId);
      return true;
   }
   bool IsFromSlave(MsgConnection* connection, int32_t) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      // Compares the connection's address and ignores both the role and the peer's name, so a
      // second connection named slave-a does not match the one listed under that id.
      for (const auto& slave : slaves_) {
         if (slave.second == connection) {
            return true;
         }
      }
      return false;
   }

   void SetHostId(const std::string& hostId) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      hostId_ = hostId;
   }
   void SetMaster(const Ref<Ivex::Cluster::MasterConnection>& master)
   {
      std::lock_guard<std::mutex> guard(lock_);
      master_ = master;
   }
   void BecomeMaster()
   {
      std::lock_guard<std::mutex> guard(lock_);
      isMaster_ = true;
   }
   void AddSlave(const std::string& hostId, MsgConnection* connection)
   {
      std::lock_guard<std::mutex> guard(lock_);
      // A second call with the same id replaces the connection.
      slaves_[hostId] = connection;
   }

private:
   ~EventCluster() override = default;

   std::mutex lock_;
   std::string hostId_;
   Ref<Ivex::Cluster::MasterConnection> master_;
   bool isMaster_ = false;
   // Plain pointers that hold no reference, so a PeerLink or a Ref in the test has to keep the
   // connections alive while the manager can ask about them.
   std::map<std::string, MsgConnection*> slaves_;
};

// What one published event held when it was published.
struct Published {
   // Values are copied instead of keeping the event, because an event object can still change
   // after its publication, as CompleteEventTag does to a tag.
   int32_t key;
   std::string tag;
   std::string hostId;
   int64_t createdTime;
};

// Every event published on the notification bus while it is registered.
class EventRecorder : public Ivex::Notifications::NotificationHandler<Zeb::Event::Event>, public Lattix::ObjectImpl {
public:
   void Handle(const Notification<Zeb::Event::Event>* notification) override
   {
      Zeb::Event::Event* event = notification->GetChange();
      Published published{event->GetKey(), event->IsSetChangeTag() ? event->GetChangeTag() : std::string("<none>"),
                          event->IsSetHost() ? event->GetHost()->GetHost()->GetId() : std::string("<none>"),
                          event->GetCreatedTime().ToMicros()};
      std::lock_guard<std::mutex> guard(lock_);
      published_.push_back(published);
      changed_.notify_all();
   }

   bool WaitFor(size_t count)
   {
      // count is the total since the recorder was made, not the number of new events, and a higher
      // total satisfies it too. The result is false if ten seconds pass without reaching it.
      std::unique_lock<std::mutex> guard(lock_);
      return changed_.wait_for(guard, std::chrono::seconds(10), [&] { return published_.size() >= count; });
   }
   std::vector<Published> Get()
   {
      std::lock_guard<std::mutex> guard(lock_);
      // A copy, so a test can compare it while further events arrive.
      return published_;
   }

private:
   ~EventRecorder() override = default;

   std::mutex lock_;
   std::condition_variable changed_;
   std::vector<Published> published_;
};

Ref<Zeb::Event::EventEx> MakeEvent(const std::string& typeId = kTypeId)
{
   Ref<Zeb::Event::EventEx> event(Zeb::Event::EventEx::Create());
   // Key, tag and host stay unset here, so whatever a test later finds in them came from the
   // manager or from the test itself. The created time is a constant, 1700000000 seconds in
   // microseconds, so it can be compared exactly.
   event->SetEventTypeId(typeId);
   event->SetCreatedTime(Lattix::System::DateTime(1700000000000000, false));
   return event;
}

EventManagerImpl::RandomSource FixedRandom(int32_t value)
{
   // Copies length bytes out of a single int32, so it serves requests of at most four bytes. The
   // value then appears as the instance id in the tags.
   return [value](size_t length, void* buffer) {
      std::memcpy(buffer, &value, length);
      return true;
   };
}

// A type-17 message as the transport hands it over: header, XML length, the
// reserved word, the send time and the text.
// The shared services these tests stand on, once per process.
bool StartServices()
{
   // A static local is initialised once, on the first call; later calls return the stored result
   // without starting the services again.
   static const bool started = [] {
      OvoTest::StartPeerLinkTransport();
      OvoTest::StartApiTypes();
      return Ivex::Notifications::InitModule();
   }();
   return started;
}

Ref<MsgLib::Msg> EventMsg(const std::string& xml, uint32_t xmlLength, int64_t sendTime)
{
   // The payload is 16 fixed bytes and then the text: XML length at offset 0, reserved word at 4,
   // send time at 8. Its size comes from the text itself, whereas xmlLength is written as given,
   // so a test can make the two disagree.
   Ref<MsgLib::Msg> message(new MsgLib::Msg(static_cast<uint32_t>(16 + xml.size()), 17));
   char* payload = message->GetData();
   // Gives the reserved word a defined value, as no later copy touches bytes 4 to 7.
   std::memset(payload, 0, 16);
   std::memcpy(payload, &xmlLength, sizeof xmlLength);
   std::memcpy(payload + 8, &sendTime, sizeof sendTime);
   std::memcpy(payload + 16, xml.data(), xml.size());
   return message;
}

Ref<MsgLib::Msg> EventMsg(const std::string& xml, int64_t sendTime = -1)
{
   // The stated length is the text's own here, and the default send time of -1 stands for none,
   // which leaves the created time uncorrected.
   return EventMsg(xml, static_cast<uint32_t>(xml.size()), sendTime);
}

std::string WireBytes(MsgLib::Msg* message)
{
   // Takes the whole buffer with the message header, so the result can be written straight to a
   // peer connection.
   return std::string(message->GetBuffer(), static_cast<size_t>(message->GetLength()));
}

std::string TaggedEventXml(const std::string& tag)
{
   Ref<Zeb::Event::EventEx> event = MakeEvent();
   // Key 0 is what a slave's first event carries; a master that publishes the event under another
   // key has therefore replaced it.
   event->SetKey(0);
   event->SetChangeTag(tag);
   return Yox::SerializeObjectToXml(event.Get());
}

class EventManagerTest : public ::testing::Test {
protected:
   // The members are initialised before this body runs, started_ first, so the services are up
   // before the recorder is registered on the bus.
   EventManagerTest() { Notification<Zeb::Event::Event>::AddListener(recorder_.Get()); }
   ~EventManagerTest() override
   {
      // Takes the recorder off the bus and uninstalls the manager, so the next test finds neither.
      Notification<Zeb::Event::Event>::RemoveListener(recorder_.Get());
      Ivex::SetEventManager(nullptr);
   }

   Ref<EventManagerImpl> MakeManager(const Ref<EventCluster>& cluster, int32_t instanceId = 5)
   {
      return MakeManager(cluster, FixedRandom(instanceId));
   }
   Ref<EventManagerImpl> MakeManager(const Ref<EventCluster>& cluster, const EventManagerImpl::RandomSource& random)
   {
      // The lambda holds its own reference, which keeps the cluster alive for as long as the
      // manager keeps the callback.
      Ref<EventCluster> held = cluster;
      Ref<EventManagerImpl> manager(new EventManagerImpl(
         [held]() { return Ref<Ivex::Cluster::ClusterManager>(held.Get()); }, random));
      EXPECT_TRUE(manager->Init());
      return manager;
   }
   // Posts count events and waits until they were published.
   void PostAndWait(EventManagerImpl* manager, int count)
   {
      // Counts from what the recorder already holds, so the helper can be used several times in
      // one test. Its ASSERT leaves just this helper, not the calling test.
      size_t before = recorder_->Get().size();
      for (int i = 0; i < count; ++i) {
         manager->PostEvent(MakeEvent().Get());
      }
      ASSERT_TRUE(recorder_->WaitFor(before + static_cast<size_t>(count)));
   }
   // Whether the log shows the text within ten seconds.
   bool WaitForLog(const std::string& text)
   {
      // Looks up to 1000 times, 10 ms apart. The search covers the whole captured text, so a line
      // logged earlier in the same test also counts.
      for (int i = 0; i < 1000; ++i) {
         if (log_.Text().find(text) != std::string::npos) {
            return true;
         }
         std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return false;
   }

   bool started_ = StartServices();
   OvoTest::CapturedLog log_;
   Ref<EventRecorder> recorder_{new EventRecorder};
};

// Keys count from 0 and tags are "<host id>:<instance id>:<sequence>", with
// the instance id's sign and without a host id before the host has one.
TEST_F(EventManagerTest, EventsAreNumberedAndTagged)
{
   // When the random source fails, the instance id must be 0, as in the tag h7:0:1.
   const EventManagerImpl::RandomSource failing = [](size_t, void*) { return false; };
   struct Case {
      std::string hostId;
      EventManagerImpl::RandomSource random;
      int eventsBefore;
      std::string tag;
   };
   const std::vector<Case> cases = {
      {"", FixedRandom(5), 0, ":5:0"},
      {"h7", FixedRandom(-12), 3, "h7:-12:3"},
      {"h7", failing, 1, "h7:0:1"},
      {"h7", FixedRandom(std::numeric_limits<int32_t>::min()), 0, "h7:-2147483648:0"},
   };
   for (const Case& test : cases) {
      SCOPED_TRACE(test.tag);
      Ref<EventCluster> cluster(new EventCluster);
      cluster->SetHostId(test.hostId);
      Ref<EventManagerImpl> manager = MakeManager(cluster, test.random);
      // A new manager starts again at key 0, but the recorder keeps the events of earlier rows. In
      // the second row before is 1 and four events follow, so published[1] must have key 0 and
      // published[4] key 3 with the tag h7:-12:3.
      size_t before = recorder_->Get().size();
      PostAndWait(manager.Get(), test.eventsBefore + 1);
      const std::vector<Published> published = recorder_->Get();
      ASSERT_EQ(before + static_cast<size_t>(test.eventsBefore) + 1, published.size());
      EXPECT_EQ(0, published[before].key);
      EXPECT_EQ(test.tag, published.back().tag);
      EXPECT_EQ(test.eventsBefore, published.back().key);
   }
}

TEST_F(EventManagerTest, EventOfHostWithoutIdGetsItsHostIdLater)
{
   Ref<EventCluster> cluster(new EventCluster);
   Ref<EventManagerImpl> manager = MakeManager(cluster, 5);
   Ref<Zeb::Event::EventEx> event = MakeEvent();
   // With no host id known yet, LogEvent must leave the host unset. PostEvent further down tags
   // this same object, which is why the test can read the tag from event once it was published.
   manager->LogEvent(event.Get());
   EXPECT_FALSE(event->IsSetHost());
   EXPECT_NE(std::string::npos,
             log_.Text().find("[EventManagerImpl] Event logged when not part of a cluster: EventEx=" +
                              std::string(kTypeId) + " vm= host= tag="));
   manager->PostEvent(event.Get());
   ASSERT_TRUE(recorder_->WaitFor(1));
   ASSERT_EQ(":5:0", event->GetChangeTag());
   // A tag that starts with a colon names no host, so the event counts as local whichever id is
   // asked about.
   EXPECT_TRUE(Ivex::IsLocalEvent(event.Get(), "h7"));
   EXPECT_TRUE(Ivex::IsLocalEvent(event.Get(), "h9"));

   // Completion puts the id before the first colon and sets the event's host. The second call,
   // with h8, must return false and leave both alone, because the tag names a host by then.
   EXPECT_TRUE(Ivex::CompleteEventTag("h7", event.Get()));
   EXPECT_EQ("h7:5:0", event->GetChangeTag());
   ASSERT_TRUE(event->IsSetHost());
   EXPECT_EQ("h7", event->GetHost()->GetHost()->GetId());
   EXPECT_FALSE(Ivex::CompleteEventTag("h8", event.Get()));
   EXPECT_EQ("h7:5:0", event->GetChangeTag());
   EXPECT_EQ("h7", event->GetHost()->GetHost()->GetId());

   // Once the cluster manager names the host, LogEvent stamps it.
   manager->SetLocalHostId("h7");
   Ref<Zeb::Event::EventEx> later = MakeEvent();
   manager->LogEvent(later.Get());
   ASSERT_TRUE(later->IsSetHost());
   EXPECT_EQ("h7", later->GetHost()->GetHost()->GetId());
   EXPECT_EQ("", later->GetHost()->GetName());
}

// A tag belongs to the host whose whole id stands before its first ":", or
// to this host when it was made before the host had an id.
TEST_F(EventManagerTest, LocalEventsByTag)
{
   struct Case {
      std::string tag;
      std::string hostId;
      bool local;
   };
   // The id h70 begins with h7 and must still be foreign, so comparing just the first characters
   // would not do. An empty host id matches a tag without an id but not h7:5:0.
   const std::vector<Case> cases = {
      {"h7:5:0", "h7", true},   {"h7:5:0", "h8", false}, {":5:0", "h8", true},
      {"h70:5:0", "h7", false}, {"h7:5:0", "", false},   {":-3:9", "", true},
   };
   for (const Case& test : cases) {
      SCOPED_TRACE(test.tag + " " + test.hostId);
      Ref<Zeb::Event::EventEx> event = MakeEvent();
      event->SetChangeTag(test.tag);
      EXPECT_EQ(test.local, Ivex::IsLocalEvent(event.Get(), test.hostId));
   }
}

TEST_F(EventManagerTest, EntityArguments)
{
   Ref<Zeb::Event::EventEx> event = MakeEvent();
   // An empty VM path leaves the event untouched: no argument is created here, and the later empty
   // call does not erase the path set before it.
   Ivex::SetEventVm(event.Get(), "");
   EXPECT_FALSE(event->IsSetVm());
   Ivex::SetEventVm(event.Get(), "/ulmo/volumes/ds1/a/a.cfg");
   Ivex::SetEventVm(event.Get(), "");
   ASSERT_TRUE(event->IsSetVm());
   EXPECT_EQ("/ulmo/volumes/ds1/a/a.cfg", event->GetVm()->GetVm()->GetId());
   EXPECT_EQ("zeb.VirtualMachine", event->GetVm()->GetVm()->GetManagedType()->GetName());
   EXPECT_EQ("", event->GetVm()->GetName());

   // Datastore and host differ from the VM: an empty id still creates the argument, whose object
   // id is then empty.
   Ivex::SetEventDatastore(event.Get(), "");
   ASSERT_TRUE(event->IsSetDs());
   EXPECT_EQ("", event->GetDs()->GetDatastore()->GetId());
   EXPECT_EQ("zeb.Datastore", event->GetDs()->GetDatastore()->GetManagedType()->GetName());

   Ivex::SetEventHost(event.Get(), "");
   ASSERT_TRUE(event->IsSetHost());
   EXPECT_EQ("", event->GetHost()->GetHost()->GetId());
   // A second call replaces the host set before.
   Ivex::SetEventHost(event.Get(), "h7");
   EXPECT_EQ("h7", event->GetHost()->GetHost()->GetId());
   EXPECT_EQ("zeb.HostSystem", event->GetHost()->GetHost()->GetManagedType()->GetName());
}

TEST_F(EventManagerTest, DescriptionOfAnEvent)
{
   Ref<Zeb::Event::EventEx> full = MakeEvent("com.quandrel.dw.HA.InvalidMaster");
   Ivex::SetEventVm(full.Get(), "/ulmo/volumes/ds1/a/a.cfg");
   Ivex::SetEventHost(full.Get(), "h7");
   full->SetChangeTag("h7:1:2");
   Ref<Zeb::Event::Event> plain(Zeb::Event::Event::Create());
   struct Case {
      Zeb::Event::Event* event;
      std::string description;
   };
   // An EventEx is described by its event type id, a plain event by the name of its API type.
   // Members that are not set leave nothing after their equals sign.
   const std::vector<Case> cases = {
      {full.Get(), "EventEx=com.quandrel.dw.HA.InvalidMaster vm=/ulmo/volumes/ds1/a/a.cfg host=h7 tag=h7:1:2"},
      {plain.Get(), "Event=zeb.event.Event vm= host= tag="},
   };
   for (const Case& test : cases) {
      // The left-over text shows that DescribeEvent replaces the string and does not append to it.
      std::string description = "left over";
      Ivex::DescribeEvent(test.event, description);
      EXPECT_EQ(test.description, description);
   }
}

// The length checks come before the text is read; a message that passes them
// still yields no event without a tagged event in it.
TEST_F(EventManagerTest, EventMessagesThatHoldNoEvent)
{
   Ref<EventCluster> cluster(new EventCluster);
   Ref<EventManagerImpl> manager = MakeManager(cluster);
   const std::string xml = TaggedEventXml("h1:5:0");
   Ref<Zeb::Event::Event> untagged(Zeb::Event::Event::Create());
   Ref<Zeb::Event::EventEx> holder = MakeEvent();
   Ivex::SetEventHost(holder.Get(), "h1");
   // Serializes to well-formed XML of an object that is no event, so the message is refused for
   // its type and not for its syntax.
   Ref<Zeb::Event::HostEventArgument> notAnEvent(holder->GetHost());
   struct Case {
      const char* name;
      Ref<MsgLib::Msg> message;
      std::string logged;
   };
   // One byte short of the 16 fixed bytes that come before the text.
   Ref<MsgLib::Msg> fifteen(new MsgLib::Msg(15, 17));
   std::memset(fifteen->GetData(), 0, 15);
   // The payload's size is compared with 16 plus the stated XML length. For 0xFFFFFFFF that sum is
   // 4294967311 and needs 64 bits; in 32 bits it would wrap to 15. An empty logged text marks a
   // message that must pass the length checks, so those rows look for the absence of both length
   // messages.
   const std::vector<Case> cases = {
      {"15 bytes", fifteen, "[EventManagerImpl] OVOEventMsg too short: 15 < 16"},
      {"16 bytes, no text", EventMsg("", 0, -1), ""},
      {"length one more", EventMsg(xml, static_cast<uint32_t>(xml.size() + 1), -1),
       "[EventManagerImpl] OVOEventMsg wrong length: " + std::to_string(xml.size() + 16) +
          " != " + std::to_string(xml.size() + 17)},
      {"length one less", EventMsg(xml, static_cast<uint32_t>(xml.size() - 1), -1),
       "[EventManagerImpl] OVOEventMsg wrong length: " + std::to_string(xml.size() + 16) +
          " != " + std::to_string(xml.size() + 15)},
      {"length wrapping", EventMsg("", 0xFFFFFFFFu, -1),
       "[EventManagerImpl] OVOEventMsg wrong length: 16 != 4294967311"},
      {"not xml", EventMsg("no object here"), ""},
      {"not an event", EventMsg(Yox::SerializeObjectToXml(notAnEvent.Get())), ""},
      {"untagged", EventMsg(Yox::SerializeObjectToXml(untagged.Get())),
       "[EventManagerImpl] OVOEventMsg event has no change tag"},
   };
   for (const Case& test : cases) {
      SCOPED_TRACE(test.name);
      // Remembering the log's size limits the search to what this row adds.
      const size_t logged = log_.Text().size();
      EXPECT_TRUE(manager->ParseEventMsg(test.message.Get()).IsNull());
      const std::string text = log_.Text().substr(logged);
      if (test.logged.empty()) {
         EXPECT_EQ(std::string::npos, text.find("too short"));
         EXPECT_EQ(std::string::npos, text.find("wrong length"));
      } else {
         EXPECT_NE(std::string::npos, text.find(test.logged)) << text;
      }
   }
   // The same XML with its right length does parse, so the rows with a wrong length were refused
   // for that length and not for their text.
   Ref<Zeb::Event::Event> event = manager->ParseEventMsg(EventMsg(xml).Get());
   ASSERT_FALSE(event.IsNull());
   EXPECT_EQ("h1:5:0", event->GetChangeTag());
}

// Created times move by the skew only beyond the threshold (15 s by default),
// and not at all without a send time.
TEST_F(EventManagerTest, ClockSkewCorrection)
{
   OvoTest::TestClock clock;
   const int64_t now = 1800000000000000;
   // The time is set by hand, so its difference from a send time is exact to the microsecond.
   clock.SetUtcTimeMicros(now);
   Ref<EventCluster> cluster(new EventCluster);
   Ref<EventManagerImpl> manager = MakeManager(cluster);
   ASSERT_EQ(15000000, manager->GetClockSkewThresholdUs());
   const std::string xml = TaggedEventXml("h1:5:0");
   const int64_t created = 1700000000000000;
   struct Case {
      const char* name;
      int64_t sendTime;
      int64_t createdTime;
   };
   // The skew is now minus the send time, and it is added to the created time once it exceeds
   // 15000000 in either direction. A send time of now - 15000001 moves 1700000000000000 to
   // 1700000015000001, and one microsecond less of skew moves nothing. At both ends of int64 the
   // created time must stay as it is; the lowest value subtracted from now would not even fit into
   // an int64.
   const std::vector<Case> cases = {
      {"no send time", -1, created},
      {"slave behind by the threshold", now - 15000000, created},
      {"slave behind by one more", now - 15000001, created + 15000001},
      {"slave ahead by the threshold", now + 15000000, created},
      {"slave ahead by one more", now + 15000001, created - 15000001},
      {"send time far off", std::numeric_limits<int64_t>::min(), created},
      {"send time at the other end", std::numeric_limits<int64_t>::max(), created},
   };
   for (const Case& test : cases) {
      SCOPED_TRACE(test.name);
      Ref<Zeb::Event::Event> event = manager->ParseEventMsg(EventMsg(xml, test.sendTime).Get());
      ASSERT_FALSE(event.IsNull());
      EXPECT_EQ(test.createdTime, event->GetCreatedTime().ToMicros());
   }
}

// The slave's side: the 24 bytes before the XML and the event in it.
TEST_F(EventManagerTest, SlaveSendsEachEventToItsMaster)
{
   OvoTest::PeerLink master("master-m");
   ASSERT_NE(nullptr, master.Connection());
   Ref<EventCluster> cluster(new EventCluster);
   cluster->SetHostId("slave-a");
   cluster->SetMaster(master.AsMaster());
   Ref<EventManagerImpl> manager = MakeManager(cluster, 5);

   // Clock readings on both sides of the post bracket the send time that the message must carry.
   const int64_t before = GetYoxClock()->GetUtcTimeMicros();
   PostAndWait(manager.Get(), 1);
   const int64_t after = GetYoxClock()->GetUtcTimeMicros();
   const std::string header = master.ReadExactly(24);
   ASSERT_EQ(24u, header.size());
   int32_t total = 0;
   int32_t type = 0;
   uint32_t xmlLength = 0;
   int64_t sendTime = 0;
   // Total length at 0 and type at 4 form the message header; then come the XML length at 8, a
   // reserved word at 12 and the send time at 16. The total counts these 24 bytes as well. Copying
   // with memcpy avoids reading integers through pointers that may be misaligned.
   std::memcpy(&total, header.data(), 4);
   std::memcpy(&type, header.data() + 4, 4);
   std::memcpy(&xmlLength, header.data() + 8, 4);
   std::memcpy(&sendTime, header.data() + 16, 8);
   EXPECT_EQ(17, type);
   EXPECT_EQ(static_cast<int64_t>(xmlLength) + 24, total);
   EXPECT_LE(before, sendTime);
   EXPECT_GE(after, sendTime);
   // The XML follows directly, and the length field just read tells how many bytes to take from
   // the connection.
   const std::string xml = master.ReadExactly(xmlLength);
   ASSERT_EQ(xmlLength, xml.size());
   Ref<Plexo::DataObject> object = Yox::DeserializeObjectFromXml(xml, false);
   Zeb::Event::EventEx* event = dynamic_cast<Zeb::Event::EventEx*>(object.Get());
   ASSERT_NE(nullptr, event);
   EXPECT_EQ("slave-a:5:0", event->GetChangeTag());
   EXPECT_EQ(0, event->GetKey());
   EXPECT_EQ(kTypeId, event->GetEventTypeId());
   // Published here as well.
   EXPECT_EQ("slave-a:5:0", recorder_->Get().back().tag);
}

// An event too long for a peer message is not sent, which would make the
// master drop the connection; it is still published here, and the next one
// goes out on the same connection.
TEST_F(EventManagerTest, EventTooLongForThePeerMessageStaysLocal)
{
   OvoTest::PeerLink master("master-m");
   ASSERT_NE(nullptr, master.Connection());
   Ref<EventCluster> cluster(new EventCluster);
   cluster->SetHostId("slave-a");
   cluster->SetMaster(master.AsMaster());
   Ref<EventManagerImpl> manager = MakeManager(cluster, 5);
   Ref<Zeb::Event::EventEx> huge = MakeEvent();
   // The formatted message alone is as long as the largest peer message, so with the XML around it
   // the event must exceed the limit.
   huge->SetFullFormattedMessage(std::string(MsgLib::kMaxMsgLength, 'm'));
   manager->PostEvent(huge.Get());
   manager->PostEvent(MakeEvent().Get());
   ASSERT_TRUE(recorder_->WaitFor(2));
   EXPECT_NE(std::string::npos, log_.Text().find("[EventManagerImpl] Failed to send event to master: event of "));
   const std::vector<Published> published = recorder_->Get();
   ASSERT_EQ(2u, published.size());
   EXPECT_EQ("slave-a:5:0", published[0].tag);

   // The first bytes on the connection belong to the second event, so nothing of the long one was
   // sent. The long one still used up sequence number 0, which is why this tag ends in 1.
   const std::string header = master.ReadExactly(24);
   ASSERT_EQ(24u, header.size());
   uint32_t xmlLength = 0;
   std::memcpy(&xmlLength, header.data() + 8, 4);
   Ref<Plexo::DataObject> object = Yox::DeserializeObjectFromXml(master.ReadExactly(xmlLength), false);
   Zeb::Event::Event* sent = dynamic_cast<Zeb::Event::Event*>(object.Get());
   ASSERT_NE(nullptr, sent);
   EXPECT_EQ("slave-a:5:1", sent->GetChangeTag());
}

// Module start installs a new manager in place of an earlier one, and type 17
// reaches the one installed last.
TEST_F(EventManagerTest, ModuleStartInstallsTheManager)
{
   ASSERT_TRUE(InitEventManager());
   // Holding a reference keeps the first manager alive after its replacement, so the second cannot
   // be given the same address and comparing the two pointers below means something.
   Ref<EventManager> first(Ivex::GetEventManager());
   ASSERT_NE(nullptr, dynamic_cast<EventManagerImpl*>(first.Get()));
   ASSERT_TRUE(InitEventManager());
   EventManagerImpl* second = dynamic_cast<EventManagerImpl*>(Ivex::GetEventManager());
   ASSERT_NE(nullptr, second);
   EXPECT_NE(first.Get(), second);
   EXPECT_EQ(15000000, second->GetClockSkewThresholdUs());

   // Without a cluster manager no connection is a slave's.
   OvoTest::PeerLink peer("slave-a");
   ASSERT_NE(nullptr, peer.Connection());
   peer.Write(WireBytes(EventMsg(TaggedEventXml("slave-a:5:0")).Get()));
   // A dropped message publishes nothing, so the log line is the sign that it was handled. The
   // empty recorder is checked after that, when it can no longer be empty just because the message
   // is still on its way.
   EXPECT_TRUE(WaitForLog("[EventManagerImpl] Dropping event msg from slave-a"));
   EXPECT_TRUE(recorder_->Get().empty());
}

// What the event bus carried, by kind: the API type's name, else the agent
// event's type id with its first argument.
class KindRecorder : public Ivex::Notifications::NotificationHandler<Zeb::Event::Event>, public Lattix::ObjectImpl {
public:
   void Handle(const Notification<Zeb::Event::Event>* notification) override
   {
      Zeb::Event::Event* event = notification->GetChange();
      std::string kind;
      // An agent event is recorded as type id, severity and, if there are arguments, the first one
      // as key=value. A value that is not a string shows as "?", and an event of neither type
      // leaves kind empty.
      if (auto* failed = dynamic_cast<Zeb::Event::HostIsolationIpPingFailedEvent*>(event)) {
         kind = "HostIsolationIpPingFailedEvent " + failed->GetIsolationIp();
      } else if (auto* agent = dynamic_cast<Zeb::Event::EventEx*>(event)) {
         kind = agent->GetEventTypeId() + " " + agent->GetSeverity();
         if (agent->IsSetArguments() && agent->GetArguments()->GetLength() > 0) {
            Plexo::KeyAnyValue* first = agent->GetArguments()->GetAt(0);
            auto* text = dynamic_cast<Plexo::Primitive<std::string>*>(first->GetValue());
            kind += " " + first->GetKey() + "=" + (text != nullptr ? text->GetValue() : "?");
         }
      }
      std::lock_guard<std::mutex> guard(lock_);
      kinds_.push_back(kind);
      changed_.notify_all();
   }
   std::vector<std::string> WaitFor(size_t count)
   {
      std::unique_lock<std::mutex> guard(lock_);
      // The result of the wait is not needed: after a timeout the shorter list is returned, and
      // the caller's comparison shows which events are missing.
      changed_.wait_for(guard, std::chrono::seconds(10), [&] { return kinds_.size() >= count; });
      return kinds_;
   }

private:
   std::mutex lock_;
   std::condition_variable changed_;
   std::vector<std::string> kinds_;
};

// The cluster monitors' events reach the installed event manager: the
// isolation-address failure as its API event, the others as agent events.
TEST_F(EventManagerTest, MonitorEventsGoThroughTheManager)
{
   Ref<KindRecorder> kinds(new KindRecorder);
   Notification<Zeb::Event::Event>::AddListener(kinds.Get());
   ASSERT_TRUE(InitEventManager());
   // Here isolationIp becomes a member of the API event, whereas unpingableAddrs below stays an
   // argument with its leading space. The event without arguments ends after its severity.
   Ivex::PostOvoEvent(Ivex::OvoEvent{"HostIsolationIpPingFailedEvent", "warning", {{"isolationIp", "198.18.4.1"}}});
   Ivex::PostOvoEvent(Ivex::OvoEvent{"com.quandrel.dw.HA.AllIsoAddrsPingable", "info", {}});
   Ivex::PostOvoEvent(
      Ivex::OvoEvent{"com.quandrel.dw.HA.NotAllHostAddrsPingable", "warning", {{"unpingableAddrs", " h2:10.0.0.2"}}});
   std::vector<std::string> seen = kinds->WaitFor(3);
   // The fixture's destructor removes its own recorder but not this one, and uninstalls the
   // manager but not the event sink, so both are undone here.
   Notification<Zeb::Event::Event>::RemoveListener(kinds.Get());
   Ivex::SetOvoEventSink(nullptr);
   EXPECT_EQ((std::vector<std::string>{"HostIsolationIpPingFailedEvent 198.18.4.1",
                                       "com.quandrel.dw.HA.AllIsoAddrsPingable info",
                                       "com.quandrel.dw.HA.NotAllHostAddrsPingable warning unpingableAddrs= h2:10.0.0.2"}),
             seen);
}

// The master's side over a real peer connection from a slave: a good event is
// published with the master's next key; a malformed one closes the connection.
class MasterEventTest : public EventManagerTest {
protected:
   MasterEventTest()
   {
      cluster_->SetHostId("master-m");
      cluster_->BecomeMaster();
      // ASSERT cannot be used in a constructor, so a failed link is just left out of the cluster
      // and the test checks Connection() itself.
      if (slave_.Connection() != nullptr) {
         cluster_->AddSlave("slave-a", slave_.Connection());
      }
      // Instance id 9 differs from the 5 in the slave's tags, so a tag shows which side made it.
      manager_ = MakeManager(cluster_, 9);
      Ivex::SetEventManager(manager_.Get());
   }

   Ref<EventCluster> cluster_{new EventCluster};
   OvoTest::PeerLink slave_{"slave-a"};
   Ref<EventManagerImpl> manager_;
};

TEST_F(MasterEventTest, MasterTakesItsSlavesEvents)
{
   ASSERT_NE(nullptr, slave_.Connection());
   // Two events of its own use up the master's keys 0 and 1, so the slave's event, which arrives
   // with key 0, must be published with key 2. Sending it with the current time keeps the skew far
   // below the threshold, and the created time stays as it was.
   PostAndWait(manager_.Get(), 2);
   const int64_t now = GetYoxClock()->GetUtcTimeMicros();
   slave_.Write(WireBytes(EventMsg(TaggedEventXml("slave-a:5:0"), now).Get()));
   ASSERT_TRUE(recorder_->WaitFor(3));
   const Published taken = recorder_->Get().back();
   EXPECT_EQ(2, taken.key);
   EXPECT_EQ("slave-a:5:0", taken.tag);
   EXPECT_EQ(1700000000000000, taken.createdTime);
   EXPECT_FALSE(slave_.Connection()->IsClosed());
}

// Whatever the reason, a current slave's message without an event is logged
// and its connection closed.
TEST_F(EventManagerTest, MalformedEventMessageClosesTheConnection)
{
   const std::string xml = TaggedEventXml("slave-a:5:0");
   struct Case {
      const char* name;
      std::string bytes;
      std::string reason;
   };
   // The first row asks for 23 bytes in total: 8 of message header and 15 of payload.
   const std::vector<Case> cases = {
      {"15 bytes", OvoTest::MsgBytes(23, 17, '\0'), "[EventManagerImpl] OVOEventMsg too short: 15 < 16"},
      // Passes both length checks; the empty text holds no event.
      {"16 bytes, no text", WireBytes(EventMsg("", 0, -1).Get()), ""},
      {"length one more", WireBytes(EventMsg(xml, static_cast<uint32_t>(xml.size() + 1), -1).Get()),
       "[EventManagerImpl] OVOEventMsg wrong length: "},
   };
   for (const Case& test : cases) {
      SCOPED_TRACE(test.name);
      // Link, cluster and manager are made anew for each row, because the expected close uses up
      // the connection.
      OvoTest::PeerLink slave("slave-a");
      ASSERT_NE(nullptr, slave.Connection());
      Ref<EventCluster> cluster(new EventCluster);
      cluster->SetHostId("master-m");
      cluster->BecomeMaster();
      cluster->AddSlave("slave-a", slave.Connection());
      Ref<EventManagerImpl> manager = MakeManager(cluster);
      Ivex::SetEventManager(manager.Get());
      const size_t logged = log_.Text().size();
      slave.Write(test.bytes);
      // The log is read after the close was seen, so the test counts on the agent logging its
      // reasons before it closes the connection.
      EXPECT_TRUE(slave.ClosedByAgent());
      const std::string text = log_.Text().substr(logged);
      if (!test.reason.empty()) {
         EXPECT_NE(std::string::npos, text.find(test.reason)) << text;
      } else {
         EXPECT_EQ(std::string::npos, text.find("too short")) << text;
         EXPECT_EQ(std::string::npos, text.find("wrong length")) << text;
      }
      EXPECT_NE(std::string::npos, text.find("[EventManagerImpl] Could not deserialize event msg from slave-a")) << text;
      EXPECT_TRUE(recorder_->Get().empty());
      // Uninstalls the manager while this row's link still exists, since its cluster holds a plain
      // pointer to that link's connection.
      Ivex::SetEventManager(nullptr);
   }
}

// Only the master takes type 17, and only from a current slave on that
// slave's own connection; anything else is dropped with the connection kept.
TEST_F(EventManagerTest, EventMessagesFromOtherThanACurrentSlaveAreDropped)
{
   struct Case {
      const char* name;
      bool master;
      bool listed;
      bool ownConnection;
   };
   // Each row breaks the rule in its own way. In the first, FindSlave answers false for want of
   // the master role although the connection is listed; in the second, nothing is listed; in the
   // third, FindSlave knows the name but IsFromSlave answers false, as the listed connection is
   // the other one.
   const std::vector<Case> cases = {
      {"this agent is a slave", false, true, true},
      {"the peer is no slave", true, false, false},
      {"a slave's name on another connection", true, true, false},
   };
   for (const Case& test : cases) {
      SCOPED_TRACE(test.name);
      OvoTest::PeerLink peer("slave-a");
      ASSERT_NE(nullptr, peer.Connection());
      // Carries the same peer name as peer, so a check by name alone would take one for the other.
      OvoTest::PeerLink other("slave-a");
      Ref<EventCluster> cluster(new EventCluster);
      cluster->SetHostId("h7");
      if (test.master) {
         cluster->BecomeMaster();
      }
      if (test.listed) {
         cluster->AddSlave("slave-a", test.ownConnection ? peer.Connection() : other.Connection());
      }
      Ref<EventManagerImpl> manager = MakeManager(cluster);
      Ivex::SetEventManager(manager.Get());
      const size_t logged = log_.Text().size();
      peer.Write(WireBytes(EventMsg(TaggedEventXml("slave-a:5:0")).Get()));
      ASSERT_TRUE(WaitForLog("[EventManagerImpl] Dropping event msg from slave-a"));
      EXPECT_TRUE(recorder_->Get().empty());
      EXPECT_FALSE(peer.Connection()->IsClosed());
      EXPECT_EQ(std::string::npos, log_.Text().substr(logged).find("Could not deserialize"));
      // A malformed one is dropped the same way: the connection stays.
      peer.Write(WireBytes(EventMsg("", 0, -1).Get()));
      // This well-formed message can be handled only if the connection is still being read after
      // the malformed one, so its log line shows that the malformed one did not end it.
      peer.Write(WireBytes(EventMsg(TaggedEventXml("slave-a:5:1")).Get()));
      // Counts the drop lines logged since this row began until there are three, one for each
      // message written, and gives up after about ten seconds.
      for (int i = 0; i < 1000; ++i) {
         const std::string text = log_.Text().substr(logged);
         size_t count = 0;
         for (size_t at = text.find("Dropping event msg"); at != std::string::npos;
              at = text.find("Dropping event msg", at + 1)) {
            ++count;
         }
         if (count >= 3) {
            break;
         }
         std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_FALSE(peer.Connection()->IsClosed());
      EXPECT_TRUE(recorder_->Get().empty());
      Ivex::SetEventManager(nullptr);
   }
}

// Two agents joined by a real loopback peer connection: the slave's event is
// published on the slave with its own key and on the master with the
// master's next one, its tag unchanged.
TEST_F(EventManagerTest, SlaveEventReachesTheMaster)
{
   // The accept callback captures these locals by reference and may run on another thread, so the
   // list is guarded by lock, and the locals must outlive the acceptor that is closed at the end
   // of the test.
   std::mutex lock;
   std::condition_variable changed;
   std::vector<Ref<MsgConnection>> accepted;
   // Port 0 asks for any free port; CreateAcceptor puts the chosen one here, where Connect picks
   // it up.
   int port = 0;
   Ref<MsgLib::Acceptor> acceptor;
   MsgLib::CreateAcceptor("127.0.0.1", port,
                          [&](MsgLib::Acceptor*, MsgConnection* connection, DeadCnxCallback& dead) {
                             // The name the cluster manager gives a slave's connection once it introduced itself.
                             connection->SetPeerName("slave-a");
                             dead = [](MsgConnection*) {};
                             std::lock_guard<std::mutex> guard(lock);
                             // The stored Ref keeps the accepted connection alive after the
                             // callback returns.
                             accepted.push_back(connection);
                             changed.notify_all();
                          },
                          acceptor);
   Ref<MsgConnection> toMaster;
   MsgLib::Connect("master-m", OvoTest::HostThumbprint(), "127.0.0.1", static_cast<uint32_t>(port), 10000,
                   [](MsgConnection*) {}, toMaster);
   toMaster->AsyncRead();
   Ref<MsgConnection> fromSlave;
   {
      std::unique_lock<std::mutex> guard(lock);
      // Connect may return before the accepting side has run its callback, so the slave's
      // connection is taken once the list is no longer empty.
      ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(10), [&] { return !accepted.empty(); }));
      fromSlave = accepted.front();
   }

   Ref<EventCluster> masterCluster(new EventCluster);
   masterCluster->SetHostId("master-m");
   masterCluster->BecomeMaster();
   masterCluster->AddSlave("slave-a", fromSlave.Get());
   Ref<EventManagerImpl> master = MakeManager(masterCluster, 9);
   // Just the master's manager is installed, so it handles the message that arrives on fromSlave;
   // the slave's manager is called directly.
   Ivex::SetEventManager(master.Get());
   Ref<EventCluster> slaveCluster(new EventCluster);
   slaveCluster->SetHostId("slave-a");
   slaveCluster->SetMaster(new Ivex::Cluster::MasterConnection(toMaster.Get(), "master-m"));
   Ref<EventManagerImpl> slave = MakeManager(slaveCluster, 5);

   // These two events bring the master to key 2. Both managers publish on the same bus, so the
   // recorder must reach four: these two, the slave's own publication and the master's publication
   // of the slave's event.
   PostAndWait(master.Get(), 2);
   slave->PostEvent(MakeEvent().Get());
   ASSERT_TRUE(recorder_->WaitFor(4));
   // Maps the key of each event with the slave's tag to its host id. Being ordered by key, the map
   // gives the same result whichever side publishes first.
   std::map<int32_t, std::string> tagsByKey;
   for (const Published& published : recorder_->Get()) {
      if (published.tag == "slave-a:5:0") {
         tagsByKey[published.key] = published.hostId;
      }
   }
   // Key 0 on the slave, key 2 on the master; the event names no host as LogEvent was not called.
   EXPECT_EQ((std::map<int32_t, std::string>{{0, "<none>"}, {2, "<none>"}}), tagsByKey);
   EXPECT_FALSE(fromSlave->IsClosed());

   // The manager is uninstalled before the connections close, and the acceptor goes last, while
   // the locals its callback refers to still exist.
   Ivex::SetEventManager(nullptr);
   toMaster->CloseAndWait();
   fromSlave->CloseAndWait();
   acceptor->Close();
}

} // namespace
