/*
 * Reads three settings from the application's configuration on first use and answers later calls
 * from process-wide atomics. Each getter fetches the root view, looks up its key through
 * ReadSetting and keeps the outcome, so a change to the configuration after that has no effect. A
 * first call made before the application is initialised fixes the defaults in the same way. No
 * mutex is needed: concurrent first calls may both read, and each stores a complete result.
 */
#include "plexo/propertyCollector/PropertyProviderSettings.h"

#include <atomic>

#include "lattix/main/Config.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Ref.h"
#include "plexo/propertyCollector/PropertyCollectorConstants.h"
#include "plexo/typeSystem/AppAccess.h"

namespace Plexo {

namespace {

using Lattix::Service::Logger;

constexpr char EXTENDED_PROP_STATS[] = "lattix/extendedPropStats";
constexpr char LOCK_WAIT_WARNING_THRESHOLD[] = "propertyProvider/lockWaitWarningThresholdUS";
constexpr char PROP_FETCH_WARNING_THRESHOLD[] = "propertyProvider/propFetchWarningThresholdUS";
constexpr int64_t LOCK_WAIT_WARNING_DEFAULT = 10000000;
constexpr int64_t PROP_FETCH_WARNING_DEFAULT = 1000000;

enum : int32_t { UNDECIDED = -1, OFF = 0, ON = 1 };

// Holds the answer and whether it is known in one value: UNDECIDED until the first read, then ON
// or OFF for good.
std::atomic<int32_t> extendedPropStats{UNDECIDED};
// Concurrent first reads read the same configuration; whichever stores last
// stores the same values.
std::atomic<bool> thresholdsRead{false};
std::atomic<int64_t> lockWaitThreshold{LOCK_WAIT_WARNING_DEFAULT};
std::atomic<int64_t> propFetchThreshold{PROP_FETCH_WARNING_DEFAULT};

Lattix::Ref<Lattix::Service::Config::View> GetConfigRoot()
{
   Lattix::Ref<Lattix::Service::Config::View> root;
   AppAccess* access = GetAppAccess();
   if (access == nullptr || !access->IsAppInitialized()) {
      return root;
   }
   Lattix::Ref<Lattix::Service::Config> config;
   access->GetConfig(config);
   if (config.IsNull() || !config->GetRootView(root)) {
      // A null view stands for no configuration at all, and ReadSetting turns it into the default.
      root = nullptr;
   }
   return root;
}

// The key's value, or the default when it is unset or malformed (logged).
template <class T>
T ReadSetting(Lattix::Service::Config::View* root, const char* key, T defaultValue)
{
   T value = defaultValue;
   try {
      if (root == nullptr || !root->Get(key, value)) {
         return defaultValue;
      }
   } catch (const Lattix::Exception& failure) {
      Logger* logger = GetPropertyProviderLogger();
      if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_ERROR)) {
         Logger::Log(logger, Lattix::Service::LOG_ERROR, "%1 is malformed: %2, using default:%3", key, failure,
                     defaultValue);
      }
      return defaultValue;
   }
   return value;
}

void ReadThresholds()
{
   // The acquire pairs with the release store below: a thread that sees true also sees both
   // thresholds, which is why their own loads and stores can be relaxed.
   if (thresholdsRead.load(std::memory_order_acquire)) {
      return;
   }
   Lattix::Ref<Lattix::Service::Config::View> root = GetConfigRoot();
   lockWaitThreshold.store(ReadSetting(root.Get(), LOCK_WAIT_WARNING_THRESHOLD, LOCK_WAIT_WARNING_DEFAULT),
                           std::memory_order_relaxed);
   propFetchThreshold.store(ReadSetting(root.Get(), PROP_FETCH_WARNING_THRESHOLD, PROP_FETCH_WARNING_DEFAULT),
                            std::memory_order_relaxed);
   // Must stay last, or another thread could skip the read and get a default in place of the
   // configured value.
   thresholdsRead.store(true, std::memory_order_release);
}

} // namespace

bool IsExtendedPropStatsEnabled()
{
   int32_t decided = extendedPropStats.load(std::memory_order_acquire);
   if (decided == UNDECIDED) {
      Lattix::Ref<Lattix::Service::Config::View> root = GetConfigRoot();
      decided = ReadSetting(root.Get(), EXTENDED_PROP_STATS, false) ? ON : OFF;
      extendedPropStats.store(decided, std::memory_order_release);
   }
   return decided == ON;
}

int64_t GetLockWaitWarningThresholdMicros()
{
   ReadThresholds();
   return lockWaitThreshold.load(std::memory_order_relaxed);
}

int64_t GetPropFetchWarningThresholdMicros()
{
   ReadThresholds();
   return propFetchThreshold.load(std::memory_order_relaxed);
}

} // namespace Plexo
