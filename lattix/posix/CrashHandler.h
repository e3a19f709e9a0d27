#pragma once

#include <cstdint>
#include <string>

namespace Lattix {
namespace System {

// Crash signals and uncaught exceptions write a crash report into the dump
// location and abort; SIGPIPE is ignored; core files are unlimited.
void InstallCrashHandlers();

// Base name (cut to 31 characters) and directory (cut to 4096) of crash
// reports and live cores; no report is written while either is empty.
void SetDumpLocation(const char* name, const char* directory);

// True on a thread that runs the crash handler (a signal handler, or the
// terminate handler).
bool InCrashHandler();

// Logs the message with a backtrace (from a forked copy where possible) and aborts.
[[noreturn]] void SystemPanic(const char* message);
void LogPanicMessage(const char* message);

// Writes a core of the running process with the core-dump tool and returns.
// The tool runs as a child-process command: on a pool thread, with the reaper
// running; otherwise the failure is logged and no core is written.
void WriteLiveCore();
// The core-dump tool, "/usr/bin/gcore" by default.
void SetLiveCoreToolPath(const std::string& path);

// Ends the process at once with the status: no exit handlers, no static destructors.
[[noreturn]] void QuickExit(int32_t status);
[[noreturn]] void AbortProcess();
// Flushes the standard streams, then aborts.
[[noreturn]] void QuickAbort();

// The system's text for an error number, in UTF-8.
std::string ErrnoText(int error);

} // namespace System
} // namespace Lattix
