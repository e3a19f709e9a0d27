#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lattix/main/App.h"
#include "lattix/main/Exception.h"
#include "lattix/main/StaticInit.h"
#include "tests/lattix/main/AppTestSupport.h"
#include "tests/support/DeathTestDirectory.h"
#include "tests/support/TempDir.h"

namespace {

using OvoTest::TempDir;

std::string Plugin(const std::string& name, const std::string& required, bool enabled = false)
{
   return "<" + name + "><requires>" + required + "</requires><enabled>" + (enabled ? "true" : "false") +
          "</enabled></" + name + ">";
}

TEST(AppPlugins, DependenciesDecideTheLoadOrder)
{
   struct Case {
      std::string name;
      std::string plugins;
      int status;
      std::string failure;
      std::vector<std::string> logLines;  // in this order
   };
   const Case cases[] = {
      {"order", Plugin("a", "b c") + Plugin("b", "c") + Plugin("c", ""), 0, "",
       {"Trying c", "Trying b", "Trying a"}},
      {"cycle", Plugin("a", "b") + Plugin("b", "a"), 1, "start failed: Cyclic plugin dependency detected.",
       {"Cyclic dependency detected for plugin: a"}},
      {"missing", Plugin("a", "x"), 1, "start failed: Missing required plugin.",
       {"Missing dependency [x] for plugin [a]"}},
      {"noEntryPoint", Plugin("x", "", true), 1, "start failed: GetEntryPoint: entryPointName = XPluginEntry",
       {"Trying x", "Plugin 0 statically linked"}},
   };
   OvoTest::DeathTestDirectory base;
   for (const Case& c : cases) {
      std::string directory = base.File(c.name);
      mkdir(directory.c_str(), 0700);
      std::string config = OvoTest::WriteAppConfig(
         directory, OvoTest::FileLogSettings(directory, "<level>verbose</level>") + "<plugins>" + c.plugins +
                       "</plugins>");
      EXPECT_EXIT(OvoTest::StartReportingFailure(config), ::testing::ExitedWithCode(c.status), c.failure) << c.name;
      std::string log = TempDir::Read(directory + "/ovo-1.log");
      size_t position = 0;
      for (const std::string& line : c.logLines) {
         size_t found = log.find(line, position);
         EXPECT_NE(std::string::npos, found) << c.name << ": " << line << "\n" << log;
         position = found == std::string::npos ? position : found;
      }
   }
}

void UseServiceRegistry(const std::string& config)
{
   OvoTest::StartTestApp(config);
   Lattix::Service::App* app = Lattix::Service::GetApp();
   Lattix::Ref<Lattix::Object> service(app->GetConfig());
   app->RegisterService("svc", service.Get());
   std::string second = "none";
   try {
      app->RegisterService("svc", service.Get());
   } catch (const Lattix::AlreadyExistsException& error) {
      second = error.what();
   }
   Lattix::Ref<Lattix::Object> found;
   bool foundRegistered = app->GetService("svc", found) && found == service;
   Lattix::Ref<Lattix::Object> missing(service);
   bool foundMissing = app->GetService("other", missing);
   Lattix::Service::ServiceMap services;
   app->GetServices(services);
   bool firstUnregister = app->UnregisterService("svc");
   bool secondUnregister = app->UnregisterService("svc");
   fprintf(stderr, "second=%s registered=%d missing=%d/%d count=%zu unregister=%d/%d\n", second.c_str(),
           foundRegistered, foundMissing, missing.IsNull(), services.size(), firstUnregister,
           secondUnregister);
   exit(0);
}

TEST(AppPlugins, ServiceRegistryHoldsOneObjectPerName)
{
   OvoTest::DeathTestDirectory directory;
   std::string config = OvoTest::WriteAppConfig(directory.Path(), OvoTest::FileLogSettings(directory.Path()));
   EXPECT_EXIT(UseServiceRegistry(config), ::testing::ExitedWithCode(0),
               "second=Already Exists registered=1 missing=0/1 count=1 unregister=1/0");
}

} // namespace
