#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "lattix/main/App.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Plugin.h"
#include "lattix/main/StaticInit.h"
#include "lattix/system/SharedLibrary.h"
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

const char* const TEST_PLUGIN = OVO_TEST_PLUGIN;

// In a death test's child: starts the application and names each loaded
// plug-in with the path of its library, or reports the failure as
// StartReportingFailure does.
void StartAndListPlugins(const std::string& config)
{
   try {
      OvoTest::StartTestApp(config);
   } catch (const Lattix::Exception& error) {
      fprintf(stderr, "start failed: %s\n", error.what());
      exit(1);
   }
   Lattix::Service::PluginMap plugins;
   Lattix::Service::GetApp()->GetPlugins(plugins);
   std::string names;
   for (auto& entry : plugins) {
      names += " " + entry.first + "=" + entry.second.library->GetPath();
   }
   fprintf(stderr, "plugins:%s\n", names.c_str());
   exit(0);
}

std::string Replace(std::string text, const std::string& from, const std::string& to)
{
   for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
   }
   return text;
}

TEST(AppPlugins, LibraryPluginsAreFoundByPathAndEntryPoint)
{
   struct Case {
      std::string name;
      std::string settings;  // LIB: the library's path; BASE: a directory holding it as lib/x.so
      int status;
      std::string output;
      std::vector<std::string> logLines;  // in this order
      std::string absentLine;
   };
   const Case cases[] = {
      {"absolute", "<plugins><sample><path>LIB</path></sample></plugins>", 0,
       "init sample\nstart sample\nplugins: sample=LIB\n",
       {"Trying sample", "Plugin 0 path: LIB", "Plugin 0 absolute path: LIB", "Initializing plugin sample",
        "Starting plugin sample"},
       "NotFound"},
      {"relative",
       "<lattix><pluginBaseDir>BASE</pluginBaseDir></lattix>"
       "<plugins><sample><path>lib/x.so</path></sample></plugins>",
       0, "plugins: sample=BASE/lib/x.so\n",
       {"Plugin base directory: BASE", "Plugin 0 path: lib/x.so", "Plugin 0 absolute path: BASE/lib/x.so"}, ""},
      {"baseDirectoryLeavesAbsolutePaths",
       "<lattix><pluginBaseDir>BASE</pluginBaseDir></lattix><plugins><sample><path>LIB</path></sample></plugins>",
       0, "plugins: sample=LIB\n", {"Plugin 0 absolute path: LIB"}, ""},
      {"fallbackEntryPoint", "<plugins><other><path>LIB</path></other></plugins>", 0,
       "plugins: fallback=LIB\n", {"NotFound, reload: Plugin LattixPluginEntry absolute path: LIB"}, ""},
      {"namedEntryPoint", "<plugins><other><path>LIB</path><entry>SamplePluginEntry</entry></other></plugins>",
       0, "plugins: sample=LIB\n", {"Trying other"}, "NotFound"},
      {"noPluginOffered", "<plugins><other><path>LIB</path><entry>EmptyPluginEntry</entry></other></plugins>",
       0, "plugins:\n", {"Plugin 0 absolute path: LIB"}, ""},
      {"disabled", "<plugins><sample><path>LIB</path><enabled>false</enabled></sample></plugins>", 0,
       "plugins:\n", {"Trying sample"}, "Plugin 0 path"},
      {"secondPosition",
       "<plugins><other><path>LIB</path><entry>EmptyPluginEntry</entry></other>"
       "<sample><path>LIB</path><requires>other</requires></sample></plugins>",
       0, "plugins: sample=LIB\n", {"Plugin 0 path: LIB", "Trying sample", "Plugin 1 path: LIB"}, ""},
      {"nameTwice",
       "<plugins><one><path>LIB</path><entry>SamplePluginEntry</entry></one>"
       "<two><path>LIB</path><entry>SamplePluginEntry</entry></two></plugins>",
       1, "start failed: Already Exists\n", {"Trying one", "Trying two"}, ""},
      {"missingLibrary", "<plugins><sample><path>BASE/none.so</path></sample></plugins>", 1,
       "start failed: Failed to load BASE/none.so: BASE/none.so: cannot open shared object file", {}, ""},
      {"dynamicOff",
       "<lattix><loadDynamicPlugins>false</loadDynamicPlugins></lattix>"
       "<plugins><sample><path>LIB</path></sample></plugins>",
       1, "start failed: GetEntryPoint: entryPointName = SamplePluginEntry", {"Plugin 0 statically linked"},
       "NotFound"},
      {"dynamicOffButPluginDynamic",
       "<lattix><loadDynamicPlugins>false</loadDynamicPlugins></lattix>"
       "<plugins><sample><path>LIB</path><dynamic>true</dynamic></sample></plugins>",
       0, "plugins: sample=LIB\n", {"Plugin 0 absolute path: LIB"}, ""},
   };
   OvoTest::DeathTestDirectory base;
   std::string pluginBase = base.File("base");
   std::string pluginDirectory = pluginBase + "/lib";
   mkdir(pluginBase.c_str(), 0700);
   mkdir(pluginDirectory.c_str(), 0700);
   std::ofstream(pluginDirectory + "/x.so", std::ios::binary) << OvoTest::TempDir::Read(TEST_PLUGIN);
   for (const Case& c : cases) {
      std::string directory = base.File(c.name);
      mkdir(directory.c_str(), 0700);
      auto fill = [&](const std::string& text) {
         return Replace(Replace(text, "LIB", TEST_PLUGIN), "BASE", pluginBase);
      };
      std::string config = OvoTest::WriteAppConfig(
         directory, OvoTest::FileLogSettings(directory, "<level>verbose</level>") + fill(c.settings));
      EXPECT_EXIT(StartAndListPlugins(config), ::testing::ExitedWithCode(c.status), fill(c.output)) << c.name;
      std::string log = TempDir::Read(directory + "/ovo-1.log");
      size_t position = 0;
      for (const std::string& line : c.logLines) {
         size_t found = log.find(fill(line), position);
         EXPECT_NE(std::string::npos, found) << c.name << ": " << fill(line) << "\n" << log;
         position = found == std::string::npos ? position : found;
      }
      if (!c.absentLine.empty()) {
         EXPECT_EQ(std::string::npos, log.find(c.absentLine)) << c.name << "\n" << log;
      }
   }
}

} // namespace
