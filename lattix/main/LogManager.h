#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lattix/main/Lockable.h"
#include "lattix/main/Ref.h"

namespace Lattix {
namespace Service {

class Config;
class Logger;

// Knows every live logger by name and keeps the level rules, which apply at
// once to the loggers that exist and to every logger created later.
class LogManager {
public:
   // Once per process (a second one is fatal); never destroyed.
   static LogManager* Create();
   // The manager, created on first use.
   static LogManager* Get();

   void Register(Logger* logger);
   void Unregister(Logger* logger);
   // A rule for the logger named name, or for every logger whose name begins
   // with it. An invalid level name does nothing at all.
   void SetLoggerLevel(const std::string& name, const std::string& levelName, bool prefix);
   // (name, level name) of the loggers whose name begins with the prefix, by name.
   std::vector<std::pair<std::string, std::string>> GetLoggers(const std::string& prefix);
   // The rules of the "level" elements under the configuration's root: logName,
   // logLevel and the optional prefix flag; an element lacking one is skipped.
   void ReadLevelRules(Config* configuration);

private:
   struct Rule {
      std::string name;
      bool prefix;
      int32_t level;
   };

   LogManager();
   void ApplyRules(Logger* logger);
   void AddRule(const std::string& name, bool prefix, int32_t level);

   Ref<System::LockableObject> mutex_;
   std::unordered_multimap<std::string, Logger*> loggers_;
   std::vector<Rule> rules_;
};

} // namespace Service
} // namespace Lattix
