#pragma once

#include <string>

// Sets one key of the calling thread's log context for a scope and puts the
// previous value back at its end (an empty previous value removes the key).
class ScopedLogContextEntry {
public:
   ScopedLogContextEntry() = default;
   ScopedLogContextEntry(const std::string& key, const std::string& value) { Set(key, value); }
   ~ScopedLogContextEntry();
   ScopedLogContextEntry(const ScopedLogContextEntry&) = delete;
   ScopedLogContextEntry& operator=(const ScopedLogContextEntry&) = delete;

   // Once per scope object.
   void Set(const std::string& key, const std::string& value);

private:
   bool set_ = false;
   std::string key_;
   std::string previous_;
};
