/*
 * Writes a configuration file, loads it and starts the application from it in one inline function,
 * then brings up logging, mutex statics, the profiler, API types and notifications.
 */
#pragma once

// The agent-side benchmarks' process start: logging to the given directory, the
// application, its configuration and the modules every benchmark needs.

#include <string>

#include "agent/notifications/NotificationSupport.h"
#include "common/YoxEarlyInit.h"
#include "common/YoxMutex.h"
#include "common/YoxTls.h"
#include "lattix/main/App.h"
#include "lattix/main/Config.h"
#include "lattix/main/Ref.h"
#include "lattix/system/ThreadHooks.h"
#include "profiling/YoxProfiler.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/TempDir.h"

namespace OvoBench {

inline void StartAgentProcess(const std::string& directory)
{
   // For "/tmp/b" the file is "/tmp/b/ovo.cfg" and names "/tmp/b" as the log directory.
   const std::string configPath = directory + "/ovo.cfg";
   OvoTest::TempDir::WriteFile(configPath, "<ConfigRoot><log><directory>" + directory +
                                              "</directory><name>ovo</name><outputToConsole>false"
                                              "</outputToConsole></log></ConfigRoot>");
   // Registered before the application is created, so that threads it starts run the hooks.
   Lattix::System::RegisterThreadHooks(&YoxTls::OnThreadStart, &YoxTls::OnThreadExit);
   Lattix::Service::ProductInfo product;
   product.name = "ovo";
   product.version = YoxEarlyInit::PRODUCT_VERSION;
   Lattix::Service::SetProductInfo(product);
   Lattix::Service::CreateApp();
   Lattix::Ref<Lattix::Service::Config> config;
   Lattix::Service::OpenConfigFile(configPath, config);
   // Loaded before Init, which is given the configuration.
   config->Load();
   Lattix::Service::GetApp()->Init(config.Get());
   YoxEarlyInit::SetupLogging("ovo");
   YoxMutex::InitStatics();
   YoxProfiler::Init();
   OvoTest::StartApiTypes();
   Ivex::Notifications::InitModule();
}

} // namespace OvoBench
