/*
 * Keeps a bounded table of connections that are not yet registered and closes a suitable old one
 * to make room for a newcomer. Admit picks and removes the victim, files the newcomer and hands
 * back a Slot, through which the connection reports its first bytes, asks for message memory and
 * leaves. Three containers change together under lock_: entries_ by sequence, sources_ by address
 * and loads_ in eviction order. An evicted connection's closer runs after the lock is released.
 */
#include "agent/cluster/msg/PendingConnections.h"

#include <algorithm>

#include "agent/cluster/msg/MsgLibState.h"
#include "agent/cluster/msg/MsgLog.h"

using Lattix::Service::LOG_INFO;

namespace MsgLib {

namespace {

size_t ChargeOf(size_t bytes)
{
   // Only the part above the free allowance counts: 20000 bytes charge 20000 - 16384 = 3616, and
   // 16384 or fewer charge nothing.
   return bytes > PendingConnections::kFreeBytesPerConnection ? bytes - PendingConnections::kFreeBytesPerConnection
                                                              : 0;
}

} // namespace

// Bounds of zero become one. ChooseEvictionLocked reads the first load once the table is full, so
// a total bound of zero would have it read from an empty index.
PendingConnections::PendingConnections(size_t maxTotal, size_t maxPerAddress, size_t maxBytes)
   : maxTotal_(std::max<size_t>(maxTotal, 1)), maxPerAddress_(std::max<size_t>(maxPerAddress, 1)), maxBytes_(maxBytes)
{
}

PendingConnections::Handle PendingConnections::Admit(const std::string& address, const Closer& closer)
{
   // Declared ahead of the guard so that the closer and its captures outlive the locked block.
   Closer evicted;
   std::string evictedAddress;
   Handle handle;
   size_t fromAddress = 0;
   size_t total = 0;
   {
      std::lock_guard<std::mutex> guard(lock_);
      auto chosen = ChooseEvictionLocked(sources_.find(address));
      if (chosen != entries_.end()) {
         // Copied before the removal, which may erase the source that holds this string.
         evictedAddress = chosen->second.source->first;
         evicted = RemoveLocked(chosen);
      }
      // Found again: the eviction may have taken the address's last connection.
      auto source = sources_.try_emplace(address).first;
      UnindexLocked(source);
      const uint64_t sequence = nextSequence_++;
      entries_.emplace_hint(entries_.end(), sequence, Entry{source, closer});
      source->second.quiet.insert(source->second.quiet.end(), sequence);
      IndexLocked(source);
      // The slot holds the table weakly, so the table has to be owned by a shared_ptr before
      // anything is admitted; otherwise the slot could never find it.
      handle = std::make_shared<Slot>(weak_from_this(), sequence);
      fromAddress = source->second.Count();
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

PendingConnections::Entries::iterator PendingConnections::ChooseEvictionLocked(Sources::iterator source)
{
   // With a bound of 2 per address, a third connection from one address replaces one of its own,
   // even while the table has room.
   if (source != sources_.end() && source->second.Count() >= maxPerAddress_) {
      return entries_.find(source->second.Candidate());
   }
   if (entries_.size() < maxTotal_) {
      return entries_.end();
   }
   return entries_.find(loads_.begin()->candidate);
}

// Must run before the sets change: the load is looked up by its count and candidate, so a changed
// source would no longer match its stored load.
void PendingConnections::UnindexLocked(Sources::iterator source)
{
   if (source->second.Count() != 0) {
      loads_.erase(LoadOf(source->second));
   }
}

void PendingConnections::IndexLocked(Sources::iterator source)
{
   if (source->second.Count() == 0) {
      sources_.erase(source);
      return;
   }
   loads_.insert(LoadOf(source->second));
}

void PendingConnections::NoteSentLocked(Entries::iterator entry)
{
   if (entry->second.sent) {
      return;
   }
   Sources::iterator source = entry->second.source;
   UnindexLocked(source);
   source->second.quiet.erase(entry->first);
   source->second.spoken.insert(entry->first);
   entry->second.sent = true;
   IndexLocked(source);
}

PendingConnections::Closer PendingConnections::RemoveLocked(Entries::iterator entry)
{
   Closer closer = std::move(entry->second.closer);
   Sources::iterator source = entry->second.source;
   UnindexLocked(source);
   (entry->second.sent ? source->second.spoken : source->second.quiet).erase(entry->first);
   chargedBytes_ -= entry->second.charged;
   entries_.erase(entry);
   IndexLocked(source);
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
   auto source = sources_.find(address);
   return source == sources_.end() ? 0 : source->second.Count();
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
   auto entry = table->entries_.find(sequence_);
   if (entry != table->entries_.end()) {
      table->NoteSentLocked(entry);
   }
}

bool PendingConnections::Slot::Hold(size_t bytes)
{
   std::shared_ptr<PendingConnections> table = table_.lock();
   if (!table) {
      return left_;
   }
   std::lock_guard<std::mutex> guard(table->lock_);
   auto entry = table->entries_.find(sequence_);
   const size_t charge = ChargeOf(bytes);
   if (entry == table->entries_.end()) {
      // Leave marks the slot as it takes the entry out under this lock.
      return left_ || charge == 0;
   }
   size_t& charged = entry->second.charged;
   // Growth alone is checked, by its difference: going from 3616 to 5000 charged needs 1384 more
   // within the budget. Testing charge > charged first also keeps the unsigned subtraction from
   // wrapping.
   if (charge > charged && table->chargedBytes_ + (charge - charged) > table->maxBytes_) {
      return false;
   }
   table->chargedBytes_ = table->chargedBytes_ - charged + charge;
   charged = charge;
   return true;
}

void PendingConnections::Slot::Leave()
{
   std::shared_ptr<PendingConnections> table = table_.lock();
   if (!table) {
      left_ = true;
      return;
   }
   // Declared before the guard, like table, so both go after the mutex is unlocked; the mutex
   // lives inside the table, and this may be the last reference to it.
   Closer released;
   std::lock_guard<std::mutex> guard(table->lock_);
   auto entry = table->entries_.find(sequence_);
   if (entry != table->entries_.end()) {
      // Only a slot still in the table leaves it: an evicted one's closer leaves too, and
      // its connection is not to hold a large block on the way out.
      left_ = true;
      // Its captures go after the lock.
      released = table->RemoveLocked(entry);
   }
}

PendingConnections::Slot::~Slot()
{
   Leave();
}

} // namespace MsgLib
