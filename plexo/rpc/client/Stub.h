#pragma once

#include "lattix/main/Ref.h"
#include "plexo/rpc/client/StubAdapter.h"
#include "plexo/typeSystem/ManagedObject.h"

namespace Plexo {

// A client-side proxy of one managed object on a server: every call goes to
// the stub adapter with the calling thread's request context merged over the
// stub's own.
class Stub : public virtual ManagedObject {
public:
   // The blocking form of a task method (the adapter drops "_Task").
   virtual void Invoke(ManagedMethod* method, const MethodArguments& arguments, Lattix::Ref<Any>& result) = 0;
   // The method under its declared wire name: what generated stubs call.
   virtual void InvokeAsTask(ManagedMethod* method, const MethodArguments& arguments, Lattix::Ref<Any>& result) = 0;
   virtual void InvokeAsync(ManagedMethod* method, const MethodArguments& arguments, const StubCompletion& completion,
                            Lattix::Ref<Lattix::System::ScheduledItem>& item) = 0;
   virtual void InvokeAsyncAsTask(ManagedMethod* method, const MethodArguments& arguments,
                                  const StubCompletion& completion,
                                  Lattix::Ref<Lattix::System::ScheduledItem>& item) = 0;
   // Never null; lives as long as the stub.
   virtual StubAdapter* GetStubAdapter() = 0;
   // The stub's own context, or null.
   virtual Lattix::Ref<RequestContext> GetStubContext() = 0;
   // Takes a reference on context (null clears it) and releases the old one.
   // Not synchronised with calls through the same stub on other threads.
   virtual void SetStubContext(RequestContext* context) = 0;

   // InvokeAsTask of a method without a result: a result is fatal.
   static void InvokeVoidMethod(Stub* stub, ManagedMethod* method, const MethodArguments& arguments);

protected:
   virtual ~Stub() = default;
};

} // namespace Plexo
