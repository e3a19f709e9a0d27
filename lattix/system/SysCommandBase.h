#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "lattix/main/LockableObjectImpl.h"
#include "lattix/main/Ref.h"
#include "lattix/system/SysCommand.h"

namespace Lattix {
namespace System {

// "0x" and the address as 16 hexadecimal digits.
std::string AddressText(const void* address);

// The settings, the state and the generic pipe reads of a command; the
// platform class starts, waits and owns the descriptors.
class SysCommandBase : public SysCommand, public LockableObjectImpl {
public:
   SysCommandBase();

   void SetCommand(const std::string& command) override;
   void SetCommandLine(const std::string& line) override;
   std::string GetCommand() override;
   void SetArguments(const std::vector<std::string>& arguments) override;
   std::vector<std::string> GetArguments() override;
   void SetEnvironment(const std::vector<std::string>& environment) override;
   std::vector<std::string> GetEnvironment() override;
   void SetWorkingDirectory(const std::string& directory) override;
   std::string GetWorkingDirectory() override;

   bool Write(const std::string& data) override;
   std::string Read(uint32_t streamType, int32_t bufferSize, bool fill) override;
   std::string ReadLine(uint32_t streamType) override;
   void CloseStream(uint32_t streamType) override;
   bool IsEof(uint32_t streamType) override;
   bool HasExited() override;
   bool GetExitCode(int32_t& code) override;
   bool Kill() override;
   std::string GetLastError() override;
   std::string ToString() const override;

   virtual bool ReadInt(uint32_t streamType, char* buffer, int32_t bufferSize, int32_t& bytesRead) = 0;
   virtual void CloseStreamInt(uint32_t streamType) = 0;
   virtual bool WriteInt(const std::string& data) = 0;
   virtual bool KillInt() = 0;
   virtual uint64_t GetMaxCommandLength() = 0;

protected:
   ~SysCommandBase() override = default;

   // Whether a status arrived since the start; the platform class knows.
   virtual bool StatusArrived() = 0;
   // The lock that serialises the users of one pipe; InvalidArgumentException
   // for a type without one.
   LockableObject& GetStreamLock(uint32_t streamType);
   static bool IsOutputType(uint32_t streamType) { return streamType >= SC_STREAM_OUT && streamType <= SC_STREAM_OUTERR; }
   // The _eof entry of an output type.
   size_t EofIndex(uint32_t streamType) const
   {
      return streamType == SC_STREAM_ERR && !mergeStderr_ ? 1 : 0;
   }

   std::string command_;
   std::vector<std::string> environment_;
   std::vector<std::string> arguments_;
   std::string workingDirectory_;
   bool mergeStderr_;
   int32_t exitCode_;
   // False when the child's status was lost: GetExitCode fails then.
   bool exitCodeKnown_;
   std::string _lastError;
   int32_t _invokeCalled;
   bool _eof[2];
   uint16_t _timesRun;
   uint16_t _ioxs;
   uint16_t _cantSignal;
   int64_t _bytesRX;
   int64_t _bytesTX;
   std::atomic<int32_t> _procState;
   Ref<LockableObject> stdinLock_;
   Ref<LockableObject> stdoutLock_;
   Ref<LockableObject> stderrLock_;
};

} // namespace System
} // namespace Lattix
