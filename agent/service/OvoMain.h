#pragma once

#include <cstdint>
#include <string>

#include "agent/interfaces/SimulatedHost.h"
#include "common/YoxLroList.h"

// The agent process's start: its fixed paths, signal handlers, early
// initialisation and agent main.

// The paths the agent starts from; each is read once from its environment
// variable when that is set, else it is the fixed default.
//   OVO_CONFIG_DIRECTORY     "/etc/opt/quandrel/ovo"
//   OVO_SSL_DIRECTORY        "/etc/quandrel/ssl"
//   OVO_PID_FILE             "/var/run/quandrel/quandrel-ovo.PID"
//   OVO_SIMULATOR_MARKER     "/etc/quandrel/kelpd/mockupZurHost.txt"
// and OVO_INSTALL_ROOT moves the shared library's default install root.
namespace OvoPaths {
std::string GetConfigDirectory(); // with a "/" at its end
std::string GetConfigFilePath();  // "ovo.cfg" in the configuration directory
std::string GetSslDirectory();
std::string GetClientCaFilePath(); // "castore.pem" in the TLS directory
std::string GetPidFilePath();
std::string GetSimulatorMarkerPath();
} // namespace OvoPaths

// "Quandrel Tessellon"
extern const char* const OVO_PRODUCT_NAME;
// The product version, " build-" and the build number.
std::string OvoGetVersionText();

// The operation budget handed to the long-running-operation layer.
extern const YoxLroList::LroThreadUseDescriptor LroSchedulingTable;

// SIGUSR2 sets the dump request; the agent service's poll takes it (true once
// per request, however many signals came before).
bool OvoTakeDumpRequest();

// SIGUSR2 (OnDumpSignal) and SIGTERM (OnTermSignal). The SIGTERM handler only
// wakes a thread started here, which flushes the logs and ends the process
// with status 0, leaving the PID file. A failed installation goes to syslog.
void InstallSignalHandlers();

namespace Lattix {
namespace Service {
class Config;
}
} // namespace Lattix

// The most body bytes the agent reads of a SOAP request without a logged-in
// session. Its largest such calls, a login and the version negotiation, stay
// far below it.
extern const int64_t OVO_MAX_UNAUTHENTICATED_DOC_SIZE;

// Puts OVO_MAX_UNAUTHENTICATED_DOC_SIZE into the configuration's defaults as
// "plexo/soapRequest/maxUnauthenticatedDocSize", where ovo.cfg may override
// it; nothing with the access checks off, when any call may come without a
// login.
void OvoSetRequestLimitDefaults(Lattix::Service::Config* config, bool securityEnabled);

// With fullInit false only the paths and the simulator marker.
bool Yoxd_EarlyInit(bool fullInit);

// 0 after an orderly stop, -1 when the start fails.
int32_t Ovo_main();

// The step of the start that ran last: "ConfigFile", "Logging", "SslContexts",
// "PidFile", a step of the chain or of the modules (OvoStepName, and
// "NotificationBus", "ResultFilter", "HostCertificate") or "MainLoop".
const char* OvoFailedStep();
// The line that ends a failed run, on standard error and in the log: the step
// that failed and the exit status.
void OvoReportFailure(int exitStatus);

void RemovePidFile();
void ShutdownAgent(bool immediate);

// The options of the command line ("vu", the first one found counts):
// -1 to run the daemon, else the process's exit status. "-u" moves the legacy
// state files into the host configuration store: 1 without the store's
// library ("ovo.configStoreLibrary" in ovo.cfg), else 0 or 2 as the move ends.
int32_t OvoHandleOptions(int argc, char** argv);
