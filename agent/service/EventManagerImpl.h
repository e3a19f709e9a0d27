#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "agent/interfaces/EventManager.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

class MsgConnection;
class YoxMutex;

namespace MsgLib {
class Msg;
} // namespace MsgLib

namespace Ivex {
class WorkQueue;
namespace Cluster {
class ClusterManager;
} // namespace Cluster
} // namespace Ivex

// Numbers and tags the events of this host, forwards a slave's events to its
// master as peer message 17 and publishes every event as a notification.
class EventManagerImpl : public EventManager, public Lattix::ObjectImpl {
public:
   // Where the manager finds the cluster manager; the process-wide one by default.
   using ClusterManagerSource = std::function<Lattix::Ref<Ivex::Cluster::ClusterManager>()>;
   // Fills length bytes; false when the source failed.
   using RandomSource = std::function<bool(size_t length, void* buffer)>;

   EventManagerImpl();
   EventManagerImpl(const ClusterManagerSource& clusterManager, const RandomSource& random);

   bool Init();

   void SetLocalHostId(const std::string& hostId) override;
   void LogEvent(Zeb::Event::Event* event) override;
   void PostEvent(Zeb::Event::Event* event) override;

   // On a slave, sends the event to its master; otherwise nothing.
   void SendEventToMaster(Zeb::Event::Event* event);
   // The listener of peer message 17, on the transport's reader thread.
   void OnEventMessage(MsgConnection* connection, MsgLib::Msg* message);
   // The event of a type-17 message; null (logged) when it holds none.
   Lattix::Ref<Zeb::Event::Event> ParseEventMsg(MsgLib::Msg* message);

   int32_t GetTagInstanceId() const { return tagInstanceId; }
   int64_t GetClockSkewThresholdUs() const { return clockSkewThresholdUs; }

protected:
   ~EventManagerImpl() override;

private:
   void ProcessEvent(Zeb::Event::Event* event);
   std::string MakeChangeTag();
   // Only a current slave of this master, on its own connection.
   bool IsFromCurrentSlave(MsgConnection* connection);
   void CorrectClockSkew(Zeb::Event::Event* event, int64_t sendTime);
   static void Publish(Zeb::Event::Event* event);

   const ClusterManagerSource clusterManager;
   const RandomSource random;

   Lattix::Ref<Ivex::WorkQueue> workQueue;
   std::atomic<int32_t> nextEventKey{0};
   std::atomic<int32_t> nextTagSequence{0};
   int32_t tagInstanceId = 0;
   int64_t clockSkewThresholdUs = 0;
   Lattix::Ref<YoxMutex> hostIdLock;
   std::string localHostId;
};
