#pragma once

#include "lattix/main/LockableObjectImpl.h"
#include "lattix/main/Ref.h"
#include "plexo/rpc/Activation.h"
#include "plexo/rpc/AdapterServer.h"

class YoxActivationLRO;

namespace YoxPlexo {

// The dispatcher of the agent's own API over the served-object registry:
// every call is logged under its operation id and answered through an
// ActivationResponder; property-collector calls run on the thread that
// received them, all others as activation operations on the operation pool.
// The agent's subclass makes those operations (CreateActivationLRO).
class AdapterServer : public Plexo::AdapterServer, public Lattix::System::LockableObjectImpl {
public:
   // The registry's object of the reference (its type the reference's or
   // below it); Lattix::NotFoundException "Object not found" otherwise.
   void LookupObject(Plexo::MoRef* reference, Lattix::Ref<Plexo::ManagedObject>& out) override;
   void RegisterObject(Plexo::ManagedObject* object) override;
   void UnregisterObject(Plexo::ManagedObject* object) override;
   // The call log and operation id around the rest of the call (InvokeWithCallLog).
   Hook GetPreAuthorizeHook(Plexo::Activation* request, bool flag) override;
   // Wraps the request's responder (CreateResponder).
   void PrepareActivation(Plexo::Activation* request, bool flag) override;
   // Where the call runs (GetInvokeHandler).
   Hook GetPreInvokeHook(Plexo::Activation* request, bool flag) override;
   // Inside the call's own activation operation RunActivation; elsewhere the
   // dispatcher's invocation.
   void Invoke(Plexo::Activation* request) override;
   // With inOperation the calling thread must run the call's activation operation.
   void Invoke(Plexo::Activation* request, bool inOperation);

   // Installs an ActivationResponder around the request's responder.
   void CreateResponder(Plexo::Activation* request);
   // InvokeInCurrentThread when RunsInCurrentThread, else EnqueueActivation.
   Hook GetInvokeHandler(Plexo::Activation* request);
   // The operation that runs the call; continuation and flag are the
   // dispatcher's, for its body to run.
   virtual Lattix::Ref<YoxActivationLRO> CreateActivationLRO(Step continuation, Plexo::Activation* request,
                                                             bool flag) = 0;
   // True for calls on the property collector (or a type derived from it).
   virtual bool RunsInCurrentThread(Plexo::Activation* request);
   // Before a call's operation is made.
   virtual void BeforeEnqueue(Plexo::Activation* request);

protected:
   AdapterServer() = default;
   ~AdapterServer() override = default;
};

// Once at start-up: the server becomes the process's object resolver, the
// registry logs through the default logger, the call-trace settings are read.
bool Init(AdapterServer* server);

} // namespace YoxPlexo
