/*
 * Answers a lookup by function name with the address of a replacement for an older OpenSSL
 * function. SSLShimFor walks the kShims table, where a name is paired with the address of one of
 * the small functions above it. Those functions do nothing, keep or return one callback pointer,
 * return a constant, or forward to a current OpenSSL call with fixed options. Addresses travel as
 * void*, so whoever asks must cast the result back to the exact signature before calling it.
 */
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>

#include "lib/ssl/SSLBindingInt.h"

// Stand-ins for 1.0.2 names that OpenSSL 3.0 keeps only as macros, with the 1.0.2 signatures.
// 3.0 locks internally: the locking callbacks are recorded, never installed.

namespace {

using LockingCallback = void (*)(int mode, int type, const char* file, int line);
using IdCallback = unsigned long (*)();
using AddLockCallback = int (*)(int* counter, int amount, int type, const char* file, int line);

// Holds what SetLockingCallback last received, so that GetLockingCallback can hand the same
// pointer back; no function here calls it.
LockingCallback gLockingCallback = nullptr;

// Shared by four cleanup names in kShims. Current OpenSSL releases its global state itself at
// process exit, so there is nothing to undo here.
void CleanupNothing()
{
}

LockingCallback GetLockingCallback()
{
   return gLockingCallback;
}

void SetLockingCallback(LockingCallback callback)
{
   gLockingCallback = callback;
}

void LockNothing(int, int, const char*, int)
{
}

int NumLocks()
{
   // Not zero, so an array sized by this count has one element.
   return 1;
}

void SetAddLockCallback(AddLockCallback)
{
}

void SetIdCallback(IdCallback)
{
}

void LoadCryptoStrings()
{
   // OPENSSL_INIT_NO_LOAD_CONFIG keeps the call from reading the OpenSSL configuration file. The
   // result is dropped because the old signature returns void; repeated calls are harmless.
   OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

void AddAllAlgorithmsNoConf()
{
   OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS |
                          OPENSSL_INIT_NO_LOAD_CONFIG,
                       nullptr);
}

void AddAllCiphers()
{
   OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

void AddAllDigests()
{
   OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

// The old functions have no class parameter, so the class is fixed at compile time and each class
// used in kShims gets a function with its own address.
template <int ClassIndex>
int GetExNewIndex(long argl, void* argp, CRYPTO_EX_new* newFunction, CRYPTO_EX_dup* dupFunction,
                  CRYPTO_EX_free* freeFunction)
{
   return CRYPTO_get_ex_new_index(ClassIndex, argl, argp, newFunction, dupFunction,
                                  freeFunction);
}

unsigned long NameHash(X509_NAME* name)
{
   // The null arguments select the default library context and properties and decline the success
   // flag, so a failure shows up merely as hash 0.
   return X509_NAME_hash_ex(name, nullptr, nullptr, nullptr);
}

int LibraryInit()
{
   // Returns 1 on success and 0 on failure, straight from OPENSSL_init_ssl.
   return OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

void LoadErrorStrings()
{
   OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                       OPENSSL_INIT_NO_LOAD_CONFIG,
                    nullptr);
}

struct Shim {
   const char* name;
   void* function;
};

template <typename Function>
void* Address(Function function)
{
   // Converting a function pointer to void* is not guaranteed by C++ itself but works on POSIX
   // systems, where dlsym depends on it.
   return reinterpret_cast<void*>(function);
}

// A new shim needs a function with the old signature and a line here. Order is free while the
// names stay unique, since the first match is returned.
const Shim kShims[] = {
   {"CRYPTO_cleanup_all_ex_data", Address(CleanupNothing)},
   {"CRYPTO_get_locking_callback", Address(GetLockingCallback)},
   {"CRYPTO_lock", Address(LockNothing)},
   {"CRYPTO_num_locks", Address(NumLocks)},
   {"CRYPTO_set_add_lock_callback", Address(SetAddLockCallback)},
   {"CRYPTO_set_id_callback", Address(SetIdCallback)},
   {"CRYPTO_set_locking_callback", Address(SetLockingCallback)},
   {"ENGINE_cleanup", Address(CleanupNothing)},
   {"ERR_free_strings", Address(CleanupNothing)},
   {"ERR_load_crypto_strings", Address(LoadCryptoStrings)},
   {"EVP_cleanup", Address(CleanupNothing)},
   {"OPENSSL_add_all_algorithms_noconf", Address(AddAllAlgorithmsNoConf)},
   {"OpenSSL_add_all_ciphers", Address(AddAllCiphers)},
   {"OpenSSL_add_all_digests", Address(AddAllDigests)},
   {"RSA_get_ex_new_index", Address(GetExNewIndex<CRYPTO_EX_INDEX_RSA>)},
   {"X509_get_ex_new_index", Address(GetExNewIndex<CRYPTO_EX_INDEX_X509>)},
   {"X509_NAME_hash", Address(NameHash)},
   {"SSL_CTX_get_ex_new_index", Address(GetExNewIndex<CRYPTO_EX_INDEX_SSL_CTX>)},
   {"SSL_get_ex_new_index", Address(GetExNewIndex<CRYPTO_EX_INDEX_SSL>)},
   {"SSL_library_init", Address(LibraryInit)},
   {"SSL_load_error_strings", Address(LoadErrorStrings)},
};

} // namespace

// The comparison is exact and case-sensitive, and name must not be null. A null result means that
// no shim has that name.
void* SSLShimFor(const char* name)
{
   for (const Shim& shim : kShims) {
      if (strcmp(shim.name, name) == 0) {
         return shim.function;
      }
   }
   return nullptr;
}
