/*
 * Holds one optional function per start step in a process-wide table behind a mutex. Modules
 * register their functions first, then the start looks them up and runs them by step.
 */
#include "agent/service/OvoModules.h"

#include <mutex>

#include "lattix/main/Panic.h"

namespace Ivex {
namespace Service {

namespace {

constexpr int kStepCount = static_cast<int>(OvoStep::Count);

struct StepTable {
   std::mutex lock;
   OvoStepFunction functions[kStepCount];
};

StepTable& GetTable()
{
   // Created on first use, so static initialisers can register in whatever order they run, and not
   // deleted, so it outlasts static destructors.
   static StepTable* table = new StepTable;
   return *table;
}

int IndexOf(OvoStep step)
{
   int index = static_cast<int>(step);
   LATTIX_ASSERT(index >= 0 && index < kStepCount);
   return index;
}

} // namespace

void OvoRegisterStep(OvoStep step, OvoStepFunction function)
{
   StepTable& table = GetTable();
   std::lock_guard<std::mutex> guard(table.lock);
   OvoStepFunction& slot = table.functions[IndexOf(step)];
   LATTIX_ASSERT(!slot && function);
   slot = std::move(function);
}

bool OvoIsStepRegistered(OvoStep step)
{
   StepTable& table = GetTable();
   std::lock_guard<std::mutex> guard(table.lock);
   return static_cast<bool>(table.functions[IndexOf(step)]);
}

bool OvoRunStep(OvoStep step)
{
   OvoStepFunction function;
   {
      StepTable& table = GetTable();
      std::lock_guard<std::mutex> guard(table.lock);
      // Copied so the step runs without the lock; a step that called OvoIsStepRegistered under it
      // would deadlock.
      function = table.functions[IndexOf(step)];
   }
   return !function || function();
}

const char* OvoStepName(OvoStep step)
{
   // Indexed by the enum's value, so a new step needs its name at the same position.
   static const char* const names[kStepCount] = {
      "AccessChecker", "PlexoLayer", "DebugManager", "AgentService", "LogService",
      "Profiler", "ProfilerWorkQueue", "ProfileManager", "EventManager", "Inventory",
      "Cluster", "Placement", "Execution", "Policies", "Monitors",
      "SoapPorts", "InventoryStart", "ClusterStart", "AgentServiceStart", "LogServiceRegister",
      "SoapStart", "StopSoapAdapters",
   };
   return names[IndexOf(step)];
}

} // namespace Service
} // namespace Ivex
