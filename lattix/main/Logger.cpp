/*
 * Turns log calls into records and hands them to an output. Between BeginRecord and EndRecord,
 * text written through a logger is escaped and gathered in a thread-local buffer behind a prefix
 * of time, level, thread and component; EndRecord adds the line feed and delivers the rest. A root
 * logger makes its own LogOutputImpl, and children share their parent's. The default logger is
 * built on first use, at the latest during this unit's static initialisation, and begins with an
 * in-memory ring writer. Exceptions raised while a record is built are swallowed, so a log call
 * does not throw them at its caller.
 */
#include "lattix/main/Logger.h"

#include <atomic>
#include <cstring>
#include <deque>

#include "lattix/main/Exception.h"
#include "lattix/main/LogManager.h"
#include "lattix/main/LogOutputImpl.h"
#include "lattix/main/Panic.h"
#include "lattix/main/RingBufferWriter.h"
#include "lattix/main/StaticInit.h"
#include "lattix/posix/CrashHandler.h"
#include "lattix/posix/ThreadId.h"
#include "lattix/system/DateTime.h"
#include "lib/string/Str.h"

namespace Lattix {
namespace Service {

namespace {

// The index is the level number, so "error" is 3 and "trivia" 7; the order must match the LOG_
// constants.
const char* const kLevelNames[] = {"none", "quiet", "panic", "error",
                                   "warning", "info", "verbose", "trivia"};
const int32_t kLevelCount = 8;

const size_t kMaxRawText = 4194304;
const int32_t kRecordBufferSize = 2048;
// Pieces at least this long go straight to the output once a record overflowed.
const int32_t kDirectPieceSize = 1024;
const size_t kMaxRecordDepth = 3;
const size_t kComponentNameMax = 48;
const size_t kContextValueMax = 255;

char applicationName[kComponentNameMax + 1] = "-";
std::atomic<bool> useOldPrefix{false};
std::atomic<bool> useFastPath{false};

Logger* defaultLogger = nullptr;

System::DateTime SystemClock()
{
   return System::DateTime::GetLocalNow();
}

std::atomic<System::DateTime (*)()> clockSource{&SystemClock};

System::DateTime fixedTime;

System::DateTime FixedClock()
{
   return fixedTime;
}
std::atomic<int64_t (*)()> threadIdSource{&System::GetCurrentThreadId};

using ContextMap = std::map<std::string, std::string>;

const char kHexDigits[] = "0123456789abcdef";

// Picks control bytes other than tab, line feed and carriage return, plus 0x7F. Zero and bytes
// from 0x80 up pass unchanged, so UTF-8 text stays intact.
bool NeedsEscape(unsigned char byte)
{
   return (byte >= 0x01 && byte <= 0x08) || byte == 0x0B || byte == 0x0C ||
          (byte >= 0x0E && byte <= 0x1F) || byte == 0x7F;
}

} // namespace

// Assembles one record on one thread: prefix, text and the final line feed,
// delivered to the output when the record ends (or earlier when it overflows).
class TlsBufferedLogWriter : public Writer, public ObjectImpl {
public:
   TlsBufferedLogWriter() : threadId_(threadIdSource.load()()) {}

   void Write(const void* data, int32_t length) override
   {
      if (data == nullptr || length <= 0) {
         return;
      }
      // With 2000 bytes used, a piece of 100 would make 2100: the buffer is flushed and the piece
      // starts it anew. A piece of 1500 is delivered directly after the flush, which already took
      // the exclusive lock that output_->Write requires.
      if (used_ + length <= kRecordBufferSize) {
         std::memcpy(buffer_ + used_, data, static_cast<size_t>(length));
         used_ += length;
         return;
      }
      FlushBuffer();
      if (length >= kDirectPieceSize) {
         output_->Write(level_, data, length);
         return;
      }
      std::memcpy(buffer_, data, static_cast<size_t>(length));
      used_ = length;
   }
   void Close() override {}

   void WriteText(const char* text) { Write(text, static_cast<int32_t>(std::strlen(text))); }
   void WriteText(const std::string& text) { Write(text.data(), static_cast<int32_t>(text.size())); }

   bool InRecord() const { return !output_.IsNull(); }

   // Setting output_ is what marks the record as open, and it happens before the prefix so that a
   // failing prefix still leaves a record that End can finish.
   void Begin(Logger* logger, int32_t level, const ContextMap& context)
   {
      output_ = logger->GetOutputImpl();
      level_ = level;
      try {
         WritePrefix(logger, context);
      } catch (...) {
      }
   }

   void End()
   {
      try {
         // This byte can itself overflow a buffer holding exactly 2048, which makes the record
         // exclusive; hence the test of exclusive_ comes after it.
         Write("\n", 1);
         // Without the fast path a record goes out under the exclusive lock and is flushed. With
         // it, a record that fitted the buffer takes the shared lock and is not flushed here.
         if (!useFastPath.load(std::memory_order_relaxed) || exclusive_) {
            FlushBuffer();
            output_->FlushWriters();
         } else {
            output_->WriteShared(level_, buffer_, used_);
         }
      } catch (...) {
      }
      // Outside the block above so that a failed delivery still gives the lock back.
      if (exclusive_) {
         try {
            output_->UnlockExclusive();
         } catch (...) {
         }
      }
      used_ = 0;
      exclusive_ = false;
      output_ = nullptr;
   }

private:
   // From the first overflow to its end a record holds the exclusive lock, so
   // that its pieces reach the writers without other records between them.
   void FlushBuffer()
   {
      if (!exclusive_) {
         output_->LockExclusive();
         exclusive_ = true;
      }
      output_->Write(level_, buffer_, used_);
      used_ = 0;
   }

   void WritePrefix(Logger* logger, const ContextMap& context)
   {
      if (output_->HasNoPrefix()) {
         return;
      }
      System::DateTime now = clockSource.load()();
      int32_t year = now.century * 100 + now.year;
      // The date text is rebuilt only when the date changes; the -1 start values force it for the
      // first prefix.
      if (now.day != cachedDay_ || now.month != cachedMonth_ || year != cachedYear_) {
         now.FormatDatePart(dateText_, sizeof(dateText_));
         cachedDay_ = now.day;
         cachedMonth_ = now.month;
         cachedYear_ = year;
      }
      if (now.zoneOffsetMinutes != cachedZoneOffset_) {
         zoneText_ = now.GetZoneDesignator();
         cachedZoneOffset_ = now.zoneOffsetMinutes;
      }
      char timeText[16];
      now.FormatTimeMillisPart(timeText, sizeof(timeText));
      const char* levelName = GetLogLevelName(level_);
      if (levelName == nullptr) {
         levelName = "";
      }

      char prefix[130];
      if (!useOldPrefix.load(std::memory_order_relaxed)) {
         // The thread number is padded to five digits, so 42 shows as 00042. Component name and
         // context are written separately, so the size of this array does not limit them.
         Str_Snprintf(prefix, sizeof(prefix), "%sT%s%s %s %s[%5.5ld] [%s@5309 sub=", dateText_,
                      timeText, zoneText_.c_str(), levelName, applicationName,
                      static_cast<long>(threadId_), "Originator");
         WriteText(prefix);
         WriteText(logger->GetComponentName());
      } else {
         Str_Snprintf(prefix, sizeof(prefix), "%sT%s%s [%5.5ld %s '", dateText_, timeText,
                      zoneText_.c_str(), static_cast<long>(threadId_), levelName);
         WriteText(prefix);
         WriteText(logger->GetComponentName());
         WriteText("'");
      }
      for (const auto& item : context) {
         WriteText(" ");
         WriteText(item.first);
         WriteText("=");
         WriteText(item.second);
      }
      WriteText("] ");
   }

   int32_t cachedDay_ = -1;
   int32_t cachedMonth_ = -1;
   int32_t cachedYear_ = -1;
   char dateText_[12] = {};
   int16_t cachedZoneOffset_ = 0;
   std::string zoneText_ = "Z";
   Ref<LogOutputImpl> output_;
   bool exclusive_ = false;
   int32_t level_ = 0;
   int64_t threadId_;
   int32_t used_ = 0;
   char buffer_[kRecordBufferSize];
};

namespace {

struct ThreadLogState {
   ThreadLogState() { records.push_back(Ref<TlsBufferedLogWriter>(new TlsBufferedLogWriter())); }

   // The bottom writer and at most two nested ones.
   std::deque<Ref<TlsBufferedLogWriter>> records;
   ContextMap context;
};

thread_local ThreadLogState* threadState = nullptr;

struct ThreadStateCleanup {
   ~ThreadStateCleanup()
   {
      delete threadState;
      threadState = nullptr;
   }
};
thread_local ThreadStateCleanup threadStateCleanup;

ThreadLogState& GetThreadState()
{
   if (threadState == nullptr) {
      // Naming the cleanup object below makes the thread construct it; otherwise its destructor
      // would not run and the state would outlive the thread.
      threadState = new ThreadLogState();
      (void)&threadStateCleanup;
   }
   return *threadState;
}

TlsBufferedLogWriter& CurrentRecord()
{
   return *GetThreadState().records.back();
}

Logger* EnsureDefaultLogger()
{
   if (defaultLogger == nullptr) {
      // A root logger of a module's own may have been built first.
      LogManager::Get();
      Ref<RingBufferWriter> earlyBuffer;
      CreateRingStringWriter(65536, earlyBuffer);
      LogWriterMap writers;
      writers["EarlyInit"] = CreateFileLogWriter(Ref<Writer>(earlyBuffer.Get()), LOG_TRIVIA);
      Ref<Logger> root(new Logger("Default", writers, false));
      root->level = LOG_VERBOSE;
      defaultLogger = root.Detach();
   }
   return defaultLogger;
}

} // namespace

// An unknown name leaves level untouched. The comparison is exact, so "Info" is not found.
bool LookupLogLevel(const std::string& name, int32_t& level)
{
   LATTIX_ASSERT(IsStaticInitCompleted());
   for (int32_t i = kLevelCount - 1; i >= 0; --i) {
      if (name == kLevelNames[i]) {
         level = i;
         return true;
      }
   }
   return false;
}

// An empty name or a null keyName falls back silently; otherwise the fallback is reported as an
// error record, provided the default logger's level is above panic.
int32_t ParseLogLevel(const std::string& name, int32_t defaultLevel, const char* keyName)
{
   int32_t level = defaultLevel;
   if (LookupLogLevel(name, level)) {
      return level;
   }
   if (!name.empty() && keyName != nullptr) {
      Logger* logger = GetDefaultLogger();
      if (logger->level > LOG_PANIC) {
         const char* defaultName = GetLogLevelName(defaultLevel);
         Logger::Log(logger, LOG_ERROR, "Invalid log level '%1' in '%2', defaulting to '%3'", name,
                     keyName, defaultName != nullptr ? defaultName : "");
      }
   }
   return defaultLevel;
}

const char* GetLogLevelName(int32_t level)
{
   return (level >= 0 && level < kLevelCount) ? kLevelNames[level] : nullptr;
}

Logger::Logger(const std::string& componentName, const LogWriterMap& writers, bool noPrefix)
   : level(LOG_VERBOSE), componentName_(componentName),
     output_(new LogOutputImpl(writers, noPrefix))
{
   LogManager::Get()->Register(this);
}

// The child copies the parent's level once, so setting the parent's field later does not change
// it, while the shared output means writer changes reach both.
Logger::Logger(Logger* parent, const std::string& componentName)
   : level(parent->level), componentName_(componentName), output_(parent->output_),
     parent_(parent)
{
   LogManager::Get()->Register(this);
}

// Exceptions from Close are caught, as one leaving a destructor would end the process, and
// Unregister still runs after them.
Logger::~Logger()
{
   try {
      Close();
   } catch (...) {
   }
   LogManager::Get()->Unregister(this);
}

// Sends runs of ordinary bytes whole and replaces the others between them. Bytes 'a', 0x1B, 'b'
// become a\x1bb, and a line feed is followed by "--> ", so continuation lines differ from new
// records. Call it inside an open record.
void Logger::Write(const void* data, int32_t length)
{
   if (data == nullptr || length <= 0) {
      return;
   }
   TlsBufferedLogWriter& record = CurrentRecord();
   const unsigned char* bytes = static_cast<const unsigned char*>(data);
   int32_t runStart = 0;
   for (int32_t i = 0; i < length; ++i) {
      unsigned char byte = bytes[i];
      bool lineFeed = byte == '\n';
      if (!lineFeed && !NeedsEscape(byte)) {
         continue;
      }
      record.Write(bytes + runStart, i - runStart);
      runStart = i + 1;
      if (lineFeed) {
         record.Write("\n--> ", 5);
      } else {
         const char escaped[4] = {'\\', 'x', kHexDigits[byte >> 4], kHexDigits[byte & 0xF]};
         record.Write(escaped, 4);
      }
   }
   record.Write(bytes + runStart, length - runStart);
}

void Logger::Close()
{
   if (parent_.IsNull()) {
      output_->CloseWriters();
   }
}

void Logger::Flush() {}

bool Logger::SetLevelByName(const std::string& name)
{
   int32_t parsed = 0;
   if (!LookupLogLevel(name, parsed)) {
      return false;
   }
   level = parsed;
   return true;
}

std::string Logger::GetLevelName() const
{
   LATTIX_ASSERT(IsStaticInitCompleted());
   const char* name = GetLogLevelName(level);
   return name != nullptr ? name : "";
}

Ref<LogOutput> Logger::GetOutput() const
{
   return Ref<LogOutput>(output_.Get());
}

Ref<Logger> Logger::CreateChild(const char* name)
{
   return Ref<Logger>(new Logger(this, name));
}

Ref<Logger> Logger::CreateChild(const std::string& name)
{
   return Ref<Logger>(new Logger(this, name));
}

void Logger::CreateChild(const char* name, Ref<Logger>& out)
{
   out = CreateChild(name);
}

void Logger::CreateChild(const std::string& name, Ref<Logger>& out)
{
   out = CreateChild(name);
}

// Opens the bottom record if it is free; otherwise the thread is already logging and a nested
// writer with its own buffer goes on top. The first nested record makes two entries and so says
// "Log recursion level 2". EndRecord must follow on the same thread, or later records would count
// as nested.
void Logger::BeginRecord(Logger* logger, int32_t level)
{
   try {
      ThreadLogState& state = GetThreadState();
      TlsBufferedLogWriter& current = *state.records.back();
      if (!current.InRecord()) {
         current.Begin(logger, level, state.context);
         return;
      }
      // Logging from inside logging: a formatter argument or a writer that logs.
      if (state.records.size() >= kMaxRecordDepth) {
         // Reached when three records are open and a fourth is asked for; this bounds a writer
         // that logs about its own logging.
         System::QuickAbort();
      }
      state.records.push_back(Ref<TlsBufferedLogWriter>(new TlsBufferedLogWriter()));
      TlsBufferedLogWriter& nested = *state.records.back();
      nested.Begin(logger, level, state.context);
      char note[64];
      Str_Snprintf(note, sizeof(note), "(Log recursion level %lu) ",
                   static_cast<unsigned long>(state.records.size()));
      nested.WriteText(note);
   } catch (...) {
   }
}

// Takes text as it stands, with no format marks read, and cuts it at 4194304 bytes, which also
// keeps the length within int32_t.
void Logger::WriteRaw(Logger* logger, const char* text)
{
   logger->Write(text, static_cast<int32_t>(Str_Strnlen(text, kMaxRawText)));
}

void Logger::EndRecord(Logger*)
{
   try {
      ThreadLogState& state = GetThreadState();
      state.records.back()->End();
      // Nested writers are dropped; the bottom one stays for the thread's next record, with its
      // date and zone caches.
      if (state.records.size() > 1) {
         state.records.pop_back();
      }
   } catch (...) {
   }
}

void Logger::Log(Logger* logger, int32_t level, const char* format)
{
   BeginRecord(logger, level);
   try {
      WriteRaw(logger, format);
   } catch (...) {
   }
   EndRecord(logger);
}

// An exception from formatting is caught so that EndRecord still runs; otherwise the record would
// stay open and might keep the exclusive lock.
void Logger::LogArray(Logger* logger, int32_t level, const char* format,
                      const FormatArg* const* arguments, int count)
{
   BeginRecord(logger, level);
   try {
      FormatArgs(logger, format, arguments, count);
   } catch (...) {
   }
   EndRecord(logger);
}

Logger* GetDefaultLogger()
{
   LATTIX_ASSERT(IsStaticInitCompleted());
   return EnsureDefaultLogger();
}

Logger* GetDefaultLoggerSafe()
{
   LATTIX_ASSERT(!IsStaticInitCompleted() || !IsPluginInitCompleted());
   return EnsureDefaultLogger();
}

Logger* GetDefaultLoggerAtAnyStage()
{
   return IsStaticInitCompleted() ? GetDefaultLogger() : GetDefaultLoggerSafe();
}

Ref<Logger> GetNamedLoggerSafe(const std::string& name)
{
   return GetDefaultLoggerSafe()->CreateChild(name);
}

void InitStaticLogger(Ref<Logger>& out, const std::string& name)
{
   out = GetNamedLoggerSafe(name);
}

void InitStaticLogger(Ref<Logger>& out, const std::string& name, int32_t level)
{
   out = GetNamedLoggerSafe(name);
   out->level = level;
}

Ref<Logger> CreateLogger(const std::string& name)
{
   return EnsureDefaultLogger()->CreateChild(name);
}

void CheckComponentName(const std::string& name)
{
   if (name.empty()) {
      throw InvalidArgumentException(
         "Component name is empty string. Must be 1-48 USASCII characters.");
   }
   if (name.size() > kComponentNameMax) {
      throw InvalidArgumentException(
         "Component name is longer than 48 bytes. Must be 1-48 USASCII characters.");
   }
   // Besides checking, the function installs the name that new-style prefixes show. The longest
   // name of 48 bytes plus its terminator fills the 49-byte array exactly.
   std::memcpy(applicationName, name.c_str(), name.size() + 1);
}

const char* GetComponentName()
{
   return applicationName;
}

void SetUseOldLogPrefix(bool oldPrefix)
{
   useOldPrefix.store(oldPrefix);
}

void SetUseFastPath(bool fastPath)
{
   useFastPath.store(fastPath);
}

bool GetUseFastPath()
{
   return useFastPath.load();
}

// Changes the calling thread's context alone and returns the old value, empty if there was none,
// so a caller can restore it by setting that value again. An empty value removes the key. The
// prefix reads the context when a record begins, so an open record is not changed.
std::string SetLogContextValue(const std::string& key, const std::string& value)
{
   ContextMap& context = GetThreadState().context;
   auto found = context.find(key);
   std::string previous;
   if (found != context.end()) {
      previous = found->second;
   }
   if (value.empty()) {
      if (found != context.end()) {
         context.erase(found);
      }
   } else if (found != context.end()) {
      found->second = value;
   } else {
      context.emplace(key, value);
   }
   return previous;
}

std::string GetLogContextValue(const std::string& key)
{
   const ContextMap& context = GetThreadState().context;
   auto found = context.find(key);
   return found != context.end() ? found->second : std::string();
}

LogContextCapture::LogContextCapture(const std::string& key)
   : key_(key), value_(GetLogContextValue(key))
{
   if (value_.size() > kContextValueMax) {
      // 236 + 3 + 16 is the limit of 255: a value of 300 bytes keeps its head and tail and loses
      // 48 in the middle.
      value_ = value_.substr(0, 236) + "..." + value_.substr(value_.size() - 16);
   }
}

void SetLogPrefixSources(System::DateTime (*clock)(), int64_t (*threadId)())
{
   clockSource.store(clock != nullptr ? clock : &SystemClock);
   // A thread's number is read when its record writer is constructed, so the bottom writer of a
   // thread that has already logged keeps the old one; the clock is read for each prefix.
   threadIdSource.store(threadId != nullptr ? threadId : &System::GetCurrentThreadId);
}

System::DateTime ReadLogClock()
{
   return clockSource.load()();
}

void FixLogClock(const System::DateTime& now)
{
   // The time is stored first, so a thread that sees FixedClock also finds the time it returns.
   fixedTime = now;
   clockSource.store(&FixedClock);
}

namespace {

// The default logger exists from static initialisation on.
struct EarlyDefaultLogger {
   EarlyDefaultLogger() { GetDefaultLoggerSafe(); }
} earlyDefaultLogger;

} // namespace

} // namespace Service
} // namespace Lattix
