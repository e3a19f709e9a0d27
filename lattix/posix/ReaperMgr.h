#pragma once

#include <cstdint>
#include <string>

namespace Lattix {
namespace System {

class SysCommandPosix;
class ThreadPool;

// The one collector of child-process statuses: a long task of the thread pool
// polls the registered children every 50 ms and hands each status to its
// command; it sleeps without system calls while none is registered.
class ReaperMgr {
public:
   // On a pool thread, once; the task then runs for the life of the process.
   static bool InitializeReaper();
   static bool SetSigHandler(void (*handler)(int));
   // Registers a freshly started command under its pid.
   static void AddCmdObject(SysCommandPosix* command);
   // Kills the command's process group while the reaper still holds it.
   static bool KillCmdObject(SysCommandPosix* command);
   // SIGTERM, SIGCONT, SIGKILL to the group; false when it no longer exists.
   static bool KillProcessGroup(int64_t pid);
   static bool IsReaperShutDown();
   static std::string GetReaperError();
   static void NoteFork();
   static std::string ToString();
   // The pool the reaper runs on, where commands post their completions; null before the start.
   static ThreadPool* GetPool();

   // Statistics for tests and the text form.
   static uint32_t GetWaits();
   static uint32_t GetReaps();
   static int32_t GetPendingCount();
};

} // namespace System
} // namespace Lattix
