#include "agent/cluster/msg/PendingConnections.h"

#include <algorithm>

#include "agent/cluster/msg/MsgLog.h"

using Lattix::Service::LOG_INFO;

namespace MsgLib {

PendingConnections::PendingConnections(size_t maxTotal, size_t maxPerAddress)
   : maxTotal_(std::max<size_t>(maxTotal, 1)), maxPerAddress_(std::max<size_t>(maxPerAddress, 1))
{
}

PendingConnections::Handle PendingConnections::Admit(const std::string& address, const Closer& closer)
{
   Closer evicted;
   std::string evictedAddress;
   Handle handle;
   size_t fromAddress = 0;
   size_t total = 0;
   {
      std::lock_guard<std::mutex> guard(lock_);
      auto oldest = ChooseEvictionLocked(address);
      if (oldest != entries_.end()) {
         evicted = std::move(oldest->closer);
         evictedAddress = oldest->address;
         Remove(oldest->sequence);
      }
      uint64_t sequence = nextSequence_++;
      entries_.push_back({sequence, address, closer});
      ++perAddress_[address];
      handle = std::make_shared<Slot>(weak_from_this(), sequence);
      fromAddress = perAddress_[address];
      total = entries_.size();
   }
   if (evicted) {
      Log(LOG_INFO, "Unregistered connections at their bound (%1 from %2, %3 in all) - closing the oldest, from %4",
          static_cast<uint32_t>(fromAddress), address, static_cast<uint32_t>(total), evictedAddress);
      evicted();
   }
   return handle;
}

PendingConnections::Entries::iterator PendingConnections::ChooseEvictionLocked(const std::string& address)
{
   auto counted = perAddress_.find(address);
   if (counted != perAddress_.end() && counted->second >= maxPerAddress_) {
      return std::find_if(entries_.begin(), entries_.end(),
                          [&](const Entry& entry) { return entry.address == address; });
   }
   if (entries_.size() >= maxTotal_) {
      return entries_.begin();
   }
   return entries_.end();
}

void PendingConnections::Remove(uint64_t sequence)
{
   auto entry = std::find_if(entries_.begin(), entries_.end(),
                             [sequence](const Entry& candidate) { return candidate.sequence == sequence; });
   if (entry == entries_.end()) {
      return;
   }
   auto counted = perAddress_.find(entry->address);
   if (--counted->second == 0) {
      perAddress_.erase(counted);
   }
   entries_.erase(entry);
}

size_t PendingConnections::Count() const
{
   std::lock_guard<std::mutex> guard(lock_);
   return entries_.size();
}

size_t PendingConnections::CountFrom(const std::string& address) const
{
   std::lock_guard<std::mutex> guard(lock_);
   auto counted = perAddress_.find(address);
   return counted == perAddress_.end() ? 0 : counted->second;
}

PendingConnections::Slot::~Slot()
{
   std::shared_ptr<PendingConnections> table = table_.lock();
   if (!table) {
      return;
   }
   Closer released;
   std::lock_guard<std::mutex> guard(table->lock_);
   auto entry = std::find_if(table->entries_.begin(), table->entries_.end(),
                             [this](const Entry& candidate) { return candidate.sequence == sequence_; });
   if (entry != table->entries_.end()) {
      // Its captures go after the lock.
      released = std::move(entry->closer);
      table->Remove(sequence_);
   }
}

} // namespace MsgLib
