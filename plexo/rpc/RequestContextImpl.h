/*
 * Holds a request context as two members: the trace context, read without the lock, and one block
 * with everything the lock guards. Grouping the guarded members lets a single copy under the lock
 * take them all from the same moment, and cloning and merging both build on that copy.
 */
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "lattix/main/LockableObjectImpl.h"
#include "plexo/rpc/RequestContext.h"

namespace Plexo {

class RequestContextImpl : public virtual RequestContext, public Lattix::System::LockableObjectImpl {
public:
   static constexpr int32_t kLockRank = 1000000101;

   RequestContextImpl();
   explicit RequestContextImpl(TraceContext&& traceContext);

   const TraceContext& GetTraceContext() const override { return traceContext_; }
   void GetValue(const std::string& key, Lattix::Ref<Any>& out) override;
   void GetValueLocked(const std::string& key, Lattix::Ref<Any>& out) override;
   void SetValue(const std::string& key, Any* value) override;
   void GetKeys(std::set<std::string>& keys) override;
   void GetKeysLocked(std::set<std::string>& keys) override;
   void ClearValues() override;
   void SetUserAgent(const std::string& userAgent) override;
   std::string GetUserAgent() override;
   void SetClientName(const std::string& clientName) override;
   std::string GetClientName() override;
   void SetAuthnInfo(const AuthnInfo& info) override;
   AuthnInfo GetAuthnInfo() override;
   // The reference points into the guarded members, so the caller must keep the lock for as long
   // as it uses it.
   const AuthnInfo& GetAuthnInfoLocked() override { return contents_.authnInfo; }
   void SetHttpHeaders(HttpHeaders&& headers) override;
   HttpHeaders GetHttpHeaders() override;
   void Merge(RequestContext* base, Lattix::Ref<RequestContext>& out) override;
   Lattix::Ref<RequestContext> Clone() override;

protected:
   ~RequestContextImpl() override = default;

private:
   // The members guarded by the lock.
   struct Contents {
      // A present key has a non-null value, since SetValue stores no null.
      std::map<std::string, Lattix::Ref<Any>> values;
      std::string userAgent;
      std::string clientName;
      AuthnInfo authnInfo;
      HttpHeaders httpHeaders = HttpHeaders(1);
   };

   // A lock of its own; the trace context shared, the rest copied under the
   // source's lock.
   explicit RequestContextImpl(RequestContextImpl& source);

   Contents CopyContents();

   // Not in Contents because it is read without the lock. Merge still writes it, but on a new
   // context that is not yet shared.
   TraceContext traceContext_;
   Contents contents_;
};

} // namespace Plexo
