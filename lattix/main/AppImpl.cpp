#include "lattix/main/AppImpl.h"

#include <dlfcn.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "lattix/asio/ThreadPool.h"
#include "lattix/asio/ThreadPoolTls.h"
#include "lattix/asio/systemInt/TCPNativeOptionsImpl.h"
#include "lattix/authorize/ImpersonateManager.h"
#include "lattix/main/AppLog.h"
#include "lattix/main/AppState.h"
#include "lattix/main/ChannelManager.h"
#include "lattix/main/ConfigBase.h"
#include "lattix/main/DebugSettings.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "lattix/main/Plugin.h"
#include "lattix/main/SessionPool.h"
#include "lattix/main/SessionServices.h"
#include "lattix/main/StaticInit.h"
#include "lattix/main/TraceHistory.h"
#include "lattix/posix/PamAuthentication.h"
#include "lattix/posix/Time.h"
#include "lattix/system/Backtrace.h"
#include "lattix/system/ChildReaper.h"
#include "lattix/system/DebugSymbols.h"
#include "lattix/system/SharedLibrary.h"
#include "lattix/system/System.h"
#include "lattix/system/SystemFactory.h"
#include "lib/productState/ProductState.h"

namespace Lattix {
namespace Service {

namespace {

std::atomic<AppImpl*> publishedApp{nullptr};
std::atomic<void (*)()> staticInitHook{nullptr};

// The session code's clock, delayed callbacks, pool and configuration, taken
// from the application.
class AppSessionServices : public SessionServices {
public:
   int64_t GetMonotonicTimeMicros() override { return System::GetMonotonicTimeMicros(); }

   bool Schedule(const System::ThreadPool::ScheduledFunctor& callback, int64_t delayMicros,
                 Ref<System::ScheduledItem>& out) override
   {
      GetApp()->GetThreadPool()->Schedule(callback, delayMicros, out);
      return true;
   }

   void GetSessionPool(Ref<SessionPool>& out) override { out = GetApp()->GetSessionPool(); }

   void GetConfigRootView(Ref<Config::View>& out) override
   {
      GetApp()->GetConfig()->GetRootView(out);
   }
};

// Two exceptions made at different places share the frames of the capture
// machinery and of the callers above this function.
void CollectCommonFrames(const Exception& first, const Exception& second,
                         std::vector<uint64_t>& common)
{
   System::Backtrace* firstTrace = first.GetBacktrace();
   System::Backtrace* secondTrace = second.GetBacktrace();
   if (firstTrace == nullptr || secondTrace == nullptr) {
      return;
   }
   const System::StackFrames* a = firstTrace->GetFrames();
   const System::StackFrames* b = secondTrace->GetFrames();
   for (int32_t i = 0; i < a->count && i < b->count && a->frames[i] == b->frames[i]; ++i) {
      common.push_back(a->frames[i]);
   }
}

Exception MakeFirstProbe()
{
   return Exception("one");
}

Exception MakeSecondProbe()
{
   return Exception("two");
}

} // namespace

AppExitState& GetAppExitState()
{
   static AppExitState* state = new AppExitState;
   return *state;
}

void SetProductInfo(const ProductInfo& info)
{
   LATTIX_ASSERT(!IsAppInitialized());
   ProductState_Set(static_cast<uint32_t>(info.productCode), info.name.c_str(),
                    info.version.c_str(), static_cast<uint32_t>(info.buildNumber));
}

void CreateApp()
{
   SetStaticInitCompleted();
   Ref<AppImpl> app(new AppImpl);
   AppImpl* expected = nullptr;
   if (!publishedApp.compare_exchange_strong(expected, app.Get())) {
      throw AlreadyInitializedException();
   }
   // The published pointer keeps this reference for the life of the process.
   app.Detach();
}

App* GetApp()
{
   AppImpl* app = publishedApp.load(std::memory_order_acquire);
   LATTIX_ASSERT(app != nullptr);
   return app;
}

bool IsAppInitialized()
{
   AppImpl* app = publishedApp.load(std::memory_order_acquire);
   return app != nullptr && app->GetState() == 2;
}

void SetStaticInitHook(void (*hook)())
{
   LATTIX_ASSERT(!IsAppInitialized());
   void (*expected)() = nullptr;
   bool stored = staticInitHook.compare_exchange_strong(expected, hook);
   LATTIX_ASSERT(stored);
}

AppImpl::AppImpl()
   : System::LockableObjectImpl(LOCK_RANK), startTime_(System::DateTime::GetLocalNow())
{
   productInfo_.name = ProductState_GetName() != nullptr ? ProductState_GetName() : "";
   productInfo_.version = ProductState_GetVersion();
   productInfo_.buildNumber = static_cast<int32_t>(ProductState_GetBuildNumber());
   productInfo_.productCode = static_cast<int32_t>(ProductState_GetProduct());
}

AppImpl::~AppImpl() = default;

Logger* AppImpl::GetLogger()
{
   LATTIX_ASSERT(!logger_.IsNull());
   return logger_.Get();
}

System::ThreadPool* AppImpl::GetThreadPool()
{
   LATTIX_ASSERT(!threadPool_.IsNull());
   return threadPool_.Get();
}

Config* AppImpl::GetConfig()
{
   LATTIX_ASSERT(!config_.IsNull());
   return config_.Get();
}

SessionPool* AppImpl::GetSessionPool()
{
   LATTIX_ASSERT(!sessionPool_.IsNull());
   return sessionPool_.Get();
}

bool AppImpl::ReadBool(const char* key, bool value)
{
   rootView_->Get(key, value);
   return value;
}

void AppImpl::Init(Config* config)
{
   LATTIX_ASSERT(state_ == 0);
   state_ = 1;
   config_ = config;
   config_->GetRootView(rootView_);
   System::SetPamConfig(config);

   SetupMallocGuards();
   ReadDebugSettings();
   AppLog(LOG_INFO, "Initialized SystemFactory");
   System::ReadTCPKeepAliveConfig(config_.Get());
   CheckOwnPanic();
   ConfigureLogging();
   SetupCLibraryLogging();
   SetupDumpLocation();
   System::SetBacktraceDefaults(GetDebugSettings().resolveSymbols ? System::Backtrace::RESOLVE_SYMBOLS
                                                                  : System::Backtrace::RESOLVE_NONE,
                                GetComponentName());

   channelManager_ = new ChannelManager([this]() { return GetThreadPool(); });
   AppLog(LOG_INFO, "Initialized channel manager");
   SetupWorkingDirectory();
   SetupNewHandler();
   CreateThreadPool();
   CreateSessionPool(sessionPool_);
   InstallServiceSeams();
   if (ReadBool("lattix/useStackTracer", false)) {
      InitStackTracerLogger();
   }
   if (ReadBool("lattix/impersonate", false)) {
      System::InitImpersonateManager();
      impersonationStarted_ = true;
   }
   SetupSysCommand();

   AppExitState& exitState = GetAppExitState();
   exitState.alertOnMissingQuickExit = ReadBool("lattix/alertOnMissingQuickExit", true);
   exitState.quickExitInAtExit = ReadBool("lattix/quickExitInAtExit", true);
   // on_exit, not atexit: the handler must see the status given to exit.
   on_exit([](int status, void*) { AppAtExit(status); }, nullptr);

   LATTIX_ASSERT(state_ == 1);
   state_ = 2;
   void (*hook)() = staticInitHook.load();
   if (hook != nullptr) {
      hook();
   }
}

void AppImpl::SetupMallocGuards()
{
   if (!ReadBool("lattix/useMallocGuards", true)) {
      AppLog(LOG_INFO, "Glibc malloc guards disabled.");
      return;
   }
   if (mallopt(M_PERTURB, 135) == 1) {
      AppLog(LOG_INFO, "Glibc malloc guards enabled.");
   } else {
      AppLog(LOG_INFO, "Failed to enable glibc malloc guards.");
   }
}

void AppImpl::ReadDebugSettings()
{
   DebugSettings& settings = GetDebugSettings();
   Ref<Config::View> debug;
   if (config_->GetView("lattix/debug", debug)) {
      debug->Get("prefetchSymbols", settings.prefetchSymbols);
      debug->Get("prefetchCoreDumpLibs", settings.prefetchCoreDumpLibs);
      debug->Get("resolveSymbols", settings.resolveSymbols);
      debug->Get("exceptionBacktraceLogSize", settings.exceptionBacktraceLogSize);
   }
   if (settings.prefetchSymbols) {
      System::GetDebugSymbols()->Load();
   }
   if (settings.exceptionBacktraceLogSize >= 1) {
      FindCommonExceptionFrames();
   }
   SetExceptionBacktraceFormat(settings.exceptionBacktraceLogSize, settings.commonExceptionFrames);
}

void AppImpl::FindCommonExceptionFrames()
{
   Exception first = MakeFirstProbe();
   Exception second = MakeSecondProbe();
   CollectCommonFrames(first, second, GetDebugSettings().commonExceptionFrames);
}

void AppImpl::CheckOwnPanic()
{
   if (!ReadBool("lattix/crashhandling/enforceOwnPanic", true)) {
      return;
   }
   using PanicFunction = void (*)(const char*, ...);
   PanicFunction own = &Lattix::Panic;
   // Null when the program does not export its symbols: nothing can hide ours then.
   void* resolved = dlsym(RTLD_DEFAULT, "_ZN6Lattix5PanicEPKcz");
   if (resolved != nullptr && resolved != reinterpret_cast<void*>(own)) {
      Lattix::Panic("%s", "Lattix Panic() is hidden by another shared library. Fix your build, so "
                          "that Lattix is linked before any other providers of Panic().");
   }
}

void AppImpl::SetupWorkingDirectory()
{
   std::string directory;
   if (rootView_->Get("workingDir", directory)) {
      try {
         System::ChangeDirectory(directory);
      } catch (const Exception& error) {
         AppLog(LOG_ERROR, "Failed to set the current working directory: %1, %2", directory, error);
      }
   }
   if (LATTIX_LOG_ENABLED(GetDefaultLogger(), LOG_INFO)) {
      try {
         AppLog(LOG_INFO, "Current working directory: %1", System::GetCurrentDirectory());
      } catch (const Exception&) {
         // Not being able to read it changes nothing here.
      }
   }
   if (GetDebugSettings().prefetchCoreDumpLibs) {
      AppLog(LOG_WARNING, "Prefetching core dump libs. A core dump may be created in the process.");
   }
}

void AppImpl::SetupNewHandler()
{
   bool panicOnNewFailure = true;
   try {
      rootView_->Get("panicOnNewFailure", panicOnNewFailure);
   } catch (const Exception& error) {
      AppLog(LOG_WARNING,
          "Encountered errors while reading panicOnNewFailure parameter: %1\n assuming default value (%2)",
          error, panicOnNewFailure);
   }
   if (panicOnNewFailure) {
      std::set_new_handler(&OnAllocationFailure);
   }
}

void AppImpl::CreateThreadPool()
{
   Ref<Config::View> poolView;
   config_->GetView("lattix/threadPool", poolView);
   System::GetSystemFactory()->CreateThreadPool(poolView.Get(), threadPool_);
   threadPool_->EnlistThread();
   System::MarkMainThread();
}

void AppImpl::InstallServiceSeams()
{
   static AppSessionServices sessionServices;
   SetSessionServices(&sessionServices);
}

void AppImpl::SetupSysCommand()
{
   bool enabled = true;
   rootView_->Get("lattix/sysCommand/enable", enabled);
   AppLog(LOG_INFO, "Syscommand enabled: %1", enabled);
   if (enabled) {
      bool started = System::StartChildReaper();
      LATTIX_ASSERT(started);
   }
}

void AppImpl::ShutdownThreadPool()
{
   if (!threadPool_.IsNull()) {
      threadPool_->Shutdown();
   }
}

void AppImpl::Run()
{
   GetThreadPool()->RunMainThread();
}

std::string AppImpl::ToString() const
{
   LATTIX_ASSERT(!channelManager_.IsNull());
   return ObjectImpl::ToString() + "\nChannel Manager:\n" + channelManager_->ToString();
}

void AppImpl::CreateChannelReader(const std::string& path, const ChannelCallback& callback,
                                  bool tree, Ref<ChannelReader>& out)
{
   channelManager_->CreateReader(path, callback, tree, out);
}

void AppImpl::CreateChannelWriter(const std::string& path, Ref<ChannelWriter>& out)
{
   channelManager_->CreateWriter(path, out);
}

void OpenConfigFile(const std::string& path, Ref<Config>& out)
{
   CreateFileConfig(path, -1, 0, out);
}

namespace {

void LoadOverDefaults(Config* defaults, const std::string& path, Ref<Config>& out)
{
   OpenConfigFile(path, out);
   out->Load();
   ConfigBase* file = dynamic_cast<ConfigBase*>(out.Get());
   LATTIX_ASSERT(file != nullptr);
   Ref<Config::View> defaultsRoot;
   defaults->GetRootView(defaultsRoot);
   file->SetDefaults(defaultsRoot.Get());
}

} // namespace

void InitAppFromConfigFile(Config* defaults, const std::string& path)
{
   CreateApp();
   Ref<Config> config;
   LoadOverDefaults(defaults, path, config);
   GetApp()->Init(config.Get());
   StartAppPlugins();
}

void InitAppFromConfigFileOrDefaults(Config* defaults, const std::string& path)
{
   CreateApp();
   try {
      Ref<Config> config;
      LoadOverDefaults(defaults, path, config);
      GetApp()->Init(config.Get());
   } catch (const Xml::XMLParseException&) {
      // A parse error inside Init leaves the state at 1, and this Init is fatal then.
      GetApp()->Init(defaults);
   }
   StartAppPlugins();
}

void StartAppPlugins()
{
   App* app = GetApp();
   app->LoadPlugins();
   app->InitPlugins();
   app->StartPlugins();
}

} // namespace Service
} // namespace Lattix
