#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/main/Session.h"
#include "plexo/rpc/Activation.h"
#include "plexo/typeSystem/ManagedObject.h"
#include "plexo/typeSystem/MethodFault.h"
#include "plexo/typeSystem/MoRef.h"

namespace Plexo {

class PropertyProvider;

// Runs before every invocation; false refuses the call (the validator has set the fault).
class ActivationValidator : public virtual Lattix::Object {
public:
   virtual bool Validate(Activation* activation) = 0;

protected:
   virtual ~ActivationValidator() = default;
};

// May replace a call's result in the slot. (The deserializer's ResultFilter, which patches
// missing required properties, is another interface.)
class ActivationResultFilter : public virtual Lattix::Object {
public:
   virtual void Filter(Activation* activation, Any* result, Lattix::Ref<Any>& slot) = 0;

protected:
   virtual ~ActivationResultFilter() = default;
};

// Makes the fault for a caller who may not call the method, one per API namespace.
using UnauthenticatedFaultFactory = Lattix::Ref<MethodFault> (*)(Activation* activation);

// Carries out calls on served managed objects: every activation runs through
// the chain begin (hooks), authorize (privilege check, validators, hook),
// invoke and complete. Validators, filters and factories are added before the
// service accepts calls and read without a lock afterwards.
class AdapterServer : public virtual Lattix::Object {
public:
   struct Step;
   // One link of the chain; it answers the next one, the null step ends the run.
   using StepFunction = Step (AdapterServer::*)(Activation* activation, bool flag);
   struct Step {
      StepFunction function = nullptr;
      explicit operator bool() const { return function != nullptr; }
   };
   // True: the hook has taken charge (it ran the continuation or will run it
   // later, with RunSteps); false: the run goes on with the completion.
   using Hook = bool (*)(Step continuation, AdapterServer* server, Activation* activation, bool flag);

   virtual void RunActivation(Activation* activation);
   virtual void RunActivationPlainResult(Activation* activation);
   virtual bool RunValidators(Activation* activation);
   virtual void ApplyResultFilters(Activation* activation, Any* result, Lattix::Ref<Any>& slot);
   virtual void AddValidator(ActivationValidator* validator);
   virtual void AddResultFilter(ActivationResultFilter* filter);
   // NotFoundException "Object not found" when the object's type is not the
   // reference's or below it; a cast failure when it provides no properties.
   virtual void ResolvePropertyProvider(MoRef* reference, Lattix::Ref<PropertyProvider>& out);
   // The application's named object under the reference's id; NotFoundException
   // "id: <id>" when there is none.
   virtual void LookupObject(MoRef* reference, Lattix::Ref<ManagedObject>& out);
   virtual void RegisterObject(ManagedObject* object);
   virtual void UnregisterObject(ManagedObject* object);
   virtual void OnActivationBegin(Activation* activation, bool flag);
   virtual Hook GetPreAuthorizeHook(Activation* activation, bool flag);
   virtual void PrepareActivation(Activation* activation, bool flag);
   virtual void OnActivationAuthorized(Activation* activation, bool flag);
   virtual Hook GetPreInvokeHook(Activation* activation, bool flag);
   virtual void Invoke(Activation* activation);
   virtual void OnActivationComplete(Activation* activation, bool flag);
   virtual bool IsSessionAuthorized(Lattix::Session* session);

   // Replaces the namespace's earlier factory.
   void SetUnauthenticatedFaultFactory(int32_t namespaceIndex, UnauthenticatedFaultFactory factory);
   // Runs the chain from the step on until a step answers null.
   void RunSteps(Step step, Activation* activation, bool flag);

protected:
   AdapterServer();
   virtual ~AdapterServer() = default;
   AdapterServer(const AdapterServer&) = delete;
   AdapterServer& operator=(const AdapterServer&) = delete;

private:
   Step Begin(Activation* activation, bool flag);
   Step Authorize(Activation* activation, bool flag);
   Step InvokeStep(Activation* activation, bool flag);
   Step Complete(Activation* activation, bool flag);
   // Sends the refusal itself.
   bool CheckPrivilege(Activation* activation);

   std::vector<Lattix::Ref<ActivationValidator>> validators_;
   std::vector<Lattix::Ref<ActivationResultFilter>> resultFilters_;
   std::unordered_map<int32_t, UnauthenticatedFaultFactory> unauthenticatedFaultFactories_;
};

// The adapter server registered for the process, or null.
AdapterServer* GetManagedObjectResolver();
// Null clears it; replacing a registered one by another is fatal.
void SetManagedObjectResolver(AdapterServer* server);

} // namespace Plexo
