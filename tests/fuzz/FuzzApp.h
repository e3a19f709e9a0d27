#pragma once

// The application a fuzz target runs in: its settings in a fresh directory of
// its own, the thread hooks, the named mutexes and the profiler set up.
// Started once, before the first input. Its log (errors only) is formatted
// and dropped: a rolling file would rotate and compress on the pool's
// threads, and the fuzzer would keep inputs for the coverage of that work
// instead of the target's.
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "common/YoxEarlyInit.h"
#include "common/YoxMutex.h"
#include "common/YoxTls.h"
#include "lattix/main/App.h"
#include "lattix/main/Config.h"
#include "lattix/main/LogOutput.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Writer.h"
#include "lattix/system/ThreadHooks.h"
#include "profiling/YoxProfiler.h"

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

// The log's sink: keeps nothing, so it never rolls over.
class DroppedLog : public Lattix::Writer, public Lattix::ObjectImpl {
public:
   void Write(const void*, int32_t) override {}
   void Close() override {}
};

// name: the directory's prefix, telling one target's from another's;
// settings: more of the configuration file, inside its root ("<ovo>...</ovo>").
// Returns the directory.
inline std::string StartApp(const std::string& name, const std::string& settings = std::string())
{
   std::string directory = MakeTempDir(name);
   std::string path = directory + "/ovo.cfg";
   std::ofstream(path) << "<ConfigRoot><log><directory>" << directory
                       << "</directory><name>ovo</name><outputToFiles>false</outputToFiles>"
                       << "<outputToConsole>false</outputToConsole><level>error</level></log>" << settings
                       << "</ConfigRoot>";
   Lattix::System::RegisterThreadHooks(&YoxTls::OnThreadStart, &YoxTls::OnThreadExit);
   Lattix::Service::CreateApp();
   Lattix::Ref<Lattix::Service::Config> config;
   Lattix::Service::OpenConfigFile(path, config);
   config->Load();
   Lattix::Service::GetApp()->Init(config.Get());
   Lattix::Service::GetDefaultLogger()->GetOutput()->AddWriter(
      "fuzz", Lattix::Service::CreateFileLogWriter(Lattix::Ref<Lattix::Writer>(new DroppedLog),
                                                   Lattix::Service::LOG_ERROR));
   YoxEarlyInit::SetupLogging("ovo");
   YoxMutex::InitStatics();
   YoxProfiler::Init();
   return directory;
}

} // namespace OvoFuzz
