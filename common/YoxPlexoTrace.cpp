/*
 * Writes a line before and after a served call, with argument and result values where the settings
 * allow them. LogInvocation and LogInvocationResult pass the same gate first: tracing is on, the
 * logger takes the configured level, and ShouldLogCall admits the call. IsTracedVerbosely then
 * decides from the target's type whether values follow the headline. Both work on one settings
 * snapshot taken at entry. Until InitDebuggingInfo has run, the defaults written in TraceSettings
 * apply.
 */
#include "common/YoxPlexoTrace.h"

#include <cstdint>
#include <list>
#include <memory>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "common/YoxConfig.h"
#include "common/YoxLog.h"
#include "lattix/main/App.h"
#include "lattix/main/Config.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "lattix/main/StringUtils.h"
#include "lattix/main/StringWriter.h"
#include "plexo/misc/ValueText.h"
#include "plexo/rpc/Activation.h"
#include "plexo/rpc/CallLogThrottle.h"
#include "plexo/rpc/RequestContext.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/MethodFault.h"
#include "plexo/typeSystem/Primitive.h"
#include "plexo/typeSystem/TypeMap.h"
#include "plexo/typeSystem/types/DataField.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"

namespace YoxPlexo {

namespace {

using Lattix::Service::Logger;

const char* const kNotShown = "(not shown)";
const char* const kVerbosityKey = "verbosity";
const char* const kVerbosityPrefix = "verbosity[";
// The config view takes this path with slashes, while the YoxConfig lookups name the same branch
// with dots ("trace.plexo.").
const char* const kTracePath = "trace/plexo";

// The order counts: "global verbosity > VERBOSITY_OFF" means verbose or trivia.
enum Verbosity : int32_t {
   VERBOSITY_OFF = 0,
   VERBOSITY_VERBOSE = 1,
   VERBOSITY_TRIVIA = 2,
};

// Written whole by InitDebuggingInfo and read as a snapshot, so a call never
// sees half of a new set of settings.
struct TraceSettings {
   bool traced = true;
   // Limit on the text of one value; 0 replaces non-null values by "(not shown)".
   int64_t verboseBytes = 1048576;
   int32_t globalVerbosity = VERBOSITY_VERBOSE;
   int32_t logLevel = Lattix::Service::LOG_VERBOSE;
   // Levels for single managed-object types; a type with no entry follows globalVerbosity alone.
   std::unordered_map<const Plexo::Type*, int32_t> typeVerbosity;
};

std::shared_ptr<const TraceSettings>& SettingsSlot()
{
   // Allocated once and never freed, so the slot stays usable for threads that still log while the
   // process shuts down. The first use fills it with default settings, so a reader never finds it
   // empty.
   static auto* slot = new std::shared_ptr<const TraceSettings>(std::make_shared<const TraceSettings>());
   return *slot;
}

std::shared_ptr<const TraceSettings> Settings()
{
   // The returned pointer keeps its settings alive even if InitDebuggingInfo swaps in new ones
   // while the caller is still logging.
   return std::atomic_load(&SettingsSlot());
}

int32_t VerbosityOf(const std::string& name)
{
   if (name == "verbose") {
      return VERBOSITY_VERBOSE;
   }
   if (name == "trivia") {
      return VERBOSITY_TRIVIA;
   }
   // The match is exact and case-sensitive, so "Verbose", an empty text or an unknown word all
   // mean off.
   return VERBOSITY_OFF;
}

int32_t LogLevelOf(const std::string& name)
{
   if (name == "info") {
      return Lattix::Service::LOG_INFO;
   }
   if (name == "verbose") {
      return Lattix::Service::LOG_VERBOSE;
   }
   if (name == "trivia") {
      return Lattix::Service::LOG_TRIVIA;
   }
   // An unknown word is reported as LOG_NONE, which InitDebuggingInfo takes as the sign to switch
   // tracing off.
   return Lattix::Service::LOG_NONE;
}

Logger* TraceLogger()
{
   return YoxLog::GetPlexoLogger();
}

// The managed-object type of that name, or null.
Plexo::Type* FindManagedType(const std::string& name)
{
   try {
      Plexo::Type* type = Plexo::TypeMap::GetType(name);
      // A name that belongs to another kind of type is treated like an unknown one, since the
      // levels are looked up by the managed type of a call's target.
      return dynamic_cast<Plexo::ManagedObjectType*>(type) != nullptr ? type : nullptr;
   } catch (const Lattix::TypeMismatchException&) {
      // A mistyped type name in the configuration thus costs a warning in ReadTypeVerbosity and
      // does not stop start-up.
      return nullptr;
   }
}

std::list<std::string> TraceKeys()
{
   std::list<std::string> keys;
   Lattix::Ref<Lattix::Service::Config::View> root;
   Lattix::Service::GetApp()->GetConfig()->GetRootView(root);
   // Without a root view the list stays empty and no per-type levels are read.
   if (root.Get() != nullptr) {
      root->GetChildren(kTracePath, keys);
   }
   return keys;
}

// The keys under "trace/plexo": "verbosity" again, and "verbosity[T]" for a type T.
void ReadTypeVerbosity(TraceSettings& settings)
{
   for (const std::string& key : TraceKeys()) {
      // A listed key with no readable value gives the empty text, which VerbosityOf turns into
      // off.
      std::string value = YoxConfig::GetString(std::string("trace.plexo.") + key, "");
      if (key == kVerbosityKey) {
         settings.globalVerbosity = VerbosityOf(value);
         continue;
      }
      // The prefix test has to come first: it fails for an empty key, on which back() would be
      // undefined.
      if (!Lattix::StartsWith(key, kVerbosityPrefix) || key.back() != ']') {
         continue;
      }
      // Cuts out the text between the brackets: "verbosity[a.B]" has 14 characters and the prefix
      // 10, so 14 - 10 - 1 = 3 characters from position 10 give "a.B".
      std::string typeName = key.substr(std::string(kVerbosityPrefix).size(),
                                        key.size() - std::string(kVerbosityPrefix).size() - 1);
      Plexo::Type* type = FindManagedType(typeName);
      if (type == nullptr) {
         if (LATTIX_LOG_ENABLED(TraceLogger(), Lattix::Service::LOG_WARNING)) {
            Logger::Log(TraceLogger(), Lattix::Service::LOG_WARNING,
                        "[%1] Ignoring trace verbosity level for unknown/invalid managed-object type: %2",
                        "InitDebuggingInfo", typeName);
         }
         continue;
      }
      // Replaces an earlier level of the same type, including the property collector's that
      // InitDebuggingInfo enters beforehand.
      settings.typeVerbosity[type] = VerbosityOf(value);
   }
}

template <typename... Arguments>
void Trace(const TraceSettings& settings, const char* format, const Arguments&... arguments)
{
   // The level is tested before the record is formatted. The arguments themselves are evaluated by
   // the caller in any case, so costly text should be built only behind the callers' own checks.
   if (LATTIX_LOG_ENABLED(TraceLogger(), settings.logLevel)) {
      Logger::Log(TraceLogger(), settings.logLevel, format, arguments...);
   }
}

// The value formatter: "(null)", or the value's text form cut at the byte
// limit without a mark.
std::string FormatObject(const TraceSettings& settings, const Plexo::Any* value)
{
   Lattix::Ref<Lattix::StringWriter> writer = Lattix::CreateStringWriter();
   Plexo::WriteValueText(writer.Get(), value, settings.verboseBytes, Plexo::TEXT_HIDE_SECRETS);
   return writer->GetString();
}

bool IsHiddenParameter(const Plexo::DataField* parameter)
{
   // Lowering the name first lets "newPassword" and "PASSWORD" both match.
   return parameter->IsSecret() || Lattix::ToLower(parameter->GetName()).find("password") != std::string::npos;
}

bool IsTracedVerbosely(const TraceSettings& settings, Plexo::Activation* request)
{
   auto found = settings.typeVerbosity.find(request->GetTarget()->GetManagedType());
   if (found == settings.typeVerbosity.end()) {
      return settings.globalVerbosity > VERBOSITY_OFF;
   }
   // With global "verbose", a type at verbose is shown with values and one at trivia is not;
   // raising the global level to "trivia" shows both. With the global level off, no type is shown
   // with values.
   switch (found->second) {
   case VERBOSITY_OFF:
      return false;
   case VERBOSITY_VERBOSE:
      return settings.globalVerbosity > VERBOSITY_OFF;
   case VERBOSITY_TRIVIA:
      return settings.globalVerbosity == VERBOSITY_TRIVIA;
   default:
      // VerbosityOf yields only the three levels above, so another number means the map was filled
      // some other way.
      LATTIX_NOT_REACHED();
   }
}

void LogArguments(const TraceSettings& settings, Plexo::Activation* request)
{
   Plexo::ManagedMethod* method = request->GetMethod();
   const std::vector<Plexo::DataField*>& parameters = method->GetParameters();
   const Plexo::MethodArguments& arguments = request->GetArguments();
   // A wrong count is logged but does not end the listing: a missing argument is formatted as
   // null, and surplus ones appear only in the count.
   if (parameters.size() != arguments.size()) {
      Trace(settings, "[YoxPlexo] Expected %1 args. Got %2", static_cast<int64_t>(parameters.size()),
            static_cast<int64_t>(arguments.size()));
   }
   for (size_t i = 0; i < parameters.size(); ++i) {
      const Plexo::DataField* parameter = parameters[i];
      // The try block sits inside the loop, so an argument that cannot be formatted costs its own
      // line and the remaining ones are still written.
      try {
         std::string text = std::string(kNotShown) + "\n";
         if (settings.verboseBytes != 0 && !IsHiddenParameter(parameter)) {
            text = FormatObject(settings, i < arguments.size() ? arguments[i].Get() : nullptr);
         }
         Trace(settings, "Arg %1:\n%2", parameter->GetName(), text);
      } catch (const Lattix::NotInitializedException& exception) {
         if (LATTIX_LOG_ENABLED(TraceLogger(), Lattix::Service::LOG_ERROR)) {
            Logger::Log(TraceLogger(), Lattix::Service::LOG_ERROR, "[YoxPlexo] Found invalid object: %1",
                        exception);
         }
      } catch (const std::exception& exception) {
         if (LATTIX_LOG_ENABLED(TraceLogger(), Lattix::Service::LOG_ERROR)) {
            Logger::Log(TraceLogger(), Lattix::Service::LOG_ERROR, "[YoxPlexo] %1wn in FormatObject.",
                        std::string(exception.what()));
         }
      }
   }
}

} // namespace

void InitDebuggingInfo()
{
   auto settings = std::make_shared<TraceSettings>();
   settings->traced = YoxConfig::GetBool(true, "trace.plexo.calls");
   settings->verboseBytes = YoxConfig::GetLong(1048576, "trace.plexo.verboseLogBytes");
   settings->globalVerbosity = VerbosityOf(YoxConfig::GetString("trace.plexo.verbosity", "verbose"));
   std::string levelName = YoxConfig::GetString("trace.plexo.logLevel", "verbose");
   settings->logLevel = LogLevelOf(levelName);
   // A record at level 0 passes every logger: a word that names no trace level
   // turns the call log off instead of writing every call.
   if (settings->logLevel == Lattix::Service::LOG_NONE) {
      settings->traced = false;
      if (LATTIX_LOG_ENABLED(TraceLogger(), Lattix::Service::LOG_WARNING)) {
         Logger::Log(TraceLogger(), Lattix::Service::LOG_WARNING,
                     "[YoxPlexo] trace.plexo.logLevel '%1' is not info, verbose or trivia; calls are not traced",
                     levelName);
      }
   }
   // Entered before the configuration is read, so a "verbosity[...]" key for this type can
   // override it. At the default global "verbose" the collector's calls are therefore logged
   // without values.
   settings->typeVerbosity[Plexo::Core::GetPropertyCollectorType()] = VERBOSITY_TRIVIA;
   ReadTypeVerbosity(*settings);
   // Published last, once every field is set; from here on other threads may hold the object, so
   // it is shared as const.
   std::atomic_store(&SettingsSlot(), std::shared_ptr<const TraceSettings>(std::move(settings)));
}

std::string GetOperationId(Plexo::Activation* request)
{
   std::string given;
   Plexo::RequestContext* context = request != nullptr ? request->GetRequestContext() : nullptr;
   if (context != nullptr) {
      Lattix::Ref<Plexo::Any> value;
      context->GetValue("operationID", value);
      // A value of another type leaves given empty and is handled as if no id had been sent.
      auto* text = dynamic_cast<Plexo::Primitive<std::string>*>(value.Get());
      if (text != nullptr) {
         given = text->GetValue();
      }
   }
   if (given.empty()) {
      return Lattix::NextUniqueHexId();
   }
   return given + "-" + Lattix::NextShortHexId();
}

void LogInvocation(Plexo::Activation* request)
{
   std::shared_ptr<const TraceSettings> settings = Settings();
   std::string prefix;
   // ShouldLogCall stands last, so it is asked only about calls that the settings and the logger
   // would let through.
   if (!settings->traced || !LATTIX_LOG_ENABLED(TraceLogger(), settings->logLevel) ||
       !Plexo::ShouldLogCall(request, "invoke", prefix)) {
      return;
   }
   Trace(*settings, "%1[YoxPlexo] Invoking; %2", prefix, static_cast<const Lattix::Object*>(request));
   // A request without a method has no parameter names to list, so it gets the headline only.
   if (IsTracedVerbosely(*settings, request) && request->GetMethod() != nullptr) {
      LogArguments(*settings, request);
   }
}

void LogInvocationResult(Plexo::Activation* request, Plexo::Any* outcome)
{
   std::shared_ptr<const TraceSettings> settings = Settings();
   std::string prefix;
   if (!settings->traced || !LATTIX_LOG_ENABLED(TraceLogger(), settings->logLevel) ||
       !Plexo::ShouldLogCall(request, "result", prefix)) {
      return;
   }
   const Lattix::Object* shown = request;
   std::string text;
   // A null outcome or an ordinary result makes this cast null, and the call is then reported as
   // done.
   auto* fault = dynamic_cast<Plexo::MethodFault*>(outcome);
   if (fault != nullptr) {
      text = Lattix::FormatToString("%1Invoke error; %2 Throw: %3", prefix, shown, fault->GetType()->GetName());
   } else {
      text = Lattix::FormatToString("%1Invoke done; %2", prefix, shown);
   }
   if (!IsTracedVerbosely(*settings, request)) {
      Trace(*settings, "%1 ", text);
      return;
   }
   Plexo::ManagedMethod* method = request->GetMethod();
   const Plexo::DataField* result = method != nullptr ? method->GetResult() : nullptr;
   // Tested before the hiding rules and before FormatObject, so a call without a result reads
   // "(null)" whatever the byte limit is.
   if (outcome == nullptr) {
      Trace(*settings, "%1 \nResult: %2", text, "(null)");
   } else if (settings->verboseBytes == 0 || (fault == nullptr && result != nullptr && result->IsSecret())) {
      Trace(*settings, "%1 \nResult: %2", text, kNotShown);
   } else {
      Trace(*settings, "%1 \nResult:\n%2", text, FormatObject(*settings, outcome));
   }
}

bool IsTracedVerbosely(Plexo::Activation* request)
{
   return IsTracedVerbosely(*Settings(), request);
}

} // namespace YoxPlexo
