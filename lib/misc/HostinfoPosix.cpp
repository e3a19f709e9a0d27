#include "lib/misc/Hostinfo.h"
#include "lib/misc/HostinfoInt.h"

#include <dlfcn.h>
#include <errno.h>
#include <netdb.h>
#include <signal.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/err/Err.h"
#include "lib/log/LogFacility.h"
#include "lib/misc/Assert.h"
#include "lib/misc/CodeSetConvert.h"
#include "lib/misc/Id.h"
#include "lib/string/Str.h"
#include "lib/unicode/Unicode.h"
#include "lib/user/Util.h"

namespace {

constexpr const char* HYPERVISOR_KERNEL_NAME = "Zukernel";
constexpr size_t RELEASE_MAX_LENGTH = 64;
constexpr size_t HOST_LOOKUP_BUFFER_SIZE = 1024;

// 0 not yet known, 1 no, 2 yes.
std::atomic<int> hypervisorKernel{0};

struct OSVersion {
   int32_t parts[4];
   char release[RELEASE_MAX_LENGTH + 1];
};

std::atomic<OSVersion*> osVersion{nullptr};
std::atomic<HostinfoHostNameResolver> hostNameResolver{nullptr};

const OSVersion* HostinfoOSVersionInit()
{
   OSVersion* known = osVersion.load(std::memory_order_acquire);
   if (known != nullptr) {
      return known;
   }
   struct utsname name;
   if (uname(&name) < 0) {
      LogFacility_Warning("%s: unable to get host OS version (uname): %s\n",
                          "HostinfoOSVersionInit", Err_ErrnoText(errno));
      NOT_IMPLEMENTED();
   }
   OSVersion* version =
      static_cast<OSVersion*>(Util_MustCalloc(1, sizeof(OSVersion), -1, __FILE__, __LINE__));
   size_t length = strnlen(name.release, RELEASE_MAX_LENGTH);
   memcpy(version->release, name.release, length);
   version->release[length] = '\0';
   if (!HostinfoParseOSVersion(version->release, version->parts)) {
      LogFacility_Warning("%s: unable to parse host OS version string: %s\n",
                          "HostinfoOSVersionInit", version->release);
      NOT_IMPLEMENTED();
   }
   OSVersion* expected = nullptr;
   if (osVersion.compare_exchange_strong(expected, version, std::memory_order_acq_rel)) {
      return version;
   }
   free(version);
   return expected;
}

bool ResolveWithSystem(const char* nodeName, char* buffer, size_t size)
{
   struct hostent entry;
   struct hostent* result = nullptr;
   char scratch[HOST_LOOKUP_BUFFER_SIZE];
   int error = 0;
   if (gethostbyname_r(nodeName, &entry, scratch, sizeof scratch, &result, &error) != 0 ||
       result == nullptr || result->h_name == nullptr) {
      return false;
   }
   return Str_Snprintf(buffer, size, "%s", result->h_name) >= 0;
}

// readlink with a buffer that grows until the target fits.
char* ReadLinkTarget(const char* path)
{
   size_t size = 256;
   for (;;) {
      char* buffer = static_cast<char*>(Util_MustMalloc(size, -1, __FILE__, __LINE__));
      ssize_t length = readlink(path, buffer, size);
      if (length < 0) {
         free(buffer);
         return nullptr;
      }
      if (static_cast<size_t>(length) < size) {
         buffer[length] = '\0';
         return buffer;
      }
      free(buffer);
      size *= 2;
   }
}

// A path of the system's, in the current encoding, as a new UTF-8 string; null when it does not
// convert.
char* ImportSystemPath(const char* path)
{
   return Unicode_ImportBuffer(path, strlen(path), Unicode_ResolveEncoding(STRING_ENCODING_DEFAULT),
                               true);
}

} // namespace

bool HostinfoParseOSVersion(const char* release, int32_t version[4])
{
   version[0] = version[1] = version[2] = version[3] = 0;
   char remainder[RELEASE_MAX_LENGTH + 1] = "";
   int parsed = sscanf(release, "%d.%d.%d%64s", &version[0], &version[1], &version[2], remainder);
   if (parsed < 1) {
      return false;
   }
   const char* digit = remainder;
   while (*digit != '\0' && !isdigit(static_cast<unsigned char>(*digit))) {
      ++digit;
   }
   if (*digit != '\0') {
      sscanf(digit, "%d", &version[3]);
   }
   return true;
}

bool Hostinfo_IsHypervisorKernel()
{
   int known = hypervisorKernel.load(std::memory_order_acquire);
   if (known == 0) {
      struct utsname name;
      bool yes = uname(&name) == 0 && strcmp(name.sysname, HYPERVISOR_KERNEL_NAME) == 0;
      known = yes ? 2 : 1;
      hypervisorKernel.store(known, std::memory_order_release);
   }
   return known == 2;
}

bool Hostinfo_AlwaysFalse()
{
   return false;
}

uint64_t Hostinfo_MonotonicNanos()
{
   struct timespec now;
   int result = clock_gettime(CLOCK_MONOTONIC, &now);
   VERIFY(result == 0);
   return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

int Hostinfo_OSVersionPart(int index)
{
   if (index < 0 || index > 3) {
      return 0;
   }
   return HostinfoOSVersionInit()->parts[index];
}

char* Hostinfo_GetModulePath(int privilege)
{
   if (privilege != HOSTINFO_PRIVILEGE_ROOT && privilege != HOSTINFO_PRIVILEGE_CALLER) {
      LogFacility_Warning("%s: invalid privilege parameter\n", "Hostinfo_GetModulePath");
      return nullptr;
   }
   // /proc/self/exe appeared with 2.2.
   ASSERT(Hostinfo_OSVersionPart(0) > 2 ||
          (Hostinfo_OSVersionPart(0) == 2 && Hostinfo_OSVersionPart(1) >= 2));
   uid_t saved = static_cast<uid_t>(-1);
   if (privilege == HOSTINFO_PRIVILEGE_ROOT) {
      saved = Id_RaiseToRoot();
   }
   char* target = ReadLinkTarget("/proc/self/exe");
   int error = errno;
   if (privilege == HOSTINFO_PRIVILEGE_ROOT) {
      Id_DropFromRoot(saved);
   }
   if (target == nullptr) {
      LogFacility_Warning("HOSTINFO: %s: readlink failed: %s\n", "Hostinfo_GetModulePath",
                          Err_ErrnoText(error));
      return nullptr;
   }
   char* path = ImportSystemPath(target);
   free(target);
   return path;
}

char* Hostinfo_PathOfAddress(const void* address)
{
   Dl_info info;
   if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
      return nullptr;
   }
   return ImportSystemPath(info.dli_fname);
}

char* Hostinfo_HostName()
{
   struct utsname name;
   if (uname(&name) < 0 || name.nodename[0] == '\0') {
      return nullptr;
   }
   HostinfoHostNameResolver resolver = hostNameResolver.load(std::memory_order_acquire);
   if (resolver == nullptr) {
      resolver = ResolveWithSystem;
   }
   char canonical[HOST_LOOKUP_BUFFER_SIZE];
   const char* chosen = resolver(name.nodename, canonical, sizeof canonical) ? canonical
                                                                             : name.nodename;
   if (!CodeSet_IsWellFormedUtf8(chosen)) {
      return nullptr;
   }
   return Util_MustStrdup(chosen, -1, __FILE__, __LINE__);
}

void Hostinfo_SetHostNameResolver(HostinfoHostNameResolver resolver)
{
   hostNameResolver.store(resolver, std::memory_order_release);
}

int Hostinfo_ProcessState(pid_t pid)
{
   int saved = errno;
   int answer = HOSTINFO_PROCESS_UNKNOWN;
   if (kill(pid, 0) == 0 || errno == EPERM) {
      answer = HOSTINFO_PROCESS_EXISTS;
   } else if (errno == ESRCH) {
      answer = HOSTINFO_PROCESS_GONE;
   }
   errno = saved;
   return answer;
}
