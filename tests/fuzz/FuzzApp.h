#pragma once

// The application a fuzz target runs in: its settings and its log (errors
// only) in a fresh directory of its own, the thread hooks and the named
// mutexes set up. Started once, before the first input.
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "common/YoxEarlyInit.h"
#include "common/YoxMutex.h"
#include "common/YoxTls.h"
#include "lattix/main/App.h"
#include "lattix/main/Config.h"
#include "lattix/system/ThreadHooks.h"

namespace OvoFuzz {

// A new directory under TMPDIR (else /tmp) whose name starts with prefix.
inline std::string MakeTempDir(const std::string& prefix)
{
   const char* base = getenv("TMPDIR");
   std::string directory = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + "-XXXXXX";
   if (mkdtemp(&directory[0]) == nullptr) {
      abort();
   }
   return directory;
}

// name: the directory's prefix, telling one target's from another's.
// Returns the directory.
inline std::string StartApp(const std::string& name)
{
   std::string directory = MakeTempDir(name);
   std::string path = directory + "/ovo.cfg";
   std::ofstream(path) << "<ConfigRoot><log><directory>" << directory
                       << "</directory><name>ovo</name><outputToConsole>false</outputToConsole><level>error</level>"
                       << "</log></ConfigRoot>";
   Lattix::System::RegisterThreadHooks(&YoxTls::OnThreadStart, &YoxTls::OnThreadExit);
   Lattix::Service::CreateApp();
   Lattix::Ref<Lattix::Service::Config> config;
   Lattix::Service::OpenConfigFile(path, config);
   config->Load();
   Lattix::Service::GetApp()->Init(config.Get());
   YoxEarlyInit::SetupLogging("ovo");
   YoxMutex::InitStatics();
   return directory;
}

} // namespace OvoFuzz
