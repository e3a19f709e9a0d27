#pragma once

// The OpenSSL binding: the system is written against OpenSSL's API but never linked with it.
// SSLLoadSharedLibraries finds the crypto and TLS libraries at run time, checks the version and
// resolves every entry point; the OpenSSL functions the system calls are this library's
// wrappers, under OpenSSL's own names, which jump to the resolved entry points (and end the
// process naming themselves when called before binding). Every failure to bind is fatal.

typedef struct ssl_ctx_st SSL_CTX;

// Default library directory.
constexpr const char SSL_DEFAULT_LIBDIR[] = "/usr/lib/quandrel";

// Binds OpenSSL once per process (null: the default directory); later calls have no effect.
void SSLLoadSharedLibraries(const char* libraryDirectory);
// Read without a lock.
bool SSL_IsLoaded();
// Effective at once when bound, else at binding.
void SSL_EnableFips();
bool SSL_IsFipsMode();
// Drains OpenSSL's error queue into the log: at warning level for 3, else at info level.
void SSLPrintErrors(int level);

// The TLS context built at binding, with the system's defaults (null before binding).
SSL_CTX* SSL_DefaultContext();

// Test seam: whether the search ends with the platform's own sonames (on by default). Tests turn
// it off to reach the failed-to-load path.
void SSLBinding_SetSonameSearch(bool enabled);
