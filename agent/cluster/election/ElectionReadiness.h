#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/YoxMutex.h"
#include "agent/common/WorkQueue.h"
#include "lattix/main/Ref.h"

namespace Ivex {
namespace Cluster {

// The readiness conditions of the election: while any bit is set the election
// does not run.
enum UninitializedReason : uint32_t {
   KelpdNotConnected = 1,
   TcpSocketsNotSetup = 2,
   LocalStoreInaccessible = 4,
   GoodnessNotDetermined = 8,
   FirewallClosed = 16,
};

// The readiness bits, their events and the node goodness of the election. Its
// members are guarded by the election's lock, whose condition wakes the
// election's run loop when the last bit clears.
class ElectionReadiness {
public:
   // One readiness event: "com.quandrel.dw.HA.HostAgentErrorEvent" with the
   // severity and the single argument "reason".
   struct Event {
      std::string eventTypeId;
      std::string severity;
      std::string reason;
   };

   // What readiness asks of the election and its neighbours.
   class Host {
   public:
      // With the election's lock held: whether the election has a host id.
      virtual bool HasHostId() = 0;
      // On the event queue: builds the event and posts it to the event manager.
      virtual void PostEvent(const Event& event) = 0;
      // The cluster manager's count of locally accessible datastores.
      virtual int32_t GetLocalAccessibleDatastoreCount() = 0;
      // The inventory manager's count of datastores accessible from this host.
      virtual int32_t GetInventoryAccessibleDatastoreCount() = 0;
      // "ovo.nodeGoodness" (default 0) through the host configuration store.
      virtual int64_t GetConfiguredNodeGoodness() = 0;

   protected:
      ~Host() = default;
   };

   // lock is the election's "ClusterElectionLock"; the event queue
   // "ElectionEventWorkQueue" is created here and started by Start.
   ElectionReadiness(YoxMutex* lock, Host* host);
   ElectionReadiness(const ElectionReadiness&) = delete;
   ElectionReadiness& operator=(const ElectionReadiness&) = delete;

   void Start();

   void RaiseFlag(uint32_t bit);
   void ClearFlag(uint32_t bit);
   // The caller holds the lock.
   void RaiseFlagLocked(uint32_t bit);
   void ClearFlagLocked(uint32_t bit);

   void OnDatastoreCountChange();
   void SetGoodness(int64_t count);
   void ResetGoodness();

   // "ovo.nodeGoodness" when it is not 0, else the advertised goodness.
   uint64_t GetNodeGoodness();
   // The caller holds the lock: the derived goodness becomes the advertised one.
   void TakeNewGoodnessLocked();
   uint64_t GetNewGoodnessLocked() const { return newGoodness_; }

   // Host-agent connection state (0 lost, 2 connected) and the VM control
   // channel's state; each answers true as a notification handler does.
   bool OnHostAgentCnxChange(int32_t connectState);
   bool OnSkarnStateChange(bool initialized);
   bool IsSkarnInitialized() const { return skarnInitialized_.load(); }

   // The queue the events are posted from, "ElectionEventWorkQueue".
   Ivex::WorkQueue* GetEventQueue() const { return eventQueue_.Get(); }

   uint32_t GetFlags();
   uint32_t GetFlagsLocked() const { return flags_; }
   uint32_t GetEventsPostedLocked() const { return eventsPosted_; }
   // The reason texts of the set bits, in bit order, joined by " and ".
   static std::string UninitializedReasonsText(uint32_t flags);

private:
   void PostChangeLocked(uint32_t bit, bool set);

   YoxMutex* lock_;
   Host* host_;
   uint32_t flags_ = KelpdNotConnected | TcpSocketsNotSetup | GoodnessNotDetermined;
   const uint32_t eventMask_ = TcpSocketsNotSetup | LocalStoreInaccessible | GoodnessNotDetermined | FirewallClosed;
   uint32_t eventsPosted_ = 0;
   uint64_t goodness_ = 0;
   uint64_t newGoodness_ = 0;
   Lattix::Ref<Ivex::WorkQueue> eventQueue_;
   std::atomic<bool> skarnInitialized_{false};
};

} // namespace Cluster
} // namespace Ivex
