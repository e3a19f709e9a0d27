#pragma once

#include <string>

#include "agent/common/OvoManagedObject.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/ivex.h"
#include "plexo/typeSystem/DataArray.h"

// The log-level service: reads and changes the levels of the agent's loggers
// at run time through the framework's log manager. It holds no state.
class LogsvcManager : public Ivex::LogsvcManager, public OvoManagedObject {
public:
   static constexpr const char* kObjectId = "ovoLogServiceManager";

   explicit LogsvcManager(const std::string& objectId);

   // With prefix, every logger whose name begins with name, except those at
   // "quiet"; without, the loggers of exactly that name. Also remembered for
   // loggers made later; an unknown level name changes nothing.
   void SetLogLevel(const std::string& name, const std::string& level, bool prefix) override;
   // The loggers whose names begin with prefix, by name; never null.
   Lattix::Ref<Plexo::DataArray<Ivex::LogsvcManager::LogInfo>> GetLoggers(const std::string& prefix) override;

protected:
   ~LogsvcManager() override;
};

// Initialisation chain: makes the process-wide instance (an earlier one leaves
// the registry). Returns true.
bool InitLogsvcManager();
// Agent start, before the API server is set up: registers the instance under
// "ovoLogServiceManager". Returns true.
bool OvoRegisterLogServiceManager();
// The process-wide instance, or null.
Lattix::Ref<LogsvcManager> GetLogsvcManager();
