#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "lattix/asio/FdStreamAsio.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Object.h"
#include "lattix/system/SysCommandBase.h"

namespace Lattix {
namespace System {

class Condition;
class ScheduledItem;
class ThreadPool;

// A command whose child is forked and executed here, with three pipes over
// fd streams; its status comes from the reaper.
class SysCommandPosix : public SysCommandBase {
public:
   // Posted when a start failed: hands the failure to the caller's callback.
   class AsyncInvokeCallback : public ObjectImpl {
   public:
      AsyncInvokeCallback(SysCommandPosix* command, Exception* error, const Callback& callback);
      void Run();

   private:
      Ref<SysCommandPosix> command_;
      Callback callback_;
      std::unique_ptr<Exception> error_;
   };

   // Scheduled by a timed AsyncInvoke; acts only for the run it guards.
   class AsyncInvokeTimeoutCallback : public ObjectImpl {
   public:
      AsyncInvokeTimeoutCallback(SysCommandPosix* command, const Callback& callback, uint64_t invocationId);
      void Run();

   private:
      Ref<SysCommandPosix> command_;
      Callback callback_;
      uint64_t invocationId_;
   };

   SysCommandPosix();

   bool Invoke(bool mergeStderr) override;
   bool WaitForExit(int64_t timeoutMicros) override;
   bool AsyncInvoke(bool mergeStderr, int64_t timeoutMicros, const Callback& callback) override;
   void GetStream(uint32_t streamType, Ref<GenericStream>& out) override;
   void GetStdinStream(Ref<GenericStream>& out) override;

   bool ReadInt(uint32_t streamType, char* buffer, int32_t bufferSize, int32_t& bytesRead) override;
   void CloseStreamInt(uint32_t streamType) override;
   bool WriteInt(const std::string& data) override;
   bool KillInt() override;
   uint64_t GetMaxCommandLength() override { return 4096; }

   // The reaper's delivery of the child's waitpid status.
   bool SetStatus(int32_t rawStatus);
   // The reaper could not collect the child's status: the run ends with an
   // unknown exit code (GetExitCode fails with the reason).
   void SetStatusLost(const std::string& reason);
   int32_t GetPid() const { return _pid; }
   // Of the last decoded status: the signal that ended the child (0: none).
   int32_t GetTermSignal();
   bool HasCoreDumped();
   std::string ToString() const override;

protected:
   ~SysCommandPosix() override;

   bool StatusArrived() override;

   int32_t _in;
   int32_t _out;
   int32_t _err;
   int32_t _pid;

private:
   void InvokeInt(bool mergeStderr, const Callback& callback);
   void ForkChild(int stdinPipe[2], int stdoutPipe[2], int stderrPipe[2]);
   void OpenStreams(int& inGuarded, int& outGuarded, int& errGuarded);
   void ReleaseStreams();
   bool WaitForExitInt(int64_t timeoutMicros);
   void DecodeExitStatus();
   void RunCompletion();
   void RunTimeout(uint64_t invocationId, const Callback& callback);
   void FailStart(const Exception& error, bool keepState);
   ThreadPool* Pool();
   size_t PipeIndex(uint32_t streamType) const;
   bool WaitUntilReady(int fd, short events, size_t index);

   Ref<FdStreamAsio> _inStream;
   Ref<FdStreamAsio> _outStream;
   Ref<FdStreamAsio> _errStream;
   Ref<Service::Logger> logger_;
   bool exited_;
   int32_t termSignal_;
   bool coreDumped_;
   Ref<Condition> condition_;
   Ref<LockableObject> mutex_;
   int32_t rawStatus_;
   bool statusLost_;
   std::string lostReason_;
   Callback callback_;
   uint64_t invocationId_;
   Ref<ScheduledItem> timer_;
   // Signalled by CloseStream so that a reader or writer waiting on that pipe gives up.
   int wakeFd_;
   std::atomic<bool> closing_[3];
};

} // namespace System
} // namespace Lattix
