#include "lib/ssl/SSLBinding.h"

#include <dlfcn.h>
#include <sys/auxv.h>
#include <unistd.h>

// The system keeps OpenSSL 1.0.2's start-up calls, some of them deprecated in 3.0.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "lib/config/Preference.h"
#include "lib/lock/MXUser.h"
#include "lib/log/LogFacility.h"
#include "lib/misc/Assert.h"
#include "lib/ssl/SSLBindingInt.h"
#include "lib/ssl/SSLDefaults.h"
#include "lib/string/Str.h"
#include "lib/unicode/Unicode.h"
#include "lib/user/Util.h"

namespace {

constexpr char kCryptoName[] = "libcrypto.so.1.0.2";
constexpr char kSslName[] = "libssl.so.1.0.2";
// The platform's own OpenSSL, tried after every place above.
constexpr char kCryptoSoname[] = "libcrypto.so.3";
constexpr char kSslSoname[] = "libssl.so.3";

constexpr unsigned long kOldestVersion = 0x10001FFF;
constexpr unsigned long kOwnVersion = 0x100021FF;

using LockingCallback = void (*)(int mode, int type, const char* file, int line);
using VersionFunction = unsigned long (*)();

struct SSLState {
   void* cryptoHandle;
   void* sslHandle;
   std::atomic<bool> loaded;
   bool fips;
   MXUserExclLock** locks;
   int lockCount;
   bool callbacksInstalled;
   SSL_CTX* defaultContext;
};

SSLState gState;
std::atomic<MXUserRecLock*> gStateLock{nullptr};
std::atomic<bool> gSonameSearch{true};

MXUserRecLock* StateLock()
{
   return MXUser_RecLockOnce(&gStateLock, "sslStateLock", RANK_sslStateLock);
}

struct LibraryFormat {
   const char* format;
   int kind;  // 1: directory and name; 2: directory, name, name
};

const LibraryFormat kLibraryFormats[] = {
   {"%s/lib/%s-i386/%s", 2},
   {"%s/lib/%s/%s", 2},
   {"%s/lib/%s", 1},
   {"%s/%s", 1},
   {nullptr, 0},
};

// The version of the crypto library behind the handle, or 0 when it exports none.
unsigned long LibraryVersion(void* cryptoHandle)
{
   for (const char* symbol : {"OpenSSL_version_num", "SSLeay"}) {
      VersionFunction version = reinterpret_cast<VersionFunction>(dlsym(cryptoHandle, symbol));
      if (version != nullptr) {
         return version();
      }
   }
   return 0;
}

void* OpenLocal(const char* path, int flags)
{
   char* local = nullptr;
   if (!Unicode_ToCurrentOrErange(path, &local)) {
      return nullptr;
   }
   void* handle = dlopen(local, flags);
   free(local);
   return handle;
}

void CloseBoth(void** cryptoHandle, void** sslHandle)
{
   if (*cryptoHandle != nullptr) {
      dlclose(*cryptoHandle);
   }
   if (*sslHandle != nullptr) {
      dlclose(*sslHandle);
   }
   *cryptoHandle = nullptr;
   *sslHandle = nullptr;
}

bool SSLOpenLibrariesAt(const char* cryptoPath, const char* sslPath, bool checkVersion,
                        void** cryptoHandle, void** sslHandle)
{
   ASSERT(cryptoPath != nullptr && sslPath != nullptr);
   *cryptoHandle = OpenLocal(cryptoPath, RTLD_LAZY | RTLD_GLOBAL);
   *sslHandle = *cryptoHandle != nullptr ? OpenLocal(sslPath, RTLD_LAZY | RTLD_GLOBAL) : nullptr;
   if (*cryptoHandle != nullptr && *sslHandle != nullptr &&
       (!checkVersion || LibraryVersion(*cryptoHandle) > kOldestVersion)) {
      return true;
   }
   CloseBoth(cryptoHandle, sslHandle);
   return false;
}

bool SSLOpenLibrariesDerived(const char* path, bool checkVersion, void** cryptoHandle,
                             void** sslHandle)
{
   ASSERT(path != nullptr);
   const char* slash = strrchr(path, '/');
   if (slash == nullptr) {
      return false;
   }
   int length = static_cast<int>(slash - path);
   char* cryptoPath = Str_SafeAsprintf(nullptr, "%*.*s/%s", length, length, path, kCryptoName);
   char* sslPath = Str_SafeAsprintf(nullptr, "%*.*s/%s", length, length, path, kSslName);
   bool opened = SSLOpenLibrariesAt(cryptoPath, sslPath, checkVersion, cryptoHandle, sslHandle);
   free(cryptoPath);
   free(sslPath);
   return opened;
}

// Libraries already mapped into the process are used as they are; an old one is fatal here.
bool OpenAlreadyLoaded(const char* cryptoName, const char* sslName, bool checkVersion,
                       void** cryptoHandle, void** sslHandle)
{
   *cryptoHandle = dlopen(cryptoName, RTLD_LAZY | RTLD_NOLOAD);
   *sslHandle = dlopen(sslName, RTLD_LAZY | RTLD_NOLOAD);
   if (*cryptoHandle == nullptr || *sslHandle == nullptr) {
      CloseBoth(cryptoHandle, sslHandle);
      return false;
   }
   unsigned long version = LibraryVersion(*cryptoHandle);
   if (checkVersion && version != 0 && version <= kOldestVersion) {
      Panic("OpenSSL library is older than our library (%lX < %lX)\n", version, kOwnVersion);
   }
   return true;
}

bool ChangedIdentity()
{
   uid_t realUser, effectiveUser, savedUser;
   gid_t realGroup, effectiveGroup, savedGroup;
   if (getresuid(&realUser, &effectiveUser, &savedUser) != 0 ||
       getresgid(&realGroup, &effectiveGroup, &savedGroup) != 0) {
      return true;
   }
   return realUser != effectiveUser || realUser != savedUser || realGroup != effectiveGroup ||
          realGroup != savedGroup || getauxval(AT_SECURE) != 0;
}

bool SSLOpenLibraries(const char* libraryDirectory, bool checkVersion, void** cryptoHandle,
                      void** sslHandle);

bool OpenNextToProgram(bool checkVersion, void** cryptoHandle, void** sslHandle)
{
   Dl_info info;
   if (dladdr(reinterpret_cast<void*>(&SSLOpenLibraries), &info) != 0 &&
       info.dli_fname != nullptr && info.dli_fname[0] == '/') {
      char* modulePath = Util_MustStrdup(info.dli_fname, -1, __FILE__, __LINE__);
      bool opened = SSLOpenLibrariesDerived(modulePath, checkVersion, cryptoHandle, sslHandle);
      free(modulePath);
      if (opened) {
         return true;
      }
   }
   char executable[PATH_MAX];
   ssize_t length = readlink("/proc/self/exe", executable, sizeof executable - 1);
   if (length <= 0) {
      return false;
   }
   executable[length] = '\0';
   return SSLOpenLibrariesDerived(executable, checkVersion, cryptoHandle, sslHandle);
}

bool OpenInDirectory(const char* directory, bool checkVersion, void** cryptoHandle,
                     void** sslHandle)
{
   for (const LibraryFormat* entry = kLibraryFormats; entry->format != nullptr; entry++) {
      char* cryptoPath;
      char* sslPath;
      if (entry->kind == 2) {
         cryptoPath = Str_SafeAsprintf(nullptr, entry->format, directory, kCryptoName,
                                       kCryptoName);
         sslPath = Str_SafeAsprintf(nullptr, entry->format, directory, kSslName, kSslName);
      } else {
         VERIFY(entry->kind == 1);
         cryptoPath = Str_SafeAsprintf(nullptr, entry->format, directory, kCryptoName);
         sslPath = Str_SafeAsprintf(nullptr, entry->format, directory, kSslName);
      }
      bool opened = SSLOpenLibrariesAt(cryptoPath, sslPath, checkVersion, cryptoHandle,
                                       sslHandle);
      free(cryptoPath);
      free(sslPath);
      if (opened) {
         return true;
      }
   }
   return false;
}

bool SSLOpenLibraries(const char* libraryDirectory, bool checkVersion, void** cryptoHandle,
                      void** sslHandle)
{
   ASSERT(cryptoHandle != nullptr && sslHandle != nullptr);
   bool sonames = gSonameSearch.load();
   if (OpenAlreadyLoaded(kCryptoName, kSslName, checkVersion, cryptoHandle, sslHandle) ||
       (sonames &&
        OpenAlreadyLoaded(kCryptoSoname, kSslSoname, checkVersion, cryptoHandle, sslHandle))) {
      return true;
   }
   if (!ChangedIdentity() && OpenNextToProgram(checkVersion, cryptoHandle, sslHandle)) {
      return true;
   }
   if (libraryDirectory != nullptr &&
       OpenInDirectory(libraryDirectory, checkVersion, cryptoHandle, sslHandle)) {
      return true;
   }
   return sonames &&
          SSLOpenLibrariesAt(kCryptoSoname, kSslSoname, checkVersion, cryptoHandle, sslHandle);
}

void LockingCallbackFunction(int mode, int type, const char*, int)
{
   if (!gState.loaded.load()) {
      return;
   }
   int savedErrno = errno;
   if ((mode & CRYPTO_LOCK) != 0) {
      MXUser_AcquireExclLock(gState.locks[type]);
   } else if ((mode & CRYPTO_UNLOCK) != 0) {
      MXUser_ReleaseExclLock(gState.locks[type]);
   }
   errno = savedErrno;
}

unsigned long ThreadIdCallback()
{
   return static_cast<unsigned long>(gettid());
}

int AddLockCallback(int* counter, int amount, int, const char*, int)
{
   return __atomic_add_fetch(counter, amount, __ATOMIC_SEQ_CST);
}

void SSLCheckLockingCallback()
{
   LockingCallback found = SSL_ENTRY(CRYPTO_get_locking_callback, LockingCallback (*)())();
   if (gState.callbacksInstalled && found != &LockingCallbackFunction) {
      LogFacility_Warning("%s: locking callback overwritten! Expected %p, saw %p\n",
                          "SSLCheckLockingCallback",
                          reinterpret_cast<void*>(&LockingCallbackFunction),
                          reinterpret_cast<void*>(found));
   }
}

void CreateLocks()
{
   int count = SSL_ENTRY(CRYPTO_num_locks, int (*)())();
   gState.locks = static_cast<MXUserExclLock**>(
      Util_MustCalloc(static_cast<size_t>(count), sizeof(MXUserExclLock*), -1, __FILE__,
                      __LINE__));
   for (int i = 0; i < count; i++) {
      char name[32];
      Str_Sprintf(name, sizeof name, "sslLock_%u", static_cast<unsigned>(i));
      gState.locks[i] = MXUser_CreateExclLock(name, RANK_UNRANKED);
   }
   gState.lockCount = count;

   if (SSL_ENTRY(CRYPTO_get_locking_callback, LockingCallback (*)())() != nullptr) {
      return;
   }
   SSL_ENTRY(CRYPTO_set_locking_callback, void (*)(LockingCallback))(LockingCallbackFunction);
   gState.callbacksInstalled = true;
   SSLCheckLockingCallback();
   SSL_ENTRY(CRYPTO_set_id_callback, void (*)(unsigned long (*)()))(ThreadIdCallback);
   SSL_ENTRY(CRYPTO_set_add_lock_callback,
             void (*)(int (*)(int*, int, int, const char*, int)))(AddLockCallback);
}

bool FipsEnabled()
{
   return EVP_default_properties_is_fips_enabled(nullptr) == 1;
}

// FIPS comes from the provider: loading it fails where no FIPS module is installed.
bool TurnOnFips()
{
   return OSSL_PROVIDER_load(nullptr, "fips") != nullptr &&
          EVP_default_properties_enable_fips(nullptr, 1) == 1;
}

void StartUp(const char* libraryDirectory)
{
   char* directory = Util_MustStrdup(libraryDirectory != nullptr ? libraryDirectory :
                                     SSL_DEFAULT_LIBDIR, -1, __FILE__, __LINE__);
   if (!SSLOpenLibraries(directory, true, &gState.cryptoHandle, &gState.sslHandle)) {
      Panic("%s: Failed to load OpenSSL libraries. libdir is %s\n", "SSLLoadSharedLibraries",
            directory);
   }
   SSLResolveEntryPoints(gState.cryptoHandle, gState.sslHandle);
   free(directory);
   // The first initialisation decides whether OpenSSL tears itself down at exit. It must not:
   // pool threads may still be using it then; the end of the process frees what it holds.
   OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
   SSL_ENTRY(SSL_library_init, int (*)())();
   SSL_ENTRY(SSL_load_error_strings, void (*)())();

   ERR_clear_error();
   if (gState.fips && !FipsEnabled() && !TurnOnFips()) {
      SSLPrintErrors(LOG_LEVEL_INFO);
      Panic("SSL Error: Failed to enable FIPS mode.\n");
   }
   SSL_ENTRY(OPENSSL_add_all_algorithms_noconf, void (*)())();
   RAND_status();
   if (RAND_get_rand_method() == RAND_OpenSSL()) {
      LogFacility_Log("lib/ssl: OpenSSL using RAND_OpenSSL for RAND\n");
   } else {
      LogFacility_Log("lib/ssl: OpenSSL using FIPS_drbg for RAND\n");
   }
   CreateLocks();
   gState.defaultContext = SSLDefaults_CreateDefaultContext();
   SSLDefaults_SetCertificateAuthorities(gState.defaultContext);
   ENGINE_register_all_ciphers();
   ENGINE_register_all_digests();
   ERR_clear_error();
   gState.loaded.store(true);
}

} // namespace

void SSLLoadSharedLibraries(const char* libraryDirectory)
{
   if (gState.loaded.load()) {
      return;
   }
   Preference_Init();
   MXUserRecLock* lock = StateLock();
   MXUser_AcquireRecLock(lock);
   if (!gState.loaded.load()) {
      StartUp(libraryDirectory);
   }
   MXUser_ReleaseRecLock(lock);
}

bool SSL_IsLoaded()
{
   return gState.loaded.load();
}

void SSL_EnableFips()
{
   MXUserRecLock* lock = StateLock();
   MXUser_AcquireRecLock(lock);
   if (!gState.fips) {
      // Only this attempt's errors are printed.
      if (gState.loaded.load()) {
         ERR_clear_error();
      }
      if (gState.loaded.load() && !FipsEnabled() && !TurnOnFips()) {
         MXUser_ReleaseRecLock(lock);
         SSLPrintErrors(LOG_LEVEL_INFO);
         Panic("SSL Error: FIPS_mode_set failed %lx.\n", ERR_get_error());
      }
      gState.fips = true;
   }
   MXUser_ReleaseRecLock(lock);
}

bool SSL_IsFipsMode()
{
   MXUserRecLock* lock = StateLock();
   MXUser_AcquireRecLock(lock);
   bool on = gState.loaded.load() && FipsEnabled();
   MXUser_ReleaseRecLock(lock);
   return on;
}

void SSLPrintErrors(int level)
{
   for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
      char text[256];
      ERR_error_string_n(code, text, sizeof text);
      if (level == LOG_LEVEL_WARNING) {
         LogFacility_Warning("SSL Error: %s\n", text);
      } else {
         LogFacility_Log("SSL Error: %s\n", text);
      }
   }
}

SSL_CTX* SSL_DefaultContext()
{
   return gState.defaultContext;
}

void SSLBinding_SetSonameSearch(bool enabled)
{
   gSonameSearch.store(enabled);
}
