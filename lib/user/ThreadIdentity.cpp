#include "lib/user/ThreadIdentity.h"

#include <sys/syscall.h>
#include <unistd.h>

#include "lib/string/Str.h"

namespace {

struct ThreadIdentity {
   pid_t pid;  // the process for which tid was read
   pid_t tid;
   int level;
   char name[32];
};

thread_local ThreadIdentity self;

} // namespace

pthread_t Thread_Self()
{
   return pthread_self();
}

pid_t Thread_KernelId()
{
   pid_t pid = getpid();
   if (self.pid != pid || self.tid == 0) {
      self.pid = pid;
      self.tid = static_cast<pid_t>(syscall(SYS_gettid));
      // A name derived from the parent's id would name another thread.
      self.name[0] = '\0';
   }
   return self.tid;
}

const char* Thread_Name()
{
   pid_t tid = Thread_KernelId();
   if (self.name[0] == '\0') {
      Str_Snprintf(self.name, sizeof self.name, "host-%lu", static_cast<unsigned long>(tid));
   }
   return self.name;
}

bool Thread_InSignal()
{
   return self.level > 0;
}
