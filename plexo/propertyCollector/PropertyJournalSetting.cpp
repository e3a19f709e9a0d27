/*
 * Loads three journal limits from the application's configuration and publishes the resulting
 * object through an atomic slot. The constructor fetches the configuration root once and reads
 * every limit through it, and each limit falls back to its own default independently of the
 * others. Lookups try the slot first and construct an object only while it is empty.
 */
#include "plexo/propertyCollector/PropertyJournalSetting.h"

#include "lattix/main/Config.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Ref.h"
#include "plexo/propertyCollector/PropertyCollectorConstants.h"
#include "plexo/typeSystem/AppAccess.h"

namespace Plexo {

namespace {

using Lattix::Service::Logger;

std::atomic<PropertyJournalSetting*> processSetting{nullptr};

int32_t ReadSetting(Lattix::Service::Config::View* root, const IntegerSetting& setting)
{
   Logger* logger = GetPropertyJournalLogger();
   int32_t value = 0;
   try {
      if (root == nullptr || !root->Get(setting.key, value)) {
         return setting.defaultValue;
      }
   } catch (const Lattix::Exception& failure) {
      if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_ERROR)) {
         Logger::Log(logger, Lattix::Service::LOG_ERROR, "%1 is not an integer: %2, using default:%3", setting.key,
                     failure, setting.defaultValue);
      }
      return setting.defaultValue;
   }
   if (value >= 1) {
      return value;
   }
   if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_ERROR)) {
      Logger::Log(logger, Lattix::Service::LOG_ERROR, "%1 out of range: %2, ignoring and using default:%3",
                  setting.key, value, setting.defaultValue);
   }
   return setting.defaultValue;
}

Lattix::Ref<Lattix::Service::Config::View> GetConfigRoot()
{
   Lattix::Ref<Lattix::Service::Config::View> root;
   AppAccess* access = GetAppAccess();
   // Before the application is initialized the root stays null and every limit takes its default.
   // A filled slot is not refreshed, so the first call to Get() settles the values.
   if (access == nullptr || !access->IsAppInitialized()) {
      return root;
   }
   Lattix::Ref<Lattix::Service::Config> config;
   access->GetConfig(config);
   if (config.IsNull() || !config->GetRootView(root)) {
      root = nullptr;
   }
   return root;
}

} // namespace

PropertyJournalSetting* PropertyJournalSetting::Get()
{
   return GetOrInstall(processSetting);
}

PropertyJournalSetting* PropertyJournalSetting::GetOrInstall(std::atomic<PropertyJournalSetting*>& slot)
{
   PropertyJournalSetting* installed = slot.load(std::memory_order_acquire);
   if (installed != nullptr) {
      return installed;
   }
   Lattix::Ref<PropertyJournalSetting> made(new PropertyJournalSetting());
   // A failed exchange writes the winner's pointer into installed, and made then releases the
   // losing object. The release ordering makes the fields visible to threads that load the pointer
   // with acquire.
   if (!slot.compare_exchange_strong(installed, made.Get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
      return installed;
   }
   // Detach hands the reference over to the slot; otherwise the Ref's destructor would drop it and
   // leave the slot dangling.
   return made.Detach();
}

PropertyJournalSetting::PropertyJournalSetting()
{
   Lattix::Ref<Lattix::Service::Config::View> root = GetConfigRoot();
   maxChange_ = ReadSetting(root.Get(), JOURNAL_MAX_CHANGE);
   numPruneThreshold_ = ReadSetting(root.Get(), JOURNAL_NUM_PRUNE_THRESHOLD);
   changeEntryLimit_ = ReadSetting(root.Get(), JOURNAL_CHANGE_ENTRY_LIMIT);
}

PropertyJournalSetting::PropertyJournalSetting(int32_t maxChange, int32_t numPruneThreshold, int32_t changeEntryLimit)
   : maxChange_(maxChange), numPruneThreshold_(numPruneThreshold), changeEntryLimit_(changeEntryLimit)
{
}

} // namespace Plexo
