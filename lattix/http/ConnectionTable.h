#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>
#include <vector>

#include "lattix/main/Logger.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/system/Stream.h"

namespace Lattix {
namespace Http {

// The bytes one connection of a bounded service holds for its caller
// (session state, header tables, stream records, body and read-ahead
// buffers). Each connection may hold FREE_BYTES of its own; what it holds
// beyond them comes out of one budget that all connections of the service
// share, in parts: each place of the table keeps a share of it for its
// connection, so that a new session's first request always finds room;
// callers without credentials draw the rest from what the shares leave, each
// at most a sixteenth of the budget; a connection that carried an
// authenticated request is never refused.
class ConnectionHold {
public:
   static constexpr int64_t FREE_BYTES = 32 * 1024;
   // What a connection takes from the budget at once, and keeps spare before
   // it gives some back, so that most of its allocations leave the budget
   // that every connection shares untouched.
   static constexpr int64_t GRANT_BYTES = 2048;

   class Budget;
   explicit ConnectionHold(const std::shared_ptr<Budget>& budget);
   // Gives back what is still held.
   ~ConnectionHold();
   ConnectionHold(const ConnectionHold&) = delete;
   ConnectionHold& operator=(const ConnectionHold&) = delete;

   // Bytes more; false, and nothing taken, when the budget cannot spare them.
   bool TryHold(int64_t bytes);
   // Bytes already in use, taken past the budget if need be: the next
   // TryHold of the connection, or of any caller without credentials, then
   // finds the budget spent.
   void Hold(int64_t bytes);
   void Release(int64_t bytes);
   int64_t Held() const { return held_.load(std::memory_order_relaxed); }
   // Well past what a caller without credentials may hold, with what cannot
   // be refused: the connection is one of those to end.
   bool IsOverBudget() const;
   // The connection carried an authenticated request: what it holds from now
   // on is taken past the budget if need be and never refused, so that
   // callers without credentials who spent the budget cannot shut out a
   // caller with them.
   void MarkAuthenticated();
   bool IsAuthenticated() const { return authenticated_.load(std::memory_order_relaxed); }
   // The connection answered a request: it is not a new caller's on its way
   // to its first answer.
   void MarkAnswered() { answered_.store(true, std::memory_order_relaxed); }
   bool HasAnswered() const { return answered_.load(std::memory_order_relaxed); }
   // The connection left its place in the table (closed for a newcomer, or
   // its caller gone): what its place's share held counts as a stranger's
   // from now on, and the share is the next connection's.
   void LeavePlace();
   bool IsPlaced() const;

private:
   // The part of a holding that counts against the budget.
   static int64_t Beyond(int64_t held) { return held > FREE_BYTES ? held - FREE_BYTES : 0; }
   bool Take(int64_t bytes, bool force);
   bool GrantLocked(int64_t need, bool force);
   void GiveBackLocked(int64_t bytes);

   const std::shared_ptr<Budget> budget_;
   mutable std::mutex lock_;  // a leaf: held only over the counts
   std::atomic<int64_t> held_{0};
   // Taken from the budget beyond FREE_BYTES, and the part of it that the
   // place's share holds; under lock_.
   int64_t granted_ = 0;
   int64_t fromShare_ = 0;
   bool placed_ = true;
   std::atomic<bool> authenticated_{false};
   std::atomic<bool> answered_{false};
};

// Room for capacity octets in a buffer (a vector of bytes), what it grows by
// counted in the hold when there is one, as much as the allocator gives;
// held is the buffer's capacity as counted. False, and the buffer left as it
// is, when the hold cannot take it.
template <typename Buffer>
bool ReserveHeld(ConnectionHold* hold, Buffer& buffer, size_t capacity, size_t& held)
{
   if (hold != nullptr && !hold->TryHold(static_cast<int64_t>(capacity - held))) {
      return false;
   }
   buffer.reserve(capacity);
   if (hold != nullptr) {
      hold->Hold(static_cast<int64_t>(buffer.capacity() - capacity));
   }
   held = buffer.capacity();
   return true;
}

// The bytes all connections of a service hold beyond their own, at most the
// limit, in three parts: the places' shares (a share each, at most FREE_BYTES
// and a sixteenth of the limit, together at most half the limit), what
// callers without credentials hold beyond their shares (at most the limit
// less the shares, each at most a sixteenth of the limit with its share), and
// what connections with credentials hold, never refused.
class ConnectionHold::Budget {
public:
   Budget(int64_t limit, size_t places);

   int64_t GetLimit() const { return limit_; }
   int64_t GetShare() const { return share_; }
   int64_t GetStrangersLimit() const { return strangersLimit_; }
   int64_t GetPerStranger() const { return perStranger_; }
   int64_t Used() const { return shares_.load() + strangers_.load() + signedIn_.load(); }
   int64_t StrangersUsed() const { return strangers_.load(); }

private:
   friend class ConnectionHold;

   // False, and nothing taken, past the strangers' limit unless forced.
   bool TakeStrangers(int64_t bytes, bool force);

   const int64_t limit_;
   const int64_t share_;
   const int64_t strangersLimit_;
   const int64_t perStranger_;
   std::atomic<int64_t> shares_{0};
   std::atomic<int64_t> strangers_{0};
   std::atomic<int64_t> signedIn_{0};
};

// Where a connection of a bounded service stands, as its table sees it.
enum ConnectionState : uint8_t {
   // No request under way: none came yet, or it is between requests.
   CONNECTION_IDLE = 0,
   // A request's head or body is still arriving.
   CONNECTION_ARRIVING = 1,
   // A whole request is with its handler, or its answer on its way.
   CONNECTION_SERVING = 2,
   // A whole request of a caller without credentials waits for one of the
   // threads such callers share: closing its connection ends no work of the
   // server's.
   CONNECTION_QUEUED = 3,
};
using ConnectionMark = std::atomic<uint8_t>;

// What a connection that serves requests can tell its table when every
// connection at the bound is serving: whether all it serves now waits only on
// its peer (answers the peer's flow-control window holds back, or that leave
// slower than the least rate), so that closing it ends no work of the
// server's. Asked without the table's lock.
class ServingProbe {
public:
   virtual bool ServesOnlyWhatItsPeerHolds() = 0;
   // Asked when none serves only what its peer holds: it never carried an
   // authenticated request and no handler holds an answer of its, so that
   // closing it ends nothing of the server's but answers to a caller
   // without credentials, on their way out (however fast they go).
   virtual bool ServesOnlyAnswersToAStranger() = 0;

protected:
   ~ServingProbe() = default;
};

// The open connections of one service, in the order they were accepted,
// bounded in number so that local callers cannot take the process's
// descriptors. At the bound a newcomer's place is, in this order, that of:
// the oldest serving connection whose probe says it serves only what its
// peer holds back, else only answers on their way to a caller without
// credentials; the oldest whose request waits for a thread of the callers
// without credentials; the oldest connection without credentials and with no request
// under way that was accepted more than IDLE_GRACE_US ago; the oldest one
// without credentials whose request is still arriving, accepted as long ago;
// of the younger ones, the oldest that answered a request already (a new
// caller on its way to its first answer outlasts callers that come back);
// the oldest serving connection without credentials that answered a request
// before, so that callers without credentials cannot hold every place with
// request after request and leave new callers only each other's places;
// then, of the younger ones, the oldest with no request under way, else the
// oldest whose request is arriving (a caller sending now outlasts a flood of
// connections that never do); these are closed. Failing those, a serving
// connection whose caller has gone (it shut its end) gives up its place,
// unclosed, for its handler's answer. A connection that carried an
// authenticated request is never closed for a newcomer; the newcomer is
// refused only when every place is such a connection or has its caller's
// first request with a handler.
class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
public:
   // What the connections hold beyond their own, in all ("lattix/http/maxHeldBytes").
   static constexpr int64_t DEFAULT_MAX_HELD_BYTES = 16 * 1024 * 1024;
   // A connection younger than this that has sent nothing yet goes only after
   // the ones whose request is still arriving: its caller is about to send.
   static constexpr int64_t IDLE_GRACE_US = 1000000;
   // How many young connections that have sent nothing the service read are
   // asked whether their caller's bytes are in, before one is closed.
   static constexpr size_t YOUNG_IDLE_CHECKED = 8;

   ConnectionTable(size_t limit, const Ref<Service::Logger>& logger,
                   int64_t maxHeldBytes = DEFAULT_MAX_HELD_BYTES);

   // The stream the service goes on with, counted until its last reference
   // goes; null when the newcomer was refused and closed.
   Ref<System::Stream> Admit(const Ref<System::Stream>& stream);
   // The same at nowUs on the monotonic clock.
   Ref<System::Stream> Admit(const Ref<System::Stream>& stream, int64_t nowUs);
   size_t Count();
   // The connections that stand where state says.
   size_t CountIn(ConnectionState state);
   // The newcomers given a place so far.
   uint64_t CountAdmitted();
   size_t GetLimit() const { return limit_; }
   // The bytes held beyond the connections' own.
   int64_t GetHeldBeyond() const { return budget_->Used(); }
   const std::shared_ptr<ConnectionHold::Budget>& GetBudget() const { return budget_; }

   // By the counted streams.
   void Remove(uint64_t id);
   void SetProbe(uint64_t id, const std::weak_ptr<ServingProbe>& probe);

private:
   struct Entry {
      Ref<System::Stream> stream;
      // Set by the connection without the table's lock.
      std::shared_ptr<ConnectionMark> mark;
      std::shared_ptr<ConnectionHold> hold;
      std::weak_ptr<ServingProbe> probe;
      int64_t acceptedUs = 0;
   };
   using Candidates = std::vector<std::pair<uint64_t, std::weak_ptr<ServingProbe>>>;
   // Why a connection made room for a newcomer.
   enum Reason { PEER_HELD, STRANGERS_ANSWERS, QUEUED, IDLE, ARRIVING, ANSWERED, YOUNG_IDLE, CALLER_GONE, SERVING_AGAIN };

   // Under the lock: the newcomer's place when the table has room, else 0.
   uint64_t PlaceLocked(const Ref<System::Stream>& stream, const std::shared_ptr<ConnectionMark>& mark,
                        const std::shared_ptr<ConnectionHold>& hold, int64_t nowUs);
   // Under the lock: the serving connections without credentials that can
   // tell, oldest first.
   void CollectProbesLocked(Candidates& candidates);
   // Under the lock: the oldest connection without credentials that a
   // newcomer may close without asking it, and why; end() when none. Those
   // in sending, young ones whose caller's bytes are in though the service
   // has not read them yet, count as arriving.
   std::map<uint64_t, Entry>::iterator FindClosableLocked(int64_t nowUs, Reason& reason,
                                                          const std::vector<uint64_t>& sending);
   // Under the lock: the oldest young connections that have sent nothing the
   // service read, at most YOUNG_IDLE_CHECKED, not those in sending.
   void CollectYoungIdleLocked(int64_t nowUs, const std::vector<uint64_t>& sending,
                               std::vector<std::pair<uint64_t, Ref<System::Stream>>>& youngIdle);
   // Under the lock: closes the found one for the newcomer, whose place it is then.
   uint64_t TakePlaceLocked(std::map<uint64_t, Entry>::iterator found, const Ref<System::Stream>& stream,
                            const std::shared_ptr<ConnectionMark>& mark, const std::shared_ptr<ConnectionHold>& hold,
                            int64_t nowUs, Ref<System::Stream>& evicted);
   // Asks the candidates, no lock held; the place of the first whose probe
   // (pass 1: peer-held, else strangers' answers) says it may go.
   uint64_t PlaceByProbes(const Candidates& candidates, const Ref<System::Stream>& stream,
                          const std::shared_ptr<ConnectionMark>& mark, const std::shared_ptr<ConnectionHold>& hold,
                          int64_t nowUs, Ref<System::Stream>& evicted, Reason& reason);
   // No lock held: the place of a serving connection whose caller has gone.
   uint64_t PlaceOfAGoneCaller(const Ref<System::Stream>& stream, const std::shared_ptr<ConnectionMark>& mark,
                               const std::shared_ptr<ConnectionHold>& hold, int64_t nowUs,
                               Ref<System::Stream>& left);
   void LogRoomMade(Reason reason, const Object* connection);

   const size_t limit_;
   Ref<Service::Logger> logger_;
   const std::shared_ptr<ConnectionHold::Budget> budget_;
   std::mutex lock_;  // a leaf: never held while a stream is called
   std::map<uint64_t, Entry> entries_;
   uint64_t nextId_ = 1;
};

// Marks where a connection of a bounded service stands; any other stream is
// left alone.
void MarkConnectionState(System::Stream* stream, ConnectionState state);
// Gives a connection of a bounded service the probe its table asks while it
// serves; any other stream is left alone.
void SetConnectionProbe(System::Stream* stream, const std::weak_ptr<ServingProbe>& probe);
// The holding of a connection of a bounded service; null for any other stream.
std::shared_ptr<ConnectionHold> GetConnectionHold(System::Stream* stream);
// The mark itself, for a connection that sets it at every request; null for
// a stream of an unbounded service.
std::shared_ptr<ConnectionMark> GetConnectionMark(System::Stream* stream);
// Whether the caller of a connection shut its end of it (or the connection is
// closed): false for a stream that cannot tell.
bool HasCallerGone(System::Stream* stream);
// Whether the caller of a connection has sent any byte: false for a stream
// that cannot tell.
bool HasCallerSent(System::Stream* stream);

} // namespace Http
} // namespace Lattix
