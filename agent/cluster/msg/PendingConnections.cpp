#include "agent/cluster/msg/PendingConnections.h"

#include <algorithm>

#include "agent/cluster/msg/MsgLibState.h"
#include "agent/cluster/msg/MsgLog.h"

using Lattix::Service::LOG_INFO;

namespace MsgLib {

namespace {

size_t ChargeOf(size_t bytes)
{
   return bytes > PendingConnections::kFreeBytesPerConnection ? bytes - PendingConnections::kFreeBytesPerConnection
                                                              : 0;
}

} // namespace

PendingConnections::PendingConnections(size_t maxTotal, size_t maxPerAddress, size_t maxBytes)
   : maxTotal_(std::max<size_t>(maxTotal, 1)), maxPerAddress_(std::max<size_t>(maxPerAddress, 1)), maxBytes_(maxBytes)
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
      auto chosen = ChooseEvictionLocked(address);
      if (chosen != entries_.end()) {
         evictedAddress = chosen->address;
         evicted = RemoveLocked(chosen);
      }
      uint64_t sequence = nextSequence_++;
      entries_.push_back({sequence, address, closer});
      ++perAddress_[address];
      handle = std::make_shared<Slot>(weak_from_this(), sequence);
      fromAddress = perAddress_[address];
      total = entries_.size();
   }
   if (evicted) {
      LogEviction(address, fromAddress, total, evictedAddress);
      evicted();
   }
   return handle;
}

void PendingConnections::LogEviction(const std::string& address, size_t fromAddress, size_t total,
                                     const std::string& evicted)
{
   // A flood evicts on every accept: one line per evicted address and interval.
   std::string prefix;
   if (!ShouldLogPeerError(evicted, "evicted", prefix)) {
      return;
   }
   Log(LOG_INFO, "%1Unregistered connections at their bound (%2 from %3, %4 in all) - closing the oldest, from %5",
       prefix, static_cast<uint32_t>(fromAddress), address, static_cast<uint32_t>(total), evicted);
}

PendingConnections::Entries::iterator PendingConnections::ChooseEvictionLocked(const std::string& address)
{
   auto counted = perAddress_.find(address);
   if (counted != perAddress_.end() && counted->second >= maxPerAddress_) {
      return OldestOfLocked(address);
   }
   if (entries_.size() < maxTotal_) {
      return entries_.end();
   }
   // Of the addresses that hold the most, the one whose candidate is oldest.
   size_t most = 0;
   for (const auto& source : perAddress_) {
      most = std::max(most, source.second);
   }
   Entries::iterator chosen = entries_.end();
   for (const auto& source : perAddress_) {
      if (source.second != most) {
         continue;
      }
      Entries::iterator candidate = OldestOfLocked(source.first);
      if (chosen == entries_.end() || candidate->sequence < chosen->sequence) {
         chosen = candidate;
      }
   }
   return chosen;
}

PendingConnections::Entries::iterator PendingConnections::OldestOfLocked(const std::string& address)
{
   Entries::iterator oldest = entries_.end();
   for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
      if (entry->address != address) {
         continue;
      }
      if (!entry->sent) {
         return entry;
      }
      if (oldest == entries_.end()) {
         oldest = entry;
      }
   }
   return oldest;
}

PendingConnections::Entries::iterator PendingConnections::Find(uint64_t sequence)
{
   return std::find_if(entries_.begin(), entries_.end(),
                       [sequence](const Entry& candidate) { return candidate.sequence == sequence; });
}

PendingConnections::Closer PendingConnections::RemoveLocked(Entries::iterator entry)
{
   Closer closer = std::move(entry->closer);
   auto counted = perAddress_.find(entry->address);
   if (--counted->second == 0) {
      perAddress_.erase(counted);
   }
   chargedBytes_ -= entry->charged;
   entries_.erase(entry);
   return closer;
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

size_t PendingConnections::ChargedBytes() const
{
   std::lock_guard<std::mutex> guard(lock_);
   return chargedBytes_;
}

void PendingConnections::Slot::NoteReceived()
{
   if (sent_) {
      return;
   }
   sent_ = true;
   std::shared_ptr<PendingConnections> table = table_.lock();
   if (!table) {
      return;
   }
   std::lock_guard<std::mutex> guard(table->lock_);
   auto entry = table->Find(sequence_);
   if (entry != table->entries_.end()) {
      entry->sent = true;
   }
}

bool PendingConnections::Slot::Hold(size_t bytes)
{
   std::shared_ptr<PendingConnections> table = table_.lock();
   if (!table) {
      return false;
   }
   std::lock_guard<std::mutex> guard(table->lock_);
   auto entry = table->Find(sequence_);
   const size_t charge = ChargeOf(bytes);
   if (entry == table->entries_.end()) {
      return charge == 0;
   }
   if (charge > entry->charged && table->chargedBytes_ + (charge - entry->charged) > table->maxBytes_) {
      return false;
   }
   table->chargedBytes_ = table->chargedBytes_ - entry->charged + charge;
   entry->charged = charge;
   return true;
}

void PendingConnections::Slot::Leave()
{
   std::shared_ptr<PendingConnections> table = table_.lock();
   if (!table) {
      return;
   }
   Closer released;
   std::lock_guard<std::mutex> guard(table->lock_);
   auto entry = table->Find(sequence_);
   if (entry != table->entries_.end()) {
      // Its captures go after the lock.
      released = table->RemoveLocked(entry);
   }
}

PendingConnections::Slot::~Slot()
{
   Leave();
}

} // namespace MsgLib
