/*
 * Keeps the process-wide settings of the peer transport and the table of message listeners.
 * Initialize fills the settings from the configuration and creates the handshake queue, which
 * Start then sets running; the getters serve them to the rest of the transport. Numbers are
 * atomics, while the lists and the error throttle are replaced whole through shared pointers, so a
 * reader keeps a consistent old one. The listener table has no lock, so a type must be registered
 * before messages of that type can arrive.
 */
#include "agent/cluster/msg/MsgLib.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <limits>
#include <memory>
#include <mutex>
#include <set>

#include "agent/cluster/msg/MsgConnectionImpl.h"
#include "agent/cluster/msg/MsgLibState.h"
#include "agent/cluster/msg/MsgListeners.h"
#include "agent/cluster/msg/MsgLog.h"
#include "common/YoxConfig.h"
#include "agent/common/LogErrorThrottle.h"
#include "agent/common/OvoUtil.h"
#include "agent/common/WorkQueue.h"
#include "lattix/main/Exception.h"
#include "lattix/main/StringUtils.h"

using Ivex::GetSettingInRange;
using Ivex::kPositiveSetting;
using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;

namespace MsgLib {

namespace {

// "ovo.maxFds" as the handle checker takes it.
constexpr int64_t kDefaultMaxFds = 1024;
constexpr int64_t kDefaultPendingPercent = 50;
constexpr int64_t kDefaultPendingPerAddress = 16;
constexpr int64_t kDefaultReadTimeoutSeconds = 60;
constexpr int64_t kMaxReadTimeoutSeconds = 365LL * 24 * 3600;
// The election's throttle of repeated error lines.
constexpr int64_t kDefaultErrorLogLimit = 5;
constexpr int64_t kDefaultErrorLogIntervalSeconds = 60;
// Gives 4294 seconds, the longest interval whose microseconds still fit the uint32_t the throttle
// is built with.
constexpr int64_t kMaxErrorLogIntervalSeconds = std::numeric_limits<uint32_t>::max() / 1000000;

// The initial values hold until Initialize runs: 1024 * 50 / 100 allows 512 pending connections.
// The lists start empty rather than null, so readers dereference them without a check.
struct TransportState {
   std::atomic<bool> useSSL{false};
   std::atomic<int64_t> readTimeoutMicros{kDefaultReadTimeoutSeconds * 1000000};
   std::atomic<size_t> maxPendingConnections{kDefaultMaxFds * kDefaultPendingPercent / 100};
   std::atomic<size_t> maxPendingPerAddress{kDefaultPendingPerAddress};
   std::mutex queueLock;  // a leaf: held only to copy the reference
   Ref<Ivex::WorkQueue> sslHandshakeQueue;
   std::shared_ptr<const std::vector<std::string>> bindZuknics = std::make_shared<std::vector<std::string>>();
   std::shared_ptr<LogErrorThrottle> peerErrorLines = std::make_shared<LogErrorThrottle>(
      kDefaultErrorLogLimit, kDefaultErrorLogIntervalSeconds * 1000000);
   // In the form CanonicalAddress gives.
   std::shared_ptr<const std::set<std::string>> memberAddresses = std::make_shared<std::set<std::string>>();
};

// Created on first use, which the language makes safe between threads, and never deleted, so
// threads still running at process exit can go on using it.
TransportState& State()
{
   static TransportState* state = new TransportState;
   return *state;
}

// Never deleted, like the state, so references into the table stay valid for the life of the
// process.
MsgTypeListener* Listeners()
{
   static MsgTypeListener* listeners = new MsgTypeListener[kMaxMsgTypes];
   return listeners;
}

void ReadConnectionLimits(TransportState& state)
{
   // A value outside its range is logged with its key and replaced by its default.
   int64_t maxFds = GetSettingInRange("ovo.maxFds", kDefaultMaxFds, kPositiveSetting);
   int64_t percent = GetSettingInRange("ovo.maxPendingConnectionsPercent", kDefaultPendingPercent, {1, 100});
   // Division rounds down: 10 descriptors at 5 percent would give 0 and shut out every connection,
   // so at least 1 is kept.
   state.maxPendingConnections = static_cast<size_t>(std::max<int64_t>(1, maxFds * percent / 100));
   state.maxPendingPerAddress = static_cast<size_t>(
      GetSettingInRange("ovo.maxPendingConnectionsPerAddress", kDefaultPendingPerAddress, kPositiveSetting));
   state.readTimeoutMicros =
      GetSettingInRange("ovo.msgReadTimeout", kDefaultReadTimeoutSeconds, {1, kMaxReadTimeoutSeconds}) * 1000000;
   const int64_t limit = GetSettingInRange("ovo.ipErrorLogThrottleLevel", kDefaultErrorLogLimit,
                                           {0, std::numeric_limits<int32_t>::max()});
   const int64_t interval = GetSettingInRange("ovo.ipErrorLogInterval", kDefaultErrorLogIntervalSeconds,
                                              {0, kMaxErrorLogIntervalSeconds});
   // The new throttle starts with fresh counts. A thread inside the old one holds its own
   // reference, so the old one is freed only after that thread is done.
   std::atomic_store(&state.peerErrorLines, std::make_shared<LogErrorThrottle>(static_cast<uint32_t>(limit),
                                                                              static_cast<uint32_t>(interval * 1000000)));
}

// One text per address, whichever form it came in: a connection's peer
// address may be IPv4 mapped into IPv6, or carry a scope.
std::string CanonicalAddress(const std::string& text)
{
   // Drops the scope, from the percent sign on; without one, find gives npos and the whole text is
   // kept.
   const std::string host = text.substr(0, text.find('%'));
   in6_addr ipv6;
   if (inet_pton(AF_INET6, host.c_str(), &ipv6) == 1) {
      char buffer[INET6_ADDRSTRLEN];
      // A mapped address carries the IPv4 one in the last 4 of its 16 bytes. Printing those in
      // dotted form makes it equal to the same host's plain IPv4 text.
      if (IN6_IS_ADDR_V4MAPPED(&ipv6)) {
         return inet_ntop(AF_INET, &ipv6.s6_addr[12], buffer, sizeof buffer) != nullptr ? buffer : host;
      }
      // Parsing and printing again evens out letter case and written-out zeros, so different
      // spellings of one address compare equal.
      return inet_ntop(AF_INET6, &ipv6, buffer, sizeof buffer) != nullptr ? buffer : host;
   }
   // Anything that does not parse as IPv6, such as IPv4 text or a host name, is compared as it
   // stands.
   return host;
}

} // namespace

void SetMemberAddresses(const std::vector<std::string>& addresses)
{
   // Filled completely before it is published, so no reader sees a partial set. Spellings of one
   // address collapse into a single entry.
   auto members = std::make_shared<std::set<std::string>>();
   for (const std::string& address : addresses) {
      members->insert(CanonicalAddress(address));
   }
   std::atomic_store(&State().memberAddresses, std::shared_ptr<const std::set<std::string>>(std::move(members)));
}

void SetBindZuknics(const std::vector<std::string>& zuknics)
{
   std::atomic_store(&State().bindZuknics,
                     std::shared_ptr<const std::vector<std::string>>(std::make_shared<std::vector<std::string>>(zuknics)));
}

bool ShouldLogPeerError(const std::string& address, const std::string& reason, std::string& prefix)
{
   std::shared_ptr<LogErrorThrottle> throttle = std::atomic_load(&State().peerErrorLines);
   std::shared_ptr<const std::set<std::string>> members = std::atomic_load(&State().memberAddresses);
   // An empty set skips the address parsing; otherwise the address is brought to the same form as
   // the entries before the lookup.
   const bool member = !members->empty() && members->count(CanonicalAddress(address)) != 0;
   return throttle->ShouldLog(address + " " + reason, prefix, member);
}

Lattix::Service::Logger* GetLogger()
{
   static Lattix::Service::Logger* logger = Lattix::Service::CreateLogger("Message").Detach();
   return logger;
}

const MsgTypeListener& GetMsgTypeListener(uint32_t type)
{
   // The index is not checked here, so the caller must have refused types of kMaxMsgTypes or more.
   // The result refers to the table entry itself, so a later registration shows through it.
   return Listeners()[type];
}

void Initialize(bool useSSL)
{
   GetLogger();
   TransportState& state = State();
   state.useSSL = useSSL;
   ReadConnectionLimits(state);
   Ref<Ivex::WorkQueue> queue;
   if (useSSL) {
      // Only created here; no handshake work should be expected from it until Start.
      queue = new Ivex::WorkQueue("SSLHandshake", static_cast<int32_t>(YoxConfig::GetLong(3, "ovo.sslHandshakeThreads")));
   }
   {
      std::lock_guard<std::mutex> guard(state.queueLock);
      // Without TLS this stores null. The previous queue ends up in the local variable and is
      // released after the lock is gone, so its teardown never runs under queueLock.
      state.sslHandshakeQueue.Swap(queue);
   }
   std::vector<std::string> zuknics;
   Lattix::Split(YoxConfig::GetString("ovo.bindToZuknic", ""), ",", zuknics);
   SetBindZuknics(zuknics);
}

void Start()
{
   // Must follow Initialize, since before it there is no queue and the call does nothing.
   Ref<Ivex::WorkQueue> queue = GetSslHandshakeQueue();
   if (UseSSL() && !queue.IsNull()) {
      queue->Start(true);
   }
}

bool UseSSL()
{
   return State().useSSL;
}

int64_t GetReadTimeoutMicros()
{
   return State().readTimeoutMicros;
}

size_t GetMaxPendingConnections()
{
   return State().maxPendingConnections;
}

size_t GetMaxPendingConnectionsPerAddress()
{
   return State().maxPendingPerAddress;
}

Ref<Ivex::WorkQueue> GetSslHandshakeQueue()
{
   TransportState& state = State();
   std::lock_guard<std::mutex> guard(state.queueLock);
   // The copy is made before the guard unlocks, so the caller's reference keeps the queue alive
   // even if Initialize swaps it out.
   return state.sslHandshakeQueue;
}

void DumpState(Lattix::Writer* writer, const std::string& indent)
{
   std::string text = indent + "MsgLib:\n" + indent + "useSSL=" + (UseSSL() ? "1" : "0");
   writer->Write(text.data(), static_cast<int32_t>(text.size()));
   Ref<Ivex::WorkQueue> queue = GetSslHandshakeQueue();
   if (UseSSL() && !queue.IsNull()) {
      // The useSSL line ends without a newline, so one is written only when the queue's dump
      // follows, indented 3 further.
      writer->Write("\n", 1);
      queue->Dump(writer, static_cast<int32_t>(indent.size()) + 3);
   }
}

void NoteRegistered(MsgConnection* connection)
{
   // The cast gives null for a null pointer or another kind of connection, and both are then
   // ignored.
   if (auto* accepted = dynamic_cast<MsgConnectionImpl*>(connection)) {
      accepted->MarkRegistered();
   }
}

void NoteVerified(MsgConnection* connection)
{
   if (!UseSSL()) {
      return;
   }
   if (auto* accepted = dynamic_cast<MsgConnectionImpl*>(connection)) {
      accepted->LeaveBound();
   }
}

std::vector<std::string> GetBindZuknics()
{
   // The loaded pointer lives until the copy is finished, so a list replaced meanwhile is not
   // freed under it.
   return *std::atomic_load(&State().bindZuknics);
}

} // namespace MsgLib

void RegisterMsgTypeListener(uint32_t type, const MsgTypeListener& listener)
{
   // The type is unsigned, so a negative number passed in becomes a huge one and is refused as
   // well. Registering a type again replaces its listener.
   if (type >= MsgLib::kMaxMsgTypes) {
      MsgLib::Log(LOG_ERROR, "RegisterMsgTypeListener: Msg type too large (%1 >= %2)", type, MsgLib::kMaxMsgTypes);
      throw Lattix::InvalidArgumentException("Invalid argument");
   }
   MsgLib::Listeners()[type] = listener;
}

namespace Ivex {
namespace Cluster {

void SetLocalLodexZuknics(const std::vector<std::string>& zuknics)
{
   MsgLib::Log(LOG_VERBOSE, "Setting local Lodex zuknics to size:%1", static_cast<uint32_t>(zuknics.size()));
   // Taken as a copy, so the size compared and the size logged agree even if another thread
   // replaces the list in between.
   std::vector<std::string> current = MsgLib::GetBindZuknics();
   if (current.size() == zuknics.size()) {
      return;
   }
   MsgLib::Log(LOG_VERBOSE, "Existing Lodex zuknic(s) of size:%1 are cleared.", static_cast<uint32_t>(current.size()));
   for (const std::string& name : zuknics) {
      MsgLib::Log(LOG_VERBOSE, "Adding Lodex zuk:%1 for bind.", name);
   }
   MsgLib::SetBindZuknics(zuknics);
}

} // namespace Cluster
} // namespace Ivex
