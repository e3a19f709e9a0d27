// The host layer's objects of a fake host: each call goes through the core's
// journalled Immediate or StartTask.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent/inventory/hal/HalLog.h"
#include "lattix/main/Panic.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/schema/Pandl/zeb.host.h"
#include "plexo/schema/Pandl/zeb.option.h"
#include "plexo/schema/Pandl/zeb.vm.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/Primitive.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "tests/support/standin/hal/FakeHostCore.h"

namespace OvoStandin {
namespace Hal {

namespace {

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_VERBOSE;
using OvoInvtHost::HalLog;
using Outcome = FakeHost::Core::Outcome;
using VmEntry = FakeHost::Core::VmEntry;

Ref<Plexo::MoRef> MakeRef(Plexo::Type* type, const std::string& id)
{
   return Plexo::MoRef::Create(Plexo::NarrowToType<Plexo::ManagedObjectType>(type), id);
}

MonitorReport VmChanged(const FakeHost::Core& core, const VmEntry& entry)
{
   MonitorReport report;
   report.vms.push_back(core.ReportOf(entry));
   return report;
}

Ref<Plexo::MethodFault> MakeInvalidArgument(const std::string& property)
{
   Ref<Plexo::Fault::InvalidArgument> fault(Plexo::Fault::InvalidArgument::Create());
   fault->SetInvalidProperty(property);
   return fault;
}

bool HasChoice(const Zeb::Vm::QuestionInfo& question, const std::string& key)
{
   const Zeb::Option::ChoiceOption* choice = question.GetChoice();
   if (choice == nullptr || choice->GetChoiceInfo() == nullptr) {
      return false;
   }
   for (int32_t at = 0; at < choice->GetChoiceInfo()->GetLength(); ++at) {
      if (choice->GetChoiceInfo()->GetAt(at)->GetKey() == key) {
         return true;
      }
   }
   return false;
}

class Monitor final : public HalCnx::KelpdMonitor {
public:
   explicit Monitor(FakeHost::Core& core) : core_(core) {}

   // The connection is made a task delay later, and again whenever the host
   // agent comes back.
   void Connect() override
   {
      {
         std::lock_guard<std::mutex> guard(core_.lock);
         core_.connectionWanted = true;
      }
      FakeHost::Core* core = &core_;
      core_.Later(core_.TaskDelay(), [core]() { core->MakeConnection(); });
   }

private:
   FakeHost::Core& core_;
};

class Connection final : public HalCnx {
public:
   explicit Connection(FakeHost::Core& core) : core_(core), monitor_(core) {}

   const std::string& GetServerName() override { return serverName_; }

   OvoInvtHost::ConnectState GetConnectState() override
   {
      std::lock_guard<std::mutex> guard(core_.lock);
      return core_.connected ? OvoInvtHost::Connected : OvoInvtHost::NotConnected;
   }

   // Like the real connection's, it makes the first connection attempt.
   void SetConnectStateCallback(const OvoInvtHost::ConnectStateCallback& callback) override
   {
      {
         std::lock_guard<std::mutex> guard(core_.lock);
         core_.connectStateCallback = callback;
      }
      monitor_.Connect();
   }

   KelpdMonitor& GetKelpdMonitor() override { return monitor_; }

   bool Connect() override
   {
      bool up = false;
      {
         std::lock_guard<std::mutex> guard(core_.lock);
         core_.connectionWanted = true;
         up = core_.hostAgentUp;
      }
      core_.Journal("HalCall host=" + core_.options.hostId + " op=" + Op::Connect +
                    " result=" + (up ? "ok" : "fail"));
      if (!up) {
         return false;
      }
      core_.MakeConnection();
      return true;
   }

   bool ConnectToHost(const std::string&, const std::string&, int32_t, uint8_t&) override { return Connect(); }

   int32_t GetHttpPort() override
   {
      std::lock_guard<std::mutex> guard(core_.lock);
      return core_.httpPort;
   }

   Ref<Zeb::AboutInfo> GetAboutInfo() override
   {
      std::lock_guard<std::mutex> guard(core_.lock);
      if (!core_.connected || !core_.about) {
         return Ref<Zeb::AboutInfo>();
      }
      return Ref<Zeb::AboutInfo>(static_cast<Zeb::AboutInfo*>(core_.about->Clone()));
   }

   void LoadVerifyLocations(const std::string& caFile, const std::string& caDirectory) override
   {
      core_.Immediate(Op::LoadVerifyLocations, "file=" + caFile + " directory=" + caDirectory,
                      []() { return Outcome(); });
   }

private:
   FakeHost::Core& core_;
   Monitor monitor_;
   const std::string serverName_ = "localhost";
};

class Vm final : public HalVm {
public:
   explicit Vm(FakeHost::Core& core) : core_(core) {}

   void PowerOn(const std::string& moId, Ref<Plexo::MoRef>& task) override
   {
      task = StartPowerTask(Op::PowerOn, moId, [this, moId]() { return PowerOnNow(moId); });
   }

   void PowerOff(const std::string& moId, Ref<Plexo::MoRef>& task) override
   {
      task = StartPowerTask(Op::PowerOff, moId, [this, moId]() { return PowerOffNow(moId, true, Op::PowerOff); });
   }

   void Reset(const std::string& moId, Ref<Plexo::MoRef>& task) override
   {
      task = StartPowerTask(Op::Reset, moId, [this, moId]() {
         Outcome outcome = WhilePoweredOn(moId, Ref<Plexo::Any>());
         if (!outcome.fault) {
            core_.VmOp(Op::Reset, core_.VmIdOf(moId), "ok");
         }
         return outcome;
      });
   }

   void CreateScreenshot(const std::string& moId, Ref<Plexo::MoRef>& task) override
   {
      task = StartVmTask(Op::CreateScreenshot, moId, [this, moId]() {
         std::string directory;
         {
            std::lock_guard<std::mutex> guard(core_.lock);
            VmEntry* entry = core_.FindVm(moId);
            directory = entry != nullptr ? entry->vmId.substr(0, entry->vmId.rfind('/')) : std::string();
         }
         Ref<Plexo::Any> path(Plexo::Primitive<std::string>::Create(directory + "/" + moId + "-screenshot.png"));
         return WhilePoweredOn(moId, path);
      });
   }

   // The host agent applies the change as it was at the call, all
   // of it or nothing; each change is journalled before the task ends.
   void Reconfigure(const std::string& moId, Zeb::Vm::ConfigSpec* spec, Ref<Plexo::MoRef>& task) override
   {
      LATTIX_ASSERT(spec != nullptr);
      Ref<Zeb::Vm::ConfigSpec> copy(static_cast<Zeb::Vm::ConfigSpec*>(spec->Clone()));
      task = StartVmTask(Op::Reconfigure, moId, [this, moId, copy]() { return ReconfigureNow(moId, *copy); });
   }

   void Terminate(const std::string& moId) override
   {
      core_.Immediate(
         Op::Terminate, moId,
         [this, moId]() {
            Outcome outcome = PowerOffNow(moId, false, Op::Terminate);
            if (outcome.fault) {
               Raise(outcome.fault);
            }
            return outcome;
         },
         false, core_.VmIdOf(moId));
   }

   // The host agent answers at once; the guest goes down when its mode says,
   // after the answer, unless the run has ended meanwhile.
   void ShutdownGuest(const std::string& moId) override
   {
      int64_t shutdown = 0;
      core_.Immediate(
         Op::ShutdownGuest, moId,
         [this, moId, &shutdown]() {
            std::lock_guard<std::mutex> guard(core_.lock);
            VmEntry* entry = core_.FindVm(moId);
            if (entry == nullptr) {
               Raise(MakeNotFound(moId));
            }
            if (!entry->poweredOn) {
               Raise(MakeInvalidPowerState(true, false));
            }
            shutdown = entry->guestShutdown = ++core_.guestShutdowns;
            core_.VmOp(Op::ShutdownGuest, entry->vmId, "ok");
            return Outcome();
         },
         false, core_.VmIdOf(moId));
      std::optional<int64_t> after = core_.GuestShutdownDelay();
      if (after) {
         core_.Later(*after, [this, moId, shutdown]() { GuestDown(moId, shutdown); });
      }
   }

   void ReportFailoverCompleted(const std::string& moId) override { Simple(Op::ReportFailoverCompleted, moId); }

   void Unregister(const std::string& moId) override
   {
      core_.Immediate(
         Op::Unregister, moId,
         [this, moId]() {
            std::lock_guard<std::mutex> guard(core_.lock);
            VmEntry* entry = core_.FindVm(moId);
            if (entry == nullptr) {
               Raise(MakeNotFound(moId));
            }
            if (entry->poweredOn) {
               Raise(MakeInvalidPowerState(false, true));
            }
            Outcome outcome;
            outcome.report = MonitorReport();
            VmReport removed;
            removed.vmId = entry->vmId;
            removed.moId = moId;
            removed.removed = true;
            outcome.report->vms.push_back(removed);
            core_.VmOp(Op::Unregister, entry->vmId, "ok");
            core_.vms.erase(moId);
            return outcome;
         },
         false, core_.VmIdOf(moId));
   }

   void Reload(const std::string& moId) override { Simple(Op::Reload, moId); }

   void AnswerQuestion(const std::string& moId, const std::string& questionId, const std::string& choiceKey) override
   {
      // Only the pending question, with one of its choices; the answer ends it.
      core_.Immediate(Op::AnswerQuestion, moId + " question=" + questionId + " choice=" + choiceKey,
                      [this, moId, questionId, choiceKey]() {
                         std::lock_guard<std::mutex> guard(core_.lock);
                         VmEntry* entry = core_.FindVm(moId);
                         if (entry == nullptr) {
                            Raise(MakeNotFound(moId));
                         }
                         if (!entry->question || entry->question->GetId() != questionId) {
                            Raise(MakeInvalidArgument("questionId"));
                         }
                         if (!HasChoice(*entry->question, choiceKey)) {
                            Raise(MakeInvalidArgument("answerChoice"));
                         }
                         entry->question = nullptr;
                         return Outcome();
                      });
   }

   void GetConfig(const std::string& moId, Ref<Plexo::Any>& out) override
   {
      core_.Immediate(Op::GetVmConfig, moId, [this, moId, &out]() {
         std::lock_guard<std::mutex> guard(core_.lock);
         VmEntry* entry = core_.FindVm(moId);
         if (entry == nullptr) {
            Raise(MakeNotFound(moId));
         }
         out = entry->config ? Ref<Plexo::Any>(entry->config->Clone()) : Ref<Plexo::Any>();
         return Outcome();
      });
   }

   void GetResourcePool(const std::string& moId, Ref<Plexo::MoRef>& out) override
   {
      core_.Immediate(Op::GetResourcePool, moId, [this, moId, &out]() {
         core_.CheckVm(moId);
         out = MakeRef(Zeb::ResourcePool::GetStaticType(), "resgroup-root");
         return Outcome();
      });
   }

   void GetRuntime(const std::string& moId, Ref<Zeb::Vm::RuntimeInfo>& out) override
   {
      core_.Immediate(Op::GetRuntime, moId, [this, moId, &out]() {
         std::lock_guard<std::mutex> guard(core_.lock);
         VmEntry* entry = core_.FindVm(moId);
         if (entry == nullptr) {
            Raise(MakeNotFound(moId));
         }
         using PowerState = Zeb::VirtualMachine::PowerState;
         const FakeHost::VmRuntime& state = entry->runtime;
         Ref<Zeb::Vm::RuntimeInfo> runtime(Zeb::Vm::RuntimeInfo::Create());
         runtime->SetConnectionState(static_cast<Zeb::VirtualMachine::ConnectionState>(state.connection));
         runtime->SetPowerState(entry->poweredOn ? PowerState::poweredOn
                                                 : state.suspended ? PowerState::suspended : PowerState::poweredOff);
         if (state.cleanPowerOff) {
            runtime->SetCleanPowerOff(*state.cleanPowerOff);
         }
         if (state.suspendedToMemory) {
            runtime->SetSuspendedToMemory(*state.suspendedToMemory);
         }
         if (entry->question) {
            runtime->SetQuestion(static_cast<Zeb::Vm::QuestionInfo*>(entry->question->Clone()));
         }
         out = runtime;
         return Outcome();
      });
   }

   // "[<datastore>] <path in it>" while the datastore is mounted and
   // accessible here; "[]<path>" otherwise.
   void GetVmConfigSummary(const std::string& moId, Ref<Zeb::Vm::Summary::ConfigSummary>& out) override
   {
      core_.Immediate(Op::GetVmConfigSummary, moId, [this, moId, &out]() {
         std::lock_guard<std::mutex> guard(core_.lock);
         VmEntry* entry = core_.FindVm(moId);
         if (entry == nullptr) {
            Raise(MakeNotFound(moId));
         }
         const std::string datastore = core_.DatastoreNameOf(entry->vmId);
         auto mounted = core_.datastores.find(datastore);
         const bool resolves = !datastore.empty() && mounted != core_.datastores.end() && mounted->second.accessible;
         const std::string root = std::string(FakeHost::kDatastoreRoot) + datastore + "/";
         Ref<Zeb::Vm::Summary::ConfigSummary> summary(Zeb::Vm::Summary::ConfigSummary::Create());
         const size_t nameStart = entry->vmId.rfind('/') + 1;
         summary->SetName(entry->vmId.substr(nameStart, entry->vmId.rfind('.') - nameStart));
         summary->SetVmPathName(resolves ? "[" + datastore + "] " + entry->vmId.substr(root.size())
                                         : "[]" + entry->vmId);
         out = summary;
         return Outcome();
      });
   }

private:
   Ref<Plexo::MoRef> StartVmTask(const char* op, const std::string& moId, const FakeHost::Core::Work& work)
   {
      return core_.StartTask(op, moId, [this, moId]() { core_.CheckVm(moId); }, work);
   }

   // A task journalled in HalVmOp lines too.
   Ref<Plexo::MoRef> StartPowerTask(const char* op, const std::string& moId, const FakeHost::Core::Work& work)
   {
      return core_.StartTask(
         op, moId, [this, moId]() { core_.CheckVm(moId); }, work, core_.VmIdOf(moId));
   }

   void Simple(const char* op, const std::string& moId)
   {
      core_.Immediate(op, moId, [this, moId]() { return Registered(moId); });
   }

   Outcome Registered(const std::string& moId)
   {
      std::lock_guard<std::mutex> guard(core_.lock);
      Outcome outcome;
      if (core_.FindVm(moId) == nullptr) {
         outcome.fault = MakeNotFound(moId);
      }
      return outcome;
   }

   Outcome WhilePoweredOn(const std::string& moId, const Ref<Plexo::Any>& result)
   {
      std::lock_guard<std::mutex> guard(core_.lock);
      Outcome outcome;
      VmEntry* entry = core_.FindVm(moId);
      if (entry == nullptr) {
         outcome.fault = MakeNotFound(moId);
      } else if (!entry->poweredOn) {
         outcome.fault = MakeInvalidPowerState(true, false);
      } else {
         outcome.result = result;
      }
      return outcome;
   }

   // The lock on the configuration file is what tells one host's power-on
   // from another's.
   Outcome PowerOnNow(const std::string& moId)
   {
      std::lock_guard<std::mutex> guard(core_.lock);
      Outcome outcome;
      VmEntry* entry = core_.FindVm(moId);
      if (entry == nullptr) {
         outcome.fault = MakeNotFound(moId);
         return outcome;
      }
      if (entry->poweredOn) {
         outcome.fault = MakeInvalidPowerState(true, true);
         return outcome;
      }
      int failed = core_.PowerOnHere(*entry, Op::PowerOn);
      if (failed != 0) {
         outcome.fault = MakeFileFault(failed == EWOULDBLOCK, entry->vmId);
         return outcome;
      }
      outcome.report = VmChanged(core_, *entry);
      return outcome;
   }

   Outcome ReconfigureNow(const std::string& moId, const Zeb::Vm::ConfigSpec& spec)
   {
      Outcome outcome;
      std::vector<std::string> lines;
      {
         std::lock_guard<std::mutex> guard(core_.lock);
         VmEntry* entry = core_.FindVm(moId);
         if (entry == nullptr) {
            outcome.fault = MakeNotFound(moId);
            return outcome;
         }
         Ref<Zeb::Vm::ConfigInfo> changed(static_cast<Zeb::Vm::ConfigInfo*>(core_.ConfigOf(*entry).Clone()));
         try {
            ApplyConfigSpec(*changed, spec, lines);
            entry->config = changed;
         } catch (const Plexo::MethodFault::Exception& error) {
            outcome.fault = error.GetFault();
            lines.clear();
         }
      }
      for (const std::string& line : lines) {
         core_.Journal("HalReconfigure host=" + core_.options.hostId + " vm=" + moId + " " + line);
      }
      return outcome;
   }

   // A clean power-off is the host agent's own; a terminate is not.
   Outcome PowerOffNow(const std::string& moId, bool clean, const char* op)
   {
      std::lock_guard<std::mutex> guard(core_.lock);
      Outcome outcome;
      VmEntry* entry = core_.FindVm(moId);
      if (entry == nullptr) {
         outcome.fault = MakeNotFound(moId);
         return outcome;
      }
      if (!entry->poweredOn) {
         outcome.fault = MakeInvalidPowerState(false, false);
         return outcome;
      }
      core_.ReleaseVm(*entry, op);
      entry->runtime.cleanPowerOff = clean;
      outcome.report = VmChanged(core_, *entry);
      return outcome;
   }

   // Only the run that was asked to shut down goes down.
   void GuestDown(const std::string& moId, int64_t shutdown)
   {
      MonitorReport report;
      {
         std::lock_guard<std::mutex> guard(core_.lock);
         VmEntry* entry = core_.FindVm(moId);
         if (entry == nullptr || !entry->poweredOn || entry->guestShutdown != shutdown) {
            return;
         }
         core_.ReleaseVm(*entry, Op::GuestOff);
         entry->runtime.cleanPowerOff = true;
         report = VmChanged(core_, *entry);
      }
      core_.Report(report);
   }

   FakeHost::Core& core_;
};

class Host final : public HalHost {
public:
   explicit Host(FakeHost::Core& core) : core_(core) {}

   void GetConfig(Ref<Plexo::DynamicData>& out) override
   {
      core_.Immediate(Op::GetHostConfig, std::string(), [this, &out]() {
         std::lock_guard<std::mutex> guard(core_.lock);
         out = core_.hostConfig ? Ref<Plexo::DynamicData>(static_cast<Plexo::DynamicData*>(core_.hostConfig->Clone()))
                                : Ref<Plexo::DynamicData>();
         return Outcome();
      });
   }

   void RegisterVm(const std::string& configPath, const std::optional<std::string>& name, Plexo::MoRef* pool,
                   Ref<Plexo::MoRef>& task) override
   {
      HalLog(LOG_VERBOSE, "Invoking registerVm on kelpd");
      std::string target = configPath;
      if (name) {
         target += " name=" + *name;
      }
      if (pool != nullptr) {
         target += " pool=" + pool->GetId();
      }
      task = core_.StartTask(
         Op::RegisterVm, target, []() {}, [this, configPath]() { return RegisterNow(configPath); }, configPath);
   }

   void StartSecondaryOnRemoteHost(const std::string& vmMoId, const std::string& secondaryConfigPath,
                                   const std::string& remoteAddress, int32_t port, const std::optional<std::string>&,
                                   Ref<Plexo::MoRef>& task) override
   {
      std::string target = vmMoId + " secondary=" + secondaryConfigPath + " remote=" + remoteAddress + ":" +
                           std::to_string(port);
      task = core_.StartTask(
         Op::StartSecondaryOnRemoteHost, target, [this, vmMoId]() { core_.CheckVm(vmMoId); },
         [this, remoteAddress]() {
            std::lock_guard<std::mutex> guard(core_.lock);
            Outcome outcome;
            auto refused = core_.remoteAddressFaults.find(remoteAddress);
            if (refused != core_.remoteAddressFaults.end()) {
               outcome.fault = MakeInjectedFault(refused->second, remoteAddress);
            }
            return outcome;
         });
   }

   void SyncConfiguration() override
   {
      core_.Immediate(Op::SyncConfiguration, std::string(), []() { return Outcome(); });
      HalLog(LOG_INFO, "Configuration sync has been requested");
   }

   void UpdateSslThumbprintInfo(Zeb::Host::SslThumbprintInfo* info, const std::string& action) override
   {
      LATTIX_ASSERT(info != nullptr);
      std::string thumbprints;
      if (info->GetSslThumbprints() != nullptr) {
         for (const std::string& thumbprint : info->GetSslThumbprints()->GetElements()) {
            thumbprints += (thumbprints.empty() ? "" : ",") + thumbprint;
         }
      }
      core_.Immediate(Op::UpdateSslThumbprintInfo,
                      "action=" + action + " principal=" + info->GetPrincipal() + " ownerTag=" +
                         info->GetOwnerTag() + " thumbprints=" + thumbprints,
                      []() { return Outcome(); });
   }

   void GetSystemResources(Ref<Zeb::Host::SystemResourceInfo>& out) override
   {
      core_.Immediate(Op::GetSystemResources, std::string(), [this, &out]() {
         std::lock_guard<std::mutex> guard(core_.lock);
         out = core_.systemResources ? Ref<Zeb::Host::SystemResourceInfo>(static_cast<Zeb::Host::SystemResourceInfo*>(
                                          core_.systemResources->Clone()))
                                     : Ref<Zeb::Host::SystemResourceInfo>();
         return Outcome();
      });
   }

   void UpdateSystemResources(Zeb::Host::SystemResourceInfo* resources) override
   {
      LATTIX_ASSERT(resources != nullptr);
      Ref<Zeb::Host::SystemResourceInfo> copy(static_cast<Zeb::Host::SystemResourceInfo*>(resources->Clone()));
      core_.Immediate(Op::UpdateSystemResources, std::string(), [this, copy]() {
         std::lock_guard<std::mutex> guard(core_.lock);
         core_.systemResources = copy;
         return Outcome();
      });
   }

   void LoadDvPort(const std::string& dvsUuid, const std::string& portKey, const std::string& dataPath) override
   {
      HalLog(LOG_VERBOSE, "Loading port [%1] on dvs [%2] at location [%3]", portKey, dvsUuid, dataPath);
      try {
         // The port's data is read from its file; a port loaded once stays loaded.
         core_.Immediate(Op::LoadDvPort, "dvs=" + dvsUuid + " port=" + portKey + " path=" + dataPath,
                         [this, dvsUuid, portKey, dataPath]() {
                            std::string local = core_.ToLocalPath(dataPath);
                            struct stat status;
                            if (local.empty() || stat(local.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
                               Raise(MakeFileFault(false, dataPath));
                            }
                            std::lock_guard<std::mutex> guard(core_.lock);
                            if (!core_.loadedPorts.insert(dvsUuid + "/" + portKey).second) {
                               Raise(MakeInjectedFault(InjectedFault::AlreadyExists, portKey));
                            }
                            return Outcome();
                         });
      } catch (const Zeb::Fault::AlreadyExists::Exception&) {
         HalLog(LOG_VERBOSE, "Port data for port [%1] on dvs [%2] at [%3] already loaded", portKey, dvsUuid,
                dataPath);
      }
   }

private:
   Outcome RegisterNow(const std::string& configPath)
   {
      Outcome outcome;
      std::string path = core_.ToLocalPath(configPath);
      struct stat status;
      if (path.empty() || stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
         outcome.fault = MakeFileFault(false, configPath);
         return outcome;
      }
      std::string moId;
      int64_t hold = 0;
      {
         std::lock_guard<std::mutex> guard(core_.lock);
         if (core_.FindVmById(configPath) != nullptr) {
            outcome.fault = MakeInjectedFault(InjectedFault::AlreadyExists, configPath);
            return outcome;
         }
         moId = core_.NewId("vm-");
         VmEntry& entry = core_.vms[moId];
         entry.vmId = configPath;
         entry.moId = moId;
         core_.VmOp(Op::RegisterVm, configPath, "ok");
         hold = core_.registrationReportHold;
         if (hold == 0) {
            outcome.report = VmChanged(core_, entry);
         }
      }
      outcome.result = MakeRef(Zeb::VirtualMachine::GetStaticType(), moId);
      if (hold > 0) {
         ReportHeld(moId, hold);
      }
      return outcome;
   }

   // Told only while the registration stands.
   void ReportHeld(const std::string& moId, int64_t hold)
   {
      FakeHost::Core* core = &core_;
      core_.Later(hold, [core, moId]() {
         MonitorReport report;
         {
            std::lock_guard<std::mutex> guard(core->lock);
            VmEntry* entry = core->FindVm(moId);
            if (entry == nullptr) {
               return;
            }
            report = VmChanged(*core, *entry);
         }
         core->ReportLater(report);
      });
   }

   FakeHost::Core& core_;
};

class MetadataManager final : public HalVmMetadataManager {
public:
   explicit MetadataManager(FakeHost::Core& core) : core_(core) {}

   Ref<Results> UpdateMetadata(Inputs* inputs) override
   {
      LATTIX_ASSERT(inputs != nullptr);
      Ref<Results> results(Results::Create());
      core_.Immediate(
         Op::UpdateMetadata, std::to_string(inputs->GetLength()) + " entries",
         [this, inputs, &results]() {
            std::lock_guard<std::mutex> guard(core_.lock);
            for (int32_t index = 0; index < inputs->GetLength(); ++index) {
               Zeb::Vm::MetadataManager::VmMetadata* entry = inputs->GetAt(index)->GetVmMetadata();
               if (inputs->GetAt(index)->GetOperation() == "Remove") {
                  core_.metadata.erase(entry->GetVmId());
               } else {
                  core_.metadata[entry->GetVmId()] = entry->GetMetadata();
               }
               Ref<Zeb::Vm::MetadataManager::VmMetadataResult> result(
                  Zeb::Vm::MetadataManager::VmMetadataResult::Create());
               result->SetVmMetadata(entry);
               results->Append(result.Get());
            }
            return Outcome();
         },
         true);
      return results;
   }

   Ref<Results> RetrieveAllMetadata(Plexo::MoRef* datastore) override
   {
      LATTIX_ASSERT(datastore != nullptr);
      Ref<Results> results(Results::Create());
      core_.Immediate(
         Op::RetrieveAllMetadata, datastore->GetId(),
         [this, datastore, &results]() {
            std::lock_guard<std::mutex> guard(core_.lock);
            FakeHost::Core::DatastoreEntry* found = core_.FindDatastoreByMoId(datastore->GetId());
            if (found == nullptr) {
               Raise(MakeNotFound(datastore->GetId()));
            }
            for (const auto& entry : core_.metadata) {
               // Keys are datastore paths with an empty name: "[]" and the VM's path.
               std::string path = entry.first.compare(0, 2, "[]") == 0 ? entry.first.substr(2) : entry.first;
               path.erase(0, path.find_first_not_of(' '));
               if (core_.DatastoreNameOf(path) != found->name) {
                  continue;
               }
               Ref<Zeb::Vm::MetadataManager::VmMetadata> metadata(Zeb::Vm::MetadataManager::VmMetadata::Create());
               metadata->SetVmId(entry.first);
               metadata->SetMetadata(entry.second);
               Ref<Zeb::Vm::MetadataManager::VmMetadataResult> result(
                  Zeb::Vm::MetadataManager::VmMetadataResult::Create());
               result->SetVmMetadata(metadata.Get());
               results->Append(result.Get());
            }
            return Outcome();
         },
         true);
      return results;
   }

private:
   FakeHost::Core& core_;
};

// All values or none: an unknown key refuses the whole update.
class OptionManager final : public HalOptionManager {
public:
   explicit OptionManager(FakeHost::Core& core) : core_(core) {}

   void UpdateValues(OptionValues* values) override
   {
      LATTIX_ASSERT(values != nullptr);
      std::vector<std::pair<std::string, int64_t>> updates;
      std::string target;
      for (int32_t index = 0; index < values->GetLength(); ++index) {
         const Zeb::Option::OptionValue* option = values->GetAt(index);
         LATTIX_ASSERT(option != nullptr);
         const auto* value = dynamic_cast<const Plexo::Primitive<int64_t>*>(option->GetValue());
         LATTIX_ASSERT(value != nullptr);
         updates.emplace_back(option->GetKey(), value->GetValue());
         target += (target.empty() ? "" : ",") + option->GetKey() + "=" + std::to_string(value->GetValue());
      }
      core_.Immediate(Op::UpdateOptions, target, [this, updates]() {
         std::lock_guard<std::mutex> guard(core_.lock);
         for (const auto& update : updates) {
            if (core_.advancedOptions.count(update.first) == 0) {
               Ref<Zeb::Fault::InvalidName> fault(Zeb::Fault::InvalidName::Create());
               fault->SetName(update.first);
               Raise(fault);
            }
         }
         for (const auto& update : updates) {
            core_.advancedOptions[update.first] = update.second;
         }
         return Outcome();
      });
   }

private:
   FakeHost::Core& core_;
};

class Functions final : public Ivex::Hal::HalFunctions {
public:
   explicit Functions(FakeHost::Core& core) : core_(core) {}

   // The host's root pool has no children. Without a connection there is
   // no pool; another fault is the child list's read failing.
   void GetRootResourcePoolInfo(int64_t& cpuShares, int64_t& memoryShares) override
   {
      cpuShares = 0;
      memoryShares = 0;
      try {
         core_.Immediate(Op::GetRootResourcePoolInfo, std::string(), []() { return Outcome(); });
      } catch (const Plexo::Fault::HostNotReachable::Exception&) {
         HalLog(LOG_ERROR, "Could not find the root resource pool.");
         return;
      }
      HalLog(LOG_VERBOSE, "The root resource pool has no children.");
   }

   void ReadDatastoreInfo(Plexo::MoRef* datastore, Ref<Zeb::Datastore::Info>& out) override
   {
      LATTIX_ASSERT(datastore != nullptr);
      core_.Immediate(Op::GetDatastoreInfo, datastore->GetId(), [this, datastore, &out]() {
         std::lock_guard<std::mutex> guard(core_.lock);
         FakeHost::Core::DatastoreEntry* found = core_.FindDatastoreByMoId(datastore->GetId());
         if (found == nullptr) {
            Raise(MakeNotFound(datastore->GetId()));
         }
         Ref<Zeb::Datastore::Info> info(Zeb::Datastore::Info::Create());
         info->SetName(found->name);
         info->SetUrl(FakeHost::kDatastoreRoot + found->name);
         out = info;
         return Outcome();
      });
   }

   bool ConfigureFirewall(bool open, int32_t tcpPort, int32_t udpPort) override
   {
      HalLog(LOG_VERBOSE, "Configuring firewall to %1 tcp(%2) and udp(%3)", open ? "open" : "close", tcpPort,
             udpPort);
      try {
         core_.Immediate(Op::ConfigureFirewall,
                         std::string("open=") + (open ? "1" : "0") + " tcp=" + std::to_string(tcpPort) +
                            " udp=" + std::to_string(udpPort),
                         []() { return Outcome(); });
      } catch (const Plexo::Fault::HostNotReachable::Exception&) {
         // Without a connection there is no firewall system to configure.
         HalLog(LOG_VERBOSE, "No firewall system");
      } catch (const Lattix::Exception& error) {
         HalLog(LOG_ERROR, "Error enabling firewall ruleset: %1", error.GetMessage());
         return false;
      }
      return true;
   }

private:
   FakeHost::Core& core_;
};

class HostMonitor final : public Ivex::HalHostMonitor {
public:
   explicit HostMonitor(FakeHost::Core& core) : core_(core) {}

   bool IsVrekSupportedHost() override
   {
      std::lock_guard<std::mutex> guard(core_.lock);
      return core_.vrekSupported;
   }

private:
   FakeHost::Core& core_;
};

} // namespace

std::unique_ptr<HalCnx> MakeConnectionObject(FakeHost::Core& core)
{
   return std::unique_ptr<HalCnx>(new Connection(core));
}

std::unique_ptr<HalHost> MakeHostObject(FakeHost::Core& core)
{
   return std::unique_ptr<HalHost>(new Host(core));
}

std::unique_ptr<HalVm> MakeVmObject(FakeHost::Core& core)
{
   return std::unique_ptr<HalVm>(new Vm(core));
}

std::unique_ptr<HalVmMetadataManager> MakeMetadataObject(FakeHost::Core& core)
{
   return std::unique_ptr<HalVmMetadataManager>(new MetadataManager(core));
}

std::unique_ptr<Ivex::Hal::HalFunctions> MakeFunctionsObject(FakeHost::Core& core)
{
   return std::unique_ptr<Ivex::Hal::HalFunctions>(new Functions(core));
}

std::unique_ptr<HalOptionManager> MakeOptionManagerObject(FakeHost::Core& core)
{
   return std::unique_ptr<HalOptionManager>(new OptionManager(core));
}

std::unique_ptr<Ivex::HalHostMonitor> MakeHostMonitorObject(FakeHost::Core& core)
{
   return std::unique_ptr<Ivex::HalHostMonitor>(new HostMonitor(core));
}

} // namespace Hal
} // namespace OvoStandin
