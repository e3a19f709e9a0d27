#pragma once

#include <cstdint>
#include <string>

namespace Lattix {

// Binds OpenSSL and reads the "lattix/ssl" settings, once per process; later calls do nothing.
// An empty directory means the configured "libraryPath", else the binding's own search.
void InitSSL(const std::string& libraryDirectory);

namespace Ssl {

bool IsSSLInitialized();
// Microseconds; negative: handshakes have no time-out.
int64_t GetHandshakeTimeout();
// Test seam: the time-out of handshakes that start afterwards; returns the old one.
int64_t SetHandshakeTimeoutForTests(int64_t micros);
// The OpenSSL ex-data index of the per-connection verification record (-1 before InitSSL).
int GetVerifyRecordIndex();

// CA locations every context created afterwards loads.
void SetVerifyLocations(const std::string& caFile, const std::string& caDirectory);
const std::string& GetVerifyFile();
const std::string& GetVerifyPath();

} // namespace Ssl
} // namespace Lattix
