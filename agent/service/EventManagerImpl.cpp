/*
 * Carries events from this host's modules, and from slaves, to local listeners. A posted event
 * waits on a work queue, then gets a key and change tag, is sent as XML to the master if there is
 * one, and is published here. On the receiving side a type 17 message is checked against the
 * cluster's slaves, parsed, corrected for clock skew, given a key of this process and published.
 * Both paths draw keys from one atomic counter. Init must run before events are posted or a host
 * id is set, as it creates the queue and the lock.
 */
#include "agent/service/EventManagerImpl.h"

#include <cstring>
#include <limits>

#include "agent/interfaces/ClusterManager.h"
#include "agent/interfaces/MasterConnection.h"
#include "agent/cluster/RemoteHost.h"
#include "agent/interfaces/Msg.h"
#include "agent/interfaces/MsgConnection.h"
#include "agent/common/OvoEvents.h"
#include "agent/common/WorkQueue.h"
#include "agent/interfaces/OvoPostEvent.h"
#include "agent/notifications/Notification.h"
#include "common/YoxClock.h"
#include "common/YoxConfig.h"
#include "common/YoxLRO.h"
#include "common/YoxMutex.h"
#include "common/YoxXml.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "lattix/system/DateTime.h"
#include "lib/misc/FuzzReach.h"
#include "lib/misc/Random.h"
#include "plexo/schema/Pandl/zeb.event.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/Primitive.h"

using Lattix::Ref;

namespace {

constexpr int32_t kEventMsgType = 17;
// After the transport's 8 bytes: XML length, reserved word, send time.
constexpr uint32_t kEventMsgFixedLength = 16;
constexpr int64_t kMicrosPerSecond = 1000000;
// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59.999999Z: what a date-time can hold.
constexpr int64_t kEarliestMicros = -62135596800LL * kMicrosPerSecond;
constexpr int64_t kLatestMicros = 253402300800LL * kMicrosPerSecond - 1;

// The agent service's logger "OVO", created on first use and never released.
Lattix::Service::Logger* GetOvoLogger()
{
   static Lattix::Service::Logger* logger = Lattix::Service::GetDefaultLoggerAtAnyStage()->CreateChild("OVO").Detach();
   return logger;
}

// The level is checked before formatting, but callers still evaluate their arguments, so a costly
// description is built even when nothing is logged.
template <typename... Arguments>
void OvoLog(int32_t level, const char* format, const Arguments&... arguments)
{
   Lattix::Service::Logger* logger = GetOvoLogger();
   if (LATTIX_LOG_ENABLED(logger, level)) {
      Lattix::Service::Logger::Log(logger, level, format, arguments...);
   }
}

// Type 17 goes to whichever manager is installed, so a replaced one gets it.
void DeliverEventMessage(MsgConnection* connection, MsgLib::Msg* message)
{
   // The counted reference keeps the manager alive through the call even if another is installed
   // meanwhile. With none installed, or one of another class, the cast gives null and the message
   // is dropped.
   Ref<EventManager> installed = Ivex::FindEventManager();
   EventManagerImpl* manager = dynamic_cast<EventManagerImpl*>(installed.Get());
   if (manager != nullptr) {
      manager->OnEventMessage(connection, message);
   }
}

} // namespace

// The cluster manager is looked up anew at each use rather than held, so one that appears or goes
// away later is noticed.
EventManagerImpl::EventManagerImpl()
   : EventManagerImpl([]() { return Ivex::Cluster::GetClusterManager(); },
                      [](size_t length, void* buffer) { return RandomBytesPosix(length, buffer); })
{
}

EventManagerImpl::EventManagerImpl(const ClusterManagerSource& clusterManager, const RandomSource& random)
   : clusterManager(clusterManager), random(random)
{
}

EventManagerImpl::~EventManagerImpl() = default;

bool EventManagerImpl::Init()
{
   nextEventKey.store(0);
   nextTagSequence.store(0);
   // A setting of 15 seconds becomes 15000000 microseconds. With a negative setting no skew passes
   // the test in CorrectClockSkew, so each one is corrected.
   const int64_t thresholdSeconds = YoxConfig::GetLong(15, "ovo.event.clockSkewThresholdSeconds");
   // A configured value beyond what microseconds can hold means no correction at all.
   if (__builtin_mul_overflow(thresholdSeconds, kMicrosPerSecond, &clockSkewThresholdUs)) {
      clockSkewThresholdUs = std::numeric_limits<int64_t>::max();
   }
   hostIdLock = new YoxMutex("hostIdLock", 1);
   workQueue = new Ivex::WorkQueue("EventManager", 1);
   workQueue->Start();
   int32_t instanceId = 0;
   // The tag sequence restarts at 0 with each Init, so this random number is what tells the tags
   // of two runs on one host apart. If it cannot be drawn, the member keeps its earlier value.
   if (random(sizeof instanceId, &instanceId)) {
      tagInstanceId = instanceId;
   }
   // Registered last, once the counters and the skew threshold that message handling uses are set.
   RegisterMsgTypeListener(kEventMsgType, DeliverEventMessage);
   return true;
}

void EventManagerImpl::SetLocalHostId(const std::string& hostId)
{
   {
      // The inner block ends the lock before the logging below, which uses the caller's string and
      // not the member.
      YoxMutex::ScopedLock hold(hostIdLock.Get());
      localHostId = hostId;
   }
   OvoLog(Lattix::Service::LOG_TRIVIA, "[EventManagerImpl::SetLocalHostId] host id is %1", hostId);
}

void EventManagerImpl::LogEvent(Zeb::Event::Event* event)
{
   LATTIX_ASSERT(event != nullptr);
   YoxMutex::ScopedLock hold(hostIdLock.Get());
   if (!localHostId.empty()) {
      Ivex::SetEventHost(event, localHostId);
      return;
   }
   // The lock covers only the use of localHostId; describing and logging the event need no lock.
   // The event stays unstamped, and a later PostEvent still delivers it.
   hold.Release();
   std::string description;
   Ivex::DescribeEvent(event, description);
   OvoLog(Lattix::Service::LOG_ERROR, "[EventManagerImpl] Event logged when not part of a cluster: %1", description);
}

void EventManagerImpl::PostEvent(Zeb::Event::Event* event)
{
   LATTIX_ASSERT(event != nullptr);
   // The queued task holds references to both objects, so neither can be destroyed before it runs.
   // The event is shared, not copied: a caller must finish changing it before posting.
   Ref<EventManagerImpl> self(this);
   Ref<Zeb::Event::Event> posted(event);
   workQueue->Enqueue([self, posted]() { self->ProcessEvent(posted.Get()); });
}

void EventManagerImpl::ProcessEvent(Zeb::Event::Event* event)
{
   // Key and tag come before sending because the XML has to carry them: the receiver refuses an
   // event without a tag. Publishing comes after and does not depend on whether a master was
   // found.
   event->SetKey(nextEventKey.fetch_add(1));
   event->SetChangeTag(MakeChangeTag());
   SendEventToMaster(event);
   Publish(event);
}

// For host id "host-12", instance 345 and a first event, the tag is "host-12:345:0"; without a
// cluster manager it is ":345:0". The host id comes from the cluster manager, not from
// localHostId.
std::string EventManagerImpl::MakeChangeTag()
{
   std::string hostId;
   Ref<Ivex::Cluster::ClusterManager> cluster = clusterManager();
   if (cluster) {
      cluster->GetHostId(hostId);
   }
   return hostId + ":" + std::to_string(tagInstanceId) + ":" + std::to_string(nextTagSequence.fetch_add(1));
}

void EventManagerImpl::Publish(Zeb::Event::Event* event)
{
   Ref<Ivex::Notifications::Notification<Zeb::Event::Event>> notification(
      new Ivex::Notifications::Notification<Zeb::Event::Event>(Ref<Zeb::Event::Event>(event)));
   notification->Dispatch();
}

void EventManagerImpl::SendEventToMaster(Zeb::Event::Event* event)
{
   LATTIX_ASSERT(event != nullptr);
   Ref<Ivex::Cluster::ClusterManager> cluster = clusterManager();
   if (!cluster) {
      return;
   }
   Ref<Ivex::Cluster::MasterConnection> master;
   cluster->GetMaster(master);
   if (!master) {
      return;
   }
   std::string xml;
   try {
      xml = Yox::SerializeObjectToXml(event);
   } catch (const Lattix::Exception& error) {
      OvoLog(Lattix::Service::LOG_ERROR, "[EventManagerImpl] Failed to send event to master: %1", error);
      return;
   }
   // The master's reader would take a longer message for a broken stream and drop the connection.
   if (xml.size() > static_cast<size_t>(MsgLib::kMaxMsgLength) - sizeof(MsgLib::MsgHdr) - kEventMsgFixedLength) {
      OvoLog(Lattix::Service::LOG_ERROR, "[EventManagerImpl] Failed to send event to master: %1",
             "event of " + std::to_string(xml.size()) + " bytes is too long for a peer message");
      return;
   }
   // Stands for an unknown time: the event is still sent, and the receiver then leaves its created
   // time alone.
   int64_t sendTime = -1;
   try {
      sendTime = GetYoxClock()->GetUtcTimeMicros();
   } catch (const Lattix::Exception& error) {
      OvoLog(Lattix::Service::LOG_ERROR, "[EventManagerImpl] Failed to get current utc time: %1", error);
   }
   const uint32_t xmlLength = static_cast<uint32_t>(xml.size());
   Ref<MsgLib::Msg> message(new MsgLib::Msg(kEventMsgFixedLength + xmlLength, kEventMsgType));
   // Offsets in the payload are 0 for the XML length, 4 for the reserved word, left zero by the
   // memset, 8 for the send time and 16 for the XML. An XML of 300 bytes makes a payload of 316.
   // The numbers are copied in this machine's byte order, and ParseEventMsg reads them the same
   // way, so a change here needs the same change there.
   char* payload = message->GetData();
   std::memset(payload, 0, kEventMsgFixedLength);
   std::memcpy(payload, &xmlLength, sizeof xmlLength);
   std::memcpy(payload + 8, &sendTime, sizeof sendTime);
   std::memcpy(payload + kEventMsgFixedLength, xml.data(), xml.size());
   try {
      master->Send(message);
   } catch (const Lattix::Exception& error) {
      OvoLog(Lattix::Service::LOG_ERROR, "[EventManagerImpl] Failed to send event to master: %1", error);
   }
}

void EventManagerImpl::OnEventMessage(MsgConnection* connection, MsgLib::Msg* message)
{
   if (message->GetType() != kEventMsgType) {
      return;
   }
   const std::string peerName = connection->GetPeerName();
   OvoLog(Lattix::Service::LOG_VERBOSE, "[EventManagerImpl] Received event from %1", peerName);
   // The sender is judged before its XML is parsed. A message from a peer that is not a slave is
   // only dropped, while a slave's unreadable message also closes the connection.
   if (!IsFromCurrentSlave(connection)) {
      OvoLog(Lattix::Service::LOG_ERROR, "[EventManagerImpl] Dropping event msg from %1 since it is not from a slave",
             peerName);
      return;
   }
   Ref<Zeb::Event::Event> event = ParseEventMsg(message);
   if (!event) {
      OvoLog(Lattix::Service::LOG_ERROR, "[EventManagerImpl] Could not deserialize event msg from %1", peerName);
      connection->Close();
      return;
   }
   // The key the slave set came from its own counter and could equal one given out here, so it is
   // replaced. The change tag stays as the slave made it.
   event->SetKey(nextEventKey.fetch_add(1));
   Publish(event.Get());
}

bool EventManagerImpl::IsFromCurrentSlave(MsgConnection* connection)
{
   Ref<Ivex::Cluster::ClusterManager> cluster = clusterManager();
   if (!cluster) {
      return false;
   }
   // FindSlave answers only on the master.
   Ref<Ivex::Cluster::RemoteHost> slave;
   // Both tests must pass: the peer's name has to be that of a slave, and the cluster manager has
   // to accept this very connection for the message type.
   if (!cluster->FindSlave(connection->GetPeerName(), slave)) {
      return false;
   }
   return cluster->IsFromSlave(connection, kEventMsgType);
}

Ref<Zeb::Event::Event> EventManagerImpl::ParseEventMsg(MsgLib::Msg* message)
{
   // Signed 64-bit arithmetic makes a length below the header's size negative, so the next test
   // catches it instead of seeing a huge unsigned value. That test must precede the copies from
   // the payload.
   const int64_t payloadLength =
      static_cast<int64_t>(message->GetLength()) - static_cast<int64_t>(sizeof(MsgLib::MsgHdr));
   if (payloadLength < static_cast<int64_t>(kEventMsgFixedLength)) {
      OvoLog(Lattix::Service::LOG_ERROR, "[EventManagerImpl] OVOEventMsg too short: %1 < %2", payloadLength,
             kEventMsgFixedLength);
      return Ref<Zeb::Event::Event>();
   }
   const char* payload = message->GetData();
   uint32_t xmlLength = 0;
   int64_t sendTime = 0;
   std::memcpy(&xmlLength, payload, sizeof xmlLength);
   std::memcpy(&sendTime, payload + 8, sizeof sendTime);
   // Added in 64 bits, as a claimed length of 4294967295 plus 16 would wrap to 15 in 32 bits.
   // Requiring equality keeps the XML read below within the payload and refuses trailing bytes.
   const int64_t expected = static_cast<int64_t>(xmlLength) + kEventMsgFixedLength;
   if (expected != payloadLength) {
      OvoLog(Lattix::Service::LOG_ERROR, "[EventManagerImpl] OVOEventMsg wrong length: %1 != %2", payloadLength,
             expected);
      return Ref<Zeb::Event::Event>();
   }
   Ref<Plexo::DataObject> object;
   try {
      object = Yox::DeserializeObjectFromXml(std::string(payload + kEventMsgFixedLength, xmlLength), false);
   } catch (const Lattix::Exception& error) {
      OvoLog(Lattix::Service::LOG_ERROR, "[EventManagerImpl] OVOEventMsg not read: %1", error);
      return Ref<Zeb::Event::Event>();
   }
   // XML that describes some other data object gives null here, which the caller treats as
   // unreadable.
   Ref<Zeb::Event::Event> event(dynamic_cast<Zeb::Event::Event*>(object.Get()));
   if (!event) {
      return event;
   }
   // Every event a slave sends carries its tag; the agent service relies on one.
   if (!event->IsSetChangeTag()) {
      OvoLog(Lattix::Service::LOG_ERROR, "[EventManagerImpl] OVOEventMsg event has no change tag");
      return Ref<Zeb::Event::Event>();
   }
   CorrectClockSkew(event.Get(), sendTime);
   FUZZ_REACHED("EventManagerImpl::ParseEventMsg");
   return event;
}

// Moves the created time onto this host's clock by the difference between now and the send time.
// If now is 100 s, the send time 40 s and the threshold 15 s, the skew is 60 s and a created time
// of 39 s becomes 99 s. Time spent in transit counts as skew too. When no correction can be made
// the event keeps its time and is still published.
void EventManagerImpl::CorrectClockSkew(Zeb::Event::Event* event, int64_t sendTime)
{
   if (sendTime == -1) {
      return;
   }
   int64_t now = 0;
   try {
      now = GetYoxClock()->GetUtcTimeMicros();
   } catch (const Lattix::Exception& error) {
      OvoLog(Lattix::Service::LOG_ERROR, "[EventManagerImpl] Failed to get utc time to calculate clock skew: %1",
             error);
      return;
   }
   // In 128 bits: a send time from a peer must not overflow the arithmetic.
   const __int128 skew = static_cast<__int128>(now) - sendTime;
   // Testing both signs covers a sender's clock that is behind or ahead; a skew of exactly the
   // threshold is left uncorrected.
   if (skew <= clockSkewThresholdUs && -skew <= clockSkewThresholdUs) {
      return;
   }
   int64_t created = 0;
   try {
      created = event->GetCreatedTime().ToMicros();
   } catch (const Lattix::Exception& error) {
      OvoLog(Lattix::Service::LOG_ERROR, "[EventManagerImpl] OVOEventMsg created time not corrected: %1", error);
      return;
   }
   const __int128 corrected = static_cast<__int128>(created) + skew;
   // Staying within these bounds also means the narrowing to 64 bits below loses nothing.
   if (corrected < kEarliestMicros || corrected > kLatestMicros) {
      OvoLog(Lattix::Service::LOG_ERROR, "[EventManagerImpl] OVOEventMsg created time not corrected: %1",
             "send time " + std::to_string(sendTime) + " out of range");
      return;
   }
   event->SetCreatedTime(Lattix::System::DateTime(static_cast<int64_t>(corrected), false));
}

namespace {

// The cluster monitors' events (agent/common/OvoEvents.h) go to the event
// manager: the isolation-address failure as its own API event, every other
// as an agent event of its type id with text arguments.
class EventManagerOvoSink final : public Ivex::OvoEventSink {
public:
   void PostOvoEvent(const Ivex::OvoEvent& posted) override
   {
      if (posted.typeId == "HostIsolationIpPingFailedEvent") {
         Ref<Zeb::Event::HostIsolationIpPingFailedEvent> event(Zeb::Event::HostIsolationIpPingFailedEvent::Create());
         // A placeholder: ProcessEvent sets the real key once the event leaves the queue.
         event->SetKey(0);
         event->SetChainId(0);
         event->SetCreatedTime(Lattix::System::DateTime::GetLocalNow());
         YoxLRO* current = YoxLRO::GetCurrent();
         // Outside a long-running operation there is no tag to take, so the user name is empty.
         event->SetUserName(current != nullptr ? current->GetEventTag() : std::string());
         // Arguments of other names are ignored, and if the name occurs twice the last value
         // stays.
         for (const auto& argument : posted.arguments) {
            if (argument.first == "isolationIp") {
               event->SetIsolationIp(argument.second);
            }
         }
         // The host must be stamped before posting, since the queue may process the event at once.
         Ivex::GetEventManager()->LogEvent(event.Get());
         Ivex::GetEventManager()->PostEvent(event.Get());
         return;
      }
      // Stays null when the event has no arguments, so no empty array is passed on.
      Ref<Plexo::DataArray<Plexo::KeyAnyValue>> arguments;
      if (!posted.arguments.empty()) {
         arguments = Plexo::KeyAnyValue::CreateArray();
         for (const auto& argument : posted.arguments) {
            Ref<Plexo::KeyAnyValue> pair(Plexo::KeyAnyValue::Create());
            pair->SetKey(argument.first);
            pair->SetValue(Plexo::Primitive<std::string>::Create(argument.second));
            arguments->Append(pair.Get());
         }
      }
      OvoPostEvent("", posted.typeId, posted.severity, arguments, Ref<Plexo::MethodFault>());
   }
};

} // namespace

bool InitEventManager()
{
   Ref<EventManagerImpl> manager(new EventManagerImpl());
   Ivex::SetEventManager(manager.Get());
   // Static because its address is handed over and must remain valid after this function returns.
   static EventManagerOvoSink sink;
   Ivex::SetOvoEventSink(&sink);
   return manager->Init();
}
