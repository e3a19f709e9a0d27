// A stand-in for the store's second library: its one entry point.

#include <cstdint>

extern "C" __attribute__((visibility("default"))) int32_t CreateConfigStoreConfig(void** config)
{
   static int32_t configuration = 0;
   *config = &configuration;
   return 0;
}
