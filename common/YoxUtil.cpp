#include "common/YoxUtil.h"

#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "common/YoxLog.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "lattix/main/StringUtils.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/DataArray.h"

namespace YoxUtil {

namespace {

const char kEngineeringVersion[] = "e.x.p";

void LogUtilError(const char* format, const std::string& argument)
{
   Lattix::Service::Logger* logger = YoxLog::GetUtilLogger();
   if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_ERROR)) {
      Lattix::Service::Logger::Log(logger, Lattix::Service::LOG_ERROR, format, argument);
   }
}

// (major, minor, patch) greater than the spec's, or equal with a build at least the spec's.
bool IsAtLeast(const int product[4], const int spec[4])
{
   for (int i = 0; i < 3; ++i) {
      if (product[i] != spec[i]) {
         return product[i] > spec[i];
      }
   }
   return product[3] >= spec[3];
}

} // namespace

bool IsVersionCompatible(const std::string& spec, const std::string& productVersion,
                         const std::string& productBuild)
{
   LATTIX_ASSERT(!spec.empty());
   if (productVersion == kEngineeringVersion) {
      return spec == kEngineeringVersion;
   }
   int product[4] = {0, 0, 0, 0};
   if (sscanf(productVersion.c_str(), "%d.%d.%d", &product[0], &product[1], &product[2]) != 3) {
      LogUtilError("[YoxUtil] Can't parse product version: %1", productVersion);
      return false;
   }
   if (sscanf(productBuild.c_str(), "%d", &product[3]) != 1) {
      LogUtilError("[YoxUtil] Can't parse product build: %1", productBuild);
      return false;
   }
   int wanted[4] = {0, 0, 0, 0};
   int count = sscanf(spec.c_str(), "%d.%d.%d-%d", &wanted[0], &wanted[1], &wanted[2], &wanted[3]);
   if (count < 1) {
      return false;
   }
   char rule = spec.back();
   bool leadingEqual = true;
   for (int i = 0; i < count - 1; ++i) {
      leadingEqual = leadingEqual && product[i] == wanted[i];
   }
   int last = count - 1;
   if (leadingEqual) {
      if (product[last] == wanted[last]) {
         return true;
      }
      if (rule == '+') {
         return product[last] > wanted[last];
      }
   }
   return rule == '<' && IsAtLeast(product, wanted);
}

std::string TrimLeft(const std::string& text, const std::string& characters)
{
   size_t first = text.find_first_not_of(characters);
   return first == std::string::npos ? std::string() : text.substr(first);
}

std::string TrimRight(const std::string& text, const std::string& characters)
{
   size_t last = text.find_last_not_of(characters);
   return last == std::string::npos ? std::string() : text.substr(0, last + 1);
}

std::string Trim(const std::string& text, const std::string& characters)
{
   return TrimLeft(TrimRight(text, characters), characters);
}

std::string TrimWhitespace(const std::string& text)
{
   return Trim(text, " \r\n\t");
}

std::string PrefixThroughLast(const std::string& text, const std::string& delimiter)
{
   size_t last = text.rfind(delimiter);
   return last == std::string::npos ? std::string() : text.substr(0, last + delimiter.size());
}

void MakeDvsDataPath(const std::string& datastorePath, const std::string& switchId,
                     const std::string& portKey, std::string& path)
{
   if (datastorePath.empty()) {
      path.clear();
      return;
   }
   path = datastorePath + "/.dvsData/" + switchId + "/" + portKey;
}

bool ResolveAddress(const std::string& host, const struct addrinfo* hints, struct addrinfo** result)
{
   int error = getaddrinfo(host.c_str(), nullptr, hints, result);
   if (error == 0) {
      return true;
   }
   Lattix::Service::Logger* logger = YoxLog::GetUtilLogger();
   if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_WARNING)) {
      std::string text = std::string(gai_strerror(error)) + Lattix::GetSocketErrorHint(error);
      Lattix::Service::Logger::Log(logger, Lattix::Service::LOG_WARNING, "getaddrinfo failed; host: %1, e: %2",
                                   host, text);
   }
   return false;
}

bool IsNumericAddress(const std::string& host)
{
   struct addrinfo hints;
   memset(&hints, 0, sizeof hints);
   hints.ai_family = AF_UNSPEC;
   hints.ai_flags = AI_NUMERICHOST;
   struct addrinfo* result = nullptr;
   if (!ResolveAddress(host, &hints, &result)) {
      return false;
   }
   freeaddrinfo(result);
   return true;
}

void MakeLocalizableMessage(const std::string& key,
                            const std::vector<std::pair<std::string, Lattix::Ref<Plexo::Any>>>& arguments,
                            Lattix::Ref<Plexo::LocalizableMessage>& message)
{
   Lattix::Ref<Plexo::LocalizableMessage> created(Plexo::LocalizableMessage::Create());
   created->SetKey(key);
   Lattix::Ref<Plexo::DataArray<Plexo::KeyAnyValue>> list(Plexo::KeyAnyValue::CreateArray());
   for (const auto& argument : arguments) {
      Lattix::Ref<Plexo::KeyAnyValue> entry(Plexo::KeyAnyValue::Create());
      entry->SetKey(argument.first);
      entry->SetValue(argument.second.Get());
      list->Append(entry.Get());
   }
   created->SetArg(list.Get());
   message = created;
}

} // namespace YoxUtil
