/*
 * Watches the service while calls run and tears the calls down when it stops answering. A started
 * call arms an interval timer; when that fires after recent work, a GET ping goes out over a
 * separate user agent, and a good answer arms the timer again. A failed or timed-out ping resets
 * the connections and ends the pending calls. The adapter's lock guards this state, and ping and
 * timer handlers compare the item they are given with the stored one, so late callbacks are
 * dropped. Pending calls are moved out under the lock and terminated after its release.
 */
#include "lattix/asio/ThreadPool.h"
#include "lattix/http/CookieStore.h"
#include "lattix/http/LayeredHttpConnectionPool.h"
#include "lattix/http/Request.h"
#include "lattix/main/App.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Panic.h"
#include "lattix/main/StringUtils.h"
#include "lattix/main/Tracing.h"
#include "lattix/main/XmlNode.h"
#include "lattix/main/XmlParser.h"
#include "lattix/system/LockGuard.h"
#include "lattix/system/SystemFactory.h"
#include "plexo/soap/SoapStubAdapterImpl.h"

namespace Plexo {
namespace Soap {

namespace {

using Lattix::Ref;
using Lattix::Service::Logger;
using Lattix::System::LockGuard;

const int32_t HTTP_OK = 200;
const int32_t HTTP_NOT_FOUND = 404;
const int32_t HTTP_NOT_IMPLEMENTED = 501;
const int64_t MICROS_PER_SECOND = 1000000;
// The ping agent's pool: one connection, idle for at most 900 s.
const int32_t PING_POOL_CONNECTIONS = 1;
const int64_t PING_POOL_IDLE_TIMEOUT = 900 * MICROS_PER_SECOND;

Lattix::System::ThreadPool* Pool()
{
   // Without a system pool the application's pool is used, so in that case the application object
   // must already exist.
   Lattix::System::ThreadPool* pool = Lattix::System::GetThreadPool();
   return pool != nullptr ? pool : Lattix::Service::GetApp()->GetThreadPool();
}

// A null logger drops the message, and the level is tested before any formatting is done.
void Log(Logger* logger, int32_t level, const char* format)
{
   if (logger != nullptr && LATTIX_LOG_ENABLED(logger, level)) {
      Logger::Log(logger, level, format);
   }
}

// A call without further arguments picks the plain overload above, since a non-template wins over
// a template on an equal match.
template <typename... Arguments>
void Log(Logger* logger, int32_t level, const char* format, const Arguments&... arguments)
{
   if (logger != nullptr && LATTIX_LOG_ENABLED(logger, level)) {
      Logger::Log(logger, level, format, arguments...);
   }
}

// Clearing the reference matters as much as the cancel: a callback that is already running and
// waiting for the lock then finds that its timer is no longer the stored one, and returns.
void CancelAndDrop(Ref<Lattix::System::ScheduledItem>& timer)
{
   if (!timer.IsNull()) {
      timer->Cancel();
      timer = nullptr;
   }
}

// The text of the first text child of instanceId under a root named
// "service"; empty when any of it is missing.
std::string ReadInstanceId(Lattix::Xml::Document* document)
{
   Lattix::Xml::ElementNode* root = document->GetRootElement();
   if (root == nullptr || root->GetName() != "service") {
      return std::string();
   }
   Lattix::Xml::ElementNode* instanceId = root->FindChildElement("instanceId");
   if (instanceId == nullptr) {
      return std::string();
   }
   // Nodes of other kinds before the text are skipped. An empty result makes
   // OnServiceStateResponse treat the ping as failed.
   for (Lattix::Xml::Node* child = instanceId->GetFirstChild(); child != nullptr; child = child->GetNextSibling()) {
      if (auto* text = dynamic_cast<Lattix::Xml::TextNode*>(child)) {
         return text->GetText();
      }
   }
   return std::string();
}

} // namespace

// Must run on a state already moved out of the adapter, without its lock. Cancelling may complete
// a call, and OnRequestCompleted takes the lock and erases from the adapter's own map; as that is
// a different map by then, the loop here is not disturbed.
void PendingCallState::TerminateAll(const Lattix::Exception* reason)
{
   auto* error = const_cast<Lattix::Exception*>(reason);
   for (auto& entry : pendingCalls) {
      const PendingCall& call = entry.second;
      std::string reference = call.reference.IsNull() ? std::string() : call.reference->ToString();
      std::string method = call.method != nullptr ? call.method->GetName() : std::string();
      Log(logger.Get(), Lattix::Service::LOG_WARNING, "Terminating invocation; %1, moref: %2, method: %3", call.item,
          reference, method);
      call.item->Cancel(error);
   }
   pendingCalls.clear();
   if (!pingRequest.IsNull()) {
      pingRequest->Cancel(error);
      pingRequest = nullptr;
   }
   CancelAndDrop(pingTimeoutTimer);
   CancelAndDrop(pingIntervalTimer);
}

void SoapStubAdapterImpl::OnRequestStarted(Lattix::Http::PendingRequestItem* pendingItem,
                                           const ManagedMethod* method, MoRef* reference)
{
   // The key is the item's address. The entry also holds a reference to the item, so the address
   // cannot be reused by another call while this one is listed.
   bool inserted =
      pendingCallState_.pendingCalls
         .emplace(pendingItem, PendingCallState::PendingCall{Ref<Lattix::Http::PendingRequestItem>(pendingItem),
                                                             method, Ref<MoRef>(reference)})
         .second;
   LATTIX_ASSERT(inserted);
   Log(logger_.Get(), Lattix::Service::LOG_TRIVIA, "Request started %1", pendingItem);
   // A ping in flight already covers this call, and its answer will arm the interval timer.
   if (pingState_ == PING_DISABLED || !pendingCallState_.pingRequest.IsNull()) {
      return;
   }
   // Timers and pings must not inherit the caller's span.
   Kwl::TransparentSpan* previous = nullptr;
   Kwl::TakeCurrentSpan(previous);
   // After an idle spell no timer runs, so the first call only arms one and leaves idle_ set. If a
   // second call starts before that timer fires, the ping is not put off any longer: the timer is
   // dropped and the ping goes out at once.
   if (pendingCallState_.pingIntervalTimer.IsNull()) {
      SchedulePingTimer();
   } else if (idle_) {
      CancelAndDrop(pendingCallState_.pingIntervalTimer);
      idle_ = false;
      StartServiceStateRequest();
   }
   Kwl::SetCurrentSpan(previous);
}

void SoapStubAdapterImpl::OnRequestCompleted(Lattix::Exception*, Lattix::Http::ClientResponse*,
                                             Lattix::Http::PendingRequestItem* pendingItem)
{
   LockGuard guard(*this);
   CheckInvariants();
   // A call that a reset has moved out is no longer in the map, so its late completion does not
   // count as activity.
   if (!userAgent_.IsNull() && pendingCallState_.pendingCalls.erase(pendingItem) != 0) {
      Log(logger_.Get(), Lattix::Service::LOG_TRIVIA, "Request completed %1", pendingItem);
      if (pingState_ != PING_DISABLED) {
         // Remembers work that began and ended between two pings, so the next timer still sends
         // one.
         activity_ = true;
      }
   }
   CheckInvariants();
}

void SoapStubAdapterImpl::SchedulePingTimer()
{
   // The callback's reference keeps the adapter alive until the timer has run or been dropped. The
   // caller holds the lock, so OnPingTimer cannot compare timers before the new one is stored.
   Ref<SoapStubAdapterImpl> self(this);
   Pool()->Schedule([self](Lattix::System::ScheduledItem* timer) { self->OnPingTimer(timer); }, pingInterval_,
                    pendingCallState_.pingIntervalTimer);
}

void SoapStubAdapterImpl::OnPingTimer(Lattix::System::ScheduledItem* timer)
{
   LockGuard guard(*this);
   CheckInvariants();
   // A timer that was cancelled or replaced while its callback waited for the lock must not start
   // a ping.
   if (timer != pendingCallState_.pingIntervalTimer.Get()) {
      return;
   }
   pendingCallState_.pingIntervalTimer = nullptr;
   idle_ = false;
   // After the last call completes, one more ping follows because activity_ is set. If that ping
   // is answered and nothing new happens, the next timer finds no calls and no activity, and the
   // adapter goes idle with no timer armed.
   if (!pendingCallState_.pendingCalls.empty() || activity_) {
      activity_ = false;
      StartServiceStateRequest();
   } else {
      idle_ = true;
      if (!pingUserAgent_.IsNull()) {
         pingUserAgent_->CloseIdleConnections();
      }
   }
   CheckInvariants();
}

void SoapStubAdapterImpl::StartServiceStateRequest()
{
   std::string path = EndpointPath();
   // Either form of endpoint gives a single slash: /api and /api/ both become /api/service.
   path += Lattix::EndsWith(path, "/") ? "service" : "/service";
   Ref<SoapStubAdapterImpl> self(this);
   try {
      // The ping agent is built on first use and then kept. It has its own pool, so a ping never
      // has to wait for a connection held by a call, yet it uses the connection spec and the
      // cookies of the calls' agent.
      if (pingUserAgent_.IsNull()) {
         Ref<Lattix::Http::HttpConnectionPool> pool;
         Lattix::Http::CreateLayeredConnectionPool(PING_POOL_CONNECTIONS, PING_POOL_IDLE_TIMEOUT,
                                                   PING_POOL_CONNECTIONS, pool);
         Ref<Lattix::Http::CookieStore> cookies(
            new Lattix::Http::CookieStoreReadOnlyProxy(userAgent_->GetCookieStore()));
         pingUserAgent_ =
            Lattix::Http::CreateUserAgentWithPool(userAgent_->GetConnectionSpec(), cookies.Get(), pool.Get());
      }
      Ref<Lattix::Http::ClientRequest> request;
      Lattix::Http::CreateClientRequest(Lattix::Http::METHOD_GET, path, request);
      // This ping answers for the work done so far; only calls completing from here on ask for
      // another one.
      activity_ = false;
      pingUserAgent_->AsyncSendRequest(
         request.Get(),
         [self](Lattix::Exception* exception, Lattix::Http::ClientResponse* response,
                Lattix::Http::PendingRequestItem* pendingItem) {
            self->OnServiceStateResponse(exception, response, pendingItem);
         },
         pendingCallState_.pingRequest);
      Log(logger_.Get(), Lattix::Service::LOG_TRIVIA, "service state request started");
      if (pingTimeout_ != -1) {
         Pool()->Schedule([self](Lattix::System::ScheduledItem* timer) { self->OnServiceStateTimeout(timer); },
                          pingTimeout_, pendingCallState_.pingTimeoutTimer);
      }
   } catch (const Lattix::Exception& error) {
      Log(logger_.Get(), Lattix::Service::LOG_ERROR, "Failed to start service state request; %1, %2, %3", path,
          pingUserAgent_, error);
      Ref<TerminatableItem> standIn(
         new TerminatableItem([]() { return false; }, [](Lattix::Exception*) { return false; }));
      pendingCallState_.pingRequest = standIn.Get();
      // A ping in flight always has its time-out timer; the stand-in too.
      if (pingTimeout_ != -1 && pendingCallState_.pingTimeoutTimer.IsNull()) {
         Pool()->Schedule([self](Lattix::System::ScheduledItem* timer) { self->OnServiceStateTimeout(timer); },
                          pingTimeout_, pendingCallState_.pingTimeoutTimer);
      }
      // The failure goes through the pool because the lock is held here, while its handler takes
      // the lock itself and must release it before terminating calls. The exception is cloned
      // since the caught one ends with this block.
      Pool()->ScheduleIOCompletion(error.Clone(), 0, [self, standIn](Lattix::Exception* failure, int32_t) {
         self->OnServiceStateResponse(failure, nullptr, standIn.Get());
      });
   }
}

// Runs without the lock, so reading and parsing the document does not hold up calls. Each outcome
// goes to one handler, which takes the lock and checks that the ping is still the current one.
void SoapStubAdapterImpl::OnServiceStateResponse(Lattix::Exception* exception, Lattix::Http::ClientResponse* response,
                                                 Lattix::Http::PendingRequestItem* pendingItem)
{
   if (exception != nullptr) {
      OnServiceStateFailure(*exception, pendingItem);
      return;
   }
   int32_t status = response->GetStatus().code;
   if (status != HTTP_OK) {
      response->Close();
      OnServiceStateBadResponse(status, pendingItem);
      return;
   }
   std::string instanceId;
   try {
      Ref<Lattix::Xml::XMLHandler> handler;
      Lattix::Xml::CreateXMLDocHandler(handler);
      Ref<Lattix::Xml::XMLParser> parser;
      Lattix::Xml::CreateXMLParser(handler.Get(), parser);
      Ref<Lattix::Xml::Document> document;
      parser->Parse(response, document);
      response->Close();
      Log(logger_.Get(), Lattix::Service::LOG_TRIVIA, "Got service state document\n%1,",
          static_cast<const Lattix::Xml::Node*>(document.Get()));
      instanceId = ReadInstanceId(document.Get());
   } catch (const Lattix::Exception& error) {
      response->Close();
      OnServiceStateFailure(error, pendingItem);
      return;
   }
   // An empty id must not be stored: CheckInvariants requires a non-empty id whenever the state is
   // PING_INSTANCE_ID_KNOWN.
   if (instanceId.empty()) {
      OnServiceStateFailure(Lattix::Exception("empty instanceId in service state document"), pendingItem);
      return;
   }
   ApplyInstanceId(instanceId, pendingItem);
}

void SoapStubAdapterImpl::EndPing()
{
   pendingCallState_.pingRequest = nullptr;
   CancelAndDrop(pendingCallState_.pingTimeoutTimer);
}

void SoapStubAdapterImpl::ApplyInstanceId(const std::string& instanceId, Lattix::Http::PendingRequestItem* pendingItem)
{
   LockGuard guard(*this);
   CheckInvariants();
   // A reset or time-out has ended this ping in the meantime, so its answer no longer counts.
   if (pendingItem != pendingCallState_.pingRequest.Get()) {
      return;
   }
   EndPing();
   if (pingState_ == PING_NO_INSTANCE_ID) {
      Log(logger_.Get(), Lattix::Service::LOG_TRIVIA, "service state setting instance id to %1", instanceId);
      serviceInstanceId_ = instanceId;
      pingState_ = PING_INSTANCE_ID_KNOWN;
   } else if (serviceInstanceId_ != instanceId) {
      Log(logger_.Get(), Lattix::Service::LOG_TRIVIA, "service state instance id changed from '%1' to '%2'",
          serviceInstanceId_, instanceId);
      serviceInstanceId_ = instanceId;
   }
   // The next interval starts only after the answer, so pings do not overlap. With calls pending,
   // CheckInvariants demands either a ping or this timer, and EndPing has just removed the ping.
   SchedulePingTimer();
   CheckInvariants();
}

void SoapStubAdapterImpl::OnServiceStateFailure(const Lattix::Exception& exception,
                                                Lattix::Http::PendingRequestItem* pendingItem)
{
   // Declared outside the locked block so that the calls moved into it can be terminated after the
   // lock is released.
   PendingCallState terminated;
   {
      LockGuard guard(*this);
      CheckInvariants();
      if (pendingItem != pendingCallState_.pingRequest.Get()) {
         return;
      }
      // Ends the ping before the reset, so the finished request is not moved out and cancelled
      // along with the calls.
      EndPing();
      Log(logger_.Get(), Lattix::Service::LOG_ERROR,
          "Resetting stub adapter: service state request failed; a: %1, pa: %2, %3", userAgent_, pingUserAgent_,
          exception);
      LATTIX_ASSERT(pingState_ != PING_DISABLED);
      ResetConnections(terminated);
      CheckInvariants();
   }
   terminated.TerminateAll(nullptr);
}

void SoapStubAdapterImpl::OnServiceStateBadResponse(int32_t status, Lattix::Http::PendingRequestItem* pendingItem)
{
   PendingCallState terminated;
   {
      LockGuard guard(*this);
      CheckInvariants();
      if (pendingItem != pendingCallState_.pingRequest.Get()) {
         return;
      }
      EndPing();
      // Once a ping has succeeded, any status but 200 counts as a broken service and ends all
      // calls. On the first ping it only means that the service offers no usable state document:
      // pings stop, the calls go on, and terminated stays empty.
      if (pingState_ == PING_INSTANCE_ID_KNOWN) {
         Log(logger_.Get(), Lattix::Service::LOG_ERROR,
             "Resetting stub adapter: service state request returned bad response; a: %1, pa: %2, %3", userAgent_,
             pingUserAgent_, status);
         ResetConnections(terminated);
      } else {
         // 404 and 501 are ordinary replies from a service without this document and are logged
         // quietly; a 503, say, is logged as an error, though it disables pings just the same.
         bool absent = status == HTTP_NOT_FOUND || status == HTTP_NOT_IMPLEMENTED;
         Log(logger_.Get(), absent ? Lattix::Service::LOG_VERBOSE : Lattix::Service::LOG_ERROR,
             "Initial service state request failed, disabling pings; %1, %2, %3", EndpointPath(), pingUserAgent_,
             status);
         pingState_ = PING_DISABLED;
         pingUserAgent_->CloseIdleConnections();
         pingUserAgent_ = nullptr;
      }
      CheckInvariants();
   }
   terminated.TerminateAll(nullptr);
}

void SoapStubAdapterImpl::OnServiceStateTimeout(Lattix::System::ScheduledItem* timer)
{
   PendingCallState terminated;
   {
      LockGuard guard(*this);
      CheckInvariants();
      if (timer != pendingCallState_.pingTimeoutTimer.Get()) {
         return;
      }
      // The division drops fractions: a time-out of 2500000 microseconds is logged as 2.
      Log(logger_.Get(), Lattix::Service::LOG_ERROR,
          "Resetting stub adapter: service state request timed out; a: %1, pa: %2, timeout: %3sec", userAgent_,
          pingUserAgent_, pingTimeout_ / MICROS_PER_SECOND);
      // The ping is still in flight here, so it is moved out with the calls and cancelled by
      // TerminateAll.
      ResetConnections(terminated);
      CheckInvariants();
   }
   terminated.TerminateAll(nullptr);
}

// Needs the lock and a user agent that is set. The ping state and the instance id are kept, so
// pinging can resume with the next calls; only Reset discards them.
void SoapStubAdapterImpl::ResetConnections(PendingCallState& out)
{
   userAgent_->CloseIdleConnections();
   if (!pingUserAgent_.IsNull()) {
      pingUserAgent_->CloseIdleConnections();
   }
   out = std::move(pendingCallState_);
   // The move took the logger along for TerminateAll, so the fresh state is given it again.
   pendingCallState_ = PendingCallState(logger_.Get());
   idle_ = true;
}

void SoapStubAdapterImpl::Reset(const Lattix::Exception* reason)
{
   PendingCallState terminated;
   // Hold the agents until the function returns, so that this function does not drop its
   // references to them under the lock.
   Ref<Lattix::Http::UserAgent> released;
   Ref<Lattix::Http::UserAgent> releasedPing;
   {
      LockGuard guard(*this);
      CheckInvariants();
      // No user agent means there is nothing left to reset, which makes a repeated call harmless.
      if (userAgent_.IsNull()) {
         return;
      }
      Log(logger_.Get(), Lattix::Service::LOG_VERBOSE, "Resetting stub adapter; %1, %2", userAgent_, reason);
      // Has to come before the agents are moved away, because it still closes their idle
      // connections.
      ResetConnections(terminated);
      released = std::move(userAgent_);
      releasedPing = std::move(pingUserAgent_);
      // Disabling pings and clearing the id belong together, as a known state without an id breaks
      // the invariants.
      pingState_ = PING_DISABLED;
      serviceInstanceId_.clear();
      CheckInvariants();
   }
   terminated.TerminateAll(reason);
}

void SoapStubAdapterImpl::Reset()
{
   Reset(nullptr);
}

SoapStubAdapterImpl::UpkeepState SoapStubAdapterImpl::GetUpkeepStateForTests()
{
   LockGuard guard(*this);
   UpkeepState state;
   state.pendingCalls = pendingCallState_.pendingCalls.size();
   state.pingInFlight = !pendingCallState_.pingRequest.IsNull();
   state.intervalTimer = !pendingCallState_.pingIntervalTimer.IsNull();
   state.pingUserAgent = !pingUserAgent_.IsNull();
   state.pingState = pingState_;
   state.instanceId = serviceInstanceId_;
   state.idle = idle_;
   state.blockingTimeout = blockingTimeout_;
   state.pingInterval = pingInterval_;
   state.pingTimeout = pingTimeout_;
   return state;
}

// Called with the lock held, on entry to and exit from the locked sections, where the state must
// be consistent; between those points it may not be.
void SoapStubAdapterImpl::CheckInvariants()
{
   const PendingCallState& state = pendingCallState_;
   bool pingInFlight = !state.pingRequest.IsNull();
   bool intervalTimer = !state.pingIntervalTimer.IsNull();
   bool timeoutTimer = !state.pingTimeoutTimer.IsNull();
   bool pending = !state.pendingCalls.empty();
   if (pingTimeout_ == -1) {
      LATTIX_ASSERT(!timeoutTimer);
   } else {
      LATTIX_ASSERT(timeoutTimer == pingInFlight);
   }
   LATTIX_ASSERT((pingState_ == PING_INSTANCE_ID_KNOWN) == !serviceInstanceId_.empty());
   if (userAgent_.IsNull()) {
      LATTIX_ASSERT(!intervalTimer && !pingInFlight && !pending && pingUserAgent_.IsNull());
      return;
   }
   if (pingState_ == PING_DISABLED) {
      LATTIX_ASSERT(!intervalTimer && !pingInFlight && pingUserAgent_.IsNull());
      return;
   }
   if (!pending) {
      LATTIX_ASSERT(!(idle_ && pingInFlight));
      LATTIX_ASSERT(!(intervalTimer && pingInFlight));
   } else if (intervalTimer) {
      LATTIX_ASSERT(!pingInFlight);
      // idle_ may outlast the first call after an idle spell, but a second one triggers a ping and
      // clears it.
      LATTIX_ASSERT(!idle_ || state.pendingCalls.size() <= 1);
   } else {
      // Calls without an interval timer must be covered by a ping, or nobody would notice a dead
      // service.
      LATTIX_ASSERT(pingInFlight && !pingUserAgent_.IsNull() && !idle_);
   }
}

} // namespace Soap
} // namespace Plexo
