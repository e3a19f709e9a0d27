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
#include "agent/inventory/hal/HalVm.h"
#include "agent/inventory/hal/HalVmMetadataManager.h"
#include "common/TaskInfoPublisher.h"
#include "lattix/main/Ref.h"

namespace Plexo {
class Any;
}
namespace Zeb {
class AboutInfo;
}

// A host agent stood in for by the test: the host layer's objects of one fake
// host. The host's datastores are directories below a real directory that
// stands for "/ulmo/volumes" ("/ulmo/volumes/<ds>/x" is "<volumes>/<ds>/x").
//
// Faithful where faults hide:
// - A powered-on VM holds a flock(LOCK_EX) on its configuration file, so a
//   power-on of the same VM from another fake host, in this process or
//   another, ends with zeb.fault.FileLocked; the lock goes with its holder.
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
// - Nothing is instant: a task call returns its task at once and the task
//   ends, through the host's task-info publisher, a task delay later (on the
//   clock seam: a TestClock moves it); a registration, power change or
//   removal reaches the monitor report sink a further delay after that.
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
} // namespace Op

enum class InjectedFault {
   HostNotReachable,
   HostCommunication,
   InvalidKey,
   AlreadyExists,
   TooManyWrites,
   TaskInProgress,
};

// Where an injected fault shows: the call throws it, or (task calls only; an
// immediate call always throws) the call returns its task and the task ends
// in it.
enum class FaultAt { Call, Task };

// What the host's monitors report, entry by entry.
struct VmReport {
   std::string vmId;
   std::string moId;
   bool removed = false;
   bool poweredOn = false;
   // Why a power-on the host agent was asked for did not happen: "locked"
   // (the configuration file is locked elsewhere) or "missing" (no such
   // file); empty otherwise.
   std::string refused;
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

struct MonitorReport {
   // The whole state after a connection was made.
   bool complete = false;
   std::vector<DatastoreReport> datastores;
   std::vector<VmReport> vms;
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
      // Whether the host agent is up from the start; the connection is made
      // only when the agent connects.
      bool hostAgentUp = true;
   };

   static constexpr const char* kDatastoreRoot = "/ulmo/volumes/";

   explicit FakeHost(const Options& options);
   // Uninstalls the host, ends its pending work and waits for work running now.
   ~FakeHost();
   FakeHost(const FakeHost&) = delete;
   FakeHost& operator=(const FakeHost&) = delete;

   const std::string& GetHostId() const;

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
   // power-on takes the lock of the VM's configuration file; when that is
   // held elsewhere, or the file is missing, the VM stays off. One report for
   // the whole map, in ascending VM-id order, of every VM that changed or
   // was refused.
   void SetLocalPowerStates(const std::map<std::string, bool>& vmIdToOn);

   void SetTaskDelayMicros(int64_t micros);
   int64_t GetTaskDelayMicros();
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

   // Makes this host the process's host layer: connection, host, VM,
   // metadata manager, functions, host monitor, task-info publisher and the
   // stand-in's apply rules (StandinChangeApplier.h). Uninstall (and the
   // destructor) puts the defaults back.
   void Install();
   void Uninstall();

   class Core;

private:
   std::shared_ptr<Core> core_;
   bool installed_ = false;
};

} // namespace Hal
} // namespace OvoStandin
