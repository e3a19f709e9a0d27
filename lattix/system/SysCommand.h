#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lattix/main/Exception.h"
#include "lattix/main/Lockable.h"
#include "lattix/main/Ref.h"

namespace Lattix {
namespace System {

class GenericStream;

// Process state of a command.
enum : int32_t {
   SC_ERROR = 0,
   SC_IDLE = 1,
   SC_RUNNING = 2,
};

// How a command was started; never reset.
enum : int32_t {
   SC_INVK_NONE = 0,
   SC_INVK_CALLED = 1,
   SC_INVK_ASYNC = 2,
};

// The pipes of a running child.
enum : uint32_t {
   SC_STREAM_IN = 0,
   SC_STREAM_OUT = 1,
   SC_STREAM_ERR = 2,
   SC_STREAM_OUTERR = 3,
};

// Settings applied by the factory's second CreateSysCommand.
struct SysCommandSpec {
   std::string command;
   std::vector<std::string> arguments;
   std::vector<std::string> environment;
   std::string workingDirectory;
};

// One external program run as a child of this process, started once.
class SysCommand : public virtual LockableObject {
public:
   // exception is null when the child's status arrived.
   using Callback = std::function<void(SysCommand*, Exception*)>;

   virtual void SetCommand(const std::string& command) = 0;
   virtual void SetCommandLine(const std::string& line) = 0;
   virtual std::string GetCommand() = 0;
   virtual void SetArguments(const std::vector<std::string>& arguments) = 0;
   virtual std::vector<std::string> GetArguments() = 0;
   // The child's whole environment, NAME=value entries.
   virtual void SetEnvironment(const std::vector<std::string>& environment) = 0;
   virtual std::vector<std::string> GetEnvironment() = 0;
   virtual void SetWorkingDirectory(const std::string& directory) = 0;
   virtual std::string GetWorkingDirectory() = 0;
   virtual bool Invoke(bool mergeStderr) = 0;
   // -1 waits without limit.
   virtual bool WaitForExit(int64_t timeoutMicros) = 0;
   // timeoutMicros -1: no time-out.
   virtual bool AsyncInvoke(bool mergeStderr, int64_t timeoutMicros, const Callback& callback) = 0;
   virtual bool Write(const std::string& data) = 0;
   virtual std::string Read(uint32_t streamType, int32_t bufferSize, bool fill) = 0;
   virtual std::string ReadLine(uint32_t streamType) = 0;
   virtual void CloseStream(uint32_t streamType) = 0;
   virtual bool IsEof(uint32_t streamType) = 0;
   virtual bool HasExited() = 0;
   virtual bool GetExitCode(int32_t& code) = 0;
   virtual bool Kill() = 0;
   virtual std::string GetLastError() = 0;
   virtual void GetStream(uint32_t streamType, Ref<GenericStream>& out) = 0;
   virtual void GetStdinStream(Ref<GenericStream>& out) = 0;

protected:
   virtual ~SysCommand() = default;
};

} // namespace System
} // namespace Lattix
