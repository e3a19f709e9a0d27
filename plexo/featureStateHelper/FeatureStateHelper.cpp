#include "plexo/featureStateHelper/FeatureStateHelper.h"

#include <map>
#include <mutex>

#include "lattix/main/Logger.h"
#include "lib/featureStateSwitch/FeatureState.h"
#include "plexo/typeSystem/TypeSystemInit.h"

namespace Plexo {

namespace {

using Lattix::Service::Logger;

Logger* GetFeatureStateLogger()
{
   static Lattix::Ref<Logger>* const logger = [] {
      Lattix::Ref<Logger>* created = new Lattix::Ref<Logger>();
      Lattix::Service::InitStaticLogger(*created, "PLEXO-FSS");
      return created;
   }();
   return logger->Get();
}

// Answers never change once cached: the table is compiled in.
struct SwitchCache {
   std::mutex mutex;
   std::map<std::string, bool> states;
};

SwitchCache& GetSwitchCache()
{
   static SwitchCache* const cache = new SwitchCache();
   return *cache;
}

bool FindCached(const std::string& name, bool& state)
{
   SwitchCache& cache = GetSwitchCache();
   std::lock_guard<std::mutex> guard(cache.mutex);
   auto found = cache.states.find(name);
   if (found == cache.states.end()) {
      return false;
   }
   state = found->second;
   return true;
}

void StoreCached(const std::string& name, bool state)
{
   SwitchCache& cache = GetSwitchCache();
   std::lock_guard<std::mutex> guard(cache.mutex);
   cache.states.emplace(name, state);
}

bool LookUpTable(const std::string& name)
{
   const uint8_t* state = FeatureState_Lookup(name.c_str());
   if (state != nullptr) {
      return *state != 0;
   }
   Logger* logger = GetFeatureStateLogger();
   if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_ERROR)) {
      Logger::Log(logger, Lattix::Service::LOG_ERROR, "Unknown feature '%1'. ASSUMING DISABLED", name);
   }
   return false;
}

// The logger is made here too: a first query after the plug-ins are initialised can no longer
// make a named logger.
struct StaticInstaller {
   StaticInstaller()
   {
      GetFeatureStateLogger();
      InstallFeatureStateHelper();
   }
};

const StaticInstaller installer;

} // namespace

bool IsFeatureEnabled(const std::string& name)
{
   bool state = false;
   if (!FindCached(name, state)) {
      state = LookUpTable(name);
      StoreCached(name, state);
   }
   Logger* logger = GetFeatureStateLogger();
   if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_VERBOSE)) {
      Logger::Log(logger, Lattix::Service::LOG_VERBOSE, "Feature '%1' state: %2", name,
                  state ? "enabled" : "disabled");
   }
   return state;
}

void InstallFeatureStateHelper()
{
   FeatureState_Init();
   InstallDefaultFeatureStateQuery(IsFeatureEnabled);
}

} // namespace Plexo
