#pragma once

#include <string>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "plexo/rpc/client/Stub.h"
#include "plexo/typeSystem/MoRef.h"

namespace Plexo {

struct ManagedObjectDescriptor;

// The base of every client stub: the reference, the adapter and the stub's
// own request context. Generated stubs add the managed type and one
// operation per member of their interface.
class StubImpl : public virtual Stub, public Lattix::ObjectImpl {
public:
   // Fatal when the reference or the adapter is null; the context may be.
   StubImpl(MoRef* moRef, StubAdapter* stubAdapter, RequestContext* requestContext);

   Lattix::Ref<MoRef> GetMoRef() override;
   // A stub has no change listeners.
   void ReleaseChangeListeners() override;

   void Invoke(ManagedMethod* method, const MethodArguments& arguments, Lattix::Ref<Any>& result) override;
   void InvokeAsTask(ManagedMethod* method, const MethodArguments& arguments, Lattix::Ref<Any>& result) override;
   void InvokeAsync(ManagedMethod* method, const MethodArguments& arguments, const StubCompletion& completion,
                    Lattix::Ref<Lattix::System::ScheduledItem>& item) override;
   void InvokeAsyncAsTask(ManagedMethod* method, const MethodArguments& arguments, const StubCompletion& completion,
                          Lattix::Ref<Lattix::System::ScheduledItem>& item) override;
   StubAdapter* GetStubAdapter() override;
   Lattix::Ref<RequestContext> GetStubContext() override;
   void SetStubContext(RequestContext* context) override;

protected:
   ~StubImpl() override;

   // The managed type of the reference (a type without an interface class
   // may be reached through the stub of its nearest typed base).
   ManagedObjectType* GetReferenceType() const { return moRef_->GetManagedType(); }

private:
   // The thread's context merged over the stub's, or whichever one exists;
   // null when neither does.
   Lattix::Ref<RequestContext> GetEffectiveContext();

   const Lattix::Ref<MoRef> moRef_;
   const Lattix::Ref<StubAdapter> stubAdapter_;
   Lattix::Ref<RequestContext> context_;
};

// The stub factory of managed types without an interface class (nor one
// above them): a stub called by method descriptor through Invoke and its
// siblings, answering the reference's type.
Lattix::Object* CreateGenericStub(MoRef* moRef, StubAdapter* stubAdapter, RequestContext* context,
                                  const ManagedObjectDescriptor* descriptor);

} // namespace Plexo
