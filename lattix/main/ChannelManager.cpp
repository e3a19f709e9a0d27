/*
 * Carries messages from writers to reader callbacks through one queue per path, kept in a sorted
 * map. A write appends the message under the lock, to the queues below as well when asked, then
 * posts one delivery for each queue that was idle. The delivery empties its queue in batches and
 * runs the callbacks with the lock released. A queue leaves the map once it has no endpoints and
 * no scheduled delivery. Creation numbers keep a reader from getting messages written before it
 * existed.
 */
#include "lattix/main/ChannelManager.h"

#include "lattix/asio/ThreadPool.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"
#include "lattix/system/LockGuard.h"

namespace Lattix {
namespace Service {

namespace {

bool StartsWith(const std::string& text, const std::string& prefix)
{
   return text.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

ChannelManager::ChannelManager(const PoolSource& poolSource)
   : System::LockableObjectImpl(LOCK_RANK), poolSource_(poolSource)
{
}

ChannelManager::~ChannelManager() = default;

// Lets the const ToString take the same lock as the methods that change state.
void ChannelManager::LockConst() const
{
   const_cast<ChannelManager*>(this)->Lock();
}

void ChannelManager::UnlockConst() const
{
   const_cast<ChannelManager*>(this)->Unlock();
}

void ChannelManager::CreateReader(const std::string& path, const ChannelCallback& callback,
                                  bool tree, Ref<ChannelReader>& out)
{
   Ref<ReaderImpl> reader;
   {
      System::LockGuard guard(*this);
      Queue* queue = GetQueue(path);
      // A fresh number places the reader after the messages already queued: they carry lower
      // numbers, and DeliverTo skips them.
      int32_t number = ++createGeneration_;
      std::list<Ref<ReaderImpl>>* list = &queue->readers;
      if (tree) {
         reader = new TreeReaderImpl(queue, callback, number);
         list = &queue->treeReaders;
      } else {
         reader = new ReaderImpl(queue, callback, number);
      }
      reader->position = list->insert(list->end(), reader);
   }
   out = reader.Get();
}

void ChannelManager::CreateWriter(const std::string& path, Ref<ChannelWriter>& out)
{
   Ref<WriterImpl> writer;
   {
      System::LockGuard guard(*this);
      Queue* queue = GetQueue(path);
      writer = new WriterImpl(queue);
      ++queue->numWriters;
   }
   out = writer.Get();
}

// Finds or creates the queue of a path and links it into the tree. A missing trailing slash is
// added, so /a and /a/ share a queue and /ab/ is not taken for a child of /a/. The map owns the
// result, so the caller must attach its endpoint before it releases the lock.
ChannelManager::Queue* ChannelManager::GetQueue(const std::string& path)
{
   LATTIX_ASSERT(IsLockedByCurrentThread());
   if (path.empty() || path[0] != '/') {
      throw InvalidArgumentException();
   }
   std::string normalised = path;
   if (normalised.back() != '/') {
      normalised += '/';
   }
   auto found = queues_.find(normalised);
   if (found != queues_.end()) {
      return found->second.Get();
   }
   auto entry = queues_.emplace(normalised, Ref<Queue>()).first;
   Ref<Queue> queue(new Queue(this, entry));
   entry->second = queue;

   // The nearest existing prefix: /a/b/ tries /a/, then /.
   std::string prefix = normalised;
   while (prefix.size() >= 2) {
      // The search starts before the trailing slash: in /a/b/ it begins at index 3, finds index 2
      // and keeps three characters.
      prefix.erase(prefix.find_last_of('/', prefix.size() - 2) + 1);
      auto parent = queues_.find(prefix);
      if (parent != queues_.end()) {
         queue->parent = parent->second;
         break;
      }
   }

   // Sorted order puts the paths that start with this one directly behind it, so the scan can stop
   // at the first mismatch.
   for (auto it = std::next(entry); it != queues_.end() && StartsWith(it->first, normalised); ++it) {
      Queue* descendant = it->second.Get();
      // Both paths are prefixes of the descendant's, so the longer one is nearer. When /a/ is
      // added, /a/b/ with parent / moves over, as 1 <= 3, while /a/b/c/ keeps its parent /a/b/,
      // whose length is 5.
      if (descendant->parent.IsNull() || descendant->parent->GetPath().size() <= normalised.size()) {
         descendant->parent = queue;
      }
   }
   return queue.Get();
}

bool ChannelManager::HasAncestorTreeReaders(Queue* queue) const
{
   for (Queue* ancestor = queue->parent.Get(); ancestor != nullptr; ancestor = ancestor->parent.Get()) {
      if (!ancestor->treeReaders.empty()) {
         return true;
      }
   }
   return false;
}

// Drops a message that nobody would receive. For a copy passed down from an ancestor, tree readers
// further up do not count, because the queue written to serves them.
void ChannelManager::Enqueue(Queue* queue, Lattix::Object* message, bool fromAncestor)
{
   LATTIX_ASSERT(IsLockedByCurrentThread());
   if (queue->readers.empty() && queue->treeReaders.empty()) {
      if (fromAncestor || !HasAncestorTreeReaders(queue)) {
         return;
      }
   }
   queue->pending.push_back(Queue::Pending{Ref<Lattix::Object>(message), fromAncestor, createGeneration_});
   if (queue->scheduled) {
      return;
   }
   // The caller posts the delivery once the lock is released: the pool's lock ranks with
   // this one, and a pool's first post may take it.
   queue->scheduled = true;
   ++numTriggered_;
}

void ChannelManager::Write(Queue* queue, Lattix::Object* message, bool toDescendants)
{
   LATTIX_ASSERT(message != nullptr);
   std::vector<Ref<Queue>> toPost;
   {
      System::LockGuard guard(*this);
      // Collects the queues that this call switched from idle to scheduled. Posting one that is
      // already scheduled would let two deliveries run at once and break the channel's order.
      auto enqueue = [&](Queue* target, bool fromAncestor) {
         bool wasScheduled = target->scheduled;
         Enqueue(target, message, fromAncestor);
         if (!wasScheduled && target->scheduled) {
            toPost.emplace_back(target);
         }
      };
      enqueue(queue, false);
      if (toDescendants) {
         const std::string& path = queue->GetPath();
         for (auto it = std::next(queue->entry); it != queues_.end() && StartsWith(it->first, path);
              ++it) {
            enqueue(it->second.Get(), true);
         }
      }
   }
   Ref<ChannelManager> self(this);
   for (size_t next = 0; next < toPost.size(); ++next) {
      // The task's references keep the queue and the manager alive until it has run, even if the
      // endpoints are closed meanwhile.
      Ref<Queue> held = toPost[next];
      try {
         poolSource_()->Post([self, held]() { self->Deliver(held.Get()); });
      } catch (...) {
         // The deliveries not posted are not scheduled; their messages wait for the next write.
         System::LockGuard guard(*this);
         // Queues before this index are already posted, so some readers can get the message
         // although the caller sees an exception. For the others the flag must go down, or Enqueue
         // would keep waiting for a delivery that was never posted.
         for (size_t left = next; left < toPost.size(); ++left) {
            Queue* unposted = toPost[left].Get();
            unposted->scheduled = false;
            if (--numTriggered_ == 0) {
               generation_ = createGeneration_;
            }
            RemoveIfUnused(unposted);
         }
         throw;
      }
   }
}

void ChannelManager::Deliver(Queue* queue)
{
   System::LockGuard guard(*this);
   LATTIX_ASSERT(queue->scheduled);
   // Messages written while callbacks run land in pending without a new post, and the next round
   // picks them up.
   while (!queue->pending.empty()) {
      std::deque<Queue::Pending> batch;
      batch.swap(queue->pending);
      // Copied because callbacks and other threads may open or close endpoints, and so change
      // these lists, while the lock is released.
      std::vector<Ref<ReaderImpl>> own(queue->readers.begin(), queue->readers.end());
      own.insert(own.end(), queue->treeReaders.begin(), queue->treeReaders.end());
      std::vector<Ref<ReaderImpl>> ancestors;
      for (Queue* ancestor = queue->parent.Get(); ancestor != nullptr;
           ancestor = ancestor->parent.Get()) {
         ancestors.insert(ancestors.end(), ancestor->treeReaders.begin(), ancestor->treeReaders.end());
      }
      // Declared after the copies, so the lock is held again before they are destroyed and pending
      // is tested.
      System::ScopedUnlock unlocked(*this);
      for (Queue::Pending& entry : batch) {
         DeliverTo(entry.message.Get(), entry.number, own);
         // A message written to /a/ with descendants also reaches /a/b/ as a copy. Serving the
         // ancestors from that copy too would call a tree reader on /a/ twice.
         if (!entry.fromAncestor) {
            DeliverTo(entry.message.Get(), entry.number, ancestors);
         }
         // Let go here, so that a last release does not run the message's destructor under the
         // lock.
         entry.message = nullptr;
      }
   }
   // Cleared under the same lock hold that found pending empty. A later write therefore sees an
   // idle queue and posts again, and no message is stranded between the two.
   queue->scheduled = false;
   // With no delivery scheduled, the base moves up to the newest creation number, which keeps the
   // differences in DeliverTo small.
   if (--numTriggered_ == 0) {
      generation_ = createGeneration_;
   }
   RemoveIfUnused(queue);
}

void ChannelManager::DeliverTo(Lattix::Object* message, int32_t number,
                               const std::vector<Ref<ReaderImpl>>& readers)
{
   for (const Ref<ReaderImpl>& reader : readers) {
      ChannelCallback callback;
      {
         System::LockGuard guard(*this);
         // Differences from the generation base survive the wrap of the counters.
         int32_t written = static_cast<int32_t>(static_cast<uint32_t>(number) -
                                                static_cast<uint32_t>(generation_));
         int32_t created = static_cast<int32_t>(static_cast<uint32_t>(reader->creationNumber) -
                                                static_cast<uint32_t>(generation_));
         // With base 5, a message numbered 7 gives 2. A reader numbered 8 gives 3 and is skipped;
         // one numbered 7 gives 2 and is called. An empty callback marks a reader closed since the
         // list was copied.
         if (written < created || !reader->callback) {
            continue;
         }
         // The copy stays valid if the callback closes its own reader. It also means that a call
         // already under way can outlast a Close made on another thread.
         callback = reader->callback;
      }
      callback(reader.Get(), message);
   }
}

void ChannelManager::CloseEndpoint(EndpointBase* endpoint)
{
   System::LockGuard guard(*this);
   Ref<Queue> queue = endpoint->queue;
   LATTIX_ASSERT(!queue.IsNull());
   // The list may hold the last other reference to a reader, and the endpoint is still written to
   // after the erase.
   Ref<EndpointBase> keep(endpoint);
   if (ReaderImpl* reader = dynamic_cast<ReaderImpl*>(endpoint)) {
      reader->callback = nullptr;
      (reader->IsTreeReader() ? queue->treeReaders : queue->readers).erase(reader->position);
   } else if (dynamic_cast<WriterImpl*>(endpoint) != nullptr) {
      --queue->numWriters;
   } else {
      LATTIX_NOT_REACHED();
   }
   RemoveIfUnused(queue.Get());
   endpoint->queue = nullptr;
}

void ChannelManager::RemoveIfUnused(Queue* queue)
{
   if (!queue->IsUnused() || queue->manager.IsNull()) {
      return;
   }
   // Erasing the map entry may drop the last reference to the queue, which is still used below.
   Ref<Queue> keep(queue);
   const std::string& path = queue->GetPath();
   for (auto it = std::next(queue->entry); it != queues_.end() && StartsWith(it->first, path); ++it) {
      if (it->second->parent.Get() == queue) {
         // Children move up one level: removing /a/ makes / the parent of /a/b/, or leaves it
         // without one if / has no queue.
         it->second->parent = queue->parent;
      }
   }
   queue->parent = nullptr;
   queues_.erase(queue->entry);
   // GetPath reads through this iterator and must not be called from here on.
   queue->entry = queues_.end();
   // Breaks the cycle between manager and queue. The callers hold their own reference to the
   // manager, because its lock has yet to be released.
   queue->manager = nullptr;
}

std::string ChannelManager::ToString() const
{
   LockConst();
   std::string text;
   try {
      text = FormatToString("%1 generation=%2 createGeneration=%3 numTriggered=%4\n",
                            ObjectImpl::ToString(), generation_, createGeneration_, numTriggered_);
      for (const auto& entry : queues_) {
         text += entry.second->ToString();
         text += "\n";
      }
   } catch (...) {
      UnlockConst();
      throw;
   }
   UnlockConst();
   return text;
}

ChannelManager::Queue::Queue(ChannelManager* owner, QueueMap::iterator mapEntry)
   : manager(owner), entry(mapEntry)
{
}

bool ChannelManager::Queue::IsUnused() const
{
   return readers.empty() && treeReaders.empty() && numWriters == 0 && !scheduled;
}

// Reads the path through the map entry, so it may be called only while the queue is in the map.
std::string ChannelManager::Queue::ToString() const
{
   return FormatToString("%1 name=%2 parent=0x%3 numReaders=%4 numTreeReaders=%5 numWriters=%6",
                         ObjectImpl::ToString(), entry->first,
                         static_cast<const void*>(parent.Get()),
                         static_cast<uint64_t>(readers.size()),
                         static_cast<uint64_t>(treeReaders.size()), numWriters);
}

std::string ChannelManager::EndpointBase::GetName()
{
   LATTIX_ASSERT(!queue.IsNull() && !queue->manager.IsNull() &&
                 queue->manager->IsLockedByCurrentThread());
   return queue->GetPath();
}

void ChannelManager::EndpointBase::Close()
{
   LATTIX_ASSERT(!queue.IsNull() && !queue->manager.IsNull());
   // Closing can drop the queue's reference to the manager; this one keeps the manager alive until
   // its lock is released.
   Ref<ChannelManager> manager = queue->manager;
   manager->CloseEndpoint(this);
}

void ChannelManager::WriterImpl::Write(Lattix::Object* message, bool toDescendants)
{
   LATTIX_ASSERT(!queue.IsNull() && !queue->manager.IsNull());
   Ref<ChannelManager> manager = queue->manager;
   manager->Write(queue.Get(), message, toDescendants);
}

} // namespace Service
} // namespace Lattix
