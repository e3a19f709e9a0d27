#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "agent/common/OvoShouldLogError.h"

// OvoShouldLogError for lines that several threads log: the map under a lock of
// its own, and at most maxKeys keys. When a new key finds the map full, the keys
// quiet for longer than the interval go; when every key is busy, new keys share
// one count, so that a flood of keys (a source address per line) logs no more
// than one key would. Such a line's prefix is "[N times among others] ". A reserved
// key (the address of a known peer, which a caller can tell apart) always keeps an
// entry of its own, so that a flood of other keys never silences it; reserved keys
// are the caller's to bound.
class LogErrorThrottle {
public:
   static constexpr size_t kDefaultMaxKeys = 1024;

   LogErrorThrottle(uint32_t limit, uint32_t intervalMicros, size_t maxKeys = kDefaultMaxKeys);
   LogErrorThrottle(const LogErrorThrottle&) = delete;
   LogErrorThrottle& operator=(const LogErrorThrottle&) = delete;

   // As OvoShouldLogError: prefix is "[N times] " when the line stands for N occurrences.
   bool ShouldLog(const std::string& key, std::string& prefix, bool reserved = false);
   size_t KeyCount() const;

private:
   // Drops the keys quiet for longer than the interval; nothing before the quietest can be.
   void MakeRoomLocked(int64_t now);

   const uint32_t limit_;
   const uint32_t intervalMicros_;
   const size_t maxKeys_;
   mutable std::mutex lock_;  // a leaf: held only over the map
   LogErrorMap entries_;
   // The count the keys share that found the map full of busy ones.
   LogErrorEntry others_;
   // No key is quiet for longer than the interval before this.
   int64_t nextSweep_ = 0;
};
