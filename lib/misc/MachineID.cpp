#include "lib/misc/Hostinfo.h"
#include "lib/misc/HostinfoInt.h"

#include <errno.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "lib/err/Err.h"
#include "lib/log/LogFacility.h"
#include "lib/misc/Assert.h"
#include "lib/string/Str.h"
#include "lib/user/Util.h"

namespace {

constexpr unsigned HARDWARE_INTERFACE_COUNT = 8;

std::atomic<uint32_t*> hostNameHash{nullptr};
std::atomic<uint64_t*> hardwareIdentity{nullptr};
std::atomic<HostinfoHardwareAddressQuery> hardwareAddressQuery{nullptr};

int QueryWithIoctl(const char* interfaceName, uint8_t address[6])
{
   int fd = socket(AF_INET, SOCK_DGRAM, 0);
   if (fd < 0) {
      return errno;
   }
   struct ifreq request;
   memset(&request, 0, sizeof request);
   Str_Strcpy(request.ifr_name, interfaceName, sizeof request.ifr_name);
   int error = ioctl(fd, SIOCGIFHWADDR, &request) < 0 ? errno : 0;
   close(fd);
   if (error == 0) {
      memcpy(address, request.ifr_hwaddr.sa_data, 6);
   }
   return error;
}

template <typename T>
T Cached(std::atomic<T*>& slot, T (*compute)())
{
   T* known = slot.load(std::memory_order_acquire);
   if (known != nullptr) {
      return *known;
   }
   T* value = static_cast<T*>(Util_MustMalloc(sizeof(T), -1, __FILE__, __LINE__));
   *value = compute();
   T* expected = nullptr;
   if (slot.compare_exchange_strong(expected, value, std::memory_order_acq_rel)) {
      return *value;
   }
   free(value);
   return *expected;
}

uint32_t ComputeHostNameHash()
{
   char* name = Hostinfo_HostName();
   if (name == nullptr) {
      LogFacility_Warning("%s Hostinfo_HostName failure; providing default.\n",
                          "Hostinfo_MachineID");
      return 0;
   }
   uint32_t hash = HostinfoHostNameHash(name);
   free(name);
   return hash;
}

uint64_t ComputeHardwareID()
{
   HostinfoHardwareAddressQuery query = hardwareAddressQuery.load(std::memory_order_acquire);
   uint64_t id = 0;
   HostinfoObtainHardwareID(query != nullptr ? query : QueryWithIoctl, &id);
   return id;
}

} // namespace

uint32_t HostinfoHostNameHash(const char* hostName)
{
   uint32_t hash = 5381;
   for (const unsigned char* byte = reinterpret_cast<const unsigned char*>(hostName);
        *byte != '\0'; ++byte) {
      hash = hash * 33 + *byte;
   }
   return hash;
}

bool HostinfoObtainHardwareID(HostinfoHardwareAddressQuery query, uint64_t* hardwareId)
{
   *hardwareId = 0;
   for (unsigned i = 0; i < HARDWARE_INTERFACE_COUNT; ++i) {
      char name[16];
      Str_Sprintf(name, sizeof name, "eth%u", i);
      uint8_t bytes[8] = {0};
      int error = query(name, bytes);
      if (error == 0) {
         memcpy(hardwareId, bytes, sizeof bytes);
         return true;
      }
      if (error != ENODEV) {
         LogFacility_Warning("%s unexpected failure: %d.\n", "ObtainHardwareID", error);
         LogFacility_Warning("%s ObtainHardwareID failure (%s); providing default.\n",
                             "Hostinfo_MachineID", Err_ErrnoText(error));
         return false;
      }
   }
   return true;
}

void Hostinfo_MachineID(uint32_t* hostNameHashOut, uint64_t* hardwareIdOut)
{
   ASSERT(hostNameHashOut != nullptr && hardwareIdOut != nullptr);
   *hostNameHashOut = Cached(hostNameHash, ComputeHostNameHash);
   *hardwareIdOut = Cached(hardwareIdentity, ComputeHardwareID);
}

void Hostinfo_SetHardwareAddressQuery(HostinfoHardwareAddressQuery query)
{
   hardwareAddressQuery.store(query, std::memory_order_release);
}
