/*
 * Gives the agent its calls to the host agent for resource pools, datastores and the firewall,
 * behind an installable HalFunctions object. The free functions at the end are the entry points:
 * they fetch the installed object and forward to it, and the datastore ones turn a Lattix
 * exception into a log line and false. The default object works on the current connection's
 * managers and stubs. Its firewall part moves the work to a pool thread, walks the host's rulesets
 * and falls back to a refresh when the agent's ruleset was not matched.
 */
#include "agent/inventory/hal/HalFunctions.h"

#include <functional>
#include <future>
#include <memory>

#include "agent/inventory/hal/HalCnx.h"
#include "agent/inventory/hal/HalCnxState.h"
#include "agent/inventory/hal/HalDatastore.h"
#include "agent/inventory/hal/HalFaults.h"
#include "agent/inventory/hal/HalHostMonitor.h"
#include "agent/inventory/hal/HalInstance.h"
#include "agent/inventory/hal/HalLog.h"
#include "common/WorkItem.h"
#include "lattix/asio/ThreadPool.h"
#include "lattix/main/App.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Panic.h"
#include "lattix/system/SystemFactory.h"
#include "plexo/typeSystem/MoRef.h"

namespace Ivex {
namespace Hal {

namespace {

using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_VERBOSE;
using OvoInvtHost::HalLog;

// The functions on the host-agent connection.
class ConnectionFunctions final : public HalFunctions {
public:
   // The shares under the root pool are left to the caller: 0 and 0, also
   // with children.
   void GetRootResourcePoolInfo(int64_t& cpuShares, int64_t& memoryShares) override
   {
      // Set before the first return, so the caller gets zeros also when there is no root pool.
      cpuShares = 0;
      memoryShares = 0;
      Lattix::Ref<Zeb::ResourcePool> pool = HalCnx::GetManagers().resourcePool;
      if (!pool) {
         HalLog(LOG_ERROR, "Could not find the root resource pool.");
         return;
      }
      // The children are fetched only to log that there are none; their shares are not added up.
      Lattix::Ref<Plexo::DataArray<Zeb::ResourceConfigSpec>> children = pool->GetChildConfiguration();
      if (!children || children->GetLength() == 0) {
         HalLog(LOG_VERBOSE, "The root resource pool has no children.");
      }
   }

   void ReadDatastoreInfo(Plexo::MoRef* datastore, Lattix::Ref<Zeb::Datastore::Info>& out) override
   {
      out = HalDatastore::GetDatastoreStub(datastore->GetId())->GetInfo();
   }

   void ReadDatastoreSummary(Plexo::MoRef* datastore, Lattix::Ref<Zeb::Datastore::Summary>& out) override
   {
      out = HalDatastore::GetDatastoreStub(datastore->GetId())->GetSummary();
   }

   void ReadDatastoreHostMounts(Plexo::MoRef* datastore,
                                Lattix::Ref<Plexo::DataArray<Zeb::Datastore::HostMount>>& out) override
   {
      out = HalDatastore::GetDatastoreStub(datastore->GetId())->GetHost();
   }

   bool ConfigureFirewall(bool open, int32_t tcpPort, int32_t udpPort) override;
};

// The agent's own ruleset, which must carry its ports before it is enabled in the walk.
constexpr const char* kOvoRuleset = "ovo";
// This ruleset is only ever switched on here, and it does not count as the agent's.
constexpr const char* kFtRuleset = "faultTolerance";

using Rule = Zeb::Host::Ruleset::Rule;
using RuleList = Plexo::DataArray<Rule>;

// Host-agent calls block on their stream, which needs a pool thread; callers
// such as the election's loop have threads of their own, so the call runs as
// a long task there while the caller waits.
bool RunOnPoolThread(const std::function<bool()>& call)
{
   // Run directly when System::GetThreadPool already gives a pool, or when the application's pool
   // is not running and could not take the item.
   if (Lattix::System::GetThreadPool() != nullptr || !IsAppThreadPoolRunning()) {
      return call();
   }
   // Held by the item alone: an item the pool drops breaks the promise.
   auto result = std::make_shared<std::promise<bool>>();
   std::future<bool> done = result->get_future();
   Lattix::Service::GetApp()->GetThreadPool()->GetDefaultLongTaskQueue()->Post([result, call]() {
      try {
         result->set_value(call());
      } catch (...) {
         // An exception of the call is carried over to the waiting thread, where done.get() throws
         // it again.
         result->set_exception(std::current_exception());
      }
   });
   // Blocks the caller until the item has set a value or an exception.
   return done.get();
}

// A null list gives false, as the loop condition is tested before the first access, and null
// entries are passed over. Protocol, direction and port must all match within one rule.
bool HasRule(RuleList* rules, const char* protocol, Rule::Direction direction, int32_t port)
{
   for (int32_t i = 0; rules != nullptr && i < rules->GetLength(); ++i) {
      Rule* rule = rules->GetAt(i);
      if (rule != nullptr && rule->GetProtocol() == protocol && rule->GetDirection() == direction &&
          rule->GetPort() == port) {
         return true;
      }
   }
   return false;
}

// All four rules are needed. With tcp 100 and udp 200 the list must hold tcp in and out on 100 and
// udp in and out on 200; with the outbound udp rule missing the result is false.
bool HasAgentRules(RuleList* rules, int32_t tcpPort, int32_t udpPort)
{
   return HasRule(rules, "tcp", Rule::Direction::inbound, tcpPort) &&
          HasRule(rules, "tcp", Rule::Direction::outbound, tcpPort) &&
          HasRule(rules, "udp", Rule::Direction::inbound, udpPort) &&
          HasRule(rules, "udp", Rule::Direction::outbound, udpPort);
}

// One ruleset of the walk; true when it is the agent's, configured as asked.
// Throws what the host call throws.
bool ConfigureRuleset(Zeb::Host::FirewallSystem* firewall, Zeb::Host::Ruleset* ruleset, bool open, int32_t tcpPort,
                      int32_t udpPort)
{
   const std::string& key = ruleset->GetKey();
   if (key == kFtRuleset) {
      // Already in the wanted state, so no host call is made; the result is false because this
      // ruleset does not settle the search for the agent's own.
      if (ruleset->GetEnabled() == open) {
         return false;
      }
      if (open) {
         HalCnxState::Log(LOG_VERBOSE, "Enabling %1 firewall ruleset", kFtRuleset);
         firewall->EnableRuleset(kFtRuleset);
      } else {
         HalCnxState::Log(LOG_VERBOSE, "Skip disabling FT firewall ruleset");
      }
      return false;
   }
   // A ruleset without rules comes from the host: it matches no ports
   // rather than stopping the agent.
   if (key != kOvoRuleset || (open && !HasAgentRules(ruleset->GetRule(), tcpPort, udpPort))) {
      return false;
   }
   // Spares the host a call that would change nothing; true tells the walk that the agent's
   // ruleset was found.
   if (ruleset->GetEnabled() == open) {
      HalCnxState::Log(LOG_VERBOSE, "Firewall already configured for %1", kOvoRuleset);
      return true;
   }
   HalCnxState::Log(LOG_VERBOSE, "%1 %2 firewall ruleset", open ? "Enabling" : "Disabling", kOvoRuleset);
   if (open) {
      firewall->EnableRuleset(kOvoRuleset);
      return true;
   }
   firewall->DisableRuleset(kOvoRuleset);
   // The result counts only when opening: for a close the caller reports success whatever the walk
   // found.
   return false;
}

// Reads the rulesets, configures each in turn and, when opening, makes sure that the agent's own
// one was found. Returns false as soon as a host call throws a Lattix exception; changes made to
// earlier rulesets then stay in place.
bool ConfigureFirewallOnPool(Zeb::Host::FirewallSystem* firewall, bool open, int32_t tcpPort, int32_t udpPort)
{
   HalCnxState::Log(LOG_VERBOSE, "Configuring firewall to %1 tcp(%2) and udp(%3)", open ? "open" : "close", tcpPort,
                    udpPort);
   Lattix::Ref<Zeb::Host::FirewallInfo> info;
   try {
      info = firewall->GetFirewallInfo();
      if (!info) {
         OvoInvtHost::ThrowHostCommunication("No firewall information");
      }
   } catch (const Lattix::Exception& error) {
      HalCnxState::Log(LOG_ERROR, "Failed to get firewall info: %1", error);
      return false;
   }
   bool found = false;
   Plexo::DataArray<Zeb::Host::Ruleset>* rulesets = info->GetRuleset();
   for (int32_t i = 0; rulesets != nullptr && i < rulesets->GetLength(); ++i) {
      Zeb::Host::Ruleset* ruleset = rulesets->GetAt(i);
      if (ruleset == nullptr) {
         continue;
      }
      try {
         // The call stands left of the ||, so it runs for each ruleset even after a match. The
         // other way round, a faultTolerance ruleset listed after the agent's would never be
         // enabled.
         found = ConfigureRuleset(firewall, ruleset, open, tcpPort, udpPort) || found;
      } catch (const Lattix::Exception& error) {
         HalCnxState::Log(LOG_ERROR, "Error configuring firewall ruleset %1: %2", ruleset->GetKey(), error);
         return false;
      }
   }
   // Closing needs no match: a host without the agent's ruleset has nothing to disable.
   if (!open || found) {
      return true;
   }
   // No ruleset of the agent's ports: the host re-reads its configuration first.
   try {
      // The refresh must come before the enable, so that the host knows a ruleset it had not
      // loaded, or had loaded with other ports.
      firewall->Refresh();
      firewall->EnableRuleset(kOvoRuleset);
   } catch (const Lattix::Exception& error) {
      HalCnxState::Log(LOG_ERROR, "Error enabling firewall ruleset: %1", error);
      return false;
   }
   return true;
}

bool ConnectionFunctions::ConfigureFirewall(bool open, int32_t tcpPort, int32_t udpPort)
{
   Lattix::Ref<Zeb::Host::FirewallSystem> firewall = HalCnx::GetManagers().firewallSystem;
   // A host without a firewall system has nothing to open or close, so this counts as success.
   if (!firewall) {
      HalCnxState::Log(LOG_VERBOSE, "No firewall system");
      return true;
   }
   try {
      // The lambda holds its own Ref to the firewall system and copies of the arguments, so it
      // does not depend on this frame's variables.
      return RunOnPoolThread([firewall, open, tcpPort, udpPort]() {
         return ConfigureFirewallOnPool(firewall.Get(), open, tcpPort, udpPort);
      });
   } catch (const std::future_error& error) {
      // The pool dropped the item: it is shutting down.
      HalCnxState::Log(LOG_ERROR, "Failed to get firewall info: %1", error.what());
      return false;
   }
}

OvoInvtHost::Detail::InstanceSlot<HalFunctions, ConnectionFunctions>& Slot()
{
   static OvoInvtHost::Detail::InstanceSlot<HalFunctions, ConnectionFunctions> slot;
   return slot;
}

} // namespace

// The default for implementations that do not override it: the call fails as if no host agent were
// connected.
void HalFunctions::ReadDatastoreSummary(Plexo::MoRef*, Lattix::Ref<Zeb::Datastore::Summary>&)
{
   OvoInvtHost::ThrowHostNotReachable();
}

void HalFunctions::ReadDatastoreHostMounts(Plexo::MoRef*, Lattix::Ref<Plexo::DataArray<Zeb::Datastore::HostMount>>&)
{
   OvoInvtHost::ThrowHostNotReachable();
}

HalFunctions& GetHalFunctions()
{
   return Slot().Get();
}

void SetHalFunctions(HalFunctions* functions)
{
   Slot().Set(functions);
}

bool IsVrekSupportedHost()
{
   return HalHostMonitor::GetInstance().IsVrekSupportedHost();
}

// Zeroed before forwarding, so both values are defined even if the installed object leaves them
// alone or throws. Exceptions are not caught here, unlike in the datastore functions below.
void GetRootResourcePoolInfo(int64_t& cpuShares, int64_t& memoryShares)
{
   cpuShares = 0;
   memoryShares = 0;
   GetHalFunctions().GetRootResourcePoolInfo(cpuShares, memoryShares);
}

// True means only that the read did not throw; the object delivered may still be null, so callers
// test both.
bool GetDatastoreInfo(Plexo::MoRef* datastore, Lattix::Ref<Zeb::Datastore::Info>& out)
{
   LATTIX_ASSERT(datastore != nullptr);
   try {
      GetHalFunctions().ReadDatastoreInfo(datastore, out);
      return true;
   } catch (const Lattix::Exception& error) {
      HalLog(LOG_ERROR, "Failed to get datastore info for %1: %2", datastore->GetId(), error.GetMessage());
      return false;
   }
}

bool GetDatastoreSummary(Plexo::MoRef* datastore, Lattix::Ref<Zeb::Datastore::Summary>& out)
{
   LATTIX_ASSERT(datastore != nullptr);
   try {
      // Read into a local first, so the caller's reference keeps its old value when the read
      // throws.
      Lattix::Ref<Zeb::Datastore::Summary> summary;
      GetHalFunctions().ReadDatastoreSummary(datastore, summary);
      out = summary;
      return true;
   } catch (const Lattix::Exception& error) {
      HalLog(LOG_ERROR, "Failed to get datastore summary for %1: %2", datastore->GetId(), error.GetMessage());
      return false;
   }
}

// Succeeds only for exactly one mount, since with several there would be no telling which one is
// meant. On failure out is left unchanged; on success it may be null if the mount carries no info,
// a case ReasonOf in the datastore monitor accepts.
bool GetDatastoreHostMount(Plexo::MoRef* datastore, Lattix::Ref<Zeb::Host::MountInfo>& out)
{
   LATTIX_ASSERT(datastore != nullptr);
   Lattix::Ref<Plexo::DataArray<Zeb::Datastore::HostMount>> mounts;
   try {
      GetHalFunctions().ReadDatastoreHostMounts(datastore, mounts);
   } catch (const Lattix::Exception& error) {
      HalLog(LOG_ERROR, "Failed to get host mount for %1: %2", datastore->GetId(), error.GetMessage());
      return false;
   }
   if (!mounts || mounts->GetLength() != 1) {
      HalLog(LOG_ERROR, "Invalid host mount for %1", datastore->GetId());
      return false;
   }
   out = mounts->GetAt(0)->GetMountInfo();
   return true;
}

bool ConfigureFirewall(bool open, int32_t tcpPort, int32_t udpPort)
{
   return GetHalFunctions().ConfigureFirewall(open, tcpPort, udpPort);
}

} // namespace Hal
} // namespace Ivex
