/*
 * Keeps one call's values and caller details behind a single lock. The plain operations take the
 * lock and, for reading values and keys, pass on to the variants for callers that already hold it.
 * Cloning and merging start from a snapshot taken under the source's lock and fill a new context
 * that no other thread can see yet. The trace context stays outside the lock.
 */
#include "plexo/rpc/RequestContextImpl.h"

#include <typeinfo>
#include <utility>

#include "lattix/main/Exception.h"
#include "lattix/main/Panic.h"
#include "lattix/system/LockGuard.h"

namespace Plexo {

namespace {

// True only for a holder-of-key token with a null signing key. A record without a token passes,
// and so does a token of another confirmation kind without a key.
bool LacksItsKey(const AuthnInfo& info)
{
   return info.token && info.token->GetConfirmationKind() == SecurityToken::CONFIRMATION_HOLDER_OF_KEY &&
          info.signingKey.IsNull();
}

} // namespace

RequestContextImpl::RequestContextImpl() : LockableObjectImpl(kLockRank)
{
}

RequestContextImpl::RequestContextImpl(TraceContext&& traceContext)
   : LockableObjectImpl(kLockRank), traceContext_(std::move(traceContext))
{
}

// The trace context is read without the source's lock, as it no longer changes once a context is
// in use; CopyContents locks the source for the rest.
RequestContextImpl::RequestContextImpl(RequestContextImpl& source)
   : LockableObjectImpl(kLockRank), traceContext_(source.traceContext_), contents_(source.CopyContents())
{
}

// Copies the map of references, not the values behind them, so both contexts then point at the
// same Any objects.
RequestContextImpl::Contents RequestContextImpl::CopyContents()
{
   Lattix::System::LockGuard guard(*this);
   return contents_;
}

void RequestContextImpl::GetValue(const std::string& key, Lattix::Ref<Any>& out)
{
   Lattix::System::LockGuard guard(*this);
   GetValueLocked(key, out);
}

void RequestContextImpl::GetValueLocked(const std::string& key, Lattix::Ref<Any>& out)
{
   LATTIX_ASSERT(IsLockedByCurrentThread());
   auto found = contents_.values.find(key);
   if (found == contents_.values.end()) {
      // Drops whatever out held before, so a caller cannot take an old value for a found one.
      out = nullptr;
      return;
   }
   out = found->second;
}

void RequestContextImpl::SetValue(const std::string& key, Any* value)
{
   Lattix::System::LockGuard guard(*this);
   auto found = contents_.values.find(key);
   if (found != contents_.values.end()) {
      // Setting the value the key already holds throws as well. To replace a value, callers set
      // null first and then the new one, which takes the lock twice.
      if (value != nullptr) {
         throw Lattix::AlreadyExistsException();
      }
      contents_.values.erase(found);
      return;
   }
   // Removing an absent key does nothing.
   if (value != nullptr) {
      contents_.values.emplace(key, Lattix::Ref<Any>(value));
   }
}

void RequestContextImpl::GetKeys(std::set<std::string>& keys)
{
   Lattix::System::LockGuard guard(*this);
   GetKeysLocked(keys);
}

void RequestContextImpl::GetKeysLocked(std::set<std::string>& keys)
{
   LATTIX_ASSERT(IsLockedByCurrentThread());
   for (const auto& entry : contents_.values) {
      keys.insert(entry.first);
   }
}

void RequestContextImpl::ClearValues()
{
   Lattix::System::LockGuard guard(*this);
   contents_.values.clear();
}

void RequestContextImpl::SetUserAgent(const std::string& userAgent)
{
   Lattix::System::LockGuard guard(*this);
   contents_.userAgent = userAgent;
}

std::string RequestContextImpl::GetUserAgent()
{
   Lattix::System::LockGuard guard(*this);
   return contents_.userAgent;
}

void RequestContextImpl::SetClientName(const std::string& clientName)
{
   Lattix::System::LockGuard guard(*this);
   contents_.clientName = clientName;
}

std::string RequestContextImpl::GetClientName()
{
   Lattix::System::LockGuard guard(*this);
   return contents_.clientName;
}

void RequestContextImpl::SetAuthnInfo(const AuthnInfo& info)
{
   Lattix::System::LockGuard guard(*this);
   if (LacksItsKey(info)) {
      throw Lattix::InvalidArgumentException(
         "Incomplete AuthnInfo: a Signing Key must be provided with Holder-of-Key tokens");
   }
   contents_.authnInfo = info;
}

AuthnInfo RequestContextImpl::GetAuthnInfo()
{
   Lattix::System::LockGuard guard(*this);
   return contents_.authnInfo;
}

void RequestContextImpl::SetHttpHeaders(HttpHeaders&& headers)
{
   Lattix::System::LockGuard guard(*this);
   contents_.httpHeaders = std::move(headers);
   // A moved-from map may still hold entries; clearing it makes it surely empty.
   headers.clear();
}

HttpHeaders RequestContextImpl::GetHttpHeaders()
{
   Lattix::System::LockGuard guard(*this);
   return contents_.httpHeaders;
}

// Both contexts' locks have one rank, so they are never held together: this
// context's members are copied first and then laid over the unshared copy.
void RequestContextImpl::Merge(RequestContext* base, Lattix::Ref<RequestContext>& out)
{
   LATTIX_ASSERT(base != nullptr);
   // RequestContext is a virtual base, so a static cast down to this class is not possible.
   RequestContextImpl* baseImpl = dynamic_cast<RequestContextImpl*>(base);
   if (baseImpl == nullptr) {
      Lattix::ThrowTypeMismatch(typeid(RequestContextImpl), typeid(*base));
   }
   // The copy has released the base's lock before this context's lock is taken, so merging a
   // context with itself works too.
   Lattix::Ref<RequestContextImpl> merged(new RequestContextImpl(*baseImpl));
   Contents own = CopyContents();
   for (const auto& entry : own.values) {
      // The null comes first because SetValue refuses a key that has a value. Base {a:1, b:2} with
      // own {b:3, c:4} gives {a:1, b:3, c:4}.
      merged->SetValue(entry.first, nullptr);
      merged->SetValue(entry.first, entry.second.Get());
   }
   if (traceContext_) {
      merged->traceContext_ = traceContext_;
   }
   if (!own.userAgent.empty()) {
      merged->SetUserAgent(own.userAgent);
   }
   if (!own.clientName.empty()) {
      merged->SetClientName(own.clientName);
   }
   // The token alone decides: a record with a signing key but no token leaves the base's record in
   // place.
   if (own.authnInfo.token) {
      merged->SetAuthnInfo(own.authnInfo);
   }
   // The headers are replaced as a whole, not name by name: base {X:1} with own {Y:2} gives {Y:2}.
   if (!own.httpHeaders.empty()) {
      merged->SetHttpHeaders(std::move(own.httpHeaders));
   }
   out = merged;
}

Lattix::Ref<RequestContext> RequestContextImpl::Clone()
{
   return Lattix::Ref<RequestContext>(new RequestContextImpl(*this));
}

Lattix::Ref<RequestContext> CreateRequestContext()
{
   return Lattix::Ref<RequestContext>(new RequestContextImpl());
}

Lattix::Ref<RequestContext> CreateRequestContext(TraceContext&& traceContext)
{
   return Lattix::Ref<RequestContext>(new RequestContextImpl(std::move(traceContext)));
}

} // namespace Plexo
