#pragma once

// The fake host's inside, shared by FakeHost.cpp and FakeHostObjects.cpp.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/schema/Pandl/zeb.vm.h"
#include "plexo/typeSystem/MethodFault.h"
#include "tests/support/standin/StandinJournal.h"
#include "tests/support/standin/hal/FakeHost.h"
#include "tests/support/standin/hal/FakePerfManager.h"

namespace OvoStandin {
namespace Hal {

// The task-info publisher of one fake host: fed by the host, connected while
// the host's connection is up, and staying so when its last listener goes.
class FakeTaskPublisher : public TaskInfoPublisher {
public:
   FakeTaskPublisher(const std::string& host, std::function<bool()> isConnected);

   void FollowTask(Plexo::MoRef* task) override;
   void UnfollowTask(Plexo::MoRef* task) override;
   bool Connect() override;
   void OnNoListeners() override {}

   // The task's information, as the host agent's update brings it; nobody
   // hears it while the connection is down.
   void Feed(Plexo::MoRef* task, Zeb::TaskInfo* info);
   // Every waiter fails with HostCommunication.
   void DropConnection();

protected:
   ~FakeTaskPublisher() override = default;

private:
   std::function<bool()> isConnected_;
};

class FakeHost::Core : public std::enable_shared_from_this<FakeHost::Core> {
public:
   struct VmEntry {
      std::string vmId;
      std::string moId;
      bool poweredOn = false;
      // The lock file's descriptor while the VM holds its lock.
      int lockFd = -1;
      // The owner record written for that lock; empty once it is not ours.
      std::string ownerRecord;
      // The guest shutdown this run waits for; 0: none. A power change ends it.
      int64_t guestShutdown = 0;
      Lattix::Ref<Plexo::Any> config;
      FakeHost::VmRuntime runtime;
      std::optional<int32_t> ftRole;
      std::optional<std::string> ftPair;
      std::vector<DvsPort> dvsPorts;
      Lattix::Ref<Zeb::Vm::QuestionInfo> question;
   };

   struct DatastoreEntry {
      std::string name;
      std::string moId;
      bool accessible = true;
   };

   struct Injection {
      std::string operation;
      InjectedFault fault;
      FaultAt at;
   };

   // A monitor report waiting for its time; a complete one is made when it
   // is sent.
   struct PendingReport {
      MonitorReport report;
      bool complete = false;
      // The host agent's own changes are told only over a connection.
      bool whileConnected = false;
   };

   // What a task or call did: a fault, or a result and what the monitors report.
   struct Outcome {
      Lattix::Ref<Plexo::MethodFault> fault;
      Lattix::Ref<Plexo::Any> result;
      std::optional<MonitorReport> report;
   };

   using Work = std::function<Outcome()>;

   explicit Core(const FakeHost::Options& options);
   ~Core();

   void MakeObjects();
   // Pending work is dropped and running work waited for; every VM's lock goes.
   void Close();

   // Journalled: an immediate call. body throws a fault as its exception or
   // returns the outcome, whose report follows a delay later. With a VM id
   // the call is a power operation: its fault is journalled in a HalVmOp
   // line here, its success by the body where the change is made (VmOp).
   void Immediate(const std::string& op, const std::string& target, const Work& body,
                  bool communicationFault = false, const std::string& vmOpId = std::string());
   // Journalled: a task call. check runs at once (throwing a fault); work the
   // operation's delay later, ending the task. vmOpId as for Immediate.
   Lattix::Ref<Plexo::MoRef> StartTask(const std::string& op, const std::string& target,
                                       const std::function<void()>& check, const Work& work,
                                       const std::string& vmOpId = std::string());

   // Runs work a delay later on the clock seam, unless the host closed first.
   void Later(int64_t delayMicros, const std::function<void()>& work);
   int64_t TaskDelay();
   int64_t OperationDelay(const std::string& op);
   // When a guest asked now goes down; nullopt: never.
   std::optional<int64_t> GuestShutdownDelay();

   void Journal(const std::string& event);
   // "HalVmOp host=<id> op=<op> vm=<vmId> result=<result>".
   void VmOp(const std::string& op, const std::string& vmId, const std::string& result);
   // The registered VM's id; empty for an unknown moId. Takes the lock.
   std::string VmIdOf(const std::string& moId);
   void Report(const MonitorReport& report);
   MonitorReport FullReport();
   // The report is sent a task delay later, after every report queued
   // before it, as the monitors send theirs.
   void ReportLater(const MonitorReport& report, bool whileConnected = false);
   void FullReportLater();

   // The connection follows the host agent.
   void MakeConnection();
   void LoseConnection();

   // The lock is held by the caller.
   VmEntry* FindVm(const std::string& moId);
   VmEntry* FindVmById(const std::string& vmId);
   DatastoreEntry* FindDatastoreByMoId(const std::string& moId);
   std::string NewId(const std::string& prefix);
   // Powers the VM on here when its lock is free, writing its owner record,
   // and journals op's success: 0, else EWOULDBLOCK (held elsewhere) or the
   // error that kept the files from opening.
   int PowerOnHere(VmEntry& entry, const std::string& op);
   // Powers the VM off here, letting its lock go; a running VM's end is
   // journalled as op's success first (none: not journalled).
   void ReleaseVm(VmEntry& entry, const std::string& op = std::string());
   // Its owner record first, then the lock.
   void DropLock(VmEntry& entry);
   // The VM's whole state, as the monitors tell it.
   VmReport ReportOf(const VmEntry& entry) const;
   // The VM's configuration, made when it has none or another kind.
   Zeb::Vm::ConfigInfo& ConfigOf(VmEntry& entry);
   // Throws the fault when the VM is unknown (the lock is held by the caller).
   VmEntry& VmById(const std::string& vmId);
   // The datastore's entry, made when it is not mounted (then also its
   // report entry).
   std::optional<DatastoreReport> Mount(const std::string& name);
   // Throws ManagedObjectNotFound for an unknown VM.
   void CheckVm(const std::string& moId);

   std::string ToLocalPath(const std::string& path) const;
   std::string DatastoreNameOf(const std::string& path) const;

   const FakeHost::Options options;
   std::unique_ptr<JournalWriter> journal;

   std::mutex lock;
   std::condition_variable idle;
   bool closed = false;
   int32_t runningWork = 0;

   bool hostAgentUp;
   bool connected = false;
   bool connectionWanted = false;
   int64_t taskDelayMicros;
   std::map<std::string, int64_t> operationDelays;
   // Unset: a task delay; set to nullopt: never.
   std::optional<std::optional<int64_t>> guestShutdownMicros;
   int64_t guestShutdowns = 0;
   int64_t nextId = 1;
   std::map<std::string, VmEntry> vms;
   std::map<std::string, DatastoreEntry> datastores;
   std::map<std::string, std::string> metadata;
   std::deque<Injection> injections;
   std::map<std::string, InjectedFault> standingFaults;
   std::map<std::string, InjectedFault> remoteAddressFaults;
   std::optional<std::map<std::string, ProxySwitch>> proxySwitches;
   // "<switch uuid>/<port key>" of every port loaded.
   std::set<std::string> loadedPorts;
   int64_t registrationReportHold = 0;
   std::string macAddress;
   std::deque<PendingReport> pendingReports;
   OvoInvtHost::ConnectStateCallback connectStateCallback;
   ReportSink reportSink;
   Lattix::Ref<Zeb::AboutInfo> about;
   int32_t httpPort = 80;
   bool vrekSupported = false;
   Lattix::Ref<Plexo::DynamicData> hostConfig;
   Lattix::Ref<Zeb::Host::SystemResourceInfo> systemResources;
   // The host's advanced options by key.
   std::map<std::string, int64_t> advancedOptions;

   Lattix::Ref<FakeTaskPublisher> publisher;
   std::unique_ptr<HalCnx> connectionObject;
   std::unique_ptr<HalHost> hostObject;
   std::unique_ptr<HalVm> vmObject;
   std::unique_ptr<HalVmMetadataManager> metadataObject;
   std::unique_ptr<Ivex::Hal::HalFunctions> functionsObject;
   std::unique_ptr<Ivex::HalHostMonitor> hostMonitorObject;
   std::unique_ptr<FakePerfManager> perfObject;
   std::unique_ptr<HalOptionManager> optionObject;

private:
   void SendNextReport();

   // Held while one report is sent, so that reports arrive in their order.
   std::mutex reportOrder_;

   // The fault the call ends with now (no connection, or an injected one),
   // else null; a fault injected for the task's end goes to taskFault.
   Lattix::Ref<Plexo::MethodFault> TakeCallFault(const std::string& op, const std::string& target, bool taskCall,
                                                 bool communicationFault, Lattix::Ref<Plexo::MethodFault>& taskFault);
   void PublishTask(Plexo::MoRef* task, const std::string& op, const Outcome* outcome);
   std::string CallLine(const std::string& op, const std::string& target) const;
};

// Faults as the host agent raises them.
Lattix::Ref<Plexo::MethodFault> MakeInjectedFault(InjectedFault fault, const std::string& target);
Lattix::Ref<Plexo::MethodFault> MakeNotFound(const std::string& moId);
Lattix::Ref<Plexo::MethodFault> MakeInvalidPowerState(bool requestedOn, bool existingOn);
Lattix::Ref<Plexo::MethodFault> MakeFileFault(bool locked, const std::string& file);
std::string FaultName(const Plexo::MethodFault* fault);
[[noreturn]] void Raise(const Lattix::Ref<Plexo::MethodFault>& fault);

// Applies a configuration change's device changes, location id and extra options
// to the configuration; throws the host's fault for a change it refuses,
// leaving the configuration as it was. One line per change for the journal.
void ApplyConfigSpec(Zeb::Vm::ConfigInfo& config, const Zeb::Vm::ConfigSpec& spec, std::vector<std::string>& lines);
// "/.lck-" and the inode's eight bytes, lowest first, in hex.
std::string OwnerRecordName(uint64_t inode);

// The host layer's objects over the core (FakeHostObjects.cpp).
std::unique_ptr<HalCnx> MakeConnectionObject(FakeHost::Core& core);
std::unique_ptr<HalHost> MakeHostObject(FakeHost::Core& core);
std::unique_ptr<HalVm> MakeVmObject(FakeHost::Core& core);
std::unique_ptr<HalVmMetadataManager> MakeMetadataObject(FakeHost::Core& core);
std::unique_ptr<Ivex::Hal::HalFunctions> MakeFunctionsObject(FakeHost::Core& core);
std::unique_ptr<Ivex::HalHostMonitor> MakeHostMonitorObject(FakeHost::Core& core);
std::unique_ptr<HalOptionManager> MakeOptionManagerObject(FakeHost::Core& core);

} // namespace Hal
} // namespace OvoStandin
