/*
 * Sets up OpenSSL once for the process and holds the process-wide TLS state: the handshake
 * time-out, the ex-data index for verification records and the default CA locations. InitSSL reads
 * the settings, loads the libraries, then registers the index with the callback that frees a
 * record along with its connection. It must finish before other threads use TLS, as the flag, the
 * index and the CA locations have no lock.
 */
#include "lattix/ssl/SSLInit.h"

#include <openssl/ssl.h>

#include <atomic>

#include "lattix/main/Config.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "lattix/main/Ref.h"
#include "lattix/ssl/SSLPeerVerification.h"
#include "lattix/ssl/SSLSettingsView.h"
#include "lib/ssl/SSLBinding.h"

namespace Lattix {

namespace {

// Written on the start-up thread before any TLS object exists, read without a lock afterwards.
bool gInitialized = false;
int gVerifyRecordIndex = -1;
// Read by every handshake; tests change it while other threads run.
std::atomic<int64_t> gHandshakeTimeoutMicros{20000000};

std::string& DefaultCaFile()
{
   // The string is not freed, so code that runs during static destruction can still read it.
   static std::string* file = new std::string;
   return *file;
}

std::string& DefaultCaDirectory()
{
   static std::string* directory = new std::string;
   return *directory;
}

template <class... Args>
void LogInfo(const char* format, const Args&... arguments)
{
   Service::Logger* logger = Service::GetDefaultLoggerAtAnyStage();
   if (logger != nullptr && LATTIX_LOG_ENABLED(logger, Service::LOG_INFO)) {
      Service::Logger::Log(logger, Service::LOG_INFO, format, arguments...);
   }
}

// The directory to load OpenSSL from: the caller's, else the configured one, else none.
std::string ChooseLibraryDirectory(const std::string& argument, Service::Config::View* view)
{
   if (!argument.empty()) {
      LogInfo("Not empty libdir = %1", argument);
      return argument;
   }
   std::string configured;
   if (view->Get("libraryPath", configured)) {
      LogInfo("Configured libraryPath = %1", configured);
   }
   return configured;
}

void FreeVerifyRecordExData(void* /*parent*/, void* data, CRYPTO_EX_DATA* /*exData*/, int index,
                            long /*argl*/, void* /*argp*/)
{
   // OpenSSL calls this when a connection is freed. A connection with an empty slot passes null,
   // which FreeVerifyRecord accepts.
   LATTIX_ASSERT(index == gVerifyRecordIndex);
   Ssl::FreeVerifyRecord(static_cast<Ssl::SSLVerifyRecord*>(data));
}

} // namespace

void InitSSL(const std::string& libraryDirectory)
{
   if (gInitialized) {
      return;
   }
   Ref<Service::Config::View> view;
   Ssl::GetSettingsView(view);

   int64_t handshakeTimeout = gHandshakeTimeoutMicros.load(std::memory_order_relaxed);
   int32_t handshakeTimeoutMs = 0;
   if (view->Get("handshakeTimeoutMs", handshakeTimeoutMs)) {
      // Widened before the multiplication, which would overflow 32 bits above 2147483 ms. 5000
      // becomes 5000000 microseconds, and a negative setting stays negative.
      handshakeTimeout = static_cast<int64_t>(handshakeTimeoutMs) * 1000;
   }
   std::string directory = ChooseLibraryDirectory(libraryDirectory, view.Get());
   bool fips = false;
   view->Get("fips", fips);

   gHandshakeTimeoutMicros.store(handshakeTimeout, std::memory_order_relaxed);
   if (fips) {
      SSL_EnableFips();
   }
   SSLLoadSharedLibraries(directory.empty() ? nullptr : directory.c_str());
   // The index comes from OpenSSL itself, so the libraries must be loaded first.
   gVerifyRecordIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeVerifyRecordExData);
   SSL_load_error_strings();
   OPENSSL_add_all_algorithms_noconf();
   // Set after the steps above: if one of them throws, a later call runs the set-up again.
   gInitialized = true;

   LogInfo("Lattix::InitSSL: handshakeTimeoutUs = %1", handshakeTimeout);
   LogInfo("Service is running in %1 mode.", SSL_IsFipsMode() ? "FIPS" : "non-FIPS");
}

namespace Ssl {

bool IsSSLInitialized()
{
   return gInitialized;
}

int64_t GetHandshakeTimeout()
{
   return gHandshakeTimeoutMicros.load(std::memory_order_relaxed);
}

int64_t SetHandshakeTimeoutForTests(int64_t micros)
{
   return gHandshakeTimeoutMicros.exchange(micros, std::memory_order_relaxed);
}

int GetVerifyRecordIndex()
{
   return gVerifyRecordIndex;
}

void SetVerifyLocations(const std::string& caFile, const std::string& caDirectory)
{
   // Plain assignments without a lock, and the getters return references to these strings, so this
   // must not run while another thread uses them.
   DefaultCaFile() = caFile;
   DefaultCaDirectory() = caDirectory;
}

const std::string& GetVerifyFile()
{
   return DefaultCaFile();
}

const std::string& GetVerifyPath()
{
   return DefaultCaDirectory();
}

} // namespace Ssl
} // namespace Lattix
