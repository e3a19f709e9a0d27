#pragma once

#include <cstdint>
#include <string>

// The agent's reader of its tunable options. Without a host configuration
// store every option comes from the agent's configuration file.
class OvoConfigStore {
public:
   // The process-wide instance, created on first use and never destroyed.
   static OvoConfigStore* GetInstance();

   // The option's value, or the default when the option is absent.
   int64_t GetLong(int64_t defaultValue, const std::string& key);
   std::string GetStringSetting(const std::string& defaultValue, const std::string& key);
   // Whether the host configuration store is in use; never, until the agent
   // binds the platform's store, so options and persisted objects stay in files.
   bool IsEnabled() const { return false; }

private:
   OvoConfigStore() = default;
};
