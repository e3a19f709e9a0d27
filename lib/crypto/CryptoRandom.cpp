/*
 * Fills a buffer through RAND_bytes, whose length is an int, so requests of 2 GiB or more go
 * straight to the failure path.
 */
#include "lib/crypto/CryptoRandom.h"

#include <openssl/rand.h>

#include <cstring>

#include "lib/misc/Assert.h"
#include "lib/ssl/SSLBinding.h"

int CryptoRandom_GetBytes(void* buffer, size_t length)
{
   ASSERT(buffer != nullptr);
   SSLLoadSharedLibraries(nullptr);
   if (length < (size_t(1) << 31) &&
       RAND_bytes(static_cast<unsigned char*>(buffer), static_cast<int>(length)) == 1) {
      return 0;
   }
   memset(buffer, 0, length);
   return 1;
}
