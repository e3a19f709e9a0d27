#pragma once

#include <cstdint>
#include <string>

#include "common/YoxLRO.h"

namespace Plexo {
class Activation;
} // namespace Plexo

// A served call run as a long-running operation: the call is the operation's
// activation context, its statistics go under "ActivationStats". The agent's
// class supplies the body, which runs the dispatcher's continuation for the
// call so that it reaches YoxPlexo::AdapterServer::Invoke in the operation.
class YoxActivationLRO : public YoxLRO {
public:
   // "<declaring type>::<method>", as the call's statistics name it.
   const std::string& GetActivationName() const { return activationName_; }
   // The method returns a task: the call answered with the task's reference
   // when it was queued and completes through the task.
   bool IsTaskCall() const { return taskCall_; }

   // The activation name when set, else the operation's name.
   std::string GetName() override;
   // The statistics group of served calls, "ActivationStats".
   std::string GetDescription() override;

protected:
   // A task gets the reason of the session's user (userName).
   YoxActivationLRO(const std::string& changeTag, bool flag, const std::string& name, const std::string& opId,
                    Plexo::Activation* activation, int32_t taskKind, bool childFlag, int32_t queueKind,
                    const std::string& activationName, const std::string& userName);
   ~YoxActivationLRO() override;

   // "ActivationStats", then "Task" for a task-returning call, then "Actv='<name>'".
   void PrepareRun() override;
   void Run() override = 0;

private:
   std::string activationName_;
   bool taskCall_;
};
