/*
 * Sends a client's requests and keeps what they share: target, cookies, connection pool and last
 * binding. SendRequest is AsyncSendRequest followed by an unlimited wait; the async call fills in
 * the Host and Cookie headers, then starts an exchange object that WaitForResponse later waits on.
 * The exchange is handed the binding cache, whose record is swapped whole, so GetLastBindingInfo
 * and ToString can read it at any time. The read time-out is one value for the process, settled
 * while the first agent is constructed.
 */
#include "lattix/http/UserAgent.h"

#include <atomic>
#include <cstring>

#include "lattix/http/ClientResponse.h"
#include "lattix/http/ConnectionPool.h"
#include "lattix/http/Http.h"
#include "lattix/http/LayeredHttpConnectionPool.h"
#include "lattix/http/RequestExchange.h"
#include "lattix/main/App.h"
#include "lattix/main/Config.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"
#include "lattix/system/Stream.h"

namespace Lattix {
namespace Http {

namespace {

std::atomic<int64_t> g_clientReadTimeout(kClientReadTimeoutUnset);

const char* const kReadTimeoutKey = "lattix/http/defaultClientReadTimeoutSeconds";
constexpr int32_t kDefaultReadTimeoutSeconds = 300;

// Agents constructed at the same moment may each compute a value, but the exchange from unset
// succeeds for one of them, and the others leave its value alone.
void InitClientReadTimeout()
{
   if (g_clientReadTimeout.load() != kClientReadTimeoutUnset) {
      return;
   }
   // A 32-bit read: any value it accepts fits in microseconds.
   int32_t seconds = kDefaultReadTimeoutSeconds;
   Service::App* app = Service::GetApp();
   if (app != nullptr && app->GetConfig() != nullptr) {
      Ref<Service::Config::View> root;
      app->GetConfig()->GetRootView(root);
      root->Get(kReadTimeoutKey, seconds);
   }
   // 300 seconds become 300000000 microseconds; 0 or a negative number becomes -1, no time-out.
   // The cast comes before the multiplication because a 32-bit product would overflow from 2148
   // seconds on.
   int64_t micros = seconds < 1 ? -1 : int64_t(seconds) * 1000000;
   int64_t expected = kClientReadTimeoutUnset;
   g_clientReadTimeout.compare_exchange_strong(expected, micros);
}

} // namespace

int64_t GetClientReadTimeout()
{
   return g_clientReadTimeout.load();
}

void ResetClientReadTimeoutForTests()
{
   g_clientReadTimeout.store(kClientReadTimeoutUnset);
}

std::shared_ptr<const UserAgentImpl::BindingInfos> UserAgentImpl::BindingCache::Load() const
{
   return std::atomic_load(&infos_);
}

// The new record is filled completely before it is published, so when a stream query throws an
// Exception the previous record stays in place.
Exception* UserAgentImpl::BindingCache::Update(System::Stream* stream)
{
   try {
      auto infos = std::make_shared<BindingInfos>();
      stream->GetBindingInfo(typeid(System::TCPBindingInfo), infos->tcpLocal, infos->tcpRemote);
      stream->GetBindingInfo(typeid(System::NamedPipeBindingInfo), infos->pipeLocal,
                             infos->pipeRemote);
      stream->GetBindingInfo(typeid(System::SSLBindingInfo), infos->sslLocal, infos->sslRemote);
      // A reader that loaded the old record keeps it alive through its own shared_ptr.
      std::atomic_store(&infos_, std::shared_ptr<const BindingInfos>(std::move(infos)));
   } catch (const Exception& failure) {
      return failure.Clone();
   }
   return nullptr;
}

// A local binding decides which pair is used, so a remote without its local is ignored. Local "a"
// and remote "b" give "<a, b>"; local "a" alone gives "<a>". The SSL pair is not considered.
std::string UserAgentImpl::BindingCache::GetText() const
{
   std::shared_ptr<const BindingInfos> infos = Load();
   if (!infos) {
      return std::string();
   }
   std::string first;
   std::string second;
   if (!infos->tcpLocal.IsNull()) {
      first = infos->tcpLocal->ToString();
      if (!infos->tcpRemote.IsNull()) {
         second = infos->tcpRemote->ToString();
      }
   } else if (!infos->pipeLocal.IsNull()) {
      first = infos->pipeLocal->ToString();
      if (!infos->pipeRemote.IsNull()) {
         second = infos->pipeRemote->ToString();
      }
   }
   if (first.empty()) {
      return std::string();
   }
   return "<" + first + (second.empty() ? "" : ", ") + second + ">";
}

UserAgentImpl::UserAgentImpl(ConnectionSpec* spec, CookieStore* cookieStore, HttpConnectionPool* pool)
   : connectionSpec_(spec),
     cookieStore_(cookieStore),
     pool_(pool),
     bindingCache_(new BindingCache())
{
   LATTIX_ASSERT(spec != nullptr);
   LATTIX_ASSERT(cookieStore != nullptr);
   if (pool_.IsNull()) {
      pool_ = GetDefaultConnectionPool();
   }
   InitClientReadTimeout();
}

UserAgentImpl::~UserAgentImpl() = default;

void UserAgentImpl::SendRequest(ClientRequest* request, Ref<ClientResponse>& out)
{
   Ref<PendingRequestItem> item;
   AsyncSendRequest(request, SendCompletion(), item);
   WaitForResponse(item.Get(), -1, out);
}

// The host is the spec's host header, else its host and port, else "localhost". With no cookies in
// the store, the request's Cookie header is left as the caller set it.
void UserAgentImpl::AsyncSendRequest(ClientRequest* request, const SendCompletion& completion,
                                     Ref<PendingRequestItem>& out)
{
   std::string host = connectionSpec_->GetHostHeader();
   if (host.empty()) {
      host = connectionSpec_->GetHostAndPort();
   }
   if (host.empty()) {
      host = "localhost";
   }
   request->SetHeader("Host", BracketIpv6Host(host));
   std::string cookies = cookieStore_->GetCookieHeader();
   if (!cookies.empty()) {
      request->SetHeader("Cookie", cookies);
   }
   Ref<AsyncSendRequestHelper> exchange(new AsyncSendRequestHelper(
      pool_.Get(), connectionSpec_.Get(), cookieStore_.Get(), bindingCache_.Get(), request, completion));
   // out is assigned only after Start returns, so a failure to start leaves it unchanged.
   exchange->Start();
   out = exchange.Get();
}

void UserAgentImpl::WaitForResponse(PendingRequestItem* item, Ref<ClientResponse>& out)
{
   WaitForResponse(item, -1, out);
}

// Accepts only items that AsyncSendRequest handed out: the cast yields null for a null item as
// well as for one of another class, and both throw InvalidArgumentException.
void UserAgentImpl::WaitForResponse(PendingRequestItem* item, int64_t timeoutMicros,
                                    Ref<ClientResponse>& out)
{
   auto* exchange = dynamic_cast<AsyncSendRequestHelper*>(item);
   if (exchange == nullptr) {
      throw InvalidArgumentException();
   }
   exchange->Wait(timeoutMicros, out);
}

void UserAgentImpl::CloseIdleConnections()
{
   pool_->CloseIdleConnections(connectionSpec_.Get());
}

HttpConnectionPool* UserAgentImpl::GetConnectionPool()
{
   return pool_.Get();
}

ConnectionSpec* UserAgentImpl::GetConnectionSpec()
{
   return connectionSpec_.Get();
}

CookieStore* UserAgentImpl::GetCookieStore()
{
   return cookieStore_.Get();
}

// The type is checked before the cache is loaded, so an unsupported one panics even when no
// connection has been made yet. For a supported type, both outs stay null until a first record
// exists.
void UserAgentImpl::GetLastBindingInfo(const std::type_info& type, Ref<System::BindingInfo>& local,
                                       Ref<System::BindingInfo>& remote)
{
   local = nullptr;
   remote = nullptr;
   const char* name = type.name();
   int kind;
   // Comparing the name text matches the type whichever type_info object the caller passes.
   if (strcmp(name, typeid(System::TCPBindingInfo).name()) == 0) {
      kind = 0;
   } else if (strcmp(name, typeid(System::NamedPipeBindingInfo).name()) == 0) {
      kind = 1;
   } else if (strcmp(name, typeid(System::SSLBindingInfo).name()) == 0) {
      kind = 2;
   } else {
      Panic("NOT_IMPLEMENTED %s:%d\n", LATTIX_SOURCE_PATH, __LINE__);
   }
   std::shared_ptr<const BindingInfos> infos = bindingCache_->Load();
   if (!infos) {
      return;
   }
   switch (kind) {
   case 0:
      local = infos->tcpLocal;
      remote = infos->tcpRemote;
      break;
   case 1:
      local = infos->pipeLocal;
      remote = infos->pipeRemote;
      break;
   default:
      local = infos->sslLocal;
      remote = infos->sslRemote;
      break;
   }
}

// With a TCP pair "a" and "b" the text is "<last binding: <a, b>>"; before any binding is recorded
// it is the connection spec's own text.
std::string UserAgentImpl::ToString() const
{
   std::string text = bindingCache_->GetText();
   if (!text.empty()) {
      return FormatToString("<last binding: %1>", text);
   }
   return connectionSpec_->ToString();
}

// The agent holds its own reference to the store, which therefore outlives this local one; the
// null pool makes the constructor take the default.
Ref<UserAgent> CreateUserAgent(ConnectionSpec* spec)
{
   Ref<CookieStore> store;
   CreateCookieStore(std::string(), store);
   return Ref<UserAgent>(new UserAgentImpl(spec, store.Get(), nullptr));
}

Ref<UserAgent> CreateUserAgentWithPool(ConnectionSpec* spec, CookieStore* cookieStore,
                                       HttpConnectionPool* pool)
{
   return Ref<UserAgent>(new UserAgentImpl(spec, cookieStore, pool));
}

} // namespace Http
} // namespace Lattix
