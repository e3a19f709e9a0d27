#pragma once

#include <string>

namespace Lattix {
namespace Service {
class Config;
}
} // namespace Lattix

// The shared library's part of process start, on the main thread:
// LoadConfigFile, then InitSsl, then CreateSslContexts.
namespace YoxEarlyInit {

// The product identity recorded with the application.
constexpr const char PRODUCT_NAME[] = "Quandrel Tessellon";
constexpr const char PRODUCT_VERSION[] = "8.0.0";

// Records the product identity, registers the library's thread hooks and
// creates the application from the file over the defaults, then the
// configuration lock. A file that does not load is written to the early crash
// log and answers false.
bool LoadConfigFile(Lattix::Service::Config* defaults, const std::string& path);

// Once per process, after the application exists: settles "log.level" (an
// unknown level is written back as "verbose"), sets the default logger's level
// and creates the component loggers. Always true; name has no effect.
bool SetupLogging(const std::string& name);

// Once per process: initialises the profiler, sets the host certificate
// directory (when not empty), initialises the TLS library (a failure is only
// logged) and the named mutexes.
void InitSsl(const std::string& certificateDirectory);

// The peer and host-agent TLS contexts over the host's key and certificate
// files (YoxdCert::GetSslContext, YoxdCert::GetHostAgentSslContext); a failure
// is logged, said in one line on standard error and ends the process through
// the panic path.
void CreateSslContexts();

// The message to the default logger, and with a newline to standard error and
// appended to "early-crash-log-<pid>" in the working directory.
void WriteEarlyCrashLog(const std::string& message);

} // namespace YoxEarlyInit
