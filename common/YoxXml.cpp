#include "common/YoxXml.h"

#include "common/YoxLog.h"
#include "common/YoxResultFilter.h"
#include "lattix/main/Config.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "lib/misc/FuzzReach.h"
#include "plexo/misc/ConfigSerializeVisitor.h"
#include "plexo/rpc/DeserializeVisitor.h"
#include "plexo/rpc/SerializeVisitor.h"
#include "plexo/typeSystem/Any.h"
#include "plexo/typeSystem/NamespaceMap.h"
#include "plexo/typeSystem/versions/Version.h"

using Lattix::Service::Logger;

namespace {

const char kAgentPackage[] = "ivex";
const size_t kTextCapacity = 4096;

// Object text logs through the "UtilEx" component logger.
void Log(int32_t level, const char* format, const Lattix::FormatArg& first)
{
   Logger* logger = YoxLog::GetUtilExLogger();
   if (LATTIX_LOG_ENABLED(logger, level)) {
      Logger::Log(logger, level, format, first);
   }
}

Lattix::Ref<Plexo::DataObject> FromSoapText(const std::string& text, YoxResultFilter* filter)
{
   Lattix::Ref<Plexo::Any> value;
   // The text names its own version.
   Plexo::DeserializeFromXmlString(text, value, nullptr, nullptr, filter);
   FUZZ_REACHED("Yox::FromSoapText");
   return Lattix::Ref<Plexo::DataObject>(Plexo::CastToDataObject(value.Get()));
}

Lattix::Ref<Plexo::DataObject> FromConfigText(const std::string& text, bool rethrow, YoxResultFilter* filter)
{
   // The configuration reads the text in place and keeps the pointer.
   std::string document = text;
   Lattix::Ref<Lattix::Service::Config> config;
   try {
      Lattix::Service::CreateXmlConfigFromString(document, config);
      config->Load();
   } catch (const Lattix::Exception& error) {
      Log(Lattix::Service::LOG_WARNING, "Failed to load XMLStringConfig %1;", error);
      if (rethrow) {
         throw;
      }
      return Lattix::Ref<Plexo::DataObject>();
   }
   Lattix::Ref<Lattix::Service::Config::View> view;
   if (!config->GetView("val", view)) {
      Lattix::NotFoundException missing("No \"val\" node in the configuration text");
      Log(Lattix::Service::LOG_WARNING, "Failed to load XMLStringConfig %1;", missing);
      if (rethrow) {
         throw missing;
      }
      return Lattix::Ref<Plexo::DataObject>();
   }
   try {
      Lattix::Ref<Plexo::Any> value;
      Plexo::DeserializeFromConfig(value, view.Get(), "", false, filter, Yox::GetDefaultVersion(), nullptr);
      FUZZ_REACHED("Yox::FromConfigText");
      return Lattix::Ref<Plexo::DataObject>(Plexo::CastToDataObject(value.Get()));
   } catch (const Lattix::TypeMismatchException& error) {
      Log(Lattix::Service::LOG_VERBOSE, "Failed to deserialize object using Config deserializer: %1", error);
   } catch (const Lattix::Xml::XMLParseException& error) {
      Logger* logger = YoxLog::GetUtilExLogger();
      if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_WARNING)) {
         Logger::Log(logger, Lattix::Service::LOG_WARNING,
                     "Failed to parse xml in deserizalizing object from config at %1: %2;", error.GetLine(), error);
      }
      if (rethrow) {
         throw;
      }
   }
   return Lattix::Ref<Plexo::DataObject>();
}

} // namespace

namespace Yox {

Plexo::Version* GetDefaultVersion()
{
   Plexo::NamespaceMap* namespaces = Plexo::NamespaceMap::GetInstance();
   int32_t index = namespaces->GetNamespaceIndex(kAgentPackage);
   LATTIX_ASSERT(index >= 0);
   // Official versions live as long as the process.
   return namespaces->GetCurrentVersion(index, false).Get();
}

std::string SerializeObjectToXml(const Plexo::DataObject* object, Plexo::Version* version)
{
   if (object == nullptr) {
      return std::string();
   }
   return Plexo::SerializeToXmlString(object, kTextCapacity, version);
}

std::string SerializeObjectToXml(const Plexo::DataObject* object)
{
   return SerializeObjectToXml(object, GetDefaultVersion());
}

Lattix::Ref<Plexo::DataObject> DeserializeObjectFromXml(const std::string& text, bool rethrow)
{
   if (text.empty()) {
      return Lattix::Ref<Plexo::DataObject>();
   }
   FUZZ_REACHED("Yox::DeserializeObjectFromXml");
   Lattix::Ref<YoxResultFilter> filter = YoxResultFilter::GetInstalled();
   try {
      return FromSoapText(text, filter.Get());
   } catch (const Lattix::Exception& error) {
      Log(Lattix::Service::LOG_VERBOSE, "Failed to deserialize object using SOAP deserializer: %1", error);
   }
   return FromConfigText(text, rethrow, filter.Get());
}

} // namespace Yox
