#include "lattix/http/SessionResolution.h"

#include <map>
#include <vector>

#include "lattix/http/Cookie.h"
#include "lattix/http/Http.h"
#include "lattix/http/HttpSession.h"
#include "lattix/http/Request.h"
#include "lattix/http/Response.h"
#include "lattix/main/Exception.h"
#include "lattix/main/LineThrottle.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "lattix/main/SessionImpl.h"
#include "lattix/main/StringUtils.h"
#include "lattix/system/BindingInfo.h"

namespace Lattix {

TokenSessionObject::TokenSessionObject(const std::string& token) : token_(token) {}

void TokenSessionObject::CollectStats(PerfCounter::LwStatsBuilder& builder)
{
   (void)builder;
}

void TokenSessionObject::OnSessionClosed()
{
   System::NativeMutex::ScopedLock guard(mutex_);
   token_ = "<session-closed>";
}

void TokenSessionObject::OnAuthChanged(bool authenticated, const std::string& userName)
{
   (void)authenticated;
   (void)userName;
}

std::string TokenSessionObject::GetToken()
{
   System::NativeMutex::ScopedLock guard(mutex_);
   return token_;
}

namespace Http {

namespace {

const char* const CLIENT_COOKIE_NAME = "quandrel_client";
const char* const AUTHORIZATION_BLANKS = " \r\n\t\f";

void LogTrivia(const char* format, const std::string& value)
{
   Service::Logger* logger = HttpLogger();
   if (LATTIX_LOG_ENABLED(logger, Service::LOG_TRIVIA)) {
      Service::Logger::Log(logger, Service::LOG_TRIVIA, format, value);
   }
}

void LogAuthorizationWarning(const char* format, const std::string& word,
                             const std::string& clientAddress)
{
   // Any caller can send as many as it likes; each text is its own reason.
   Service::LogThrottled(Service::GetLineThrottle(format), HttpLogger(), Service::LOG_WARNING, format, word,
                         clientAddress);
}

void RecordBindings(Request* request, SessionMixin* session)
{
   Ref<System::BindingInfo> local;
   Ref<System::BindingInfo> remote;
   request->GetBindingInfo(typeid(System::TCPBindingInfo), local, remote);
   if (local.IsNull() || remote.IsNull()) {
      request->GetBindingInfo(typeid(System::NamedPipeBindingInfo), local, remote);
   }
   session->AddBindingInfo(local.Get(), remote.Get());
   request->GetBindingInfo(typeid(System::SSLBindingInfo), local, remote);
   if (!local.IsNull() && !remote.IsNull()) {
      session->AddBindingInfo(local.Get(), remote.Get());
   }
}

void RecordBearerToken(Request* request, Session* session, const std::string& clientAddress)
{
   std::string authorization;
   if (!request->GetHeader("Authorization", authorization)) {
      return;
   }
   std::vector<std::string> words;
   Split(authorization, AUTHORIZATION_BLANKS, words);
   if (words.size() != 2) {
      // A lone word is the whole field, likely the credential itself: not logged.
      std::string shown = words.empty() ? std::string() : words.size() == 1 ? "(hidden)" : words[0];
      LogAuthorizationWarning("Unrecognized Authorization header; %1, from: %2", shown,
                              clientAddress);
      return;
   }
   if (CompareNoCase(words[0], "Bearer") != 0) {
      LogAuthorizationWarning("Unknown token type in Authorization header; %1, from: %2", words[0],
                              clientAddress);
      return;
   }
   Ref<TokenSessionObject> token(new TokenSessionObject(words[1]));
   session->SetSessionObject(TokenSessionObject::OBJECT_KEY, token.Get());
}

// What the request tells about its client, on a session just created for it.
void RecordClient(Request* request, Session* session)
{
   SessionMixin* mixin = dynamic_cast<SessionMixin*>(session);
   if (mixin == nullptr) {
      Session& found = *session;
      ThrowTypeMismatch(typeid(SessionMixin), typeid(found));
   }
   RecordBindings(request, mixin);

   std::string userAgent;
   request->GetHeader("User-Agent", userAgent);
   session->SetUserAgent(userAgent);
   LogTrivia("Session's UserAgent : %1", userAgent);

   Ref<Cookie> clientCookie;
   if (request->GetCookie(CLIENT_COOKIE_NAME, clientCookie) && !clientCookie.IsNull()) {
      std::string clientInfo = clientCookie->GetValue();
      session->SetClientInfo(clientInfo);
      LogTrivia("Session's quandrel_client : %1", clientInfo);
   }

   std::string clientAddress = GetClientAddress(request);
   session->SetUserBinding(clientAddress);
   LogTrivia("Session's UserBinding : %1", clientAddress);

   RecordBearerToken(request, session, clientAddress);
}

// The session the request's cookie names, when the request repeats its token.
bool FindExistingSession(Request* request, const std::string& id, const std::string& tokenName,
                         Ref<Session>& session)
{
   Ref<HttpSession> httpSession;
   if (!GetHttpSessionMap().LookupHttpSession(id, ExtractCsrfToken(request, tokenName),
                                              httpSession)) {
      return false;
   }
   return httpSession->GetSession(session);
}

// Binds the session the cookie's id names, when the request repeats its token.
bool BindFoundSession(Request* request, const std::string& id, const std::string& tokenName, Response* response,
                      Ref<Session>& session)
{
   Ref<Session> found;
   if (!FindExistingSession(request, id, tokenName, found)) {
      return false;
   }
   HttpSessionObj::AttachResponse(found.Get(), response);
   response->SetSession(found);
   session = found;
   return true;
}

} // namespace

bool NamesExistingSession(Request* request, const std::string& cookieName)
{
   Ref<Cookie> sessionCookie;
   if (!request->GetCookie(cookieName, sessionCookie) || sessionCookie.IsNull()) {
      return false;
   }
   HttpSessionSettings settings;
   GetHttpSessionMap().GetHttpSessionSettings(settings);
   Ref<Session> found;
   return FindExistingSession(request, sessionCookie->GetValue(), settings.csrfTokenHeaderName, found);
}

ExtractCsrfToken::ExtractCsrfToken(Request* request, const std::string& tokenName)
   : request_(request), tokenName_(tokenName)
{
}

std::string ExtractCsrfToken::operator()() const
{
   std::string token;
   if (request_->GetHeader(tokenName_, token)) {
      return token;
   }
   std::string uri = request_->GetUri();
   size_t question = uri.find('?');
   if (question == std::string::npos) {
      return std::string();
   }
   std::map<std::string, std::string> parameters;
   ParseFormParameters(uri.substr(question + 1), parameters);
   auto found = parameters.find(tokenName_);
   return found != parameters.end() ? found->second : std::string();
}

bool BindExistingSession(Request* request, const std::string& cookieName, Response* response,
                         Ref<Session>& session)
{
   Ref<Cookie> sessionCookie;
   if (!request->GetCookie(cookieName, sessionCookie) || sessionCookie.IsNull()) {
      return false;
   }
   HttpSessionSettings settings;
   GetHttpSessionMap().GetHttpSessionSettings(settings);
   return BindFoundSession(request, sessionCookie->GetValue(), settings.csrfTokenHeaderName, response, session);
}

int32_t ResolveSession(Request* request, const std::string& cookieName, Response* response,
                       Ref<Session>& session)
{
   LATTIX_ASSERT(request != nullptr);
   LATTIX_ASSERT(response != nullptr);
   Service::Logger* logger = HttpLogger();
   if (LATTIX_LOG_ENABLED(logger, Service::LOG_TRIVIA)) {
      Service::Logger::Log(logger, Service::LOG_TRIVIA, "ResolveSession called");
   }
   HttpSessionMap& map = GetHttpSessionMap();
   HttpSessionSettings settings;
   map.GetHttpSessionSettings(settings);
   const std::string& tokenName = settings.csrfTokenHeaderName;

   int32_t result = SESSION_CREATED;
   Ref<Cookie> sessionCookie;
   if (request->GetCookie(cookieName, sessionCookie) && !sessionCookie.IsNull()) {
      if (BindFoundSession(request, sessionCookie->GetValue(), tokenName, response, session)) {
         return SESSION_FOUND;
      }
      result = SESSION_REPLACED;
   }

   // Only the header names the new session's token, never the query.
   std::string csrfToken;
   request->GetHeader(tokenName, csrfToken);
   if (!map.CreateSession(GenerateUuid(), cookieName, csrfToken, response, session)) {
      session = nullptr;
      response->SetSession(nullptr);
      return SESSION_NOT_CREATED;
   }
   response->SetSession(session);
   RecordClient(request, session.Get());
   return result;
}

} // namespace Http
} // namespace Lattix
