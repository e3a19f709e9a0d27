#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace MsgLib {

// The accepted connections of one listener that have not completed their
// handshake or been registered by their owner, bounded in number (in all and
// per source address) and in the bytes of messages they hold in all.
//
// Admitting one over a bound closes another first: at the address's own bound
// one of that address, at the bound in all one of the address that holds the
// most, so that many addresses cannot push out a peer that holds one or two.
// Of those it takes the oldest that has sent nothing, else the oldest; of addresses
// that hold equally many, one with a connection that has sent nothing before one whose
// connections all have, and then the one whose such connection is oldest. The choice
// and every change cost a logarithm of the table's size under its lock.
class PendingConnections : public std::enable_shared_from_this<PendingConnections> {
public:
   // The bytes of a message every connection may hold outside the budget: more than any
   // message a peer sends before it is registered, so only a larger one draws on it.
   static constexpr size_t kFreeBytesPerConnection = 16 * 1024;
   // What the connections hold beyond that, in all.
   static constexpr size_t kDefaultMaxBytes = 16 * 1024 * 1024;

   // A place in the table: the connection leaves it when the last copy goes or on Leave.
   class Slot;
   using Handle = std::shared_ptr<Slot>;
   // Ends the connection; called without the table's lock, at most once.
   using Closer = std::function<void()>;

   PendingConnections(size_t maxTotal, size_t maxPerAddress, size_t maxBytes = kDefaultMaxBytes);
   PendingConnections(const PendingConnections&) = delete;
   PendingConnections& operator=(const PendingConnections&) = delete;

   Handle Admit(const std::string& address, const Closer& closer);

   size_t Count() const;
   size_t CountFrom(const std::string& address) const;
   // The bytes charged against the budget.
   size_t ChargedBytes() const;

private:
   friend class Slot;

   // The connections of one address, by age: those that have sent nothing and those that have.
   struct Source {
      std::set<uint64_t> quiet;
      std::set<uint64_t> spoken;

      size_t Count() const { return quiet.size() + spoken.size(); }
      // The one of them to close first: the oldest that has sent nothing, else the oldest.
      uint64_t Candidate() const { return quiet.empty() ? *spoken.begin() : *quiet.begin(); }
   };
   // An address's place in the index.
   struct Load {
      size_t count;
      bool allSpoken;
      uint64_t candidate;
   };
   using Sources = std::map<std::string, Source>;
   struct Entry {
      Sources::iterator source;
      Closer closer;
      bool sent = false;
      size_t charged = 0;
   };
   // By sequence, so oldest first.
   using Entries = std::map<uint64_t, Entry>;
   // Each address with connections: the most first, then those with a quiet candidate, then
   // the oldest candidate, so the first is the one to close at the bound in all.
   struct ByLoad {
      bool operator()(const Load& left, const Load& right) const
      {
         if (left.count != right.count) {
            return left.count > right.count;
         }
         if (left.allSpoken != right.allSpoken) {
            return right.allSpoken;
         }

         return left.candidate < right.candidate;
      }
   };
   using Loads = std::set<Load, ByLoad>;
   static Load LoadOf(const Source& source) { return {source.Count(), source.quiet.empty(), source.Candidate()}; }

   // Removes the entry; its closer, whose captures go after the lock, comes back.
   Closer RemoveLocked(Entries::iterator entry);
   // The entry to close for a newcomer from the source (end() when it has none yet); end()
   // when no bound is reached.
   Entries::iterator ChooseEvictionLocked(Sources::iterator source);
   // Around every change to a source's connections: its load leaves the index, then comes
   // back as it is now (a source left without connections goes).
   void UnindexLocked(Sources::iterator source);
   void IndexLocked(Sources::iterator source);
   // The connection's first bytes arrived.
   void NoteSentLocked(Entries::iterator entry);
   void LogEviction(const std::string& address, size_t fromAddress, size_t total, const std::string& evicted);

   const size_t maxTotal_;
   const size_t maxPerAddress_;
   const size_t maxBytes_;
   mutable std::mutex lock_;  // a leaf: held only over the table
   Entries entries_;
   Sources sources_;
   Loads loads_;
   size_t chargedBytes_ = 0;
   uint64_t nextSequence_ = 0;
};

class PendingConnections::Slot {
public:
   Slot(const std::weak_ptr<PendingConnections>& table, uint64_t sequence) : table_(table), sequence_(sequence) {}
   ~Slot();
   Slot(const Slot&) = delete;
   Slot& operator=(const Slot&) = delete;

   // The connection's first bytes arrived: it is no longer one that has sent nothing.
   void NoteReceived();
   // The connection's message block is to be this size (0 between messages); false,
   // nothing changed, when that would pass the budget or the connection was evicted.
   // After Leave any size: the connection is outside the bounds, even when a copy of
   // the slot taken before its registration asks.
   bool Hold(size_t bytes);
   // Out of the table now, whoever still holds a copy; its bytes go back to the budget.
   void Leave();

private:
   const std::weak_ptr<PendingConnections> table_;
   const uint64_t sequence_;
   bool sent_ = false;  // only on the connection's reading path
   // Set as the entry goes by Leave, not by an eviction, so a Hold that no longer finds it
   // knows which of the two took it.
   std::atomic<bool> left_{false};
};

} // namespace MsgLib
