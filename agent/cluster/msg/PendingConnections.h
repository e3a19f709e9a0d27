#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace MsgLib {

// The accepted connections of one listener that have not completed their
// handshake or been registered by their owner, bounded in all and per source
// address. Admitting one over a bound closes the oldest one first (of its
// address when that bound is reached, else of all).
class PendingConnections : public std::enable_shared_from_this<PendingConnections> {
public:
   // A place in the table: the connection leaves it when the last copy goes.
   class Slot;
   using Handle = std::shared_ptr<Slot>;
   // Ends the connection; called without the table's lock, at most once.
   using Closer = std::function<void()>;

   PendingConnections(size_t maxTotal, size_t maxPerAddress);
   PendingConnections(const PendingConnections&) = delete;
   PendingConnections& operator=(const PendingConnections&) = delete;

   Handle Admit(const std::string& address, const Closer& closer);

   size_t Count() const;
   size_t CountFrom(const std::string& address) const;

private:
   struct Entry {
      uint64_t sequence;
      std::string address;
      Closer closer;
   };
   using Entries = std::list<Entry>;

   void Remove(uint64_t sequence);
   // The oldest entry to close for a newcomer from the address; end() when no bound is reached.
   Entries::iterator ChooseEvictionLocked(const std::string& address);

   const size_t maxTotal_;
   const size_t maxPerAddress_;
   mutable std::mutex lock_;  // a leaf: held only over the table
   Entries entries_;          // oldest first
   std::map<std::string, size_t> perAddress_;
   uint64_t nextSequence_ = 0;
};

class PendingConnections::Slot {
public:
   Slot(const std::weak_ptr<PendingConnections>& table, uint64_t sequence) : table_(table), sequence_(sequence) {}
   ~Slot();
   Slot(const Slot&) = delete;
   Slot& operator=(const Slot&) = delete;

private:
   const std::weak_ptr<PendingConnections> table_;
   const uint64_t sequence_;
};

} // namespace MsgLib
