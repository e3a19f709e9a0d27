#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "lattix/main/Format.h"
#include "lattix/main/Ref.h"
#include "lattix/main/Writer.h"

namespace Lattix {

namespace System {
class DateTime;
}

namespace Service {

class LogOutput;
class LogOutputImpl;
class LogWriter;

// Levels: a record of level L is wanted by a logger (and a writer) whose
// level is at least L.
enum LogLevel : int32_t {
   LOG_NONE = 0,
   LOG_QUIET = 1,
   LOG_PANIC = 2,
   LOG_ERROR = 3,
   LOG_WARNING = 4,
   LOG_INFO = 5,
   LOG_VERBOSE = 6,
   LOG_TRIVIA = 7,
};

// Exact, case-sensitive names "none" to "trivia"; false leaves level untouched.
bool LookupLogLevel(const std::string& name, int32_t& level);
// The level of name, else the default (logging why when keyName is set).
int32_t ParseLogLevel(const std::string& name, int32_t defaultLevel, const char* keyName);
// "none" to "trivia"; null for a number outside the table.
const char* GetLogLevelName(int32_t level);

using LogWriterMap = std::map<std::string, Ref<LogWriter>>;

// A logger's level: tested by every caller before it logs, without a lock,
// and changed while other threads log (level rules, tests). Relaxed: a changed
// level need only show eventually.
class LoggerLevel {
public:
   LoggerLevel(int32_t level) : level_(level) {}
   LoggerLevel(const LoggerLevel& other) : level_(static_cast<int32_t>(other)) {}
   LoggerLevel& operator=(int32_t level)
   {
      level_.store(level, std::memory_order_relaxed);
      return *this;
   }
   LoggerLevel& operator=(const LoggerLevel& other) { return *this = static_cast<int32_t>(other); }
   operator int32_t() const { return level_.load(std::memory_order_relaxed); }

private:
   std::atomic<int32_t> level_;
};

// A named logger. All loggers of one tree share one log output. Callers test
// `level` before they format anything; logging never throws to its caller.
class Logger : public Writer, public ObjectImpl {
public:
   // A root logger: level 6 and a new output over the writers.
   Logger(const std::string& componentName, const LogWriterMap& writers, bool noPrefix);
   // A child: the parent's current level and output.
   Logger(Logger* parent, const std::string& componentName);

   // Into the thread's current record; line feeds start "--> " continuation
   // lines and control bytes are shown as "\xNN".
   void Write(const void* data, int32_t length) override;
   // A root logger closes every writer of its output; a child does nothing.
   void Close() override;
   void Flush() override;

   bool SetLevelByName(const std::string& name);
   std::string GetLevelName() const;
   const std::string& GetComponentName() const { return componentName_; }
   Ref<LogOutput> GetOutput() const;
   LogOutputImpl* GetOutputImpl() const { return output_.Get(); }

   Ref<Logger> CreateChild(const char* name);
   Ref<Logger> CreateChild(const std::string& name);
   void CreateChild(const char* name, Ref<Logger>& out);
   void CreateChild(const std::string& name, Ref<Logger>& out);

   // One whole record. Does not test the level: the caller did.
   static void Log(Logger* logger, int32_t level, const char* format);
   static void LogArray(Logger* logger, int32_t level, const char* format,
                        const FormatArg* const* arguments, int count);
   // Typed values are turned into formatter arguments on the stack; ready
   // FormatArg records pass through unchanged.
   template <typename... Arguments>
   static void Log(Logger* logger, int32_t level, const char* format,
                   const Arguments&... arguments)
   {
      static_assert(sizeof...(Arguments) >= 1 && sizeof...(Arguments) <= 9,
                    "1 to 9 formatter arguments");
      const FormatArg converted[] = {FormatArg(arguments)...};
      const FormatArg* pointers[sizeof...(Arguments)];
      for (size_t i = 0; i < sizeof...(Arguments); ++i) {
         pointers[i] = &converted[i];
      }
      LogArray(logger, level, format, pointers, static_cast<int>(sizeof...(Arguments)));
   }

   // A record built piece by piece. None of them throws.
   static void BeginRecord(Logger* logger, int32_t level);
   static void WriteRaw(Logger* logger, const char* text);
   static void EndRecord(Logger* logger);

   LoggerLevel level;

protected:
   ~Logger() override;

private:
   std::string componentName_;
   Ref<LogOutputImpl> output_;
   Ref<Logger> parent_;
};

// Asserts that static initialisation has completed.
Logger* GetDefaultLogger();
// For static initialisation and plug-in loading; creates the default logger
// (over the 64 KiB early buffer "EarlyInit") on first use.
Logger* GetDefaultLoggerSafe();
// For code that can run at any stage of the process (thread exit, lock
// checks, panics and crashes): the safe logger until static initialisation
// is over, the default logger after.
Logger* GetDefaultLoggerAtAnyStage();
Ref<Logger> GetNamedLoggerSafe(const std::string& name);
void InitStaticLogger(Ref<Logger>& out, const std::string& name);
void InitStaticLogger(Ref<Logger>& out, const std::string& name, int32_t level);
Ref<Logger> CreateLogger(const std::string& name);

// The application name shown in every prefix: 1 to 48 bytes; throws
// InvalidArgumentException and keeps the old name otherwise.
void CheckComponentName(const std::string& name);
const char* GetComponentName();
void SetUseOldLogPrefix(bool useOldPrefix);
void SetUseFastPath(bool useFastPath);
bool GetUseFastPath();

// The thread's key=value items shown in every prefix. An empty value removes
// the key. Returns the previous value ("" when there was none).
std::string SetLogContextValue(const std::string& key, const std::string& value);
std::string GetLogContextValue(const std::string& key);

// A snapshot of one context item, cut to 255 characters.
class LogContextCapture : public ObjectImpl {
public:
   explicit LogContextCapture(const std::string& key);

   const std::string& GetKey() const { return key_; }
   const std::string& GetValue() const { return value_; }

private:
   std::string key_;
   std::string value_;
};

// Test seam: where the prefix takes the time and a new thread's id from.
// Null restores the system's sources.
void SetLogPrefixSources(System::DateTime (*clock)(), int64_t (*threadId)());

// What the prefix's clock reads now.
System::DateTime ReadLogClock();
// From now on every prefix shows this time. For the panic path's forked copy: the
// local time takes a lock of the C library that another thread may have held at
// the fork.
void FixLogClock(const System::DateTime& now);

} // namespace Service
} // namespace Lattix

// The inline level test every caller makes before it formats.
#define LATTIX_LOG_ENABLED(logger, recordLevel) ((logger)->level >= (recordLevel))
