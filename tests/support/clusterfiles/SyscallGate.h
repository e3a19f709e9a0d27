#pragma once

// Holds chosen system calls of one thread at the kernel's door until the test
// lets them run, fails them, or interrupts them with a real SIGALRM timer
// aimed at that thread: a datastore call that blocks, a signal arriving in the
// middle of it, or two holders interleaved at an exact point, without a fake
// file layer. Built on a seccomp listener; the trap ends with the thread.
//
//   gate thread:  gate.TrapThisThread({SYS_fsync}); file->Sync();
//   test thread:  gate.WaitTrapped(); gate.Next(call); gate.Fail(call, EIO); ...
//
// The trap is the thread's for good: the trapped thread must end before the
// gate does (a trapped call without a listener fails with ENOSYS). Interrupt
// needs a SIGALRM handler installed without SA_RESTART (the default action
// ends the process).

#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <limits.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace OvoTest {
namespace ClusterFiles {

class SyscallGate {
public:
   struct Call {
      uint64_t id = 0;
      long number = -1;
      uint64_t args[6] = {};
   };

   SyscallGate() = default;
   ~SyscallGate()
   {
      if (timerArmed_) {
         timer_delete(timer_);
      }
      if (listener_ >= 0) {
         close(listener_);
      }
   }
   SyscallGate(const SyscallGate&) = delete;
   SyscallGate& operator=(const SyscallGate&) = delete;

   // On the thread to trap, before the calls; false when this kernel refuses.
   bool TrapThisThread(const std::vector<long>& calls)
   {
      int listener = InstallFilter(calls);
      const int error = listener >= 0 ? 0 : errno;
      std::lock_guard<std::mutex> hold(lock_);
      error_ = error;
      thread_ = static_cast<pid_t>(syscall(SYS_gettid));
      listener_ = listener;
      installed_ = true;
      changed_.notify_all();
      return listener >= 0;
   }

   // On the test thread: waits (ten seconds at most) until TrapThisThread ran; false when it failed.
   bool WaitTrapped()
   {
      std::unique_lock<std::mutex> hold(lock_);
      changed_.wait_for(hold, std::chrono::seconds(10), [this] { return installed_; });
      return listener_ >= 0;
   }

   // The next trapped call; false once the thread is gone, or after ten seconds without one.
   bool Next(Call& call)
   {
      struct pollfd ready = {listener_, POLLIN, 0};
      if (poll(&ready, 1, 10000) != 1 || (ready.revents & POLLIN) == 0) {
         return false;
      }
      struct seccomp_notif request;
      std::memset(&request, 0, sizeof request);
      if (ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) {
         return false;
      }
      call.id = request.id;
      call.number = request.data.nr;
      for (int i = 0; i < 6; ++i) {
         call.args[i] = request.data.args[i];
      }
      return true;
   }

   // The call runs as if it had never been held.
   void Let(const Call& call) { Answer(call, SECCOMP_USER_NOTIF_FLAG_CONTINUE, 0); }

   // The call fails with error, without running.
   void Fail(const Call& call, int error) { Answer(call, 0, -error); }

   // The call returns value, without running: for a listener that made the
   // call itself (the thread's descriptors are the process's).
   void Return(const Call& call, int64_t value) { Answer(call, 0, 0, value); }

   // A SIGALRM from a one-shot timer hits the held call's thread, which must
   // have a handler; without SA_RESTART the call then fails with EINTR, and a
   // retry comes back through Next.
   void Interrupt(const Call&)
   {
      if (!timerArmed_) {
         struct sigevent event;
         std::memset(&event, 0, sizeof event);
         event.sigev_notify = SIGEV_THREAD_ID;
         event.sigev_signo = SIGALRM;
         event._sigev_un._tid = thread_;
         if (timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0) {
            return;
         }
         timerArmed_ = true;
      }
      struct itimerspec when;
      std::memset(&when, 0, sizeof when);
      when.it_value.tv_nsec = 1000000;
      timer_settime(timer_, 0, &when, nullptr);
   }

   // Lets every further call run until the thread is gone (ten seconds at most between calls).
   void LetAll()
   {
      Call call;
      while (Next(call)) {
         Let(call);
      }
   }

   pid_t Thread() const { return thread_; }

   // The bytes at a held call's address, read through the kernel: the held
   // thread wrote them before its call, an order only the kernel's hand-over
   // makes, which a race checker cannot see in a plain read.
   static bool ReadMemory(uint64_t address, size_t length, std::string& out)
   {
      out.assign(length, '\0');
      if (length == 0) {
         return true;
      }
      struct iovec local = {&out[0], length};
      struct iovec remote = {reinterpret_cast<void*>(address), length};
      return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(length);
   }

   // The text at a held call's address (a path argument), read as ReadMemory does.
   static bool ReadText(uint64_t address, std::string& out)
   {
      out.clear();
      while (out.size() < PATH_MAX) {
         // Never across a page: the next one may not be mapped.
         const size_t room = 4096 - (address % 4096);
         std::string chunk;
         if (!ReadMemory(address, room, chunk)) {
            return false;
         }
         size_t end = chunk.find('\0');
         if (end != std::string::npos) {
            out += chunk.substr(0, end);
            return true;
         }
         out += chunk;
         address += room;
      }
      return false;
   }

   // fstat of a held call's descriptor, as a plain system call: a race checker
   // that follows descriptors would take it for a race with the held thread,
   // which opened it in an order only the kernel's hand-over makes.
   static int Stat(long descriptor, struct stat& status)
   {
      return static_cast<int>(syscall(SYS_newfstatat, static_cast<int>(descriptor), "", &status, AT_EMPTY_PATH));
   }

   // The text at a held call's address; empty when it cannot be read.
   static std::string Text(uint64_t address)
   {
      std::string text;
      return ReadText(address, text) ? text : std::string();
   }

   // Why the kernel refused the trap (errno), 0 when it took it.
   int Error()
   {
      std::lock_guard<std::mutex> hold(lock_);
      return error_;
   }

private:
   static int InstallFilter(const std::vector<long>& calls)
   {
#if defined(__x86_64__)
      const uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
      const uint32_t arch = AUDIT_ARCH_AARCH64;
#else
      const uint32_t arch = 0;
#endif
      const auto count = static_cast<uint8_t>(calls.size());
      std::vector<sock_filter> program = {
         BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
         BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 0, static_cast<uint8_t>(count + 1)),
         BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      };
      for (uint8_t i = 0; i < count; ++i) {
         program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(calls[i]),
                                    static_cast<uint8_t>(count - i), 0));
      }
      program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
      program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
      struct sock_fprog filter = {static_cast<unsigned short>(program.size()), program.data()};
      // Only this thread: the flag and the filter are the thread's own.
      if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
         return -1;
      }
      return static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER,
                                      &filter));
   }

   void Answer(const Call& call, uint32_t flags, int32_t error, int64_t value = 0)
   {
      struct seccomp_notif_resp response;
      std::memset(&response, 0, sizeof response);
      response.id = call.id;
      response.flags = flags;
      response.error = error;
      response.val = value;
      // ENOENT: the call was interrupted meanwhile and is no longer held.
      ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, &response);
   }

   std::mutex lock_;
   std::condition_variable changed_;
   bool installed_ = false;
   int listener_ = -1;
   int error_ = 0;
   pid_t thread_ = 0;
   timer_t timer_{};
   bool timerArmed_ = false;
};

} // namespace ClusterFiles
} // namespace OvoTest
