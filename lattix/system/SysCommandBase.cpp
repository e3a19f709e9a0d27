#include "lattix/system/SysCommandBase.h"

#include <cstdio>
#include <typeinfo>

#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/system/CommandLine.h"
#include "lattix/system/LockGuard.h"
#include "lattix/system/SystemFactory.h"

namespace Lattix {
namespace System {

namespace {

Ref<LockableObject> CreateStreamLock()
{
   Ref<LockableObject> lock;
   GetSystemFactory()->CreateMutex(0, lock);
   return lock;
}

std::string InvokeCalledText(int32_t value)
{
   switch (value) {
   case SC_INVK_NONE:
      return "SC_INVK_NONE";
   case SC_INVK_CALLED:
      return "SC_INVK_CALLED";
   case SC_INVK_ASYNC:
      return "SC_INVK_ASYNC";
   default:
      return std::to_string(value);
   }
}

std::string ProcStateText(int32_t value)
{
   switch (value) {
   case SC_IDLE:
      return "SC_IDLE";
   case SC_RUNNING:
      return "SC_RUNNING";
   default:
      return std::to_string(value);
   }
}

} // namespace

std::string AddressText(const void* address)
{
   char text[32];
   snprintf(text, sizeof text, "0x%016llx",
            static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(address)));
   return text;
}

SysCommandBase::SysCommandBase()
   : workingDirectory_("."),
     mergeStderr_(false),
     exitCode_(1),
     exitCodeKnown_(true),
     _lastError("n/a"),
     _invokeCalled(SC_INVK_NONE),
     _eof{false, false},
     _timesRun(0),
     _ioxs(0),
     _cantSignal(0),
     _bytesRX(0),
     _bytesTX(0),
     _procState(SC_IDLE),
     stdinLock_(CreateStreamLock()),
     stdoutLock_(CreateStreamLock()),
     stderrLock_(CreateStreamLock())
{
}

void SysCommandBase::SetCommand(const std::string& command)
{
   LockGuard guard(*this);
   if (command.size() >= GetMaxCommandLength()) {
      _lastError = FormatToString("command must be less than %1 characters", GetMaxCommandLength());
      throw InvalidArgumentException();
   }
   command_ = command;
}

void SysCommandBase::SetCommandLine(const std::string& line)
{
   std::vector<std::string> words;
   SplitCommandLine(line, words);
   SetCommand(words.empty() ? std::string() : words.front());
   LockGuard guard(*this);
   arguments_.assign(words.empty() ? words.end() : words.begin() + 1, words.end());
}

std::string SysCommandBase::GetCommand()
{
   LockGuard guard(*this);
   return command_;
}

void SysCommandBase::SetArguments(const std::vector<std::string>& arguments)
{
   LockGuard guard(*this);
   arguments_ = arguments;
}

std::vector<std::string> SysCommandBase::GetArguments()
{
   LockGuard guard(*this);
   return arguments_;
}

void SysCommandBase::SetEnvironment(const std::vector<std::string>& environment)
{
   LockGuard guard(*this);
   environment_ = environment;
}

std::vector<std::string> SysCommandBase::GetEnvironment()
{
   LockGuard guard(*this);
   return environment_;
}

void SysCommandBase::SetWorkingDirectory(const std::string& directory)
{
   LockGuard guard(*this);
   workingDirectory_ = directory;
}

std::string SysCommandBase::GetWorkingDirectory()
{
   LockGuard guard(*this);
   return workingDirectory_;
}

LockableObject& SysCommandBase::GetStreamLock(uint32_t streamType)
{
   switch (streamType) {
   case SC_STREAM_IN:
      return *stdinLock_;
   case SC_STREAM_OUT:
      return *stdoutLock_;
   case SC_STREAM_ERR:
      return mergeStderr_ ? *stdoutLock_ : *stderrLock_;
   case SC_STREAM_OUTERR:
      if (mergeStderr_) {
         return *stdoutLock_;
      }
      throw InvalidArgumentException();
   default:
      throw InvalidArgumentException();
   }
}

bool SysCommandBase::Write(const std::string& data)
{
   if (_procState.load() != SC_RUNNING) {
      _lastError = "Write() can't be called unless Invoke() returned true";
      return false;
   }
   LockGuard guard(*stdinLock_);
   return WriteInt(data);
}

std::string SysCommandBase::Read(uint32_t streamType, int32_t bufferSize, bool fill)
{
   if (!IsOutputType(streamType)) {
      _lastError = "invalid argument stream";
      return "";
   }
   if (bufferSize <= 0) {
      _lastError = "invalid argument bufsize";
      return "";
   }
   LockGuard guard(GetStreamLock(streamType));
   std::vector<char> buffer(static_cast<size_t>(bufferSize) + 1, '\0');
   int32_t filled = 0;
   while (!_eof[EofIndex(streamType)]) {
      int32_t bytesRead = 0;
      bool readOk = ReadInt(streamType, buffer.data() + filled, bufferSize - filled, bytesRead);
      filled += bytesRead;
      if (!fill || !readOk || filled == bufferSize) {
         break;
      }
   }
   // Text: a NUL byte ends what is returned.
   return std::string(buffer.data());
}

std::string SysCommandBase::ReadLine(uint32_t streamType)
{
   if (!IsOutputType(streamType)) {
      _lastError = "Invalid argument";
      return "";
   }
   LockGuard guard(GetStreamLock(streamType));
   std::string line;
   while (!_eof[EofIndex(streamType)]) {
      char byte = '\0';
      int32_t bytesRead = 0;
      if (!ReadInt(streamType, &byte, 1, bytesRead)) {
         break;
      }
      if (byte != '\0') {
         line += byte;
      }
      if (byte == '\n') {
         break;
      }
   }
   return line;
}

void SysCommandBase::CloseStream(uint32_t streamType)
{
   if (streamType > SC_STREAM_OUTERR) {
      _lastError = "invalid argument stream";
      throw InvalidArgumentException();
   }
   CloseStreamInt(streamType);
}

bool SysCommandBase::IsEof(uint32_t streamType)
{
   LockGuard guard(*this);
   if (!IsOutputType(streamType)) {
      throw InvalidArgumentException();
   }
   return _eof[EofIndex(streamType)];
}

bool SysCommandBase::HasExited()
{
   LockGuard guard(*this);
   return _procState.load() != SC_RUNNING || StatusArrived();
}

bool SysCommandBase::GetExitCode(int32_t& code)
{
   LockGuard guard(*this);
   if (_procState.load() != SC_IDLE) {
      _lastError = "Child process currently executing, call WaitForExit() instead";
      return false;
   }
   if (_invokeCalled == SC_INVK_NONE) {
      _lastError = "Call Invoke() first";
      return false;
   }
   if (!exitCodeKnown_) {
      // _lastError tells why since the status was decoded.
      return false;
   }
   code = exitCode_;
   return true;
}

bool SysCommandBase::Kill()
{
   LockGuard guard(*this);
   if (_procState.load() != SC_RUNNING) {
      _lastError = "Kill() can't be called unless Invoke returned true";
      return false;
   }
   return KillInt();
}

std::string SysCommandBase::GetLastError()
{
   LockGuard guard(*this);
   return _lastError;
}

std::string SysCommandBase::ToString() const
{
   auto boolText = [](bool value) { return std::string(value ? "true" : "false"); };
   return "OBJ: " + std::string(typeid(this).name()) + " @" +
          AddressText(this) + " { " +
          "_eof[0](" + boolText(_eof[0]) + "), _eof[1](" + boolText(_eof[1]) + "), _invokeCalled(" +
          InvokeCalledText(_invokeCalled) + "), _timesRun(" + std::to_string(_timesRun) + "), _ioxs(" +
          std::to_string(_ioxs) + "), _cantSignal(" + std::to_string(_cantSignal) + "), _bytesRX(" +
          std::to_string(_bytesRX) + "), _bytesTX(" + std::to_string(_bytesTX) + "), _procState(" +
          ProcStateText(_procState.load()) + "), _lastError(" + _lastError + ") }";
}

} // namespace System
} // namespace Lattix
