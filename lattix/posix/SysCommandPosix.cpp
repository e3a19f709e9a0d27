#include "lattix/posix/SysCommandPosix.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "lattix/asio/ScheduledItem.h"
#include "lattix/asio/ThreadPool.h"
#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"
#include "lattix/posix/ChildLaunch.h"
#include "lattix/posix/CrashHandler.h"
#include "lattix/posix/HypervisorForkExec.h"
#include "lattix/posix/ReaperMgr.h"
#include "lattix/system/Condition.h"
#include "lattix/system/LockGuard.h"
#include "lattix/system/SystemFactory.h"

namespace Lattix {
namespace System {

namespace {

// Closes a pipe end on every way out unless it was handed over.
class FdGuard {
public:
   FdGuard() = default;
   ~FdGuard() { Close(); }
   FdGuard(const FdGuard&) = delete;
   FdGuard& operator=(const FdGuard&) = delete;
   int* Ends() { return ends_; }
   void Close()
   {
      for (int& end : ends_) {
         if (end >= 0) {
            close(end);
            end = -1;
         }
      }
   }

private:
   int ends_[2] = {-1, -1};
};

void OpenPipe(FdGuard& guard, const char* name)
{
   if (pipe(guard.Ends()) != 0) {
      int error = errno;
      throw SystemException(std::string("Resource error - File Descriptor ") + name + " - Error " +
                               ErrnoText(error),
                            error);
   }
}

bool IsDirectory(const std::string& path)
{
   struct stat status;
   return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::vector<char*> PointerArray(const std::vector<std::string>& strings, const std::string* first)
{
   std::vector<char*> pointers;
   if (first != nullptr) {
      pointers.push_back(const_cast<char*>(first->c_str()));
   }
   for (const std::string& text : strings) {
      pointers.push_back(const_cast<char*>(text.c_str()));
   }
   pointers.push_back(nullptr);
   return pointers;
}

bool IsNonBlocking(int fd)
{
   int flags = fcntl(fd, F_GETFL);
   return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

std::string StreamText(const Ref<FdStreamAsio>& stream)
{
   return stream.IsNull() ? std::string("(null)") : stream->ToString();
}

} // namespace

SysCommandPosix::AsyncInvokeCallback::AsyncInvokeCallback(SysCommandPosix* command, Exception* error,
                                                          const Callback& callback)
   : command_(command), callback_(callback), error_(error)
{
   LATTIX_ASSERT(callback_ && command != nullptr);
}

void SysCommandPosix::AsyncInvokeCallback::Run()
{
   callback_(command_.Get(), error_.get());
}

SysCommandPosix::AsyncInvokeTimeoutCallback::AsyncInvokeTimeoutCallback(SysCommandPosix* command,
                                                                        const Callback& callback,
                                                                        uint64_t invocationId)
   : command_(command), callback_(callback), invocationId_(invocationId)
{
}

void SysCommandPosix::AsyncInvokeTimeoutCallback::Run()
{
   command_->RunTimeout(invocationId_, callback_);
}

SysCommandPosix::SysCommandPosix()
   : _in(-1),
     _out(-1),
     _err(-1),
     _pid(-1),
     // Commands are made while the application runs, where the early logger may no longer be taken.
     logger_(Service::GetDefaultLoggerAtAnyStage()->CreateChild("SysCommandPosix")),
     exited_(false),
     termSignal_(0),
     coreDumped_(false),
     rawStatus_(0),
     statusLost_(false),
     invocationId_(0),
     wakeFd_(-1),
     closing_{{false}, {false}, {false}}
{
   GetSystemFactory()->CreateCondition(condition_);
   GetSystemFactory()->CreateMutex(0, mutex_);
   // Counts pending closes; readers and writers only watch it.
   wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
   if (wakeFd_ < 0) {
      _procState = SC_ERROR;
   }
}

SysCommandPosix::~SysCommandPosix()
{
   if (LATTIX_LOG_ENABLED(logger_.Get(), Service::LOG_TRIVIA)) {
      Service::Logger::Log(logger_.Get(), Service::LOG_TRIVIA, "Destructing SysCommand for pid %1 (this pid=%2)",
                           _pid, static_cast<int32_t>(getpid()));
   }
   ReleaseStreams();
   if (_procState.load() == SC_RUNNING) {
      if (ReaperMgr::IsReaperShutDown()) {
         if (LATTIX_LOG_ENABLED(logger_.Get(), Service::LOG_ERROR)) {
            Service::Logger::Log(logger_.Get(), Service::LOG_ERROR, "Reaper seems to have shut down, killing pid %1",
                                 _pid);
         }
         ReaperMgr::KillProcessGroup(_pid);
      } else {
         LATTIX_ASSERT(exited_);
         if (LATTIX_LOG_ENABLED(logger_.Get(), Service::LOG_WARNING)) {
            Service::Logger::Log(logger_.Get(), Service::LOG_WARNING, "Status of pid %1 is discarded", _pid);
         }
      }
   }
   if (wakeFd_ >= 0) {
      close(wakeFd_);
   }
   _procState = SC_ERROR;
   _lastError = "DESTRUCTED";
   _pid = -1;
}

ThreadPool* SysCommandPosix::Pool()
{
   ThreadPool* pool = ReaperMgr::GetPool();
   return pool != nullptr ? pool : System::GetThreadPool();
}

void SysCommandPosix::ReleaseStreams()
{
   Ref<FdStreamAsio> streams[] = {_inStream, _outStream, _errStream};
   _inStream.Release();
   _outStream.Release();
   _errStream.Release();
   _in = _out = _err = -1;
   for (Ref<FdStreamAsio>& stream : streams) {
      if (!stream.IsNull()) {
         stream->Close();
      }
   }
}

void SysCommandPosix::InvokeInt(bool mergeStderr, const Callback& callback)
{
   LATTIX_ASSERT(IsLockedByCurrentThread());
   if (access(command_.c_str(), X_OK) != 0) {
      throw FileIOException(command_, "Command must exist/be executable");
   }
   if (workingDirectory_ != ".") {
      if (!IsDirectory(workingDirectory_)) {
         throw FileIOException(workingDirectory_, "Unable to find working directory");
      }
      if (access(workingDirectory_.c_str(), R_OK | X_OK) != 0) {
         throw FileIOException(workingDirectory_, "Working directory is not accessible");
      }
   }
   LATTIX_ASSERT(!ReaperMgr::IsReaperShutDown());
   {
      LockGuard guard(*mutex_);
      exited_ = false;
      statusLost_ = false;
      rawStatus_ = 0;
      callback_ = callback;
   }
   exitCode_ = 1;
   exitCodeKnown_ = true;
   termSignal_ = 0;
   coreDumped_ = false;
   ReleaseStreams();

   FdGuard stdinPipe;
   FdGuard stdoutPipe;
   FdGuard stderrPipe;
   OpenPipe(stdinPipe, "stdin");
   OpenPipe(stdoutPipe, "stdout");
   if (!mergeStderr) {
      OpenPipe(stderrPipe, "stderr");
   }
   ReaperMgr::NoteFork();
   ForkChild(stdinPipe.Ends(), stdoutPipe.Ends(), stderrPipe.Ends());
   try {
      ++_timesRun;
      _invokeCalled = SC_INVK_CALLED;
      mergeStderr_ = mergeStderr;
      _in = stdinPipe.Ends()[1];
      _out = stdoutPipe.Ends()[0];
      _err = mergeStderr ? _out : stderrPipe.Ends()[0];
      OpenStreams(stdinPipe.Ends()[1], stdoutPipe.Ends()[0], stderrPipe.Ends()[0]);
      _lastError = "n/a";
      _eof[0] = _eof[1] = false;
      int32_t expected = SC_IDLE;
      _procState.compare_exchange_strong(expected, SC_RUNNING);
      ReaperMgr::AddCmdObject(this);
   } catch (...) {
      // Ends without a stream yet are still the guards' to close.
      ReleaseStreams();
      // Never registered: nobody else would collect it.
      ReaperMgr::KillProcessGroup(_pid);
      int status;
      while (waitpid(_pid, &status, 0) < 0 && errno == EINTR) {
      }
      throw;
   }
}

// Each stream takes its end over from the guard that held it.
void SysCommandPosix::OpenStreams(int& inGuarded, int& outGuarded, int& errGuarded)
{
   _inStream = new FdStreamAsio(_in);
   inGuarded = -1;
   _outStream = new FdStreamAsio(_out);
   outGuarded = -1;
   if (mergeStderr_) {
      _errStream = _outStream;
      return;
   }
   _errStream = new FdStreamAsio(_err);
   errGuarded = -1;
}

void SysCommandPosix::ForkChild(int stdinPipe[2], int stdoutPipe[2], int stderrPipe[2])
{
   std::vector<char*> argv = PointerArray(arguments_, &command_);
   std::vector<char*> envp = PointerArray(environment_, nullptr);
   ChildLaunch launch = {command_.c_str(),
                         argv.data(),
                         envp.data(),
                         workingDirectory_ == "." ? nullptr : workingDirectory_.c_str(),
                         stdinPipe[0],
                         stdinPipe[1],
                         stdoutPipe[0],
                         stdoutPipe[1],
                         stderrPipe[0],
                         stderrPipe[1]};
   std::string text;
   pid_t pid = UsesHypervisorFork() ? HypervisorForkExec(launch, arguments_, logger_.Get(), text)
                                    : ForkExecChild(launch, logger_.Get());
   if (pid < 0) {
      _pid = -1;
      if (text.empty()) {
         text = ErrnoText(errno);
      }
      if (LATTIX_LOG_ENABLED(logger_.Get(), Service::LOG_ERROR)) {
         Service::Logger::Log(logger_.Get(), Service::LOG_ERROR, "Failed to fork '%1': %2", command_, text);
      }
      throw Exception("Resource error - Process Creation - Error: " + text);
   }
   _pid = pid;
   if (LATTIX_LOG_ENABLED(logger_.Get(), Service::LOG_TRIVIA)) {
      Service::Logger::Log(logger_.Get(), Service::LOG_TRIVIA, "fork '%1', pid %2", command_,
                           static_cast<int32_t>(pid));
   }
}

void SysCommandPosix::FailStart(const Exception& error, bool keepState)
{
   _lastError = error.what();
   if (!keepState) {
      _procState = SC_ERROR;
   }
   if (LATTIX_LOG_ENABLED(logger_.Get(), Service::LOG_ERROR)) {
      Service::Logger::Log(logger_.Get(), Service::LOG_ERROR, "Invocation of process: '%1' failed: %2", command_,
                           _lastError);
   }
}

bool SysCommandPosix::Invoke(bool mergeStderr)
{
   LockGuard guard(*this);
   if (LATTIX_LOG_ENABLED(logger_.Get(), Service::LOG_TRIVIA)) {
      Service::Logger::Log(logger_.Get(), Service::LOG_TRIVIA, "_invokeCalled = %1", _invokeCalled);
   }
   LATTIX_ASSERT(_invokeCalled == SC_INVK_NONE);
   if (_procState.load() == SC_ERROR) {
      _lastError = "Initialization Error  - Resource issues during object construction";
      return false;
   }
   try {
      InvokeInt(mergeStderr, Callback());
   } catch (const FileIOException& error) {
      FailStart(error, true);
      return false;
   } catch (const Exception& error) {
      FailStart(error, false);
      return false;
   }
   LATTIX_ASSERT(_procState.load() == SC_RUNNING && _invokeCalled == SC_INVK_CALLED);
   LockGuard mutexGuard(*mutex_);
   ++invocationId_;
   return true;
}

bool SysCommandPosix::AsyncInvoke(bool mergeStderr, int64_t timeoutMicros, const Callback& callback)
{
   LATTIX_ASSERT(callback);
   LockGuard guard(*this);
   LATTIX_ASSERT(_invokeCalled == SC_INVK_NONE);
   std::unique_ptr<Exception> failure;
   try {
      if (_procState.load() == SC_ERROR) {
         throw InvalidStateException("Process is already in error state");
      }
      InvokeInt(mergeStderr, callback);
      LATTIX_ASSERT(!ReaperMgr::IsReaperShutDown());
   } catch (const InvalidStateException& error) {
      failure.reset(error.Clone());
      FailStart(error, true);
   } catch (const FileIOException& error) {
      failure.reset(error.Clone());
      FailStart(error, true);
   } catch (const Exception& error) {
      failure.reset(error.Clone());
      FailStart(error, false);
   }
   if (failure) {
      {
         LockGuard mutexGuard(*mutex_);
         callback_ = nullptr;
      }
      Ref<AsyncInvokeCallback> posted(new AsyncInvokeCallback(this, failure.release(), callback));
      Pool()->Post([posted]() { posted->Run(); });
      return false;
   }
   LATTIX_ASSERT(_procState.load() == SC_RUNNING && _invokeCalled == SC_INVK_CALLED);
   LockGuard mutexGuard(*mutex_);
   ++invocationId_;
   if (timeoutMicros == -1) {
      return true;
   }
   timer_.Release();
   Ref<AsyncInvokeTimeoutCallback> timeout(new AsyncInvokeTimeoutCallback(this, callback, invocationId_));
   Pool()->Schedule([timeout](ScheduledItem*) { timeout->Run(); }, timeoutMicros, timer_);
   LATTIX_ASSERT(!timer_.IsNull());
   _invokeCalled = SC_INVK_ASYNC;
   return true;
}

bool SysCommandPosix::SetStatus(int32_t rawStatus)
{
   LockGuard guard(*mutex_);
   LATTIX_ASSERT(_procState.load() != SC_ERROR && (rawStatus & 0xFF) != 0x7F);
   exited_ = true;
   rawStatus_ = rawStatus;
   // The reaper signalled the child's group before it collected the status.
   if (callback_) {
      Ref<SysCommandPosix> self(this);
      Pool()->Post([self]() { self->RunCompletion(); });
   }
   condition_->Broadcast();
   return true;
}

void SysCommandPosix::SetStatusLost(const std::string& reason)
{
   LockGuard guard(*mutex_);
   exited_ = true;
   statusLost_ = true;
   lostReason_ = reason;
   if (callback_) {
      Ref<SysCommandPosix> self(this);
      Pool()->Post([self]() { self->RunCompletion(); });
   }
   condition_->Broadcast();
}

int32_t SysCommandPosix::GetTermSignal()
{
   LockGuard guard(*this);
   return termSignal_;
}

bool SysCommandPosix::HasCoreDumped()
{
   LockGuard guard(*this);
   return coreDumped_;
}

bool SysCommandPosix::StatusArrived()
{
   LockGuard guard(*mutex_);
   return exited_;
}

void SysCommandPosix::RunCompletion()
{
   Callback callback;
   {
      LockGuard guard(*this);
      LockGuard mutexGuard(*mutex_);
      if (!callback_) {
         LATTIX_ASSERT(timer_.IsNull());
         return;
      }
      if (!timer_.IsNull()) {
         timer_->Cancel();
         timer_.Release();
      }
      callback.swap(callback_);
      DecodeExitStatus();
      LATTIX_ASSERT(_procState.load() == SC_IDLE);
   }
   callback(this, nullptr);
}

void SysCommandPosix::RunTimeout(uint64_t invocationId, const Callback& callback)
{
   {
      LockGuard guard(*this);
      LockGuard mutexGuard(*mutex_);
      if (invocationId != invocationId_) {
         return;
      }
      timer_.Release();
      // A Kill may have decoded the status already: the posted completion then owns the callback.
      if (!callback_ || _procState.load() != SC_RUNNING) {
         return;
      }
      callback_ = nullptr;
      _lastError = "AsyncInvoke timed out";
   }
   if (LATTIX_LOG_ENABLED(logger_.Get(), Service::LOG_WARNING)) {
      Service::Logger::Log(logger_.Get(), Service::LOG_WARNING, "%1", "AsyncInvoke timed out");
   }
   TimeoutException error;
   callback(this, &error);
}

bool SysCommandPosix::WaitForExit(int64_t timeoutMicros)
{
   LockGuard guard(*this);
   LATTIX_ASSERT(_invokeCalled != SC_INVK_ASYNC);
   return WaitForExitInt(timeoutMicros);
}

bool SysCommandPosix::WaitForExitInt(int64_t timeoutMicros)
{
   LATTIX_ASSERT(IsLockedByCurrentThread());
   {
      LockGuard mutexGuard(*mutex_);
      if (exited_) {
         DecodeExitStatus();
         return true;
      }
   }
   if (_procState.load() == SC_ERROR) {
      _lastError = "Initialization Error  - Resource issues during object construction";
      return false;
   }
   if (_invokeCalled == SC_INVK_NONE) {
      _lastError = "Invoke() was not called or did not complete, " + _lastError;
      return false;
   }
   if (ReaperMgr::IsReaperShutDown()) {
      _lastError = "System Error  - Unexpected shutdown down in reaper, " + ReaperMgr::GetReaperError();
      return false;
   }
   int32_t pid = _pid;
   uint64_t invocationId;
   {
      LockGuard mutexGuard(*mutex_);
      invocationId = invocationId_;
   }
   {
      ScopedUnlock unlocked(*this);
      LockGuard mutexGuard(*mutex_);
      if (timeoutMicros == -1) {
         while (!exited_) {
            condition_->TimedWait(mutex_.Get(), 60000000);
         }
      } else if (!exited_) {
         condition_->TimedWait(mutex_.Get(), timeoutMicros);
      }
   }
   LockGuard mutexGuard(*mutex_);
   LATTIX_ASSERT(pid == _pid && invocationId == invocationId_ && _procState.load() != SC_ERROR);
   if (exited_) {
      DecodeExitStatus();
      return true;
   }
   _lastError = FormatToString("Timeout occured after %1 microseconds", timeoutMicros);
   return false;
}

void SysCommandPosix::DecodeExitStatus()
{
   LATTIX_ASSERT(IsLockedByCurrentThread() && exited_ && _procState.load() != SC_ERROR);
   if (statusLost_) {
      exitCodeKnown_ = false;
      exitCode_ = 1;
      _lastError = FormatToString("Exit status of pid %1 is unknown: %2", _pid, lostReason_);
      _procState = SC_IDLE;
      return;
   }
   int32_t status = rawStatus_;
   int32_t signalNumber = status & 0x7F;
   if (signalNumber != 0 && signalNumber != 0x7F) {
      termSignal_ = signalNumber;
      coreDumped_ = (status & 0x80) != 0;
      exitCode_ = 1;
   } else {
      exitCode_ = signalNumber != 0 ? 1 : (status >> 8) & 0xFF;
   }
   _procState = SC_IDLE;
}

bool SysCommandPosix::KillInt()
{
   LATTIX_ASSERT(IsLockedByCurrentThread());
   if (_pid == -1) {
      return false;
   }
   LATTIX_ASSERT(_pid != 0);
   if (!ReaperMgr::KillCmdObject(this)) {
      return false;
   }
   return WaitForExitInt(600000000);
}

size_t SysCommandPosix::PipeIndex(uint32_t streamType) const
{
   if (streamType == SC_STREAM_IN) {
      return 0;
   }
   return streamType == SC_STREAM_ERR && !mergeStderr_ ? 2 : 1;
}

// Waits for the pipe, or for CloseStream of it; false (with _lastError) when
// the pipe is being closed. A closed pipe (-1) and a descriptor that
// asynchronous use made non-blocking go straight to the system call, which
// answers at once (EBADF, EAGAIN) and touches no other descriptor.
bool SysCommandPosix::WaitUntilReady(int fd, short events, size_t index)
{
   if (fd < 0 || IsNonBlocking(fd)) {
      return true;
   }
   struct pollfd watched[2] = {{fd, events, 0}, {wakeFd_, POLLIN, 0}};
   for (;;) {
      if (closing_[index].load()) {
         _lastError = "Stream is closed";
         return false;
      }
      int ready = poll(watched, 2, -1);
      if (ready < 0 && errno != EINTR) {
         return true;  // the system call itself reports the failure
      }
      if (ready > 0 && watched[0].revents != 0) {
         return true;
      }
      if (ready > 0 && !closing_[index].load()) {
         // Another pipe is being closed: its closer takes the wake-up back at once.
         sched_yield();
      }
   }
}

bool SysCommandPosix::ReadInt(uint32_t streamType, char* buffer, int32_t bufferSize, int32_t& bytesRead)
{
   bytesRead = 0;
   if (!IsOutputType(streamType)) {
      _lastError = "ReadInt: Invalid streamType argument to ReadInt";
      return false;
   }
   if (bufferSize <= 0) {
      _lastError = "ReadInt: Invalid argument Buffer size <= 0";
      return false;
   }
   if (buffer == nullptr) {
      _lastError = "ReadInt: Invalid argument buf is null";
      return false;
   }
   int fd = streamType == SC_STREAM_ERR ? _err : _out;
   if (!WaitUntilReady(fd, POLLIN, PipeIndex(streamType))) {
      return false;
   }
   ssize_t got;
   do {
      got = read(fd, buffer, static_cast<size_t>(bufferSize));
   } while (got < 0 && errno == EINTR);
   if (got == 0) {
      _eof[EofIndex(streamType)] = true;
      return false;
   }
   if (got < 0) {
      int error = errno;
      _lastError = error == EAGAIN ? std::string("Nothing ready to read")
                                   : FormatToString("read() failed errno:%1 %2", error, ErrnoText(error));
      return false;
   }
   ++_ioxs;
   _bytesRX += got;
   bytesRead = static_cast<int32_t>(got);
   return true;
}

bool SysCommandPosix::WriteInt(const std::string& data)
{
   size_t written = 0;
   while (written < data.size()) {
      if (!WaitUntilReady(_in, POLLOUT, PipeIndex(SC_STREAM_IN))) {
         return false;
      }
      ssize_t result = write(_in, data.data() + written, data.size() - written);
      if (result >= 0) {
         ++_ioxs;
         _bytesTX += result;
         written += static_cast<size_t>(result);
         continue;
      }
      int error = errno;
      if (error == EINTR) {
         continue;
      }
      if (error == EAGAIN) {
         _lastError = "Nothing ready to read";
         return false;
      }
      std::string text = ErrnoText(error);
      if (LATTIX_LOG_ENABLED(logger_.Get(), Service::LOG_ERROR)) {
         Service::Logger::Log(logger_.Get(), Service::LOG_ERROR, "write() failed %1, %2", error, text);
      }
      _lastError = "Write failed reason" + text;
      return false;
   }
   return true;
}

void SysCommandPosix::CloseStreamInt(uint32_t streamType)
{
   int32_t* fd;
   Ref<FdStreamAsio>* stream;
   LockableObject* streamLock;
   switch (streamType) {
   case SC_STREAM_IN:
      fd = &_in;
      stream = &_inStream;
      streamLock = stdinLock_.Get();
      break;
   case SC_STREAM_ERR:
      fd = &_err;
      stream = &_errStream;
      streamLock = mergeStderr_ ? stdoutLock_.Get() : stderrLock_.Get();
      break;
   case SC_STREAM_OUT:
   case SC_STREAM_OUTERR:
      fd = &_out;
      stream = &_outStream;
      streamLock = stdoutLock_.Get();
      break;
   default:
      if (LATTIX_LOG_ENABLED(logger_.Get(), Service::LOG_ERROR)) {
         Service::Logger::Log(logger_.Get(), Service::LOG_ERROR, "Invalid streamType %1, ignored.", streamType);
      }
      return;
   }
   Ref<FdStreamAsio> closing;
   size_t index = PipeIndex(streamType);
   closing_[index] = true;
   eventfd_write(wakeFd_, 1);
   {
      // The wake-up releases a reader or writer waiting on the pipe; later ones
      // find the descriptor gone instead of a reused number.
      LockGuard pipeGuard(*streamLock);
      eventfd_t consumed;
      eventfd_read(wakeFd_, &consumed);
      closing_[index] = false;
      LockGuard guard(*this);
      *fd = -1;
      closing.Swap(*stream);
      // Merged output: both names of the one pipe go.
      if (mergeStderr_ && streamType != SC_STREAM_IN) {
         _out = _err = -1;
         _outStream.Release();
         _errStream.Release();
      }
   }
   if (!closing.IsNull()) {
      closing->Close();
   }
}

void SysCommandPosix::GetStream(uint32_t streamType, Ref<GenericStream>& out)
{
   LockGuard guard(*this);
   if (!IsOutputType(streamType)) {
      if (LATTIX_LOG_ENABLED(logger_.Get(), Service::LOG_ERROR)) {
         Service::Logger::Log(logger_.Get(), Service::LOG_ERROR, "Invalid stream type argument: %1", streamType);
      }
      throw InvalidArgumentException(_lastError);
   }
   const Ref<FdStreamAsio>& stream = streamType == SC_STREAM_ERR ? _errStream : _outStream;
   if (stream.IsNull()) {
      if (LATTIX_LOG_ENABLED(logger_.Get(), Service::LOG_ERROR)) {
         Service::Logger::Log(logger_.Get(), Service::LOG_ERROR,
                              "Stream (%1) is not initialized. Async/Invoke() must be called first.", streamType);
      }
      throw InvalidStateException("Stream is not initialized");
   }
   out = stream.Get();
}

void SysCommandPosix::GetStdinStream(Ref<GenericStream>& out)
{
   LockGuard guard(*this);
   if (_inStream.IsNull()) {
      if (LATTIX_LOG_ENABLED(logger_.Get(), Service::LOG_ERROR)) {
         Service::Logger::Log(logger_.Get(), Service::LOG_ERROR,
                              "Stream (%1) is not initialized. Async/Invoke() must be called first.", 0);
      }
      throw InvalidStateException("Stream is not initialized");
   }
   out = _inStream.Get();
}

std::string SysCommandPosix::ToString() const
{
   return "OBJ: " + std::string(typeid(this).name()) + " @" + AddressText(this) + " { MAXPATHLEN(4096), _in(" +
          std::to_string(_in) + "), _out(" + std::to_string(_out) + "), _err(" + std::to_string(_err) +
          "), _inStream(" + StreamText(_inStream) + "), _outStream(" + StreamText(_outStream) +
          "), _errStream(" + StreamText(_errStream) + "), _pid(" + std::to_string(_pid) + "), " +
          ReaperMgr::ToString() + SysCommandBase::ToString() + "}";
}

} // namespace System
} // namespace Lattix
