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
// share, so that callers who hold much cannot take what a newcomer needs.
class ConnectionHold {
public:
   static constexpr int64_t FREE_BYTES = 32 * 1024;

   class Budget;
   explicit ConnectionHold(const std::shared_ptr<Budget>& budget);
   // Gives back what is still held.
   ~ConnectionHold();
   ConnectionHold(const ConnectionHold&) = delete;
   ConnectionHold& operator=(const ConnectionHold&) = delete;

   // Bytes more; false, and nothing taken, when the budget cannot spare them.
   bool TryHold(int64_t bytes);
   // Bytes already in use, taken past the budget if need be: the next
   // TryHold of any connection then finds the budget spent.
   void Hold(int64_t bytes);
   void Release(int64_t bytes);
   int64_t Held() const { return held_.load(); }
   // Well past its own bytes while what cannot be refused took the budget
   // well past its limit: the connection is one of those to end.
   bool IsOverBudget() const;
   // The connection carried an authenticated request: what it holds from now
   // on is taken past the budget if need be and never refused, so that
   // callers without credentials who spent the budget cannot shut out a
   // caller with them.
   void MarkAuthenticated() { authenticated_.store(true); }

private:
   // The part of a connection's holding that counts against the budget.
   static int64_t Beyond(int64_t held) { return held > FREE_BYTES ? held - FREE_BYTES : 0; }
   bool Take(int64_t bytes, bool force);

   const std::shared_ptr<Budget> budget_;
   std::atomic<int64_t> held_{0};
   std::atomic<bool> authenticated_{false};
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

// The bytes all connections of a service hold beyond their own, at most the limit.
class ConnectionHold::Budget {
public:
   explicit Budget(int64_t limit) : limit_(limit) {}

   // False at the limit unless forced.
   bool Take(int64_t bytes, bool force)
   {
      int64_t used = used_.load();
      do {
         if (!force && used + bytes > limit_) {
            return false;
         }
      } while (!used_.compare_exchange_weak(used, used + bytes));
      return true;
   }
   void Give(int64_t bytes) { used_.fetch_sub(bytes); }
   int64_t Used() const { return used_.load(); }
   int64_t GetLimit() const { return limit_; }

private:
   const int64_t limit_;
   std::atomic<int64_t> used_{0};
};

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
// descriptors. At the bound the oldest connection that is not serving a
// request (its head still incomplete, or idle between requests) is closed to
// make room for the newcomer, else the oldest whose probe says it serves only
// what its peer holds back, else the oldest whose probe says it serves only
// answers on their way to a caller without credentials; when no connection
// is any of these, the newcomer is.
class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
public:
   // What the connections hold beyond their own, in all ("lattix/http/maxHeldBytes").
   static constexpr int64_t DEFAULT_MAX_HELD_BYTES = 16 * 1024 * 1024;

   ConnectionTable(size_t limit, const Ref<Service::Logger>& logger,
                   int64_t maxHeldBytes = DEFAULT_MAX_HELD_BYTES);

   // The stream the service goes on with, counted until its last reference
   // goes; null when the newcomer was refused and closed.
   Ref<System::Stream> Admit(const Ref<System::Stream>& stream);
   size_t Count();
   size_t GetLimit() const { return limit_; }
   // The bytes held beyond the connections' own.
   int64_t GetHeldBeyond() const { return budget_->Used(); }

   // By the counted streams.
   void Remove(uint64_t id);
   void SetProbe(uint64_t id, const std::weak_ptr<ServingProbe>& probe);

private:
   struct Entry {
      Ref<System::Stream> stream;
      // Set and cleared by the connection without the table's lock.
      std::shared_ptr<std::atomic<bool>> serving;
      std::weak_ptr<ServingProbe> probe;
   };
   using Candidates = std::vector<std::pair<uint64_t, std::weak_ptr<ServingProbe>>>;

   // Under the lock: the newcomer's place, closing the oldest connection that
   // serves nothing when the table is full; 0 when every one is serving, and
   // then the serving ones that have a probe, oldest first.
   uint64_t PlaceLocked(const Ref<System::Stream>& stream, const std::shared_ptr<std::atomic<bool>>& serving,
                        Ref<System::Stream>& evicted, Candidates& candidates);

   const size_t limit_;
   Ref<Service::Logger> logger_;
   const std::shared_ptr<ConnectionHold::Budget> budget_;
   std::mutex lock_;  // a leaf: never held while a stream is called
   std::map<uint64_t, Entry> entries_;
   uint64_t nextId_ = 1;
};

// Marks a connection of a bounded service as serving a request (not to be
// closed for a newcomer) or not; any other stream is left alone.
void MarkConnectionServing(System::Stream* stream, bool serving);
// Gives a connection of a bounded service the probe its table asks while it
// serves; any other stream is left alone.
void SetConnectionProbe(System::Stream* stream, const std::weak_ptr<ServingProbe>& probe);
// The holding of a connection of a bounded service; null for any other stream.
std::shared_ptr<ConnectionHold> GetConnectionHold(System::Stream* stream);
// The mark itself, for a connection that sets it at every request; null for
// a stream of an unbounded service.
std::shared_ptr<std::atomic<bool>> GetServingMark(System::Stream* stream);

} // namespace Http
} // namespace Lattix
