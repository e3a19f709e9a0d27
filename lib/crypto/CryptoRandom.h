#pragma once

#include <cstddef>

// Cryptographic random bytes from OpenSSL (bound first when it is not yet). 0 on success; 1 on
// failure, with the whole buffer zero-filled.
int CryptoRandom_GetBytes(void* buffer, size_t length);
