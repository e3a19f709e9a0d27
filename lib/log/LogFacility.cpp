/*
 * Formats a message, decides from a combined filter where it goes, and passes it to the registered
 * outputs under one recursive lock. The public log calls meet in LogFacilityVLog, which formats
 * before taking the lock and dispatches while holding it, although an output may release it during
 * its write. Lines that can't be dispatched yet go to the early buffer, which is emptied when the
 * first output is registered and ahead of each later line that is dispatched. All state sits in
 * one static LogFacility, whose outputs are appended and not removed.
 */
#include "lib/log/LogFacility.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "lib/log/LogFacilityInt.h"
#include "lib/misc/Assert.h"
#include "lib/string/Str.h"
#include "lib/user/ThreadIdentity.h"

namespace {

// Formatting limits: 319 characters on the stack, 32767 in the long-message buffer. Each array
// holds one byte more, so that a text at the limit still takes its newline and terminator.
constexpr size_t kStackMessageSize = 320;

// Indexed directly by level number, so an entry's position must equal its first field.
constexpr LogLevelEntry kLevels[LOG_LEVEL_COUNT] = {
   {0, "audit", "No"},     {1, "panic", "Cr"},     {2, "error", "Er"},     {3, "warning", "Wa"},
   {4, "notice", "No"},    {5, "info", "In"},      {6, "verbose", "In"},   {7, "trivia", "In"},
   {8, "debug", "Db"},     {9, "debug1", "Db"},    {10, "debug2", "Db"},   {11, "debug3", "Db"},
   {12, "debug4", "Db"},   {13, "debug5", "Db"},   {14, "debug6", "Db"},   {15, "debug7", "Db"},
   {16, "debug8", "Db"},   {17, "debug9", "Db"},   {18, "debug10", "Db"},  {19, "debug11", "Db"},
   {20, "debug12", "Db"},  {21, "debug13", "Db"},  {22, "debug14", "Db"},  {23, "debug15", "Db"},
};

// The single long-message buffer. The facility's pointer to it is swapped to null while a message
// uses it, so two messages do not share it.
char gMessageBuffer[LOG_MESSAGE_BUFFER_SIZE + 1];

// Constant-initialised: the facility must work before any static constructor has run.
LogFacility gFacility = {
   {nullptr}, {0}, 0, {LOG_LEVEL_VERBOSE, LOG_LEVEL_WARNING}, {gMessageBuffer}, {}, {}, 0,
};

MXUserRecLock* FacilityLock(LogFacility* facility)
{
   MXUserRecLock* lock = facility->lock.load(std::memory_order_acquire);
   if (lock != nullptr) {
      return lock;
   }
   // Messages logged while the lock itself is being made are dropped (see LogFacilityVLog).
   facility->lockCreators.fetch_add(1);
   MXUserRecLock* created = MXUser_CreateRecLock("logLock", RANK_logLock);
   MXUserRecLock* expected = nullptr;
   // Several threads may get here together; the first to publish its lock wins, and the others
   // destroy theirs and use the winner's.
   if (!facility->lock.compare_exchange_strong(expected, created)) {
      MXUser_DestroyRecLock(created);
   }
   // Lowered only after a lock is published. It is a count and not a flag, so one creator
   // finishing does not readmit messages while another is still at work.
   facility->lockCreators.fetch_sub(1);
   return facility->lock.load(std::memory_order_acquire);
}

void ThreadNameInto(char* name, size_t size)
{
   const char* threadName = Thread_Name();
   Str_Strcpy(name, threadName[0] != '\0' ? threadName : "*UNKNOWN*", size);
   VERIFY(strchr(name, '\n') == nullptr);
}

void StampRecord(LogRecord* record)
{
   struct timespec now;
   clock_gettime(CLOCK_REALTIME, &now);
   struct tm utc;
   gmtime_r(&now.tv_sec, &utc);
   Str_Sprintf(record->dateTime, sizeof record->dateTime, "%04d-%02d-%02dT%02d:%02d:%02d",
               utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
               utc.tm_sec);
   // Whole milliseconds, cut and not rounded: 7654321 ns gives 7, printed as ".007".
   Str_Sprintf(record->milliseconds, sizeof record->milliseconds, ".%03d",
               static_cast<int>(now.tv_nsec / 1000000));
   // Two bytes, the letter and its terminator.
   memcpy(record->zone, "Z", 2);
}

// The formatter left at most size - 1 characters (a truncated text already cut back to a
// character boundary); the array behind the text has size + 1 bytes.
size_t EndWithNewline(char* text, size_t length, size_t size)
{
   // With size 320 the longest text is 319 characters: the newline goes to index 319, the
   // terminator to 320, the last byte of the array, and 320 is returned. An empty text becomes a
   // lone newline.
   VERIFY(length < size);
   if (length > 0 && text[length - 1] == '\n') {
      return length;
   }
   text[length] = '\n';
   text[length + 1] = '\0';
   return length + 1;
}

bool IsRegistered(const LogFacility* facility, const LogOutput* candidate)
{
   for (int i = 0; i < facility->outputCount; i++) {
      if (facility->outputs[i]->type == candidate->type &&
          strcmp(facility->outputs[i]->name, candidate->name) == 0) {
         return true;
      }
   }
   return false;
}

bool IsKnownType(int type)
{
   return type == LOG_OUTPUT_TYPE_CUSTOM;
}

// The record comes by value, so marking continuation lines does not leak into the next output's
// copy. "a\nb\n" is written as bytes 0 to 1 with continuation as given, then bytes 2 to 3 with it
// set to 1.
void WriteToOutput(LogOutput* output, LogRecord record, char* text, size_t length)
{
   if (output->wholeMessage) {
      output->write(output, &record, text, length);
      return;
   }
   size_t position = 0;
   while (position < length) {
      const char* newline = static_cast<const char*>(memchr(text + position, '\n',
                                                             length - position));
      size_t end = newline != nullptr ? static_cast<size_t>(newline - text) + 1 : length;
      output->write(output, &record, text + position, end - position);
      record.continuation = 1;
      position = end;
   }
}

void LogFacilityVLog(int level, const char* format, va_list args)
{
   // Formatting, locking and the outputs may all change errno, so it is restored on every way out.
   int savedErrno = errno;
   LogFacility* facility = &gFacility;
   if (facility->lockCreators.load() > 0) {
      errno = savedErrno;
      return;
   }
   bool toOutputs = true;
   bool toStderr = false;
   // Audit lines skip the filter and are not copied to stderr. For the others a lower number is
   // more severe: under the initial filter (6, 3) level 7 is dropped here unformatted, 5 goes to
   // the outputs only, and 3 goes to both.
   if (level != LOG_LEVEL_AUDIT) {
      toOutputs = level <= facility->filter.minLogLevel;
      toStderr = level <= facility->filter.minStderrLevel;
      if (!toOutputs && !toStderr) {
         errno = savedErrno;
         return;
      }
   }

   char stackText[kStackMessageSize + 1];
   char* text = stackText;
   size_t size = kStackMessageSize;
   char* borrowed = nullptr;
   va_list copy;
   // A va_list is spent once it has been used, and a long message is formatted twice, so each pass
   // works on its own copy.
   va_copy(copy, args);
   int length = Str_Vsnprintf(stackText, size, format, copy);
   va_end(copy);
   if (length < 0) {
      // A negative length means the text did not fit on the stack. The exchange is atomic: if
      // another message has the long buffer, this one gets null and goes out with the shortened
      // stack text.
      borrowed = facility->messageBuffer.exchange(nullptr);
      if (borrowed != nullptr) {
         text = borrowed;
         size = LOG_MESSAGE_BUFFER_SIZE;
         va_copy(copy, args);
         length = Str_Vsnprintf(text, size, format, copy);
         va_end(copy);
      }
   }
   size_t textLength = length >= 0 ? static_cast<size_t>(length) : strlen(text);
   textLength = EndWithNewline(text, textLength, size);

   LogFacilityLock(facility);
   if (toStderr && stderr != nullptr) {
      fwrite(text, 1, textLength, stderr);
   }
   if (toOutputs) {
      LogRecord record = {};
      record.filter = &facility->filter;
      record.level = LogFacility_LevelEntry(level);
      ThreadNameInto(record.threadName, sizeof record.threadName);
      StampRecord(&record);
      // An embedded null, as from "%c" given 0, would end the line early for receivers of C
      // strings. "a", null, "b" becomes two lines instead.
      for (size_t i = 0; i < textLength; i++) {
         if (text[i] == '\0') {
            text[i] = '\n';
         }
      }
      // The lock just taken counts as depth 1. A depth of 2 means this thread was already holding
      // it, for example inside an output's write, so the line is stored instead of re-entering the
      // outputs; a later outermost call delivers it.
      if (facility->lockDepth < 2 && facility->outputCount > 0) {
         // Older stored lines go first, which keeps the order of output.
         LogEarlyBuffer_Flush(facility);
         LogFacilityDispatch(facility, &record, text, textLength);
      } else {
         LogEarlyBuffer_Put(&facility->early, &record, text, textLength);
      }
   }
   LogFacilityUnlock(facility);
   // Given back only now, because text points into this buffer until the outputs are done.
   if (borrowed != nullptr) {
      facility->messageBuffer.store(borrowed);
   }
   errno = savedErrno;
}

} // namespace

LogFacility* LogFacilityGet()
{
   return &gFacility;
}

void LogFacilityLock(LogFacility* facility)
{
   MXUser_AcquireRecLock(FacilityLock(facility));
   // Changed only while the lock is held, here after acquiring and in the unlock before releasing,
   // so it needs no protection of its own.
   facility->lockDepth++;
}

void LogFacilityUnlock(LogFacility* facility)
{
   facility->lockDepth--;
   MXUser_ReleaseRecLock(facility->lock.load(std::memory_order_acquire));
}

bool LogFacilityLockHeld(LogFacility* facility)
{
   // Loads the pointer without creating the lock: one that does not exist yet is held by nobody.
   MXUserRecLock* lock = facility->lock.load(std::memory_order_acquire);
   return lock != nullptr && MXUser_RecLockHeldHere(lock);
}

const LogLevelEntry* LogFacility_LevelEntry(int level)
{
   // Negative levels read as info too, not only those from 24 up.
   if (level < 0 || level >= LOG_LEVEL_COUNT) {
      return &kLevels[LOG_LEVEL_INFO];
   }
   return &kLevels[level];
}

void LogFacilityDispatch(LogFacility* facility, LogRecord* record, char* text, size_t length)
{
   // Outputs registered later (while an output has the lock released) are not visited twice.
   for (int i = 0; i < facility->outputCount; i++) {
      LogOutput* output = facility->outputs[i];
      // A negative level shuts an output off even for audit lines, whose number 0 passes at any
      // other setting.
      if (output->minLogLevel < 0 ||
          (record->filter != nullptr && output->minLogLevel < record->level->number)) {
         continue;
      }
      WriteToOutput(output, *record, text, length);
   }
}

void LogUpdateFormatFilter(LogFacility* facility)
{
   if (facility->outputCount == 0) {
      facility->filter = {LOG_LEVEL_VERBOSE, LOG_LEVEL_WARNING};
      return;
   }
   int minLogLevel = facility->outputs[0]->minLogLevel;
   for (int i = 1; i < facility->outputCount; i++) {
      // Takes the most permissive level, so that no output misses a line it wants: with outputs at
      // 3 and 8 the filter is 8, and dispatch then keeps a level 5 line from the first one.
      minLogLevel = std::max(minLogLevel, facility->outputs[i]->minLogLevel);
   }
   // The stderr threshold comes from the first output alone; later ones do not change it.
   facility->filter = {minLogLevel, facility->outputs[0]->minStderrLevel};
}

void LogFacility_Log(const char* format, ...)
{
   va_list args;
   va_start(args, format);
   LogFacilityVLog(LOG_LEVEL_INFO, format, args);
   va_end(args);
}

void LogFacility_Warning(const char* format, ...)
{
   va_list args;
   va_start(args, format);
   LogFacilityVLog(LOG_LEVEL_WARNING, format, args);
   va_end(args);
}

void LogFacility_LogLevel(int level, const char* format, ...)
{
   va_list args;
   va_start(args, format);
   LogFacilityVLog(level, format, args);
   va_end(args);
}

bool LogFacility_RegisterOutput(LogOutput* output)
{
   VERIFY(output != nullptr);
   VERIFY(output->signature == LOG_OUTPUT_SIGNATURE);
   if (!output->attach(output)) {
      return false;
   }
   LogFacility* facility = &gFacility;
   LogFacilityLock(facility);
   bool accepted = facility->outputCount < LOG_MAX_OUTPUTS && !IsRegistered(facility, output) &&
                   IsKnownType(output->type);
   if (accepted) {
      // Set before the flush below, since a custom output's write needs the facility to release
      // its lock. A refused output keeps its null pointer and still belongs to the caller.
      output->facility = facility;
      facility->outputs[facility->outputCount++] = output;
      LogUpdateFormatFilter(facility);
      // Only the first output receives the stored lines. The flush removes them from the buffer
      // even where this output's level filters them out.
      if (facility->outputCount == 1) {
         LogEarlyBuffer_Flush(facility);
      }
   }
   LogFacilityUnlock(facility);
   return accepted;
}

bool LogFacility_DestroyOutput(LogOutput* output)
{
   VERIFY(output != nullptr);
   VERIFY(output->signature == LOG_OUTPUT_SIGNATURE);
   // A registered output is still in the facility's array, so freeing it would leave a dangling
   // pointer there.
   if (output->facility != nullptr) {
      return false;
   }
   output->destroy(output);
   return true;
}
