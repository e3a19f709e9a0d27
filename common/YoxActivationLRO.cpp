#include "common/YoxActivationLRO.h"

#include "lattix/main/Panic.h"
#include "lattix/main/Ref.h"
#include "lattix/perfCounter/LwStatsBuilder.h"
#include "plexo/rpc/Activation.h"
#include "plexo/schema/Pandl/zeb.h"
#include "profiling/YoxProfiler.h"

YoxActivationLRO::YoxActivationLRO(const std::string& changeTag, bool flag, const std::string& name,
                                   const std::string& opId, Plexo::Activation* activation, int32_t taskKind,
                                   bool childFlag, int32_t queueKind, const std::string& activationName,
                                   const std::string& userName)
   : YoxLRO(changeTag, flag, name, opId, activation, taskKind, childFlag, queueKind),
     activationName_(activationName),
     taskCall_(activation->GetMethod() != nullptr && activation->GetMethod()->IsTask())
{
   secondaryName_ = activationName_;
   if (GetTask() != nullptr) {
      Lattix::Ref<Zeb::TaskReasonUser> reason(Zeb::TaskReasonUser::Create());
      reason->SetUserName(userName);
      SetReason(reason.Get());
   }
}

YoxActivationLRO::~YoxActivationLRO() = default;

std::string YoxActivationLRO::GetName()
{
   return activationName_.empty() ? YoxLRO::GetName() : activationName_;
}

std::string YoxActivationLRO::GetDescription()
{
   return kActivationStats;
}

void YoxActivationLRO::PrepareRun()
{
   // Left pushed for the body: the finish step resets the builder.
   Lattix::PerfCounter::LwStatsBuilder& builder = GetStatsBuilder();
   builder.PushName(kActivationStats);
   if (taskCall_) {
      builder.PushName("Task");
   }
   builder.PushName("Actv", activationName_);
}
