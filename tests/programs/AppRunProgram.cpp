// Starts an application the way the agent does and ends it in the way named
// on the command line: app-run-program MODE CONFIG-FILE RECORD-FILE.
//   shutdown  a pool task sets exit code 3 and calls Shutdown
//   exit      exit(3) right after the start
//   failinit  the start fails; the caller asks for status 255
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "lattix/asio/ThreadPool.h"
#include "lattix/main/App.h"
#include "lattix/main/Config.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Object.h"
#include "lattix/main/Plugin.h"

namespace {

std::string recordPath;

void Record(const std::string& line)
{
   std::ofstream out(recordPath, std::ios::app);
   out << line << "\n";
}

class RecordingPlugin : public Lattix::Service::Plugin, public Lattix::ObjectImpl {
public:
   explicit RecordingPlugin(const std::string& name) : name_(name) {}

   std::string GetName() override { return name_; }
   void Init() override { Record("init " + name_); }
   void Start() override { Record("start " + name_); }
   bool Stop(int64_t timeoutMicros) override
   {
      Record("stop " + name_ + " " + std::to_string(timeoutMicros));
      // "mid" needs three calls to stop.
      if (name_ == "mid" && ++stopCalls_ < 3) {
         return false;
      }
      // Shutdown is running: a second call must come back at once.
      Lattix::Service::GetApp()->Shutdown();
      Record("second shutdown returned in " + name_);
      return true;
   }

private:
   std::string name_;
   int stopCalls_ = 0;
};

void Offer(const char* name, Lattix::Ref<Lattix::Service::Plugin>& out)
{
   out = new RecordingPlugin(name);
}

} // namespace

extern "C" {
void ZetaPluginEntry(void*, void*, Lattix::Ref<Lattix::Service::Plugin>& out)
{
   Offer("zeta", out);
}
void AlphaPluginEntry(void*, void*, Lattix::Ref<Lattix::Service::Plugin>& out)
{
   Offer("alpha", out);
}
void MidPluginEntry(void*, void*, Lattix::Ref<Lattix::Service::Plugin>& out)
{
   Offer("mid", out);
}
}

int main(int argc, char** argv)
{
   if (argc != 4) {
      fprintf(stderr, "usage: %s shutdown|exit|failinit CONFIG RECORD\n", argv[0]);
      return 2;
   }
   std::string mode = argv[1];
   recordPath = argv[3];
   Lattix::Service::ProductInfo product;
   product.name = "ovo";
   product.version = "1.2.3";
   product.buildNumber = 42;
   Lattix::Service::SetProductInfo(product);
   Lattix::Ref<Lattix::Service::Config> defaults;
   Lattix::Service::CreateScratchConfig(defaults);
   try {
      Lattix::Service::InitAppFromConfigFile(defaults.Get(), argv[2]);
   } catch (const Lattix::Exception& error) {
      Record(std::string("start failed: ") + error.what());
      exit(mode == "failinit" ? 255 : 1);
   }
   Lattix::Service::App* app = Lattix::Service::GetApp();
   if (mode == "exit") {
      exit(3);
   }
   app->GetThreadPool()->Post([app]() {
      app->SetExitCode(3);
      app->Shutdown();
   });
   app->Run();
   Record("Run returned");
   return 1;
}
