#pragma once

#include <string>
#include <typeinfo>

#include "lattix/main/Logger.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "plexo/rpc/client/StubAdapterWithServerGuid.h"

// The host-agent connection's adapter: forwards every call to the wrapped
// adapter; a host fault passes unchanged, any other error becomes
// Plexo::Fault::HostCommunication. Both are logged at error level.
class OvoClientAdapter : public Plexo::StubAdapterWithServerGuid, public Lattix::ObjectImpl {
public:
   // Keeps the wrapped adapter's GUID; both must be non-null.
   OvoClientAdapter(Plexo::StubAdapter* wrapped, Lattix::Service::Logger* logger);

   void Invoke(Plexo::MoRef* moRef, Plexo::ManagedMethod* method, const Plexo::MethodArguments& arguments,
               Plexo::RequestContext* context, Lattix::Ref<Plexo::Any>& result) override;
   void InvokeAsTask(Plexo::MoRef* moRef, Plexo::ManagedMethod* method, const Plexo::MethodArguments& arguments,
                     Plexo::RequestContext* context, Lattix::Ref<Plexo::Any>& result) override;
   void InvokeAsync(Plexo::MoRef* moRef, Plexo::ManagedMethod* method, const Plexo::MethodArguments& arguments,
                    Plexo::RequestContext* context, const Plexo::StubCompletion& completion,
                    Lattix::Ref<Lattix::System::ScheduledItem>& item) override;
   void InvokeAsyncAsTask(Plexo::MoRef* moRef, Plexo::ManagedMethod* method, const Plexo::MethodArguments& arguments,
                          Plexo::RequestContext* context, const Plexo::StubCompletion& completion,
                          Lattix::Ref<Lattix::System::ScheduledItem>& item) override;
   void Reset(const Lattix::Exception* reason) override;
   void Reset() override;
   void GetBindingInfo(const std::type_info& kind, Lattix::Ref<Lattix::System::BindingInfo>& local,
                       Lattix::Ref<Lattix::System::BindingInfo>& remote) override;
   // The wrapped adapter's GUID; marks the GUID used.
   std::string GetServerGuid() override;

   Plexo::StubAdapter* GetWrapped() const { return wrapped_.Get(); }

protected:
   ~OvoClientAdapter() override = default;

private:
   Plexo::StubAdapter* Wrapped() const;
   // Logs the failure; a new exception to raise in its place, or null to pass it on.
   Lattix::Exception* Convert(Plexo::MoRef* moRef, Plexo::ManagedMethod* method,
                              const Lattix::Exception& failure) const;
   Plexo::StubCompletion WrapCompletion(Plexo::MoRef* moRef, Plexo::ManagedMethod* method,
                                        const Plexo::StubCompletion& completion);

   const Lattix::Ref<Plexo::StubAdapter> wrapped_;
   const Lattix::Ref<Lattix::Service::Logger> logger_;
   const std::string serverGuid_;
};
