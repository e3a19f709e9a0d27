#include "common/YoxConfig.h"

#include <climits>

#include "common/YoxLog.h"
#include "lattix/main/App.h"
#include "lattix/main/Config.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Lockable.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "lattix/system/RWLockGuard.h"
#include "lattix/system/SystemFactory.h"

namespace YoxConfig {

namespace {

// Replaced only during single-threaded set-up.
Lattix::Ref<Lattix::System::RWLockableObject>& ConfigLock()
{
   static Lattix::Ref<Lattix::System::RWLockableObject>* lock = new Lattix::Ref<Lattix::System::RWLockableObject>;
   return *lock;
}

Lattix::System::RWLockableObject* RequireLock()
{
   Lattix::System::RWLockableObject* lock = ConfigLock().Get();
   LATTIX_ASSERT(lock != nullptr);
   return lock;
}

Lattix::Ref<Lattix::Service::Config::View> RootView()
{
   Lattix::Ref<Lattix::Service::Config::View> root;
   Lattix::Service::GetApp()->GetConfig()->GetRootView(root);
   return root;
}

// Blanks, an optional sign, then only digits to the end; beyond int64 saturates.
bool ParseLong(const std::string& text, int64_t& value)
{
   size_t position = 0;
   while (position < text.size() && (text[position] == ' ' || (text[position] >= '\t' && text[position] <= '\r'))) {
      ++position;
   }
   bool negative = false;
   if (position < text.size() && (text[position] == '+' || text[position] == '-')) {
      negative = text[position] == '-';
      ++position;
   }
   if (position == text.size()) {
      return false;
   }
   uint64_t limit = negative ? static_cast<uint64_t>(INT64_MAX) + 1 : static_cast<uint64_t>(INT64_MAX);
   uint64_t magnitude = 0;
   for (; position < text.size(); ++position) {
      char digit = text[position];
      if (digit < '0' || digit > '9') {
         return false;
      }
      uint64_t next = magnitude * 10 + static_cast<uint64_t>(digit - '0');
      magnitude = (magnitude > limit / 10 || next > limit) ? limit : next;
   }
   value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
   return true;
}

void WarnInvalid(const char* format, const std::string& key)
{
   Lattix::Service::Logger* logger = YoxLog::GetCommonLogger();
   if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_WARNING)) {
      Lattix::Service::Logger::Log(logger, Lattix::Service::LOG_WARNING, format, key);
   }
}

} // namespace

void CreateLock()
{
   Lattix::Ref<Lattix::System::RWLockableObject> lock;
   Lattix::System::GetSystemFactory()->CreateRWLock(1, 0, lock);
   ConfigLock() = lock;
}

std::string KeyToPath(const std::string& key)
{
   std::string path;
   path.reserve(key.size());
   for (size_t position = 0; position < key.size(); ++position) {
      char c = key[position];
      if (c == '[') {
         size_t close = key.find(']', position);
         if (close == std::string::npos) {
            path.append(key, position, std::string::npos);
            break;
         }
         path.append(key, position, close - position + 1);
         position = close;
         continue;
      }
      path += c == '.' ? '/' : c;
   }
   return path;
}

int64_t GetLong(int64_t defaultValue, const std::string& key)
{
   std::string path = KeyToPath(key);
   std::string text;
   {
      Lattix::System::ReadLockGuard guard(RequireLock());
      if (!RootView()->Get(path, text)) {
         return defaultValue;
      }
   }
   if (text.empty()) {
      return defaultValue;
   }
   int64_t value = 0;
   if (!ParseLong(text, value)) {
      WarnInvalid("[YoxConfig] Invalid long property: %1", key);
      return defaultValue;
   }
   return value;
}

bool GetBool(bool defaultValue, const std::string& key)
{
   std::string path = KeyToPath(key);
   bool value = defaultValue;
   try {
      Lattix::System::ReadLockGuard guard(RequireLock());
      RootView()->Get(path, value);
   } catch (const Lattix::NumberFormatException&) {
      WarnInvalid("[YoxConfig] Invalid boolean property: %1", key);
      return defaultValue;
   }
   return value;
}

std::string GetString(const std::string& key, const std::string& defaultValue)
{
   std::string path = KeyToPath(key);
   std::string value = defaultValue;
   Lattix::System::ReadLockGuard guard(RequireLock());
   RootView()->Get(path, value);
   return value;
}

std::string GetString(const std::string& key, const char* defaultValue)
{
   return GetString(key, std::string(defaultValue));
}

std::string GetString(const std::string& key)
{
   return GetString(key, std::string());
}

void SetString(const std::string& key, const std::string& value)
{
   std::string path = KeyToPath(key);
   Lattix::System::WriteLockGuard guard(RequireLock());
   Lattix::Service::Config* config = Lattix::Service::GetApp()->GetConfig();
   Lattix::Ref<Lattix::Service::Config::View> root;
   config->GetRootView(root);
   root->Set(path, value);
   config->Save();
}

void Change(const std::function<void()>& change)
{
   Lattix::System::WriteLockGuard guard(RequireLock());
   change();
}

} // namespace YoxConfig
