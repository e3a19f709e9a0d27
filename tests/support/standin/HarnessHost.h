#pragma once

// The harness program's host layer: one fake host (hal/FakeHost.h) standing
// for this host's agent, its datastores the directories below "/ulmo/volumes"
// and its journal the harness's. The agent's own inventory manager runs over
// it; the harness drives it with its words (StandinJournal.h):
// - "hostagent": "2" the host agent is up, anything else it is down;
// - "firewall": "fail" every firewall call fails (HostCommunication);
// - "product-line": read once, before the start, the product line the host
//   agent's about information names (none when the word is missing);
// - the datastores: the directories, less those "datastores-removed" names,
//   mounted; each accessible unless "datastores-inaccessible" names it or it
//   cannot be read and searched (StandinReports.h);
// - "vms-powered-on": the VMs powered on here (ids "/ulmo/volumes/<ds>/…";
//   any other id is journalled as "HarnessHost skipped vm=<id>" and left);
//   a missing "/ulmo/volumes/<ds>/<n>/<n>.cfg" on a mounted datastore is
//   made first;
// - "task-delays": how long a task operation's tasks take, "<op>=<µs>" per
//   operation, blanks or commas between ("RegisterVm=200000 PowerOn=200000");
//   the others take their delay of the options, else the task delay (20 ms).
//   A field that is no task operation's delay is journalled as "HarnessHost
//   skipped task-delay=<field>" and left;
// - "guest-shutdown": when a guest asked to shut down goes down, "now",
//   "<ms>" or "never"; missing, a task delay. Any other word is journalled
//   as "HarnessHost skipped guest-shutdown=<word>" and taken as missing.
// Every change the host reports reaches the inventory a task delay later,
// and only while the host agent is connected. The host journals each power
// operation in a HalVmOp line (hal/FakeHost.h).
//
// What the inventory publishes is journalled by bus listeners, one line per
// notification: "HostAgentCnxChange state=<0|2>" per record,
// "DsStateChange complete=<0|1>" followed by " <root path>:<change
// type>:<accessible 0|1>" per record, "VmStateChange complete=<0|1>" followed
// by " <id>:<1|0|->" per record (its local power state, "-" unset); after it,
// per record about another host (on a master, one a slave sent), a line
// "VmStateRemote host=<reporting host> id=<id> power=<0 on, 1 off, 2
// unknown, - unset> removed=<0|1|->"; per reservation request (on a master,
// one a slave sent) "VmReservationRequest host=<requesting host> vms=<id,…>".
namespace OvoStandin {

// "1": no harness host; the agent's own host layer runs (StandinModules.cpp).
constexpr const char* kRealHostLayerVariable = "OVO_STANDIN_REAL_HOST_LAYER";
constexpr const char* kTaskDelaysWord = "task-delays";
constexpr const char* kGuestShutdownWord = "guest-shutdown";

struct HarnessHostOptions {
   // Registration and power-on take 200 ms, as on the failover scenarios' hosts.
   bool failoverDelays = false;
};

// Before the inventory manager's initialisation: makes the process's one
// host, never destroyed, with its datastores mounted and nothing powered on,
// and installs it as the host layer. Later calls do nothing.
void InstallHarnessHost(const HarnessHostOptions& options = HarnessHostOptions());
// Right after the inventory manager's initialisation, so that each line
// precedes what the cluster does on the notification.
void AddHarnessJournallers();
// After the inventory manager's start: the thread that follows the words.
// Later calls do nothing.
void StartHarnessHost();

} // namespace OvoStandin
