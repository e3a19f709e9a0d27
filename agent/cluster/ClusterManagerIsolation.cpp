/*
 * Decides whether this host is isolated by pinging a few addresses while it has no cluster peer to
 * rely on, and tells listeners when the answer changes. UpdateIsolationAddresses gathers the
 * addresses and CreateIsolationPinger reads them, so a new set takes effect once the pinger is
 * created again. A check clears the state, starts the pings, waits, or declares isolation after
 * the timeout; a ping reply clears it. State changes happen under clusterLock_ and fill an
 * IsolationDecision, which is published after the lock is released.
 */
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/cluster/ClusterIsolation.h"
#include "agent/cluster/ClusterLog.h"
#include "agent/cluster/ClusterManagerImpl.h"
#include "agent/cluster/HostAddrInfo.h"
#include "common/YoxClock.h"
#include "common/YoxUtil.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Panic.h"

// Isolation detection: the isolation addresses, their pinger, the decision of
// every main-loop pass and the ping replies.

namespace Ivex {
namespace Cluster {

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;

namespace {

constexpr int64_t kMicrosPerSecond = 1000000;

const char* const kIsolationPingerName = "isolationAddress";

int64_t Now() { return GetYoxClock()->GetMonotonicTimeMicros(); }

} // namespace

void PublishIsolationChange(bool isolated)
{
   Ref<Notifications::IsolationChange> change(new Notifications::IsolationChange(isolated ? 1 : 0));
   Ref<Notifications::Notification<Notifications::IsolationChange>> notification(
      new Notifications::Notification<Notifications::IsolationChange>(change));
   notification->Dispatch();
}

void ClusterManagerImpl::UpdateIsolationAddresses(const ClusterConfigValues& values)
{
   {
      YoxMutex::ScopedLock hold(clusterLock_.Get());
      // Cleared before the gateway lookup, so both early returns below leave no addresses. The
      // lock is not held across the inventory call.
      isolationAddresses_.clear();
   }
   std::set<std::string> candidates = values.isolationAddresses;
   if (candidates.empty() || values.useDefaultIsolationAddress) {
      try {
         std::optional<std::pair<std::string, std::string>> gateways = inventory_->GetDefaultGateways();
         if (!gateways) {
            ClusterLog(LOG_WARNING, "HAL layer returned null ip route config. Can not update isolation address");
            return;
         }
         for (const std::string* gateway : {&gateways->first, &gateways->second}) {
            if (!gateway->empty()) {
               candidates.insert(*gateway);
            }
         }
      } catch (const Lattix::Exception& failure) {
         ClusterLog(LOG_WARNING, "Exception getting default isolation address: %1", failure.what());
         return;
      }
   }
   YoxMutex::ScopedLock hold(clusterLock_.Get());
   for (const std::string& candidate : candidates) {
      // The set is sorted as text, so the cap keeps the first valid candidates in that order.
      // Rejected ones take no slot: with a cap of 2, a malformed first candidate still leaves room
      // for the next two.
      if (isolationAddresses_.size() >= kMaxIsolationAddresses) {
         break;
      }
      if (!YoxUtil::IsNumericAddress(candidate)) {
         ClusterLog(LOG_WARNING, "Isolation address %1 is not currently valid! Skipped!", candidate);
         continue;
      }
      ClusterLog(LOG_INFO, "Adding isolation address %1", candidate);
      isolationAddresses_.insert(candidate);
   }
}

void ClusterManagerImpl::CreateIsolationPinger()
{
   std::set<std::string> addresses;
   GetIsolationAddresses(addresses);
   std::vector<Ref<HostAddrInfo>> resolved;
   HostAddrInfo::ResolveAddresses(addresses, resolved);
   YoxMutex::ScopedLock hold(clusterLock_.Get());
   // A null clusterPing_ is treated like an empty address list: isolationPinger_ ends up null, and
   // CheckIsolationLocked then reports not isolated.
   if (!resolved.empty() && clusterPing_) {
      // The pinger keeps the manager while it may still hand over a reply.
      Ref<ClusterManagerImpl> manager(this);
      clusterPing_->CreatePinger(
         resolved, kIsolationPingerName,
         [manager](HostPinger* pinger, const std::string& name, const std::string&, int64_t) {
            manager->PingReply(pinger, name);
         },
         isolationPinger_);
      ClusterLog(LOG_TRIVIA, "Created isolation pinger %1", isolationPinger_->GetId());
      return;
   }
   ClusterLog(LOG_WARNING, "No isolation addresses! Isolation detection disabled");
   // Released, a running pinger would go on pinging.
   if (isolationPinger_) {
      isolationPinger_->Remove();
      isolationPinger_ = nullptr;
   }
}

// Leaves isolated_ as it is; the next CheckIsolationLocked clears it because there is no pinger.
void ClusterManagerImpl::DropIsolationPinger()
{
   YoxMutex::ScopedLock hold(clusterLock_.Get());
   if (isolationPinger_) {
      isolationPinger_->Remove();
      isolationPinger_ = nullptr;
   }
}

Ref<HostPinger> ClusterManagerImpl::GetIsolationPinger()
{
   YoxMutex::ScopedLock hold(clusterLock_.Get());
   return isolationPinger_;
}

void ClusterManagerImpl::CheckIsolation(int32_t reachable)
{
   IsolationDecision decision;
   {
      YoxMutex::ScopedLock hold(clusterLock_.Get());
      CheckIsolationLocked(reachable, decision);
   }
   PublishIsolation(decision);
}

void ClusterManagerImpl::CheckIsolationLocked(int32_t reachable, IsolationDecision& decision)
{
   LATTIX_ASSERT(clusterLock_->IsLockedByCurrentThread());
   const int64_t now = Now();
   int32_t clusterSize = 0;
   {
      // Taken while clusterLock_ is held, so code that needs both must take clusterLock_ first, or
      // two threads could block each other.
      YoxMutex::ScopedLock hostListHold(hostlistLock_.Get());
      LATTIX_ASSERT(hostList_);
      clusterSize = hostList_->GetHostList()->GetHosts()->GetLength();
   }
   if (LATTIX_LOG_ENABLED(GetClusterLogger(), LOG_TRIVIA)) {
      std::map<std::string, int32_t> slaves;
      Ref<ClusterHostList> hostList;
      GetHostList(hostList);
      masterRole_->GetSlaveStatesLocked(*hostList, slaves);
      ClusterLog(LOG_TRIVIA,
                 "Election state %1, clusterSize %2, slaveMap size %3, networkReachableSlaveCount %4, "
                 "isolationPinger %5",
                 electionState_, clusterSize, static_cast<int32_t>(slaves.size()), reachable,
                 isolationPinger_ ? std::to_string(isolationPinger_->GetId()) : std::string("none"));
   }
   // A master is alone when the cluster has other hosts and none is reachable: size 3 with 0
   // reachable is alone, size 3 with 1 or size 1 with 0 is not. For a host that is not master this
   // is true, and the next test rules out the slave, which leaves hosts without either role.
   const bool alone = electionState_ != ELECTION_MASTER || (clusterSize != 1 && reachable == 0);
   if (electionState_ == ELECTION_SLAVE || !alone || !isolationPinger_) {
      ClusterLog(LOG_TRIVIA, "Not isolated since either a connected slave, or a master with slaves");
      ClearIsolationLocked(decision);
      return;
   }
   // The first pass alone just starts the pings, so isolation cannot be declared before a later
   // pass.
   if (!isolationPinger_->IsRunning()) {
      const int64_t interval = settings_.liveness.icmpPingInterval;
      ClusterLog(LOG_TRIVIA, "Beginning isolation ICMP pings every %1 seconds with pinger %2",
                 interval / kMicrosPerSecond, isolationPinger_->GetId());
      try {
         isolationPinger_->Start(static_cast<uint32_t>(interval));
         // Set after Start succeeds. If Start throws, the old time stays, and a later pass that
         // finds the pinger not running tries again.
         isolationPingStart_ = now;
      } catch (const Lattix::Exception& failure) {
         ClusterLog(LOG_ERROR, "Failed to create isolation pinger: %1. Not getting isolation detection!",
                    failure.what());
      }
      return;
   }
   const int64_t timeout = settings_.liveness.icmpPingTimeout;
   // A wait equal to the timeout is not yet isolation: with pings begun at 10,000,000 and a
   // timeout of 5,000,000 microseconds, a pass at 15,000,000 returns and one at 15,000,001 goes
   // on.
   if (now - isolationPingStart_ <= timeout) {
      return;
   }
   if (!isolated_.load()) {
      ClusterLog(LOG_VERBOSE, "Waited %1 seconds for isolation icmp ping reply. Isolated", timeout / kMicrosPerSecond);
   }
   SetIsolatedLocked(true, decision);
   // Removed but still referenced, so a pass that finds it not running starts a new round.
   // isolated_ stays true during that round until something clears it.
   isolationPinger_->Remove();
}

void ClusterManagerImpl::ClearIsolation()
{
   IsolationDecision decision;
   {
      YoxMutex::ScopedLock hold(clusterLock_.Get());
      ClearIsolationLocked(decision);
   }
   PublishIsolation(decision);
}

// Removing the pinger as well makes the next lonely spell start its own wait instead of counting
// from an old isolationPingStart_.
void ClusterManagerImpl::ClearIsolationLocked(IsolationDecision& decision)
{
   LATTIX_ASSERT(clusterLock_->IsLockedByCurrentThread());
   SetIsolatedLocked(false, decision);
   if (isolationPinger_) {
      isolationPinger_->Remove();
   }
}

void ClusterManagerImpl::SetIsolatedLocked(bool isolated, IsolationDecision& decision)
{
   LATTIX_ASSERT(clusterLock_->IsLockedByCurrentThread());
   const bool changed = isolated_.load() != isolated;
   isolated_.store(isolated);
   NoteIsolationForPowerOnList();
   if (!changed) {
      return;
   }
   decision.changed = true;
   decision.isolated = isolated;
   // Numbered under clusterLock_, so the sequence follows the order of the state changes. Without
   // a change the decision stays as it was passed in.
   decision.sequence = ++isolationSequence_;
}

void ClusterManagerImpl::PublishIsolation(const IsolationDecision& decision)
{
   if (!decision.changed) {
      return;
   }
   // Held across the dispatch: decisions of two threads reach the listeners in
   // the order they were taken, and one overtaken by a later decision already
   // published is dropped, so the listeners end with the current one.
   std::lock_guard<std::mutex> hold(isolationPublishLock_);
   // If decision 5 is published first, the thread holding decision 4 finds 4 <= 5 and returns.
   if (decision.sequence <= publishedIsolationSequence_) {
      return;
   }
   publishedIsolationSequence_ = decision.sequence;
   PublishIsolationChange(decision.isolated);
}

void ClusterManagerImpl::NoteIsolationForPowerOnList()
{
   LATTIX_ASSERT(clusterLock_->IsLockedByCurrentThread());
   // Repeated passes with the same answer do not bump the version; it rises when the isolation
   // state differs from the one last noted here.
   if (powerOnListIsolated_ == isolated_.load()) {
      return;
   }
   powerOnListIsolated_ = isolated_.load();
   BumpPowerOnListVersion();
}

void ClusterManagerImpl::PingReply(HostPinger* pinger, const std::string& name)
{
   RunGated([&]() {
      IsolationDecision decision;
      {
         YoxMutex::ScopedLock hold(clusterLock_.Get());
         PingReplyLocked(pinger, name, decision);
      }
      PublishIsolation(decision);
   });
}

void ClusterManagerImpl::PingReplyLocked(HostPinger* pinger, const std::string& name, IsolationDecision& decision)
{
   LATTIX_ASSERT(clusterLock_->IsLockedByCurrentThread());
   // Matched by pointer, so a late reply from a pinger since replaced cannot clear the isolation
   // state; it falls through to the host lookup.
   if (isolationPinger_ && pinger == isolationPinger_.Get()) {
      LATTIX_ASSERT(name == kIsolationPingerName);
      ClusterLog(LOG_TRIVIA, "found isolation address %1 for pinger %2", name, pinger->GetId());
      isolationPingStart_ = Now();
      ClusterLog(LOG_TRIVIA, "Not isolated since we got a ping reply");
      // One reply from one address is enough. This also removes the pinger, so a host that is
      // still alone begins another round on a later pass.
      ClearIsolationLocked(decision);
      return;
   }
   if (masterRole_->NotePingReplyLocked(name)) {
      ClusterLog(LOG_TRIVIA, "found host %1", name);
      return;
   }
   ClusterLog(LOG_VERBOSE,
              "[ClusterPingReplyHandler::PingReply] didn't find host %1 for pinger %2  isolation pinger is %3", name,
              pinger->GetId(), isolationPinger_ ? std::to_string(isolationPinger_->GetId()) : std::string("none"));
}

} // namespace Cluster
} // namespace Ivex
