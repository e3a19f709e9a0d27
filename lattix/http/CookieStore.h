#pragma once

#include <string>
#include <unordered_map>

#include "lattix/http/Cookie.h"
#include "lattix/http/Header.h" // CookieList
#include "lattix/main/Object.h"
#include "lattix/main/RWLockableObjectImpl.h"
#include "lattix/main/Ref.h"

namespace Lattix {
namespace Http {

// The cookies a client's servers have set, one per name. No matching by path
// or host, no expiry: every stored cookie goes with every request.
class CookieStore : public virtual Object {
public:
   // Replaces the cookie of the same name; null is ignored.
   virtual void AddCookie(Cookie* cookie) = 0;
   // False, and the reference untouched, when no cookie has that name.
   virtual bool GetCookie(const std::string& name, Ref<Cookie>& cookie) = 0;
   // Appends every stored cookie to the list.
   virtual void GetCookies(CookieList& cookies) = 0;
   // The text of every stored cookie joined by "; ".
   virtual std::string GetCookieHeader() = 0;
};

class CookieStoreImpl : public CookieStore, public System::RWLockableObjectImpl {
public:
   static constexpr int32_t kLockRank = 2000000004;

   CookieStoreImpl();

   void AddCookie(Cookie* cookie) override;
   bool GetCookie(const std::string& name, Ref<Cookie>& cookie) override;
   void GetCookies(CookieList& cookies) override;
   std::string GetCookieHeader() override;

protected:
   ~CookieStoreImpl() override = default;

private:
   // Names compare byte for byte.
   std::unordered_map<std::string, Ref<Cookie>> cookies_;
};

// A view through which a store is read but never changed.
class CookieStoreReadOnlyProxy : public CookieStore, public ObjectImpl {
public:
   explicit CookieStoreReadOnlyProxy(CookieStore* store);

   void AddCookie(Cookie* cookie) override;
   bool GetCookie(const std::string& name, Ref<Cookie>& cookie) override;
   void GetCookies(CookieList& cookies) override;
   std::string GetCookieHeader() override;

protected:
   ~CookieStoreReadOnlyProxy() override = default;

private:
   Ref<CookieStore> store_;
};

// A new store holding the cookies of a Set-Cookie value (none for an empty text).
void CreateCookieStore(const std::string& text, Ref<CookieStore>& store);

} // namespace Http
} // namespace Lattix
