#include "agent/inventory/hal/HalVm.h"

#include <atomic>

#include "agent/inventory/hal/HalCnx.h"
#include "agent/inventory/hal/HalFaults.h"
#include "agent/inventory/hal/HalHost.h"
#include "agent/inventory/hal/HalLog.h"
#include "agent/inventory/hal/HalVmMonitor.h"
#include "common/YoxConfig.h"
#include "lattix/main/Panic.h"
#include "plexo/rpc/client/Stub.h"
#include "plexo/rpc/client/StubCall.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"

namespace {

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_TRIVIA;
using OvoInvtHost::HalLog;
using OvoInvtHost::ThrowHostNotReachable;
using Plexo::Core::PropertyCollector;

constexpr const char* kPerDatastoreUsage = "storage.perDatastoreUsage";

// The VM filter's properties, in the order the filter asks for them.
const char* const kVmPaths[] = {
   "runtime",
   "config",
   "capability",
   "guestHeartbeatStatus",
   kPerDatastoreUsage,
   "guest",
   "guest.appHeartbeatStatus",
   "runtime.onlineStandby",
   "guest.appState",
   "guest.guestKernelCrashed",
};

std::atomic<HalVm*>& Installed()
{
   static std::atomic<HalVm*> installed{nullptr};
   return installed;
}

HalVmImpl& RealVm()
{
   static HalVmImpl* vm = [] {
      auto* made = new HalVmImpl;
      made->IncRef();
      return made;
   }();
   return *vm;
}

Ref<Plexo::MoRef> VmTask(const std::string& moId, const char* wireName, const Plexo::MethodArguments& arguments)
{
   Ref<Zeb::VirtualMachine> stub = HalVm::GetVmStub(moId);
   return OvoInvtHost::CallTaskMethod(stub.Get(), Zeb::VirtualMachine::GetStaticType(), wireName, arguments);
}

// The update with the changes kept; null when the cache has nothing to learn from it.
Ref<PropertyCollector::ObjectUpdate> WithoutPerDatastoreUsage(PropertyCollector::ObjectUpdate* update)
{
   Ref<PropertyCollector::ObjectUpdate> copy(PropertyCollector::ObjectUpdate::Create());
   copy->SetKind(update->GetKind());
   copy->SetObj(update->GetObj());
   if (update->IsSetMissingSet()) {
      copy->SetMissingSet(update->GetMissingSet());
   }
   PropertyCollector::ObjectUpdate::Kind kind = update->GetKind();
   if (!update->IsSetChangeSet()) {
      return copy;
   }
   Ref<Plexo::DataArray<PropertyCollector::Change>> kept(Plexo::DataArray<PropertyCollector::Change>::Create());
   Plexo::DataArray<PropertyCollector::Change>* changes = update->GetChangeSet();
   bool filtered = false;
   for (int32_t i = 0; i < changes->GetLength(); ++i) {
      PropertyCollector::Change* change = changes->GetAt(i);
      int32_t op = static_cast<int32_t>(change->GetOp());
      HalLog(LOG_TRIVIA, "propertyPath %1 with op %2 ", change->GetName(), op);
      if (Plexo::PropertyPath::HasPrefix(change->GetName(), kPerDatastoreUsage)) {
         HalLog(LOG_TRIVIA, "Filtered propertyPath %1 with op %2 ", change->GetName(), op);
         filtered = true;
         continue;
      }
      kept->Append(change);
   }
   bool noMissing = !update->IsSetMissingSet() || update->GetMissingSet()->GetLength() == 0;
   if (filtered && kept->GetLength() == 0 && kind != PropertyCollector::ObjectUpdate::Kind::leave && noMissing) {
      return Ref<PropertyCollector::ObjectUpdate>();
   }
   copy->SetChangeSet(kept.Get());
   return copy;
}

} // namespace

namespace OvoInvtHost {

Ref<Plexo::MoRef> CallTaskMethod(Lattix::Object* stub, Plexo::Type* type, const std::string& wireName,
                                 const Plexo::MethodArguments& arguments)
{
   Plexo::ManagedMethod* method = static_cast<Plexo::ManagedObjectType*>(type)->FindMethod(wireName);
   LATTIX_ASSERT(method != nullptr);
   auto* client = dynamic_cast<Plexo::Stub*>(stub);
   LATTIX_ASSERT(client != nullptr);
   return Plexo::StubCall::CallTask(client, method, arguments);
}

Ref<Plexo::MoRef> ReferenceOf(Lattix::Object* stub)
{
   if (stub == nullptr) {
      return Ref<Plexo::MoRef>();
   }
   auto* managed = dynamic_cast<Plexo::ManagedObject*>(stub);
   LATTIX_ASSERT(managed != nullptr);
   return managed->GetMoRef();
}

void MakeFilterSpec(PropertyCollector::ObjectSpec* object, Plexo::Type* type, const std::vector<std::string>& paths,
                    Ref<PropertyCollector::FilterSpec>& spec)
{
   Ref<Plexo::Array<Plexo::PropertyPath>> pathSet(Plexo::Array<Plexo::PropertyPath>::Create());
   for (const std::string& path : paths) {
      pathSet->Append(Plexo::PropertyPath(path));
   }
   Ref<PropertyCollector::PropertySpec> property(PropertyCollector::PropertySpec::Create());
   property->SetTypeField(type->GetWsdlName());
   property->SetAll(false);
   property->SetPathSet(pathSet.Get());

   Ref<Plexo::DataArray<PropertyCollector::PropertySpec>> properties(
      Plexo::DataArray<PropertyCollector::PropertySpec>::Create());
   properties->Append(property.Get());
   Ref<Plexo::DataArray<PropertyCollector::ObjectSpec>> objects(
      Plexo::DataArray<PropertyCollector::ObjectSpec>::Create());
   objects->Append(object);
   spec = PropertyCollector::FilterSpec::Create();
   spec->SetPropSet(properties.Get());
   spec->SetObjectSet(objects.Get());
}

} // namespace OvoInvtHost

HalVm& HalVm::GetInstance()
{
   HalVm* installed = Installed().load(std::memory_order_acquire);
   return installed != nullptr ? *installed : RealVm();
}

void HalVm::SetInstance(HalVm* vm)
{
   Installed().store(vm, std::memory_order_release);
}

OvoHalPropertyListener* HalVm::GetListener()
{
   return &RealVm();
}

Ref<Zeb::VirtualMachine> HalVm::GetVmStub(const std::string& moId)
{
   return HalCnx::GetStub<Zeb::VirtualMachine>(moId);
}

// The defaults of VM objects that lack a call: as without a host agent.
void HalVm::GetVmConfigSummary(const std::string&, Ref<Zeb::Vm::Summary::ConfigSummary>&)
{
   ThrowHostNotReachable();
}

void HalVm::ShutdownGuest(const std::string& moId, Ref<Plexo::MoRef>& task)
{
   task = nullptr;
   ShutdownGuest(moId);
}

void HalVm::GetStorage(const std::string&, Ref<Zeb::Vm::StorageInfo>&)
{
   ThrowHostNotReachable();
}

void HalVm::GetSummary(const std::string&, Ref<Zeb::Vm::Summary>&)
{
   ThrowHostNotReachable();
}

void HalVm::GetGuestHeartbeatInfo(const std::string&, Zeb::ManagedEntity::Status&, std::optional<std::string>&,
                                  std::optional<int32_t>&, std::optional<std::string>&, std::optional<bool>&)
{
   ThrowHostNotReachable();
}

void HalVm::GetCachedConfig(const std::string&, Ref<Zeb::Vm::ConfigInfo>&) {}

void HalVm::QueryMemoryOverhead(Zeb::Vm::ConfigInfo*, std::optional<int64_t>& out)
{
   out.reset();
}

HalVmImpl::HalVmImpl(Plexo::PropertyCache* cache, MonitorSink sink) : cache_(cache), sink_(std::move(sink))
{
   if (!cache_) {
      Plexo::CreatePropertyCache(true, cache_);
   }
}

void HalVmImpl::PowerOn(const std::string& moId, Ref<Plexo::MoRef>& task)
{
   task = VmTask(moId, "PowerOnVM_Task", {Ref<Plexo::Any>()});
}

void HalVmImpl::PowerOff(const std::string& moId, Ref<Plexo::MoRef>& task)
{
   task = VmTask(moId, "PowerOffVM_Task", {});
}

void HalVmImpl::Reset(const std::string& moId, Ref<Plexo::MoRef>& task)
{
   task = VmTask(moId, "ResetVM_Task", {});
}

void HalVmImpl::CreateScreenshot(const std::string& moId, Ref<Plexo::MoRef>& task)
{
   task = VmTask(moId, "CreateScreenshot_Task", {});
}

void HalVmImpl::Reconfigure(const std::string& moId, Zeb::Vm::ConfigSpec* configSpec, Ref<Plexo::MoRef>& task)
{
   task = VmTask(moId, "ReconfigVM_Task", {Ref<Plexo::Any>(configSpec)});
}

void HalVmImpl::Terminate(const std::string& moId)
{
   GetVmStub(moId)->Terminate();
}

void HalVmImpl::ShutdownGuest(const std::string& moId)
{
   GetVmStub(moId)->ShutdownGuest();
}

void HalVmImpl::ShutdownGuest(const std::string& moId, Ref<Plexo::MoRef>& task)
{
   task = nullptr;
   GetVmStub(moId)->ShutdownGuest();
}

void HalVmImpl::ReportFailoverCompleted(const std::string& moId)
{
   GetVmStub(moId)->ReportFailoverCompleted();
}

void HalVmImpl::Unregister(const std::string& moId)
{
   GetVmStub(moId)->Unregister();
}

void HalVmImpl::Reload(const std::string& moId)
{
   GetVmStub(moId)->Reload();
}

void HalVmImpl::AnswerQuestion(const std::string& moId, const std::string& questionId, const std::string& choiceKey)
{
   GetVmStub(moId)->Answer(questionId, choiceKey);
}

void HalVmImpl::GetConfig(const std::string& moId, Ref<Plexo::Any>& out)
{
   out = GetVmStub(moId)->GetConfig();
}

void HalVmImpl::GetResourcePool(const std::string& moId, Ref<Plexo::MoRef>& out)
{
   out = GetVmStub(moId)->GetResourcePool();
}

void HalVmImpl::GetRuntime(const std::string& moId, Ref<Zeb::Vm::RuntimeInfo>& out)
{
   out = GetVmStub(moId)->GetRuntime();
}

void HalVmImpl::GetVmConfigSummary(const std::string& moId, Ref<Zeb::Vm::Summary::ConfigSummary>& out)
{
   Ref<Zeb::Vm::Summary> summary = GetVmStub(moId)->GetSummary();
   out = summary ? summary->GetConfig() : nullptr;
}

void HalVmImpl::GetStorage(const std::string& moId, Ref<Zeb::Vm::StorageInfo>& out)
{
   out = GetVmStub(moId)->GetStorage();
}

void HalVmImpl::GetSummary(const std::string& moId, Ref<Zeb::Vm::Summary>& out)
{
   out = GetVmStub(moId)->GetSummary();
}

void HalVmImpl::GetGuestHeartbeatInfo(const std::string& moId, Zeb::ManagedEntity::Status& status,
                                      std::optional<std::string>& appHeartbeatStatus,
                                      std::optional<int32_t>& toolsStatus, std::optional<std::string>& appState,
                                      std::optional<bool>& guestKernelCrashed)
{
   Ref<Zeb::VirtualMachine> stub = GetVmStub(moId);
   status = stub->GetGuestHeartbeatStatus();
   Ref<Zeb::Vm::GuestInfo> guest = stub->GetGuest();
   if (!guest) {
      return;
   }
   appHeartbeatStatus = guest->IsSetAppHeartbeatStatus() ? std::optional<std::string>(guest->GetAppHeartbeatStatus())
                                                         : std::nullopt;
   toolsStatus = guest->IsSetToolsStatus() ? std::optional<int32_t>(static_cast<int32_t>(guest->GetToolsStatus()))
                                           : std::nullopt;
   appState = guest->IsSetAppState() ? std::optional<std::string>(guest->GetAppState()) : std::nullopt;
   guestKernelCrashed = guest->IsSetGuestKernelCrashed() ? std::optional<bool>(guest->GetGuestKernelCrashed())
                                                         : std::nullopt;
}

void HalVmImpl::GetCachedConfig(const std::string& moId, Ref<Zeb::Vm::ConfigInfo>& out)
{
   Ref<Plexo::Any> value;
   cache_->GetProperty(moId, "config", value);
   if (value) {
      out = Plexo::NarrowToType<Zeb::Vm::ConfigInfo>(value.Get());
   }
}

void HalVmImpl::QueryMemoryOverhead(Zeb::Vm::ConfigInfo* config, std::optional<int64_t>& out)
{
   out.reset();
   Ref<Zeb::Host::Capability> capability;
   HalHost::GetInstance().GetCapability(capability);
   if (!capability) {
      HalLog(LOG_ERROR, "Unable to get host capability");
      return;
   }
   if (config == nullptr || !capability->GetCpuMemoryResourceConfigurationSupported()) {
      return;
   }
   try {
      out = HalHost::GetInstance().QueryMemoryOverheadEx(config);
   } catch (const Plexo::MethodFault::Exception& error) {
      HalLog(LOG_ERROR, "Exception %1 occured while invoking queryOverheadEx", error);
   }
}

void HalVmImpl::ProcessUpdates(ObjectUpdates* updates)
{
   LATTIX_ASSERT(updates != nullptr);
   // The cache rewrites the change sets it is given, so it gets copies and
   // the monitor the batch as it came.
   Ref<ObjectUpdates> output(ObjectUpdates::Create());
   for (int32_t i = 0; i < updates->GetLength(); ++i) {
      Ref<PropertyCollector::ObjectUpdate> kept = WithoutPerDatastoreUsage(updates->GetAt(i));
      if (kept) {
         output->Append(kept.Get());
      }
   }
   if (output->GetLength() > 0) {
      cache_->ApplyUpdates(output.Get());
   }
   if (sink_) {
      sink_(updates);
      return;
   }
   Ivex::HalVmMonitor::GetInstance().Notify(Ref<ObjectUpdates>(updates));
}

void HalVmImpl::GetFilterSpec(Ref<PropertyCollector::FilterSpec>& spec)
{
   Ref<PropertyCollector::TraversalSpec> children(PropertyCollector::TraversalSpec::Create());
   children->SetName("children");
   children->SetTypeField(Zeb::Folder::GetStaticType()->GetWsdlName());
   children->SetPath("childEntity");
   children->SetSkip(false);
   children->SetSelectSet(Plexo::DataArray<PropertyCollector::SelectionSpec>::Create());

   Ref<Plexo::DataArray<PropertyCollector::SelectionSpec>> selection(
      Plexo::DataArray<PropertyCollector::SelectionSpec>::Create());
   selection->Append(children.Get());
   Ref<PropertyCollector::ObjectSpec> object(PropertyCollector::ObjectSpec::Create());
   Ref<Plexo::MoRef> folder = OvoInvtHost::ReferenceOf(HalCnx::GetManagers().vmFolder.Get());
   if (!folder) {
      OvoInvtHost::ThrowHostCommunication("No VM folder");
   }
   object->SetObj(folder.Get());
   object->SetSkip(true);
   object->SetSelectSet(selection.Get());

   const std::vector<std::string> paths(std::begin(kVmPaths), std::end(kVmPaths));
   OvoInvtHost::MakeFilterSpec(object.Get(), Zeb::VirtualMachine::GetStaticType(), paths, spec);
}

bool HalVmImpl::WantsPartialUpdates()
{
   return YoxConfig::GetBool(true, "ovo.partialVmUpdates");
}
