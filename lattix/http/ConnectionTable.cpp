/*
 * Bounds how many connections are open and how much memory those without credentials may hold.
 * Admit gives a new stream a place in entries_ and returns it wrapped in a CountedStream, whose
 * destructor gives the place back. When the table is full, Admit looks for a connection to
 * displace: by the probes, then by state and age, then by a caller that has gone; failing that it
 * refuses the newcomer. The service reports progress through the functions at the end, which find
 * the wrapper by a cast and reach its shared mark and hold. Probes, sockets and Close are used
 * with the table's lock released.
 */
#include "lattix/http/ConnectionTable.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <utility>

#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/LineThrottle.h"
#include "lattix/posix/Time.h"
#include "lattix/system/TCPNativeOptions.h"

namespace Lattix {
namespace Http {

using Service::Logger;

namespace {

// A counted connection: forwards everything to the accepted stream and leaves
// its table when the last reference goes. Completions go to the caller as
// the accepted stream calls them, with the accepted stream: the service keeps
// the counted one until they ran, and a closure of its own per read and write
// would cost an allocation each.
class CountedStream : public System::Stream, public ObjectImpl {
public:
   // inner is the accepted stream, which the table's entry refers to as well. The entry does not
   // refer to this wrapper, so it cannot keep the wrapper from being destroyed.
   CountedStream(const Ref<System::Stream>& inner, const std::shared_ptr<ConnectionTable>& table, uint64_t id,
                 const std::shared_ptr<ConnectionHold>& hold, const std::shared_ptr<ConnectionMark>& mark)
      : inner_(inner), table_(table), id_(id), hold_(hold), mark_(mark)
   {
   }

   const std::shared_ptr<ConnectionHold>& GetHold() const { return hold_; }
   const std::shared_ptr<ConnectionMark>& GetMark() const { return mark_; }

   void SetProbe(const std::weak_ptr<ServingProbe>& probe)
   {
      std::shared_ptr<ConnectionTable> table = table_.lock();
      if (table) {
         table->SetProbe(id_, probe);
      }
   }

   void Write(const char* data, int32_t length) override { inner_->Write(data, length); }
   void WriteV(const struct iovec* buffers, uint64_t count) override { inner_->WriteV(buffers, count); }
   void AsyncWrite(const char* data, int32_t length, const WriteCallback& callback) override
   {
      inner_->AsyncWrite(data, length, callback);
   }
   void AsyncWriteV(const std::vector<struct iovec>& buffers, const WriteCallback& callback) override
   {
      inner_->AsyncWriteV(buffers, callback);
   }
   int32_t Read(char* buffer, int32_t size) override { return inner_->Read(buffer, size); }
   void AsyncRead(char* buffer, int32_t size, const ReadCallback& callback) override
   {
      inner_->AsyncRead(buffer, size, callback);
   }
   void SetWriteTimeout(int64_t timeoutMicros, int32_t logLevel, const char* description) override
   {
      inner_->SetWriteTimeout(timeoutMicros, logLevel, description);
   }
   void SetReadTimeout(int64_t timeoutMicros, int32_t logLevel, const char* description) override
   {
      inner_->SetReadTimeout(timeoutMicros, logLevel, description);
   }
   // The place stays taken after a close; it is the destructor that gives it up.
   void Close() override { inner_->Close(); }
   bool GetBindingInfo(const std::type_info& expectedType, Ref<System::BindingInfo>& local,
                       Ref<System::BindingInfo>& remote) override
   {
      return inner_->GetBindingInfo(expectedType, local, remote);
   }
   std::string ToString() const override { return inner_->ToString(); }

protected:
   // An evicted connection's entry is gone by now, and Remove then does nothing. Ids are not
   // reused, so a late call cannot hit a newer connection.
   ~CountedStream() override
   {
      std::shared_ptr<ConnectionTable> table = table_.lock();
      if (table) {
         table->Remove(id_);
      }
   }

private:
   Ref<System::Stream> inner_;
   // Weak, so that a stream outliving the table finds it gone instead of keeping it alive.
   std::weak_ptr<ConnectionTable> table_;
   const uint64_t id_;
   const std::shared_ptr<ConnectionHold> hold_;
   const std::shared_ptr<ConnectionMark> mark_;
};

// With a grant of G bytes, 1 becomes G, G stays G and G + 1 becomes 2G.
int64_t RoundUpToGrant(int64_t bytes)
{
   return (bytes + ConnectionHold::GRANT_BYTES - 1) / ConnectionHold::GRANT_BYTES * ConnectionHold::GRANT_BYTES;
}

} // namespace

// Splits the limit into one share per place and a common part for strangers. The shares together
// take at most half: with 64 MiB and 256 places a share is at most 32 MiB / 256 = 128 KiB, at
// least 32 MiB stays common, and one stranger may be granted 4 MiB. Zero places would divide by
// zero, hence the test. strangersLimit_ reads share_, so share_ must be declared before it.
ConnectionHold::Budget::Budget(int64_t limit, size_t places)
   : limit_(limit),
     share_(places == 0 ? 0
                        : std::min({FREE_BYTES, limit / 16, limit / 2 / static_cast<int64_t>(places)})),
     strangersLimit_(limit - share_ * static_cast<int64_t>(places)),
     perStranger_(limit / 16)
{
}

// Takes from the common part without a lock, as holds of many connections draw on it at once. A
// forced take skips the test and may push the counter past the limit; IsOverBudget looks for that
// later.
bool ConnectionHold::Budget::TakeStrangers(int64_t bytes, bool force)
{
   if (force) {
      strangers_.fetch_add(bytes);
      return true;
   }
   int64_t used = strangers_.load();
   do {
      if (used + bytes > strangersLimit_) {
         // Nothing was added, so the caller may try again with a smaller amount.
         return false;
      }
   } while (!strangers_.compare_exchange_weak(used, used + bytes));
   return true;
}

ConnectionHold::ConnectionHold(const std::shared_ptr<Budget>& budget) : budget_(budget) {}

ConnectionHold::~ConnectionHold()
{
   // Needs no lock: in the destructor no other owner is left to call in.
   GiveBackLocked(granted_);
}

// Raises the grant by at least need, with lock_ held. A stranger draws on its place's share first,
// then on the common part; the counters change when the whole amount is found, so a refusal leaves
// nothing half taken. With a grant size of 64, a share of 100 of which 60 are used, and a need of
// 50, it tries 64 as 40 + 24; if the common part lacks 24, it tries 50 as 40 + 10.
bool ConnectionHold::GrantLocked(int64_t need, bool force)
{
   if (authenticated_.load(std::memory_order_relaxed)) {
      // Signed-in connections are counted but not refused here.
      int64_t amount = RoundUpToGrant(need);
      budget_->signedIn_.fetch_add(amount);
      granted_ += amount;
      return true;
   }
   // Rounded up when that leaves the stranger within its part, else exact.
   int64_t amount = RoundUpToGrant(need);
   if (granted_ + amount > budget_->perStranger_) {
      amount = need;
      if (!force && granted_ + amount > budget_->perStranger_) {
         return false;
      }
   }
   int64_t fromShare = placed_ ? std::min(amount, std::max<int64_t>(budget_->share_ - fromShare_, 0)) : 0;
   int64_t rest = amount - fromShare;
   if (rest > 0 && !budget_->TakeStrangers(rest, force)) {
      // The exact need was what just failed; there is nothing smaller to try.
      if (amount == need) {
         return false;
      }
      // What the rounding added may be what the strangers' part lacks.
      fromShare = placed_ ? std::min(need, std::max<int64_t>(budget_->share_ - fromShare_, 0)) : 0;
      rest = need - fromShare;
      if (rest > 0 && !budget_->TakeStrangers(rest, force)) {
         return false;
      }
      amount = need;
   }
   // No limit is tested: the constructor already set every place's share aside from the common
   // part.
   budget_->shares_.fetch_add(fromShare);
   fromShare_ += fromShare;
   granted_ += amount;
   return true;
}

// Lowers the grant, with lock_ held; bytes must not exceed granted_. With 100 granted, 40 of them
// from the share, giving back 70 returns 60 to the common part and 10 to the share, which leaves
// 30, all from the share.
void ConnectionHold::GiveBackLocked(int64_t bytes)
{
   if (bytes <= 0) {
      return;
   }
   if (authenticated_.load(std::memory_order_relaxed)) {
      budget_->signedIn_.fetch_sub(bytes);
   } else {
      // What the strangers' part gave goes back first: the share stays the place's.
      int64_t fromStrangers = std::min(bytes, granted_ - fromShare_);
      int64_t fromShare = bytes - fromStrangers;
      if (fromStrangers > 0) {
         budget_->strangers_.fetch_sub(fromStrangers);
      }
      if (fromShare > 0) {
         budget_->shares_.fetch_sub(fromShare);
         fromShare_ -= fromShare;
      }
   }
   granted_ -= bytes;
}

// Adds bytes to the holding and gets a grant for what the present one does not cover. On refusal
// held_ and the grant stay as they were, so the caller has nothing to undo.
bool ConnectionHold::Take(int64_t bytes, bool force)
{
   std::lock_guard<std::mutex> guard(lock_);
   int64_t held = held_.load(std::memory_order_relaxed);
   // A grant kept spare, or one forced past the stranger's part, is no room for more.
   if (!force && !authenticated_.load(std::memory_order_relaxed) &&
       Beyond(held + bytes) > budget_->perStranger_) {
      return false;
   }
   // Zero or less when the spare grant covers the new holding.
   int64_t need = Beyond(held + bytes) - granted_;
   if (need > 0 && !GrantLocked(need, force)) {
      return false;
   }
   held_.store(held + bytes, std::memory_order_relaxed);
   return true;
}

bool ConnectionHold::TryHold(int64_t bytes)
{
   return bytes <= 0 || Take(bytes, false);
}

// For bytes that are held already and cannot be refused. Take returns true whenever force is set,
// so its result is dropped.
void ConnectionHold::Hold(int64_t bytes)
{
   if (bytes > 0) {
      Take(bytes, true);
   }
}

// The caller must release no more than it took. A spare of three grants gives back two and keeps
// one; a spare below two grants is left alone.
void ConnectionHold::Release(int64_t bytes)
{
   if (bytes <= 0) {
      return;
   }
   std::lock_guard<std::mutex> guard(lock_);
   int64_t held = held_.load(std::memory_order_relaxed) - bytes;
   held_.store(held, std::memory_order_relaxed);
   // A grant kept spare, so that a connection whose holding swings at one
   // boundary does not take and give back at each swing.
   int64_t spare = granted_ - Beyond(held);
   if (spare >= 2 * GRANT_BYTES) {
      GiveBackLocked(spare - GRANT_BYTES);
   }
}

// Tells whether a stranger should be stopped, either for its own grant or for the strangers' sum.
// For the sum it must itself hold more than 2 * FREE_BYTES, so a connection holding little does
// not pay for what others took.
bool ConnectionHold::IsOverBudget() const
{
   if (authenticated_.load(std::memory_order_relaxed)) {
      return false;
   }
   int64_t granted;
   {
      std::lock_guard<std::mutex> guard(lock_);
      granted = granted_;
   }
   // A refusal's reset waits in nghttp2 until the write in flight is done:
   // overshoots of that size pass.
   if (granted > budget_->perStranger_ + 2 * FREE_BYTES) {
      return true;
   }
   return Held() > 2 * FREE_BYTES && budget_->strangers_.load() > budget_->strangersLimit_ + 2 * FREE_BYTES;
}

// Moves the whole grant to the signed-in counter, after which GrantLocked and GiveBackLocked use
// that counter alone. With 100 granted, 40 from the share, the common part drops by 60, the shares
// by 40, and signedIn_ rises by 100.
void ConnectionHold::MarkAuthenticated()
{
   std::lock_guard<std::mutex> guard(lock_);
   // A second call must not move the same grant twice.
   if (authenticated_.exchange(true)) {
      return;
   }
   budget_->strangers_.fetch_sub(granted_ - fromShare_);
   budget_->shares_.fetch_sub(fromShare_);
   budget_->signedIn_.fetch_add(granted_);
   fromShare_ = 0;
}

// Called when the connection loses its place but may still hold bytes. The share belongs to the
// place and goes to the newcomer, so what was drawn from it is charged to the common part, without
// a limit test. Later grants get nothing from a share.
void ConnectionHold::LeavePlace()
{
   std::lock_guard<std::mutex> guard(lock_);
   placed_ = false;
   if (fromShare_ > 0) {
      budget_->shares_.fetch_sub(fromShare_);
      budget_->strangers_.fetch_add(fromShare_);
      fromShare_ = 0;
   }
}

bool ConnectionHold::IsPlaced() const
{
   std::lock_guard<std::mutex> guard(lock_);
   return placed_;
}

// The limit also serves as the number of places the budget is split over. The holds share the
// budget, so it outlives the table while one of them remains.
ConnectionTable::ConnectionTable(size_t limit, const Ref<Service::Logger>& logger, int64_t maxHeldBytes)
   : limit_(limit), logger_(logger), budget_(std::make_shared<ConnectionHold::Budget>(maxHeldBytes, limit))
{
}

// Returns 0 when the table is full, so 0 cannot be a connection's id. Ids rise with each
// admission, which makes walking the map a walk from the oldest to the newest.
uint64_t ConnectionTable::PlaceLocked(const Ref<System::Stream>& stream, const std::shared_ptr<ConnectionMark>& mark,
                                      const std::shared_ptr<ConnectionHold>& hold, int64_t nowUs)
{
   if (entries_.size() >= limit_) {
      return 0;
   }
   uint64_t id = nextId_++;
   Entry& entry = entries_[id];
   entry.stream = stream;
   entry.mark = mark;
   entry.hold = hold;
   entry.acceptedUs = nowUs;
   return id;
}

// Copies the probes of serving strangers, oldest first, so that they can be asked after lock_ is
// released.
void ConnectionTable::CollectProbesLocked(Candidates& candidates)
{
   for (const auto& entry : entries_) {
      if (!entry.second.probe.expired() && !entry.second.hold->IsAuthenticated() &&
          entry.second.mark->load(std::memory_order_relaxed) == CONNECTION_SERVING) {
         candidates.emplace_back(entry.first, entry.second.probe);
      }
   }
}

std::map<uint64_t, ConnectionTable::Entry>::iterator ConnectionTable::FindClosableLocked(
   int64_t nowUs, Reason& reason, const std::vector<uint64_t>& sending)
{
   // The oldest of each kind: a request waiting for a thread, whatever its
   // age; past the grace idle, then arriving; within it one that answered a
   // request before; then, whatever its age, one serving a caller it
   // answered before (callers that come back with request after request
   // must not make the table's new callers close each other); then, within
   // the grace, idle (its caller about to send), then arriving (its caller
   // sending now).
   enum { WAITING, OLD_IDLE, OLD_ARRIVING, NEW_ANSWERED, SERVED_AGAIN, NEW_IDLE, NEW_ARRIVING, KINDS };
   // The end iterator stands for a kind not found yet; the first of a kind met is its oldest.
   auto found = std::vector<std::map<uint64_t, Entry>::iterator>(KINDS, entries_.end());
   for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
      uint8_t state = entry->second.mark->load(std::memory_order_relaxed);
      // Signed-in connections are not closed to make room.
      if (entry->second.hold->IsAuthenticated()) {
         continue;
      }
      if (state == CONNECTION_SERVING) {
         if (entry->second.hold->HasAnswered() && found[SERVED_AGAIN] == entries_.end()) {
            found[SERVED_AGAIN] = entry;
         }
         continue;
      }
      // This kind ranks first, so the search can stop. That is why found[WAITING] stays unfilled
      // and the loop below starts at OLD_IDLE.
      if (state == CONNECTION_QUEUED) {
         reason = QUEUED;
         return entry;
      }
      bool young = nowUs - entry->second.acceptedUs <= IDLE_GRACE_US;
      bool arriving = state == CONNECTION_ARRIVING ||
                      (young && std::find(sending.begin(), sending.end(), entry->first) != sending.end());
      // Relies on each arriving kind following its idle kind in the enum. An old arriving one
      // gives OLD_IDLE + 1 = OLD_ARRIVING; a young one listed in sending gives NEW_IDLE + 1 =
      // NEW_ARRIVING.
      int kind = young && entry->second.hold->HasAnswered() ? NEW_ANSWERED
                                                            : (young ? NEW_IDLE : OLD_IDLE) + (arriving ? 1 : 0);
      if (found[kind] == entries_.end()) {
         found[kind] = entry;
      }
   }
   // Indexed by kind, so its order must follow the enum; both arriving kinds share one reason.
   static const Reason kReasons[] = {QUEUED, IDLE, ARRIVING, ANSWERED, SERVING_AGAIN, YOUNG_IDLE, ARRIVING};
   for (int kind = OLD_IDLE; kind < KINDS; ++kind) {
      if (found[kind] != entries_.end()) {
         reason = kReasons[kind];
         return found[kind];
      }
   }
   return entries_.end();
}

// Picks the connections FindClosableLocked ranks as NEW_IDLE, oldest first and at most
// YOUNG_IDLE_CHECKED of them. The references keep the streams alive while they are asked without
// the lock.
void ConnectionTable::CollectYoungIdleLocked(int64_t nowUs, const std::vector<uint64_t>& sending,
                                             std::vector<std::pair<uint64_t, Ref<System::Stream>>>& youngIdle)
{
   for (const auto& entry : entries_) {
      if (youngIdle.size() >= YOUNG_IDLE_CHECKED) {
         return;
      }
      if (entry.second.mark->load(std::memory_order_relaxed) == CONNECTION_IDLE &&
          !entry.second.hold->IsAuthenticated() && !entry.second.hold->HasAnswered() &&
          nowUs - entry.second.acceptedUs <= IDLE_GRACE_US &&
          std::find(sending.begin(), sending.end(), entry.first) == sending.end()) {
         youngIdle.emplace_back(entry.first, entry.second.stream);
      }
   }
}

// Puts the newcomer in the place of found. The erase must come before PlaceLocked, which refuses
// while the table is full. The old stream moves into evicted so that the caller can log and close
// it after unlocking.
uint64_t ConnectionTable::TakePlaceLocked(std::map<uint64_t, Entry>::iterator found, const Ref<System::Stream>& stream,
                                          const std::shared_ptr<ConnectionMark>& mark,
                                          const std::shared_ptr<ConnectionHold>& hold, int64_t nowUs,
                                          Ref<System::Stream>& evicted)
{
   found->second.hold->LeavePlace();
   evicted.Swap(found->second.stream);
   entries_.erase(found);
   return PlaceLocked(stream, mark, hold, nowUs);
}

uint64_t ConnectionTable::PlaceByProbes(const Candidates& candidates, const Ref<System::Stream>& stream,
                                        const std::shared_ptr<ConnectionMark>& mark,
                                        const std::shared_ptr<ConnectionHold>& hold, int64_t nowUs,
                                        Ref<System::Stream>& evicted, Reason& reason)
{
   // Pass 1 asks all candidates whether they wait on their own peer; the weaker reason for
   // closing, answers on their way to a stranger, is tried when none does.
   for (int pass = 1; pass <= 2; ++pass) {
      for (const auto& candidate : candidates) {
         std::shared_ptr<ServingProbe> probe = candidate.second.lock();
         if (!probe ||
             !(pass == 1 ? probe->ServesOnlyWhatItsPeerHolds() : probe->ServesOnlyAnswersToAStranger())) {
            continue;
         }
         std::lock_guard<std::mutex> guard(lock_);
         // The probe was asked without the lock, so the connection may have left, signed in or
         // finished serving since; it is looked up and tested again.
         auto found = entries_.find(candidate.first);
         if (found != entries_.end() && !found->second.hold->IsAuthenticated() &&
             found->second.mark->load(std::memory_order_relaxed) == CONNECTION_SERVING) {
            found->second.hold->LeavePlace();
            evicted.Swap(found->second.stream);
            entries_.erase(found);
            reason = pass == 1 ? PEER_HELD : STRANGERS_ANSWERS;
         }
         // With the candidate gone the place is free; else one that left meanwhile may make it.
         uint64_t id = PlaceLocked(stream, mark, hold, nowUs);
         if (id != 0) {
            return id;
         }
      }
   }
   return 0;
}

// The last resort before a refusal. It copies the serving streams under the lock, signed-in ones
// included, then asks their sockets without it. The connection found gives up its place but goes
// on running, so more streams than the limit can be open for a while.
uint64_t ConnectionTable::PlaceOfAGoneCaller(const Ref<System::Stream>& stream,
                                             const std::shared_ptr<ConnectionMark>& mark,
                                             const std::shared_ptr<ConnectionHold>& hold, int64_t nowUs,
                                             Ref<System::Stream>& left)
{
   // Only a serving connection keeps a caller that has gone: any other reads
   // the end of its caller's stream itself and closes.
   std::vector<std::pair<uint64_t, Ref<System::Stream>>> serving;
   {
      std::lock_guard<std::mutex> guard(lock_);
      for (const auto& entry : entries_) {
         if (entry.second.mark->load(std::memory_order_relaxed) == CONNECTION_SERVING) {
            serving.emplace_back(entry.first, entry.second.stream);
         }
      }
   }
   for (const auto& candidate : serving) {
      if (!HasCallerGone(candidate.second.Get())) {
         continue;
      }
      std::lock_guard<std::mutex> guard(lock_);
      auto found = entries_.find(candidate.first);
      if (found != entries_.end()) {
         // Not closed: the handler's answer still goes to a caller that only shut its end.
         found->second.hold->LeavePlace();
         left.Swap(found->second.stream);
         entries_.erase(found);
      }
      // Also succeeds when the candidate had left by itself and freed a place.
      uint64_t id = PlaceLocked(stream, mark, hold, nowUs);
      if (id != 0) {
         return id;
      }
   }
   return 0;
}

Ref<System::Stream> ConnectionTable::Admit(const Ref<System::Stream>& stream)
{
   return Admit(stream, System::GetMonotonicTimeMicros());
}

// Returns the counted stream, or closes the new one and returns null when no room can be made.
// nowUs is compared with acceptedUs, so both must come from the same clock.
Ref<System::Stream> ConnectionTable::Admit(const Ref<System::Stream>& stream, int64_t nowUs)
{
   auto mark = std::make_shared<ConnectionMark>(CONNECTION_IDLE);
   auto hold = std::make_shared<ConnectionHold>(budget_);
   Ref<System::Stream> evicted;
   Reason reason = IDLE;
   Candidates candidates;
   uint64_t id;
   {
      std::lock_guard<std::mutex> guard(lock_);
      id = PlaceLocked(stream, mark, hold, nowUs);
      if (id == 0) {
         CollectProbesLocked(candidates);
      }
   }
   if (id == 0) {
      id = PlaceByProbes(candidates, stream, mark, hold, nowUs, evicted, reason);
   }
   // A young connection that has sent nothing the service read may be a
   // caller whose request is in but not read yet: asked, no lock held,
   // before it is closed as one that never sends.
   std::vector<uint64_t> sending;
   // The first round finds out whether a young idle connection would have to go; the second
   // decides with sending filled in. If A and B have sent and C has not, sending becomes A, B and
   // the second round takes C. If all those asked have sent and no better kind exists, the oldest
   // of them goes as arriving.
   for (int round = 0; id == 0 && round < 2; ++round) {
      std::vector<std::pair<uint64_t, Ref<System::Stream>>> youngIdle;
      {
         std::lock_guard<std::mutex> guard(lock_);
         id = PlaceLocked(stream, mark, hold, nowUs);
         auto found = id == 0 ? FindClosableLocked(nowUs, reason, sending) : entries_.end();
         // Either a place came free, and id is set, or nothing can be closed, and id is still 0.
         if (found == entries_.end()) {
            break;
         }
         if (reason != YOUNG_IDLE || round == 1) {
            id = TakePlaceLocked(found, stream, mark, hold, nowUs, evicted);
            break;
         }
         CollectYoungIdleLocked(nowUs, sending, youngIdle);
      }
      // Oldest first, up to the first that never sent: that one goes.
      for (const auto& candidate : youngIdle) {
         if (!HasCallerSent(candidate.second.Get())) {
            break;
         }
         sending.push_back(candidate.first);
      }
   }
   Ref<System::Stream> left;
   if (id == 0) {
      id = PlaceOfAGoneCaller(stream, mark, hold, nowUs, left);
   }
   if (id == 0) {
      static Service::LineThrottle refused;
      Service::LogThrottled(refused, logger_.Get(), Service::LOG_WARNING,
                            "Refusing connection %1: all %2 connections are serving requests",
                            static_cast<const Object*>(stream.Get()), static_cast<uint64_t>(limit_));
      stream->Close();
      return nullptr;
   }
   // Closed with lock_ released: should this drop the last reference to its counted stream, the
   // destructor calls Remove, which takes lock_.
   if (!evicted.IsNull()) {
      LogRoomMade(reason, evicted.Get());
      evicted->Close();
   } else if (!left.IsNull()) {
      LogRoomMade(CALLER_GONE, left.Get());
   }
   if (LATTIX_LOG_ENABLED(logger_, Service::LOG_TRIVIA)) {
      // Count takes lock_, so it must not be held here.
      Logger::Log(logger_.Get(), Service::LOG_TRIVIA, "Admitted connection; %1 open",
                  static_cast<uint64_t>(Count()));
   }
   // shared_from_this needs the table to be owned by a shared_ptr.
   return Ref<System::Stream>(new CountedStream(stream, shared_from_this(), id, hold, mark));
}

// Each reason has a throttle of its own, so a frequent one does not silence the others.
void ConnectionTable::LogRoomMade(Reason reason, const Object* connection)
{
   // One line per newcomer at the bound, and newcomers come as often as callers like.
   static Service::LineThrottle throttles[SERVING_AGAIN + 1];
   // Indexed by reason: the order must follow the Reason values, with SERVING_AGAIN last, as it
   // sizes the throttles.
   static const char* const kFormats[] = {
      "At %1 connections: closing %2, whose answers wait only on its peer, for a new one",
      "At %1 connections: closing %2, whose answers to a caller without credentials are on their way, for a new one",
      "At %1 connections: closing %2, whose request waits for a thread, for a new one",
      "At %1 connections: closing %2, which has no request under way, for a new one",
      "At %1 connections: closing %2, whose request is still arriving, for a new one",
      "At %1 connections: closing %2, which answered a caller without credentials before, for a new one",
      "At %1 connections: closing %2, which has no request under way yet, for a new one",
      "At %1 connections: %2, whose caller has gone, gives up its place for a new one",
      "At %1 connections: closing %2, which serves a caller without credentials it answered before, for a new one",
   };
   Service::LogThrottled(throttles[reason], logger_.Get(), Service::LOG_WARNING, kFormats[reason],
                         static_cast<uint64_t>(limit_), connection);
}

size_t ConnectionTable::Count()
{
   std::lock_guard<std::mutex> guard(lock_);
   return entries_.size();
}

// Marks change without lock_, so the count may be out of date as soon as it is returned.
size_t ConnectionTable::CountIn(ConnectionState state)
{
   std::lock_guard<std::mutex> guard(lock_);
   return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(), [state](const auto& entry) {
      return entry.second.mark->load(std::memory_order_relaxed) == state;
   }));
}

uint64_t ConnectionTable::CountAdmitted()
{
   std::lock_guard<std::mutex> guard(lock_);
   // A refused connection uses up no id. With the first id being 1, three admissions leave nextId_
   // at 4.
   return nextId_ - 1;
}

void ConnectionTable::Remove(uint64_t id)
{
   // Declared before the guard and so destroyed after it: the table's reference to the stream is
   // dropped once lock_ is free.
   Ref<System::Stream> released;
   std::lock_guard<std::mutex> guard(lock_);
   auto found = entries_.find(id);
   if (found == entries_.end()) {
      return;
   }
   released.Swap(found->second.stream);
   entries_.erase(found);
}

void ConnectionTable::SetProbe(uint64_t id, const std::weak_ptr<ServingProbe>& probe)
{
   std::lock_guard<std::mutex> guard(lock_);
   auto found = entries_.find(id);
   if (found != entries_.end()) {
      found->second.probe = probe;
   }
}

// Does nothing for a null stream or one that did not come from Admit; the three functions below
// treat such streams alike, the getters by returning null.
void SetConnectionProbe(System::Stream* stream, const std::weak_ptr<ServingProbe>& probe)
{
   auto* counted = dynamic_cast<CountedStream*>(stream);
   if (counted != nullptr) {
      counted->SetProbe(probe);
   }
}

std::shared_ptr<ConnectionHold> GetConnectionHold(System::Stream* stream)
{
   auto* counted = dynamic_cast<CountedStream*>(stream);
   return counted != nullptr ? counted->GetHold() : nullptr;
}

void MarkConnectionState(System::Stream* stream, ConnectionState state)
{
   auto* counted = dynamic_cast<CountedStream*>(stream);
   if (counted != nullptr) {
      counted->GetMark()->store(state, std::memory_order_relaxed);
   }
}

std::shared_ptr<ConnectionMark> GetConnectionMark(System::Stream* stream)
{
   auto* counted = dynamic_cast<CountedStream*>(stream);
   return counted != nullptr ? counted->GetMark() : nullptr;
}

// Asks the kernel for the socket's TCP state. A stream without native options counts as not gone,
// as does a failure other than EBADF. A caller that shut down just its sending side also shows as
// TCP_CLOSE_WAIT, which is why PlaceOfAGoneCaller leaves the stream open.
bool HasCallerGone(System::Stream* stream)
{
   auto* options = dynamic_cast<System::TCPNativeOptions*>(stream);
   if (options == nullptr) {
      return false;
   }
   struct tcp_info info {};
   int length = static_cast<int>(sizeof info);
   if (options->GetNativeOption(IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
      // Closed already: nothing of it is the caller's any more.
      return errno == EBADF;
   }
   // Its end shut (FIN in), or the connection reset.
   return info.tcpi_state == TCP_CLOSE_WAIT || info.tcpi_state == TCP_LAST_ACK || info.tcpi_state == TCP_CLOSE ||
          info.tcpi_state == TCP_CLOSING;
}

bool HasCallerSent(System::Stream* stream)
{
   auto* options = dynamic_cast<System::TCPNativeOptions*>(stream);
   if (options == nullptr) {
      return false;
   }
   // The system's record past the fields the C library names: the bytes received follow them.
   struct {
      // The fields after known must keep the order and widths of the kernel's record, or
      // bytesReceived would read another value.
      struct tcp_info known;
      uint64_t pacingRate;
      uint64_t maxPacingRate;
      uint64_t bytesAcked;
      uint64_t bytesReceived;
   } info{};
   // The kernel sets length to what it filled in. One whose record ends before bytesReceived gives
   // false, the same answer as for a caller that sent nothing.
   int length = static_cast<int>(sizeof info);
   if (options->GetNativeOption(IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
       length < static_cast<int>(offsetof(decltype(info), bytesReceived) + sizeof info.bytesReceived)) {
      return false;
   }
   // Counts what arrived since the connection opened, whether or not the service has read it.
   return info.bytesReceived > 0;
}

} // namespace Http
} // namespace Lattix
