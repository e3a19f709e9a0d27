#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/inventory/hal/OvoHalPropertyListener.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "plexo/propertyCollector/PropertyCache.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/schema/Pandl/zeb.vm.h"

namespace Plexo {
class Any;
class MoRef;
} // namespace Plexo
namespace Zeb {
namespace Vm {
class ConfigSpec;
class RuntimeInfo;
} // namespace Vm
} // namespace Zeb

namespace OvoInvtHost {

// Calls the task method of that wire name on the stub and hands back the
// task the host agent started.
Lattix::Ref<Plexo::MoRef> CallTaskMethod(Lattix::Object* stub, Plexo::Type* type, const std::string& wireName,
                                         const Plexo::MethodArguments& arguments);
// The reference of a connection's object (a stub); null for none.
Lattix::Ref<Plexo::MoRef> ReferenceOf(Lattix::Object* stub);
// A filter spec of one object spec and one property spec of the managed type
// with those paths, in order.
void MakeFilterSpec(Plexo::Core::PropertyCollector::ObjectSpec* object, Plexo::Type* type,
                    const std::vector<std::string>& paths,
                    Lattix::Ref<Plexo::Core::PropertyCollector::FilterSpec>& spec);

} // namespace OvoInvtHost

// The layer's VM object: each operation takes the VM's managed-object id on
// the local host and makes one call on it. Without a host-agent connection
// it throws Plexo::Fault::HostNotReachable, when the VM's stub cannot be made
// Plexo::Fault::HostCommunication; a fault of the host agent is thrown as its
// exception.
class HalVm {
public:
   virtual ~HalVm() = default;

   // The installed VM object; without a host agent every call fails.
   static HalVm& GetInstance();
   // Null restores the default. The object must outlive every use of it.
   static void SetInstance(HalVm* vm);

   // The task calls return the host agent's task at once.
   virtual void PowerOn(const std::string& moId, Lattix::Ref<Plexo::MoRef>& task) = 0;
   virtual void PowerOff(const std::string& moId, Lattix::Ref<Plexo::MoRef>& task) = 0;
   virtual void Reset(const std::string& moId, Lattix::Ref<Plexo::MoRef>& task) = 0;
   // The task's result is the screenshot file's path.
   virtual void CreateScreenshot(const std::string& moId, Lattix::Ref<Plexo::MoRef>& task) = 0;
   virtual void Reconfigure(const std::string& moId, Zeb::Vm::ConfigSpec* configSpec,
                            Lattix::Ref<Plexo::MoRef>& task) = 0;
   // Return when the host agent has answered; no task.
   virtual void Terminate(const std::string& moId) = 0;
   virtual void ShutdownGuest(const std::string& moId) = 0;
   virtual void ReportFailoverCompleted(const std::string& moId) = 0;
   virtual void Unregister(const std::string& moId) = 0;
   virtual void Reload(const std::string& moId) = 0;
   virtual void AnswerQuestion(const std::string& moId, const std::string& questionId,
                               const std::string& choiceKey) = 0;
   // The VM's property "config" as the host agent returned it, null for none.
   virtual void GetConfig(const std::string& moId, Lattix::Ref<Plexo::Any>& out) = 0;
   virtual void GetResourcePool(const std::string& moId, Lattix::Ref<Plexo::MoRef>& out) = 0;
   virtual void GetRuntime(const std::string& moId, Lattix::Ref<Zeb::Vm::RuntimeInfo>& out) = 0;
   // The VM's configuration summary ("summary.config"), null for none; its
   // VM path name begins with "[]" when the VM's datastore does not resolve.
   // A VM object without the call fails as without a host agent.
   virtual void GetVmConfigSummary(const std::string& moId, Lattix::Ref<Zeb::Vm::Summary::ConfigSummary>& out);

   // "ShutdownGuest": the task is null before the call, the call makes none.
   virtual void ShutdownGuest(const std::string& moId, Lattix::Ref<Plexo::MoRef>& task);
   virtual void GetStorage(const std::string& moId, Lattix::Ref<Zeb::Vm::StorageInfo>& out);
   virtual void GetSummary(const std::string& moId, Lattix::Ref<Zeb::Vm::Summary>& out);
   // "guestHeartbeatStatus" into status; then from "guest", when there is
   // one, its four fields with their set state; else they stay as given.
   virtual void GetGuestHeartbeatInfo(const std::string& moId, Zeb::ManagedEntity::Status& status,
                                      std::optional<std::string>& appHeartbeatStatus,
                                      std::optional<int32_t>& toolsStatus, std::optional<std::string>& appState,
                                      std::optional<bool>& guestKernelCrashed);
   // The configuration the VM filter last brought; out unchanged without one.
   virtual void GetCachedConfig(const std::string& moId, Lattix::Ref<Zeb::Vm::ConfigInfo>& out);
   // The host's overhead estimate for the configuration; unset, after an
   // error log, when the host cannot answer. Never throws a fault.
   virtual void QueryMemoryOverhead(Zeb::Vm::ConfigInfo* config, std::optional<int64_t>& out);

   // The VM's stub on the current connection; a new one on every call.
   static Lattix::Ref<Zeb::VirtualMachine> GetVmStub(const std::string& moId);
   // The process's VM listener, made once.
   static OvoHalPropertyListener* GetListener();
};

// The layer's VM object on the host-agent connection: the operations and the
// listener of the VM filter, whose updates it keeps in its property cache.
class HalVmImpl : public HalVm, public Lattix::ObjectImpl, public OvoHalPropertyListener {
public:
   // Gets every update batch as it arrived.
   using MonitorSink = std::function<void(ObjectUpdates* updates)>;

   // Without a cache a new one is made. The sink stands where the VM
   // monitor's hand-over goes once the monitor takes batches.
   explicit HalVmImpl(Plexo::PropertyCache* cache = nullptr, MonitorSink sink = MonitorSink());

   void PowerOn(const std::string& moId, Lattix::Ref<Plexo::MoRef>& task) override;
   void PowerOff(const std::string& moId, Lattix::Ref<Plexo::MoRef>& task) override;
   void Reset(const std::string& moId, Lattix::Ref<Plexo::MoRef>& task) override;
   void CreateScreenshot(const std::string& moId, Lattix::Ref<Plexo::MoRef>& task) override;
   void Reconfigure(const std::string& moId, Zeb::Vm::ConfigSpec* configSpec,
                    Lattix::Ref<Plexo::MoRef>& task) override;
   void Terminate(const std::string& moId) override;
   void ShutdownGuest(const std::string& moId) override;
   void ShutdownGuest(const std::string& moId, Lattix::Ref<Plexo::MoRef>& task) override;
   void ReportFailoverCompleted(const std::string& moId) override;
   void Unregister(const std::string& moId) override;
   void Reload(const std::string& moId) override;
   void AnswerQuestion(const std::string& moId, const std::string& questionId,
                       const std::string& choiceKey) override;
   void GetConfig(const std::string& moId, Lattix::Ref<Plexo::Any>& out) override;
   void GetResourcePool(const std::string& moId, Lattix::Ref<Plexo::MoRef>& out) override;
   void GetRuntime(const std::string& moId, Lattix::Ref<Zeb::Vm::RuntimeInfo>& out) override;
   void GetVmConfigSummary(const std::string& moId, Lattix::Ref<Zeb::Vm::Summary::ConfigSummary>& out) override;
   void GetStorage(const std::string& moId, Lattix::Ref<Zeb::Vm::StorageInfo>& out) override;
   void GetSummary(const std::string& moId, Lattix::Ref<Zeb::Vm::Summary>& out) override;
   void GetGuestHeartbeatInfo(const std::string& moId, Zeb::ManagedEntity::Status& status,
                              std::optional<std::string>& appHeartbeatStatus, std::optional<int32_t>& toolsStatus,
                              std::optional<std::string>& appState, std::optional<bool>& guestKernelCrashed) override;
   void GetCachedConfig(const std::string& moId, Lattix::Ref<Zeb::Vm::ConfigInfo>& out) override;
   void QueryMemoryOverhead(Zeb::Vm::ConfigInfo* config, std::optional<int64_t>& out) override;

   void ProcessUpdates(ObjectUpdates* updates) override;
   void GetFilterSpec(Lattix::Ref<Plexo::Core::PropertyCollector::FilterSpec>& spec) override;
   bool WantsPartialUpdates() override;

protected:
   ~HalVmImpl() override = default;

private:
   Lattix::Ref<Plexo::PropertyCache> cache_;
   MonitorSink sink_;
};
