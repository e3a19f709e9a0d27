#include "lattix/main/LogManager.h"

#include <algorithm>
#include <atomic>

#include "lattix/main/Config.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "lattix/main/StringUtils.h"
#include "lattix/system/SystemFactory.h"

namespace Lattix {
namespace Service {

namespace {

std::atomic<LogManager*> theManager{nullptr};

class MutexScope {
public:
   explicit MutexScope(System::LockableObject& mutex) : mutex_(mutex) { mutex_.Lock(); }
   ~MutexScope() { mutex_.Unlock(); }
   MutexScope(const MutexScope&) = delete;
   MutexScope& operator=(const MutexScope&) = delete;

private:
   System::LockableObject& mutex_;
};

} // namespace

LogManager::LogManager()
{
   System::SystemFactory* factory = System::GetSystemFactory();
   factory->CreateMutex(factory->GetDefaultLockRank(), mutex_);
}

LogManager* LogManager::Create()
{
   LATTIX_ASSERT(theManager.load() == nullptr);
   LogManager* manager = new LogManager();
   LogManager* expected = nullptr;
   LATTIX_ASSERT(theManager.compare_exchange_strong(expected, manager));
   return manager;
}

LogManager* LogManager::Get()
{
   LogManager* manager = theManager.load();
   return manager != nullptr ? manager : Create();
}

void LogManager::Register(Logger* logger)
{
   MutexScope scope(*mutex_);
   loggers_.emplace(logger->GetComponentName(), logger);
   ApplyRules(logger);
}

void LogManager::Unregister(Logger* logger)
{
   MutexScope scope(*mutex_);
   auto range = loggers_.equal_range(logger->GetComponentName());
   for (auto entry = range.first; entry != range.second; ++entry) {
      if (entry->second == logger) {
         loggers_.erase(entry);
         return;
      }
   }
}

// A matching prefix rule sets the level and the walk goes on, so that a later
// one wins; an exact rule ends the walk.
void LogManager::ApplyRules(Logger* logger)
{
   LATTIX_ASSERT(mutex_->IsLockedByCurrentThread());
   const std::string& name = logger->GetComponentName();
   for (const Rule& rule : rules_) {
      if (rule.prefix) {
         if (StartsWith(name, rule.name)) {
            logger->level = rule.level;
         }
      } else if (name == rule.name) {
         logger->level = rule.level;
         return;
      }
   }
}

void LogManager::AddRule(const std::string& name, bool prefix, int32_t level)
{
   LATTIX_ASSERT(mutex_->IsLockedByCurrentThread());
   if (prefix) {
      // The new, wider prefix replaces the rules it covers.
      rules_.erase(std::remove_if(rules_.begin(), rules_.end(),
                                  [&](const Rule& rule) {
                                     return rule.prefix && StartsWith(rule.name, name);
                                  }),
                   rules_.end());
      rules_.push_back({name, true, level});
      return;
   }
   for (Rule& rule : rules_) {
      if (!rule.prefix && rule.name == name) {
         rule.level = level;
         return;
      }
   }
   rules_.push_back({name, false, level});
}

void LogManager::SetLoggerLevel(const std::string& name, const std::string& levelName, bool prefix)
{
   int32_t level = 0;
   if (!LookupLogLevel(levelName, level)) {
      return;
   }
   MutexScope scope(*mutex_);
   AddRule(name, prefix, level);
   if (!prefix) {
      auto range = loggers_.equal_range(name);
      for (auto entry = range.first; entry != range.second; ++entry) {
         entry->second->level = level;
      }
      return;
   }
   for (auto& entry : loggers_) {
      // "quiet" is sticky against prefix rules.
      if (StartsWith(entry.first, name) && entry.second->level != LOG_QUIET) {
         entry.second->level = level;
      }
   }
}

std::vector<std::pair<std::string, std::string>> LogManager::GetLoggers(const std::string& prefix)
{
   std::vector<std::pair<std::string, std::string>> result;
   {
      MutexScope scope(*mutex_);
      for (auto& entry : loggers_) {
         if (StartsWith(entry.first, prefix)) {
            const char* levelName = GetLogLevelName(entry.second->level);
            result.emplace_back(entry.first, levelName != nullptr ? levelName : "");
         }
      }
   }
   std::sort(result.begin(), result.end(),
             [](const std::pair<std::string, std::string>& left,
                const std::pair<std::string, std::string>& right) {
                return left.first < right.first;
             });
   return result;
}

void LogManager::ReadLevelRules(Config* configuration)
{
   Ref<Config::View> root;
   if (!configuration->GetRootView(root)) {
      return;
   }
   std::list<std::string> children;
   root->GetChildren("", "level", children);
   for (const std::string& child : children) {
      std::string name;
      std::string levelName;
      if (!root->Get(child + "/logName", name) || !root->Get(child + "/logLevel", levelName)) {
         continue;
      }
      bool prefix = false;
      root->Get(child + "/prefix", prefix);
      SetLoggerLevel(name, levelName, prefix);
   }
}

} // namespace Service
} // namespace Lattix
