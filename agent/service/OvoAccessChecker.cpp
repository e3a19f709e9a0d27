#include "agent/service/OvoAccessChecker.h"

#include <mutex>
#include <string>

#include "agent/common/OvoManagedObject.h"
#include "common/YoxAuth.h"
#include "lattix/authorize/UserDirectory.h"
#include "lattix/authorize/UserInfo.h"
#include "lattix/main/Exception.h"
#include "lattix/main/LineThrottle.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "lattix/main/Session.h"
#include "lib/misc/FuzzReach.h"
#include "plexo/rpc/Activation.h"
#include "plexo/schema/Pandl/ivex.fault.h"
#include "plexo/schema/Pandl/ivex.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/schema/PlexoCoreSchema/pandl.infra.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"

namespace {

using Lattix::Service::Logger;

// The management server's account on the host.
constexpr const char* kManagementServerUser = "yoxuser";

// Made by OvoAccessCheckerInit, kept until the process ends.
struct AccessState {
   std::mutex lock;
   Lattix::Ref<Lattix::Authorize::UserDirectory> directory;
   Lattix::Ref<Lattix::Authorize::UserInfo> adminGroup;
};

AccessState& GetAccessState()
{
   static AccessState* state = new AccessState;
   return *state;
}

Lattix::Ref<Lattix::Authorize::UserDirectory> GetUserDirectory()
{
   AccessState& state = GetAccessState();
   std::lock_guard<std::mutex> hold(state.lock);
   return state.directory;
}

template <typename... Arguments>
void Log(int32_t level, const char* format, const Arguments&... arguments)
{
   Logger* logger = Lattix::Service::GetDefaultLoggerAtAnyStage();
   if (LATTIX_LOG_ENABLED(logger, level)) {
      Logger::Log(logger, level, format, arguments...);
   }
}

const Plexo::ManagedMethod* RequireMethod(Plexo::Type* type, const char* name)
{
   const Plexo::ManagedMethod* method = Plexo::NarrowToType<Plexo::ManagedObjectType>(type)->GetMethod(name);
   LATTIX_ASSERT(method != nullptr);
   return method;
}

// The session's log id: the key itself is the client's session cookie.
std::string SessionText(Lattix::Session* session)
{
   return session != nullptr ? Lattix::GetSessionLogId(session->GetKey()) : std::string("<none>");
}

Lattix::Ref<OvoSessionAuthData> AgentAuthDataOf(Lattix::Session* session)
{
   Lattix::Ref<Lattix::SessionAuthData> authData;
   if (session != nullptr) {
      session->GetAuthData(authData);
   }
   return OvoGetAgentAuthData(authData.Get());
}

} // namespace

OvoAccessChecker::OvoAccessChecker(bool enabled)
   : selectRelease_(RequireMethod(Plexo::Infra::GetPandlNsType(), "selectRelease")),
     selectCapabilities_(RequireMethod(Plexo::Infra::GetPandlNsType(), "selectCapabilities")),
     login_(RequireMethod(Ivex::GetOvoServiceType(), "login")),
     directory_(GetUserDirectory()),
     enabled_(enabled)
{
   LATTIX_ASSERT(directory_.Get() != nullptr);
}

OvoAccessChecker::~OvoAccessChecker() = default;

bool OvoAccessChecker::IsOpenMethod(const Plexo::ManagedMethod* method) const
{
   return method == selectRelease_ || method == selectCapabilities_ || method == login_;
}

bool OvoAccessChecker::CheckAccess(Plexo::Activation* request)
{
   if (!enabled_) {
      return true;
   }
   const Plexo::ManagedMethod* method = request->GetMethod();
   if (IsOpenMethod(method)) {
      return true;
   }
   const std::string methodName = method != nullptr ? method->GetName() : std::string("<none>");
   Lattix::Ref<OvoSessionAuthData> authData = AgentAuthDataOf(request->GetSession());
   if (authData.Get() == nullptr) {
      // Any caller without credentials can call as often as it likes.
      static Lattix::Service::LineThrottle throttle;
      Lattix::Service::LogThrottled(throttle, Lattix::Service::GetDefaultLoggerAtAnyStage(),
                                    Lattix::Service::LOG_WARNING,
                                    "No auth data found for privileged operation %1 (session=%2)", methodName,
                                    SessionText(request->GetSession()));
      Lattix::Ref<Ivex::Fault::NotAuthenticated> fault(Ivex::Fault::NotAuthenticated::Create());
      request->GetResponse()->SetFault(fault.Get());
      return false;
   }
   FUZZ_REACHED("OvoAccessChecker::CheckAccess");
   const std::string userName = authData->GetUserName();
   if (directory_->IsSamePrincipal(userName, kManagementServerUser) || authData->IsAdministrator()) {
      return true;
   }
   Log(Lattix::Service::LOG_VERBOSE, "Disallowing method %1 for user %2", methodName, userName);
   Lattix::Ref<Zeb::Fault::NoPermission> fault(Zeb::Fault::NoPermission::Create());
   request->GetResponse()->SetFault(fault.Get());
   return false;
}

bool OvoAccessCheckerInit()
{
   Lattix::Ref<Lattix::Authorize::UserDirectory> directory;
   if (!YoxAuth::CreateUserDirectory(directory) || directory.Get() == nullptr) {
      Log(Lattix::Service::LOG_ERROR, "[OvoAccessChecker] Unable to create user directory");
      return false;
   }
   Lattix::Ref<Lattix::Authorize::UserInfo> adminGroup;
   try {
      YoxAuth::GetAdminGroupInfo(directory.Get(), adminGroup);
   } catch (const Lattix::Authorize::AuthException& error) {
      Log(Lattix::Service::LOG_ERROR, "[OvoAccessChecker] Error getting admin group info: %1", error);
      return false;
   }
   AccessState& state = GetAccessState();
   std::lock_guard<std::mutex> hold(state.lock);
   state.directory = directory;
   state.adminGroup = adminGroup;
   return true;
}

void OvoCreateAccessChecker(bool enabled, Lattix::Ref<OvoAccessChecker>& slot)
{
   slot = new OvoAccessChecker(enabled);
}
