/*
 * Brings the process up in stages: the application from its configuration file, then logging, the
 * TLS library and two shared TLS contexts. The contexts live in one process-wide holder;
 * CreateSslContexts builds them in locals and publishes both under the write lock, and the two
 * YoxdCert getters copy them out under the read lock. LoadConfigFile has to run first, because
 * later steps read the application it creates. The stages fail differently: a bad configuration
 * answers false, a failed TLS library is only logged, and failed contexts end the process.
 */
#include "common/YoxEarlyInit.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "common/YoxConfig.h"
#include "common/YoxLog.h"
#include "common/YoxMutex.h"
#include "common/YoxTls.h"
#include "common/YoxdCert.h"
#include "lattix/crypto/CertificateReadWrite.h"
#include "lattix/crypto/KeyStore.h"
#include "lattix/main/App.h"
#include "lattix/main/Config.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/Lockable.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "lattix/main/StaticInit.h"
#include "lattix/ssl/SSLContext.h"
#include "lattix/ssl/SSLInit.h"
#include "lattix/system/RWLockGuard.h"
#include "lattix/system/SystemFactory.h"
#include "lattix/system/ThreadHooks.h"
#include "profiling/YoxProfiler.h"

// The release's build number; release builds define it.
#ifndef OVO_BUILD_NUMBER
#define OVO_BUILD_NUMBER 0
#endif

namespace {

const uint32_t kBuildNumber = OVO_BUILD_NUMBER;

// Set once SetupLogging has run through, so that a second call returns at once. It has no lock:
// set-up belongs to one thread.
bool loggingSetUp = false;

// The process TLS contexts; the lock is replaced only during set-up.
struct SslContexts {
   // Null until CreateSslContexts runs, which ReadContext takes to mean that there are no contexts
   // yet.
   Lattix::Ref<Lattix::System::RWLockableObject> lock;
   Lattix::Ref<Lattix::Ssl::SSLContext> peer;
   Lattix::Ref<Lattix::Ssl::SSLContext> hostAgent;
};

SslContexts& GetSslContexts()
{
   // Allocated once and never deleted, so no static destructor tears the contexts down while other
   // threads may still ask for them.
   static SslContexts* contexts = new SslContexts;
   return *contexts;
}

// The pointer to member lets both getters share the null check and the locking. The reference is
// copied while the read lock is held, so the caller's context stays alive even if the holder is
// later given another one.
Lattix::Ref<Lattix::Ssl::SSLContext> ReadContext(Lattix::Ref<Lattix::Ssl::SSLContext> SslContexts::*which)
{
   SslContexts& contexts = GetSslContexts();
   if (contexts.lock.IsNull()) {
      return Lattix::Ref<Lattix::Ssl::SSLContext>();
   }
   Lattix::System::ReadLockGuard guard(contexts.lock.Get());
   return contexts.*which;
}

template <class... Arguments>
void LogDefault(int32_t level, const char* format, const Arguments&... arguments)
{
   Lattix::Service::Logger* logger = Lattix::Service::GetDefaultLoggerAtAnyStage();
   if (LATTIX_LOG_ENABLED(logger, level)) {
      Lattix::Service::Logger::Log(logger, level, format, arguments...);
   }
}

// One line on standard error before the panic, as a failed start has: the log may go to a file only.
void ReportSslContextPanic(const std::string& keyPath, const std::string& certificatePath, const std::string& message)
{
   // Only the first line of the message is kept, so the report stays one line. Without a newline
   // find gives npos and substr keeps the whole text.
   std::string line = std::string(program_invocation_short_name) +
                      ": Failed to initialize the SSL context: key file " + keyPath + ", certificate file " +
                      certificatePath + ": " + message.substr(0, message.find('\n')) +
                      "; a panic follows: exit status 134, and a core file where the kernel writes one";
   // The log directory comes from the application's configuration, so the hint is left out when
   // there is no application.
   if (Lattix::Service::IsAppInitialized()) {
      Lattix::Ref<Lattix::Service::Config::View> root;
      Lattix::Service::GetApp()->GetConfig()->GetRootView(root);
      std::string logDirectory;
      root->Get("log/directory", logDirectory);
      line += " (the log in " + logDirectory + " says more)";
   }
   fprintf(stderr, "%s\n", line.c_str());
   fflush(stderr);
}

} // namespace

namespace YoxEarlyInit {

// The product identity and the thread hooks go in before the application is created, so both are
// in place while it starts up.
bool LoadConfigFile(Lattix::Service::Config* defaults, const std::string& path)
{
   try {
      Lattix::Service::ProductInfo product;
      product.name = PRODUCT_NAME;
      product.version = PRODUCT_VERSION;
      product.buildNumber = static_cast<int32_t>(kBuildNumber);
      Lattix::Service::SetProductInfo(product);
      Lattix::System::RegisterThreadHooks(&YoxTls::OnThreadStart, &YoxTls::OnThreadExit);
      Lattix::Service::InitAppFromConfigFile(defaults, path);
   } catch (const Lattix::Xml::XMLParseException& error) {
      // Parse errors have a handler of their own for the line number they carry; it stands first
      // because handlers are tried in order.
      WriteEarlyCrashLog(
         Lattix::FormatToString("Failed reading config file %1; Line %2; %3", path, error.GetLine(), error));
      return false;
   } catch (const Lattix::Exception& error) {
      WriteEarlyCrashLog(Lattix::FormatToString("Failed reading %1; %2", path, error));
      return false;
   }
   // Comes before the first lookup through YoxConfig, such as the log level in SetupLogging.
   YoxConfig::CreateLock();
   Lattix::Ref<Lattix::Service::Config::View> root;
   Lattix::Service::GetApp()->GetConfig()->GetRootView(root);
   std::string logPath;
   root->Get("log/directory", logPath);
   LogDefault(Lattix::Service::LOG_INFO, "Log path: %1", logPath);
   return true;
}

// The logger and standard error come first, so a working directory that cannot be written costs
// only the file.
void WriteEarlyCrashLog(const std::string& message)
{
   LogDefault(Lattix::Service::LOG_ERROR, "%1", message);
   fprintf(stderr, "%s\n", message.c_str());
   fflush(stderr);
   // Process 4211 writes early-crash-log-4211. Process ids are reused, hence the append mode:
   // earlier records stay.
   std::string fileName = "early-crash-log-" + std::to_string(getpid());
   FILE* file = fopen(fileName.c_str(), "a");
   if (file == nullptr) {
      return;
   }
   // One record a line, so that a second start's record does not run on from the first's.
   fprintf(file, "%s\n", message.c_str());
   fclose(file);
}

bool SetupLogging(const std::string& /*name*/)
{
   if (loggingSetUp) {
      return true;
   }
   YoxConfig::CreateLock();
   std::string level = YoxConfig::GetString("log.level", "verbose");
   int32_t parsed = 0;
   // An unknown level such as "loud" is replaced in the configuration too, so later readers of the
   // setting see the level in force. The parsed number serves only this check; the logger is set
   // by name.
   if (!Lattix::Service::LookupLogLevel(level, parsed)) {
      level = "verbose";
      YoxConfig::SetString("log.level", level);
   }
   LATTIX_ASSERT(Lattix::IsStaticInitCompleted());
   Lattix::Service::GetDefaultLogger()->SetLevelByName(level);
   YoxLog::CreateComponentLoggers();
   // Set last: an exception on the way here leaves it false, and the next call starts over.
   loggingSetUp = true;
   return true;
}

void InitSsl(const std::string& certificateDirectory)
{
   YoxProfiler::Init();
   // Has to happen before CreateSslContexts asks YoxdCert for the key and certificate paths.
   if (!certificateDirectory.empty()) {
      YoxdCert::SetCertDirectory(certificateDirectory);
   }
   LogDefault(Lattix::Service::LOG_INFO, "Initializing SSL");
   try {
      Lattix::InitSSL("");
   } catch (const Lattix::Exception& error) {
      LogDefault(Lattix::Service::LOG_ERROR, "Failed to initialize SSL: %1", error.what());
   }
   // Outside the try block, so the mutexes are set up even when the TLS library failed to start.
   YoxMutex::InitStatics();
}

void CreateSslContexts()
{
   SslContexts& contexts = GetSslContexts();
   Lattix::System::GetSystemFactory()->CreateRWLock(1, 0, contexts.lock);
   // Built in locals first, so the holder never gets one context without the other.
   Lattix::Ref<Lattix::Ssl::SSLContext> peer;
   Lattix::Ref<Lattix::Ssl::SSLContext> hostAgent;
   // Declared outside the try block so that the handler can name both files; a path is still empty
   // if the failure came before it was found.
   std::string keyPath;
   std::string certificatePath;
   try {
      LogDefault(Lattix::Service::LOG_INFO, "Creating SSL Contexts");
      keyPath = YoxdCert::GetCertFilePath(true);
      certificatePath = YoxdCert::GetCertFilePath(false);
      Lattix::Ref<Lattix::Crypto::PrivateKey> key;
      Lattix::Crypto::CreatePrivateKey(keyPath, "", key);
      Lattix::Ref<Lattix::Crypto::Certificate> certificate;
      Lattix::Crypto::ReadCertificateFile(certificatePath, "", certificate);
      Lattix::Ref<Lattix::Crypto::KeyStore> keyStore;
      Lattix::Crypto::CreateKeyStore(key.Get(), certificate.Get(), Lattix::Crypto::CertificateList(), keyStore);
      // Both contexts share one key store and differ only in the flag.
      Lattix::Ssl::CreateSSLContext(keyStore.Get(), true, peer);
      Lattix::Ssl::CreateSSLContext(keyStore.Get(), false, hostAgent);
   } catch (const Lattix::Exception& error) {
      // The files first: the library's text runs over several lines.
      LogDefault(Lattix::Service::LOG_ERROR, "Failed to initialize the SSL context: key file %1, certificate file %2: %3",
                 keyPath, certificatePath, error);
      ReportSslContextPanic(keyPath, certificatePath, error.GetMessage());
      Lattix::Panic("Failed to initialize the SSL context.\n");
   }
   // ReadContext may be copying either reference at this moment, so the assignments need the write
   // lock.
   Lattix::System::WriteLockGuard guard(contexts.lock.Get());
   contexts.peer = peer;
   contexts.hostAgent = hostAgent;
}

} // namespace YoxEarlyInit

// Defined next to the holder, which has internal linkage. Null before CreateSslContexts has run.
Lattix::Ref<Lattix::Ssl::SSLContext> YoxdCert::GetSslContext()
{
   return ReadContext(&SslContexts::peer);
}

Lattix::Ref<Lattix::Ssl::SSLContext> YoxdCert::GetHostAgentSslContext()
{
   return ReadContext(&SslContexts::hostAgent);
}
