#include "agent/common/OvoUtil.h"

#include <vector>

#include "agent/common/OvoConfigStore.h"
#include "common/YoxConfig.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/types/DataObjectType.h"

namespace {

using Lattix::Service::Logger;

const char kUtilSource[] = "ovoUtil";
const char kVolumesPrefix[] = "/ulmo/volumes/";
const size_t kVolumesPrefixLength = sizeof kVolumesPrefix - 1;
const char kObolPrefix[] = "/ulmo/volumes/obol:";
const char kLodexPrefix[] = "/ulmo/volumes/lodex:";

[[noreturn]] void BrokenInvariant(int line)
{
   Lattix::Panic("ASSERT %s:%d\n", kUtilSource, line);
}

bool StartsWith(const std::string& text, const char* prefix)
{
   return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

Logger* UtilLogger()
{
   return Lattix::Service::GetDefaultLogger();
}

void LogOutOfRange(const std::string& key, int64_t value, int64_t defaultValue)
{
   Logger* logger = UtilLogger();
   if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_ERROR)) {
      Logger::Log(logger, Lattix::Service::LOG_ERROR, "%1 out of range: %2, ignoring and using default:%3", key,
                  value, defaultValue);
   }
}

// The first field of the element's type after the leading dynamic property.
Plexo::DataPropertyImpl* KeyProperty(const Plexo::DataObject* element)
{
   const Plexo::DataObjectType* type = element->GetDataObjectType();
   if (type == nullptr) {
      return nullptr;
   }
   for (Plexo::DataPropertyImpl* property : type->GetPropertyList()) {
      if (property->GetName() != "dynamicProperty") {
         return property;
      }
   }
   return nullptr;
}

} // namespace

namespace Ivex {

void WriteString(const std::string& text, std::ostream& out)
{
   out << text.size() << ' ';
   out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

bool ReadString(std::istream& in, std::string& out)
{
   int64_t length = -1;
   in >> length;
   if (!in.good() || length < 0 || length > kMaxStringLength) {
      Logger* logger = UtilLogger();
      if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_ERROR)) {
         Logger::Log(logger, Lattix::Service::LOG_ERROR,
                     "[Ivex::ReadString] Invalid string strSize = %1, iss.good() = %2, iss.bad()=%3, "
                     "iss.eof()=%4, iss.fail()=%5",
                     length, in.good(), in.bad(), in.eof(), in.fail());
      }
      return false;
   }
   if (length == 0) {
      out.clear();
      return true;
   }
   in.get();
   std::string bytes(static_cast<size_t>(length), '\0');
   in.read(&bytes[0], static_cast<std::streamsize>(length));
   if (!in.good()) {
      Logger* logger = UtilLogger();
      if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_ERROR)) {
         Logger::Log(logger, Lattix::Service::LOG_ERROR, "[Ivex::ReadString] Invalid string content");
      }
      return false;
   }
   out.swap(bytes);
   return true;
}

std::string GetDatastoreRootPath(const std::string& path)
{
   if (!StartsWith(path, kVolumesPrefix)) {
      BrokenInvariant(__LINE__);
   }
   size_t end = path.find('/', kVolumesPrefixLength);
   if (end == std::string::npos) {
      BrokenInvariant(__LINE__);
   }
   return path.substr(0, end);
}

bool IsBelowDatastoreRoot(const std::string& path)
{
   if (!StartsWith(path, kVolumesPrefix)) {
      return false;
   }
   size_t end = path.find('/', kVolumesPrefixLength);
   return end != std::string::npos && end > kVolumesPrefixLength;
}

std::string GetParentDirectory(const std::string& path)
{
   if (!StartsWith(path, kVolumesPrefix)) {
      BrokenInvariant(__LINE__);
   }
   return path.substr(0, path.rfind('/'));
}

std::string MakeEmptyDatastorePath(const std::string& path)
{
   return "[]" + path;
}

bool IsLodexDatastorePath(const std::string& path)
{
   return StartsWith(path, kLodexPrefix);
}

bool IsOnLodexDatastore(const std::string& path)
{
   return IsLodexDatastorePath(GetDatastoreRootPath(path));
}

void AppendIf(std::string& text, const std::string& addition, bool flag)
{
   if (flag) {
      text += addition;
   }
}

Plexo::DataObject* FindByKey(const std::string& key, const Plexo::DataArrayBase* array)
{
   if (array == nullptr) {
      return nullptr;
   }
   for (int32_t i = 0; i < array->GetLength(); ++i) {
      auto* element = dynamic_cast<Plexo::DataObject*>(array->GetElement(i));
      if (element == nullptr) {
         continue;
      }
      Plexo::DataPropertyImpl* property = KeyProperty(element);
      if (property != nullptr && property->GetString(element) == key) {
         return element;
      }
   }
   return nullptr;
}

int64_t SettingInRange(const std::string& key, int64_t value, int64_t defaultValue, const SettingRange& range)
{
   if (value >= range.minimum && value <= range.maximum) {
      return value;
   }
   LogOutOfRange(key, value, defaultValue);
   return defaultValue;
}

int64_t GetSettingInRange(const std::string& key, int64_t defaultValue, const SettingRange& range)
{
   return SettingInRange(key, YoxConfig::GetLong(defaultValue, key), defaultValue, range);
}

void UpdateFromConfig(const std::string& key, int64_t defaultValue, int64_t scale, int64_t& value,
                      const SettingRange& range)
{
   try {
      int64_t read =
         SettingInRange(key, OvoConfigStore::GetInstance()->GetLong(defaultValue, key), defaultValue, range);
      int64_t scaled = 0;
      if (__builtin_mul_overflow(read, scale, &scaled)) {
         // A scaled value beyond 64 bits is out of range as well.
         LogOutOfRange(key, read, defaultValue);
         read = defaultValue;
         if (__builtin_mul_overflow(read, scale, &scaled)) {
            throw Lattix::InvalidArgumentException("Invalid argument");
         }
      }
      if (scaled == value) {
         return;
      }
      Logger* logger = UtilLogger();
      if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_VERBOSE)) {
         Logger::Log(logger, Lattix::Service::LOG_VERBOSE,
                     "[Ivex::UpdateFromConfig] Getting new value for %1 : %2 (%3)", key, read, scaled);
      }
      value = scaled;
   } catch (const Lattix::Exception& error) {
      Logger* logger = UtilLogger();
      if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_ERROR)) {
         Logger::Log(logger, Lattix::Service::LOG_ERROR, "[Ivex::UpdateFromConfig] Error setting %1: %2 - ignoring",
                     key, error);
      }
   }
}

void UpdateFromConfigUnscaled(const std::string& key, int64_t defaultValue, int64_t& value, const SettingRange& range)
{
   UpdateFromConfig(key, defaultValue, 1, value, range);
}

namespace Policies {

bool IsObolDatastorePath(const std::string& path)
{
   return StartsWith(path, kObolPrefix);
}

} // namespace Policies

} // namespace Ivex
