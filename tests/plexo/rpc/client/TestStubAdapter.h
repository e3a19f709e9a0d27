#pragma once

#include "lattix/main/Object.h"
#include "plexo/rpc/client/StubAdapterWithServerGuid.h"

namespace PlexoTest {

// An adapter that carries no calls: the server-GUID base and the base's Reset.
class TestStubAdapter : public Plexo::StubAdapterWithServerGuid, public Lattix::ObjectImpl {
public:
   void Invoke(Plexo::MoRef*, Plexo::ManagedMethod*, const Plexo::MethodArguments&, Plexo::RequestContext*,
               Lattix::Ref<Plexo::Any>&) override
   {
   }
   void InvokeAsTask(Plexo::MoRef*, Plexo::ManagedMethod*, const Plexo::MethodArguments&, Plexo::RequestContext*,
                     Lattix::Ref<Plexo::Any>&) override
   {
   }
   void InvokeAsync(Plexo::MoRef*, Plexo::ManagedMethod*, const Plexo::MethodArguments&, Plexo::RequestContext*,
                    const Plexo::StubCompletion&, Lattix::Ref<Lattix::System::ScheduledItem>&) override
   {
   }
   void InvokeAsyncAsTask(Plexo::MoRef*, Plexo::ManagedMethod*, const Plexo::MethodArguments&,
                          Plexo::RequestContext*, const Plexo::StubCompletion&,
                          Lattix::Ref<Lattix::System::ScheduledItem>&) override
   {
   }
   void GetBindingInfo(const std::type_info&, Lattix::Ref<Lattix::System::BindingInfo>&,
                       Lattix::Ref<Lattix::System::BindingInfo>&) override
   {
   }
};

} // namespace PlexoTest
