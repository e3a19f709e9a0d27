#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

// The harness program's journalling sinks (StandinJournal.h): the cluster
// manager's role and slave-state reports and thumbprint pushes, as its
// inventory forwards them (StandinCluster.h), and the events the agent posts.
// Also the harness's words on this host's datastores and VMs.
namespace OvoStandin {

// The cluster manager's role and slave-state reports to the inventory.
class ClusterStateSink {
public:
   // "ClusterState state=<cluster state> election=<election state>"
   virtual void ReportClusterState(int32_t clusterState, int32_t electionState) = 0;
   // "SlaveState host=<id> state=<Live 0, OVOUnreachable 1, Dead 2, Partitioned 3,
   // Isolated 4>"; a report naming this host itself ends the process (abort)
   // after its line.
   virtual void ReportSlaveState(const std::string& hostId, int32_t slaveState) = 0;

protected:
   ~ClusterStateSink() = default;
};

// The thumbprints handed to the host agent.
class ThumbprintSink {
public:
   // "ThumbprintPush add=<a,b,…> remove=<…>", each set in its order.
   virtual void PushSslThumbprints(const std::set<std::string>& add, const std::set<std::string>& remove) = 0;

protected:
   ~ThumbprintSink() = default;
};

// Events posted to the event manager.
class EventSink {
public:
   // "Event type=<id> severity=<severity>[ <name>=<value>…]"
   virtual void PostEvent(const std::string& eventTypeId, const std::string& severity,
                          const std::vector<std::pair<std::string, std::string>>& arguments) = 0;

protected:
   ~EventSink() = default;
};

// The process's journalling sinks. ownHostId is the id the slave-state check
// compares with (SetOwnHostId; empty until the cluster module knows it).
ClusterStateSink& GetClusterStateSink();
ThumbprintSink& GetThumbprintSink();
EventSink& GetEventSink();
void SetOwnHostId(const std::string& hostId);
std::string GetOwnHostId();

// Makes GetEventSink the process's sink of the agent's posted events
// (agent/common/OvoEvents.h) and of its event manager's; later calls do
// nothing.
void InstallOvoEventSink();

// With this variable "1" the harness runs the agent's own event manager, and
// every event it publishes on the host is journalled with its key and change
// tag: "Event type=<id> severity=<severity>[ <name>=<value>…] key=<key> tag=<tag>".
constexpr const char* kRealEventsVariable = "OVO_STANDIN_REAL_EVENTS";
void InstallPublishedEventJournal();

// The datastores are the directories below "/ulmo/volumes" (type 1), each
// accessible while it can be read and searched. On the harness's word a
// datastore is gone (the control file "datastores-removed") or inaccessible
// ("datastores-inaccessible"), each word naming datastores separated by
// blanks or commas ("ds1 ds2").
constexpr const char* kDatastoreRoot = "/ulmo/volumes";
constexpr const char* kDatastoresRemovedWord = "datastores-removed";
constexpr const char* kDatastoresInaccessibleWord = "datastores-inaccessible";
// The VMs powered on here: their ids (configuration paths).
constexpr const char* kVmsPoweredOnWord = "vms-powered-on";
// The names a control file lists, blanks or commas between them.
std::set<std::string> ReadNameWord(const std::string& name);
std::vector<std::string> ListDatastores();
bool IsDatastoreAccessible(const std::string& name);

} // namespace OvoStandin
