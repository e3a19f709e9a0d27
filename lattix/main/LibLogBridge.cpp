#include "lattix/main/LibLogBridge.h"

#include <atomic>
#include <cstring>
#include <string>

#include "lattix/main/Panic.h"

namespace Lattix {
namespace Service {

namespace {

constexpr int ROUTE_COUNT = 4;
constexpr int64_t MICROS_PER_SECOND = 1000000;

class LibLogRoute {
public:
   LibLogRoute() : prefixLength_(0), prefix_(nullptr), loggerName_(nullptr), logger_(nullptr) {}
   ~LibLogRoute() { Ref<Logger>::Release(logger_.load(std::memory_order_acquire)); }
   LibLogRoute(const LibLogRoute&) = delete;
   LibLogRoute& operator=(const LibLogRoute&) = delete;

   void Set(const char* prefix, const char* loggerName)
   {
      LATTIX_ASSERT(prefix_ == nullptr);
      prefix_ = prefix;
      prefixLength_ = strlen(prefix);
      loggerName_ = loggerName;
   }

   bool Matches(const char* line) const { return strncmp(line, prefix_, prefixLength_) == 0; }

   Ref<Logger> GetLogger()
   {
      if (loggerName_ == nullptr) {
         return Ref<Logger>();
      }
      Logger* installed = logger_.load(std::memory_order_acquire);
      if (installed == nullptr) {
         Ref<Logger> created = CreateLogger(loggerName_);
         Logger* expected = nullptr;
         if (logger_.compare_exchange_strong(expected, created.Get(), std::memory_order_acq_rel)) {
            installed = created.Detach();
         } else {
            installed = expected;
         }
      }
      // The slot's own reference is never given up, so this one is safe to take.
      return Ref<Logger>(installed);
   }

private:
   size_t prefixLength_;
   const char* prefix_;
   const char* loggerName_;
   std::atomic<Logger*> logger_;
};

struct LibLogRouteTable {
   LibLogRoute routes[ROUTE_COUNT];
};

std::atomic<LibLogRouteTable*> routeTable{nullptr};

LibLogRouteTable* GetRouteTable()
{
   LibLogRouteTable* installed = routeTable.load(std::memory_order_acquire);
   if (installed != nullptr) {
      return installed;
   }
   LibLogRouteTable* table = new LibLogRouteTable;
   table->routes[0].Set("DISKLIB-", "DiskLib");
   table->routes[1].Set("OvhdMem busMem PGAR is 2 level with", nullptr);
   table->routes[2].Set("OvhdMem busMem PGAR is 1 level with", nullptr);
   table->routes[3].Set("", "Libs");
   LibLogRouteTable* expected = nullptr;
   if (routeTable.compare_exchange_strong(expected, table, std::memory_order_acq_rel)) {
      return table;
   }
   delete table;
   return expected;
}

LibLogRoute& FindRoute(const char* line)
{
   LibLogRouteTable* table = GetRouteTable();
   for (LibLogRoute& route : table->routes) {
      if (route.Matches(line)) {
         return route;
      }
   }
   // The last entry's empty prefix matches every line.
   LATTIX_NOT_REACHED();
}

} // namespace

int32_t MapLibLogLevel(int libLevel)
{
   static const int32_t levels[] = {
      LOG_INFO,     // 0 audit
      LOG_PANIC,    // 1 panic
      LOG_ERROR,    // 2 error
      LOG_WARNING,  // 3 warning
      LOG_INFO,     // 4 notice
      LOG_INFO,     // 5 info
      LOG_VERBOSE,  // 6 verbose
      LOG_TRIVIA,   // 7 trivia
   };
   constexpr int count = sizeof levels / sizeof levels[0];
   if (libLevel < 0) {
      return LOG_INFO;
   }
   return libLevel < count ? levels[libLevel] : LOG_TRIVIA;
}

Ref<Logger> GetLibLogRouteLogger(const char* line)
{
   return FindRoute(line).GetLogger();
}

void LibLogCallback(int libLevel, const char* line)
{
   int32_t level = MapLibLogLevel(libLevel);
   Ref<Logger> logger = GetLibLogRouteLogger(line);
   if (logger.IsNull() || !LATTIX_LOG_ENABLED(logger.Get(), level)) {
      return;
   }
   // The line is the facility's buffer, which other outputs still read: cut the newline from a
   // copy.
   size_t length = strlen(line);
   if (length > 0 && line[length - 1] == '\n') {
      --length;
   }
   Logger::Log(logger.Get(), level, "%1", std::string(line, length));
}

void ReadKeepAliveSettings(Config::View* view, KeepAliveSettings& settings)
{
   view->Get("isEnabled", settings.enabled);
   view->Get("idleTimeSec", settings.idleTime);
   view->Get("probeTimeSec", settings.probeInterval);
   view->Get("probeCount", settings.probeCount);
   settings.idleTime *= MICROS_PER_SECOND;
   settings.probeInterval *= MICROS_PER_SECOND;
}

} // namespace Service
} // namespace Lattix
