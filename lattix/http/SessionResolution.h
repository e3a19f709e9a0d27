#pragma once

#include <cstdint>
#include <string>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/main/Session.h"
#include "lattix/system/NativeMutex.h"

namespace Lattix {

// A bearer token the client presented when its session was created.
class TokenSessionObject : public SessionObject, public ObjectImpl {
public:
   static constexpr const char* OBJECT_KEY = "token";

   explicit TokenSessionObject(const std::string& token);

   void CollectStats(PerfCounter::LwStatsBuilder& builder) override;
   void OnSessionClosed() override;
   void OnAuthChanged(bool authenticated, const std::string& userName) override;

   std::string GetToken();

protected:
   ~TokenSessionObject() override = default;

private:
   System::NativeMutex mutex_;
   std::string token_;
};

namespace Http {

class Request;
class Response;

// The CSRF token a request carries: the header of that name, else the query
// parameter of that name, else empty. Used only while the request lives.
class ExtractCsrfToken {
public:
   ExtractCsrfToken(Request* request, const std::string& tokenName);

   std::string operator()() const;

private:
   Request* request_;
   std::string tokenName_;
};

// Results of ResolveSession.
enum : int32_t {
   SESSION_NOT_CREATED = -1,
   SESSION_FOUND = 0,
   SESSION_CREATED = 1,
   SESSION_REPLACED = 2,
};

// Binds the request's logical session to the response: the one its session
// cookie names when the request repeats its CSRF token (0), else a new one
// (1 without the cookie, 2 with one that names no usable session), or none
// at the open-session limit (-1).
int32_t ResolveSession(Request* request, const std::string& cookieName, Response* response,
                       Ref<Session>& session);
// Binds the session the request's cookie names, when the request repeats its
// CSRF token, to the response; false, and nothing made, for any other.
bool BindExistingSession(Request* request, const std::string& cookieName, Response* response,
                         Ref<Session>& session);
// True when ResolveSession would find the session the request's cookie names
// rather than create one.
bool NamesExistingSession(Request* request, const std::string& cookieName);

} // namespace Http
} // namespace Lattix
