#include "agent/inventory/hal/OvoClientAdapter.h"

#include <memory>

#include "lattix/main/Exception.h"
#include "lattix/main/Panic.h"
#include "plexo/schema/PlexoCoreSchema/pandl.fault.h"
#include "plexo/typeSystem/MethodFault.h"
#include "plexo/typeSystem/MoRef.h"

namespace {

using Lattix::Service::LOG_ERROR;
using Lattix::Service::Logger;

std::string NameOf(Plexo::ManagedMethod* method)
{
   return method != nullptr ? method->GetName() : std::string("(none)");
}

std::string TextOf(Plexo::MoRef* moRef)
{
   return moRef != nullptr ? moRef->ToString() : std::string("(none)");
}

} // namespace

OvoClientAdapter::OvoClientAdapter(Plexo::StubAdapter* wrapped, Lattix::Service::Logger* logger)
   : wrapped_(wrapped), logger_(logger), serverGuid_(wrapped != nullptr ? wrapped->GetServerGuid() : std::string())
{
   LATTIX_ASSERT(wrapped != nullptr);
   LATTIX_ASSERT(logger != nullptr);
}

Plexo::StubAdapter* OvoClientAdapter::Wrapped() const
{
   LATTIX_ASSERT(!wrapped_.IsNull());
   return wrapped_.Get();
}

Lattix::Exception* OvoClientAdapter::Convert(Plexo::MoRef* moRef, Plexo::ManagedMethod* method,
                                             const Lattix::Exception& failure) const
{
   if (dynamic_cast<const Plexo::MethodFault::Exception*>(&failure) != nullptr) {
      Logger::Log(logger_.Get(), LOG_ERROR, "Got error invoking %1 on %2: %3", NameOf(method), TextOf(moRef),
                  failure);
      return nullptr;
   }
   Logger::Log(logger_.Get(), LOG_ERROR, "Got error invoking %1 on %2: %3. Converting to HostCommunication fault",
               NameOf(method), TextOf(moRef), failure);
   Lattix::Ref<Plexo::Fault::HostCommunication> fault(Plexo::Fault::HostCommunication::Create());
   fault->SetMessage(failure.what());
   return new Plexo::Fault::HostCommunication::Exception(fault.Get());
}

void OvoClientAdapter::Invoke(Plexo::MoRef* moRef, Plexo::ManagedMethod* method,
                              const Plexo::MethodArguments& arguments, Plexo::RequestContext* context,
                              Lattix::Ref<Plexo::Any>& result)
{
   try {
      Wrapped()->Invoke(moRef, method, arguments, context, result);
   } catch (const Lattix::Exception& failure) {
      std::unique_ptr<Lattix::Exception> replacement(Convert(moRef, method, failure));
      if (!replacement) {
         throw;
      }
      replacement->Throw();
   }
}

void OvoClientAdapter::InvokeAsTask(Plexo::MoRef* moRef, Plexo::ManagedMethod* method,
                                    const Plexo::MethodArguments& arguments, Plexo::RequestContext* context,
                                    Lattix::Ref<Plexo::Any>& result)
{
   try {
      Wrapped()->InvokeAsTask(moRef, method, arguments, context, result);
   } catch (const Lattix::Exception& failure) {
      std::unique_ptr<Lattix::Exception> replacement(Convert(moRef, method, failure));
      if (!replacement) {
         throw;
      }
      replacement->Throw();
   }
}

Plexo::StubCompletion OvoClientAdapter::WrapCompletion(Plexo::MoRef* moRef, Plexo::ManagedMethod* method,
                                                       const Plexo::StubCompletion& completion)
{
   Lattix::Ref<OvoClientAdapter> self(this);
   Lattix::Ref<Plexo::MoRef> target(moRef);
   return [self, target, method, completion](Lattix::System::ScheduledItem* item, const Lattix::Exception* failure,
                                             Plexo::Any* result) {
      if (failure == nullptr) {
         completion(item, nullptr, result);
         return;
      }
      std::unique_ptr<Lattix::Exception> replacement(self->Convert(target.Get(), method, *failure));
      completion(item, replacement ? replacement.get() : failure, nullptr);
   };
}

void OvoClientAdapter::InvokeAsync(Plexo::MoRef* moRef, Plexo::ManagedMethod* method,
                                   const Plexo::MethodArguments& arguments, Plexo::RequestContext* context,
                                   const Plexo::StubCompletion& completion,
                                   Lattix::Ref<Lattix::System::ScheduledItem>& item)
{
   Wrapped()->InvokeAsync(moRef, method, arguments, context, WrapCompletion(moRef, method, completion), item);
}

void OvoClientAdapter::InvokeAsyncAsTask(Plexo::MoRef* moRef, Plexo::ManagedMethod* method,
                                         const Plexo::MethodArguments& arguments, Plexo::RequestContext* context,
                                         const Plexo::StubCompletion& completion,
                                         Lattix::Ref<Lattix::System::ScheduledItem>& item)
{
   Wrapped()->InvokeAsyncAsTask(moRef, method, arguments, context, WrapCompletion(moRef, method, completion), item);
}

void OvoClientAdapter::Reset(const Lattix::Exception* reason)
{
   Wrapped()->Reset(reason);
}

void OvoClientAdapter::Reset()
{
   Wrapped()->Reset();
}

void OvoClientAdapter::GetBindingInfo(const std::type_info& kind, Lattix::Ref<Lattix::System::BindingInfo>& local,
                                      Lattix::Ref<Lattix::System::BindingInfo>& remote)
{
   Wrapped()->GetBindingInfo(kind, local, remote);
}

std::string OvoClientAdapter::GetServerGuid()
{
   Plexo::StubAdapterWithServerGuid::GetServerGuid();
   return serverGuid_;
}
