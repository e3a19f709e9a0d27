#pragma once

#include <cstdint>
#include <string>

#include "agent/execution/CommandAction.h"
#include "lattix/main/Ref.h"
#include "plexo/typeSystem/Array.h"

namespace Plexo {
class MethodFault;
} // namespace Plexo

namespace Zeb {
class TaskInfo;
} // namespace Zeb

namespace Ivex {
namespace Execution {

// Starts a fault-tolerance primary's secondary on the target host through
// the local host agent, trying the target's addresses in order while the
// connection fails.
class StartSecondaryAction : public CommandAction {
public:
   // port: the target host agent's, at least 1; secondaryHost not empty.
   StartSecondaryAction(const std::string& vmId, const std::string& opId, const std::string& secondaryHost,
                        int32_t port);

   void Start() override;
   bool IsDone() override { return successful; }
   void Describe(std::string& text) override;
   bool ShouldRetry(const RetryPolicy& policy, int32_t& delaySeconds) override;

   std::atomic<bool> successful{false};
   std::string secondaryCfgPath;
   std::string secondaryHost;
   std::string secondaryHostThumbprint;
   int32_t secondaryHostPort;
   Lattix::Ref<Plexo::Array<std::string>> secondaryHostAddresses;
   int32_t nextAddressIndex = 0;

protected:
   ~StartSecondaryAction() override = default;

private:
   void StartSecondaryAndTrack();
   void HandleStartFailure(const Lattix::Ref<Plexo::MethodFault>& fault);
   void HandleStartSuccess(Zeb::TaskInfo* info);

   // Set while a host task of the latest address is being followed, so an
   // error continuation that tried the next address keeps the operation open.
   bool trackingStarted = false;
};

} // namespace Execution
} // namespace Ivex
