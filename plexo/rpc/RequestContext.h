#pragma once

#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include <opentracing/span.h>

#include "lattix/main/Lockable.h"
#include "lattix/main/Ref.h"
#include "plexo/rpc/AuthnInfo.h"
#include "plexo/typeSystem/Any.h"

namespace Plexo {

// The tracing span context of an incoming request; empty when none.
using TraceContext = std::shared_ptr<const opentracing::SpanContext>;
// Extra HTTP headers of the call's outgoing requests, by name.
using HttpHeaders = std::unordered_map<std::string, std::string>;

// The per-call bag of named values, with the caller's user agent, client name,
// authentication, trace context and extra HTTP headers. Operations ending in
// Locked are for callers that hold the context's lock; the others take it.
class RequestContext : public virtual Lattix::System::LockableObject {
public:
   // No lock: set only while the context is made. Valid while the context lives.
   virtual const TraceContext& GetTraceContext() const = 0;

   // A new reference to the value under key in out, or null when absent.
   virtual void GetValue(const std::string& key, Lattix::Ref<Any>& out) = 0;
   virtual void GetValueLocked(const std::string& key, Lattix::Ref<Any>& out) = 0;
   // A value is never replaced: a present key with a value throws
   // AlreadyExistsException; null removes the key.
   virtual void SetValue(const std::string& key, Any* value) = 0;
   // Adds every key to keys (what keys holds stays).
   virtual void GetKeys(std::set<std::string>& keys) = 0;
   virtual void GetKeysLocked(std::set<std::string>& keys) = 0;
   virtual void ClearValues() = 0;

   virtual void SetUserAgent(const std::string& userAgent) = 0;
   virtual std::string GetUserAgent() = 0;
   // The request's "quandrel_client" cookie.
   virtual void SetClientName(const std::string& clientName) = 0;
   virtual std::string GetClientName() = 0;

   // A holder-of-key token without signing key throws InvalidArgumentException
   // and keeps the old record.
   virtual void SetAuthnInfo(const AuthnInfo& info) = 0;
   virtual AuthnInfo GetAuthnInfo() = 0;
   // Takes no lock.
   virtual const AuthnInfo& GetAuthnInfoLocked() = 0;

   // Takes the headers' contents over; headers is left empty.
   virtual void SetHttpHeaders(HttpHeaders&& headers) = 0;
   virtual HttpHeaders GetHttpHeaders() = 0;

   // out = a copy of base (not null) with this context's values and non-empty
   // members laid over it. A base of another implementation throws
   // TypeMismatchException; out is unchanged on failure.
   virtual void Merge(RequestContext* base, Lattix::Ref<RequestContext>& out) = 0;
   // An independent copy.
   virtual Lattix::Ref<RequestContext> Clone() = 0;
};

// A new context, empty, or holding the trace context (moved in).
Lattix::Ref<RequestContext> CreateRequestContext();
Lattix::Ref<RequestContext> CreateRequestContext(TraceContext&& traceContext);

// The calling thread's current context; null when none is bound.
Lattix::Ref<RequestContext> GetRequestContext();
// Binds context (null unbinds) to the calling thread; the thread holds a reference.
void SetRequestContext(RequestContext* context);

} // namespace Plexo
