#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "lattix/main/ChannelEndpoint.h"
#include "lattix/main/Config.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/system/DateTime.h"

namespace Lattix {
class SessionPool;
class Writer;
namespace System {
class File;
class SharedLibrary;
class ThreadPool;
} // namespace System
namespace Service {

class Logger;
class Plugin;

struct ProductInfo {
   std::string name;
   std::string version;
   int32_t buildNumber = 0;
   int32_t productCode = 0;
};

struct PluginEntry {
   Ref<Plugin> plugin;
   // Stays loaded while the entry exists.
   Ref<System::SharedLibrary> library;
};

using PluginMap = std::map<std::string, PluginEntry>;
using ServiceMap = std::map<std::string, Ref<Lattix::Object>>;

// The process's one application object: its configuration, logging, thread
// pool, session pool, channels, plug-ins and named services.
class App : public virtual Lattix::Object {
public:
   virtual void Init(Config* config) = 0;
   // Each is fatal while its field is still null.
   virtual Logger* GetLogger() = 0;
   virtual System::ThreadPool* GetThreadPool() = 0;
   virtual Config* GetConfig() = 0;
   virtual SessionPool* GetSessionPool() = 0;

   virtual void LoadPlugins() = 0;
   virtual void InitPlugins() = 0;
   virtual void StartPlugins() = 0;
   // An empty path is the program itself; out stays null when the entry point offers nothing.
   virtual void LoadPlugin(const std::string& path, const std::string& entryPointName,
                           Ref<Plugin>& out) = 0;
   virtual void GetPlugins(PluginMap& out) = 0;
   // A name already taken throws AlreadyExistsException.
   virtual void RegisterService(const std::string& name, Lattix::Object* object) = 0;
   virtual bool UnregisterService(const std::string& name) = 0;
   virtual bool GetService(const std::string& name, Ref<Lattix::Object>& out) = 0;
   virtual void GetServices(ServiceMap& out) = 0;

   virtual void CreateChannelReader(const std::string& path, const ChannelCallback& callback,
                                    bool tree, Ref<ChannelReader>& out) = 0;
   virtual void CreateChannelWriter(const std::string& path, Ref<ChannelWriter>& out) = 0;

   // Serves the main-thread queue until the pool stops; on the thread that ran Init.
   virtual void Run() = 0;
   virtual void SetExitCode(int32_t code) = 0;
   virtual int32_t GetExitCode() = 0;
   virtual void ShutdownThreadPool() = 0;
   // Ends the process with the exit code; a later caller returns at once.
   virtual void Shutdown() = 0;

   virtual const ProductInfo& GetProductInfo() = 0;
   virtual System::DateTime GetStartTime() = 0;
};

// Before CreateApp: the application copies the identity when it is constructed.
void SetProductInfo(const ProductInfo& info);
// Publishes a new application object; a second one throws AlreadyInitializedException.
void CreateApp();
App* GetApp();
bool IsAppInitialized();
// Called as the last step of Init.
void SetStaticInitHook(void (*hook)());

void OpenConfigFile(const std::string& path, Ref<Config>& out);
// CreateApp, load the file over the defaults, Init, then the plug-ins.
void InitAppFromConfigFile(Config* defaults, const std::string& path);
// The same, but a malformed file falls back to the defaults alone.
void InitAppFromConfigFileOrDefaults(Config* defaults, const std::string& path);
void StartAppPlugins();

// Writes the log-file header ("... time the service was last started ...");
// a null writer is ignored.
using LogHeaderWriter = std::function<void(Lattix::Writer*)>;
LogHeaderWriter GetDefaultLogHeaderWriter();

class LogWriter;

// One rolling log file wrapped in a log writer at the parsed level; problems
// that leave it out are appended to errors, an unknown failure action throws.
void CreateLogFileWriter(const std::string& directory, const std::string& baseName,
                         int32_t maxFileSize, int32_t maxFileNum, const std::string& levelText,
                         const std::string& levelKey, const std::string& fileMode,
                         std::string& errors, Ref<LogWriter>& out);
// Moves the "EarlyInit" buffer into the default logger's other writers.
void DumpEarlyLogs(App* application, Logger* logger, int32_t level);

// The at-exit path and the allocation-failure handler Init installs.
void AppAtExit(int status);
void OnAllocationFailure();
void DumpMemoryState();
bool DumpFileToLog(const char* path);

} // namespace Service
} // namespace Lattix
