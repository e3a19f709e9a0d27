#include "plexo/rpc/Activation.h"

#include <utility>

#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"
#include "lattix/main/StringUtils.h"

namespace Plexo {

namespace {

// Plain thread-local storage: the thread's reference to its current activation.
thread_local Activation* currentActivation = nullptr;

} // namespace

Activation::Activation(MoRef* target, ManagedMethod* method, const MethodArguments& arguments,
                       Lattix::Session* session, RequestContext* requestContext, ActivationResponse* response,
                       Version* version)
   : Activation(target, method, arguments, session, requestContext, response, version, nullptr, 0)
{
}

Activation::Activation(MoRef* target, ManagedMethod* method, const MethodArguments& arguments,
                       Lattix::Session* session, RequestContext* requestContext, ActivationResponse* response,
                       Version* version, std::shared_ptr<const std::string> requestText, int64_t clockTolerance)
   : target_(target),
     method_(method),
     arguments_(arguments),
     session_(session),
     requestContext_(requestContext),
     response_(response),
     version_(version),
     requestText_(std::move(requestText)),
     clockTolerance_(clockTolerance)
{
   LATTIX_ASSERT(method == nullptr || method->GetParameters().size() == arguments.size());
}

std::string Activation::ToString() const
{
   static const std::string none;
   const std::string& targetId = target_ ? target_->GetId() : none;
   const std::string& methodName = method_ ? method_->GetFullName() : none;
   return Lattix::FormatToString("<%1, %2, %3>", session_, targetId, methodName);
}

Lattix::Object* Activation::GetFurtherObject(int32_t index) const
{
   LATTIX_ASSERT(index == 0 || index == 1);
   return furtherObjects_[index].Get();
}

void Activation::SetFurtherObject(int32_t index, Lattix::Object* object)
{
   LATTIX_ASSERT(index == 0 || index == 1);
   furtherObjects_[index] = object;
}

Activation* GetCurrentSession()
{
   return currentActivation;
}

void SetCurrentSession(Activation* activation)
{
   Activation* previous = currentActivation;
   if (previous == activation) {
      return;
   }
   if (activation != nullptr) {
      activation->IncRef();
   }
   currentActivation = activation;
   if (previous != nullptr) {
      previous->DecRef();
   }
}

CurrentSessionScope::CurrentSessionScope(Activation* activation)
{
   SetCurrentSession(activation);
}

CurrentSessionScope::~CurrentSessionScope()
{
   SetCurrentSession(nullptr);
}

std::string GetSessionLogKey(Lattix::Session* session)
{
   LATTIX_ASSERT(session != nullptr);
   return "session[" + Lattix::GetSessionLogId(session->GetKey()) + "]" + Lattix::GenerateUuid();
}

} // namespace Plexo
