#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/InstallPaths.h"
#include "common/YoxEarlyInit.h"
#include "common/YoxMutex.h"
#include "common/YoxTls.h"
#include "lattix/main/App.h"
#include "lattix/main/Config.h"
#include "lattix/system/ThreadHooks.h"
#include "profiling/YoxProfiler.h"
#include "tests/support/TempDir.h"

namespace OvoTest {

// Writes directory/ovo.cfg: quiet log settings writing to directory (with
// logSettings inside "log"), then body.
inline std::string WriteOvoConfig(const std::string& directory, const std::string& body,
                                  const std::string& logSettings = "")
{
   std::string path = directory + "/ovo.cfg";
   std::ofstream out(path, std::ios::binary | std::ios::trunc);
   out << "<ConfigRoot><log><directory>" << directory << "</directory><name>ovo</name>"
       << "<outputToConsole>false</outputToConsole>" << logSettings << "</log>" << body << "</ConfigRoot>";
   return path;
}

// Starts the process's application over the file as the agent's start does,
// the thread hooks of the library's thread record first, but without the
// plug-in step (the agent has no plug-ins): after it the framework refuses the
// start-up logger accessor that CapturedLog and the user directory use. Once
// per process.
inline void StartOvoApp(const std::string& configPath)
{
   Lattix::System::RegisterThreadHooks(&YoxTls::OnThreadStart, &YoxTls::OnThreadExit);
   Lattix::Service::ProductInfo product;
   product.name = "ovo";
   product.version = "1.2.3";
   product.buildNumber = 42;
   Lattix::Service::SetProductInfo(product);
   Lattix::Service::CreateApp();
   Lattix::Ref<Lattix::Service::Config> config;
   Lattix::Service::OpenConfigFile(configPath, config);
   config->Load();
   Lattix::Service::GetApp()->Init(config.Get());
}

// The application the shared library's tests run in, with its logging set up
// and its ovo.cfg in a directory of its own; started on first use. The thread
// that starts it (the pool enlists it) has the library's thread record.
class CommonTestApp {
public:
   static CommonTestApp& Get()
   {
      static CommonTestApp* app = new CommonTestApp;
      return *app;
   }

   const std::string& Path() const { return directory_; }
   const std::string& ConfigPath() const { return configPath_; }

   // Rewrites ovo.cfg with the body and reloads it.
   void Rewrite(const std::string& body)
   {
      WriteOvoConfig(directory_, body);
      Lattix::Service::GetApp()->GetConfig()->Load();
   }

   std::string ReadConfigFile() const { return TempDir::Read(configPath_); }

private:
   CommonTestApp()
   {
      directory_ = MakeDirectory();
      // The agent's install root is its configuration directory: what the
      // program persists lands in the application's directory, never in the
      // working directory.
      SetInstallRoot(directory_);
      configPath_ = WriteOvoConfig(directory_, "");
      StartOvoApp(configPath_);
      // After the start: the application's own exit handler ends the process, and
      // handlers registered later run before it.
      atexit(RemoveDirectory);
      YoxEarlyInit::SetupLogging("ovo");
      YoxMutex::InitStatics();
      YoxProfiler::Init();
   }

   // A death test's child works below its parent's directory, so that the
   // parent's clean-up also removes what the child (which never cleans up) left.
   static std::string MakeDirectory()
   {
      static const char* const variable = "OVO_TEST_COMMON_APP_DIRECTORY";
      const char* parent = getenv(variable);
      if (::testing::internal::InDeathTestChild() && parent != nullptr) {
         std::string pattern = std::string(parent) + "/child-XXXXXX";
         if (mkdtemp(&pattern[0]) != nullptr) {
            return pattern;
         }
      }
      OwnDirectory() = new TempDir;
      setenv(variable, OwnDirectory()->Path().c_str(), 1);
      return OwnDirectory()->Path();
   }

   static TempDir*& OwnDirectory()
   {
      static TempDir* own = nullptr;
      return own;
   }

   static void RemoveDirectory()
   {
      delete OwnDirectory();
      OwnDirectory() = nullptr;
   }

   std::string directory_;
   std::string configPath_;
};

} // namespace OvoTest
