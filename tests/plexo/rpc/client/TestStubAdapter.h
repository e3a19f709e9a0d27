#pragma once

#include "lattix/main/Object.h"
#include "plexo/rpc/client/StubAdapterWithServerGuid.h"
#include "tests/plexo/typeSystem/TypeOpsTestTypes.h"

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

// Starts the type system and initialises the application with the fake
// server GUID switch on (once per process: call it inside a death test).
inline void StartWithFakeServerGuids()
{
   TypeOpsTest::SetAppInitialised(false);
   TypeOpsTest::EnsureTypeSystem();
   TypeOpsTest::SetAppConfig(
      "<ConfigRoot><plexo><MoRef><useFakeServerGuid>true</useFakeServerGuid></MoRef></plexo></ConfigRoot>");
   TypeOpsTest::FinishAppInitialisation();
}

} // namespace PlexoTest
