#pragma once

#include <functional>
#include <string>
#include <typeinfo>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "plexo/typeSystem/types/ManagedMethod.h"

namespace Lattix {
class Exception;
namespace System {
class BindingInfo;
class ScheduledItem;
} // namespace System
} // namespace Lattix

namespace Plexo {

class Any;
class MoRef;
// The per-call bag of named values (plexo/rpc); adapters receive it as given.
class RequestContext;

// How an asynchronous call ends: called once with the call's handle, the
// failure (null on success) and the result (null when there is none).
using StubCompletion =
   std::function<void(Lattix::System::ScheduledItem* item, const Lattix::Exception* failure, Any* result)>;

// Carries the method calls of client stubs to the server of their references.
// The context may be null; the result slot's previous content is replaced.
class StubAdapter : public virtual Lattix::Object {
public:
   // The blocking form of a task method (its wire name without "_Task").
   virtual void Invoke(MoRef* moRef, ManagedMethod* method, const MethodArguments& arguments,
                       RequestContext* context, Lattix::Ref<Any>& result) = 0;
   // The method under its declared wire name.
   virtual void InvokeAsTask(MoRef* moRef, ManagedMethod* method, const MethodArguments& arguments,
                             RequestContext* context, Lattix::Ref<Any>& result) = 0;
   // The call is under way when these return; item is its handle.
   virtual void InvokeAsync(MoRef* moRef, ManagedMethod* method, const MethodArguments& arguments,
                            RequestContext* context, const StubCompletion& completion,
                            Lattix::Ref<Lattix::System::ScheduledItem>& item) = 0;
   virtual void InvokeAsyncAsTask(MoRef* moRef, ManagedMethod* method, const MethodArguments& arguments,
                                  RequestContext* context, const StubCompletion& completion,
                                  Lattix::Ref<Lattix::System::ScheduledItem>& item) = 0;
   // Shuts the connection down; pending calls fail with the reason, or as
   // cancelled without one. Here: NotSupportedException.
   virtual void Reset(const Lattix::Exception* reason);
   // Reset without a reason.
   virtual void Reset();
   // The binding of the connection's two ends for a kind; nothing when unknown.
   virtual void GetBindingInfo(const std::type_info& kind, Lattix::Ref<Lattix::System::BindingInfo>& local,
                               Lattix::Ref<Lattix::System::BindingInfo>& remote) = 0;
   // The GUID of the server the adapter talks to; empty for none.
   virtual std::string GetServerGuid() = 0;

protected:
   virtual ~StubAdapter() = default;
};

} // namespace Plexo
