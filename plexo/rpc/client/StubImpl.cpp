#include "plexo/rpc/client/StubImpl.h"

#include "lattix/main/Panic.h"
#include "plexo/rpc/RequestContext.h"
#include "plexo/rpc/client/StubCall.h"

namespace Plexo {

namespace {

// The stub of a managed type without an interface class: called by method
// descriptor, its answers checked as a generated operation checks them.
class GenericStub final : public StubImpl {
public:
   using StubImpl::StubImpl;

   ManagedObjectType* GetManagedType() override { return GetReferenceType(); }

   void Invoke(ManagedMethod* method, const MethodArguments& arguments, Lattix::Ref<Any>& result) override
   {
      StubImpl::Invoke(method, arguments, result);
      StubCall::ConvertResult(method, false, result);
   }

   void InvokeAsTask(ManagedMethod* method, const MethodArguments& arguments, Lattix::Ref<Any>& result) override
   {
      StubImpl::InvokeAsTask(method, arguments, result);
      StubCall::ConvertResult(method, true, result);
   }

private:
   ~GenericStub() override = default;
};

} // namespace

void Stub::InvokeVoidMethod(Stub* stub, ManagedMethod* method, const MethodArguments& arguments)
{
   Lattix::Ref<Any> result;
   stub->InvokeAsTask(method, arguments, result);
   // A method without a result got one: the adapter let a broken answer through.
   LATTIX_ASSERT(result.IsNull());
}

StubImpl::StubImpl(MoRef* moRef, StubAdapter* stubAdapter, RequestContext* requestContext)
   : moRef_(moRef), stubAdapter_(stubAdapter), context_(requestContext)
{
   LATTIX_ASSERT(moRef != nullptr);
   LATTIX_ASSERT(stubAdapter != nullptr);
}

StubImpl::~StubImpl() = default;

Lattix::Ref<MoRef> StubImpl::GetMoRef()
{
   return moRef_;
}

void StubImpl::ReleaseChangeListeners()
{
}

Lattix::Ref<RequestContext> StubImpl::GetEffectiveContext()
{
   Lattix::Ref<RequestContext> threadContext = GetRequestContext();
   Lattix::Ref<RequestContext> stubContext = context_;
   if (threadContext.IsNull()) {
      return stubContext;
   }
   if (stubContext.IsNull()) {
      return threadContext;
   }
   Lattix::Ref<RequestContext> merged;
   threadContext->Merge(stubContext.Get(), merged);
   return merged;
}

void StubImpl::Invoke(ManagedMethod* method, const MethodArguments& arguments, Lattix::Ref<Any>& result)
{
   Lattix::Ref<RequestContext> context = GetEffectiveContext();
   stubAdapter_->Invoke(moRef_.Get(), method, arguments, context.Get(), result);
}

void StubImpl::InvokeAsTask(ManagedMethod* method, const MethodArguments& arguments, Lattix::Ref<Any>& result)
{
   Lattix::Ref<RequestContext> context = GetEffectiveContext();
   stubAdapter_->InvokeAsTask(moRef_.Get(), method, arguments, context.Get(), result);
}

void StubImpl::InvokeAsync(ManagedMethod* method, const MethodArguments& arguments, const StubCompletion& completion,
                           Lattix::Ref<Lattix::System::ScheduledItem>& item)
{
   Lattix::Ref<RequestContext> context = GetEffectiveContext();
   stubAdapter_->InvokeAsync(moRef_.Get(), method, arguments, context.Get(), completion, item);
}

void StubImpl::InvokeAsyncAsTask(ManagedMethod* method, const MethodArguments& arguments,
                                 const StubCompletion& completion, Lattix::Ref<Lattix::System::ScheduledItem>& item)
{
   Lattix::Ref<RequestContext> context = GetEffectiveContext();
   stubAdapter_->InvokeAsyncAsTask(moRef_.Get(), method, arguments, context.Get(), completion, item);
}

StubAdapter* StubImpl::GetStubAdapter()
{
   return stubAdapter_.Get();
}

Lattix::Ref<RequestContext> StubImpl::GetStubContext()
{
   return context_;
}

void StubImpl::SetStubContext(RequestContext* context)
{
   context_ = context;
}

Lattix::Object* CreateGenericStub(MoRef* moRef, StubAdapter* stubAdapter, RequestContext* context,
                                  const ManagedObjectDescriptor*)
{
   return new GenericStub(moRef, stubAdapter, context);
}

} // namespace Plexo
