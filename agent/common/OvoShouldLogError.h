#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

// The throttling state of one repeated error; times are monotonic microseconds.
class LogErrorEntry : public Lattix::ObjectImpl {
public:
   uint32_t count = 0;
   int64_t lastTime = 0;
   uint32_t loggedCount = 0;
   int64_t lastLogTime = 0;
};

// Owned by the caller, used by one thread at a time; entries are never removed.
using LogErrorMap = std::map<std::string, Lattix::Ref<LogErrorEntry>>;

// Whether to log this occurrence of the error named by key: the first limit
// occurrences of a burst pass, then at most one per interval. A line that
// stands for several occurrences gets prefix "[N times] "; otherwise prefix is
// empty.
bool OvoShouldLogError(const std::string& key, LogErrorMap& entries, uint32_t limit, uint32_t intervalMicros,
                       std::string& prefix);
// The same for one entry the caller keeps: represented is the number of occurrences a
// line let through stands for.
bool OvoShouldLogErrorEntry(LogErrorEntry& entry, uint32_t limit, uint32_t intervalMicros, int64_t& represented);
