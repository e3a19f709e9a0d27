#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "lattix/main/App.h"
#include "lattix/main/LockableObjectImpl.h"

namespace Lattix {
namespace Service {

class ChannelManager;
class LogOutput;

class AppImpl : public App, public System::LockableObjectImpl {
public:
   static constexpr int32_t LOCK_RANK = 2000000002;

   AppImpl();

   void Init(Config* config) override;
   Logger* GetLogger() override;
   System::ThreadPool* GetThreadPool() override;
   Config* GetConfig() override;
   SessionPool* GetSessionPool() override;

   void LoadPlugins() override;
   void InitPlugins() override;
   void StartPlugins() override;
   void LoadPlugin(const std::string& path, const std::string& entryPointName,
                   Ref<Plugin>& out) override;
   void GetPlugins(PluginMap& out) override;
   void RegisterService(const std::string& name, Lattix::Object* object) override;
   bool UnregisterService(const std::string& name) override;
   bool GetService(const std::string& name, Ref<Lattix::Object>& out) override;
   void GetServices(ServiceMap& out) override;

   void CreateChannelReader(const std::string& path, const ChannelCallback& callback, bool tree,
                            Ref<ChannelReader>& out) override;
   void CreateChannelWriter(const std::string& path, Ref<ChannelWriter>& out) override;

   void Run() override;
   void SetExitCode(int32_t code) override { exitCode_ = code; }
   int32_t GetExitCode() override { return exitCode_; }
   void ShutdownThreadPool() override;
   void Shutdown() override;

   const ProductInfo& GetProductInfo() override { return productInfo_; }
   System::DateTime GetStartTime() override { return startTime_; }

   std::string ToString() const override;

   int32_t GetState() const { return state_; }

   // The logging steps of Init.
   void ConfigureLogging();
   void SetupFileLog(std::string& errors, LogOutput* output, const std::string& directory,
                     const std::string& name);
   void SetupConsoleLog(std::string& errors, LogOutput* output);
   void SetupSyslog(std::string& errors, LogOutput* output);
   void SetupAlternateLogs(std::string& errors, LogOutput* output, const std::string& directory,
                           const std::string& name);
   void SetupFastPath(Logger* logger, std::string& errors);
   void SetupCLibraryLogging();
   void SetupDumpLocation();

protected:
   ~AppImpl() override;

private:
   void SetupMallocGuards();
   void ReadDebugSettings();
   void FindCommonExceptionFrames();
   void CheckOwnPanic();
   void SetupWorkingDirectory();
   void SetupNewHandler();
   void CreateThreadPool();
   void SetupSysCommand();
   void InstallServiceSeams();
   void OrderPlugin(const std::string& name, const std::list<std::string>& listed,
                    std::vector<std::string>& visiting, std::vector<std::string>& order);
   void LoadListedPlugin(const std::string& name, size_t position, System::File* baseDirectory,
                         bool loadDynamic);
   bool ReadBool(const char* key, bool value);

   Ref<System::ThreadPool> threadPool_;
   Ref<Logger> logger_;
   Ref<Config> config_;
   Ref<Config::View> rootView_;
   Ref<SessionPool> sessionPool_;
   PluginMap pluginsByName_;
   ServiceMap servicesByName_;
   std::list<Ref<Plugin>> pluginsInLoadOrder_;
   Ref<ChannelManager> channelManager_;
   ProductInfo productInfo_;
   int32_t state_ = 0;
   bool impersonationStarted_ = false;
   int32_t exitCode_ = 0;
   System::DateTime startTime_;
};

} // namespace Service
} // namespace Lattix
