#include <dlfcn.h>
#include <stdio.h>
#include <syslog.h>

#include <atomic>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "agent/common/OvoConfigStore.h"
#include "agent/common/OvoConfigStoreHandles.h"
#include "lattix/main/App.h"
#include "lattix/main/Config.h"

using OvoConfigStoreHandles::CreateRecordObject;
using OvoConfigStoreHandles::CreateResult;
using OvoConfigStoreHandles::kSource;
using OvoConfigStoreHandles::ObjectHandle;
using OvoConfigStoreHandles::StoreHandle;

namespace {

std::atomic<OvoConfigStore::SyslogFunction> syslogFunction{&syslog};

template <class... Arguments>
void Syslog(int priority, const char* format, Arguments... arguments)
{
   syslogFunction.load()(priority, format, arguments...);
}

const char* DlErrorText()
{
   const char* text = dlerror();
   return text != nullptr ? text : "";
}

template <class Function>
bool Resolve(void* handle, const char* name, Function& slot)
{
   dlerror();
   void* symbol = dlsym(handle, name);
   if (symbol == nullptr) {
      Syslog(LOG_ERR, "Failed to resolve symbol %s with error %s", name, DlErrorText());
      return false;
   }
   slot = reinterpret_cast<Function>(symbol);
   return true;
}

// The entry points the migration calls, in the order it resolves them; the
// name of the first that does not resolve, or null.
const char* ResolveMigrationTable(void* handle, OvoConfigStore::Library& library)
{
   if (!Resolve(handle, "CreateObject", library.createObject)) {
      return "CreateObject";
   }
   if (!Resolve(handle, "DestroyConfigStoreObject", library.destroyObject)) {
      return "DestroyConfigStoreObject";
   }
   if (!Resolve(handle, "SetValueStr", library.setValueStr)) {
      return "SetValueStr";
   }
   if (!Resolve(handle, "SetValueLong", library.setValueLong)) {
      return "SetValueLong";
   }
   if (!Resolve(handle, "SetValueBinary", library.setValueBinary)) {
      return "SetValueBinary";
   }
   if (!Resolve(handle, "GetStore", library.getStore)) {
      return "GetStore";
   }
   if (!Resolve(handle, "DestroyStore", library.destroyStore)) {
      return "DestroyStore";
   }
   if (!Resolve(handle, "SetUserData", library.setUserData)) {
      return "SetUserData";
   }
   return nullptr;
}

// The whole file; a file that does not open reads as empty.
std::string ReadWholeFile(const std::string& path)
{
   std::ifstream in(path, std::ios::binary);
   if (!in) {
      Syslog(LOG_ERR, "Failed to open file: %s.", path.c_str());
      return "";
   }
   return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool CreateForMigration(const OvoConfigStore::Library& library, const std::string& key, StoreHandle& store,
                        ObjectHandle& object)
{
   try {
      switch (CreateRecordObject(library, key, store, object)) {
      case CreateResult::Created:
         return true;
      case CreateResult::NoStore:
         Syslog(LOG_ERR, "GetStore failed for key=%s.", key.c_str());
         return false;
      case CreateResult::NoObject:
         Syslog(LOG_ERR, "CreateObject failed for key=%s.", key.c_str());
         return false;
      }
   } catch (const std::exception& error) {
      Syslog(LOG_ERR, "Failed to create object on configstore for key=%s with %s", key.c_str(), error.what());
   }
   return false;
}

// One legacy file and the texts its step logs.
struct LegacyFile {
   const char* name;      // in the configuration directory ("old-" + name after the move) and in the messages
   const char* key;       // the record it moves into
   bool binary;           // "blob" with SetValueBinary, else "data" with SetValueStr
   const char* setFailed; // the set call's failure
   const char* updated;   // after SetUserData
};

const LegacyFile kLegacyFiles[] = {
   {"hostlist", "host_list", false, "SetValue for hostlist failed.", "Hostlist is updated to ConfigStore."},
   {"clusterconfig", "cluster_data", true, "SetValueBinary for clusterconfig failed.",
    "Clusterconfig is updated to ConfigStore."},
   {"vmmetadata", "vm_metadata", true, "SetValueBinary for vmmetadata failed.", "Vmmetadata is updated to ConfigStore."},
};

bool WriteLegacyFile(const OvoConfigStore::Library& library, const std::string& directory, const LegacyFile& file)
{
   std::string path = directory + file.name;
   std::string bytes = ReadWholeFile(path);
   if (bytes.empty()) {
      Syslog(LOG_INFO, "Empty %s. Nothing to upgrade.", file.name);
      return true;
   }
   StoreHandle store(library);
   ObjectHandle object(library);
   if (!CreateForMigration(library, file.key, store, object)) {
      return false;
   }
   int32_t status = file.binary ? library.setValueBinary(object.Get(), "blob", bytes.data(),
                                                         static_cast<uint32_t>(bytes.size()))
                                : library.setValueStr(object.Get(), "data", bytes.c_str());
   if (status != 0) {
      Syslog(LOG_ERR, "%s", file.setFailed);
      return false;
   }
   if (library.setUserData(store.Get(), object.Get(), kSource) != 0) {
      Syslog(LOG_ERR, "SetUserData failed to Update %s.", file.name);
      return false;
   }
   Syslog(LOG_INFO, "%s", file.updated);
   if (rename(path.c_str(), (directory + "old-" + file.name).c_str()) != 0) {
      Syslog(LOG_ERR, "Error renaming file:%s", path.c_str());
   }
   return true;
}

bool MigrateLegacyFile(const OvoConfigStore::Library& library, const std::string& directory, const LegacyFile& file)
{
   bool migrated = false;
   try {
      migrated = WriteLegacyFile(library, directory, file);
   } catch (const std::exception& error) {
      Syslog(LOG_ERR, "Upgrade %s failed with error:%s.", file.name, error.what());
   }
   if (migrated) {
      Syslog(LOG_INFO, "Upgrade succeessful for %s.", file.name);
   } else {
      Syslog(LOG_ERR, "Upgrade failed for %s.", file.name);
   }
   return migrated;
}

// Options kept outside "ovo/" in the configuration file.
std::string OptionPath(const std::string& option)
{
   static const std::pair<const char*, const char*> kPaths[] = {
      {"ftCleanupTimeout", "ft/cleanupTimeout"},
      {"unknownStateMonitorPeriod", "policy/unknownStateMonitorPeriod"},
      {"maxMasterEvents", "event/maxMasterEvents"},
      {"maxSlaveEvents", "event/maxSlaveEvents"},
   };
   for (const auto& entry : kPaths) {
      if (option == entry.first) {
         return entry.second;
      }
   }
   return "ovo/" + option;
}


bool WriteOption(const OvoConfigStore::Library& library, StoreHandle& store, ObjectHandle& object,
                 const std::string& option, const std::string& value)
{
   std::string property = OvoConfigStore::ToPropertyName(option);
   Syslog(LOG_DEBUG, "Updating property=%s value=%s", property.c_str(), value.c_str());
   int64_t number = 0;
   if (!OvoConfigStoreHandles::ParseDecimal(value, number) ||
       library.setValueLong(object.Get(), property.c_str(), number) != 0) {
      Syslog(LOG_ERR, "Failed to SetValue. (property=%s value=%s)", property.c_str(), value.c_str());
      return false;
   }
   if (library.setUserData(store.Get(), object.Get(), kSource) != 0) {
      Syslog(LOG_ERR, "Failed to update. (property=%s value=%s)", property.c_str(), value.c_str());
      return false;
   }
   Syslog(LOG_INFO, "Successfully updated property=%s value=%s", property.c_str(), value.c_str());
   return true;
}

bool WriteOptions(const OvoConfigStore::Library& library, const std::string& configFile)
{
   Lattix::Ref<Lattix::Service::Config> config;
   Lattix::Service::OpenConfigFile(configFile, config);
   config->Load();
   Lattix::Ref<Lattix::Service::Config::View> root;
   config->GetRootView(root);
   StoreHandle store(library);
   ObjectHandle object(library);
   if (!CreateForMigration(library, "ovo", store, object)) {
      Syslog(LOG_ERR, "Failed to create OVO ConfigStore object.");
      return false;
   }
   int written = 0;
   for (const char* option : OvoConfigStoreHandles::kStoreManagedOptions) {
      std::string value;
      root->Get(OptionPath(option), value);
      if (value.empty()) {
         Syslog(LOG_INFO, "SKIP: Property=%s is empty.", option);
         continue;
      }
      if (WriteOption(library, store, object, option, value)) {
         ++written;
      }
   }
   return written > 0;
}

bool MigrateOptions(const OvoConfigStore::Library& library, const std::string& configFile)
{
   bool migrated = false;
   try {
      migrated = WriteOptions(library, configFile);
   } catch (const std::exception& error) {
      Syslog(LOG_ERR, "Uprade OVO configuration failed with error:%s.", error.what());
   }
   if (migrated) {
      Syslog(LOG_INFO, "Upgrade succeessful for ovo.cfg");
   } else {
      Syslog(LOG_ERR, "Upgrade failed for ovo.cfg.");
   }
   return migrated;
}

} // namespace

void OvoConfigStore::SetSyslogFunction(SyslogFunction function)
{
   syslogFunction.store(function != nullptr ? function : &syslog);
}

bool OvoConfigStore::MigrateLegacyFiles()
{
   const std::string& path = settings_.libraryPath;
   dlerror();
   void* handle = dlopen(path.c_str(), RTLD_NOW);
   if (handle == nullptr) {
      Syslog(LOG_ERR, "Failed to open %s with error %s.", path.c_str(), DlErrorText());
      Syslog(LOG_INFO, "No need to upgrade ovo files. Treating as success.");
      return true;
   }
   Syslog(LOG_INFO, "Successfully dlopen()=%s", path.c_str());
   Library library;
   library.handle = handle;
   if (const char* missing = ResolveMigrationTable(handle, library)) {
      dlclose(handle);
      Syslog(LOG_ERR, "LookupSymbol for %s failed from library=%s.", missing, path.c_str());
      Syslog(LOG_INFO, "No need to upgrade ovo files. Treating as success.");
      return true;
   }
   bool migrated = true;
   for (const LegacyFile& file : kLegacyFiles) {
      migrated = MigrateLegacyFile(library, settings_.configDirectory, file) && migrated;
   }
   migrated = MigrateOptions(library, settings_.configDirectory + "ovo.cfg") && migrated;
   dlclose(handle);
   return migrated;
}
