#include "agent/common/OvoConfigStore.h"

#include "common/YoxConfig.h"

OvoConfigStore* OvoConfigStore::GetInstance()
{
   static OvoConfigStore* instance = new OvoConfigStore;
   return instance;
}

int64_t OvoConfigStore::GetLong(int64_t defaultValue, const std::string& key)
{
   return YoxConfig::GetLong(defaultValue, key);
}

std::string OvoConfigStore::GetStringSetting(const std::string& defaultValue, const std::string& key)
{
   return YoxConfig::GetString(key, defaultValue);
}
