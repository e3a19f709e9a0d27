#include "tests/support/kelpd/KelpdStandin.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#include "lattix/main/App.h"
#include "lattix/main/Config.h"
#include "lattix/main/LogTyped.h"
#include "lattix/main/Logger.h"
#include "lattix/main/StaticInit.h"
#include "lattix/ssl/SSLInit.h"
#include "plexo/typeSystem/LattixAppAccess.h"
#include "plexo/typeSystem/TypeSystemInit.h"
#include "tests/support/kelpd/StandinHost.h"

namespace KelpdStandin {

std::atomic<bool> stopRequested{false};

namespace {

// Does nothing but store to an atomic, since a signal handler may interrupt any code and must not
// lock or allocate.
void OnStopSignal(int)
{
   stopRequested.store(true);
}

} // namespace


void StartFramework(const std::string& configPath, const std::string& productName, const std::string& consoleLevel,
                    int32_t minThreads, int32_t maxThreads, const std::string& prefix,
                    const std::string& extraConfig)
{
   // The stream is a temporary, so the file is flushed and closed at the end of this statement,
   // before InitAppFromConfigFile reads it. Values go in unescaped; extraConfig must be whole XML
   // elements that fit directly under ConfigRoot.
   std::ofstream(configPath) << "<ConfigRoot><log><level>warning</level><outputToFiles>false</outputToFiles>"
                                "<outputToConsole>true</outputToConsole><consoleLevel>"
                             << consoleLevel
                             << "</consoleLevel></log><lattix><alertOnMissingQuickExit>false</alertOnMissingQuickExit>"
                                "<threadPool><minThreads>"
                             << minThreads << "</minThreads><maxThreads>" << maxThreads
                             << "</maxThreads><threadNamePrefix>" << prefix
                             << "</threadNamePrefix></threadPool></lattix>" << extraConfig << "</ConfigRoot>";
   Lattix::Service::ProductInfo product;
   product.name = productName;
   product.version = "0.0.0";
   Lattix::Service::SetProductInfo(product);
   Lattix::Service::GetDefaultLoggerSafe();
   Plexo::SetAppAccess(&Plexo::GetLattixAppAccess());
   Plexo::InitTypeSystem();
   Plexo::EnableVersionNegotiation();
   Lattix::System::GetIoLogger();
   Lattix::System::GetConnectionLogger();
   Lattix::SetStaticInitCompleted();
   Lattix::InitSSL("");
   Ref<Lattix::Service::Config> defaults;
   Lattix::Service::CreateScratchConfig(defaults);
   Lattix::Service::InitAppFromConfigFile(defaults.Get(), configPath);
}

// Reads name and value pairs in any order. A repeated single option keeps its last value, while
// --datastore, --vm and --user collect every one. On false, error is set and options may already
// be partly filled.
bool ParseOptions(int argc, char** argv, Options& options, std::string& error)
{
   for (int i = 1; i < argc; ++i) {
      std::string name = argv[i];
      if (i + 1 >= argc) {
         error = "missing value for " + name;
         return false;
      }
      // Takes the next argument whatever it looks like, so "--wait-limit -1" reads -1 as the
      // value, not as another option.
      std::string value = argv[++i];
      try {
         if (name == "--cert-dir") {
            options.certDir = value;
         } else if (name == "--journal-dir") {
            options.journalDir = value;
         } else if (name == "--state-dir") {
            options.stateDir = value;
         } else if (name == "--volumes") {
            options.volumesDir = value;
         } else if (name == "--port") {
            options.port = std::stoi(value);
         } else if (name == "--sdk-port") {
            options.sdkPort = std::stoi(value);
         } else if (name == "--http-port") {
            options.httpPort = std::stoi(value);
         } else if (name == "--listen") {
            options.listenAddress = value;
         } else if (name == "--sdk-socket") {
            options.sdkSocket = value;
         } else if (name == "--host") {
            options.hostName = value;
         } else if (name == "--version") {
            options.version = value;
         } else if (name == "--datastore") {
            options.datastores.push_back(value);
         } else if (name == "--vm") {
            options.vms.push_back(value);
         } else if (name == "--user") {
            options.users.push_back(value);
         } else if (name == "--capture-dir") {
            options.captureDir = value;
         } else if (name == "--wait-limit") {
            options.waitLimitSeconds = std::stoi(value);
            if (*options.waitLimitSeconds < -1) {
               error = "--wait-limit is -1 or above";
               return false;
            }
         } else if (name == "--task-delay") {
            options.taskDelayMillis = std::stoi(value);
            if (options.taskDelayMillis < 1) {
               error = "--task-delay is at least 1";
               return false;
            }
         } else {
            error = "unknown option " + name;
            return false;
         }
      } catch (const std::exception&) {
         // std::stoi throws on text without a leading number and on overflow: "--port abc" ends
         // here with "bad value for --port: abc".
         error = "bad value for " + name + ": " + value;
         return false;
      }
   }
   if (options.certDir.empty() || options.journalDir.empty() || options.stateDir.empty()) {
      error = "--cert-dir, --journal-dir and --state-dir are required";
      return false;
   }
   // The SDK and HTTP ports may be 0, but the main port must be at least 1.
   if (options.port <= 0 || options.port > 65535 || options.sdkPort < 0 || options.sdkPort > 65535 ||
       options.httpPort < 0 || options.httpPort > 65535) {
      error = "ports lie in 1..65535";
      return false;
   }
   return true;
}

int Run(const Options& options)
{
   signal(SIGPIPE, SIG_IGN);
   struct sigaction action;
   // Zeroed flags leave out SA_RESTART, so a stop signal can interrupt a blocking system call with
   // EINTR.
   std::memset(&action, 0, sizeof action);
   action.sa_handler = OnStopSignal;
   sigaction(SIGTERM, &action, nullptr);
   sigaction(SIGINT, &action, nullptr);
   try {
      std::string extraConfig;
      // Tests whether the option was given, not its value: a limit of 0 is still written to the
      // config.
      if (options.waitLimitSeconds) {
         extraConfig = "<propertyCollector><maxWaitSecondsLimit>" + std::to_string(*options.waitLimitSeconds) +
                       "</maxWaitSecondsLimit></propertyCollector>";
      }
      StartFramework(options.stateDir + "/app.xml", "kelpd-standin", "warning", 4, 8, "kelpd", extraConfig);
      std::unique_ptr<Standin> standin(new Standin(options));
      standin->Start();
      std::printf("ready\n");
      // Must precede the dup2: text still buffered would otherwise come out on standard error.
      std::fflush(stdout);
      // Standard output carries the ready line alone; the rest goes with the errors.
      dup2(2, 1);
      standin->RunControl();
      // Locks go with the process; the framework's threads need no orderly end.
      std::fflush(stdout);
      // _exit skips destructors and stdio flushing, hence the flush just before it.
      _exit(0);
   } catch (const std::exception& failure) {
      std::fprintf(stderr, "kelpd-standin: %s\n", failure.what());
   }
   _exit(1);
}

} // namespace KelpdStandin
