#include "agent/common/OvoConfigStore.h"

#include <dlfcn.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>

#include "agent/common/OvoConfigStoreHandles.h"
#include "common/YoxConfig.h"
#include "lattix/main/App.h"
#include "lattix/main/Config.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "lib/featureStateSwitch/FeatureState.h"
#include "lib/file/File.h"

using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using OvoConfigStoreHandles::CreateRecordObject;
using OvoConfigStoreHandles::CreateResult;
using OvoConfigStoreHandles::kComponent;
using OvoConfigStoreHandles::kGroup;
using OvoConfigStoreHandles::kNumber;
using OvoConfigStoreHandles::kSource;
using OvoConfigStoreHandles::ObjectHandle;
using OvoConfigStoreHandles::StoreHandle;

namespace OvoConfigStoreHandles {

const char* const kGroup = "cluster";
const char* const kComponent = "ha";
const char* const kSource = "EXTERNAL";

const char* const kStoreManagedOptions[kStoreManagedOptionCount] = {
   "nodeGoodness",
   "maxMasterEvents",
   "stateLogInterval",
   "memReservationMB",
   "memoryCheckerTimeInSecs",
   "reportFailoverFailEvent",
   "ftCleanupTimeout",
   "deadIcmpPingInterval",
   "hostTimeout",
   "isolationPolicyDelaySec",
   "icmpPingTimeout",
   "storageGlissenCleanupTimeout",
   "maxSlaveEvents",
   "unknownStateMonitorPeriod",
};

void BrokenInvariant(int line)
{
   Lattix::Panic("ASSERT %s:%d\n", "ovoConfigStore", line);
}

int32_t StoreHandle::Open()
{
   Release();
   if (library_.getStore == nullptr) {
      return -1;
   }
   return library_.getStore(nullptr, &store_);
}

void StoreHandle::Release()
{
   if (store_ == nullptr) {
      return;
   }
   void* store = store_;
   store_ = nullptr;
   if (library_.destroyStore(store) != 0) {
      BrokenInvariant(__LINE__);
   }
}

void* ObjectHandle::Take()
{
   void* object = object_;
   object_ = nullptr;
   return object;
}

void ObjectHandle::Release()
{
   void* object = Take();
   if (object != nullptr && library_.destroyObject(object) != 0) {
      BrokenInvariant(__LINE__);
   }
}

CreateResult CreateRecordObject(const OvoConfigStore::Library& library, const std::string& key, StoreHandle& store,
                                ObjectHandle& object)
{
   if (store.Open() != 0 || store.Get() == nullptr) {
      return CreateResult::NoStore;
   }
   object.Release();
   if (library.createObject == nullptr ||
       library.createObject(key.c_str(), kGroup, kComponent, kNumber, "{}", object.Out()) != 0 ||
       object.Get() == nullptr) {
      return CreateResult::NoObject;
   }
   return CreateResult::Created;
}

bool ParseDecimal(const std::string& text, int64_t& value)
{
   if (text.empty()) {
      return false;
   }
   errno = 0;
   char* end = nullptr;
   long long parsed = strtoll(text.c_str(), &end, 10);
   if (errno != 0 || end == text.c_str() || *end != '\0') {
      return false;
   }
   value = parsed;
   return true;
}

} // namespace OvoConfigStoreHandles

namespace {

const char kOptionKey[] = "ovo";
const char kHostListKey[] = "host_list";
const char kClusterDataKey[] = "cluster_data";
const char kVmMetadataKey[] = "vm_metadata";
const char kBlobField[] = "blob";
const char kDataField[] = "data";


template <class... Arguments>
void StoreLog(int32_t level, const char* format, const Arguments&... arguments)
{
   Lattix::Service::Logger* logger = Lattix::Service::GetDefaultLogger();
   if (LATTIX_LOG_ENABLED(logger, level)) {
      Lattix::Service::Logger::Log(logger, level, format, arguments...);
   }
}

std::string DlErrorText()
{
   const char* text = dlerror();
   return text != nullptr ? text : "";
}

// The part of the key after its last ".".
std::string OptionName(const std::string& key)
{
   size_t dot = key.rfind('.');
   return dot == std::string::npos ? key : key.substr(dot + 1);
}

bool IsUpper(char c)
{
   return c >= 'A' && c <= 'Z';
}

bool IsLower(char c)
{
   return c >= 'a' && c <= 'z';
}

char ToLower(char c)
{
   return IsUpper(c) ? static_cast<char>(c - 'A' + 'a') : c;
}

void* OpenLibrary(const std::string& path)
{
   dlerror();
   void* handle = dlopen(path.c_str(), RTLD_NOW);
   if (handle == nullptr) {
      StoreLog(LOG_ERROR, "Failed to open %1 with error %2", path, DlErrorText());
      return nullptr;
   }
   StoreLog(LOG_VERBOSE, "Successfully dlopen()=%1", path);
   return handle;
}

template <class Function>
bool Resolve(void* handle, const char* name, Function& slot)
{
   dlerror();
   void* symbol = dlsym(handle, name);
   if (symbol == nullptr) {
      StoreLog(LOG_ERROR, "Failed to resolve symbol %1 with error %2", name, DlErrorText());
      return false;
   }
   slot = reinterpret_cast<Function>(symbol);
   return true;
}

// The fifteen entry points, in the order of the library's table.
bool ResolveClientTable(void* handle, OvoConfigStore::Library& library)
{
   return Resolve(handle, "CreateObject", library.createObject) &&
          Resolve(handle, "DestroyConfigStoreObject", library.destroyObject) &&
          Resolve(handle, "GetValueBool", library.getValueBool) &&
          Resolve(handle, "GetValueStr", library.getValueStr) &&
          Resolve(handle, "SetValueStr", library.setValueStr) &&
          Resolve(handle, "GetValueLong", library.getValueLong) &&
          Resolve(handle, "SetValueLong", library.setValueLong) &&
          Resolve(handle, "GetValueBinary", library.getValueBinary) &&
          Resolve(handle, "SetValueBinary", library.setValueBinary) &&
          Resolve(handle, "GetStore", library.getStore) &&
          Resolve(handle, "DestroyStore", library.destroyStore) && Resolve(handle, "Update", library.update) &&
          Resolve(handle, "Get", library.get) && Resolve(handle, "GetDefaultConfig", library.getDefaultConfig) &&
          Resolve(handle, "SetBootStatus", library.setBootStatus);
}

void CloseLibrary(OvoConfigStore::Library& library)
{
   if (library.zebHandle != nullptr) {
      dlclose(library.zebHandle);
   }
   if (library.handle != nullptr) {
      dlclose(library.handle);
   }
   library = OvoConfigStore::Library();
}

// A record object for a write, each failure logged.
bool CreateForWrite(const OvoConfigStore::Library& library, const std::string& key, StoreHandle& store,
                    ObjectHandle& object)
{
   try {
      switch (CreateRecordObject(library, key, store, object)) {
      case CreateResult::Created:
         return true;
      case CreateResult::NoStore:
         StoreLog(LOG_ERROR, "GetStore failed for key=%1.", key);
         break;
      case CreateResult::NoObject:
         StoreLog(LOG_ERROR, "CreateObject failed for key=%1.", key);
         break;
      }
   } catch (const std::exception& error) {
      StoreLog(LOG_ERROR, "Failed to create object on configstore for key=%1 with %2", key, error.what());
   }
   StoreLog(LOG_ERROR, "Failed to create configstore object for key:%1", key);
   return false;
}

std::string WithSlash(std::string directory)
{
   if (directory.empty() || directory.back() != '/') {
      directory += '/';
   }
   return directory;
}

} // namespace

OvoConfigStore::Settings OvoConfigStore::ReadSettings()
{
   Settings settings;
   // A process without the application (a tool, a unit test) keeps the platform's paths.
   if (Lattix::Service::IsAppInitialized()) {
      settings.libraryPath = YoxConfig::GetString("ovo.configStoreLibrary", settings.libraryPath);
      settings.zebLibraryPath = YoxConfig::GetString("ovo.configStoreZebLibrary", settings.zebLibraryPath);
   }
   FeatureState_Init();
   const uint8_t* secondPhase = FeatureState_Lookup("ConfigStorePhase2");
   settings.secondPhase = secondPhase != nullptr && *secondPhase != 0;
   return settings;
}

OvoConfigStore::Settings OvoConfigStore::ReadSettingsFromFile(const std::string& configDirectory)
{
   Settings settings;
   settings.configDirectory = WithSlash(configDirectory);
   try {
      Lattix::Ref<Lattix::Service::Config> config;
      Lattix::Service::OpenConfigFile(settings.configDirectory + "ovo.cfg", config);
      config->Load();
      Lattix::Ref<Lattix::Service::Config::View> root;
      config->GetRootView(root);
      std::string value;
      if (root->Get("ovo/configStoreLibrary", value) && !value.empty()) {
         settings.libraryPath = value;
      }
      value.clear();
      if (root->Get("ovo/configStoreZebLibrary", value) && !value.empty()) {
         settings.zebLibraryPath = value;
      }
   } catch (const std::exception&) {
      // Without a readable file the platform's paths hold.
   }
   return settings;
}

OvoConfigStore* OvoConfigStore::GetInstance()
{
   static OvoConfigStore* instance = new OvoConfigStore(ReadSettings(), true);
   return instance;
}

OvoConfigStore::OvoConfigStore(const Settings& settings, bool bind) : settings_(settings)
{
   settings_.configDirectory = WithSlash(settings_.configDirectory);
   if (bind) {
      Bind();
   }
}

OvoConfigStore::~OvoConfigStore()
{
   ObjectHandle record(library_, optionRecord_);
   optionRecord_ = nullptr;
   record.Release();
   CloseLibrary(library_);
}

void OvoConfigStore::Bind()
{
   if (settings_.secondPhase) {
      StoreLog(LOG_INFO, "Phase2 ConfigStore for OVO integration is enabled.");
   }
   if (!File_Exists(settings_.libraryPath.c_str())) {
      StoreLog(LOG_INFO,
               "ConfigStore file:%1 not found.This is available on zuri hosts greater than 7.0.0 onwards.",
               settings_.libraryPath);
      return;
   }
   StoreLog(LOG_INFO, "ConfigStore file found on the host. File: %1", settings_.libraryPath);
   if (!BindLibraries()) {
      CloseLibrary(library_);
      return;
   }
   RealiseDesiredConfig();
   if (!LoadOptionRecord()) {
      return;
   }
   enabled_ = true;
   for (const char* option : OvoConfigStoreHandles::kStoreManagedOptions) {
      storeManagedKeys_.insert(option);
   }
   StoreLog(LOG_INFO, "Successfully loaded OVO config values from ConfigStore.");
}

bool OvoConfigStore::BindLibraries()
{
   if (!settings_.secondPhase) {
      StoreLog(LOG_INFO, "ConfigStore for OVO integration is enabled.");
   }
   library_.handle = OpenLibrary(settings_.libraryPath);
   if (library_.handle == nullptr) {
      if (settings_.secondPhase) {
         StoreLog(LOG_ERROR, "Failed to open %1", settings_.libraryPath);
      }
      return false;
   }
   if (!ResolveClientTable(library_.handle, library_)) {
      StoreLog(LOG_ERROR, "Failed to load the symbols in the lookup table for %1", settings_.libraryPath);
      return false;
   }
   if (!settings_.secondPhase) {
      return true;
   }
   StoreLog(LOG_INFO, "Successfully loaded the symbols for %1", settings_.libraryPath);
   library_.zebHandle = OpenLibrary(settings_.zebLibraryPath);
   if (library_.zebHandle == nullptr) {
      StoreLog(LOG_ERROR, "Failed to open %1", settings_.zebLibraryPath);
      return false;
   }
   if (!Resolve(library_.zebHandle, "CreateConfigStoreConfig", library_.createConfigStoreConfig)) {
      StoreLog(LOG_ERROR, "Failed to load the symbols in the lookup table for %1", settings_.zebLibraryPath);
      return false;
   }
   StoreLog(LOG_INFO, "Successfully loaded the symbols for %1", settings_.zebLibraryPath);
   return true;
}

void OvoConfigStore::RealiseDesiredConfig()
{
   for (const char* key : {kOptionKey, kHostListKey, kClusterDataKey, kVmMetadataKey}) {
      int32_t status = library_.setBootStatus(key, kGroup, kComponent, kNumber, 1);
      if (status != 0) {
         StoreLog(LOG_ERROR, "SetBootStatus failed to restore desired user config for key=%1 with error:%2", key,
                  status);
         status = library_.setBootStatus(key, kGroup, kComponent, kNumber, 0);
      }
      if (status == 0) {
         StoreLog(LOG_VERBOSE, "Successful in realizing OVO Desired Config for key=%1", key);
      } else {
         StoreLog(LOG_ERROR, "Failure to realize OVO Desired Config for key=%1", key);
      }
   }
}

bool OvoConfigStore::LoadOptionRecord()
{
   optionRecord_ = ReadRecordObject(kOptionKey, false);
   if (optionRecord_ != nullptr) {
      return true;
   }
   StoreLog(LOG_ERROR, "Failed to load OVO user config values from ConfigStore.");
   optionRecord_ = ReadRecordObject(kOptionKey, true);
   if (optionRecord_ != nullptr) {
      return true;
   }
   StoreLog(LOG_ERROR, "Failed to load OVO default config values from ConfigStore.");
   return false;
}

void* OvoConfigStore::ReadRecordObject(const std::string& key, bool defaults)
{
   try {
      StoreHandle store(library_);
      if (store.Open() != 0 || store.Get() == nullptr) {
         StoreLog(LOG_ERROR, "GetStore failed.");
         return nullptr;
      }
      ConfigStoreReadFn read = defaults ? library_.getDefaultConfig : library_.get;
      ObjectHandle object(library_);
      int32_t status = read(store.Get(), key.c_str(), kGroup, kComponent, kNumber, object.Out());
      if (object.Get() == nullptr && status == 0) {
         StoreLog(LOG_ERROR,
                  defaults ? "GetDefaultConfig failed for key=%1 with rc=%2" : "Get failed for key=%1 with rc=%2",
                  key, status);
      } else if (object.Get() == nullptr) {
         StoreLog(LOG_INFO,
                  defaults ? "No Default configuration for this key=%1 in ConfigStore"
                           : "No user configuration for key=%1 in ConfigStore.",
                  key);
      }
      return object.Take();
   } catch (const std::exception& error) {
      StoreLog(LOG_ERROR, "General failure to read from configstore for key=%1 with %2", key, error.what());
      return nullptr;
   }
}

bool OvoConfigStore::IsStoreManaged(const std::string& key) const
{
   return enabled_ && storeManagedKeys_.count(OptionName(key)) != 0;
}

std::string OvoConfigStore::ToPropertyName(const std::string& key)
{
   std::string name = OptionName(key);
   std::string property;
   property.reserve(name.size() + 4);
   for (size_t index = 0; index < name.size(); ++index) {
      char c = name[index];
      if (index == 0) {
         property += ToLower(c);
      } else if (IsUpper(c) && IsLower(name[index - 1])) {
         bool nextUpper = index + 1 < name.size() && IsUpper(name[index + 1]);
         property += '_';
         property += nextUpper ? c : ToLower(c);
      } else {
         property += c;
      }
   }
   return property;
}

int64_t OvoConfigStore::GetLong(int64_t defaultValue, const std::string& key)
{
   if (!IsStoreManaged(key)) {
      return YoxConfig::GetLong(defaultValue, key);
   }
   std::string property = ToPropertyName(key);
   if (optionRecord_ == nullptr) {
      StoreLog(LOG_ERROR, "Config Store module is not initialized properly.Read failed for PropertyName=%1",
               property);
      return 0;
   }
   try {
      // Whatever the status, the value the library filled in is the answer.
      int64_t value = 0;
      int32_t status = library_.getValueLong(optionRecord_, property.c_str(), &value);
      if (status != 0 && status != CONFIG_STORE_NO_VALUE) {
         StoreLog(LOG_ERROR, "Failed to read value for PropertyName=%1 with error:%2", property, status);
      }
      return value;
   } catch (const std::exception& error) {
      StoreLog(LOG_ERROR, "Read failed for PropertyName=%1 with %2.", property, error.what());
   }
   return 0;
}

std::string OvoConfigStore::GetStringSetting(const std::string& defaultValue, const std::string& key)
{
   if (!IsStoreManaged(key)) {
      return YoxConfig::GetString(key, defaultValue);
   }
   std::string property = ToPropertyName(key);
   if (optionRecord_ == nullptr) {
      StoreLog(LOG_ERROR, "Config Store module is not initialized properly.Read failed for PropertyName=%1",
               property);
      return "";
   }
   try {
      const char* text = nullptr;
      int32_t status = library_.getValueStr(optionRecord_, property.c_str(), &text);
      if (status != 0 && status != CONFIG_STORE_NO_VALUE) {
         StoreLog(LOG_ERROR, "Failed to read value for PropertyName=%1 with error:%2", property, status);
      }
      return text != nullptr ? std::string(text) : std::string();
   } catch (const std::exception& error) {
      StoreLog(LOG_ERROR, "Read failed for PropertyName=%1 with %2.", property, error.what());
   }
   return "";
}

bool OvoConfigStore::GetCachedProperty(const std::string& optionName, std::string& propertyName)
{
   propertyName.clear();
   if (storeManagedKeys_.count(OptionName(optionName)) == 0) {
      return false;
   }
   propertyName = ToPropertyName(optionName);
   StoreLog(LOG_TRIVIA, "OVO config store property=%1 is present in ConfigStore.", propertyName);
   return true;
}

bool OvoConfigStore::SetProperty(const std::string& propertyName, const std::string& valueText)
{
   try {
      int64_t value = 0;
      bool numeric = OvoConfigStoreHandles::ParseDecimal(valueText, value);
      StoreHandle store(library_);
      ObjectHandle object(library_);
      if (!CreateForWrite(library_, kOptionKey, store, object)) {
         return false;
      }
      // A text that is no number would write a value nobody set.
      if (!numeric || library_.setValueLong(object.Get(), propertyName.c_str(), value) != 0) {
         StoreLog(LOG_ERROR, "Failed to set (property=%1 value=%2).", propertyName, valueText);
         return false;
      }
      if (library_.update(store.Get(), object.Get(), kSource) != 0) {
         StoreLog(LOG_ERROR, "Failed to update (property=%1 value=%2).", propertyName, valueText);
         return false;
      }
      StoreLog(LOG_VERBOSE, "Successfully set value on configstore(property=%1 value=%2)", propertyName, valueText);
      if (optionRecord_ != nullptr && library_.setValueLong(optionRecord_, propertyName.c_str(), value) == 0) {
         StoreLog(LOG_VERBOSE, "Updated cache with PropertyName=%1 Value=%2 (%3)", propertyName, valueText, value);
      } else {
         StoreLog(LOG_ERROR, "Failed to update cache with PropertyName=%1 Value=%2 (%3)", propertyName, valueText,
                  value);
      }
      return true;
   } catch (const std::exception& error) {
      StoreLog(LOG_ERROR, "Failed to set value on configstore(property=%1 value=%2) with %3", propertyName,
               valueText, error.what());
      return false;
   }
}

void OvoConfigStore::ReadHostList(std::string& text, uint32_t& length)
{
   text.clear();
   length = 0;
   try {
      ObjectHandle object(library_, ReadRecordObject(kHostListKey, false));
      if (object.Get() == nullptr) {
         return;
      }
      const char* value = nullptr;
      if (library_.getValueStr(object.Get(), kDataField, &value) != 0) {
         StoreLog(LOG_ERROR, "Failed to read value for key=%1.", kHostListKey);
         return;
      }
      text = value != nullptr ? value : "";
      length = static_cast<uint32_t>(text.size());
      StoreLog(LOG_TRIVIA, "Successfully read %1 of length=%2.", kHostListKey, length);
   } catch (const std::exception& error) {
      text.clear();
      length = 0;
      StoreLog(LOG_ERROR, "Failed while reading value for key=%1 with %2", kHostListKey, error.what());
   }
}

void OvoConfigStore::ReadClusterData(std::vector<char>& data, uint32_t& length)
{
   ReadBinaryRecord(kClusterDataKey, data, length);
}

void OvoConfigStore::ReadVmMetadata(std::vector<char>& data, uint32_t& length)
{
   ReadBinaryRecord(kVmMetadataKey, data, length);
}

bool OvoConfigStore::ReadBinaryRecord(const std::string& key, std::vector<char>& data, uint32_t& length)
{
   data.clear();
   length = 0;
   try {
      ObjectHandle object(library_, ReadRecordObject(key, false));
      if (object.Get() == nullptr) {
         return false;
      }
      const void* value = nullptr;
      uint32_t valueLength = 0;
      if (library_.getValueBinary(object.Get(), kBlobField, &value, &valueLength) != 0 ||
          (value == nullptr && valueLength != 0)) {
         StoreLog(LOG_ERROR, "Failed to read value for key=%1.", key);
         return false;
      }
      const char* bytes = static_cast<const char*>(value);
      data.assign(bytes, bytes + valueLength);
      length = valueLength;
      StoreLog(LOG_TRIVIA, "Successfully read value of length=%1 for key=%2.", length, key);
      return true;
   } catch (const std::exception& error) {
      data.clear();
      length = 0;
      StoreLog(LOG_ERROR, "Failed while reading value for key=%1 with %2", key, error.what());
      return false;
   }
}

bool OvoConfigStore::WriteHostList(const std::string& text)
{
   try {
      StoreHandle store(library_);
      ObjectHandle object(library_);
      if (!CreateForWrite(library_, kHostListKey, store, object)) {
         return false;
      }
      if (library_.setValueStr(object.Get(), kDataField, text.c_str()) != 0) {
         StoreLog(LOG_ERROR, "Failed to write value of length=%1 for key=%2.", text.size(), kHostListKey);
         return false;
      }
      if (library_.update(store.Get(), object.Get(), kSource) != 0) {
         StoreLog(LOG_ERROR, "Failed to update value of length=%1 for key=%2. Failed to write %3:%4", text.size(),
                  kHostListKey, kHostListKey, text);
         return false;
      }
      StoreLog(LOG_TRIVIA, "Successfully updated value of length=%1 for key=%2. Wrote: %3", text.size(),
               kHostListKey, text);
      return true;
   } catch (const std::exception& error) {
      StoreLog(LOG_ERROR, "Failed while writing value for key:%1 with %2", kHostListKey, error.what());
      return false;
   }
}

bool OvoConfigStore::WriteClusterData(const void* data, uint32_t length)
{
   return WriteBinaryRecord(kClusterDataKey, data, length);
}

bool OvoConfigStore::WriteVmMetadata(const void* data, uint32_t length)
{
   return WriteBinaryRecord(kVmMetadataKey, data, length);
}

bool OvoConfigStore::WriteBinaryRecord(const std::string& key, const void* data, uint32_t length)
{
   try {
      StoreHandle store(library_);
      ObjectHandle object(library_);
      if (!CreateForWrite(library_, key, store, object)) {
         return false;
      }
      if (library_.setValueBinary(object.Get(), kBlobField, data, length) != 0) {
         StoreLog(LOG_ERROR, "Failed to write value of length=%1 for key=%2.", length, key);
         return false;
      }
      if (library_.update(store.Get(), object.Get(), kSource) != 0) {
         StoreLog(LOG_ERROR, "Failed to update value of length=%1 for key=%2.", length, key);
         return false;
      }
      StoreLog(LOG_TRIVIA, "Successfully updated value of length=%1 for key=%2", length, key);
      return true;
   } catch (const std::exception& error) {
      StoreLog(LOG_ERROR, "Failed while writing value for key:%1 with %2", key, error.what());
      return false;
   }
}
