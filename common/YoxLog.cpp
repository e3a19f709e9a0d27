#include "common/YoxLog.h"

#include <cctype>
#include <cstring>
#include <vector>

#include "common/YoxConfig.h"
#include "lattix/main/App.h"
#include "lattix/main/Panic.h"
#include "lattix/system/System.h"
#include "lib/log/LogFacility.h"
#include "lib/string/Str.h"

namespace {

enum Component {
   LRO,
   TASK_INFO,
   QAV,
   PLEXO,
   UTIL,
   CRYPT,
   COMMON,
   RESULT_FILTER,
   UTIL_EX,
   CERTIFICATE,
   COMPONENT_COUNT,
};

const char* const componentNames[COMPONENT_COUNT] = {
   "yoxLro", "yoxTaskInfo", "yoxQav", "Plexo", "yoxUtil",
   "yoxCrypt", "yoxCommon", "yoxResultFilter", "UtilEx", "yoxCertificate",
};

Lattix::Service::Logger* componentLoggers[COMPONENT_COUNT] = {};

Lattix::Service::Logger* LoggerOf(Component component)
{
   Lattix::Service::Logger* logger = componentLoggers[component];
   return logger != nullptr ? logger : Lattix::Service::GetDefaultLoggerAtAnyStage();
}

const size_t kMessageBufferSize = 8192;

int32_t MapCLibraryLevel(int level)
{
   switch (level) {
   case 11:
      return Lattix::Service::LOG_INFO;
   case 12:
      return Lattix::Service::LOG_WARNING;
   case 13:
      return Lattix::Service::LOG_ERROR;
   case -1:
      return Lattix::Service::LOG_VERBOSE;
   case -2:
      return Lattix::Service::LOG_TRIVIA;
   default:
      LATTIX_NOT_REACHED();
   }
}

// The size the formatted text may need, walking the arguments as the format
// takes them. complete is false when the walk stopped at a conversion it cannot
// size (length modifiers, "*", ...) or at a null string.
size_t EstimateFormattedSize(const char* format, va_list arguments, bool& complete)
{
   size_t estimate = strlen(format);
   complete = true;
   for (const char* position = format; *position != '\0'; ++position) {
      if (*position != '%') {
         continue;
      }
      ++position;
      while (*position == '+' || *position == '-' || *position == '.' ||
             isdigit(static_cast<unsigned char>(*position))) {
         ++position;
      }
      switch (*position) {
      case '%':
         break;
      case 'd': case 'i': case 'o': case 'u': case 'x': case 'X': case 'c':
         (void)va_arg(arguments, int);
         estimate += 30;
         break;
      case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
         (void)va_arg(arguments, double);
         estimate += 30;
         break;
      case 'p':
         (void)va_arg(arguments, void*);
         estimate += 10;
         break;
      case 's': {
         const char* text = va_arg(arguments, const char*);
         if (text == nullptr) {
            complete = false;
            return estimate;
         }
         estimate += strlen(text) + 1;
         break;
      }
      default:
         complete = false;
         return estimate;
      }
   }
   return estimate;
}

void LogText(Lattix::Service::Logger* logger, int32_t level, const char* text)
{
   Lattix::Service::Logger::Log(logger, level, "%1", text);
}

} // namespace

namespace YoxLog {

Lattix::Service::Logger* CreateComponentLogger(const char* name)
{
   Lattix::Ref<Lattix::Service::Logger> logger = Lattix::Service::GetDefaultLogger()->CreateChild(name);
   LATTIX_ASSERT(!logger.IsNull());
   // Never released: components log until the process ends.
   return logger.Detach();
}

void CreateComponentLoggers()
{
   for (int component = 0; component < COMPONENT_COUNT; ++component) {
      componentLoggers[component] = CreateComponentLogger(componentNames[component]);
   }
}

Lattix::Service::Logger* GetLroLogger() { return LoggerOf(LRO); }
Lattix::Service::Logger* GetTaskInfoLogger() { return LoggerOf(TASK_INFO); }
Lattix::Service::Logger* GetQavLogger() { return LoggerOf(QAV); }
Lattix::Service::Logger* GetPlexoLogger() { return LoggerOf(PLEXO); }
Lattix::Service::Logger* GetUtilLogger() { return LoggerOf(UTIL); }
Lattix::Service::Logger* GetCryptLogger() { return LoggerOf(CRYPT); }
Lattix::Service::Logger* GetCommonLogger() { return LoggerOf(COMMON); }
Lattix::Service::Logger* GetResultFilterLogger() { return LoggerOf(RESULT_FILTER); }
Lattix::Service::Logger* GetUtilExLogger() { return LoggerOf(UTIL_EX); }
Lattix::Service::Logger* GetCertificateLogger() { return LoggerOf(CERTIFICATE); }

void CLibraryLogSink(int level, const char* format, ...)
{
   va_list arguments;
   va_start(arguments, format);
   YoxdLogEvent(level, format, arguments);
   va_end(arguments);
}

} // namespace YoxLog

void YoxdLogEvent(int level, const char* format, va_list arguments)
{
   int32_t mapped = MapCLibraryLevel(level);
   Lattix::Service::Logger* logger = Lattix::Service::GetDefaultLogger();
   if (!LATTIX_LOG_ENABLED(logger, mapped)) {
      return;
   }
   char buffer[kMessageBufferSize];
   va_list first;
   va_copy(first, arguments);
   int length = Str_Vsnprintf(buffer, sizeof buffer, format, first);
   va_end(first);
   if (length >= 0) {
      LogText(logger, mapped, buffer);
      return;
   }
   bool complete = true;
   va_list walk;
   va_copy(walk, arguments);
   size_t needed = EstimateFormattedSize(format, walk, complete);
   va_end(walk);
   if (!complete || needed <= kMessageBufferSize) {
      LogText(logger, mapped, buffer);
      return;
   }
   std::vector<char> large(needed);
   va_list second;
   va_copy(second, arguments);
   length = Str_Vsnprintf(large.data(), large.size(), format, second);
   va_end(second);
   if (length < 0) {
      LogFacility_Warning("YoxdLogEvent: Failed to format message. Message possibly too long.\n");
      return;
   }
   LogText(logger, mapped, large.data());
}

std::string GetAgentLogDirectory()
{
   if (Lattix::Service::IsAppInitialized()) {
      std::string configured = YoxConfig::GetString("log.directory", "");
      if (!configured.empty()) {
         return configured;
      }
   }
   return Lattix::System::GetDefaultLogPath("ovo");
}
