/*
 * Keeps the reasons why this host is not ready for the election as bits of one word, together with
 * the host's goodness. Notifications about the host agent, the datastores and Skarn raise or clear
 * bits under a lock supplied from outside, and clearing the last bit signals that lock. Changes
 * may also be posted as events through a work queue. Goodness is held twice: the latest value, and
 * the one in use, which is replaced only by TakeNewGoodnessLocked. Methods ending in Locked expect
 * the caller to hold the lock.
 */
#include "agent/cluster/election/ElectionReadiness.h"

#include "agent/cluster/election/ElectionLog.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"

namespace Ivex {
namespace Cluster {

namespace {

using Lattix::Service::Logger;

struct ReasonTexts {
   uint32_t bit;
   const char* text;
   const char* whenSet;
   const char* whenCleared;
};

// The order of the rows is the order in which UninitializedReasonsText lists the reasons.
const ReasonTexts kReasons[] = {
   {KelpdNotConnected, "Not connected to host agent", "kelpdNotConnected", "kelpdConnected"},
   {TcpSocketsNotSetup, "Tcp sockets not setup", "tcpSocketsNotSetup", "tcpSocketsSetup"},
   {LocalStoreInaccessible, "Local datastore inaccessible", "localStoreInaccessible", "localStoreAccessible"},
   {GoodnessNotDetermined, "The node goodness has not been determined", "unknownElectionGoodness",
    "knownElectionGoodness"},
   {FirewallClosed, "Firewall closed", "firewallClosed", "firewallOpen"},
};

// Rows are matched by equality, so the argument must be exactly one bit; a combination of two
// finds no row.
const ReasonTexts& TextsOf(uint32_t bit)
{
   for (const auto& reason : kReasons) {
      if (reason.bit == bit) {
         return reason;
      }
   }
   LATTIX_NOT_REACHED();
}

template <typename... Arguments>
void Log(int32_t level, const char* format, const Arguments&... arguments)
{
   Logger* logger = GetElectionLogger();
   // The level is tested first, so a disabled line is not formatted.
   if (LATTIX_LOG_ENABLED(logger, level)) {
      Logger::Log(logger, level, format, arguments...);
   }
}

} // namespace

// The lock and the host are kept as plain pointers and are not owned, so both must outlive this
// object.
ElectionReadiness::ElectionReadiness(YoxMutex* lock, Host* host)
   : lock_(lock), host_(host), eventQueue_(new Ivex::WorkQueue("ElectionEventWorkQueue", 1))
{
}

void ElectionReadiness::Start() { eventQueue_->Start(true); }

void ElectionReadiness::RaiseFlag(uint32_t bit)
{
   YoxMutex::ScopedLock hold(lock_);
   RaiseFlagLocked(bit);
}

void ElectionReadiness::ClearFlag(uint32_t bit)
{
   YoxMutex::ScopedLock hold(lock_);
   ClearFlagLocked(bit);
}

void ElectionReadiness::RaiseFlagLocked(uint32_t bit)
{
   LATTIX_ASSERT(lock_->IsLockedByCurrentThread());
   if ((flags_ & bit) != 0) {
      return;
   }
   // The change is posted before the bit is stored. PostChangeLocked refuses a "set" while
   // KelpdNotConnected is in flags_, so in the other order the loss of the host agent would
   // suppress its own event.
   PostChangeLocked(bit, true);
   flags_ |= bit;
}

void ElectionReadiness::ClearFlagLocked(uint32_t bit)
{
   LATTIX_ASSERT(lock_->IsLockedByCurrentThread());
   if ((flags_ & bit) == 0) {
      return;
   }
   PostChangeLocked(bit, false);
   flags_ &= ~bit;
   // Only the last reason to go signals: with two bits set, clearing the first leaves flags_
   // nonzero and wakes nobody.
   if (flags_ == 0) {
      lock_->Signal();
   }
}

// Only matched pairs reach the management server: a "set" is posted once the
// election has a host id and the host agent is connected, a "cleared" only
// after its "set".
void ElectionReadiness::PostChangeLocked(uint32_t bit, bool set)
{
   if ((eventMask_ & bit) == 0) {
      return;
   }
   if (set) {
      // A "set" dropped here is not made up for later: raising the same bit again returns early,
      // and its "cleared" stays silent too because eventsPosted_ was not marked.
      if (!host_->HasHostId() || (flags_ & KelpdNotConnected) != 0) {
         return;
      }
      eventsPosted_ |= bit;
   } else {
      if ((eventsPosted_ & bit) == 0) {
         return;
      }
      eventsPosted_ &= ~bit;
   }
   const ReasonTexts& texts = TextsOf(bit);
   Event event{"com.quandrel.dw.HA.HostAgentErrorEvent", set ? "error" : "info",
               set ? texts.whenSet : texts.whenCleared};
   // The job captures the host pointer and its own copy of the event, not this object. Going
   // through the queue keeps the PostEvent call out of this method, which runs under the lock.
   Host* host = host_;
   eventQueue_->Enqueue([host, event]() { host->PostEvent(event); }, "ElectionReadinessEvent");
}

void ElectionReadiness::OnDatastoreCountChange()
{
   int32_t count = host_->GetLocalAccessibleDatastoreCount();
   Log(Lattix::Service::LOG_TRIVIA, "New datastore count %1", count);
   if (count == 0) {
      int32_t inventoryCount = host_->GetInventoryAccessibleDatastoreCount();
      Log(Lattix::Service::LOG_WARNING,
          "CM reports no locally accessible datastores. IM reports %1 locally accessible datastores.",
          inventoryCount);
      // The inventory's count only decides whether there is any datastore at all. With 0 here and
      // 3 there, the goodness becomes 1, not 3; with 0 in both it is reset.
      if (inventoryCount == 0) {
         ResetGoodness();
         return;
      }
      count = 1;
   }
   SetGoodness(count);
}

void ElectionReadiness::SetGoodness(int64_t count)
{
   LATTIX_ASSERT(count != 0);
   YoxMutex::ScopedLock hold(lock_);
   // The value is stored before the flag is cleared, and under the same lock, so whoever is woken
   // by the clearing finds the new goodness in place.
   newGoodness_ = static_cast<uint64_t>(count);
   ClearFlagLocked(GoodnessNotDetermined);
}

void ElectionReadiness::ResetGoodness()
{
   YoxMutex::ScopedLock hold(lock_);
   // The goodness in use stays as it was until TakeNewGoodnessLocked next runs.
   newGoodness_ = 0;
   RaiseFlagLocked(GoodnessNotDetermined);
}

uint64_t ElectionReadiness::GetNodeGoodness()
{
   int64_t configured = host_->GetConfiguredNodeGoodness();
   // A configured value other than 0 overrides the measured one; 0 means that none is configured.
   if (configured != 0) {
      return static_cast<uint64_t>(configured);
   }
   YoxMutex::ScopedLock hold(lock_);
   return goodness_;
}

void ElectionReadiness::TakeNewGoodnessLocked()
{
   LATTIX_ASSERT(lock_->IsLockedByCurrentThread());
   goodness_ = newGoodness_;
}

bool ElectionReadiness::OnHostAgentCnxChange(int32_t connectState)
{
   if (connectState == 0) {
      Log(Lattix::Service::LOG_ERROR, "Lost connection to the host agent");
      RaiseFlag(KelpdNotConnected);
   } else if (connectState == 2) {
      Log(Lattix::Service::LOG_VERBOSE, "Connected to the host agent");
      ClearFlag(KelpdNotConnected);
   }
   // Every change resets this, even a new connection, so Skarn must report itself initialized
   // again afterwards. States other than 0 and 2 leave the flag alone but still get here.
   skarnInitialized_.store(false);
   return true;
}

bool ElectionReadiness::OnSkarnStateChange(bool initialized)
{
   // A report of false is ignored; only a change of the host agent connection takes the
   // initialized state back.
   if (initialized) {
      Log(Lattix::Service::LOG_VERBOSE, "SkarnSupport is initialized");
      ClearFlag(KelpdNotConnected);
      skarnInitialized_.store(true);
   }
   return true;
}

uint32_t ElectionReadiness::GetFlags()
{
   YoxMutex::ScopedLock hold(lock_);
   return flags_;
}

std::string ElectionReadiness::UninitializedReasonsText(uint32_t flags)
{
   std::string text;
   for (const auto& reason : kReasons) {
      if ((flags & reason.bit) != 0) {
         // Bits without a row add nothing, and 0 gives an empty text. TcpSocketsNotSetup with
         // FirewallClosed gives "Tcp sockets not setup and Firewall closed".
         text += text.empty() ? reason.text : std::string(" and ") + reason.text;
      }
   }
   return text;
}

} // namespace Cluster
} // namespace Ivex
