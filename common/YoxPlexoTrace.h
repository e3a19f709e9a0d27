#pragma once

#include <string>

namespace Plexo {
class Activation;
class Any;
class MethodFault;
} // namespace Plexo

// The log of every served call: its operation id, its arguments before it
// runs and its result or fault after, on the "Plexo" logger at the level and
// in the detail the "trace.plexo" settings choose per managed-object type.
// Secret values and arguments whose name holds "password" are never shown.
namespace YoxPlexo {

// Reads the call-trace settings; once at start-up (YoxPlexo::Init), and by
// tests while no call runs.
void InitDebuggingInfo();

// The call's "opID": the request context's "operationID" followed by "-" and
// a short hex id, or a unique hex id alone when there is none.
std::string GetOperationId(Plexo::Activation* request);

// Before the call runs: "[YoxPlexo] Invoking; <request>", then, traced
// verbosely, each argument by parameter name.
void LogInvocation(Plexo::Activation* request);
// After it: "Invoke done; ..." or, for a fault, "Invoke error; ... Throw:
// <fault type>", with the result when traced verbosely. outcome may be null.
void LogInvocationResult(Plexo::Activation* request, Plexo::Any* outcome);

// Whether the call's target type is traced with values: its per-type level
// (0 never, 1 at global "verbose" or above, 2 at global "trivia"), else the
// global level above 0.
bool IsTracedVerbosely(Plexo::Activation* request);

} // namespace YoxPlexo
