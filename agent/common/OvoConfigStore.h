#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "agent/common/OvoConfigStoreLibrary.h"

// The agent's client of the host configuration store: where the host offers
// the store, a set of the agent's options and its persisted host list, cluster
// configuration and VM metadata live there instead of in files. Without the
// store's library every option comes from the agent's configuration file.
class OvoConfigStore {
public:
   // Where the store's libraries and the legacy files are found.
   struct Settings {
      std::string libraryPath = "/lib64/libtorvalc.so";
      std::string zebLibraryPath = "/lib64/libtorvalzeb.so";
      // The legacy files and ovo.cfg, with a "/" at its end.
      std::string configDirectory = "/etc/opt/quandrel/ovo/";
      // The second phase of the store integration binds both libraries.
      bool secondPhase = false;
   };
   // The running agent's: "ovo.configStoreLibrary" and "ovo.configStoreZebLibrary"
   // from its configuration, and the feature switch "ConfigStorePhase2".
   static Settings ReadSettings();
   // The same two settings read straight from the directory's ovo.cfg, for a
   // process without the application (the command line's migration); the
   // defaults when the file does not load.
   static Settings ReadSettingsFromFile(const std::string& configDirectory);

   // The process-wide instance, created on first use with ReadSettings and
   // never destroyed.
   static OvoConfigStore* GetInstance();

   // With bind, binds the library and loads the option record as the process
   // instance does; without, the instance only migrates.
   OvoConfigStore(const Settings& settings, bool bind);
   ~OvoConfigStore();
   OvoConfigStore(const OvoConfigStore&) = delete;
   OvoConfigStore& operator=(const OvoConfigStore&) = delete;

   // Whether the store is in use: the library bound and the option record loaded.
   bool IsEnabled() const { return enabled_; }

   // A store-managed option comes from the store (0 or empty when it holds
   // none; the default is not used); any other from the configuration file.
   int64_t GetLong(int64_t defaultValue, const std::string& key);
   std::string GetStringSetting(const std::string& defaultValue, const std::string& key);
   // True when the option is store-managed; propertyName gets its store name.
   bool GetCachedProperty(const std::string& optionName, std::string& propertyName);
   // Writes a decimal option value into the store and into the loaded record.
   bool SetProperty(const std::string& propertyName, const std::string& valueText);

   // The persisted records; length 0 when there is none.
   void ReadHostList(std::string& text, uint32_t& length);
   void ReadClusterData(std::vector<char>& data, uint32_t& length);
   void ReadVmMetadata(std::vector<char>& data, uint32_t& length);
   bool WriteHostList(const std::string& text);
   bool WriteClusterData(const void* data, uint32_t length);
   bool WriteVmMetadata(const void* data, uint32_t length);

   // Moves the legacy files and the options of ovo.cfg into the store; true
   // when every step succeeded or the library offers no way to write them.
   // Progress goes to the system log.
   bool MigrateLegacyFiles();

   // The store's name of an option: ovo.memReservationMB -> mem_reservation_MB.
   static std::string ToPropertyName(const std::string& key);

   // Where the migration's messages go; syslog until set.
   using SyslogFunction = void (*)(int priority, const char* format, ...);
   static void SetSyslogFunction(SyslogFunction function);

   // The entry points one binding resolved; empty slots are unbound.
   struct Library {
      void* handle = nullptr;
      void* zebHandle = nullptr;
      ConfigStoreCreateObjectFn createObject = nullptr;
      ConfigStoreDestroyObjectFn destroyObject = nullptr;
      ConfigStoreGetValueBoolFn getValueBool = nullptr;
      ConfigStoreGetValueStrFn getValueStr = nullptr;
      ConfigStoreSetValueStrFn setValueStr = nullptr;
      ConfigStoreGetValueLongFn getValueLong = nullptr;
      ConfigStoreSetValueLongFn setValueLong = nullptr;
      ConfigStoreGetValueBinaryFn getValueBinary = nullptr;
      ConfigStoreSetValueBinaryFn setValueBinary = nullptr;
      ConfigStoreGetStoreFn getStore = nullptr;
      ConfigStoreDestroyStoreFn destroyStore = nullptr;
      ConfigStoreWriteFn update = nullptr;
      ConfigStoreWriteFn setUserData = nullptr;
      ConfigStoreReadFn get = nullptr;
      ConfigStoreReadFn getDefaultConfig = nullptr;
      ConfigStoreSetBootStatusFn setBootStatus = nullptr;
      ConfigStoreCreateConfigFn createConfigStoreConfig = nullptr;
   };

private:
   void Bind();
   bool BindLibraries();
   void RealiseDesiredConfig();
   bool LoadOptionRecord();
   bool IsStoreManaged(const std::string& key) const;
   void* ReadRecordObject(const std::string& key, bool defaults);
   bool ReadBinaryRecord(const std::string& key, std::vector<char>& data, uint32_t& length);
   bool WriteBinaryRecord(const std::string& key, const void* data, uint32_t length);

   Settings settings_;
   Library library_;
   std::unordered_set<std::string> storeManagedKeys_;
   void* optionRecord_ = nullptr;
   bool enabled_ = false;
};
