/*
 * Keeps cookies by name behind a reader-writer lock, offers a proxy that passes reads on but drops
 * additions, and builds a store from Set-Cookie text. Lookups hand out the stored objects
 * themselves rather than copies, so a change made through one reference is seen through the
 * others.
 */
#include "lattix/http/CookieStore.h"

#include "lattix/main/Panic.h"
#include "lattix/system/RWLockGuard.h"

namespace Lattix {
namespace Http {

CookieStoreImpl::CookieStoreImpl() : RWLockableObjectImpl(kLockRank, FAIR_LOCK) {}

void CookieStoreImpl::AddCookie(Cookie* cookie)
{
   if (cookie == nullptr) {
      return;
   }
   // The key is the name at this moment; renaming the cookie later does not move its entry.
   std::string name = cookie->GetName();
   // Declared before the guard because locals are destroyed in reverse order, which unlocks first.
   Ref<Cookie> held(cookie);
   System::WriteLockGuard guard(this);
   // The replaced cookie is released after the lock, when "held" goes.
   cookies_[name].Swap(held);
}

bool CookieStoreImpl::GetCookie(const std::string& name, Ref<Cookie>& cookie)
{
   System::ReadLockGuard guard(this);
   auto found = cookies_.find(name);
   if (found == cookies_.end()) {
      return false;
   }
   cookie = found->second;
   return true;
}

void CookieStoreImpl::GetCookies(CookieList& cookies)
{
   System::ReadLockGuard guard(this);
   // Cookies already in the caller's list stay, and the stored ones are appended.
   cookies.reserve(cookies.size() + cookies_.size());
   for (const auto& entry : cookies_) {
      cookies.push_back(entry.second);
   }
}

std::string CookieStoreImpl::GetCookieHeader()
{
   System::ReadLockGuard guard(this);
   std::string text;
   bool first = true;
   for (const auto& entry : cookies_) {
      if (!first) {
         text += "; ";
      }
      first = false;
      text += entry.second->ToString();
   }
   return text;
}

CookieStoreReadOnlyProxy::CookieStoreReadOnlyProxy(CookieStore* store) : store_(store)
{
   LATTIX_ASSERT(store != nullptr);
}

// The cookie is ignored without an error, so a caller cannot tell from the call that nothing was
// stored.
void CookieStoreReadOnlyProxy::AddCookie(Cookie*) {}

bool CookieStoreReadOnlyProxy::GetCookie(const std::string& name, Ref<Cookie>& cookie)
{
   return store_->GetCookie(name, cookie);
}

void CookieStoreReadOnlyProxy::GetCookies(CookieList& cookies)
{
   store_->GetCookies(cookies);
}

std::string CookieStoreReadOnlyProxy::GetCookieHeader()
{
   return store_->GetCookieHeader();
}

void CreateCookieStore(const std::string& text, Ref<CookieStore>& store)
{
   Ref<CookieStoreImpl> created(new CookieStoreImpl());
   if (!text.empty()) {
      // Cookies arrive last first and a later addition replaces an earlier one, so for "a=1; a=2"
      // the store ends with a=1. AddCookie skips the null given for a malformed cookie, and the
      // others are still stored.
      ParseSetCookieHeader(text.data(), static_cast<int32_t>(text.size()),
                           [&created](Cookie* cookie) { created->AddCookie(cookie); });
   }
   store = created;
}

} // namespace Http
} // namespace Lattix
