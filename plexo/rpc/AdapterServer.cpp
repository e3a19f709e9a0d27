#include "plexo/rpc/AdapterServer.h"

#include <atomic>
#include <exception>
#include <string>
#include <typeinfo>

#include "lattix/main/App.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "plexo/propertyCollector/PropertyProviderMixin.h"
#include "plexo/rpc/CallLogThrottle.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/TypeSystemLogger.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "plexo/typeSystem/versions/Version.h"

namespace Plexo {

namespace {

using Lattix::Service::Logger;

const char PRIVILEGE_ANONYMOUS[] = "System.Anonymous";
const char PRIVILEGE_READ[] = "System.Read";

std::atomic<AdapterServer*> managedObjectResolver{nullptr};

bool Admits(int32_t level)
{
   return LATTIX_LOG_ENABLED(GetTypeSystemLogger(), level);
}

void SendSystemError(Activation* activation, const std::string& reason)
{
   Lattix::Ref<Fault::SystemError> fault(Fault::SystemError::Create());
   fault->SetReason(reason);
   activation->GetResponse()->SetFault(fault.Get());
}

} // namespace

AdapterServer::AdapterServer() : unauthenticatedFaultFactories_(1)
{
   unauthenticatedFaultFactories_.max_load_factor(1.0f);
}

void AdapterServer::RunActivation(Activation* activation)
{
   RunSteps(Step{&AdapterServer::Begin}, activation, false);
}

void AdapterServer::RunActivationPlainResult(Activation* activation)
{
   RunSteps(Step{&AdapterServer::Begin}, activation, true);
}

void AdapterServer::RunSteps(Step step, Activation* activation, bool flag)
{
   // The activation outlives the run even when a step drops the caller's last reference.
   Lattix::Ref<Activation> held(activation);
   while (step) {
      step = (this->*step.function)(activation, flag);
   }
}

AdapterServer::Step AdapterServer::Begin(Activation* activation, bool flag)
{
   OnActivationBegin(activation, flag);
   PrepareActivation(activation, flag);
   Hook hook = GetPreAuthorizeHook(activation, flag);
   if (hook == nullptr) {
      return Step{&AdapterServer::Authorize};
   }
   if (hook(Step{&AdapterServer::Authorize}, this, activation, flag)) {
      return Step{};
   }
   return Step{&AdapterServer::Complete};
}

AdapterServer::Step AdapterServer::Authorize(Activation* activation, bool flag)
{
   if (!CheckPrivilege(activation) || !RunValidators(activation)) {
      return Step{&AdapterServer::Complete};
   }
   OnActivationAuthorized(activation, flag);
   Hook hook = GetPreInvokeHook(activation, flag);
   if (hook == nullptr) {
      return Step{&AdapterServer::InvokeStep};
   }
   if (hook(Step{&AdapterServer::InvokeStep}, this, activation, flag)) {
      return Step{};
   }
   return Step{&AdapterServer::Complete};
}

AdapterServer::Step AdapterServer::InvokeStep(Activation* activation, bool)
{
   Invoke(activation);
   return Step{&AdapterServer::Complete};
}

AdapterServer::Step AdapterServer::Complete(Activation* activation, bool flag)
{
   OnActivationComplete(activation, flag);
   return Step{};
}

bool AdapterServer::CheckPrivilege(Activation* activation)
{
   static const std::string noPrivilege;
   ManagedMethod* method = activation->GetMethod();
   const std::string& privilege = method != nullptr ? method->GetPrivId(method->GetDeclaringType()) : noPrivilege;
   Logger* logger = GetTypeSystemLogger();
   std::string prefix;
   if (Admits(Lattix::Service::LOG_INFO) && ShouldLogCall(activation, "privilege", prefix)) {
      const std::string& name = method != nullptr ? method->GetName() : noPrivilege;
      Logger::Log(logger, Lattix::Service::LOG_INFO,
                  "%1Managed method authentication requirements: method name, required privilege: (%2), (%3).",
                  prefix, name, privilege);
   }
   if (privilege == PRIVILEGE_ANONYMOUS) {
      return true;
   }
   if (activation->GetPrivilegeMode() == PRIVILEGE_BYPASS) {
      if (Admits(Lattix::Service::LOG_INFO)) {
         Logger::Log(logger, Lattix::Service::LOG_INFO, "Bypass privilege check.");
      }
      return true;
   }
   if (activation->GetPrivilegeMode() == PRIVILEGE_READ_HELD && privilege == PRIVILEGE_READ) {
      if (Admits(Lattix::Service::LOG_INFO)) {
         Logger::Log(logger, Lattix::Service::LOG_INFO, "Bypass System.Read privilege check.");
      }
      return true;
   }
   Lattix::Session* session = activation->GetSession();
   if (session != nullptr && IsSessionAuthorized(session)) {
      return true;
   }
   Lattix::Ref<MethodFault> fault;
   Version* version = activation->GetVersion();
   if (version != nullptr) {
      auto found = unauthenticatedFaultFactories_.find(version->GetNamespaceIndex());
      if (found != unauthenticatedFaultFactories_.end()) {
         fault = found->second(activation);
      }
   }
   if (fault.IsNull()) {
      fault = Fault::SecurityError::Create();
   }
   activation->GetResponse()->SetFault(fault.Get());
   return false;
}

bool AdapterServer::RunValidators(Activation* activation)
{
   for (const Lattix::Ref<ActivationValidator>& validator : validators_) {
      try {
         if (!validator->Validate(activation)) {
            return false;
         }
      } catch (const MethodFault::Exception& exception) {
         if (Admits(Lattix::Service::LOG_ERROR)) {
            Logger::Log(GetTypeSystemLogger(), Lattix::Service::LOG_ERROR, "Broken validator; %1, %2", validator,
                        exception);
         }
         activation->GetResponse()->SetFault(exception.GetFault());
         return false;
      } catch (const Lattix::Exception& exception) {
         if (Admits(Lattix::Service::LOG_ERROR)) {
            Logger::Log(GetTypeSystemLogger(), Lattix::Service::LOG_ERROR, "Broken validator; %1, %2", validator,
                        exception);
         }
         SendSystemError(activation, exception.GetMessage());
         return false;
      }
   }
   return true;
}

void AdapterServer::ApplyResultFilters(Activation* activation, Any* result, Lattix::Ref<Any>& slot)
{
   slot = result;
   // Each filter is given the slot's current result, so one that follows a
   // replacing filter filters the replacement.
   for (const Lattix::Ref<ActivationResultFilter>& filter : resultFilters_) {
      Lattix::Ref<Any> current(slot);
      try {
         filter->Filter(activation, current.Get(), slot);
      } catch (const Lattix::Exception& exception) {
         slot = current;
         if (Admits(Lattix::Service::LOG_ERROR)) {
            const ActivationResultFilter& failed = *filter;
            Logger::Log(GetTypeSystemLogger(), Lattix::Service::LOG_ERROR, "Response filter failed; %1, %2, %3",
                        Lattix::GetTypeName(typeid(failed)), activation, exception);
         }
      }
   }
}

void AdapterServer::AddValidator(ActivationValidator* validator)
{
   validators_.emplace_back(validator);
}

void AdapterServer::AddResultFilter(ActivationResultFilter* filter)
{
   resultFilters_.emplace_back(filter);
}

void AdapterServer::SetUnauthenticatedFaultFactory(int32_t namespaceIndex, UnauthenticatedFaultFactory factory)
{
   unauthenticatedFaultFactories_[namespaceIndex] = factory;
}

void AdapterServer::ResolvePropertyProvider(MoRef* reference, Lattix::Ref<PropertyProvider>& out)
{
   Lattix::Ref<ManagedObject> object;
   LookupObject(reference, object);
   Lattix::Ref<MoRef> own = object->GetMoRef();
   if (own.IsNull() || !own->GetManagedType()->IsSubtypeOf(reference->GetManagedType())) {
      throw Lattix::NotFoundException();
   }
   PropertyProvider* provider = dynamic_cast<PropertyProvider*>(object.Get());
   if (provider == nullptr) {
      const ManagedObject& found = *object;
      Lattix::ThrowTypeMismatch(typeid(PropertyProvider), typeid(found));
   }
   out = provider;
}

void AdapterServer::LookupObject(MoRef* reference, Lattix::Ref<ManagedObject>& out)
{
   Lattix::Ref<Lattix::Object> found;
   if (!Lattix::Service::GetApp()->GetService(reference->GetId(), found)) {
      throw Lattix::NotFoundException("id: " + reference->GetId());
   }
   ManagedObject* object = dynamic_cast<ManagedObject*>(found.Get());
   if (object == nullptr) {
      const Lattix::Object& served = *found;
      Lattix::ThrowTypeMismatch(typeid(ManagedObject), typeid(served));
   }
   out = object;
}

void AdapterServer::RegisterObject(ManagedObject* object)
{
   Lattix::Service::GetApp()->RegisterService(object->GetMoRef()->GetId(), object);
}

void AdapterServer::UnregisterObject(ManagedObject* object)
{
   Lattix::Service::GetApp()->UnregisterService(object->GetMoRef()->GetId());
   object->ReleaseChangeListeners();
}

void AdapterServer::OnActivationBegin(Activation*, bool)
{
}

AdapterServer::Hook AdapterServer::GetPreAuthorizeHook(Activation*, bool)
{
   return nullptr;
}

void AdapterServer::PrepareActivation(Activation*, bool)
{
}

void AdapterServer::OnActivationAuthorized(Activation*, bool)
{
}

AdapterServer::Hook AdapterServer::GetPreInvokeHook(Activation*, bool)
{
   return nullptr;
}

void AdapterServer::Invoke(Activation* activation)
{
   Lattix::Ref<ManagedObject> object;
   try {
      LookupObject(activation->GetTarget(), object);
   } catch (const Lattix::NotFoundException&) {
      Lattix::Ref<Fault::ManagedObjectNotFound> fault(Fault::ManagedObjectNotFound::Create());
      fault->SetObj(activation->GetTarget());
      activation->GetResponse()->SetFault(fault.Get());
      return;
   }
   Logger* logger = GetTypeSystemLogger();
   try {
      // The result outlives the scope: the thread lets the activation go first.
      Lattix::Ref<Any> result;
      CurrentSessionScope scope(activation);
      activation->GetMethod()->Invoke(object.Get(), activation->GetArguments(), result);
      object = nullptr;
      if (!activation->IsResponseDeferred()) {
         activation->GetResponse()->SetResult(result.Get());
      }
   } catch (const MethodFault::Exception& exception) {
      activation->GetResponse()->SetFault(exception.GetFault());
   } catch (const Lattix::TypeMismatchException& exception) {
      if (Admits(Lattix::Service::LOG_ERROR)) {
         Logger::Log(logger, Lattix::Service::LOG_ERROR, "Type mismatch while invoking PLEXO method; %1, %2",
                     activation, exception);
      }
      Lattix::Ref<Fault::InvalidType> fault(Fault::InvalidType::Create());
      fault->SetArgument(exception.GetMessage());
      activation->GetResponse()->SetFault(fault.Get());
   } catch (const Lattix::Exception& exception) {
      if (Admits(Lattix::Service::LOG_ERROR)) {
         Logger::Log(logger, Lattix::Service::LOG_ERROR, "Exception while invoking PLEXO method; %1, %2", activation,
                     exception);
      }
      SendSystemError(activation, exception.GetMessage());
   } catch (const std::exception& exception) {
      if (Admits(Lattix::Service::LOG_ERROR)) {
         Logger::Log(logger, Lattix::Service::LOG_ERROR, "Exception while invoking PLEXO method; %1, %2", activation,
                     exception);
      }
      SendSystemError(activation, exception.what());
   } catch (...) {
      // No exception of this program: a cancelled or exiting thread unwinds,
      // and must go on unwinding.
      if (!std::current_exception()) {
         throw;
      }
      if (Admits(Lattix::Service::LOG_ERROR)) {
         Logger::Log(logger, Lattix::Service::LOG_ERROR, "Unknown exception while invoking PLEXO method; %1",
                     activation);
      }
      SendSystemError(activation, "unknown internal error");
   }
}

void AdapterServer::OnActivationComplete(Activation*, bool)
{
}

bool AdapterServer::IsSessionAuthorized(Lattix::Session*)
{
   return true;
}

AdapterServer* GetManagedObjectResolver()
{
   return managedObjectResolver.load(std::memory_order_acquire);
}

void SetManagedObjectResolver(AdapterServer* server)
{
   if (server != nullptr) {
      server->IncRef();
   }
   AdapterServer* previous = managedObjectResolver.exchange(server, std::memory_order_acq_rel);
   LATTIX_ASSERT(previous == nullptr || server == nullptr || previous == server);
   if (previous != nullptr) {
      previous->DecRef();
   }
}

} // namespace Plexo
