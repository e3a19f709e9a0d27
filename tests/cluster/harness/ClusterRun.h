#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/cluster/harness/ElectionCapture.h"
#include "tests/cluster/harness/Oracle.h"

// A cluster of real agent processes, each host in a network and a mount
// namespace of its own, joined by veth links on the run's bridge.
//
// Per host a holder process keeps the two namespaces: in the network one a
// loopback and "eth0" (address 198.18.<n>.<10 + index>/24 of the run's own
// range, the bridge's 198.18.<n>.1 as gateway); in the mount one private
// "/etc/opt/quandrel/ovo" (ovo.cfg, hostlist), "/var/run/quandrel",
// "/etc/quandrel/ssl" (castore.pem, rui.crt, rui.key) and "/var/log/quandrel",
// and "/ulmo/volumes/ds1", "ds2" shared by all hosts, each bound from the run's
// directory. Agents are started into both namespaces. Ids come from the run's
// seed (OVO_CLUSTER_SEED, else random; printed). Everything is torn down by
// Teardown or the destructor on every way out, and the agents and holders die
// with the thread that set the run up (PR_SET_PDEATHSIG), so a run lives on
// one thread that outlives it: one process per cluster, or two runs of one
// process each on a thread of its own.
//
// Runs side by side, each with its own bridge, links and /24. In
// "/run/ovo-cluster": a run holds one of OVO_CLUSTER_SLOTS (default 10)
// "slot-<k>.lock" and its range's "net-<n>.lock" for its life, and lists what
// it made in its own "run-<id>.made", locked until its teardown; a run
// removes what the runs whose lists nobody holds left. The shared mount
// targets are made under "mounts.lock" held exclusively, held shared for a
// run's life and removed by the last run only, since removing a directory
// that is a mount point in another namespace detaches that mount.
// OVO_CLUSTER_KEEP=1 keeps the run's directory (journals, agent output) for a
// look after the run.
//
// Keys: RSA-2048 from the build tree's pool ("cluster-<n>.key" in the tests'
// key store), which the set-up test OvoClusterKeys makes anew once per CTest
// run and a run by hand fills where keys are missing. A run takes them in
// order, one each for its CA, its hosts, its strangers and every fresh
// certificate, so no two of its holders share one; its CA and certificates,
// valid for two days, are its own.
//
// Clocks per host. Monotonic: a host given an offset (RunOptions::
// monotonicOffsets) has a time namespace of its own, kept by its holder, that
// its agent and host agent run in: their CLOCK_MONOTONIC and CLOCK_BOOTTIME
// read the machine's plus the offset. The offset holds for the run, since the
// kernel takes a time namespace's offsets only before a process is in it.
// Journal and WaitJournal give the host's stamps on the harness's clock (the
// offset taken off); what else the host's processes stamp (election ids,
// heartbeat files, the host agent's journal) stays on the host's own clock.
// Wall: every agent reads UTC through its clock seam plus the offset in
// "<host directory>/utc-offset" (OVO_UTC_OFFSET_FILE, which production never
// sets); StepWallClock moves one host's, at once for its running agent and for
// every later start. The machine's clocks are never touched.
namespace OvoCluster {

struct RunOptions {
   int hosts = 3;
   // Run the election in the harness program (OVO_STANDIN_ELECTION=1).
   bool election = false;
   // Run the agent's cluster manager over the stand-in inventory (OVO_STANDIN_CLUSTER=1).
   bool cluster = false;
   // The cluster manager with the agent's own placement and policy modules
   // (OVO_STANDIN_FAILOVER=1, which implies the cluster).
   bool failover = false;
   // More of the agents' environment.
   std::vector<std::pair<std::string, std::string>> environment;
   // Ids that rise with the index (strcmp), still drawn from the seed.
   bool risingIds = false;
   // Per host index, the shared datastores ("ds1", "ds2") the host sees below
   // "/ulmo/volumes", nothing else there; a host without an entry sees both.
   std::vector<std::vector<std::string>> hostDatastores;
   // More of every host's ovo.cfg, inside its root element ("<ovo>…</ovo>").
   std::string configXml;
   // The shared datastores ("ds1", "ds2") the host list names as every
   // host's heartbeat datastores, by their root paths.
   std::vector<std::string> heartbeatDatastores;
   // Each host's host list names it alone: one-host clusters of the run's
   // one fault domain, on the same bridge and datastores.
   bool separateClusters = false;
   // The agent's own host layer (OVO_STANDIN_REAL_HOST_LAYER=1) against a
   // stand-in host agent per host (kelpd-standin), started into the host's
   // namespaces before its agent: the host's own certificate and key, port
   // 443, its direct "/sdk" on kKelpdSdkPort, the host's datastores below
   // "/ulmo/volumes", state and journal in "<host directory>/kelpd". The
   // harness's host words (HarnessHost.h) then do nothing.
   bool realHostLayer = false;
   // The shipped agent program (`ovo`) in place of the harness's, over the
   // real host layer (implied) with its own management service: the hosts
   // are configured through the API (ApiClient.h), no harness journal.
   bool shippedAgent = false;
   // With shippedAgent: another build of it; empty: the one built beside the harness.
   std::string agentProgram;
   // Per host index, µs added to the host's monotonic clock (see above); a
   // host without an entry, or with 0, reads the machine's. The host's clock
   // must stay positive.
   std::vector<int64_t> monotonicOffsets;
   // Per host index, an address the host list names for the host before its
   // own: 198.19.<n>.<10 + index>, of the run's second range, which every
   // host's namespace routes nowhere ("unreachable"), so that nothing sent to
   // it leaves a host. On an interface of the host's own that is down
   // ("eth1", one end of a link within its namespace), or on none. A host
   // without an entry lists its own alone.
   enum class FirstAddress { None, OnDownInterface, Nowhere };
   std::vector<FirstAddress> firstListedAddresses;
};

// The stand-in host agent's direct "/sdk" port inside each host's namespace.
constexpr int kKelpdSdkPort = 8307;
// A local user of every stand-in host agent with the administrator role,
// as the management server's tests log in to the agents' API; the host's
// TLS port listens on the host's address, so the root namespace reaches it.
constexpr const char* kHostAdminUser = "root";
constexpr const char* kHostAdminPassword = "harness-admin";

struct ClusterHost {
   int index = 0;
   std::string id;
   std::string address;
   // What the host list names for the host, in order: its address, behind
   // another one when RunOptions::firstListedAddresses asks.
   std::vector<std::string> listedAddresses;
   RunOptions::FirstAddress firstAddress = RunOptions::FirstAddress::None;
   // The root end of the host's link, on the bridge.
   std::string link;
   // The host's directory in the run: etc-ovo, ssl, run, log, journal, control.
   std::string directory;
   std::string thumbprint;
   // The shared datastores the host sees, by name.
   std::vector<std::string> datastores;
   pid_t holder = -1;
   pid_t agent = -1;
   // The stand-in host agent, with the real host layer only.
   pid_t hostAgent = -1;
   // The last agent's wait status once it was reaped.
   bool agentEnded = false;
   int agentStatus = 0;
   // µs the host's clocks read ahead of the machine's (see above).
   int64_t monotonicOffset = 0;
   int64_t wallOffset = 0;
};

// A fault the harness put on the cluster, stamped on the journals' clock
// (CLOCK_MONOTONIC µs) once it is in effect.
enum class FaultKind {
   LinkCut,
   LinkRestored,
   LinkDeleted,
   // Every packet dropped but the loopback's, the gateway's too.
   Isolated,
   IsolationHealed,
   // Each side's hosts drop what the other side's addresses send.
   Partitioned,
   PartitionHealed,
   AgentKilled,
   // The link down first, then every process of the host killed.
   PowerLoss,
};

struct Fault {
   FaultKind kind = FaultKind::LinkCut;
   int64_t monotonicMicros = 0;
   // The hosts it touched: for a partition, one side.
   std::vector<int> hosts;
   // For a partition, the other side.
   std::vector<int> otherSide;
};

class ClusterRun {
public:
   // Root is needed; why says what is missing otherwise.
   static bool CanRun(std::string& why);

   ClusterRun(const std::string& scenario, const RunOptions& options);
   ~ClusterRun();
   ClusterRun(const ClusterRun&) = delete;
   ClusterRun& operator=(const ClusterRun&) = delete;

   bool Ready() const { return ready_; }
   const std::string& Error() const { return error_; }
   uint64_t Seed() const { return seed_; }
   const std::string& RunId() const { return runId_; }
   const std::string& Directory() const { return directory_; }
   const std::string& Gateway() const { return gateway_; }
   int HostCount() const { return static_cast<int>(hosts_.size()); }
   const ClusterHost& Host(int index) const { return hosts_.at(index); }
   // The root paths the host list names as every host's heartbeat datastores.
   const std::vector<std::string>& HeartbeatDatastores() const { return heartbeatDatastores_; }
   // A shared datastore ("ds1", "ds2") as the harness sees it, the directory
   // every host's "/ulmo/volumes/<name>" is bound from.
   std::string DatastoreDirectory(const std::string& name) const { return directory_ + "/" + name; }

   // Agents: started into the host's namespaces with their output in
   // "<host directory>/agent.out".
   bool StartAgent(int index);
   bool SignalAgent(int index, int signal);
   // The agent's wait status once it ended within the time; false otherwise.
   bool WaitAgent(int index, int timeoutMs, int& status);
   // True while the agent runs (not ended, not a zombie).
   bool AgentRunning(int index);
   void KillAgent(int index);
   bool RestartAgent(int index);

   // The stand-in host agent (RunOptions::realHostLayer): every host's is
   // started with the run, and StartAgent starts it first again when it does
   // not run (after a power loss, say); started, it printed "ready" within 30 s.
   // Its output goes to "<host directory>/kelpd.out".
   bool StartHostAgent(int index);
   bool HostAgentRunning(int index);
   // Killed and reaped.
   void StopHostAgent(int index);
   // The answer line of one control command (KelpdStandin.h), or "error ..."
   // when the socket does not answer within 10 s.
   std::string HostAgentControl(int index, const std::string& command) const;
   // "<host directory>/kelpd": "state" (tickets, "control"), "journal/journal".
   std::string HostAgentDirectory(int index) const { return hosts_.at(index).directory + "/kelpd"; }
   std::string HostAgentJournal(int index) const;

   // Before the host's agent starts, the certificate and key it presents:
   // another member's (from, an index), or with from < 0 a key of its own
   // and a fresh certificate of the run's CA with the host's own names,
   // which the host list does not hold.
   // The host list and the host's listed thumbprint stay as they are.
   bool GiveCertificate(int index, int from);

   // A stranger on the bridge: a holder of its own with the next free
   // address, a fresh id, a key of its own and a fresh certificate of the run's CA
   // ("<directory>/ssl/rui.crt", "rui.key"), none of which a host list
   // holds; no datastores, no agent. Its number, -1 on failure.
   int AddStranger();
   const ClusterHost& Stranger(int number) const { return strangers_.at(number); }
   // Count more addresses of the run's subnet on the stranger's link (at most
   // kMaxStrangerAddresses), for connections from many sources; empty on failure.
   static constexpr int kFirstStrangerAddress = 100;
   static constexpr int kMaxStrangerAddresses = 64;
   std::vector<std::string> AddStrangerAddresses(int number, int count);

   // Before the host's agent starts: another address of the run's subnet
   // made the first on its eth0, the listed one kept behind it, so that the
   // system sends from the other unless told otherwise. The other address,
   // empty on failure.
   std::string PutAnotherAddressFirst(int index);

   // Steps the host's wall clock by micros (either way), as its agents read
   // it; false without a host or its offset file.
   bool StepWallClock(int index, int64_t micros);

   // The harness's word to the host's stand-ins (StandinJournal.h), replaced
   // whole at once.
   void SetControl(int index, const std::string& name, const std::string& value);

   // A path as the host's mount namespace shows it.
   std::string HostView(int index, const std::string& path) const;
   std::string ReadHostFile(int index, const std::string& path) const;
   bool HostFileExists(int index, const std::string& path) const;

   std::vector<JournalLine> Journal(int index) const;
   // Waits until the check holds for the journal; false after the time.
   bool WaitJournal(int index, const std::function<bool(const std::vector<JournalLine>&)>& check, int timeoutMs);

   // Links: the root end down or up, or deleted with its peer.
   bool CutLink(int index);
   bool RestoreLink(int index);
   bool DeleteLink(int index);
   // Isolation: the host's namespace drops every packet but its loopback's
   // (nftables), its link staying up; healed by removing the table.
   bool PartitionHost(int index);
   bool HealHost(int index);
   // A partition between two disjoint sides, the gateway kept: every host of
   // each side drops on input what the other side's addresses send, so the
   // frames still cross the links and the captures. One at a time. Returns
   // the stamp, 0 on failure.
   int64_t PartitionHosts(const std::vector<int>& sideA, const std::vector<int>& sideB);
   bool HealPartition();
   // The receiver drops the election datagrams (UDP to the port) whose frames
   // come from the sender's own link, its other traffic kept: a stranger's
   // frames carrying the sender's address still pass. One receiver at a time
   // each; lifted by AdmitDatagrams.
   bool BlockDatagrams(int receiver, int sender, uint16_t port);
   bool AdmitDatagrams(int receiver);
   // A power loss: the root end of the link down, so no FIN or RST reaches a
   // peer, then every process in the host's network namespace killed and
   // waited for, the agent reaped. The holder, standing for the machine,
   // stays, so RestoreLink and StartAgent bring the host back. Returns the
   // stamp taken between the two, 0 on failure.
   int64_t PowerLoss(int index);
   // The faults so far, in order.
   std::vector<Fault> Faults() const;
   // The gateway silenced by taking its address from the bridge, and back.
   bool SilenceGateway();
   bool RestoreGateway();
   // The host's persisted files ("hostlist", "clusterconfig", …), as the
   // harness sees its configuration directory.
   std::string ConfigDirectory(int index) const { return hosts_.at(index).directory + "/etc-ovo"; }
   // One ICMP echo from one host's namespace to another's address, answered in the time.
   bool Ping(int from, int to, int timeoutMs);
   bool Ping(int from, const std::string& address, int timeoutMs);

   // Election datagrams on every host's link, those the filter keeps (all
   // without one), in place of any capture before.
   bool StartCapture(uint16_t udpPort = 8182, ElectionCapture::Filter keep = ElectionCapture::Filter());
   bool Capturing() const { return capture_ != nullptr; }
   std::vector<CapturedDatagram> Datagrams() const;
   bool WaitDatagrams(const std::function<bool(const std::vector<CapturedDatagram>&)>& check, int timeoutMs) const;

   // Everything of the run: agents, holders, links, bridge, its directory,
   // and the mount targets the harness made if no other run holds them. Safe
   // to call twice.
   void Teardown();
   // Keeps the run's directory at the teardown, as OVO_CLUSTER_KEEP=1 does
   // for every run.
   void KeepDirectory() { keepDirectory_ = true; }
   bool KeepsDirectory() const;

   // What a run leaves behind, named by what it made.
   struct Footprint {
      std::string prefix;
      std::vector<pid_t> processes;
      // Each one's start (ProcessStartTicks), so that another process that
      // got its pid since is not taken for it; 0 or none where unknown.
      std::vector<uint64_t> processStarts;
      std::vector<std::string> paths;
      // The shared mount targets the harness made: gone once no run is left.
      std::vector<std::string> mountTargets;
   };
   // Without the run's directory when it is kept (KeepDirectory before this, or OVO_CLUSTER_KEEP=1).
   Footprint GetFootprint() const;
   // Links or bridge with the prefix, live processes, existing paths; the
   // mount targets too once no run holds them.
   static std::vector<std::string> Leftovers(const Footprint& footprint);

private:
   bool Setup(const std::string& scenario, const RunOptions& options);
   bool Fail(const std::string& error);
   // Under the thread sanitizer: fails the case for every race report the run's
   // processes wrote (their output, or the sanitizer's log_path files), which
   // would otherwise go unread with the run's directory.
   void CheckSanitizerReports() const;
   bool TakeSlot();
   bool OpenRecord();
   bool ClaimSubnet();
   bool MakeMountPoints();
   bool MakeWallOffset(ClusterHost& host);
   static std::string WallOffsetPath(const ClusterHost& host);
   void ReleaseMountPoints();
   bool MakeFiles();
   // The next key of the build tree's pool, copied to path (made in the
   // pool first when missing).
   bool TakeKey(const std::string& path);
   // A fresh key and certificate of the run's CA in "<directory>/ssl".
   bool IssueCertificate(const ClusterHost& host, int serial);
   bool StartHolder(ClusterHost& host);
   bool ConfigureNetwork(ClusterHost& host);
   // "198.19.<n>.", the run's second range (RunOptions::firstListedAddresses).
   std::string SecondRange() const;
   bool Command(const std::string& command);
   bool SetLink(int index, bool up);
   void AddFault(FaultKind kind, int64_t stamp, std::vector<int> hosts, std::vector<int> otherSide = {});
   void StopAgent(int index);
   // A process the run started, for its footprint.
   void Started(pid_t pid);
   // What the run made, listed in its record until its teardown.
   void Record(const std::string& kind, const std::string& name);
   void RemoveStaleRuns();

   bool ready_ = false;
   bool tornDown_ = false;
   bool keepDirectory_ = false;
   std::string error_;
   uint64_t seed_ = 0;
   std::string runId_;
   std::string prefix_;
   std::string bridge_;
   std::string subnet_;
   std::string gateway_;
   std::string configXml_;
   bool separateClusters_ = false;
   bool realHostLayer_ = false;
   bool shippedAgent_ = false;
   std::string agentProgram_;
   std::vector<std::string> heartbeatDatastores_;
   std::string directory_;
   int slotFd_ = -1;
   // The pool's keys the run took so far.
   int keysTaken_ = 0;
   std::string recordPath_;
   int recordFd_ = -1;
   int subnetFd_ = -1;
   int mountsFd_ = -1;
   std::vector<std::string> madeMountTargets_;
   // The sides of the partition in effect.
   std::vector<int> partitionA_;
   std::vector<int> partitionB_;
   mutable std::mutex faultsMutex_;
   std::vector<Fault> faults_;
   std::vector<ClusterHost> hosts_;
   std::vector<ClusterHost> strangers_;
   std::vector<std::string> agentEnvironment_;
   std::vector<pid_t> everyProcess_;
   std::vector<uint64_t> everyProcessStart_;
   // When the run began (wall seconds): its processes' sanitizer logs are newer.
   time_t setupTime_ = 0;
   std::unique_ptr<ElectionCapture> capture_;
   // Per host, its "utc-offset" file mapped, as the agents map it.
   std::vector<int64_t*> wallOffsets_;
};

// The harness's application and the API's types, started once per process
// whichever thread comes first: runs on two threads both make files with them.
void StartHarnessTypes();

// The module steps the harness program journals, in the order the agent runs them.
const std::vector<std::string>& ModuleStepOrder();

} // namespace OvoCluster
