#include "common/YoxdCert.h"

#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "common/InstallPaths.h"
#include "common/YoxConfig.h"
#include "common/YoxCrypt.h"
#include "common/YoxLog.h"
#include "lattix/main/Lockable.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "lattix/system/LockGuard.h"
#include "lattix/system/SystemFactory.h"

namespace {

struct CertState {
   std::mutex directoryLock;
   std::string directory;
   // Created by the first load; guards everything below.
   Lattix::Ref<Lattix::System::LockableObject> lock;
   Lattix::Ref<YoxDecrypterAsym> decrypter;
   Lattix::Ref<YoxEncrypterAsym> encrypter;
   std::vector<std::string> precomputed{"sha1"};
   std::map<std::string, std::string> thumbprints;
};

CertState& State()
{
   static CertState* state = new CertState;
   return *state;
}

void LogError(const char* format, const char* message)
{
   Lattix::Service::Logger* logger = YoxLog::GetCertificateLogger();
   if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_ERROR)) {
      Lattix::Service::Logger::Log(logger, Lattix::Service::LOG_ERROR, format, message);
   }
}

} // namespace

void YoxdCert::SetCertDirectory(const std::string& directory)
{
   CertState& state = State();
   std::lock_guard<std::mutex> guard(state.directoryLock);
   state.directory = directory;
}

std::string YoxdCert::GetCertFilePath(bool key)
{
   std::string fileName = YoxConfig::GetString("yoxd.cert.prefix.ssl", "rui") + (key ? ".key" : ".crt");
   CertState& state = State();
   std::string directory;
   {
      std::lock_guard<std::mutex> guard(state.directoryLock);
      directory = state.directory;
   }
   if (!directory.empty()) {
      return directory + "/" + fileName;
   }
   return GetInstallPath("ssl") + "/" + fileName;
}

bool YoxdCert()
{
   CertState& state = State();
   if (state.lock.IsNull()) {
      Lattix::System::GetSystemFactory()->CreateMutex(0, state.lock);
   }
   Lattix::System::LockGuard guard(*state.lock);
   try {
      state.decrypter = new YoxDecrypterAsym(YoxdCert::GetCertFilePath(true));
      state.encrypter = new YoxEncrypterAsym(YoxdCert::GetCertFilePath(false));
      for (const std::string& digestName : state.precomputed) {
         std::string thumbprint = state.encrypter->GetCert()->GetSslThumbprintByName(digestName.c_str());
         if (!thumbprint.empty()) {
            state.thumbprints[digestName] = thumbprint;
         }
      }
   } catch (const YoxCryptException& error) {
      LogError("[YoxdCert] Failed to get certificate digest: %1", error.what());
      return false;
   } catch (const std::runtime_error& error) {
      LogError("[YoxdCert] Failed to read certificate: %1", error.what());
      return false;
   }
   return true;
}

bool YoxdCert::GetThumbprint(const std::string& digestName, std::string& out)
{
   CertState& state = State();
   LATTIX_ASSERT(!state.lock.IsNull());
   Lattix::System::LockGuard guard(*state.lock);
   auto cached = state.thumbprints.find(digestName);
   if (cached != state.thumbprints.end()) {
      out = cached->second;
      return true;
   }
   LATTIX_ASSERT(!state.encrypter.IsNull());
   try {
      out = state.encrypter->GetCert()->GetSslThumbprintByName(digestName.c_str());
   } catch (const YoxCryptException& error) {
      LogError("[YoxdCert] Failed to get certificate digest: %1", error.what());
      return false;
   }
   if (out.empty()) {
      return false;
   }
   state.thumbprints[digestName] = out;
   return true;
}

std::string YoxdCert::GetSha1Thumbprint()
{
   std::string thumbprint;
   if (!GetThumbprint("sha1", thumbprint)) {
      return std::string();
   }
   return thumbprint;
}
