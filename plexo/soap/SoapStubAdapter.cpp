/*
 * Sends method calls on managed objects as SOAP requests through an HTTP user agent, either
 * blocking the caller or handing the outcome to a completion. A blocking call sends under the
 * adapter's lock, then waits for the response and reads it on the calling thread without that
 * lock. An asynchronous call packs its data into a scheduled item, which is sent while the
 * adapter's lock is held and whose response is read on a pool thread. Where both locks are needed,
 * the adapter's is taken before the item's. The creation functions settle the time-outs and hand
 * over the version before an adapter can take its first call.
 */
#include "plexo/soap/SoapStubAdapter.h"

#include <atomic>
#include <cstdint>
#include <typeinfo>

#include <opentracing/tracer.h>

#include "lattix/asio/ThreadPool.h"
#include "lattix/main/App.h"
#include "lattix/main/Config.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"
#include "lattix/main/Tracing.h"
#include "lattix/posix/Time.h"
#include "lattix/system/LockGuard.h"
#include "lattix/system/SystemFactory.h"
#include "plexo/soap/SoapCall.h"
#include "plexo/soap/SoapStubAdapterImpl.h"
#include "plexo/typeSystem/AppAccess.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "plexo/typeSystem/versions/Version.h"

namespace Plexo {
namespace Soap {

namespace {

using Lattix::Ref;
using Lattix::Service::Logger;
using Lattix::System::LockGuard;

// Time-outs and intervals travel through this code in microseconds; only configuration values and
// built-in defaults are in seconds.
const int64_t MICROS_PER_SECOND = 1000000;
// The argument is the counter's value before it is raised, so the first adapter logs as
// plexo.soapStub[0] and the second as plexo.soapStub[1].
const char LOGGER_NAME_FORMAT[] = "plexo.soapStub[%1]";

// Atomic because adapters may be created on several threads at once, with no common lock around
// the count.
std::atomic<uint32_t> g_adapterCount{0};

[[noreturn]] void ThrowInvalidState(opentracing::Span* span)
{
   Lattix::InvalidStateException error;
   RecordCallError(span, error);
   throw error;
}

// The client span of one call; none without the stub-call tracer.
std::unique_ptr<Kwl::TransparentSpan> StartCallSpan(MoRef* reference, const ManagedMethod* method,
                                                    const std::string& description)
{
   opentracing::Tracer* tracer = Kwl::GetGlobalTracer3();
   if (tracer == nullptr) {
      return nullptr;
   }
   Kwl::TransparentSpan* parent = Kwl::GetCurrentSpan();
   // Without a current span the reference wraps a null context. The count of 0 passed to StartSpan
   // then keeps it from being used, and the call starts a span with no parent.
   opentracing::SpanReference parentReference = opentracing::ChildOf(parent != nullptr ? &parent->context() : nullptr);
   std::unique_ptr<Kwl::TransparentSpan> span =
      Kwl::StartSpan(*tracer, method->GetFullName() + ".rpc", &parentReference, parent != nullptr ? 1 : 0);
   if (span == nullptr) {
      return span;
   }
   if (reference != nullptr) {
      Kwl::TagSpanEntity(span.get(), reference->GetId());
   }
   Kwl::TagSpan(span.get(), "http.method", std::string("POST"));
   Kwl::TagSpan(span.get(), "peer.address", description);
   Kwl::TagSpan(span.get(), "span.kind", std::string("client"));
   return span;
}

// Makes span the thread's current span for a scope; nothing without a span.
class CurrentSpanScope {
public:
   // The span must outlive this scope, which keeps only what was current before. In InvokeInternal
   // the span is therefore declared first, so the thread's earlier span is back in place before
   // the call's span is destroyed.
   explicit CurrentSpanScope(Kwl::TransparentSpan* span) : active_(span != nullptr)
   {
      if (active_) {
         Kwl::SwapCurrentSpan(previous_, span);
      }
   }
   ~CurrentSpanScope()
   {
      if (active_) {
         Kwl::SetCurrentSpan(previous_);
      }
   }
   CurrentSpanScope(const CurrentSpanScope&) = delete;
   CurrentSpanScope& operator=(const CurrentSpanScope&) = delete;

private:
   bool active_;
   Kwl::TransparentSpan* previous_ = nullptr;
};

// The process-wide pool comes first; the application's own pool serves only when there is none.
Lattix::System::ThreadPool* Pool()
{
   Lattix::System::ThreadPool* pool = Lattix::System::GetThreadPool();
   return pool != nullptr ? pool : Lattix::Service::GetApp()->GetThreadPool();
}

// Settles one time-out in microseconds: the caller's override first, then the configuration key,
// then the default. An override is already in microseconds and is returned as it is, while key and
// default are in seconds: a default of 1800 becomes 1800000000. A bad override throws, but a bad
// configured value is only logged and replaced by the default.
int64_t GetTimeoutSetting(const char* name, std::optional<int64_t> override, int64_t defaultSeconds,
                          const char* key, Logger* logger)
{
   if (override.has_value()) {
      // -1 is let through because it is the "off" value: it disables pings as an interval, and
      // sets no response deadline as the blocking time-out.
      if (*override < -1) {
         throw Lattix::InvalidArgumentException(std::string("negative SoapStubAdapter ") + name);
      }
      return *override;
   }
   int64_t value = 0;
   AppAccess* access = GetAppAccess();
   Ref<Lattix::Service::Config> config;
   // Configuration is read only once the application is initialised; before that, config stays
   // null and the default applies.
   if (access != nullptr && access->IsAppInitialized()) {
      access->GetConfig(config);
   }
   Ref<Lattix::Service::Config::View> root;
   if (config.IsNull() || !config->GetRootView(root) || !root->Get(key, value)) {
      return defaultSeconds * MICROS_PER_SECOND;
   }
   // Seconds whose microseconds would not fit are refused like a negative value.
   if (value > 0 && value <= INT64_MAX / MICROS_PER_SECOND) {
      return value * MICROS_PER_SECOND;
   }
   // 0 and -1 keep their meaning in either unit, so they are returned unscaled. What is left, such
   // as -5 or 9223372036855 seconds, is out of range.
   if (value == 0 || value == -1) {
      return value;
   }
   if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_ERROR)) {
      Logger::Log(logger, Lattix::Service::LOG_ERROR, "%1 out of range: %2, ignoring and using default:%3", key,
                  value, defaultSeconds);
   }
   return defaultSeconds * MICROS_PER_SECOND;
}

} // namespace

// --- SoapScheduledItemImpl ---

SoapScheduledItemImpl::SoapScheduledItemImpl(MoRef* reference, const ManagedMethod* method,
                                             const StubCompletion& completion, Lattix::Http::UserAgent* userAgent,
                                             Version* version, SoapResultHook* resultHook, Lattix::WeakLink* adapter,
                                             std::unique_ptr<Kwl::TransparentSpan> span, Logger* logger,
                                             const std::string& serverGuid, bool asTask, int64_t blockingTimeout)
   : LockableObjectImpl(kLockRank),
     reference_(reference),
     method_(method),
     completion_(completion),
     userAgent_(userAgent),
     version_(version),
     resultHook_(resultHook),
     adapter_(adapter),
     span_(std::move(span)),
     logger_(logger),
     serverGuid_(serverGuid),
     asTask_(asTask),
     blockingTimeout_(blockingTimeout)
{
}

SoapScheduledItemImpl::~SoapScheduledItemImpl() = default;

// Builds and sends the request. A Lattix exception on the way does not reach the caller but goes
// to the completion, like a failure reported by the HTTP client.
void SoapScheduledItemImpl::Send(const std::string& path, const MethodArguments& arguments,
                                 RequestContext* requestContext)
{
   try {
      Ref<RequestSigner> signer(new RequestSigner());
      Ref<Lattix::Http::ClientRequest> request =
         CreateSoapRequest(path, reference_.Get(), method_, version_.Get(), arguments, requestContext, asTask_,
                           signer.Get(), userAgent_->ToString(), span_.get(), logger_.Get());
      Ref<Lattix::Http::PendingRequestItem> pending;
      {
         // Held until pendingItem_ is filled in. A response that arrives at once is handed to
         // CompleteRequest, which needs this lock, so it cannot compare or clear pendingItem_
         // before it has been set.
         LockGuard guard(*this);
         // The callback's own reference keeps the item alive until the HTTP client is done with
         // it, even if the caller drops the item it was given.
         Ref<SoapScheduledItemImpl> self(this);
         userAgent_->AsyncSendRequest(
            request.Get(),
            [self](Lattix::Exception* exception, Lattix::Http::ClientResponse* response,
                   Lattix::Http::PendingRequestItem* pendingItem) {
               self->OnRequestComplete(exception, response, pendingItem);
            },
            pendingItem_);
         pending = pendingItem_;
      }
      Ref<SoapStubAdapterImpl> adapter;
      // The caller holds the adapter's lock, so the adapter is there.
      LATTIX_ASSERT(adapter_->GetStrongRef(adapter));
      adapter->OnRequestStarted(pending.Get(), method_, reference_.Get());
   } catch (const Lattix::Exception& error) {
      Ref<SoapScheduledItemImpl> self(this);
      // Goes through the pool because the caller still holds the adapter's lock; the completion
      // must not run on this stack. Null response and pending item mark a request that failed on
      // its way out.
      Pool()->ScheduleIOCompletion(error.Clone(), 0, [self](Lattix::Exception* failure, int32_t) {
         self->OnRequestComplete(failure, nullptr, nullptr);
      });
   }
}

// Gathers the outcome in a counted object that the posted task shares. The exception is cloned
// because the task runs after this callback has returned.
void SoapScheduledItemImpl::OnRequestComplete(Lattix::Exception* exception, Lattix::Http::ClientResponse* response,
                                              Lattix::Http::PendingRequestItem* pendingItem)
{
   Ref<RequestCompleteParams> params(new RequestCompleteParams);
   params->item = this;
   if (exception != nullptr) {
      params->exception.reset(exception->Clone());
   }
   params->response = response;
   params->pendingItem = pendingItem;
   // Taken here and not in the pool task, so time spent queued in the pool counts against the
   // deadline for reading the response.
   params->headUs = Lattix::System::GetMonotonicTimeMicros();
   // Responses are read on the pool, never on the HTTP client's threads.
   Pool()->Post([params]() { params->item->CompleteRequest(params.Get()); });
}

// Finishes the call on a pool thread: reads the response or takes over the failure, tells the
// adapter, then runs the completion. Exactly one of failure and the read path is taken, and an
// error while reading becomes the failure.
void SoapScheduledItemImpl::CompleteRequest(RequestCompleteParams* params)
{
   StubCompletion completion;
   Ref<SoapStubAdapterImpl> adapter;
   Ref<Any> result;
   std::unique_ptr<Lattix::Exception> failure;
   {
      LockGuard guard(*this);
      LATTIX_ASSERT(pendingItem_.Get() == params->pendingItem.Get());
      pendingItem_ = nullptr;
      // Moved out and cleared so that it can be called after the lock is released, and so that the
      // item no longer holds on to whatever the completion captured.
      completion = std::move(completion_);
      completion_ = nullptr;
      // The item has only a weak link, so the adapter may be gone by now. The response is still
      // read, with a null adapter, and the adapter's bookkeeping below is skipped.
      adapter_->GetStrongRef(adapter);
      if (params->exception != nullptr) {
         RecordCallError(span_.get(), *params->exception);
         failure = std::move(params->exception);
      } else {
         try {
            std::string description =
               params->pendingItem.IsNull() ? std::string() : params->pendingItem->ToString();
            if (blockingTimeout_ >= 0) {
               // The limit runs from the arrival of the head. With 1800 seconds, a head that
               // arrives after 600 still leaves the full 1800 for the rest, unlike in a blocking
               // call.
               params->response->SetDeadline(params->headUs + blockingTimeout_);
            }
            result = ReadSoapResponse(params->response.Get(), method_, version_.Get(), serverGuid_, adapter.Get(),
                                      resultHook_.Get(), description, asTask_, span_.get(), logger_.Get());
         } catch (const Lattix::Exception& error) {
            failure.reset(error.Clone());
         }
      }
   }
   // Done after the item's lock is released, because sending takes the adapter's lock first and
   // the item's second. A request that failed before it was sent has no pending item to report.
   if (!adapter.IsNull() && !params->pendingItem.IsNull()) {
      adapter->OnRequestCompleted(failure.get(), params->response.Get(), params->pendingItem.Get());
   }
   span_.reset();
   if (completion) {
      // Runs with no lock of this item held, so it may call Cancel or start another call. On
      // failure the result is null.
      completion(this, failure.get(), result.Get());
   }
}

// Copies the reference under the lock and cancels outside it. Returns false once CompleteRequest
// has cleared pendingItem_, or if the request was never sent.
bool SoapScheduledItemImpl::Cancel()
{
   Ref<Lattix::Http::PendingRequestItem> pending;
   {
      LockGuard guard(*this);
      pending = pendingItem_;
   }
   return !pending.IsNull() && pending->Cancel(nullptr);
}

// --- SoapStubAdapterImpl: calls ---

SoapStubAdapterImpl::SoapStubAdapterImpl(int64_t pingInterval, int64_t pingTimeout, SoapResultHook* resultHook,
                                         int64_t blockingTimeout, Lattix::Http::UserAgent* userAgent,
                                         Logger* logger)
   : WeakLinkableImpl(kLockRank),
     pingInterval_(pingInterval),
     pingTimeout_(pingTimeout),
     resultHook_(resultHook),
     blockingTimeout_(blockingTimeout),
     description_(userAgent->ToString()),
     requestSigner_(new RequestSigner()),
     logger_(logger->CreateChild(Lattix::FormatToString(LOGGER_NAME_FORMAT, g_adapterCount.fetch_add(1)))),
     userAgent_(userAgent),
     pendingCallState_(logger_.Get()),
     pingState_(pingInterval == -1 ? PING_DISABLED : PING_NO_INSTANCE_ID),
     idle_(true),
     activity_(false)
{
   LATTIX_ASSERT(pingInterval_ >= -1 && pingTimeout_ >= -1 && blockingTimeout_ >= -1);
}

SoapStubAdapterImpl::~SoapStubAdapterImpl() = default;

// Must run before the first call, since requests and responses are written and read with version_
// and the constructor leaves it null. It takes no lock, as the adapter is not yet shared at that
// point.
void SoapStubAdapterImpl::TakeVersion(Ref<Version>&& version)
{
   if (version.IsNull()) {
      throw Lattix::InvalidArgumentException("No version for PANDL calls to " + description_);
   }
   version_ = std::move(version);
   if (LATTIX_LOG_ENABLED(logger_, Lattix::Service::LOG_VERBOSE)) {
      Logger::Log(logger_.Get(), Lattix::Service::LOG_VERBOSE, "Using PANDL version; %1(%2), %3", version_->GetKey(),
                  version_->GetName(), userAgent_);
   }
}

void SoapStubAdapterImpl::Invoke(MoRef* moRef, ManagedMethod* method, const MethodArguments& arguments,
                                 RequestContext* context, Ref<Any>& result)
{
   InvokeInternal(moRef, method, arguments, context, false, result);
}

void SoapStubAdapterImpl::InvokeAsTask(MoRef* moRef, ManagedMethod* method, const MethodArguments& arguments,
                                       RequestContext* context, Ref<Any>& result)
{
   InvokeInternal(moRef, method, arguments, context, true, result);
}

void SoapStubAdapterImpl::InvokeAsync(MoRef* moRef, ManagedMethod* method, const MethodArguments& arguments,
                                      RequestContext* context, const StubCompletion& completion,
                                      Ref<Lattix::System::ScheduledItem>& item)
{
   InvokeAsyncInternal(moRef, method, arguments, context, completion, false, item);
}

void SoapStubAdapterImpl::InvokeAsyncAsTask(MoRef* moRef, ManagedMethod* method, const MethodArguments& arguments,
                                            RequestContext* context, const StubCompletion& completion,
                                            Ref<Lattix::System::ScheduledItem>& item)
{
   InvokeAsyncInternal(moRef, method, arguments, context, completion, true, item);
}

// Without a user agent both results are left as the caller passed them.
void SoapStubAdapterImpl::GetBindingInfo(const std::type_info& kind, Ref<Lattix::System::BindingInfo>& local,
                                         Ref<Lattix::System::BindingInfo>& remote)
{
   LockGuard guard(*this);
   if (!userAgent_.IsNull()) {
      userAgent_->GetLastBindingInfo(kind, local, remote);
   }
}

void SoapStubAdapterImpl::SetUserAgent(Lattix::Http::UserAgent* userAgent)
{
   // Declared before the guard, so it is destroyed after it: if this was the last reference, the
   // old agent is torn down with the lock already released. A null userAgent is accepted and makes
   // later calls throw InvalidStateException.
   Ref<Lattix::Http::UserAgent> previous;
   LockGuard guard(*this);
   previous = std::move(userAgent_);
   userAgent_ = userAgent;
}

// Reads userAgent_ without locking, so callers must hold the adapter's lock. An agent that is not
// a ServiceUserAgent gives an empty path.
std::string SoapStubAdapterImpl::EndpointPath() const
{
   auto* serviceAgent = dynamic_cast<ServiceUserAgent*>(userAgent_.Get());
   return serviceAgent != nullptr ? serviceAgent->GetPath() : std::string();
}

void SoapStubAdapterImpl::InvokeInternal(MoRef* moRef, ManagedMethod* method, const MethodArguments& arguments,
                                         RequestContext* context, bool asTask, Ref<Any>& result)
{
   std::unique_ptr<Kwl::TransparentSpan> span = StartCallSpan(moRef, method, description_);
   CurrentSpanScope current(span.get());
   try {
      std::string path;
      {
         LockGuard guard(*this);
         if (userAgent_.IsNull()) {
            ThrowInvalidState(span.get());
         }
         path = EndpointPath();
      }
      // Built without the lock, so that writing out large arguments does not hold up other calls
      // on this adapter.
      Ref<Lattix::Http::ClientRequest> request =
         CreateSoapRequest(path, moRef, method, version_.Get(), arguments, context, asTask, requestSigner_.Get(),
                           description_, span.get(), logger_.Get());
      Ref<Lattix::Http::UserAgent> agent;
      Ref<Lattix::Http::PendingRequestItem> pending;
      {
         LockGuard guard(*this);
         CheckInvariants();
         // Checked again because SetUserAgent may have cleared the agent while the lock was free.
         if (userAgent_.IsNull()) {
            ThrowInvalidState(span.get());
         }
         Ref<SoapStubAdapterImpl> self(this);
         userAgent_->AsyncSendRequest(
            request.Get(),
            [self](Lattix::Exception* exception, Lattix::Http::ClientResponse* response,
                   Lattix::Http::PendingRequestItem* pendingItem) {
               self->OnRequestCompleted(exception, response, pendingItem);
            },
            pending);
         OnRequestStarted(pending.Get(), method, moRef);
         // An own reference lets the wait below run without the lock, and keeps the agent alive if
         // SetUserAgent replaces it meanwhile.
         agent = userAgent_;
         CheckInvariants();
      }
      // The whole response, head and body, is bounded by the blocking time-out:
      // once the head is in, the call has left the pending table and no failed
      // ping ends it.
      int64_t waitStart = Lattix::System::GetMonotonicTimeMicros();
      Ref<Lattix::Http::ClientResponse> response;
      agent->WaitForResponse(pending.Get(), blockingTimeout_, response);
      if (blockingTimeout_ >= 0) {
         // Counted from before the wait: with 1800 seconds and a head that took 600, the body has
         // 1200 left. At -1 no deadline is set.
         response->SetDeadline(waitStart + blockingTimeout_);
      }
      result = ReadSoapResponse(response.Get(), method, version_.Get(), GetServerGuid(), this, resultHook_.Get(),
                                pending->ToString(), asTask, span.get(), logger_.Get());
   } catch (const Lattix::Exception& error) {
      RecordCallError(span.get(), error);
      throw;
   }
}

// Keeps the adapter's lock for the whole start of the call, since Send relies on it. A missing
// user agent throws here directly; later request errors go to the completion instead.
void SoapStubAdapterImpl::InvokeAsyncInternal(MoRef* moRef, ManagedMethod* method, const MethodArguments& arguments,
                                              RequestContext* context, const StubCompletion& completion,
                                              bool asTask, Ref<Lattix::System::ScheduledItem>& item)
{
   LockGuard guard(*this);
   CheckInvariants();
   std::unique_ptr<Kwl::TransparentSpan> span = StartCallSpan(moRef, method, description_);
   CurrentSpanScope current(span.get());
   if (userAgent_.IsNull()) {
      ThrowInvalidState(span.get());
   }
   // A weak link, so that an unfinished call does not keep the adapter alive.
   Ref<Lattix::WeakLink> link;
   GetWeakLink(link);
   Ref<SoapScheduledItemImpl> scheduled(new SoapScheduledItemImpl(moRef, method, completion, userAgent_.Get(),
                                                                  version_.Get(), resultHook_.Get(), link.Get(),
                                                                  std::move(span), logger_.Get(),
                                                                  GetServerGuid(), asTask, blockingTimeout_));
   scheduled->Send(EndpointPath(), arguments, context);
   item = scheduled.Get();
   CheckInvariants();
}

// --- Creation ---

Ref<SoapStubAdapter> CreateSoapStubAdapter(ServiceConnection& connection, SoapResultHook* resultHook)
{
   return CreateSoapStubAdapter(connection, resultHook, std::nullopt, std::nullopt, std::nullopt);
}

// An absent optional is looked up in the configuration; the defaults are 1800 seconds for
// blocking, 30 between pings and 120 for a ping's time-out. Throws if the connection has no user
// agent or yields no version.
Ref<SoapStubAdapter> CreateSoapStubAdapter(ServiceConnection& connection, SoapResultHook* resultHook,
                                           std::optional<int64_t> blockingTimeout,
                                           std::optional<int64_t> pingInterval, std::optional<int64_t> pingTimeout)
{
   if (connection.userAgent.IsNull()) {
      throw Lattix::InvalidArgumentException("No user agent for PANDL calls");
   }
   Logger* logger = connection.logger.IsNull() ? Lattix::Service::GetDefaultLogger() : connection.logger.Get();
   int64_t blocking = GetTimeoutSetting("blockingTimeout", blockingTimeout, 1800,
                                        "plexo/soapStubAdapter/blockingTimeoutSeconds", logger);
   int64_t interval =
      GetTimeoutSetting("pingInterval", pingInterval, 30, "plexo/soapStubAdapter/pingIntervalSeconds", logger);
   int64_t timeout =
      GetTimeoutSetting("pingTimeout", pingTimeout, 120, "plexo/soapStubAdapter/pingTimeoutSeconds", logger);
   Ref<SoapStubAdapterImpl> adapter(
      new SoapStubAdapterImpl(interval, timeout, resultHook, blocking, connection.userAgent.Get(), logger));
   // Comes before the adapter is returned, so no caller sees one without a version. If it throws,
   // the local reference releases the new adapter.
   adapter->TakeVersion(connection.TakeVersion());
   return Ref<SoapStubAdapter>(adapter.Get());
}

} // namespace Soap
} // namespace Plexo
