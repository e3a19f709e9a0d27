/*
 * Takes the agent process from its command line to its exit. Yoxd_EarlyInit settles paths,
 * configuration, logging and TLS. Ovo_main then runs the registered start steps, sits in the
 * application's main loop and shuts down, and it needs a full early initialisation first because
 * it works with the application object and the configuration loaded there. Start stages store
 * their name in one shared atomic before they run, so OvoReportFailure can name the stage that was
 * reached when a run fails. The signal handlers only set a flag or wake a thread, and the real
 * work happens outside signal context.
 */
#include "agent/service/OvoMain.h"

#include <getopt.h>
#include <malloc.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <thread>

#include "agent/common/OvoConfigStore.h"
#include "agent/notifications/NotificationSupport.h"
#include "agent/service/OvoAlert.h"
#include "agent/service/OvoModules.h"
#include "common/InstallPaths.h"
#include "common/YoxConfig.h"
#include "common/YoxEarlyInit.h"
#include "common/YoxLRO.h"
#include "common/YoxLog.h"
#include "common/YoxOs.h"
#include "common/YoxResultFilter.h"
#include "common/YoxTask.h"
#include "common/YoxdCert.h"
#include "lattix/asio/ThreadPool.h"
#include "lattix/main/App.h"
#include "lattix/main/Config.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Writer.h"
#include "lattix/ssl/SSLInit.h"
#include "lattix/system/File.h"
#include "lattix/system/ResourceChecker.h"
#include "lattix/system/SystemFactory.h"
#include "lib/featureStateSwitch/FeatureState.h"
#include "lib/file/File.h"

#ifndef OVO_BUILD_NUMBER
// A build that passes no number reports itself as " build-0".
#define OVO_BUILD_NUMBER 0
#endif

using Ivex::Service::OvoRunStep;
using Ivex::Service::OvoStep;

const char* const OVO_PRODUCT_NAME = YoxEarlyInit::PRODUCT_NAME;

const YoxLroList::LroThreadUseDescriptor LroSchedulingTable = {8, 32, {0, 0, 6, 2}, {1, 1, 1, 1}};

const int64_t OVO_MAX_UNAUTHENTICATED_DOC_SIZE = 65536;

namespace {

// One byte each, written from a signal handler or before other threads run.
std::atomic<uint8_t> dumpRequested{0};
// Set by Yoxd_EarlyInit when the marker file exists and not cleared afterwards.
std::atomic<uint8_t> simulatedHost{0};
// An atomic that used a hidden lock could deadlock if the signal interrupted the thread holding
// it.
static_assert(std::atomic<uint8_t>::is_always_lock_free, "the dump request is set in a signal handler");

// Written by the SIGTERM handler, read by the quick-exit thread.
int termEventFd = -1;

// A variable that is set but empty counts as unset, so OVO_PID_FILE="" still gives the default
// path.
std::string FromEnvironment(const char* variable, const char* fallback)
{
   const char* value = getenv(variable);
   return value != nullptr && *value != '\0' ? std::string(value) : std::string(fallback);
}

// Usable before logging is set up, because it asks for whatever logger exists at the current
// stage. The level is tested first, so a disabled line costs no formatting.
template <class... Arguments>
void LogDefault(int32_t level, const char* format, const Arguments&... arguments)
{
   Lattix::Service::Logger* logger = Lattix::Service::GetDefaultLoggerAtAnyStage();
   if (LATTIX_LOG_ENABLED(logger, level)) {
      Lattix::Service::Logger::Log(logger, level, format, arguments...);
   }
}

void OnDumpSignal(int)
{
   dumpRequested.store(1);
}

void OnTermSignal(int)
{
   // The signal may land between a failed system call and the interrupted code's look at errno, so
   // the handler must leave errno as it found it.
   int saved = errno;
   uint64_t one = 1;
   // write() may be called from a signal handler, unlike logging or locking. An eventfd takes
   // exactly eight bytes and adds them to its counter, so several signals before the waiter wakes
   // become one wake-up.
   ssize_t written = write(termEventFd, &one, sizeof one);
   (void)written;
   errno = saved;
}

// The thread the SIGTERM handler wakes; it ends the process outside signal context.
void RunTermWaiter(int fd)
{
   uint64_t count = 0;
   // Blocks until the counter is above zero. An interrupted read is tried again; any other error
   // ends this thread and leaves the process running.
   while (read(fd, &count, sizeof count) != static_cast<ssize_t>(sizeof count)) {
      if (errno != EINTR) {
         return;
      }
   }
   YoxQuickExit(0);
}

bool Install(int signalNumber, void (*handler)(int))
{
   struct sigaction action = {};
   action.sa_handler = handler;
   sigemptyset(&action.sa_mask);
   // Without SA_RESTART a blocking system call hit by the signal may return EINTR, so callers on
   // other threads must be ready for that.
   action.sa_flags = 0;
   return sigaction(signalNumber, &action, nullptr) == 0;
}

// Removes the PID file on every way out of Ovo_main once it was written.
class PidFileGuard {
public:
   ~PidFileGuard() { RemovePidFile(); }
};

// Writes the process number as plain digits without a line end. A Lattix failure is only logged,
// and the agent starts without the file.
void WritePidFile()
{
   std::string path = OvoPaths::GetPidFilePath();
   try {
      Lattix::Ref<Lattix::Writer> writer;
      Lattix::System::GetSystemFactory()->OpenFileWriter(path, false, writer);
      std::string pid = std::to_string(getpid());
      writer->Write(pid.data(), static_cast<int32_t>(pid.size()));
      writer->Close();
   } catch (const Lattix::Exception& error) {
      LogDefault(Lattix::Service::LOG_WARNING, "Failed to write PID file %1: %2", path, error);
   }
}

// The step of the start that runs (or ran last): a failed start names it.
std::atomic<const char*> currentStep{"EarlyInit"};

// The name is stored before the step runs, so it still stands when the step returns false or
// throws. Only the pointer is kept: pass a literal or a name from OvoStepName, not the text of a
// temporary string.
bool Attempt(const char* name, const std::function<bool()>& step)
{
   currentStep.store(name);
   return step();
}

bool Attempt(OvoStep step)
{
   return Attempt(OvoStepName(step), [step]() { return OvoRunStep(step); });
}

bool RunInitChain()
{
   // The && chain stops at the first step that returns false, and currentStep then holds that
   // step's name. A step without a registered function counts as a success and the chain moves on.
   return Attempt(OvoStep::AccessChecker) && Attempt(OvoStep::PlexoLayer) &&
          Attempt("NotificationBus", Ivex::Notifications::InitModule) && Attempt(OvoStep::DebugManager) &&
          Attempt(OvoStep::AgentService) && Attempt(OvoStep::LogService) &&
          Attempt("ResultFilter", YoxResultFilter::Init) && Attempt("HostCertificate", [] { return YoxdCert(); });
}

bool OvoModulesInit()
{
   static const OvoStep modules[] = {
      OvoStep::Profiler,  OvoStep::ProfilerWorkQueue, OvoStep::ProfileManager, OvoStep::EventManager,
      OvoStep::Inventory, OvoStep::Cluster,           OvoStep::Placement,      OvoStep::Execution,
      OvoStep::Policies,  OvoStep::Monitors,
   };
   // Runs in table order and stops at the first failure; later modules are then not initialised.
   for (OvoStep module : modules) {
      if (!Attempt(module)) {
         return false;
      }
   }
   return true;
}

// Only InventoryStart and SoapStart can fail the start. The results of the other steps are
// dropped, so the agent comes up even when one of them returns false. SoapStart comes last, after
// the modules behind it have had their turn.
bool OvoModulesStart()
{
   Attempt(OvoStep::SoapPorts);
   if (!Attempt(OvoStep::InventoryStart)) {
      LogDefault(Lattix::Service::LOG_ERROR, "[OvoModulesStart] Failed to connect to host");
      LogDefault(Lattix::Service::LOG_ERROR, "Failed to start modules");
      return false;
   }
   Attempt(OvoStep::ClusterStart);
   Attempt(OvoStep::AgentServiceStart);
   Attempt(OvoStep::LogServiceRegister);
   if (!Attempt(OvoStep::SoapStart)) {
      LogDefault(Lattix::Service::LOG_ERROR, "Failed to start modules");
      return false;
   }
   return true;
}

// Clamps instead of wrapping: 3000000 MB times 1024 is 3072000000, which becomes INT32_MAX rather
// than a negative number.
int32_t ToInt32(int64_t value)
{
   if (value > INT32_MAX) {
      return INT32_MAX;
   }
   return value < INT32_MIN ? INT32_MIN : static_cast<int32_t>(value);
}

} // namespace

namespace OvoPaths {

std::string GetConfigDirectory()
{
   // Worked out once, on the first call; later changes to the environment have no effect.
   static const std::string directory = [] {
      std::string value = FromEnvironment("OVO_CONFIG_DIRECTORY", "/etc/opt/quandrel/ovo");
      // GetConfigFilePath appends the file name directly, so "/tmp/ovo" has to become "/tmp/ovo/"
      // here.
      if (value.empty() || value.back() != '/') {
         value += '/';
      }
      return value;
   }();
   return directory;
}

std::string GetConfigFilePath()
{
   return GetConfigDirectory() + "ovo.cfg";
}

std::string GetSslDirectory()
{
   static const std::string directory = FromEnvironment("OVO_SSL_DIRECTORY", "/etc/quandrel/ssl");
   return directory;
}

std::string GetClientCaFilePath()
{
   return GetSslDirectory() + "/castore.pem";
}

std::string GetPidFilePath()
{
   static const std::string path = FromEnvironment("OVO_PID_FILE", "/var/run/quandrel/quandrel-ovo.PID");
   return path;
}

std::string GetSimulatorMarkerPath()
{
   static const std::string path = FromEnvironment("OVO_SIMULATOR_MARKER", "/etc/quandrel/kelpd/mockupZurHost.txt");
   return path;
}

} // namespace OvoPaths

std::string OvoGetVersionText()
{
   return std::string(YoxEarlyInit::PRODUCT_VERSION) + " build-" + std::to_string(OVO_BUILD_NUMBER);
}

bool OvoTakeDumpRequest()
{
   // Reads and clears in one atomic step. With a separate load and store, a signal arriving
   // between the two would be lost.
   return dumpRequested.exchange(0) != 0;
}

bool OvoIsSimulatedHost()
{
   return simulatedHost.load() != 0;
}

void InstallSignalHandlers()
{
   // A repeated call keeps the descriptor and its waiter thread and only installs the handlers
   // again. The descriptor must exist before OnTermSignal is installed, since the handler writes
   // to it.
   if (termEventFd < 0) {
      // Close-on-exec keeps the descriptor out of programs the agent starts.
      termEventFd = eventfd(0, EFD_CLOEXEC);
      if (termEventFd >= 0) {
         // The waiter starts with both signals blocked, so the handlers run on other threads.
         sigset_t signals;
         sigset_t previous;
         sigemptyset(&signals);
         sigaddset(&signals, SIGTERM);
         sigaddset(&signals, SIGUSR2);
         // A new thread inherits the signal mask of its creator, so the signals are blocked here
         // before the thread is made and the caller's own mask is put back right after.
         pthread_sigmask(SIG_BLOCK, &signals, &previous);
         std::thread(RunTermWaiter, termEventFd).detach();
         pthread_sigmask(SIG_SETMASK, &previous, nullptr);
      }
   }
   if (!Install(SIGUSR2, OnDumpSignal)) {
      OvoSyslogAlert("Failed to register SIGUSR2 handler");
   }
   // Without the eventfd the handler could wake nobody, so it is not installed and SIGTERM keeps
   // the action it had before.
   if (termEventFd < 0 || !Install(SIGTERM, OnTermSignal)) {
      OvoSyslogAlert("Failed to register SIGTERM handler");
   }
}

void OvoSetRequestLimitDefaults(Lattix::Service::Config* config, bool securityEnabled)
{
   if (!securityEnabled) {
      return;
   }
   Lattix::Ref<Lattix::Service::Config::View> defaults;
   config->GetDefaultsRootView(defaults);
   defaults->Set("plexo/soapRequest/maxUnauthenticatedDocSize", OVO_MAX_UNAUTHENTICATED_DOC_SIZE);
}

namespace {

// Before the pools start their threads: each thread that allocates would
// otherwise get an arena of its own, and an idle agent's thirty threads keep
// each arena's freed memory resident. MALLOC_ARENA_MAX, when set, wins.
constexpr int kMallocArenas = 2;

void LimitMallocArenas()
{
   // The variable's mere presence counts, even with an empty value.
   if (getenv("MALLOC_ARENA_MAX") == nullptr) {
      mallopt(M_ARENA_MAX, kMallocArenas);
   }
}

} // namespace

// The order matters: the install root is set before the configuration is read, and the arena limit
// comes before the application is created. With fullInit false no configuration is loaded and no
// logging is set up.
bool Yoxd_EarlyInit(bool fullInit)
{
   std::string configFilePath = OvoPaths::GetConfigFilePath();
   // The configuration file and the persisted state live in the install root.
   SetInstallRoot(OvoPaths::GetConfigDirectory());
   const char* installRoot = getenv("OVO_INSTALL_ROOT");
   if (installRoot != nullptr && *installRoot != '\0') {
      SetDefaultInstallRoot(installRoot);
   }
   if (File_Exists(OvoPaths::GetSimulatorMarkerPath().c_str())) {
      LogDefault(Lattix::Service::LOG_INFO, "[Yoxd_EarlyInit] Running in Zur simulator");
      simulatedHost.store(1);
   }
   if (!fullInit) {
      return true;
   }
   LimitMallocArenas();

   Lattix::Ref<Lattix::Service::Config> defaults;
   Lattix::Service::CreateScratchConfig(defaults);
   Lattix::Ref<Lattix::Service::Config::View> view;
   defaults->GetRootView(view);
   // These values go to LoadConfigFile as the defaults beneath the configuration file.
   view->Set("log/name", "ovo");
   view->Set("log/directory", GetAgentLogDirectory());
   view->Set("lattix/threadPool/ThreadStackSizeKb", 128);
   currentStep.store("ConfigFile");
   if (!YoxEarlyInit::LoadConfigFile(defaults.Get(), configFilePath)) {
      // Logging is not set up yet at this point, so the failure goes to the early crash log.
      YoxEarlyInit::WriteEarlyCrashLog("[Yoxd_EarlyInit] Failed to init lattix");
      return false;
   }
   // Has to follow LoadConfigFile, because both the application's configuration and
   // "security.enabled" are read here.
   OvoSetRequestLimitDefaults(Lattix::Service::GetApp()->GetConfig(), YoxConfig::GetBool(true, "security.enabled"));

   YoxEarlyInit::InitSsl(OvoPaths::GetSslDirectory());
   currentStep.store("Logging");
   if (!YoxEarlyInit::SetupLogging(OVO_PRODUCT_NAME)) {
      return false;
   }

   int64_t threshold = YoxConfig::GetLong(32, "ovo.mmapThresholdInKB");
   // Values of 3 and below, negative ones included, become 4, which is 4096 bytes after the
   // multiplication. A setting of 32 gives 32768 bytes.
   if (threshold <= 3) {
      LogDefault(Lattix::Service::LOG_WARNING, "[Yoxd_EarlyInit] Ignoring too low mmap threshold: %1", threshold);
      threshold = 4;
   }
   // Setting this threshold also turns off glibc's own adjustment of it at run time. mallopt
   // returns 1 on success and 0 on refusal; a refusal is logged and the start goes on.
   int result = mallopt(M_MMAP_THRESHOLD, ToInt32(threshold * 1024));
   LogDefault(Lattix::Service::LOG_INFO, "[Yoxd_EarlyInit] Setting malloc mmap threshold to %1 KB (ret=%2)", threshold,
              static_cast<int32_t>(result));
   LogDefault(Lattix::Service::LOG_INFO, "[Yoxd_EarlyInit] configFilePath = %1", configFilePath);

   std::string caFile = OvoPaths::GetClientCaFilePath();
   if (File_Exists(caFile.c_str())) {
      LogDefault(Lattix::Service::LOG_INFO, "[Yoxd_EarlyInit] Verify client-side CA file.");
      // A CA file that cannot be loaded costs a warning, not the start.
      try {
         Lattix::Ssl::SetVerifyLocations(caFile, "");
      } catch (const Lattix::Exception&) {
         LogDefault(Lattix::Service::LOG_WARNING, "[Yoxd_EarlyInit] Failed to verify client-side CA file");
      }
   }
   currentStep.store("SslContexts");
   YoxEarlyInit::CreateSslContexts();
   return true;
}

void RemovePidFile()
{
   // Runs from PidFileGuard's destructor, where an escaping exception would end the process, so
   // everything is swallowed. Calling it twice does no harm, as the second call finds no file.
   try {
      Lattix::Ref<Lattix::System::File> file;
      Lattix::System::GetSystemFactory()->CreateFile(OvoPaths::GetPidFilePath(), file);
      if (file->Exists()) {
         file->Delete();
      }
   } catch (...) {
   }
}

// The immediate way ends the process here with status 1. The orderly way only shuts the thread
// pool down and returns, leaving the remaining steps to Ovo_main.
void ShutdownAgent(bool immediate)
{
   RemovePidFile();
   if (immediate) {
      LogDefault(Lattix::Service::LOG_INFO, "Shutting down now");
      YoxQuickExit(1);
   }
   LogDefault(Lattix::Service::LOG_INFO, "Initiating shutting down");
   Lattix::Service::GetApp()->GetThreadPool()->Shutdown();
}

int32_t Ovo_main()
{
   currentStep.store("PidFile");
   WritePidFile();
   PidFileGuard pidFileGuard;
   try {
      LogDefault(Lattix::Service::LOG_INFO, "[Ovo_Main] Starting %1 %2", OVO_PRODUCT_NAME, OvoGetVersionText());
      FeatureState_Init();

      // A failed chain does not return at once: the task timeouts, the task module and, if a task
      // manager exists, the operation queues are still set up before -1 is returned.
      bool chained = RunInitChain();
      YoxLRO::ReadTaskTimeouts();
      YoxTask::InitModule();
      if (chained) {
         // The budget is computed on a copy, so the Init call below gets the table with its
         // original values.
         YoxLroList::LroThreadUseDescriptor table = LroSchedulingTable;
         uint32_t minThreads = 4;
         uint32_t maxThreads = 0;
         YoxLRO::ComputeThreadBudget(128, table, minThreads, maxThreads);
         YoxLroList::GrowThreadPool(minThreads, maxThreads);
      }
      // The operation queues serve the agent service's task manager.
      if (YoxLRO::GetTaskManager() != nullptr) {
         YoxLroList::Init(LroSchedulingTable);
         YoxLroList::SetWorkerEntry(&YoxLroList::ThreadMainEntry);
      }
      if (!chained) {
         return -1;
      }

      // No module is started unless every initialiser has succeeded.
      if (!OvoModulesInit() || !OvoModulesStart()) {
         return -1;
      }

      Lattix::Ref<Lattix::System::ResourceChecker> memoryChecker;
      Lattix::System::CreateMemoryChecker(memoryChecker);
      // The limits are configured in MB and passed on in KB: 200 becomes 204800 and 250 becomes
      // 256000.
      memoryChecker->Configure(ToInt32(OvoConfigStore::GetInstance()->GetLong(0, "ovo.memoryCheckerTimeInSecs")),
                               ToInt32(YoxConfig::GetLong(200, "ovo.WarnMemInMB") * 1024),
                               ToInt32(YoxConfig::GetLong(250, "ovo.StopMemInMB") * 1024), 0);
      memoryChecker->LogSettings();
      Lattix::Ref<Lattix::System::ResourceChecker> handleChecker;
      Lattix::System::CreateHandleChecker(handleChecker);
      handleChecker->Configure(0, 0, 0, ToInt32(YoxConfig::GetLong(1024, "ovo.maxFds")));

      Lattix::Service::App* app = Lattix::Service::GetApp();
      // From here on OvoReportFailure blames the main loop instead of a start step.
      currentStep.store("MainLoop");
      app->Run();

      memoryChecker->Stop();
      // Must be read before ShutdownAgent, which shuts the same pool down itself. True means the
      // pool was already stopping when the main loop returned.
      const bool immediate = app->GetThreadPool()->IsShuttingDown();
      ShutdownAgent(immediate);
      if (!immediate) {
         // Called directly and not through Attempt, so the recorded step stays "MainLoop" during
         // the shutdown.
         OvoRunStep(OvoStep::StopSoapAdapters);
         // Stops the plug-ins and ends the process with the application's exit code.
         app->Shutdown();
      }
      memoryChecker = nullptr;
      handleChecker = nullptr;
      return 0;
   } catch (const Lattix::Exception& error) {
      LogDefault(Lattix::Service::LOG_ERROR, "[Ovo_main] Unhandled exception: %1", error);
      // Leaving the function this way destroys pidFileGuard too, so a failed start removes its PID
      // file.
      return -1;
   } catch (const std::exception& error) {
      LogDefault(Lattix::Service::LOG_ERROR, "[Ovo_main] Unhandled exception: %1", error);
      return -1;
   }
}

const char* OvoFailedStep()
{
   return currentStep.load();
}

void OvoReportFailure(int exitStatus)
{
   // Copied into a string so that the comparison below is by text, not by pointer. Step "Cluster"
   // with status 255 gives "ovo: the start failed in its step Cluster; exit status 255".
   const std::string step = OvoFailedStep();
   std::string line = step == "MainLoop" ? "ovo: the main loop failed"
                                          : "ovo: the start failed in its step " + step;
   line += "; exit status " + std::to_string(exitStatus);
   // Before the configuration is read the cause is on standard error already, else in the log.
   if (Lattix::Service::IsAppInitialized()) {
      line += " (the log in " + GetAgentLogDirectory() + " says why)";
      LogDefault(Lattix::Service::LOG_ERROR, "%1", line);
   }
   fprintf(stderr, "%s\n", line.c_str());
   fflush(stderr);
}

int32_t OvoHandleOptions(int argc, char** argv)
{
   // Called once, so "-v -u" prints the version and ignores the second flag. An unknown flag makes
   // getopt return '?' and ends in the usage text with status 255.
   int option = getopt(argc, argv, "vu");
   switch (option) {
   case -1:
      return -1;
   case 'v':
      printf("%s %s\n", OVO_PRODUCT_NAME, OvoGetVersionText().c_str());
      fflush(stdout);
      return 0;
   case 'u': {
      // No application runs here: the library's setting comes from ovo.cfg itself.
      OvoConfigStore::Settings settings = OvoConfigStore::ReadSettingsFromFile(OvoPaths::GetConfigDirectory());
      // Checked before a store object is built, so a missing library gives status 1 and no files
      // are moved.
      if (!File_Exists(settings.libraryPath.c_str())) {
         return 1;
      }
      return OvoConfigStore(settings, false).MigrateLegacyFiles() ? 0 : 2;
   }
   default:
      printf("Usage: %s [FLAGS]\n", argc > 0 ? argv[0] : "ovo");
      printf("Flags:\n");
      printf("      -v             Print the version number to stdout\n");
      fflush(stdout);
      return 255;
   }
}
