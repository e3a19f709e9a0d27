#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "lib/lock/MXUser.h"
#include "lib/log/LogFacility.h"

// Internals shared by the facility, its early buffer and its outputs.

constexpr uint32_t LOG_OUTPUT_SIGNATURE = 0x01010101;
constexpr int LOG_OUTPUT_TYPE_CUSTOM = 0x45678;
constexpr int LOG_MAX_OUTPUTS = 10;
constexpr size_t LOG_MESSAGE_BUFFER_SIZE = 32768;
constexpr size_t LOG_EARLY_BUFFER_SIZE = 65536;

struct LogFilter {
   int minLogLevel;
   int minStderrLevel;
};

// What an output and the early buffer receive with each text.
struct LogRecord {
   const LogFilter* filter;
   const LogLevelEntry* level;
   uint8_t continuation;  // 0 on a message's first line, 1 on the following ones
   char threadName[32];
   char reserved1[33];
   char dateTime[40];
   char milliseconds[8];
   char zone[2];
   char reserved2[12];
};
static_assert(sizeof(LogRecord) == 144, "log record layout");

struct LogFacility;

struct LogOutput {
   uint32_t signature;
   int type;
   bool wholeMessage;
   char* name;
   LogFacility* facility;
   int minLogLevel;
   int minStderrLevel;
   // The text is writable: outputs may terminate a line in place and restore it.
   void (*write)(LogOutput* output, const LogRecord* record, char* text, size_t length);
   bool (*attach)(LogOutput* output);
   void (*destroy)(LogOutput* output);
   LogCustomOutputCallback callback;
};

// A first-in-first-out ring of (length, record, text) entries; the oldest give way.
struct LogEarlyBuffer {
   unsigned char bytes[LOG_EARLY_BUFFER_SIZE];
   size_t start;
   size_t used;
};

struct LogFacility {
   std::atomic<MXUserRecLock*> lock;
   std::atomic<int> lockCreators;
   int lockDepth;
   LogFilter filter;
   std::atomic<char*> messageBuffer;
   LogEarlyBuffer early;
   LogOutput* outputs[LOG_MAX_OUTPUTS];
   int outputCount;
};

LogFacility* LogFacilityGet();
void LogFacilityLock(LogFacility* facility);
void LogFacilityUnlock(LogFacility* facility);
// For outputs that hand lines on with the lock released.
bool LogFacilityLockHeld(LogFacility* facility);

// Lock held.
void LogFacilityDispatch(LogFacility* facility, LogRecord* record, char* text, size_t length);
void LogUpdateFormatFilter(LogFacility* facility);

void LogEarlyBuffer_Put(LogEarlyBuffer* buffer, const LogRecord* record, const char* text,
                        size_t length);
// Takes every entry out, oldest first, and dispatches it.
void LogEarlyBuffer_Flush(LogFacility* facility);
