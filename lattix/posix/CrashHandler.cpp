/*
 * Writes a text report when the process faults or terminates, and can dump a core of the live
 * process through an external tool. InstallCrashHandlers routes four fault signals and
 * std::terminate to CrashHandler, which writes the report into the directory given to
 * SetDumpLocation and then aborts. A fault during the report enters the handler again and appends
 * a second, shorter report; a third goes straight to abort. WriteLiveCore runs in normal context,
 * so it may lock, allocate and start a child.
 */
#include "lattix/posix/CrashHandler.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>

#include "lattix/main/Format.h"
#include "lattix/main/Logger.h"
#include "lattix/main/StaticInit.h"
#include "lattix/posix/ReaperMgr.h"
#include "lattix/posix/SysCommandPosix.h"
#include "lattix/system/ProductInfo.h"
#include "lib/user/UtilBacktrace.h"

// After the logger: its level names would meet syslog's macros.
#include <syslog.h>

// Everything below the handler runs inside a signal handler: no locks, no
// allocation, static or stack buffers only.

namespace Lattix {
namespace System {

namespace {

constexpr size_t NAME_MAX_LENGTH = 31;
constexpr size_t DIRECTORY_MAX_LENGTH = 4096;
constexpr size_t REPORT_SIZE = 4096;

// Static storage, filled in advance by SetDumpLocation, so the handler has nothing to allocate. If
// either text is empty, no report is written.
char dumpName[NAME_MAX_LENGTH + 1];
char dumpDirectory[DIRECTORY_MAX_LENGTH + 1];

// Process-wide: a fault on a second thread during the first report counts as nested too.
std::atomic<int32_t> crashCount{0};
// Set for the whole of a report, register and stack output included, not just for the backtrace.
std::atomic<int32_t> stackTraceInProgress{0};

// The text of the first report and of one written while handling an earlier
// fault, kept in memory so that a core file shows them even when the file
// could not be written.
struct ReportCopy {
   char text[REPORT_SIZE];
   uint64_t used;
};
ReportCopy firstReport;
ReportCopy nestedReport;

// Sends each piece of the report to the open file and to an in-memory copy.
class SignalWriter {
public:
   SignalWriter(int fd, ReportCopy& copy) : fd_(fd), failed_(false), copy_(copy) {}

   void Write(const char* bytes, size_t length)
   {
      // The copy is cut when full, the file is not: with 4000 bytes used, a piece of 200 keeps 96
      // here and goes to the file whole.
      size_t room = REPORT_SIZE - copy_.used;
      size_t kept = length < room ? length : room;
      memcpy(copy_.text + copy_.used, bytes, kept);
      copy_.used += kept;
      if (failed_) {
         return;
      }
      ssize_t written = write(fd_, bytes, length);
      // After one failed or short write the file gets nothing more, while the memory copy
      // continues.
      if (written != static_cast<ssize_t>(length)) {
         failed_ = true;
      }
   }

   void Print(const char* text) { Write(text, strlen(text)); }

   // One line: a text that is empty or lacks its line break gets one.
   void Format(const char* format, ...) __attribute__((format(printf, 2, 3)))
   {
      va_list arguments;
      va_start(arguments, format);
      VFormat(format, arguments);
      va_end(arguments);
   }

   void VFormat(const char* format, va_list arguments)
   {
      // vsnprintf returns the length it wanted, not what it stored: a text of 5000 gives 5000 and
      // is clamped to 4095.
      int length = vsnprintf(line_, sizeof line_, format, arguments);
      if (length < 0) {
         length = 0;
      } else if (static_cast<size_t>(length) >= sizeof line_) {
         length = sizeof line_ - 1;
      }
      if (length == 0 || line_[length - 1] != '\n') {
         // At the clamped length of 4095 this overwrites the terminating null in the last byte.
         // That is fine because Write goes by length, but line_ is then no C string.
         line_[length++] = '\n';
      }
      Write(line_, length);
   }

private:
   int fd_;
   bool failed_;
   ReportCopy& copy_;
   char line_[REPORT_SIZE];
};

void WriteSignalDetails(SignalWriter& writer, int signalNumber, const siginfo_t* info)
{
   writer.Format("Signal %d received, si_code %d, si_errno %d\n", signalNumber, info->si_code,
                 info->si_errno);
   // The code comes before the signal number because it tells how the signal arose: a SIGSEGV sent
   // by kill has a sender but no fault address.
   switch (info->si_code) {
   case SI_USER:
   case SI_TKILL:
      writer.Format("   From pid %d, uid %d\n", info->si_pid, info->si_uid);
      return;
   case SI_ASYNCIO:
      writer.Format("   I/O at %p completed\n", info->si_value.sival_ptr);
      return;
   case SI_MESGQ:
   case SI_QUEUE:
      writer.Format("   From pid %d, uid %d, data %p\n", info->si_pid, info->si_uid,
                    info->si_value.sival_ptr);
      return;
   case SI_TIMER:
      writer.Format("   From timer %d, overrun %d, data %p\n", info->si_timerid, info->si_overrun,
                    info->si_value.sival_ptr);
      return;
   default:
      break;
   }
   switch (signalNumber) {
   case SIGILL:
   case SIGBUS:
   case SIGFPE:
   case SIGSEGV:
      writer.Format("   Bad access at %p\n", info->si_addr);
      return;
   case SIGCHLD:
      writer.Format("   From pid %d, uid %d, status %x\n", info->si_pid, info->si_uid,
                    info->si_status);
      writer.Format("   Time consumed u/s %ld/%ld\n", static_cast<long>(info->si_utime),
                    static_cast<long>(info->si_stime));
      return;
   case SIGPOLL:
      writer.Format("   Poll event %lx ready on fd %d\n", static_cast<long>(info->si_band),
                    info->si_fd);
      return;
   default: {
      const uint32_t* words = reinterpret_cast<const uint32_t*>(&info->si_pid);
      // The fourth word is passed over, so the longs start 16 bytes after si_pid.
      const unsigned long* longs = reinterpret_cast<const unsigned long*>(words + 4);
      writer.Format("   [ %x, %x, %x, %lx, %lx ]\n", words[0], words[1], words[2], longs[0],
                    longs[1]);
      return;
   }
   }
}

// Raw stack memory of the interrupted code: the address checker's guard
// zones there are not this reader's concern.
__attribute__((no_sanitize("address"))) uint32_t ReadStackWord(const uint32_t* word)
{
   return *word;
}

void WriteRegisters(SignalWriter& writer, const ucontext_t* context)
{
   // The register names exist only on x86-64, so another processor needs its own version of this
   // function.
   const greg_t* registers = context->uc_mcontext.gregs;
   writer.Format("[pc] %16llx [psr] %16llx\n",
                 static_cast<unsigned long long>(registers[REG_RIP]),
                 static_cast<unsigned long long>(registers[REG_EFL]));

   // This machine's general registers in their architectural order.
   static const int general[] = {
      REG_RAX, REG_RBX, REG_RCX, REG_RDX, REG_RSI, REG_RDI, REG_RBP, REG_RSP,
      REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15,
   };
   constexpr int count = sizeof general / sizeof general[0];
   // Each pass reads four entries, so the table's length has to stay a multiple of four. Its 16
   // entries give four lines, and [7] is the stack pointer.
   for (int i = 0; i < count; i += 4) {
      writer.Format("[%2d] %16llx [%2d] %16llx [%2d] %16llx [%2d] %16llx\n",
                    i, static_cast<unsigned long long>(registers[general[i]]),
                    i + 1, static_cast<unsigned long long>(registers[general[i + 1]]),
                    i + 2, static_cast<unsigned long long>(registers[general[i + 2]]),
                    i + 3, static_cast<unsigned long long>(registers[general[i + 3]]));
   }

   // Dumps 8 lines of 16 bytes, 128 bytes upwards from the stack pointer. If that pointer is bad,
   // the read faults and the handler runs again for the nested report.
   const uint32_t* stack = reinterpret_cast<const uint32_t*>(registers[REG_RSP]);
   for (int line = 0; line < 8; ++line) {
      const uint32_t* words = stack + line * 4;
      writer.Format("stack %p : 0x%08x 0x%08x 0x%08x 0x%08x\n", static_cast<const void*>(words),
                    ReadStackWord(words), ReadStackWord(words + 1), ReadStackWord(words + 2),
                    ReadStackWord(words + 3));
   }
}

// The C library's writer hands its lines to the report's line formatter.
void FormatReportLine(void* data, const char* format, ...)
{
   va_list arguments;
   va_start(arguments, format);
   static_cast<SignalWriter*>(data)->VFormat(format, arguments);
   va_end(arguments);
}

// The readable backtrace of the faulting thread, innermost frame first.
void WriteBacktrace(SignalWriter& writer)
{
   Util_Backtrace(0, FormatReportLine, &writer);
}

void WriteCrashReport(bool nested, int signalNumber, const siginfo_t* info,
                      const ucontext_t* context)
{
   // At most 4096 characters: a longer path is cut.
   char path[DIRECTORY_MAX_LENGTH + 1];
   // For example "/dumps/app-120-7.txt" for name app, process 120 and build 7. A nested report
   // gets the same path and so lands in the same file.
   if (snprintf(path, sizeof path, "%s/%s-%u-%u%s", dumpDirectory, dumpName,
                static_cast<unsigned>(getpid()), GetProductBuildNumber(), ".txt") < 0) {
      return;
   }

   // exchange returns the earlier value: a report that finds 1 has interrupted another and skips
   // the backtrace, which may be what faulted.
   bool inTrace = stackTraceInProgress.exchange(1) != 0;

   // Only the first report empties a file left by an earlier process with the same id; truncating
   // in the nested one would erase the first report.
   int flags = O_WRONLY | O_CREAT | O_APPEND | (nested ? 0 : O_TRUNC);
   int fd;
   do {
      fd = open(path, flags, 0600);
   } while (fd < 0 && errno == EINTR);

   if (fd >= 0) {
      SignalWriter writer(fd, nested ? nestedReport : firstReport);
      writer.Format("Crash Report build=%u\n", GetProductBuildNumber());
      if (inTrace) {
         writer.Print("Died with following fault while generating stack trace:\n");
      } else if (nested) {
         writer.Print("Died while handling preceeding fault:\n");
      }
      if (info != nullptr) {
         WriteSignalDetails(writer, signalNumber, info);
      } else {
         writer.Print("Non-signal termination");
      }
      if (context != nullptr) {
         WriteRegisters(writer, context);
      }
      if (!inTrace) {
         WriteBacktrace(writer);
      }
      writer.Print("Crash Report complete\n");
      close(fd);
   }
   // Only the report that set the flag clears it, so a nested one leaves it to its owner.
   if (!inTrace) {
      stackTraceInProgress.store(0);
   }
}

// Per thread, so other threads still read false while one crashes. It is not set back, because the
// handler ends in abort.
thread_local bool inCrashHandler = false;

void CrashHandler(int signalNumber, siginfo_t* info, void* context)
{
   inCrashHandler = true;
   // The first fault gets 0 and a fresh report, the second 1 and a nested one. From 2 on only
   // abort is left, which stops endless recursion.
   int32_t old = crashCount.fetch_add(1);
   if (old <= 1 && dumpName[0] != '\0' && dumpDirectory[0] != '\0') {
      WriteCrashReport(old == 1, signalNumber, info, static_cast<const ucontext_t*>(context));
   }
   // SIGABRT is not among the signals hooked below, so abort does not lead back into this handler.
   abort();
}

void TerminateHandler()
{
   // Without signal information the report says so and leaves out the registers, but still has the
   // backtrace.
   CrashHandler(0, nullptr, nullptr);
}

std::atomic<bool> dumpInProgress{false};

std::mutex& ToolPathMutex()
{
   // Allocated and never deleted, so it stays usable while static objects are being destroyed at
   // exit.
   static std::mutex* mutex = new std::mutex;
   return *mutex;
}

// Hold ToolPathMutex for as long as the returned reference is used.
std::string& ToolPath()
{
   static std::string* path = new std::string("/usr/bin/gcore");
   return *path;
}

void LogLiveCoreError(const char* format, const std::string& detail)
{
   Service::Logger* logger = Service::GetDefaultLoggerAtAnyStage();
   if (LATTIX_LOG_ENABLED(logger, Service::LOG_ERROR)) {
      Service::Logger::Log(logger, Service::LOG_ERROR, format, FormatArg(detail));
   }
}

// Runs the core-dump tool as a child-process command and waits for it; false
// when it could not be started.
bool RunCoreDumpTool(const std::string& tool, const std::string& corePrefix,
                     const std::string& processId)
{
   if (ReaperMgr::IsReaperShutDown()) {
      // Commands cannot start without the reaper; the dump is skipped instead.
      LogLiveCoreError("Failed to start core dump tool: %1", std::string("child-process reaper is not running"));
      return false;
   }
   Ref<SysCommandPosix> command(new SysCommandPosix);
   // argv[0] is the tool already: the arguments are only what follows it.
   command->SetCommand(tool);
   command->SetArguments({"-o", corePrefix, processId});
   // One merged pipe, drained to its end: a tool that writes more than a pipe
   // holds would otherwise never exit.
   if (!command->Invoke(true)) {
      LogLiveCoreError("Failed to start core dump tool: %1", command->GetLastError());
      return false;
   }
   // The tool gets no input; closing the stream lets it read an end of file instead of waiting.
   command->CloseStream(SC_STREAM_IN);
   while (!command->IsEof(SC_STREAM_OUT) && !command->Read(SC_STREAM_OUT, 4096, false).empty()) {
   }
   if (!command->WaitForExit(-1)) {
      // A failed wait is only logged: the result still says true, as the tool did start.
      LogLiveCoreError("Failed to wait: %1", command->GetLastError());
   }
   return true;
}

// target needs maxLength + 1 bytes. A null source gives an empty text, and a name of 40 characters
// with a limit of 31 keeps its first 31.
void CopyCut(char* target, const char* source, size_t maxLength)
{
   if (source == nullptr) {
      source = "";
   }
   size_t length = strnlen(source, maxLength);
   memcpy(target, source, length);
   target[length] = '\0';
}

} // namespace

void InstallCrashHandlers()
{
   SetStaticInitCompleted();

   struct sigaction action;
   memset(&action, 0, sizeof action);
   action.sa_sigaction = CrashHandler;
   // SA_SIGINFO delivers the fault details and registers. Without SA_NODEFER a second fault of the
   // same kind inside the handler would be blocked, and the kernel would end the process with no
   // nested report.
   action.sa_flags = SA_SIGINFO | SA_NODEFER;
   sigemptyset(&action.sa_mask);
   for (int signalNumber : {SIGSEGV, SIGFPE, SIGILL, SIGBUS}) {
      if (sigaction(signalNumber, &action, nullptr) != 0) {
         syslog(LOG_ALERT, "Failed to register handler for signal %d %d", signalNumber, errno);
      }
   }

   struct sigaction ignore;
   memset(&ignore, 0, sizeof ignore);
   // Writing to a pipe or socket whose reader has gone then fails with EPIPE instead of ending the
   // process.
   ignore.sa_handler = SIG_IGN;
   sigemptyset(&ignore.sa_mask);
   if (sigaction(SIGPIPE, &ignore, nullptr) != 0) {
      syslog(LOG_ALERT, "Failed to register SIGPIPE handler %d", errno);
   }

   // Raising the hard limit needs privilege, so this can fail in an ordinary process; the handlers
   // stay installed regardless.
   struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
   if (setrlimit(RLIMIT_CORE, &unlimited) != 0) {
      syslog(LOG_ALERT, "Failed to change ulimit for core %d", errno);
   }

   std::set_terminate(TerminateHandler);
}

bool InCrashHandler()
{
   return inCrashHandler;
}

// Call this before a crash can happen; until both texts are set, CrashHandler only aborts.
void SetDumpLocation(const char* name, const char* directory)
{
   CopyCut(dumpName, name, NAME_MAX_LENGTH);
   CopyCut(dumpDirectory, directory, DIRECTORY_MAX_LENGTH);
}

void WriteLiveCore()
{
   // A second caller returns at once and does not wait for the dump already running.
   if (dumpInProgress.exchange(true)) {
      return;
   }
   // The longest result fits: 4096 for the directory, 6 for "/core.", 31 for the name and a null
   // make 4134 of 4135 bytes.
   char corePrefix[DIRECTORY_MAX_LENGTH + NAME_MAX_LENGTH + 8];
   if (snprintf(corePrefix, sizeof corePrefix, "%s/core.%s", dumpDirectory, dumpName) < 0) {
      corePrefix[0] = '\0';
   }
   char processId[16];
   snprintf(processId, sizeof processId, "%u", static_cast<unsigned>(getpid()));
   std::string tool;
   {
      std::lock_guard<std::mutex> guard(ToolPathMutex());
      // Copied, so the lock is not held while the tool runs and SetLiveCoreToolPath need not wait
      // for a dump.
      tool = ToolPath();
   }
   // The core is an optional diagnostic: a tool that cannot be started is
   // logged, it does not end the process.
   RunCoreDumpTool(tool, corePrefix, processId);
   dumpInProgress.store(false);
}

void SetLiveCoreToolPath(const std::string& path)
{
   std::lock_guard<std::mutex> guard(ToolPathMutex());
   // Takes effect with the next dump, as a running one works on its own copy.
   ToolPath() = path;
}

} // namespace System
} // namespace Lattix
