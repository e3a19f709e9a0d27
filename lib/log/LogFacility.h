#pragma once

#include <cstdint>

// The C library's own log facility: printf-style messages with a level, filtered, stamped with
// the UTC time and the thread name, and handed to registered outputs. Lines logged before any
// output exists wait in an early buffer and reach the first output registered, in order; until
// then lines of warning level and more severe are also written to stderr.

// Levels: a lower number is more severe. 9 to 23 are debug1 to debug15; 24 and above read as info.
constexpr int LOG_LEVEL_AUDIT = 0;
constexpr int LOG_LEVEL_PANIC = 1;
constexpr int LOG_LEVEL_ERROR = 2;
constexpr int LOG_LEVEL_WARNING = 3;
constexpr int LOG_LEVEL_NOTICE = 4;
constexpr int LOG_LEVEL_INFO = 5;
constexpr int LOG_LEVEL_VERBOSE = 6;
constexpr int LOG_LEVEL_TRIVIA = 7;
constexpr int LOG_LEVEL_DEBUG = 8;
constexpr int LOG_LEVEL_COUNT = 24;

struct LogLevelEntry {
   int number;
   const char* name;
   const char* code;  // two letters
};

// The entry of the level; 24 and above give the "info" entry.
const LogLevelEntry* LogFacility_LevelEntry(int level);

// Receives every line of a custom output: the level number and the line, newline included.
using LogCustomOutputCallback = void (*)(int level, const char* line);

struct LogOutput;

// Info (5) and warning (3). errno is left as it was.
void LogFacility_Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogFacility_Warning(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Any level.
void LogFacility_LogLevel(int level, const char* format, ...)
   __attribute__((format(printf, 2, 3)));

// A custom output named "custom", registered; null when the callback is missing, the level is
// outside -1 to 24 (-1: the output takes nothing), memory runs out or registration is refused.
LogOutput* LogFacility_CreateCustomOutput(LogCustomOutputCallback callback, int minLogLevel);

// An unregistered custom output under another name (outputs of one type and name register once).
LogOutput* LogCustomOutput_New(const char* name, LogCustomOutputCallback callback,
                               int minLogLevel);

// Refused (false) with 10 outputs registered, a second output of the same type and name, or an
// unknown type. Registered outputs stay registered until the process ends.
bool LogFacility_RegisterOutput(LogOutput* output);
// Refused (false) while the output is registered.
bool LogFacility_DestroyOutput(LogOutput* output);
