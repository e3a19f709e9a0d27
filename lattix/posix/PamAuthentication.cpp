#include "lattix/posix/PamAuthentication.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "lattix/main/Lockable.h"
#include "lattix/main/Logger.h"
#include "lattix/posix/AuthTokenHelperPosix.h"
#include "lattix/system/LockGuard.h"
#include "lattix/system/SystemFactory.h"

namespace Lattix {
namespace System {

namespace {

const int32_t kPamMutexRank = 2000000000;
const char kDefaultPamService[] = "quandrel-authd";

struct PamBinding {
   void* library = nullptr;
   decltype(&pam_start) start = nullptr;
   decltype(&pam_end) end = nullptr;
   decltype(&pam_authenticate) authenticate = nullptr;
   decltype(&pam_setcred) setcred = nullptr;
   decltype(&pam_acct_mgmt) acctMgmt = nullptr;
   bool loaded = false;
};

// Touched only under the PAM mutex.
PamBinding pam;
std::atomic<LockableObject*> pamMutex{nullptr};
std::mutex configMutex;
Ref<Service::Config> pamConfig;

Service::Logger* Log()
{
   return Service::GetDefaultLoggerAtAnyStage();
}

LockableObject* GetPamMutex()
{
   LockableObject* current = pamMutex.load(std::memory_order_acquire);
   if (current != nullptr) {
      return current;
   }
   Ref<LockableObject> created;
   GetSystemFactory()->CreateMutex(kPamMutexRank, created);
   LockableObject* expected = nullptr;
   if (pamMutex.compare_exchange_strong(expected, created.Get(), std::memory_order_acq_rel)) {
      return created.Detach();
   }
   return expected;
}

std::string PamServiceName()
{
   std::string service = kDefaultPamService;
   Ref<Service::Config> config;
   {
      std::lock_guard<std::mutex> guard(configMutex);
      config = pamConfig;
   }
   Ref<Service::Config::View> root;
   if (config && config->GetRootView(root)) {
      root->Get("lattix/pamServiceName", service);
   }
   return service;
}

template <class Function>
bool Resolve(Function& slot, const char* name)
{
   dlerror();
   slot = reinterpret_cast<Function>(dlsym(pam.library, name));
   if (slot != nullptr) {
      return true;
   }
   const char* error = dlerror();
   if (LATTIX_LOG_ENABLED(Log(), Service::LOG_ERROR)) {
      Service::Logger::Log(Log(), Service::LOG_ERROR, "PAM library does not contain required function: %1",
                           error != nullptr ? error : name);
   }
   return false;
}

bool BindPam()
{
   if (pam.loaded) {
      return true;
   }
   if (pam.library == nullptr) {
      pam.library = dlopen("libpam.so.0", RTLD_LAZY | RTLD_GLOBAL);
      if (pam.library == nullptr) {
         const char* error = dlerror();
         if (LATTIX_LOG_ENABLED(Log(), Service::LOG_ERROR)) {
            Service::Logger::Log(Log(), Service::LOG_ERROR, "System PAM libraries are unusable: %1",
                                 error != nullptr ? error : "");
         }
         return false;
      }
   }
   if (!Resolve(pam.start, "pam_start") || !Resolve(pam.end, "pam_end") ||
       !Resolve(pam.authenticate, "pam_authenticate") || !Resolve(pam.setcred, "pam_setcred") ||
       !Resolve(pam.acctMgmt, "pam_acct_mgmt")) {
      return false;
   }
   pam.loaded = true;
   if (LATTIX_LOG_ENABLED(Log(), Service::LOG_INFO)) {
      Service::Logger::Log(Log(), Service::LOG_INFO, "PAM symbols loaded.");
   }
   return true;
}

void FreeResponses(struct pam_response* responses, int count)
{
   for (int i = 0; i < count; ++i) {
      if (responses[i].resp != nullptr) {
         explicit_bzero(responses[i].resp, std::strlen(responses[i].resp));
         std::free(responses[i].resp);
      }
   }
   std::free(responses);
}

int32_t RunPam(const std::string& service, PamCredentials& credentials)
{
   struct pam_conv conversation = {PamConversation, &credentials};
   pam_handle_t* handle = nullptr;
   int status = pam.start(service.c_str(), credentials.userName, &conversation, &handle);
   if (status != PAM_SUCCESS) {
      pam.end(handle, status);
      return PAM_RESULT_FAILURE;
   }
   status = pam.authenticate(handle, 0);
   if (status != PAM_SUCCESS) {
      pam.end(handle, status);
      return PAM_RESULT_FAILURE;
   }
   status = pam.acctMgmt(handle, 0);
   if (status != PAM_SUCCESS) {
      pam.end(handle, status);
      return status == PAM_NEW_AUTHTOK_REQD ? PAM_RESULT_NEW_PASSWORD_REQUIRED : PAM_RESULT_FAILURE;
   }
   status = pam.setcred(handle, PAM_ESTABLISH_CRED);
   if (status != PAM_SUCCESS) {
      pam.end(handle, status);
      return PAM_RESULT_FAILURE;
   }
   pam.end(handle, PAM_SUCCESS);
   return PAM_RESULT_SUCCESS;
}

} // namespace

void SetPamConfig(Service::Config* config)
{
   std::lock_guard<std::mutex> guard(configMutex);
   pamConfig = config;
}

int PamConversation(int count, const struct pam_message** messages,
                    struct pam_response** responses, void* applicationData)
{
   const PamCredentials* credentials = static_cast<const PamCredentials*>(applicationData);
   if (count <= 0 || credentials == nullptr) {
      return PAM_CONV_ERR;
   }
   struct pam_response* made =
      static_cast<struct pam_response*>(std::calloc(static_cast<size_t>(count), sizeof *made));
   if (made == nullptr) {
      return PAM_CONV_ERR;
   }
   for (int i = 0; i < count; ++i) {
      const char* answer = nullptr;
      switch (messages[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF:
         answer = credentials->password;
         break;
      case PAM_PROMPT_ECHO_ON:
         answer = credentials->userName;
         break;
      case PAM_TEXT_INFO:
         answer = "";
         break;
      default:
         FreeResponses(made, i);
         return PAM_CONV_ERR;
      }
      made[i].resp = strdup(answer);
      if (made[i].resp == nullptr) {
         FreeResponses(made, i);
         return PAM_CONV_ERR;
      }
   }
   *responses = made;
   return PAM_SUCCESS;
}

int32_t AuthenticateWithPam(const std::string& userName, const std::string& password,
                            Ref<AuthTokenHelper>& token)
{
   LockableObject* mutex = GetPamMutex();
   std::string service = PamServiceName();
   int32_t result;
   {
      LockGuard guard(*mutex);
      if (!BindPam()) {
         return PAM_RESULT_FAILURE;
      }
      // Our own copy, so it can be wiped once PAM is done with it.
      std::vector<char> secret(password.begin(), password.end());
      secret.push_back('\0');
      PamCredentials credentials = {userName.c_str(), secret.data()};
      result = RunPam(service, credentials);
      explicit_bzero(secret.data(), secret.size());
   }
   if (result != PAM_RESULT_SUCCESS) {
      return result;
   }
   CreateTokenForUser(userName, token);
   return token ? PAM_RESULT_SUCCESS : PAM_RESULT_FAILURE;
}

} // namespace System
} // namespace Lattix
