/*
 * Runs an election without a cluster manager, in two steps that share one process-wide instance.
 * InitStandinElection loads the host list and creates the election. StartStandinElection then
 * registers the bus listeners, clears the socket flag, feeds in the datastore count and starts it,
 * so it must follow a successful initialisation.
 */
#include "tests/support/standin/StandinElection.h"

#include <string>

#include "agent/cluster/ClusterHostList.h"
#include "agent/cluster/LoadHostList.h"
#include "agent/cluster/election/ClusterElection.h"
#include "agent/cluster/persistence/ClusterPersistence.h"
#include "agent/notifications/DsStateChange.h"
#include "agent/notifications/HostAgentCnxChange.h"
#include "agent/notifications/Notification.h"
#include "agent/service/OvoMain.h"
#include "common/InstallPaths.h"
#include "lattix/main/Object.h"
#include "tests/support/standin/StandinCluster.h"
#include "tests/support/standin/StandinJournal.h"
#include "tests/support/standin/StandinReports.h"

namespace OvoStandin {

namespace {

using Ivex::Cluster::ElectionMsgRecord;
using Ivex::Notifications::DsStateChange;
using Ivex::Notifications::HostAgentCnxChange;
using Ivex::Notifications::Notification;

// The election's callbacks into its manager, with fixed answers except for the datastore count:
// never isolated, no bad address, every master verified, no connection to a master.
class StandinElectionManager final : public Ivex::Cluster::ElectionManager {
public:
   void ElectionChange(int64_t electionId, int32_t state, const ElectionMsgRecord* master) override
   {
      // The master may be null, in which case the line ends after the id.
      Journal("ElectionChange state=" + std::to_string(state) + " id=" + std::to_string(electionId) +
              (master != nullptr ? " master=" + master->hostId : std::string()));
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
   bool VerifyMaster(const ElectionMsgRecord&) override { return true; }
   int32_t GetLocalAccessibleDatastoreCount() override
   {
      // Asks the same inventory that the election itself is given, so both see one count.
      return GetHarnessClusterInventory().GetInventoryAccessibleDatastoreCount();
   }
};

// What the cluster manager would do on the bus: the datastore count to the
// election, and the readiness bits journalled after each host-agent change.
class ElectionListeners final : public Ivex::Notifications::NotificationHandler<DsStateChange>,
                                public Ivex::Notifications::NotificationHandler<HostAgentCnxChange>,
                                public Lattix::ObjectImpl {
public:
   explicit ElectionListeners(const Lattix::Ref<Ivex::Cluster::ClusterElection>& election) : election_(election) {}

   // The notification's content is not used; it only prompts the election to look at the count
   // again.
   void Handle(const Notification<DsStateChange>*) override { election_->OnDatastoreCountChange(); }
   void Handle(const Notification<HostAgentCnxChange>*) override
   {
      Journal("StandinElection flags=" + std::to_string(election_->GetFlags()));
   }

private:
   Lattix::Ref<Ivex::Cluster::ClusterElection> election_;
};

// Keeps the manager beside the election because the election is given a plain pointer to it.
struct Election {
   StandinElectionManager manager;
   Lattix::Ref<Ivex::Cluster::ClusterElection> election;
};

Election& Instance()
{
   // Never destroyed, so the manager's address stays valid for election work still running at
   // process exit.
   static Election* instance = new Election;
   return *instance;
}

} // namespace

bool InitStandinElection()
{
   // The persisted objects are read from the configuration directory.
   if (GetInstallPath("").empty()) {
      SetInstallRoot(OvoPaths::GetConfigDirectory());
   }
   Lattix::Ref<Ivex::Cluster::ClusterPersistence> persistence(new Ivex::Cluster::ClusterPersistence);
   std::string hostId;
   Lattix::Ref<Ivex::Cluster::ClusterHostList> hostList;
   int32_t ioError = 0;
   Ivex::Cluster::LoadStartupHostList(*persistence, hostId, hostList, ioError);
   // Journalled before the check below, so a failed start still shows the host id, the list size
   // and the I/O error.
   Journal("StandinElection host=" + hostId + " hosts=" + std::to_string(hostList->GetHosts().size()) +
           " ioError=" + std::to_string(ioError));
   // Both are needed: an own id, and a list that contains it. An id absent from the list fails
   // just as an empty one does.
   if (hostId.empty() || !hostList->Contains(hostId)) {
      return false;
   }
   // Tells the journalling inventory which host is this one before the election can report through
   // it; a slave-state report naming this host ends the process.
   SetOwnHostId(hostId);
   Ivex::Cluster::ElectionParameters parameters;
   parameters.hostList = hostList;
   parameters.hostId = hostId;
   Election& instance = Instance();
   instance.election =
      new Ivex::Cluster::ClusterElection(&instance.manager, &GetHarnessClusterInventory(), parameters);
   return instance.election->Init();
}

void StartStandinElection()
{
   Election& instance = Instance();
   Lattix::Ref<Ivex::Cluster::ClusterElection> election = instance.election;
   // The election heard the host agent on the bus since its initialisation,
   // before these listeners; the datastores come only once it is connected.
   static ElectionListeners* listeners = new ElectionListeners(election);
   // One object handles both notification types, so it is registered once for each.
   Notification<DsStateChange>::AddListener(listeners);
   Notification<HostAgentCnxChange>::AddListener(listeners);
   // What the cluster manager would do: its sockets, its datastore count.
   election->ClearFlag(Ivex::Cluster::TcpSocketsNotSetup);
   // Counts the datastores present already, since the listener hears only later changes.
   election->OnDatastoreCountChange();
   election->Start();
   Journal("StandinElection flags=" + std::to_string(election->GetFlags()));
}

} // namespace OvoStandin
