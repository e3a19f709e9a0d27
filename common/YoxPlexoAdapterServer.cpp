/*
 * Joins the call dispatcher to the served-object registry and settles how a call is logged,
 * answered and run. The hooks mostly pick functions for the dispatcher to use: PrepareActivation
 * puts the responder in place, and GetInvokeHandler chooses between running on the spot and
 * queueing. Invoke looks at the thread's current operation to tell a call that is already inside
 * its own operation from one the dispatcher has to invoke. Init ties the server to the process
 * once at start-up.
 */
#include "common/YoxPlexoAdapterServer.h"

#include "common/YoxActivation.h"
#include "common/YoxActivationLRO.h"
#include "common/YoxActivationResponder.h"
#include "common/YoxLRO.h"
#include "common/YoxPlexo.h"
#include "common/YoxPlexoTrace.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "lattix/main/StaticInit.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"

namespace YoxPlexo {

void AdapterServer::LookupObject(Plexo::MoRef* reference, Lattix::Ref<Plexo::ManagedObject>& out)
{
   if (!TryGetObject(reference, out)) {
      throw Lattix::NotFoundException();
   }
}

void AdapterServer::RegisterObject(Plexo::ManagedObject* object)
{
   RegisterManagedObjectById(object);
}

void AdapterServer::UnregisterObject(Plexo::ManagedObject* object)
{
   UnregisterManagedObject(object);
}

Plexo::AdapterServer::Hook AdapterServer::GetPreAuthorizeHook(Plexo::Activation*, bool)
{
   return &InvokeWithCallLog;
}

void AdapterServer::PrepareActivation(Plexo::Activation* request, bool)
{
   CreateResponder(request);
}

Plexo::AdapterServer::Hook AdapterServer::GetPreInvokeHook(Plexo::Activation* request, bool)
{
   return GetInvokeHandler(request);
}

void AdapterServer::CreateResponder(Plexo::Activation* request)
{
   // The local Ref holds the new responder through Install and gives up its hold on return.
   Lattix::Ref<ActivationResponder> responder(new ActivationResponder(request, request->GetResponse()));
   ActivationResponder::Install(request, responder.Get());
}

Plexo::AdapterServer::Hook AdapterServer::GetInvokeHandler(Plexo::Activation* request)
{
   if (RunsInCurrentThread(request)) {
      Lattix::Service::Logger* logger = GetLogger();
      if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_TRIVIA)) {
         Lattix::Service::Logger::Log(logger, Lattix::Service::LOG_TRIVIA,
                                      "Executing the request in the current thread.");
      }
      return &InvokeInCurrentThread;
   }
   return &EnqueueActivation;
}

void AdapterServer::Invoke(Plexo::Activation* request)
{
   // The dispatcher's invoke step carries no in-operation flag: the call's own
   // operation on this thread is the mark.
   YoxActivationLRO* operation = dynamic_cast<YoxActivationLRO*>(YoxLRO::GetCurrent());
   // Both tests matter: a thread inside another call's operation has a non-null operation but a
   // different activation, and such a call goes to the dispatcher.
   Invoke(request, operation != nullptr && operation->GetActivation().Get() == request);
}

void AdapterServer::Invoke(Plexo::Activation* request, bool inOperation)
{
   if (!inOperation) {
      // The qualified name reaches the base class; an unqualified call would come back to the
      // override above and recurse.
      Plexo::AdapterServer::Invoke(request);
      return;
   }
   YoxActivationLRO* operation = dynamic_cast<YoxActivationLRO*>(YoxLRO::GetCurrent());
   // A thread without an activation operation stops here, because RunActivation needs one to work
   // on.
   LATTIX_ASSERT(operation != nullptr);
   YoxPlexo::RunActivation(operation);
}

bool AdapterServer::RunsInCurrentThread(Plexo::Activation* request)
{
   Plexo::ManagedObjectType* type = request->GetTarget()->GetManagedType();
   // A target without a managed type is queued like any call that is not on the collector.
   return type != nullptr && type->IsSubtypeOf(Plexo::Core::GetPropertyCollectorType());
}

void AdapterServer::BeforeEnqueue(Plexo::Activation*)
{
}

bool Init(AdapterServer* server)
{
   LATTIX_ASSERT(server != nullptr);
   Plexo::SetManagedObjectResolver(server);
   // Checked ahead of InitDebuggingInfo, which looks up managed-object types by name.
   LATTIX_ASSERT(Lattix::IsStaticInitCompleted());
   SetLogger(Lattix::Service::GetDefaultLogger());
   InitDebuggingInfo();
   return true;
}

} // namespace YoxPlexo
