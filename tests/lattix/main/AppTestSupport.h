#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "lattix/main/App.h"
#include "lattix/main/Config.h"
#include "lattix/main/Exception.h"
#include "tests/support/ChildProgram.h"
#include "tests/support/TempDir.h"

namespace OvoTest {

// A configuration file whose root holds the given XML.
inline std::string WriteAppConfig(const std::string& directory, const std::string& body)
{
   std::string path = directory + "/app.xml";
   std::ofstream out(path, std::ios::binary);
   out << "<ConfigRoot>" << body << "</ConfigRoot>";
   return path;
}

// The log settings of a quiet test application writing its files to directory.
inline std::string FileLogSettings(const std::string& directory, const std::string& extra = "")
{
   return "<log><directory>" + directory + "</directory><name>ovo</name>"
          "<outputToConsole>false</outputToConsole>" + extra + "</log>";
}

// Starts the process's application as the agent does, over the given
// defaults or empty ones; only once per process.
inline void StartTestApp(const std::string& configPath, Lattix::Service::Config* defaults = nullptr,
                         bool orDefaults = false)
{
   Lattix::Service::ProductInfo product;
   product.name = "ovo";
   product.version = "1.2.3";
   product.buildNumber = 42;
   Lattix::Service::SetProductInfo(product);
   Lattix::Ref<Lattix::Service::Config> empty;
   if (defaults == nullptr) {
      Lattix::Service::CreateScratchConfig(empty);
      defaults = empty.Get();
   }
   if (orDefaults) {
      Lattix::Service::InitAppFromConfigFileOrDefaults(defaults, configPath);
   } else {
      Lattix::Service::InitAppFromConfigFile(defaults, configPath);
   }
}

// In a death test's child: starts the application and exits 0, or prints
// "start failed: " and the exception's text and exits 1.
inline void StartReportingFailure(const std::string& configPath)
{
   try {
      StartTestApp(configPath);
   } catch (const Lattix::Exception& error) {
      fprintf(stderr, "start failed: %s\n", error.what());
      exit(1);
   }
   exit(0);
}

// Runs the program with the arguments and returns its wait status.
inline int RunProgram(const std::string& program, const std::vector<std::string>& arguments)
{
   std::vector<std::string> words = {program};
   words.insert(words.end(), arguments.begin(), arguments.end());
   pid_t child = ChildProgram(words).Start();
   if (child < 0) {
      return -1;
   }
   int status = 0;
   while (waitpid(child, &status, 0) < 0) {
   }
   return status;
}

} // namespace OvoTest
