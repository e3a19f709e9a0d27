#pragma once

#include <string>

#include "lattix/main/Ref.h"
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

};
