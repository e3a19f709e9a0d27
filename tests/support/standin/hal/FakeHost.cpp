/*
 * Plays a host and its host agent for tests. FakeHost is the test's handle, while the state and
 * its lock live in a shared Core that the objects built by MakeObjects refer to. Immediate and
 * StartTask run a call: they apply planned faults first, journal the result, and either finish at
 * once or queue the work on the clock. State changes leave as monitor reports, queued and sent in
 * order after a delay. Powering on takes a real file lock below the volumes directory, so hosts
 * that share the directory exclude each other.
 */
#include "tests/support/standin/hal/FakeHost.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "agent/interfaces/InventoryObjects.h"
#include "agent/inventory/hal/HalFaults.h"
#include "agent/inventory/hal/OvoTaskInfoListener.h"
#include "common/TaskInfoChannel.h"
#include "common/YoxClock.h"
#include "lattix/asio/ScheduledItem.h"
#include "lattix/main/Panic.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/schema/Pandl/zeb.host.h"
#include "plexo/schema/Pandl/zeb.option.h"
#include "plexo/schema/Pandl/zeb.vm.device.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/Primitive.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "plexo/typeSystem/types/Type.h"
#include "tests/support/standin/hal/FakeHostCore.h"
#include "tests/support/standin/hal/StandinChangeApplier.h"

namespace OvoStandin {
namespace Hal {

namespace {

using Lattix::Ref;

Ref<Plexo::MoRef> MakeRef(Plexo::Type* type, const std::string& id)
{
   return Plexo::MoRef::Create(Plexo::NarrowToType<Plexo::ManagedObjectType>(type), id);
}

// Accepts slash-separated names that stay below the directory they are joined to: "ds1/vm/vm.cfg"
// passes, while "", "/ds1", "ds1//vm", "ds1/../x" and "ds1/" fail. ToLocalPath and Mount rely on
// it before they build a local path.
bool IsSafeRelativePath(const std::string& rest)
{
   if (rest.empty() || rest[0] == '/') {
      return false;
   }
   std::stringstream segments(rest);
   std::string segment;
   while (std::getline(segments, segment, '/')) {
      if (segment.empty() || segment == "." || segment == "..") {
         return false;
      }
   }
   // getline yields no empty segment after a final slash, so the loop lets "ds1/" through and this
   // test refuses it.
   return rest.back() != '/';
}

// A locally administered MAC made from the host id, so that hosts differ.
std::string MacFromHostId(const std::string& hostId)
{
   // The low 40 bits of the hash become the last five octets, lowest byte first, behind the fixed
   // 02. The same id gives the same address in each run.
   uint64_t hash = 1469598103934665603ULL;
   for (unsigned char byte : hostId) {
      hash = (hash ^ byte) * 1099511628211ULL;
   }
   char text[18];
   std::snprintf(text, sizeof text, "02:%02x:%02x:%02x:%02x:%02x", static_cast<unsigned>(hash & 0xff),
                 static_cast<unsigned>((hash >> 8) & 0xff), static_cast<unsigned>((hash >> 16) & 0xff),
                 static_cast<unsigned>((hash >> 24) & 0xff), static_cast<unsigned>((hash >> 32) & 0xff));
   return text;
}

// Takes six colon-separated hex groups and nothing after them. The closing %c matches just when
// text follows the sixth group, which makes the count 7 and refuses the input. mac is written on
// success alone.
bool ParseMac(const std::string& text, uint8_t (&mac)[6])
{
   unsigned bytes[6];
   char extra = 0;
   if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &bytes[0], &bytes[1], &bytes[2], &bytes[3], &bytes[4],
                   &bytes[5], &extra) != 6) {
      return false;
   }
   for (int at = 0; at < 6; ++at) {
      mac[at] = static_cast<uint8_t>(bytes[at]);
   }
   return true;
}

// The record is 92 bytes, zero except for byte 16, which is set to 1, and the six address bytes at
// 62 to 67.
constexpr int kOwnerRecordLength = 92;
constexpr int kOwnerLockTypeAt = 16;
constexpr int kOwnerMacAt = 62;

// Written beside and renamed over the record, so a reader never sees half of one.
int WriteOwnerRecord(const std::string& path, const uint8_t (&mac)[6])
{
   uint8_t record[kOwnerRecordLength] = {};
   record[kOwnerLockTypeAt] = 1;
   std::memcpy(record + kOwnerMacAt, mac, sizeof mac);
   // A fixed staged name is enough, because PowerOnHere writes a record while it holds the VM's
   // lock and so has no rival writer.
   const std::string staged = path + ".new";
   int descriptor = open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
   if (descriptor < 0) {
      return errno;
   }
   ssize_t written = write(descriptor, record, sizeof record);
   // A short write sets no errno, so it is told as EIO. The first error is the one kept; after an
   // error the staged file is removed and the old record stays in place.
   int error = written == static_cast<ssize_t>(sizeof record) ? 0 : (written < 0 ? errno : EIO);
   if (close(descriptor) != 0 && error == 0) {
      error = errno;
   }
   if (error == 0 && rename(staged.c_str(), path.c_str()) != 0) {
      error = errno;
   }
   if (error != 0) {
      unlink(staged.c_str());
   }
   return error;
}

} // namespace

// Faults.

Ref<Plexo::MethodFault> MakeInjectedFault(InjectedFault fault, const std::string& target)
{
   // target ends up in the faults that name something: the key of InvalidKey, the name of
   // AlreadyExists and the object of ManagedObjectNotFound. The other kinds ignore it. There is no
   // default case, so a new kind needs its own or it runs into the check below.
   switch (fault) {
   case InjectedFault::HostNotReachable: {
      Ref<Plexo::Fault::HostNotReachable> made(Plexo::Fault::HostNotReachable::Create());
      made->SetMessage(OvoInvtHost::kNotConnectedText);
      return made;
   }
   case InjectedFault::HostCommunication:
      return Ref<Plexo::MethodFault>(Plexo::Fault::HostCommunication::Create());
   case InjectedFault::InvalidKey: {
      Ref<Zeb::Fault::InvalidKey> made(Zeb::Fault::InvalidKey::Create());
      made->SetKey(target);
      return made;
   }
   case InjectedFault::AlreadyExists: {
      Ref<Zeb::Fault::AlreadyExists> made(Zeb::Fault::AlreadyExists::Create());
      made->SetName(target);
      return made;
   }
   case InjectedFault::TooManyWrites:
      return Ref<Plexo::MethodFault>(Zeb::Fault::TooManyWrites::Create());
   case InjectedFault::TaskInProgress:
      return Ref<Plexo::MethodFault>(Zeb::Fault::TaskInProgress::Create());
   case InjectedFault::HostConnect:
      return Ref<Plexo::MethodFault>(Zeb::Fault::HostConnectFault::Create());
   case InjectedFault::InvalidOperationOnSecondaryVm:
      return Ref<Plexo::MethodFault>(Zeb::Fault::InvalidOperationOnSecondaryVm::Create());
   case InjectedFault::ManagedObjectNotFound:
      return MakeNotFound(target);
   case InjectedFault::CannotAccessVmComponent:
      return Ref<Plexo::MethodFault>(Zeb::Fault::CannotAccessVmComponent::Create());
   case InjectedFault::InvalidPowerState:
      return MakeInvalidPowerState(true, false);
   case InjectedFault::NotSupported:
      return Ref<Plexo::MethodFault>(Plexo::Fault::NotSupported::Create());
   }
   LATTIX_NOT_REACHED();
}

Ref<Plexo::MethodFault> MakeNotFound(const std::string& moId)
{
   Ref<Plexo::Fault::ManagedObjectNotFound> fault(Plexo::Fault::ManagedObjectNotFound::Create());
   fault->SetObj(MakeRef(Zeb::VirtualMachine::GetStaticType(), moId).Get());
   return fault;
}

Ref<Plexo::MethodFault> MakeInvalidPowerState(bool requestedOn, bool existingOn)
{
   using PowerState = Zeb::VirtualMachine::PowerState;
   Ref<Zeb::Fault::InvalidPowerState> fault(Zeb::Fault::InvalidPowerState::Create());
   fault->SetRequestedState(requestedOn ? PowerState::poweredOn : PowerState::poweredOff);
   fault->SetExistingState(existingOn ? PowerState::poweredOn : PowerState::poweredOff);
   return fault;
}

Ref<Plexo::MethodFault> MakeFileFault(bool locked, const std::string& file)
{
   if (locked) {
      Ref<Zeb::Fault::FileLocked> fault(Zeb::Fault::FileLocked::Create());
      fault->SetFile(file);
      return fault;
   }
   Ref<Zeb::Fault::FileNotFound> fault(Zeb::Fault::FileNotFound::Create());
   fault->SetFile(file);
   return fault;
}

std::string FaultName(const Plexo::MethodFault* fault)
{
   return fault->GetType()->GetName();
}

void Raise(const Ref<Plexo::MethodFault>& fault)
{
   fault->Throw();
}

// The publisher.

FakeTaskPublisher::FakeTaskPublisher(const std::string& host, std::function<bool()> isConnected)
   : TaskInfoPublisher(host), isConnected_(std::move(isConnected))
{
}

// Fed by the host; it follows no task by itself.
void FakeTaskPublisher::FollowTask(Plexo::MoRef*)
{
   LATTIX_NOT_REACHED();
}

void FakeTaskPublisher::UnfollowTask(Plexo::MoRef*)
{
   LATTIX_NOT_REACHED();
}

bool FakeTaskPublisher::Connect()
{
   return isConnected_();
}

// Brings a task state to its waiters: connects the publisher if needed, gets the task's channel,
// stores a clone of the state and wakes whoever waits. A state that cannot be delivered is dropped
// without an error, when IncListeners returns a negative generation or the channel lookup throws
// HostNotReachable.
void FakeTaskPublisher::Feed(Plexo::MoRef* task, Zeb::TaskInfo* info)
{
   if (!IsConnected()) {
      // A connection counted for no listener, as the host's update stream is.
      int32_t generation = IncListeners();
      if (generation < 0) {
         return;
      }
      DecListeners(generation);
   }
   Ref<TaskInfoChannel> channel;
   try {
      channel = GetOrCreateChannel(task, true);
   } catch (const Plexo::Fault::HostNotReachable::Exception&) {
      return;
   }
   channel->SetTaskInfo(static_cast<Zeb::TaskInfo*>(info->Clone()));
   channel->NotifyWaiters();
}

// Disconnect runs under the publisher's own lock, taken here. LoseConnection has released the
// core's lock before it calls this.
void FakeTaskPublisher::DropConnection()
{
   Ref<Plexo::Fault::HostCommunication> fault(Plexo::Fault::HostCommunication::Create());
   YoxMutex::ScopedLock hold(GetLock());
   TaskInfoPublisher::Disconnect(fault.Get());
}

// The core.

FakeHost::Core::Core(const FakeHost::Options& options)
   : options(options),
     hostAgentUp(options.hostAgentUp),
     taskDelayMicros(options.taskDelayMicros),
     operationDelays(options.operationDelays)
{
   LATTIX_ASSERT(taskDelayMicros > 0);
   for (const auto& delay : operationDelays) {
      LATTIX_ASSERT(FakeHost::IsTaskOperation(delay.first) && delay.second > 0);
   }
   macAddress = options.macAddress.empty() ? MacFromHostId(options.hostId) : options.macAddress;
   uint8_t parsed[6];
   // The address is checked once here, whether given or made from the host id. PowerOnHere parses
   // the same text later and ignores the result on the strength of this check.
   LATTIX_ASSERT(ParseMac(macAddress, parsed));
   if (!options.journalDirectory.empty()) {
      journal.reset(new JournalWriter(options.journalDirectory));
   }
   about = Zeb::AboutInfo::Create();
   about->SetName("kelpd");
   about->SetVersion("7.0.1");
   about->SetBuild("0");
}

FakeHost::Core::~Core()
{
   for (auto& entry : vms) {
      ReleaseVm(entry.second);
   }
}

// Runs after construction, since shared_from_this needs the shared_ptr that does not yet exist
// while the constructor runs.
void FakeHost::Core::MakeObjects()
{
   // The core owns the publisher and the publisher keeps this callback, so a shared_ptr here would
   // keep both alive for good. Once the core is gone the callback answers false.
   std::weak_ptr<Core> self = shared_from_this();
   publisher = new FakeTaskPublisher("localhost", [self]() {
      std::shared_ptr<Core> core = self.lock();
      if (!core) {
         return false;
      }
      std::lock_guard<std::mutex> guard(core->lock);
      return core->connected;
   });
   connectionObject = MakeConnectionObject(*this);
   hostObject = MakeHostObject(*this);
   vmObject = MakeVmObject(*this);
   metadataObject = MakeMetadataObject(*this);
   functionsObject = MakeFunctionsObject(*this);
   hostMonitorObject = MakeHostMonitorObject(*this);
   perfObject.reset(new FakePerfManager(*this));
   optionObject = MakeOptionManagerObject(*this);
}

// Setting closed stops queued work from starting, and the wait then lets running work finish, so
// no task touches a VM while its lock is dropped. Waiting gives up the mutex, which running work
// may need. It must not be called from work started by Later, because that work's own count would
// never reach zero.
void FakeHost::Core::Close()
{
   // Work still on the clock's queue finds the host closed and does nothing.
   std::unique_lock<std::mutex> guard(lock);
   closed = true;
   idle.wait(guard, [this]() { return runningWork == 0; });
   for (auto& entry : vms) {
      ReleaseVm(entry.second);
   }
}

// Runs work on the clock after the delay, unless the host is closed by then. The lambda holds a
// shared_ptr to the core, so callers may capture a bare this or Core*. The mutex is released
// around work, which may lock it itself, while runningWork keeps Close waiting until work has
// returned.
void FakeHost::Core::Later(int64_t delayMicros, const std::function<void()>& work)
{
   std::shared_ptr<Core> self = shared_from_this();
   Ref<Lattix::System::ScheduledItem> item;
   GetYoxClock()->ScheduleIoWork(
      [self, work](Lattix::System::ScheduledItem*) {
         {
            std::lock_guard<std::mutex> guard(self->lock);
            if (self->closed) {
               return;
            }
            ++self->runningWork;
         }
         work();
         std::lock_guard<std::mutex> guard(self->lock);
         --self->runningWork;
         self->idle.notify_all();
      },
      delayMicros, item);
}

int64_t FakeHost::Core::TaskDelay()
{
   std::lock_guard<std::mutex> guard(lock);
   return taskDelayMicros;
}

// An override wins over the general delay: with 1000 in general and 5000 for one operation, that
// operation takes 5000. Like TaskDelay it locks the mutex, which is not recursive, so the caller
// must not hold it.
int64_t FakeHost::Core::OperationDelay(const std::string& op)
{
   std::lock_guard<std::mutex> guard(lock);
   auto found = operationDelays.find(op);
   return found != operationDelays.end() ? found->second : taskDelayMicros;
}

// Two layers of optional tell three cases apart. Nothing set gives the task delay, a set inner
// value gives that delay, and a set but empty inner one gives nullopt, the "never" of
// ParseGuestShutdown.
std::optional<int64_t> FakeHost::Core::GuestShutdownDelay()
{
   std::lock_guard<std::mutex> guard(lock);
   return guestShutdownMicros ? *guestShutdownMicros : std::optional<int64_t>(taskDelayMicros);
}

// Lines go to this host's own journal if a directory was given, otherwise to the process's. The
// core's lock is not taken, so PowerOnHere and ReleaseVm can journal while it is held.
void FakeHost::Core::Journal(const std::string& event)
{
   if (journal) {
      journal->Write(event);
   } else {
      OvoStandin::Journal(event);
   }
}

void FakeHost::Core::VmOp(const std::string& op, const std::string& vmId, const std::string& result)
{
   Journal("HalVmOp host=" + options.hostId + " op=" + op + " vm=" + vmId + " result=" + result);
}

std::string FakeHost::Core::VmIdOf(const std::string& moId)
{
   std::lock_guard<std::mutex> guard(lock);
   VmEntry* entry = FindVm(moId);
   return entry != nullptr ? entry->vmId : std::string();
}

std::string FakeHost::Core::CallLine(const std::string& op, const std::string& target) const
{
   std::string line = "HalCall host=" + options.hostId + " op=" + op;
   if (!target.empty()) {
      line += " target=" + target;
   }
   return line;
}

// Decides a call's fault in a fixed order: a lost connection, then the oldest injection for the
// operation, which is used up, then the standing fault, which stays. A call refused for the
// connection leaves the injections in place. With two faults injected for one operation, the first
// two calls take one each and the third meets the standing fault, if there is one.
Ref<Plexo::MethodFault> FakeHost::Core::TakeCallFault(const std::string& op, const std::string& target,
                                                      bool taskCall, bool communicationFault,
                                                      Ref<Plexo::MethodFault>& taskFault)
{
   std::lock_guard<std::mutex> guard(lock);
   if (!connected) {
      return MakeInjectedFault(
         communicationFault ? InjectedFault::HostCommunication : InjectedFault::HostNotReachable, target);
   }
   for (auto position = injections.begin(); position != injections.end(); ++position) {
      if (position->operation != op) {
         continue;
      }
      Injection injection = *position;
      injections.erase(position);
      Ref<Plexo::MethodFault> fault = MakeInjectedFault(injection.fault, target);
      // A fault meant for the task lets the call pass and goes out through taskFault, which
      // StartTask makes the task's outcome. A call without a task gets such a fault directly.
      if (taskCall && injection.at == FaultAt::Task) {
         taskFault = fault;
         return Ref<Plexo::MethodFault>();
      }
      return fault;
   }
   auto standing = standingFaults.find(op);
   if (standing != standingFaults.end()) {
      return MakeInjectedFault(standing->second, target);
   }
   return Ref<Plexo::MethodFault>();
}

// Runs a call that has no task. A fault from TakeCallFault skips body, and one thrown by body is
// caught. Either is raised after the journal line, so the line exists before the caller sees the
// fault. The outcome's report is queued on success alone.
void FakeHost::Core::Immediate(const std::string& op, const std::string& target, const Work& body,
                               bool communicationFault, const std::string& vmOpId)
{
   Ref<Plexo::MethodFault> unused;
   Ref<Plexo::MethodFault> fault = TakeCallFault(op, target, false, communicationFault, unused);
   Outcome outcome;
   if (!fault) {
      try {
         outcome = body();
      } catch (const Plexo::MethodFault::Exception& error) {
         fault = error.GetFault();
      }
   }
   // Just failures are written here. PowerOnHere and ReleaseVm write their own "ok" while the VM's
   // file lock is held.
   if (fault && !vmOpId.empty()) {
      VmOp(op, vmOpId, FaultName(fault.Get()));
   }
   Journal(CallLine(op, target) + " result=" + (fault ? FaultName(fault.Get()) : std::string("ok")));
   if (fault) {
      Raise(fault);
   }
   if (outcome.report) {
      ReportLater(*outcome.report);
   }
}

// Starts a task that finishes later. Faults of the call and of check are raised before a task id
// exists, so a refused call publishes no task.
Ref<Plexo::MoRef> FakeHost::Core::StartTask(const std::string& op, const std::string& target,
                                            const std::function<void()>& check, const Work& work,
                                            const std::string& vmOpId)
{
   Ref<Plexo::MethodFault> taskFault;
   Ref<Plexo::MethodFault> fault = TakeCallFault(op, target, true, false, taskFault);
   if (!fault) {
      try {
         check();
      } catch (const Plexo::MethodFault::Exception& error) {
         fault = error.GetFault();
      }
   }
   if (fault) {
      if (!vmOpId.empty()) {
         VmOp(op, vmOpId, FaultName(fault.Get()));
      }
      Journal(CallLine(op, target) + " result=" + FaultName(fault.Get()));
      Raise(fault);
   }
   std::string taskId;
   {
      std::lock_guard<std::mutex> guard(lock);
      taskId = NewId("task-");
   }
   Ref<Plexo::MoRef> task = MakeRef(Zeb::Task::GetStaticType(), taskId);
   Journal(CallLine(op, target) + " task=" + taskId);
   // Published as running before the work is queued, so this state cannot land on top of the final
   // one.
   PublishTask(task.Get(), op, nullptr);
   // The delay is read now, so changing it later does not move this task. The VM may have changed
   // since check passed, so work has to look again. It must return its fault in the outcome, as
   // nothing here catches a throw.
   Later(OperationDelay(op), [this, task, op, taskFault, work, vmOpId]() {
      Outcome outcome;
      if (taskFault) {
         outcome.fault = taskFault;
      } else {
         outcome = work();
      }
      if (outcome.fault && !vmOpId.empty()) {
         VmOp(op, vmOpId, FaultName(outcome.fault.Get()));
      }
      Journal("HalTask host=" + options.hostId + " op=" + op + " task=" + task->GetId() + " result=" +
              (outcome.fault ? FaultName(outcome.fault.Get()) : std::string("success")));
      // Whoever sees the task finish finds its journal line already written. The state report
      // follows a further task delay behind.
      PublishTask(task.Get(), op, &outcome);
      if (outcome.report) {
         ReportLater(*outcome.report);
      }
   });
   return task;
}

// Builds a new info for each state: no outcome means running, an outcome with a fault means error,
// and otherwise success, with the result if there is one.
void FakeHost::Core::PublishTask(Plexo::MoRef* task, const std::string& op, const Outcome* outcome)
{
   Ref<Zeb::TaskInfo> info(Zeb::TaskInfo::Create());
   info->SetKey(task->GetId());
   info->SetTask(task);
   info->SetName(op);
   info->SetCancelable(false);
   info->SetQueueTime(GetYoxClock()->GetUtcNow());
   if (outcome == nullptr) {
      info->SetState(Zeb::TaskInfo::State::running);
   } else if (outcome->fault) {
      info->SetState(Zeb::TaskInfo::State::error);
      info->SetError(outcome->fault.Get());
   } else {
      info->SetState(Zeb::TaskInfo::State::success);
      if (outcome->result) {
         info->SetResult(outcome->result.Get());
      }
   }
   publisher->Feed(task, info.Get());
}

// Journals the whole report, then hands it over. The sink is copied under the lock and called
// without it, so the sink may call back into the host.
void FakeHost::Core::Report(const MonitorReport& report)
{
   const std::string prefix = "HalReport host=" + options.hostId;
   Journal(prefix + " complete=" + (report.complete ? "1" : "0"));
   for (const DatastoreReport& datastore : report.datastores) {
      Journal(prefix + " ds=" + datastore.path + " moId=" + datastore.moId + " " +
              (datastore.kind == DatastoreReport::Kind::Removed
                  ? std::string("removed")
                  : "accessible=" + std::to_string(datastore.accessible)));
   }
   for (const VmReport& vm : report.vms) {
      std::string state = vm.removed ? std::string("removed") : "on=" + std::to_string(vm.poweredOn);
      if (!vm.refused.empty()) {
         state += " " + vm.refused;
      }
      if (vm.question) {
         state += " question=" + vm.question->GetId();
      }
      Journal(prefix + " vm=" + vm.vmId + " moId=" + vm.moId + " " + state);
   }
   if (report.proxySwitches) {
      for (const auto& entry : *report.proxySwitches) {
         Journal(prefix + " switch=" + entry.first + " uuid=" + entry.second.uuid +
                 " ports=" + std::to_string(entry.second.ports));
      }
   }
   ReportSink sink;
   {
      std::lock_guard<std::mutex> guard(lock);
      sink = reportSink;
   }
   if (sink) {
      sink(report);
   }
}

MonitorReport FakeHost::Core::FullReport()
{
   MonitorReport report;
   report.complete = true;
   std::lock_guard<std::mutex> guard(lock);
   for (const auto& entry : datastores) {
      report.datastores.push_back(
         {kDatastoreRoot + entry.first, entry.second.moId, DatastoreReport::Kind::Added, entry.second.accessible});
   }
   for (const auto& entry : vms) {
      report.vms.push_back(ReportOf(entry.second));
      // Every VM is told again, its pending question with it.
      report.vms.back().question = entry.second.question;
   }
   report.proxySwitches = proxySwitches;
   report.host = options.summary;
   return report;
}

// Queues a report and schedules one send for it. With whileConnected set, a report whose turn
// comes while the connection is down is dropped, and the full report after the next connection
// gives the state then.
void FakeHost::Core::ReportLater(const MonitorReport& report, bool whileConnected)
{
   {
      std::lock_guard<std::mutex> guard(lock);
      pendingReports.push_back({report, false, whileConnected});
   }
   Later(TaskDelay(), [this]() { SendNextReport(); });
}

void FakeHost::Core::FullReportLater()
{
   {
      std::lock_guard<std::mutex> guard(lock);
      pendingReports.push_back({MonitorReport(), true, false});
   }
   Later(TaskDelay(), [this]() { SendNextReport(); });
}

// Each queued report has one send; whichever runs first takes the oldest, so
// none is sent before its time and none overtakes another.
void FakeHost::Core::SendNextReport()
{
   // Held until the report is delivered, so two clock threads cannot take entries in order and
   // deliver them out of order. The core's lock is taken inside it and released before Report,
   // which locks it again.
   std::lock_guard<std::mutex> order(reportOrder_);
   PendingReport next;
   {
      std::lock_guard<std::mutex> guard(lock);
      if (pendingReports.empty()) {
         return;
      }
      next = std::move(pendingReports.front());
      pendingReports.pop_front();
      if (next.whileConnected && !connected) {
         return;
      }
   }
   // A full report is built now, not when it was queued, so it includes what changed during the
   // delay.
   Report(next.complete ? FullReport() : next.report);
}

// Goes from not connected to connected once; a repeated call, a stopped host agent or a closed
// host changes nothing. The callback is copied under the lock and called without it. The full
// report is queued last, so the listener hears of the connection before the state arrives.
void FakeHost::Core::MakeConnection()
{
   OvoInvtHost::ConnectStateCallback callback;
   {
      std::lock_guard<std::mutex> guard(lock);
      if (connected || !hostAgentUp || closed) {
         return;
      }
      connected = true;
      callback = connectStateCallback;
   }
   Journal("HalConnection host=" + options.hostId + " state=Connected");
   if (callback) {
      callback(OvoInvtHost::Connected);
   }
   FullReportLater();
}

// The flag falls first, so calls are refused before anyone hears of the loss. Tasks already queued
// still run their work, though their final states may no longer be delivered.
void FakeHost::Core::LoseConnection()
{
   OvoInvtHost::ConnectStateCallback callback;
   {
      std::lock_guard<std::mutex> guard(lock);
      if (!connected) {
         return;
      }
      connected = false;
      callback = connectStateCallback;
   }
   Journal("HalConnection host=" + options.hostId + " state=NotConnected");
   publisher->DropConnection();
   if (callback) {
      callback(OvoInvtHost::NotConnected);
   }
}

// Points into the map, so the caller holds the lock and must not use the pointer after the entry
// is erased. The same goes for the other lookups below.
FakeHost::Core::VmEntry* FakeHost::Core::FindVm(const std::string& moId)
{
   auto found = vms.find(moId);
   return found != vms.end() ? &found->second : nullptr;
}

FakeHost::Core::VmEntry* FakeHost::Core::FindVmById(const std::string& vmId)
{
   for (auto& entry : vms) {
      if (entry.second.vmId == vmId) {
         return &entry.second;
      }
   }
   return nullptr;
}

FakeHost::Core::DatastoreEntry* FakeHost::Core::FindDatastoreByMoId(const std::string& moId)
{
   for (auto& entry : datastores) {
      if (entry.second.moId == moId) {
         return &entry.second;
      }
   }
   return nullptr;
}

// Tasks, VMs and datastores share one counter, so "task-7" may be followed by "vm-8". The caller
// holds the lock.
std::string FakeHost::Core::NewId(const std::string& prefix)
{
   return prefix + std::to_string(nextId++);
}

// Claims the VM's run for this host: finds the configuration file, locks the file beside it,
// writes the owner record, and only then marks the entry on. Returns 0 or an errno, such as ENOENT
// for a path outside the datastores or EWOULDBLOCK when the lock is held elsewhere. A failure
// leaves the entry untouched. The caller holds the core's lock and has seen that the VM is off, as
// a second attempt would collide with this host's own lock.
int FakeHost::Core::PowerOnHere(VmEntry& entry, const std::string& op)
{
   std::string path = ToLocalPath(entry.vmId);
   struct stat status;
   if (path.empty()) {
      return ENOENT;
   }
   if (stat(path.c_str(), &status) != 0) {
      return errno;
   }
   // The lock file stays: a holder locks the file the path names, never one
   // another host has just removed.
   int descriptor = open((path + ".lck").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
   if (descriptor < 0) {
      return errno;
   }
   int result = 0;
   do {
      // An flock belongs to the open file, not to the process, so two hosts in one process exclude
      // each other as well. It does not wait, since the core's lock is held meanwhile; an
      // interrupted attempt is repeated.
      result = flock(descriptor, LOCK_EX | LOCK_NB);
   } while (result != 0 && errno == EINTR);
   int error = result != 0 ? errno : 0;
   uint8_t mac[6];
   std::string record;
   if (error == 0 && fstat(descriptor, &status) != 0) {
      error = errno;
   }
   if (error == 0) {
      ParseMac(macAddress, mac);
      // The record lies in the VM's directory and takes its name from the lock file's inode, which
      // fstat has just put in status in place of the configuration file's.
      record = path.substr(0, path.rfind('/')) + OwnerRecordName(static_cast<uint64_t>(status.st_ino));
      error = WriteOwnerRecord(record, mac);
   }
   if (error != 0) {
      close(descriptor);
      return error;
   }
   entry.lockFd = descriptor;
   entry.ownerRecord = record;
   entry.poweredOn = true;
   entry.guestShutdown = 0;
   entry.runtime.suspended = false;
   entry.runtime.suspendedToMemory.reset();
   entry.runtime.cleanPowerOff.reset();
   // Once the lock is held, so the run never shows before it is this host's.
   VmOp(op, entry.vmId, "ok");
   return 0;
}

// The record goes before the lock. Once the lock is free, another host may write its own record
// under the same name, and a late unlink would delete that one. Without a lock held this does
// nothing.
void FakeHost::Core::DropLock(VmEntry& entry)
{
   if (entry.lockFd < 0) {
      return;
   }
   if (!entry.ownerRecord.empty()) {
      unlink(entry.ownerRecord.c_str());
      entry.ownerRecord.clear();
   }
   close(entry.lockFd);
   entry.lockFd = -1;
}

// Ends a run. With an op the end is journalled, provided the VM was on; without one, as in Close,
// it ends silently. Calling it for a stopped VM is harmless, which lets the destructor repeat what
// Close did.
void FakeHost::Core::ReleaseVm(VmEntry& entry, const std::string& op)
{
   // While the lock is still held, so the run's end never shows after another host's start.
   if (entry.poweredOn && !op.empty()) {
      VmOp(op, entry.vmId, "ok");
   }
   DropLock(entry);
   entry.poweredOn = false;
   entry.guestShutdown = 0;
}

// Leaves out the pending question and the refused word. FullReport, AskQuestion and
// SetLocalPowerStates add them to the copy themselves.
VmReport FakeHost::Core::ReportOf(const VmEntry& entry) const
{
   VmReport report;
   report.vmId = entry.vmId;
   report.moId = entry.moId;
   report.poweredOn = entry.poweredOn;
   report.connection = entry.runtime.connection;
   report.cleanPowerOff = entry.runtime.cleanPowerOff;
   report.ftRole = entry.ftRole;
   report.ftPair = entry.ftPair;
   report.dvsPorts = entry.dvsPorts;
   return report;
}

// Gives the VM's configuration as a ConfigInfo. If there is none, or one of another type, a new
// one takes its place, named after the last part of the path: an id ending in "/web/web.cfg" gives
// "web.cfg". The entry keeps the reference, so the result lasts until the entry's config is
// replaced.
Zeb::Vm::ConfigInfo& FakeHost::Core::ConfigOf(VmEntry& entry)
{
   auto config = dynamic_cast<Zeb::Vm::ConfigInfo*>(entry.config.Get());
   if (config == nullptr) {
      Ref<Zeb::Vm::ConfigInfo> made(Zeb::Vm::ConfigInfo::Create());
      made->SetName(entry.vmId.substr(entry.vmId.rfind('/') + 1));
      entry.config = made;
      config = made.Get();
   }
   return *config;
}

FakeHost::Core::VmEntry& FakeHost::Core::VmById(const std::string& vmId)
{
   VmEntry* entry = FindVmById(vmId);
   LATTIX_ASSERT(entry != nullptr);
   return *entry;
}

void FakeHost::Core::CheckVm(const std::string& moId)
{
   std::lock_guard<std::mutex> guard(lock);
   if (FindVm(moId) == nullptr) {
      Raise(MakeNotFound(moId));
   }
}

// Registers a datastore under a single path segment and creates its directory if missing. Returns
// what to report, or nullopt if the name is already mounted, so MountDatastore reports a mount
// once and AddDatastore leaves it to the next full report.
std::optional<DatastoreReport> FakeHost::Core::Mount(const std::string& name)
{
   LATTIX_ASSERT(IsSafeRelativePath(name) && name.find('/') == std::string::npos);
   std::string directory = options.volumesDirectory + "/" + name;
   struct stat status;
   if (stat(directory.c_str(), &status) != 0) {
      mkdir(directory.c_str(), 0755);
   }
   std::lock_guard<std::mutex> guard(lock);
   if (datastores.count(name) != 0) {
      return std::nullopt;
   }
   DatastoreEntry& entry = datastores[name];
   entry.name = name;
   entry.moId = NewId("datastore-");
   return DatastoreReport{kDatastoreRoot + name, entry.moId, DatastoreReport::Kind::Added, entry.accessible};
}

// Swaps the datastore root for the volumes directory. A path outside the root, or one with "..", a
// doubled slash or a trailing slash, gives an empty string, which PowerOnHere treats as a missing
// file.
std::string FakeHost::Core::ToLocalPath(const std::string& path) const
{
   const std::string root = kDatastoreRoot;
   if (path.compare(0, root.size(), root) != 0 || !IsSafeRelativePath(path.substr(root.size()))) {
      return std::string();
   }
   return options.volumesDirectory + "/" + path.substr(root.size());
}

// Cuts at the first slash after the root: the root followed by "ds1/vm/vm.cfg" gives "ds1". Unlike
// ToLocalPath it does not check the remaining segments.
std::string FakeHost::Core::DatastoreNameOf(const std::string& path) const
{
   const std::string root = kDatastoreRoot;
   if (path.compare(0, root.size(), root) != 0) {
      return std::string();
   }
   std::string rest = path.substr(root.size());
   return rest.substr(0, rest.find('/'));
}

// The host as the test sees it.

namespace {

// Changes the registered VM under the host's lock and reports its state.
void ChangeVm(FakeHost::Core& core, const std::string& vmId,
              const std::function<void(FakeHost::Core::VmEntry&)>& change,
              const std::function<void(VmReport&)>& addToReport = nullptr)
{
   // The change and the copy for the report are made under one lock, so the report shows this
   // change's result although it is sent later. change must not lock again; addToReport runs
   // unlocked and touches the copy alone.
   MonitorReport report;
   {
      std::lock_guard<std::mutex> guard(core.lock);
      FakeHost::Core::VmEntry& entry = core.VmById(vmId);
      change(entry);
      report.vms.push_back(core.ReportOf(entry));
   }
   if (addToReport) {
      addToReport(report.vms.back());
   }
   core.ReportLater(report, true);
}

void AddDevice(FakeHost::Core& core, const std::string& vmId, Zeb::Vm::Device::VirtualDevice* device)
{
   std::lock_guard<std::mutex> guard(core.lock);
   Zeb::Vm::ConfigInfo& config = core.ConfigOf(core.VmById(vmId));
   if (config.GetHardware() == nullptr) {
      config.SetHardware(Ref<Zeb::Vm::VirtualHardware>(Zeb::Vm::VirtualHardware::Create()).Get());
   }
   if (config.GetHardware()->GetDevice() == nullptr) {
      using Devices = Plexo::DataArray<Zeb::Vm::Device::VirtualDevice>;
      config.GetHardware()->SetDevice(Ref<Devices>(Devices::Create()).Get());
   }
   config.GetHardware()->GetDevice()->Append(device);
}

} // namespace


FakeHost::FakeHost(const Options& options) : core_(std::make_shared<Core>(options))
{
   core_->MakeObjects();
}

FakeHost::~FakeHost()
{
   // The process-wide instances are withdrawn before the core closes, so new calls do not reach a
   // closing host through them.
   Uninstall();
   core_->Close();
}

const std::string& FakeHost::GetHostId() const
{
   return core_->options.hostId;
}

const std::string& FakeHost::GetMacAddress() const
{
   return core_->macAddress;
}

std::string FakeHost::AddDatastore(const std::string& name)
{
   core_->Mount(name);
   return kDatastoreRoot + name;
}

std::string FakeHost::MountDatastore(const std::string& name)
{
   std::optional<DatastoreReport> mounted = core_->Mount(name);
   if (mounted) {
      MonitorReport report;
      report.datastores.push_back(*mounted);
      core_->ReportLater(report, true);
   }
   return kDatastoreRoot + name;
}

void FakeHost::UnmountDatastore(const std::string& name)
{
   MonitorReport report;
   {
      std::lock_guard<std::mutex> guard(core_->lock);
      auto found = core_->datastores.find(name);
      if (found == core_->datastores.end()) {
         return;
      }
      // The id is copied before the erase destroys the entry. Mounting the same name again gives a
      // new id.
      report.datastores.push_back({kDatastoreRoot + name, found->second.moId, DatastoreReport::Kind::Removed, false});
      core_->datastores.erase(found);
   }
   core_->ReportLater(report, true);
}

void FakeHost::SetDatastoreAccessible(const std::string& name, bool accessible)
{
   MonitorReport report;
   {
      std::lock_guard<std::mutex> guard(core_->lock);
      auto found = core_->datastores.find(name);
      if (found == core_->datastores.end() || found->second.accessible == accessible) {
         return;
      }
      found->second.accessible = accessible;
      report.datastores.push_back(
         {kDatastoreRoot + name, found->second.moId, DatastoreReport::Kind::Accessibility, accessible});
   }
   core_->ReportLater(report, true);
}

// Powers VMs on and off as if on the host itself. An unknown id is registered first and reported
// even if it stays off. A known VM already in the wanted state adds nothing, and the rest goes out
// as one report.
void FakeHost::SetLocalPowerStates(const std::map<std::string, bool>& vmIdToOn)
{
   MonitorReport report;
   {
      std::lock_guard<std::mutex> guard(core_->lock);
      for (const auto& wanted : vmIdToOn) {
         Core::VmEntry* entry = core_->FindVmById(wanted.first);
         bool changed = entry == nullptr;
         if (entry == nullptr) {
            std::string moId = core_->NewId("vm-");
            entry = &core_->vms[moId];
            entry->vmId = wanted.first;
            entry->moId = moId;
         }
         std::string refused;
         if (wanted.second && !entry->poweredOn) {
            int failed = core_->PowerOnHere(*entry, Op::LocalOn);
            if (failed == 0) {
               changed = true;
            } else {
               // EWOULDBLOCK means the lock is held elsewhere; each other errno is told as
               // missing. The VM is still reported, as off, with this word beside it.
               refused = failed == EWOULDBLOCK ? "locked" : "missing";
               core_->VmOp(Op::LocalOn, entry->vmId,
                           failed == EWOULDBLOCK ? std::string(kRefusedLocked)
                                                 : FaultName(MakeFileFault(false, entry->vmId).Get()));
            }
         } else if (!wanted.second && entry->poweredOn) {
            core_->ReleaseVm(*entry, Op::LocalOff);
            changed = true;
         }
         if (changed || !refused.empty()) {
            report.vms.push_back(core_->ReportOf(*entry));
            report.vms.back().refused = refused;
         }
      }
   }
   if (!report.vms.empty()) {
      core_->ReportLater(report, true);
   }
}

// Lays out a VM's files without registering it: "ds1" and "web" give an id ending in
// "ds1/web/web.cfg". The mkdir results are ignored because the directories may exist already, and
// an existing configuration is overwritten.
std::string FakeHost::CreateVmFiles(const std::string& datastore, const std::string& name)
{
   std::string directory = core_->options.volumesDirectory + "/" + datastore;
   mkdir(directory.c_str(), 0755);
   mkdir((directory + "/" + name).c_str(), 0755);
   std::string vmId = kDatastoreRoot + datastore + "/" + name + "/" + name + ".cfg";
   std::ofstream out(ToLocalPath(vmId), std::ios::binary | std::ios::trunc);
   out << "displayName = \"" << name << "\"\n";
   return vmId;
}

// Registering an id again returns its first object id. No report is queued; the next full report
// shows the VM.
std::string FakeHost::AddRegisteredVm(const std::string& vmId)
{
   std::lock_guard<std::mutex> guard(core_->lock);
   Core::VmEntry* existing = core_->FindVmById(vmId);
   if (existing != nullptr) {
      return existing->moId;
   }
   std::string moId = core_->NewId("vm-");
   core_->vms[moId].vmId = vmId;
   core_->vms[moId].moId = moId;
   return moId;
}

std::string FakeHost::GetMoId(const std::string& vmId)
{
   std::lock_guard<std::mutex> guard(core_->lock);
   Core::VmEntry* entry = core_->FindVmById(vmId);
   return entry != nullptr ? entry->moId : std::string();
}

bool FakeHost::IsPoweredOn(const std::string& vmId)
{
   std::lock_guard<std::mutex> guard(core_->lock);
   Core::VmEntry* entry = core_->FindVmById(vmId);
   return entry != nullptr && entry->poweredOn;
}

std::string FakeHost::ToLocalPath(const std::string& path) const
{
   return core_->ToLocalPath(path);
}

void FakeHost::SetVmConfig(const std::string& vmId, Plexo::Any* config)
{
   std::lock_guard<std::mutex> guard(core_->lock);
   Core::VmEntry* entry = core_->FindVmById(vmId);
   LATTIX_ASSERT(entry != nullptr);
   entry->config = config;
}

void FakeHost::SetHostConfig(Plexo::DynamicData* config)
{
   std::lock_guard<std::mutex> guard(core_->lock);
   core_->hostConfig = config;
}

void FakeHost::SetSystemResources(Zeb::Host::SystemResourceInfo* resources)
{
   std::lock_guard<std::mutex> guard(core_->lock);
   core_->systemResources = resources;
}

void FakeHost::SetAboutInfo(Zeb::AboutInfo* about)
{
   std::lock_guard<std::mutex> guard(core_->lock);
   core_->about = about;
}

void FakeHost::SetHttpPort(int32_t port)
{
   std::lock_guard<std::mutex> guard(core_->lock);
   core_->httpPort = port;
}

void FakeHost::SetVrekSupported(bool supported)
{
   std::lock_guard<std::mutex> guard(core_->lock);
   core_->vrekSupported = supported;
}

std::string FakeHost::GetDatastoreMoId(const std::string& name)
{
   std::lock_guard<std::mutex> guard(core_->lock);
   auto found = core_->datastores.find(name);
   return found == core_->datastores.end() ? std::string() : found->second.moId;
}

void FakeHost::SetAdvancedOption(const std::string& key, int64_t value)
{
   std::lock_guard<std::mutex> guard(core_->lock);
   core_->advancedOptions[key] = value;
}

std::optional<int64_t> FakeHost::GetAdvancedOption(const std::string& key)
{
   std::lock_guard<std::mutex> guard(core_->lock);
   auto found = core_->advancedOptions.find(key);
   return found == core_->advancedOptions.end() ? std::nullopt : std::optional<int64_t>(found->second);
}

void FakeHost::SetVmRuntime(const std::string& vmId, const VmRuntime& runtime)
{
   ChangeVm(*core_, vmId, [&runtime](Core::VmEntry& entry) {
      // PowerOnHere clears the suspended and cleanPowerOff marks, so this state belongs to a VM at
      // rest and may be set only while it is off.
      LATTIX_ASSERT(!entry.poweredOn);
      entry.runtime = runtime;
   });
}

// Role 1 is the primary and 2 the secondary. The role is kept twice, in the configuration and in
// the entry's ftRole, from which reports are made. An empty secondaryPath clears the pair.
void FakeHost::SetVmFaultTolerance(const std::string& vmId, int32_t configRole, const std::string& secondaryPath)
{
   LATTIX_ASSERT(configRole == 1 || configRole == 2);
   Core* core = core_.get();
   ChangeVm(*core_, vmId, [core, configRole, &secondaryPath](Core::VmEntry& entry) {
      Ref<Zeb::Vm::FaultToleranceConfigInfo> info(Zeb::Vm::FaultToleranceConfigInfo::Create());
      info->SetRole(configRole);
      core->ConfigOf(entry).SetFtInfo(info.Get());
      entry.ftRole = configRole == 1 ? Ivex::Inventory::FT_PRIMARY : Ivex::Inventory::FT_SECONDARY;
      entry.ftPair = secondaryPath.empty() ? std::optional<std::string>() : secondaryPath;
   });
}

void FakeHost::SetVmDvsPorts(const std::string& vmId, const std::vector<DvsPort>& ports)
{
   ChangeVm(*core_, vmId, [&ports](Core::VmEntry& entry) { entry.dvsPorts = ports; });
}

void FakeHost::AskQuestion(const std::string& vmId, const Question& question)
{
   Ref<Zeb::Vm::QuestionInfo> info(Zeb::Vm::QuestionInfo::Create());
   info->SetId(question.id);
   info->SetText(question.text);
   Ref<Zeb::Option::ChoiceOption> choice(Zeb::Option::ChoiceOption::Create());
   Ref<Plexo::DataArray<Zeb::ElementDescription>> choices(Plexo::DataArray<Zeb::ElementDescription>::Create());
   for (const auto& entry : question.choices) {
      Ref<Zeb::ElementDescription> description(Zeb::ElementDescription::Create());
      description->SetKey(entry.first);
      description->SetLabel(entry.second);
      description->SetSummary(entry.second);
      choices->Append(description.Get());
   }
   choice->SetChoiceInfo(choices.Get());
   info->SetChoice(choice.Get());
   Ref<Plexo::DataArray<Zeb::Vm::Message>> messages(Plexo::DataArray<Zeb::Vm::Message>::Create());
   for (const std::string& id : question.messageIds) {
      Ref<Zeb::Vm::Message> message(Zeb::Vm::Message::Create());
      message->SetId(id);
      messages->Append(message.Get());
   }
   info->SetMessage(messages.Get());
   // The same info goes into the entry and, since ReportOf leaves questions out, into this report
   // by hand. Reports of the VM's other changes do not repeat it, but a full report does.
   ChangeVm(*core_, vmId, [&info](Core::VmEntry& entry) { entry.question = info; },
            [&info](VmReport& report) { report.question = info; });
}

std::string FakeHost::GetPendingQuestion(const std::string& vmId)
{
   std::lock_guard<std::mutex> guard(core_->lock);
   Core::VmEntry& entry = core_->VmById(vmId);
   return entry.question ? entry.question->GetId() : std::string();
}

void FakeHost::AddNvdimmController(const std::string& vmId, int32_t key, int32_t busNumber)
{
   Ref<Zeb::Vm::Device::VirtualNVDIMMController> controller(Zeb::Vm::Device::VirtualNVDIMMController::Create());
   controller->SetKey(key);
   controller->SetBusNumber(busNumber);
   AddDevice(*core_, vmId, controller.Get());
}

void FakeHost::AddNvdimm(const std::string& vmId, int32_t controllerKey, const Nvdimm& device)
{
   Ref<Zeb::Vm::Device::VirtualNVDIMM> nvdimm(Zeb::Vm::Device::VirtualNVDIMM::Create());
   nvdimm->SetKey(device.key);
   nvdimm->SetControllerKey(controllerKey);
   if (device.unitNumber) {
      nvdimm->SetUnitNumber(*device.unitNumber);
   }
   nvdimm->SetCapacityInMB(device.capacityMB);
   nvdimm->SetConfiguredCapacityInMB(device.capacityMB);
   Ref<Zeb::Vm::Device::VirtualNVDIMM::BackingInfo> backing(Zeb::Vm::Device::VirtualNVDIMM::BackingInfo::Create());
   backing->SetFileName(device.fileName);
   if (!device.backingObjectId.empty()) {
      backing->SetBackingObjectId(device.backingObjectId);
   }
   nvdimm->SetBacking(backing.Get());
   AddDevice(*core_, vmId, nvdimm.Get());
}

// Wraps the option in a ConfigSpec and leaves the merge into the stored configuration to
// ApplyConfigSpec. No report is queued.
void FakeHost::SetExtraConfig(const std::string& vmId, const std::string& key, const std::string& value)
{
   Ref<Zeb::Option::OptionValue> option(Zeb::Option::OptionValue::Create());
   option->SetKey(key);
   option->SetValue(Ref<Plexo::Any>(Plexo::Primitive<std::string>::Create(value)).Get());
   Ref<Zeb::Vm::ConfigSpec> spec(Zeb::Vm::ConfigSpec::Create());
   Ref<Plexo::DataArray<Zeb::Option::OptionValue>> options(Plexo::DataArray<Zeb::Option::OptionValue>::Create());
   options->Append(option.Get());
   spec->SetExtraConfig(options.Get());
   std::vector<std::string> unused;
   std::lock_guard<std::mutex> guard(core_->lock);
   ApplyConfigSpec(core_->ConfigOf(core_->VmById(vmId)), *spec, unused);
}

void FakeHost::SetProxySwitches(const std::map<std::string, ProxySwitch>& switches)
{
   MonitorReport report;
   report.proxySwitches = switches;
   {
      std::lock_guard<std::mutex> guard(core_->lock);
      core_->proxySwitches = switches;
   }
   core_->ReportLater(report, true);
}

void FakeHost::SetRemoteAddressFault(const std::string& address, std::optional<InjectedFault> fault)
{
   std::lock_guard<std::mutex> guard(core_->lock);
   if (fault) {
      core_->remoteAddressFaults[address] = *fault;
   } else {
      core_->remoteAddressFaults.erase(address);
   }
}

void FakeHost::SetRegistrationReportHold(int64_t micros)
{
   std::lock_guard<std::mutex> guard(core_->lock);
   core_->registrationReportHold = micros;
}

void FakeHost::UnregisterLocally(const std::string& vmId)
{
   MonitorReport report;
   {
      std::lock_guard<std::mutex> guard(core_->lock);
      Core::VmEntry& entry = core_->VmById(vmId);
      // The lock goes before the entry, since erasing alone would leave the descriptor open and
      // the VM locked. The ids are copied out because the erase destroys the entry.
      core_->ReleaseVm(entry, Op::LocalOff);
      VmReport removed;
      removed.vmId = entry.vmId;
      removed.moId = entry.moId;
      removed.removed = true;
      report.vms.push_back(removed);
      core_->vms.erase(entry.moId);
   }
   core_->ReportLater(report, true);
}

// The VM goes on counting as powered on without its lock, so another host can start it too. With
// the record's path cleared, DropLock leaves the file on disk. A later ReleaseVm finds no lock and
// merely marks the VM off.
void FakeHost::LoseVmLock(const std::string& vmId)
{
   std::lock_guard<std::mutex> guard(core_->lock);
   Core::VmEntry& entry = core_->VmById(vmId);
   LATTIX_ASSERT(entry.poweredOn);
   // The record is the next holder's to overwrite.
   entry.ownerRecord.clear();
   core_->DropLock(entry);
}

void FakeHost::SetTaskDelayMicros(int64_t micros)
{
   // Nothing the host agent does is instant.
   LATTIX_ASSERT(micros > 0);
   std::lock_guard<std::mutex> guard(core_->lock);
   core_->taskDelayMicros = micros;
}

int64_t FakeHost::GetTaskDelayMicros()
{
   return core_->TaskDelay();
}

// Decides which operations may have a delay of their own. A new task operation has to be listed
// here, or the constructor and SetOperationDelayMicros fail their assertions for it.
bool FakeHost::IsTaskOperation(const std::string& operation)
{
   static const std::set<std::string> tasks = {Op::PowerOn,     Op::PowerOff,   Op::Reset,
                                               Op::CreateScreenshot, Op::Reconfigure, Op::RegisterVm,
                                               Op::StartSecondaryOnRemoteHost};
   return tasks.count(operation) != 0;
}

void FakeHost::SetOperationDelayMicros(const std::string& operation, std::optional<int64_t> micros)
{
   LATTIX_ASSERT(IsTaskOperation(operation) && (!micros || *micros > 0));
   std::lock_guard<std::mutex> guard(core_->lock);
   if (micros) {
      core_->operationDelays[operation] = *micros;
   } else {
      core_->operationDelays.erase(operation);
   }
}

int64_t FakeHost::GetOperationDelayMicros(const std::string& operation)
{
   return core_->OperationDelay(operation);
}

void FakeHost::SetGuestShutdown(std::optional<int64_t> afterMicros)
{
   LATTIX_ASSERT(!afterMicros || *afterMicros >= 0);
   std::lock_guard<std::mutex> guard(core_->lock);
   // emplace fills the outer optional even when afterMicros is empty, which records "never"
   // instead of falling back to the task delay.
   core_->guestShutdownMicros.emplace(afterMicros);
}

void FakeHost::InjectFault(const std::string& operation, InjectedFault fault, FaultAt at)
{
   std::lock_guard<std::mutex> guard(core_->lock);
   core_->injections.push_back({operation, fault, at});
}

// Stays until lifted with nullopt. It refuses the call itself, for task operations too, once no
// injection for the operation is left.
void FakeHost::SetStandingFault(const std::string& operation, std::optional<InjectedFault> fault)
{
   std::lock_guard<std::mutex> guard(core_->lock);
   if (fault) {
      core_->standingFaults[operation] = *fault;
   } else {
      core_->standingFaults.erase(operation);
   }
}

void FakeHost::SetReportSink(const ReportSink& sink)
{
   std::lock_guard<std::mutex> guard(core_->lock);
   core_->reportSink = sink;
}

// The agent is marked down before the connection is dropped. The other way round, a queued
// MakeConnection could run in between and leave the host connected to a stopped agent.
void FakeHost::StopHostAgent()
{
   {
      std::lock_guard<std::mutex> guard(core_->lock);
      core_->hostAgentUp = false;
   }
   core_->LoseConnection();
}

void FakeHost::StartHostAgent()
{
   // Reconnects only if a connection was wanted, and after the task delay. MakeConnection checks
   // hostAgentUp again, so a stop during the delay prevents it. The bare Core* stays valid through
   // the shared_ptr that Later holds.
   bool wanted = false;
   {
      std::lock_guard<std::mutex> guard(core_->lock);
      core_->hostAgentUp = true;
      wanted = core_->connectionWanted;
   }
   if (wanted) {
      Core* core = core_.get();
      core_->Later(core_->TaskDelay(), [core]() { core->MakeConnection(); });
   }
}

bool FakeHost::IsConnected()
{
   std::lock_guard<std::mutex> guard(core_->lock);
   return core_->connected;
}

// Gives each line without its first word: "x HalCall host=a" comes back as "HalCall host=a".
// Without a journal directory the list is empty, as the lines went to the process's journal.
std::vector<std::string> FakeHost::ReadJournal() const
{
   std::vector<std::string> lines;
   if (!core_->journal) {
      return lines;
   }
   std::ifstream in(core_->journal->GetPath());
   std::string line;
   while (std::getline(in, line)) {
      size_t space = line.find(' ');
      lines.push_back(space == std::string::npos ? line : line.substr(space + 1));
   }
   return lines;
}

FakePerfManager& FakeHost::GetPerfManager()
{
   return *core_->perfObject;
}

HalOptionManager& FakeHost::GetOptionManager()
{
   return *core_->optionObject;
}

HalCnx& FakeHost::GetConnection()
{
   return *core_->connectionObject;
}

HalHost& FakeHost::GetHost()
{
   return *core_->hostObject;
}

HalVm& FakeHost::GetVm()
{
   return *core_->vmObject;
}

HalVmMetadataManager& FakeHost::GetMetadataManager()
{
   return *core_->metadataObject;
}

Ivex::Hal::HalFunctions& FakeHost::GetFunctions()
{
   return *core_->functionsObject;
}

Ivex::HalHostMonitor& FakeHost::GetHostMonitor()
{
   return *core_->hostMonitorObject;
}

TaskInfoPublisher* FakeHost::GetTaskInfoPublisher()
{
   return core_->publisher.Get();
}

namespace {

// A decimal without sign that fits.
bool ParseCount(const std::string& text, int64_t& value)
{
   // Eighteen digits stay below the 19-digit limit of int64_t, so stoll cannot overflow. Longer
   // text is refused even if it is mostly leading zeros.
   if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) {
      return false;
   }
   value = std::stoll(text);
   return true;
}

} // namespace

// Reads a task operation's name, "=" and microseconds, such as "=2500". Zero is refused, as a task
// must take time. operation is written on success alone, but micros may already hold 0 when false
// is returned.
bool ParseOperationDelay(const std::string& field, std::string& operation, int64_t& micros)
{
   const size_t equals = field.find('=');
   if (equals == std::string::npos || !FakeHost::IsTaskOperation(field.substr(0, equals)) ||
       !ParseCount(field.substr(equals + 1), micros) || micros == 0) {
      return false;
   }
   operation = field.substr(0, equals);
   return true;
}

// Reads milliseconds and gives microseconds: "250" becomes 250000, "now" 0 and "never" an empty
// optional. Other text returns false and leaves afterMicros alone.
bool ParseGuestShutdown(const std::string& word, std::optional<int64_t>& afterMicros)
{
   int64_t millis = 0;
   if (word == "now") {
      afterMicros = 0;
   } else if (word == "never") {
      afterMicros.reset();
   } else if (ParseCount(word, millis) && millis <= std::numeric_limits<int64_t>::max() / 1000) {
      // The bound above is 9223372036854775 milliseconds; beyond it this product would overflow.
      afterMicros = millis * 1000;
   } else {
      return false;
   }
   return true;
}

// Fills the process-wide slots with addresses of objects this host owns, so the host must outlive
// their use. A second host's Install takes the slots over. Each slot filled here needs its
// counterpart in Uninstall.
void FakeHost::Install()
{
   HalCnx::SetInstance(&GetConnection());
   HalHost::SetInstance(&GetHost());
   HalVm::SetInstance(&GetVm());
   HalVmMetadataManager::SetInstance(&GetMetadataManager());
   Ivex::Hal::SetHalFunctions(&GetFunctions());
   Ivex::HalHostMonitor::SetInstance(&GetHostMonitor());
   OvoTaskInfoPublisher::SetInstance(core_->publisher.Get());
   Ivex::Hal::SetChangeApplier(&GetStandinChangeApplier());
   HalDatastoreSystem::SetInstance(&datastoreSystem_);
   HalPerfManager::SetInstance(&GetPerfManager());
   HalOptionManager::SetInstance(&GetOptionManager());
   installed_ = true;
}

// Does nothing unless Install ran, so a host that was not installed cannot clear the slots of one
// that is. The destructor calls it too, which makes an explicit call optional.
void FakeHost::Uninstall()
{
   if (!installed_) {
      return;
   }
   installed_ = false;
   HalCnx::SetInstance(nullptr);
   HalHost::SetInstance(nullptr);
   HalVm::SetInstance(nullptr);
   HalVmMetadataManager::SetInstance(nullptr);
   Ivex::Hal::SetHalFunctions(nullptr);
   Ivex::HalHostMonitor::SetInstance(nullptr);
   OvoTaskInfoPublisher::SetInstance(nullptr);
   Ivex::Hal::SetChangeApplier(nullptr);
   HalDatastoreSystem::SetInstance(nullptr);
   HalPerfManager::SetInstance(nullptr);
   HalOptionManager::SetInstance(nullptr);
}

} // namespace Hal
} // namespace OvoStandin
