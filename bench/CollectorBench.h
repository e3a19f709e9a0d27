#pragma once

// Shared by the collector engine's program (one update computation after a
// single change, and a journal recording with one listener) and its plain
// twin (a walk from scratch over the same objects, and a map recording). The
// objects: machines in folders of 100 under one root folder, each served by a
// journal-backed provider (the checker tests' providers); the filter reports
// folder names and machine names and runtimes.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "lattix/main/App.h"
#include "lattix/main/Config.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Ref.h"
#include "plexo/propertyCollector/PropertyCollectorConstants.h"
#include "plexo/schema/PlexoTestSchema.h"
#include "plexo/typeSystem/LattixAppAccess.h"
#include "plexo/typeSystem/TypeSystemInit.h"
#include "tests/plexo/propertyCollector/graph/CheckerTestSupport.h"
#include "tests/plexo/propertyCollector/graph/GraphTestSupport.h"

namespace CollectorBench {

using Lattix::Ref;
using Plexo::MoRef;
using Clock = std::chrono::steady_clock;

// The reachable machine counts of the ComputeUpdate rows.
inline const std::vector<int>& MachineCounts()
{
   static const std::vector<int> counts = {1000, 10000};
   return counts;
}

// The type system with the core packages (linked with their registration) and
// the "graphtest" package; the application from a small configuration.
class Framework {
public:
   Framework()
   {
      char pattern[] = "/tmp/ovo-collector-bench-XXXXXX";
      if (mkdtemp(pattern) == nullptr) {
         std::perror("collector bench: mkdtemp");
         std::exit(1);
      }
      directory_ = pattern;
      std::string path = directory_ + "/app.xml";
      std::ofstream(path) << "<ConfigRoot><log><level>warning</level><outputToFiles>false</outputToFiles>"
                             "<outputToConsole>true</outputToConsole><consoleLevel>warning</consoleLevel></log>"
                             "<lattix><alertOnMissingQuickExit>false</alertOnMissingQuickExit></lattix>"
                             "</ConfigRoot>";
      Lattix::Service::ProductInfo product;
      product.name = "ovo";
      product.version = "0.0.0";
      Lattix::Service::SetProductInfo(product);
      Lattix::Service::GetDefaultLoggerSafe();
      // The collector's loggers are made through the static-logger factory,
      // which refuses once the application has started: make them now.
      Plexo::GetPropertyCollectorLogger();
      Plexo::GetPropertyProviderLogger();
      Plexo::GetPropertyJournalLogger();
      Plexo::SetAppAccess(&Plexo::GetLattixAppAccess());
      Plexo::Schema::RegisterGraphtestPackage();
      Plexo::InitTypeSystem();
      Ref<Lattix::Service::Config> defaults;
      Lattix::Service::CreateScratchConfig(defaults);
      Lattix::Service::InitAppFromConfigFile(defaults.Get(), path);
   }
   ~Framework() { std::filesystem::remove_all(directory_); }
   Framework(const Framework&) = delete;
   Framework& operator=(const Framework&) = delete;

private:
   std::string directory_;
};

// The served objects and the filter's rules.
struct Tree {
   explicit Tree(int machineCount)
   {
      using namespace GraphTestSupport;
      lookup = new CheckerTestSupport::TestLookup();
      Ref<Plexo::DataArray<MoRef>> folders(Plexo::DataArray<MoRef>::Create());
      for (int first = 0; first < machineCount; first += 100) {
         Ref<MoRef> folder = RefTo(FolderType(), "group-" + std::to_string(first / 100));
         folders->Append(folder.Get());
         Ref<Plexo::DataArray<MoRef>> children(Plexo::DataArray<MoRef>::Create());
         for (int m = first; m < first + 100 && m < machineCount; ++m) {
            Ref<MoRef> machine = RefTo(MachineType(), "vm-" + std::to_string(m));
            children->Append(machine.Get());
            CheckerTestSupport::TestProvider* provider = lookup->Serve(machine.Get());
            provider->Store("name", CheckerTestSupport::Text(machine->GetId()).Get());
            provider->Store("runtime", CheckerTestSupport::Text("poweredOn").Get());
            machines.emplace_back(provider);
         }
         CheckerTestSupport::TestProvider* provider = lookup->Serve(folder.Get());
         provider->Store("name", CheckerTestSupport::Text(folder->GetId()).Get());
         provider->Store("childEntity", children.Get());
      }
      lookup->Serve(RefTo(FolderType(), "group-root").Get())->Store("childEntity", folders.Get());
      rules = Compile({Filter(
         {Properties("graphtest.Folder", {"name"}), Properties("graphtest.Machine", {"name", "runtime"})},
         {Start(RefTo(FolderType(), "group-root").Get(),
                {Traverse("graphtest.Folder", "childEntity", {Select("folders")}, "folders")})})});
   }

   // Renames one machine, each call the next.
   void ChangeOne()
   {
      CheckerTestSupport::TestProvider* machine = machines[next % machines.size()].Get();
      machine->Set("name", CheckerTestSupport::Text("renamed " + std::to_string(next)).Get());
      ++next;
   }

   Ref<CheckerTestSupport::TestLookup> lookup;
   Ref<GraphTestSupport::Rules> rules;
   std::vector<Ref<CheckerTestSupport::TestProvider>> machines;
   size_t next = 0;
};

inline std::string ComputeUpdateName(int machineCount)
{
   return "ComputeUpdate/" + std::to_string(machineCount);
}

// The machine's paths a listener watches, and the paths changed in turn.
inline const Plexo::PropertyPathSet& WatchedPaths()
{
   static const Plexo::PropertyPathSet paths = {"name", "runtime"};
   return paths;
}
inline const std::vector<std::string>& RecordedPaths()
{
   static const std::vector<std::string> paths = {"name", "runtime", "tags", "config"};
   return paths;
}

} // namespace CollectorBench
