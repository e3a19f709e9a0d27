#pragma once

#include <cstdarg>
#include <string>

#include "lattix/main/Logger.h"

// The shared library's component loggers (children of the default logger,
// created by YoxEarlyInit::SetupLogging and kept for the life of the process)
// and the formatter of C-library style messages.
namespace YoxLog {

// A new child of the default logger, with one reference kept for the process.
Lattix::Service::Logger* CreateComponentLogger(const char* name);

// The loggers the library's units write through. Before the logging set-up each
// answers the default logger.
Lattix::Service::Logger* GetLroLogger();           // "yoxLro"
Lattix::Service::Logger* GetTaskInfoLogger();      // "yoxTaskInfo"
Lattix::Service::Logger* GetQavLogger();           // "yoxQav"
Lattix::Service::Logger* GetPlexoLogger();         // "Plexo"
Lattix::Service::Logger* GetUtilLogger();          // "yoxUtil"
Lattix::Service::Logger* GetCryptLogger();         // "yoxCrypt"
Lattix::Service::Logger* GetCommonLogger();        // "yoxCommon"
Lattix::Service::Logger* GetResultFilterLogger();  // "yoxResultFilter"
Lattix::Service::Logger* GetUtilExLogger();        // "UtilEx"
Lattix::Service::Logger* GetCertificateLogger();   // "yoxCertificate"

// Creates the component loggers in their fixed order; run once by the set-up.
void CreateComponentLoggers();

// A message of the C library's levels (11 info, 12 warning, 13 error, -1
// verbose, -2 trivia; any other is fatal) to the default logger; formatted
// into 8192 bytes, or a larger buffer when the format shows it needs one.
void CLibraryLogSink(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

} // namespace YoxLog

void YoxdLogEvent(int level, const char* format, va_list arguments);

// The configured "log.directory" while the application runs and the value is
// not empty; otherwise the framework's default log path for "ovo".
std::string GetAgentLogDirectory();
