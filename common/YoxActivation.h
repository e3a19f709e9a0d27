#pragma once

#include <exception>

#include "plexo/rpc/Activation.h"
#include "plexo/rpc/AdapterServer.h"

class YoxActivationLRO;

namespace YoxPlexo {

class ActivationResponder;

// The adapter server's hooks, each taking (continuation, server, request,
// flag) and answering true once it has taken the call in charge.

// The rest of the call under the thread's log-context "opID", logged first.
bool InvokeWithCallLog(Plexo::AdapterServer::Step continuation, Plexo::AdapterServer* server,
                       Plexo::Activation* request, bool flag);
// The rest of the call on the calling thread.
bool InvokeInCurrentThread(Plexo::AdapterServer::Step continuation, Plexo::AdapterServer* server,
                           Plexo::Activation* request, bool flag);
// Queues the call as an activation operation; a task-returning call answers
// its task's reference at once. A failure to queue is answered with a fault
// and gives false.
bool EnqueueActivation(Plexo::AdapterServer::Step continuation, Plexo::AdapterServer* server,
                       Plexo::Activation* request, bool flag);

// The call's body inside its operation: the target looked up and checked
// against the method's type, the method run under the call's session, its
// result or failure made the answer and the operation's outcome.
void RunActivation(YoxActivationLRO* operation);
// A plain call sends the result and succeeds; a task-returning call's body has
// completed the operation itself (result empty), its time is counted.
void CompleteWithResult(YoxActivationLRO* operation, Plexo::ActivationResponse* responder, Plexo::Any* result);
// A plain call sends the fault; a task-returning call counts an error. The
// fault then fails the operation and its task.
void CompleteWithFault(YoxActivationLRO* operation, Plexo::Activation* request, Plexo::MethodFault* fault);
// Maps the body's exception to a fault and completes with it; "debug.crashOnError"
// ends the process after a missing method or an exception of no known kind.
void HandleActivationFailure(YoxActivationLRO* operation, Plexo::Activation* request,
                             const std::exception_ptr& failure);

} // namespace YoxPlexo
