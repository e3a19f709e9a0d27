#pragma once

#include <exception>
#include <string>

// An error of the virtual-machine root kind that can escape a served call.
class VmRootError : public std::exception {
public:
   const char* what() const noexcept override { return GetMessage().c_str(); }

   virtual const std::string& GetMessage() const = 0;
   virtual const std::string& GetBacktraceText() const = 0;
   virtual bool IsUnrecoverable() const = 0;
};

namespace YoxCommon {

// For the server's call path: an unrecoverable error is logged, reported to
// the event log and ends the process; any other is logged and, while
// "debug.crashOnError" (default true) holds, ends the process too.
void HandleVmRootError(const VmRootError& error);

} // namespace YoxCommon
