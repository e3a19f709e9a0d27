#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/execution/CommandAction.h"
#include "lattix/main/Ref.h"
#include "plexo/typeSystem/DataArray.h"

namespace Plexo {
class MethodFault;
class MoRef;
} // namespace Plexo

namespace Zeb {
class TaskInfo;
namespace Event {
class VmFailoverFailed;
} // namespace Event
namespace Option {
class OptionValue;
} // namespace Option
namespace Vm {
class ConfigInfo;
namespace Device {
class VirtualDevice;
class VirtualNVDIMMController;
} // namespace Device
} // namespace Vm
} // namespace Zeb

class OvoTaskInfoListener;
class YoxLRO;

namespace Ivex {
namespace Execution {

// Restarts one protected VM on this host: registers it (or reuses its
// registration), checks a clean power-off was the agent's, reconfigures it,
// loads its switch ports and powers it on. Unregisters what it registered
// itself when it fails.
class FailoverAction : public CommandAction {
public:
   enum State : int32_t {
      STATE_INIT = 0,
      STATE_REGISTERING = 1,
      STATE_CHECKING_POWER_OFF = 2,
      STATE_RECONFIGURING = 3,
      STATE_POWERING_ON = 4,
      STATE_DONE = 5,
      STATE_UNREGISTERING = 6,
   };
   using OptionArray = Plexo::DataArray<Zeb::Option::OptionValue>;
   using DeviceList = std::vector<Lattix::Ref<Zeb::Vm::Device::VirtualDevice>>;

   // The registration wait: a look every 5 s, given up once 60 s had passed
   // before the last pause; the injected wait of test mode 1.
   static constexpr int64_t kRegisterPollMicros = 5000000;
   static constexpr int64_t kRegisterLimitSeconds = 60;
   static constexpr int64_t kInjectedWaitMicros = 120000000;

   FailoverAction(const std::string& vmId, const std::string& opId, bool isVmPMemFailoverEnabled,
                  double cpuSharePerRsc, double memSharePerRsc);

   void Start() override;
   bool IsDone() override { return state == STATE_DONE; }
   void Describe(std::string& text) override;
   bool ShouldRetry(const RetryPolicy& policy, int32_t& delaySeconds) override;
   // On "OvoExecUnregisterVmQ", for a failed action in state 6.
   void UnregisterAfterFailure();

   // The state's text ("init", "registering", ...).
   static const char* StateText(int32_t state);

   std::atomic<int32_t> state{STATE_INIT};
   double cpuSharePerRsc;
   double memSharePerRsc;
   bool registeredByAction = false;
   bool isVmPMemFailoverEnabled;

protected:
   ~FailoverAction() override;

private:
   // Following each host task through the calling thread's operation.
   void RequestTracking(const std::shared_ptr<OvoTaskInfoListener>& listener, const Lattix::Ref<Plexo::MoRef>& task);
   // Runs one continuation of the operation; true (the operation finishes)
   // unless the step handed the operation another wait.
   bool RunStep(const std::function<void()>& step);
   // State 2: the operation waits for the cluster manager's answer.
   void CheckForPowerOffFile(const std::string& recordId);
   // info null: no registration task (found registered, or AlreadyExists).
   void RegisterCompletionCallback(Zeb::TaskInfo* info);
   static void PowerOffFileCheckCompletion(const Lattix::Ref<FailoverAction>& action, const Lattix::Ref<YoxLRO>& lro,
                                           const std::string& vmId, int32_t status);
   bool WaitForRegisteredVm(bool waitForConnection);
   bool ReloadVm();
   void ReconfigureCompletionCallback(Zeb::TaskInfo* info);
   void PowerOnCompletionCallback();
   void MarkDone();
   // The one failure path.
   void HandleFault(const Lattix::Ref<Plexo::MethodFault>& fault);
   Lattix::Ref<Zeb::Event::VmFailoverFailed> CreateFailoverFailedEvent(const std::string& vmId,
                                                                       const Lattix::Ref<Plexo::MethodFault>& fault);

   // Reconfiguration and switch ports.
   void ReconfigureVm();
   void FindNvdimmDevices(const Lattix::Ref<Zeb::Vm::ConfigInfo>& config, DeviceList& devices,
                          Lattix::Ref<Zeb::Vm::Device::VirtualNVDIMMController>& controller);
   Lattix::Ref<OptionArray> FindNodeAffinityOptions(const Lattix::Ref<OptionArray>& options,
                                                   const std::vector<std::string>& keys);
   bool CheckDvPortCapacity();
   // Throws on failure.
   void LoadAllDVPorts();

   // The fault an error carries, or a SystemError with its text.
   static Lattix::Ref<Plexo::MethodFault> FaultOf(const std::exception& error);
   static Lattix::Ref<Plexo::MethodFault> NewSystemError(const std::string& reason);
   static std::string ErrorText(const std::exception& error);

   // Set by a step that left the operation waiting for a continuation.
   bool awaitingContinuation = false;
};

} // namespace Execution
} // namespace Ivex
