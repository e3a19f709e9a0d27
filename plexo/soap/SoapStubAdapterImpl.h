#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include <opentracing/span.h>

#include "lattix/asio/ScheduledItem.h"
#include "lattix/asio/ThreadPoolFairPoll.h"
#include "lattix/http/ClientResponse.h"
#include "lattix/http/ConnectionPool.h"
#include "lattix/http/UserAgent.h"
#include "lattix/main/Exception.h"
#include "lattix/main/LockableObjectImpl.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Ref.h"
#include "lattix/main/TransparentSpan.h"
#include "lattix/main/WeakLink.h"
#include "plexo/rpc/client/ServiceUserAgent.h"
#include "plexo/soap/RequestSigner.h"
#include "plexo/soap/SoapStubAdapter.h"
#include "plexo/typeSystem/MoRef.h"

namespace Plexo {
namespace Soap {

// The calls an adapter has in flight, its ping and its two timers; moved out
// whole by a connection reset and terminated outside the adapter's lock.
class PendingCallState {
public:
   struct PendingCall {
      Lattix::Ref<Lattix::Http::PendingRequestItem> item;
      const ManagedMethod* method = nullptr;
      Lattix::Ref<MoRef> reference;
   };

   explicit PendingCallState(Lattix::Service::Logger* logger = nullptr) : logger(logger) {}
   PendingCallState(PendingCallState&&) = default;
   PendingCallState& operator=(PendingCallState&&) = default;

   // Ends every pending call and the ping with reason (null: cancelled) and
   // cancels both timers.
   void TerminateAll(const Lattix::Exception* reason);

   std::unordered_map<Lattix::Http::PendingRequestItem*, PendingCall> pendingCalls;
   Lattix::Ref<Lattix::Http::PendingRequestItem> pingRequest;
   Lattix::Ref<Lattix::System::ScheduledItem> pingTimeoutTimer;
   Lattix::Ref<Lattix::System::ScheduledItem> pingIntervalTimer;
   Lattix::Ref<Lattix::Service::Logger> logger;
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winaccessible-base"

// Stands in for a ping whose start failed: cancel and terminate run the
// functions given.
class TerminatableItem : public Lattix::System::CancellableItem, public virtual Lattix::Http::PendingRequestItem {
public:
   TerminatableItem(const std::function<bool()>& cancel, const std::function<bool(Lattix::Exception*)>& terminate)
      : CancellableItem(cancel), terminate_(terminate)
   {
   }

   bool Cancel() override { return CancellableItem::Cancel(); }
   bool Cancel(Lattix::Exception* reason) override { return Terminate(reason); }
   bool Terminate(Lattix::Exception* reason) { return terminate_(reason); }
   void GetAttachedObject(Lattix::Ref<Lattix::Object>& out) override { CancellableItem::GetAttachedObject(out); }
   void SetAttachedObject(Lattix::Object* object) override { CancellableItem::SetAttachedObject(object); }

protected:
   ~TerminatableItem() override = default;

private:
   std::function<bool(Lattix::Exception*)> terminate_;
};

#pragma GCC diagnostic pop

class SoapStubAdapterImpl;

// One asynchronous call: sent, then completed once through its callback.
class SoapScheduledItemImpl : public Lattix::System::ScheduledItemMixin, public Lattix::System::LockableObjectImpl {
public:
   static constexpr int32_t kLockRank = 1000000101;

   // What an HTTP completion hands to the thread pool.
   class RequestCompleteParams : public Lattix::ObjectImpl {
   public:
      Lattix::Ref<SoapScheduledItemImpl> item;
      std::unique_ptr<Lattix::Exception> exception;
      Lattix::Ref<Lattix::Http::ClientResponse> response;
      Lattix::Ref<Lattix::Http::PendingRequestItem> pendingItem;
      // When the head came, on the monotonic clock.
      int64_t headUs = 0;

   protected:
      ~RequestCompleteParams() override = default;
   };

   SoapScheduledItemImpl(MoRef* reference, const ManagedMethod* method, const StubCompletion& completion,
                         Lattix::Http::UserAgent* userAgent, Version* version, SoapResultHook* resultHook,
                         Lattix::WeakLink* adapter, std::unique_ptr<Kwl::TransparentSpan> span,
                         Lattix::Service::Logger* logger, const std::string& serverGuid, bool asTask,
                         int64_t blockingTimeout = -1);

   // Builds and starts the request; a failure reaches the completion on the
   // thread pool. Called with the adapter's lock held.
   void Send(const std::string& path, const MethodArguments& arguments, RequestContext* requestContext);
   // Terminates the pending request; false when nothing was pending.
   bool Cancel() override;

   void OnRequestComplete(Lattix::Exception* exception, Lattix::Http::ClientResponse* response,
                          Lattix::Http::PendingRequestItem* pendingItem);
   void CompleteRequest(RequestCompleteParams* params);

protected:
   ~SoapScheduledItemImpl() override;

private:
   const Lattix::Ref<MoRef> reference_;
   const ManagedMethod* const method_;
   StubCompletion completion_;
   const Lattix::Ref<Lattix::Http::UserAgent> userAgent_;
   const Lattix::Ref<Version> version_;
   Lattix::Ref<Lattix::Http::PendingRequestItem> pendingItem_;
   const Lattix::Ref<SoapResultHook> resultHook_;
   const Lattix::Ref<Lattix::WeakLink> adapter_;
   std::unique_ptr<Kwl::TransparentSpan> span_;
   const Lattix::Ref<Lattix::Service::Logger> logger_;
   const std::string serverGuid_;
   const bool asTask_;
   // The body by blockingTimeout_ after the head; -1: no deadline. The head
   // may take as long as the call needs (a wait for updates may take any
   // time): while it is due, the call is pending and the pings watch the
   // service for it.
   const int64_t blockingTimeout_;
};

class SoapStubAdapterImpl : public SoapStubAdapter,
                            public Lattix::WeakLinkableImpl<Lattix::System::LockableObjectImpl> {
public:
   static constexpr int32_t kLockRank = 1000000100;

   enum : int32_t {
      PING_NO_INSTANCE_ID = 0,
      PING_INSTANCE_ID_KNOWN = 1,
      PING_DISABLED = 2,
   };

   // What a test may look at of the upkeep, read under the lock.
   struct UpkeepState {
      size_t pendingCalls = 0;
      bool pingInFlight = false;
      bool intervalTimer = false;
      bool pingUserAgent = false;
      int32_t pingState = 0;
      std::string instanceId;
      bool idle = false;
      int64_t blockingTimeout = 0;
      int64_t pingInterval = 0;
      int64_t pingTimeout = 0;
   };

   SoapStubAdapterImpl(int64_t pingInterval, int64_t pingTimeout, SoapResultHook* resultHook,
                       int64_t blockingTimeout, Lattix::Http::UserAgent* userAgent, Lattix::Service::Logger* logger);

   std::string ToString() const override { return description_; }

   void Invoke(MoRef* moRef, ManagedMethod* method, const MethodArguments& arguments, RequestContext* context,
               Lattix::Ref<Any>& result) override;
   void InvokeAsTask(MoRef* moRef, ManagedMethod* method, const MethodArguments& arguments,
                     RequestContext* context, Lattix::Ref<Any>& result) override;
   void InvokeAsync(MoRef* moRef, ManagedMethod* method, const MethodArguments& arguments, RequestContext* context,
                    const StubCompletion& completion, Lattix::Ref<Lattix::System::ScheduledItem>& item) override;
   void InvokeAsyncAsTask(MoRef* moRef, ManagedMethod* method, const MethodArguments& arguments,
                          RequestContext* context, const StubCompletion& completion,
                          Lattix::Ref<Lattix::System::ScheduledItem>& item) override;
   void Reset(const Lattix::Exception* reason) override;
   void Reset() override;
   void GetBindingInfo(const std::type_info& kind, Lattix::Ref<Lattix::System::BindingInfo>& local,
                       Lattix::Ref<Lattix::System::BindingInfo>& remote) override;
   std::string GetServerGuid() override { return StubAdapterWithServerGuid::GetServerGuid(); }
   void SetUserAgent(Lattix::Http::UserAgent* userAgent) override;
   Version* GetVersion() override { return version_.Get(); }

   virtual void InvokeInternal(MoRef* moRef, ManagedMethod* method, const MethodArguments& arguments,
                               RequestContext* context, bool asTask, Lattix::Ref<Any>& result);
   virtual void InvokeAsyncInternal(MoRef* moRef, ManagedMethod* method, const MethodArguments& arguments,
                                    RequestContext* context, const StubCompletion& completion, bool asTask,
                                    Lattix::Ref<Lattix::System::ScheduledItem>& item);

   // Takes over version; InvalidArgumentException when it is null.
   void TakeVersion(Lattix::Ref<Version>&& version);
   Lattix::Service::Logger* GetLogger() const { return logger_.Get(); }
   UpkeepState GetUpkeepStateForTests();

   // Lock held.
   void OnRequestStarted(Lattix::Http::PendingRequestItem* pendingItem, const ManagedMethod* method,
                         MoRef* reference);
   void OnRequestCompleted(Lattix::Exception* exception, Lattix::Http::ClientResponse* response,
                           Lattix::Http::PendingRequestItem* pendingItem);

protected:
   ~SoapStubAdapterImpl() override;

private:
   // Lock held.
   void StartServiceStateRequest();
   void SchedulePingTimer();
   void ResetConnections(PendingCallState& out);
   void CheckInvariants();

   void OnPingTimer(Lattix::System::ScheduledItem* timer);
   void OnServiceStateResponse(Lattix::Exception* exception, Lattix::Http::ClientResponse* response,
                               Lattix::Http::PendingRequestItem* pendingItem);
   void OnServiceStateTimeout(Lattix::System::ScheduledItem* timer);
   void OnServiceStateFailure(const Lattix::Exception& exception, Lattix::Http::PendingRequestItem* pendingItem);
   void OnServiceStateBadResponse(int32_t status, Lattix::Http::PendingRequestItem* pendingItem);
   void ApplyInstanceId(const std::string& instanceId, Lattix::Http::PendingRequestItem* pendingItem);
   // Lock held: the ping is over (answered or failed) and its timer dropped.
   void EndPing();
   std::string PingAgentText() const;
   // The POST path of the user agent (lock held, user agent set).
   std::string EndpointPath() const;

   const int64_t pingInterval_;
   const int64_t pingTimeout_;
   const Lattix::Ref<SoapResultHook> resultHook_;
   const int64_t blockingTimeout_;
   const std::string description_;
   const Lattix::Ref<RequestSigner> requestSigner_;
   Lattix::Ref<Lattix::Service::Logger> logger_;
   Lattix::Ref<Version> version_;
   Lattix::Ref<Lattix::Http::UserAgent> userAgent_;
   PendingCallState pendingCallState_;
   std::string serviceInstanceId_;
   Lattix::Ref<Lattix::Http::UserAgent> pingUserAgent_;
   int32_t pingState_;
   bool idle_;
   bool activity_;
};

} // namespace Soap
} // namespace Plexo
