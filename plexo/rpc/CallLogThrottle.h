#pragma once

#include <string>

namespace Plexo {

class Activation;

// The call log of callers without credentials. Such a caller can make calls
// as fast as they are answered (a login refused at once, a call refused for
// want of a login), and each call writes lines at every step of its way: the
// lines of each step pass that step's throttle (Lattix::Service::LineThrottle).
// The calls of a session with credentials are logged as ever. site names the
// step ("begin", "result", ...).
bool ShouldLogCall(Activation* activation, const char* site, std::string& prefix);
// Whether the call's session carries credentials: only such calls have their
// arguments and results dumped, a caller without them gets one line a step.
bool CallHasCredentials(Activation* activation);

} // namespace Plexo
