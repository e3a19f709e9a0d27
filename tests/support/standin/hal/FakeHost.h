#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/inventory/hal/HalCnx.h"
#include "agent/inventory/hal/HalFunctions.h"
#include "agent/inventory/hal/HalHost.h"
#include "agent/inventory/hal/HalHostMonitor.h"
#include "agent/inventory/hal/HalOptionManager.h"
#include "agent/inventory/hal/HalVm.h"
#include "agent/inventory/hal/HalVmMetadataManager.h"
#include "common/TaskInfoPublisher.h"
#include "tests/support/standin/hal/FakeDatastoreSystem.h"
#include "lattix/main/Ref.h"

namespace Plexo {
class Any;
}
namespace Zeb {
class AboutInfo;
namespace Vm {
class QuestionInfo;
}
} // namespace Zeb

// A host agent stood in for by the test: the host layer's objects of one fake
// host. The host's datastores are directories below a real directory that
// stands for "/ulmo/volumes" ("/ulmo/volumes/<ds>/x" is "<volumes>/<ds>/x").
//
// Faithful where faults hide:
// - A powered-on VM holds a flock(LOCK_EX) on its lock file "<cfg>.lck" (made
//   when missing, never removed), so a power-on of the same VM from another
//   fake host, in this process or another, ends with zeb.fault.FileLocked;
//   the lock goes with its holder. While it holds the lock the host keeps the
//   lock's owner record beside it, as a network file system's lock does:
//   ".lck-" and the lock file's inode as sixteen hex digits, eight bytes
//   lowest first; 92 bytes, the uint32 1 (exclusive) at 16 and the host's
//   MAC at 62. The record goes before the lock does; a lock lost
//   (LoseVmLock) leaves it for the next holder to overwrite.
// - A registration shows in the monitors only when its report comes, a
//   delay after its task (or later, or never: SetRegistrationReportHold).
// - A VM's configuration summary names its file "[<datastore>] <path in it>"
//   while its datastore is mounted and accessible here, "[]<path>" (the
//   datastore does not resolve) otherwise.
// - Every call is journalled in the host's journal (StandinJournal.h) before
//   its result is reported: "HalCall host=<id> op=<op> target=<…> task=<id>"
//   when a task call returns its task, "… result=ok" or "… result=<fault
//   type>" before an immediate call returns or throws, "HalTask host=<id>
//   op=<op> task=<id> result=success|<fault type>" before the task's end is
//   published, "HalCall host=<id> op=Connect result=ok|fail" for a login,
//   "HalConnection host=<id> state=Connected|NotConnected" before the
//   connect-state callback, "HalReport host=<id> complete=<0|1>" and one
//   "HalReport host=<id> vm=<id> moId=<id> on=<0|1>[ locked|missing]|removed"
//   or "… ds=<path> moId=<id> accessible=<0|1>|removed" line per entry before
//   a monitor report.
// - Each power operation and local power change is journalled once its
//   outcome is known: "HalVmOp host=<id> op=<op> vm=<VM id> result=ok|<fault
//   type>|refused-locked", op one of PowerOn, PowerOff, Terminate,
//   ShutdownGuest, GuestOff (the guest went down), Reset, RegisterVm,
//   Unregister, LocalOn, LocalOff. A VM's run starts after its lock is taken
//   and ends before the lock goes, so no two hosts' runs overlap in the
//   journals. A call on an object the host does not know names no VM and
//   has no such line.
// - Nothing is instant: a task call returns its task at once and the task
//   ends, through the host's task-info publisher, a task delay (or its
//   operation's own delay) later (on the clock seam: a TestClock moves it);
//   a registration, power change or removal reaches the monitor report sink
//   a further task delay after that.
// - A guest asked to shut down goes down a task delay later, or after a
//   time of its own, at once, or never (SetGuestShutdown).
// - The next call of an operation can be made to fail with a chosen fault,
//   or every call of it until the fault is cleared.
// - The host agent's own changes (mounts, accessibility, local power states)
//   are reported like the changes of calls, and only while connected.
// - The host agent can go away and come back; the connection follows it and
//   calls the connect-state callback, and every connection made is followed
//   by a complete monitor report.
// Without a connection every call fails with Plexo::Fault::HostNotReachable
// ("Not connected to kelpd"), the metadata manager with HostCommunication.
namespace OvoStandin {
namespace Hal {

class FakePerfManager;

// Operation names, as journalled and as fault injection takes them.
namespace Op {
constexpr const char* PowerOn = "PowerOn";
constexpr const char* PowerOff = "PowerOff";
constexpr const char* Reset = "Reset";
constexpr const char* CreateScreenshot = "CreateScreenshot";
constexpr const char* Reconfigure = "Reconfigure";
constexpr const char* Terminate = "Terminate";
constexpr const char* ShutdownGuest = "ShutdownGuest";
constexpr const char* ReportFailoverCompleted = "ReportFailoverCompleted";
constexpr const char* Unregister = "Unregister";
constexpr const char* Reload = "Reload";
constexpr const char* AnswerQuestion = "AnswerQuestion";
constexpr const char* GetVmConfig = "GetVmConfig";
constexpr const char* GetResourcePool = "GetResourcePool";
constexpr const char* GetRuntime = "GetRuntime";
constexpr const char* RegisterVm = "RegisterVm";
constexpr const char* StartSecondaryOnRemoteHost = "StartSecondaryOnRemoteHost";
constexpr const char* GetHostConfig = "GetHostConfig";
constexpr const char* SyncConfiguration = "SyncConfiguration";
constexpr const char* UpdateSslThumbprintInfo = "UpdateSslThumbprintInfo";
constexpr const char* GetSystemResources = "GetSystemResources";
constexpr const char* UpdateSystemResources = "UpdateSystemResources";
constexpr const char* LoadDvPort = "LoadDvPort";
constexpr const char* UpdateMetadata = "UpdateMetadata";
constexpr const char* RetrieveAllMetadata = "RetrieveAllMetadata";
constexpr const char* GetDatastoreInfo = "GetDatastoreInfo";
constexpr const char* ConfigureFirewall = "ConfigureFirewall";
constexpr const char* LoadVerifyLocations = "LoadVerifyLocations";
constexpr const char* GetRootResourcePoolInfo = "GetRootResourcePoolInfo";
constexpr const char* Connect = "Connect";
constexpr const char* QueryStats = "QueryStats";
constexpr const char* QueryQuickStats = "QueryQuickStats";
constexpr const char* QueryProviderSummary = "QueryProviderSummary";
constexpr const char* GetVmConfigSummary = "GetVmConfigSummary";
// The option manager's update; its target is "<key>=<value>" per option.
constexpr const char* UpdateOptions = "UpdateOptions";
// Only in HalVmOp lines: the guest went down after ShutdownGuest, and the
// host agent's own power changes (SetLocalPowerStates, UnregisterLocally).
constexpr const char* GuestOff = "GuestOff";
constexpr const char* LocalOn = "LocalOn";
constexpr const char* LocalOff = "LocalOff";
} // namespace Op

// The result of a local power-on refused because another host holds the lock.
constexpr const char* kRefusedLocked = "refused-locked";

enum class InjectedFault {
   HostNotReachable,
   HostCommunication,
   InvalidKey,
   AlreadyExists,
   TooManyWrites,
   TaskInProgress,
   // Zeb::Fault::HostConnectFault
   HostConnect,
   InvalidOperationOnSecondaryVm,
   // Plexo::Fault::ManagedObjectNotFound of the call's target.
   ManagedObjectNotFound,
   CannotAccessVmComponent,
   // Zeb::Fault::InvalidPowerState: powered on asked, powered off found.
   InvalidPowerState,
   // Plexo::Fault::NotSupported: the host has no such object (an option manager).
   NotSupported,
};

// Where an injected fault shows: the call throws it, or (task calls only; an
// immediate call always throws) the call returns its task and the task ends
// in it.
enum class FaultAt { Call, Task };

// A VM's connection state, in the host API's order.
enum class VmConnection { Connected, Disconnected, Orphaned, Inaccessible, Invalid };

// A distributed-switch port a VM uses.
struct DvsPort {
   std::string portKey;
   std::string switchUuid;
};

// A distributed switch of the host.
struct ProxySwitch {
   std::string uuid;
   int32_t ports = 0;
};

// What the host's monitors report, entry by entry.
struct VmReport {
   std::string vmId;
   std::string moId;
   bool removed = false;
   bool poweredOn = false;
   // Why a power-on the host agent was asked for did not happen: "locked"
   // (the lock file is locked elsewhere) or "missing" (no such file); empty
   // otherwise.
   std::string refused;
   // The rest only for a VM that is not removed.
   VmConnection connection = VmConnection::Connected;
   std::optional<bool> cleanPowerOff;
   // Inventory::FtRole, and the secondary's configuration path; unset for a
   // VM without fault tolerance.
   std::optional<int32_t> ftRole;
   std::optional<std::string> ftPair;
   std::vector<DvsPort> dvsPorts;
   // A question the VM has just asked; null otherwise.
   Lattix::Ref<Zeb::Vm::QuestionInfo> question;
};

struct DatastoreReport {
   // Added: mounted (or still mounted, in a complete report); Accessibility:
   // only its accessibility changed.
   enum class Kind { Added, Removed, Accessibility };

   // "/ulmo/volumes/<name>"
   std::string path;
   std::string moId;
   Kind kind = Kind::Added;
   bool accessible = true;
};

// The host's own properties, as its monitor reports them once connected.
struct HostSummary {
   bool inMaintenanceMode = false;
   std::string version;
   int32_t maxVm = 0;
   int32_t maxVCpu = 0;
   int64_t cpuFrequencyHz = 0;
   int16_t numCpuCores = 0;
   int64_t totalMemoryBytes = 0;
};

struct MonitorReport {
   // The whole state after a connection was made.
   bool complete = false;
   // Set in a complete report.
   std::optional<HostSummary> host;
   std::vector<DatastoreReport> datastores;
   std::vector<VmReport> vms;
   // The host's distributed switches by key, when they changed (or, in a
   // complete report, once set).
   std::optional<std::map<std::string, ProxySwitch>> proxySwitches;
};

using ReportSink = std::function<void(const MonitorReport& report)>;

class FakeHost {
public:
   struct Options {
      std::string hostId = "host-1";
      // The real directory that stands for "/ulmo/volumes"; it must exist.
      std::string volumesDirectory;
      // Where the host journals (a test's own directory); empty: the process's
      // journal of the harness.
      std::string journalDirectory;
      // Never zero.
      int64_t taskDelayMicros = 1000;
      // How long the tasks of an operation take, by task operation
      // (IsTaskOperation); the others take the task delay. Never zero.
      std::map<std::string, int64_t> operationDelays;
      // Whether the host agent is up from the start; the connection is made
      // only when the agent connects.
      bool hostAgentUp = true;
      // The MAC its lock owner records name, "xx:xx:xx:xx:xx:xx"; empty: one
      // made from the host id.
      std::string macAddress;
      // What the host reports of itself when the agent connects.
      HostSummary summary{false, "8.0.0", 1024, 4096, 2400000000, 8, int64_t(64) << 30};
   };

   // A powered-off VM's runtime, beyond its power state.
   struct VmRuntime {
      bool suspended = false;
      std::optional<bool> suspendedToMemory;
      std::optional<bool> cleanPowerOff;
      VmConnection connection = VmConnection::Connected;
   };

   struct Question {
      std::string id;
      std::string text;
      // Key and label of each choice, in order.
      std::vector<std::pair<std::string, std::string>> choices;
      std::vector<std::string> messageIds;
   };

   // A persistent-memory device; without a backing object id its backing
   // file is inaccessible.
   struct Nvdimm {
      int32_t key = 0;
      std::optional<int32_t> unitNumber;
      int64_t capacityMB = 0;
      std::string backingObjectId;
      std::string fileName;
   };

   static constexpr const char* kDatastoreRoot = "/ulmo/volumes/";

   explicit FakeHost(const Options& options);
   // Uninstalls the host, ends its pending work and waits for work running now.
   ~FakeHost();
   FakeHost(const FakeHost&) = delete;
   FakeHost& operator=(const FakeHost&) = delete;

   const std::string& GetHostId() const;
   const std::string& GetMacAddress() const;

   // The host's own side, as the test sets it up; none of it is journalled
   // or reported.
   // Mounts the datastore (its directory is made when missing); returns its
   // root path "/ulmo/volumes/<name>".
   std::string AddDatastore(const std::string& name);
   // Writes "<ds>/<name>/<name>.cfg" below the volumes directory; returns the
   // VM id "/ulmo/volumes/<ds>/<name>/<name>.cfg". The datastore needs no mount.
   std::string CreateVmFiles(const std::string& datastore, const std::string& name);
   // Registers the VM at once, powered off; returns its managed-object id.
   std::string AddRegisteredVm(const std::string& vmId);
   // Empty while the VM is not registered here.
   std::string GetMoId(const std::string& vmId);
   bool IsPoweredOn(const std::string& vmId);
   // The real file behind a path below "/ulmo/volumes/"; empty for any other path.
   std::string ToLocalPath(const std::string& path) const;
   // What GetConfig answers for the VM (null: none).
   void SetVmConfig(const std::string& vmId, Plexo::Any* config);
   void SetHostConfig(Plexo::DynamicData* config);
   void SetSystemResources(Zeb::Host::SystemResourceInfo* resources);
   void SetAboutInfo(Zeb::AboutInfo* about);
   void SetHttpPort(int32_t port);
   void SetVrekSupported(bool supported);
   // The managed-object id the host gave the datastore; empty while it is
   // not mounted.
   std::string GetDatastoreMoId(const std::string& name);
   // An advanced option the host knows, with its value; the option manager
   // refuses every other key with zeb.fault.InvalidName.
   void SetAdvancedOption(const std::string& key, int64_t value);
   // Unset for an option the host does not know.
   std::optional<int64_t> GetAdvancedOption(const std::string& key);

   // The VM's state as the host agent keeps it. Each setter is reported (and
   // journalled) a task delay later while connected; the VM must be
   // registered here.
   // The runtime of a VM that is not powered on; a power-on clears it, a
   // power-off sets cleanPowerOff, a terminate clears that.
   void SetVmRuntime(const std::string& vmId, const VmRuntime& runtime);
   // Role 1 (primary) or 2 (secondary) in the configuration's fault-tolerance
   // information, and the secondary's path (empty: none) in the report.
   void SetVmFaultTolerance(const std::string& vmId, int32_t configRole, const std::string& secondaryPath);
   void SetVmDvsPorts(const std::string& vmId, const std::vector<DvsPort>& ports);
   // The VM asks the question; it is pending until answered with one of its
   // choices, and a new question replaces it.
   void AskQuestion(const std::string& vmId, const Question& question);
   // Empty without a pending question.
   std::string GetPendingQuestion(const std::string& vmId);
   // The VM's configuration, made when the VM has none. Not reported.
   void AddNvdimmController(const std::string& vmId, int32_t key, int32_t busNumber);
   void AddNvdimm(const std::string& vmId, int32_t controllerKey, const Nvdimm& device);
   void SetExtraConfig(const std::string& vmId, const std::string& key, const std::string& value);
   // Replaces the host's distributed switches; reported as the host's record.
   void SetProxySwitches(const std::map<std::string, ProxySwitch>& switches);
   // The secondary start through this address ends its task in the fault
   // until cleared with nullopt.
   void SetRemoteAddressFault(const std::string& address, std::optional<InjectedFault> fault);
   // How much longer than other changes a registration takes to reach the
   // monitors; negative: it never does (a complete report still carries it).
   void SetRegistrationReportHold(int64_t micros);
   // The host agent unregisters the VM by itself (powering it off first).
   void UnregisterLocally(const std::string& vmId);
   // The VM runs on, but its lock is gone, broken by another host.
   void LoseVmLock(const std::string& vmId);

   // The host agent's own changes. Each one that changes the host is
   // reported (and journalled) a task delay later while the host is
   // connected then; otherwise it is kept and the next complete report
   // carries it.
   // Mounts the datastore, making its directory when missing; returns its
   // root path. Mounting a mounted datastore changes nothing.
   std::string MountDatastore(const std::string& name);
   // An unknown datastore is ignored by both.
   void UnmountDatastore(const std::string& name);
   void SetDatastoreAccessible(const std::string& name, bool accessible);
   // Powers each VM on or off here, registering an unknown one first. A
   // power-on takes the lock of the VM's lock file; when that is
   // held elsewhere, or the file is missing, the VM stays off. One report for
   // the whole map, in ascending VM-id order, of every VM that changed or
   // was refused.
   void SetLocalPowerStates(const std::map<std::string, bool>& vmIdToOn);

   void SetTaskDelayMicros(int64_t micros);
   int64_t GetTaskDelayMicros();
   // Whether the operation's calls return tasks, which take a delay: PowerOn,
   // PowerOff, Reset, CreateScreenshot, Reconfigure, RegisterVm,
   // StartSecondaryOnRemoteHost.
   static bool IsTaskOperation(const std::string& operation);
   // The delay of the task operation's tasks from their next call on (never
   // zero); nullopt: the task delay again.
   void SetOperationDelayMicros(const std::string& operation, std::optional<int64_t> micros);
   int64_t GetOperationDelayMicros(const std::string& operation);
   // When a guest asked to shut down from the next ShutdownGuest on goes
   // down: that long after the call (0: at once, still after the call has
   // answered), or never (nullopt). The call answers ok either way; a power
   // change of the VM meanwhile ends the wait. Until set: a task delay.
   void SetGuestShutdown(std::optional<int64_t> afterMicros);
   // The next call of the operation fails with the fault; injections of one
   // operation are used in the order given.
   void InjectFault(const std::string& operation, InjectedFault fault, FaultAt at = FaultAt::Call);
   // Every call of the operation fails with the fault (thrown at the call),
   // once the connection is up and no injection of it is waiting, until it
   // is cleared with nullopt.
   void SetStandingFault(const std::string& operation, std::optional<InjectedFault> fault);
   // Called on the host's threads, one report at a time and in their order,
   // without the lock of the host's state.
   void SetReportSink(const ReportSink& sink);

   // The host agent goes away (the connection drops and the callback hears
   // NotConnected) and comes back (once the agent has asked for a connection,
   // it is made again a task delay later).
   void StopHostAgent();
   void StartHostAgent();
   bool IsConnected();

   // The journal's lines without their time stamps; empty without a
   // directory of the test's.
   std::vector<std::string> ReadJournal() const;

   // The host layer's objects of this host.
   HalCnx& GetConnection();
   HalHost& GetHost();
   HalVm& GetVm();
   HalVmMetadataManager& GetMetadataManager();
   Ivex::Hal::HalFunctions& GetFunctions();
   Ivex::HalHostMonitor& GetHostMonitor();
   TaskInfoPublisher* GetTaskInfoPublisher();
   // File-accessibility answers; installed with the host.
   FakeDatastoreSystem& GetDatastoreSystem() { return datastoreSystem_; }
   // The performance manager's answers (FakePerfManager.h); installed with
   // the host.
   FakePerfManager& GetPerfManager();
   // The host's advanced options (SetAdvancedOption); an update is journalled
   // "HalCall host=<id> op=UpdateOptions target=<key>=<value>[,...] result=…"
   // and applies all of its values or none.
   HalOptionManager& GetOptionManager();

   // Makes this host the process's host layer: connection, host, VM,
   // metadata manager, functions, host monitor, performance manager, option
   // manager, task-info publisher and the
   // stand-in's apply rules (StandinChangeApplier.h). Uninstall (and the
   // destructor) puts the defaults back.
   void Install();
   void Uninstall();

   class Core;

private:
   std::shared_ptr<Core> core_;
   FakeDatastoreSystem datastoreSystem_;
   bool installed_ = false;
};

// The harness's words for the delays (HarnessHost.h), read here so that they
// mean what the host takes. A field of "task-delays": "<task operation>=<µs>",
// the µs a decimal above zero. "guest-shutdown": "now" (0), "<ms>" or "never"
// (nullopt). False for any other text.
bool ParseOperationDelay(const std::string& field, std::string& operation, int64_t& micros);
bool ParseGuestShutdown(const std::string& word, std::optional<int64_t>& afterMicros);

} // namespace Hal
} // namespace OvoStandin
