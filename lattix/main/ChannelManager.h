/*
 * Lays out a manager with a map of queues, one for each path in use, and the endpoints attached to
 * them. An endpoint holds its queue, and a queue holds its parent and the manager, so an open
 * endpoint keeps the manager alive. These references form cycles that end only when the endpoints
 * are closed: the last close, or a delivery still scheduled at that time, takes the queue out of
 * the map and clears its links. One lock, the manager's, covers the queues, their lists and the
 * counters.
 */
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "lattix/main/ChannelEndpoint.h"
#include "lattix/main/LockableObjectImpl.h"
#include "lattix/main/Ref.h"

namespace Lattix {
namespace System {
class ThreadPool;
}
namespace Service {

// In-process publish/subscribe over a tree of slash-separated channel paths.
// Deliveries run on the thread pool's default I/O queue, in order per
// channel, never under the manager's lock.
class ChannelManager : public System::LockableObjectImpl {
public:
   static constexpr int32_t LOCK_RANK = 2000000000;

   class Queue;
   class EndpointBase;
   class ReaderImpl;
   class TreeReaderImpl;
   class WriterImpl;

   using PoolSource = std::function<System::ThreadPool*()>;

   // The pool that runs the deliveries is asked for at each posting.
   explicit ChannelManager(const PoolSource& poolSource);

   void CreateReader(const std::string& path, const ChannelCallback& callback, bool tree,
                     Ref<ChannelReader>& out);
   void CreateWriter(const std::string& path, Ref<ChannelWriter>& out);
   std::string ToString() const override;

private:
   friend class EndpointBase;
   friend class WriterImpl;

   using QueueMap = std::map<std::string, Ref<Queue>>;

   ~ChannelManager() override;

   Queue* GetQueue(const std::string& path);
   void Enqueue(Queue* queue, Lattix::Object* message, bool fromAncestor);
   void Deliver(Queue* queue);
   void DeliverTo(Lattix::Object* message, int32_t number, const std::vector<Ref<ReaderImpl>>& readers);
   void Write(Queue* queue, Lattix::Object* message, bool toDescendants);
   void CloseEndpoint(EndpointBase* endpoint);
   void RemoveIfUnused(Queue* queue);
   bool HasAncestorTreeReaders(Queue* queue) const;
   void LockConst() const;
   void UnlockConst() const;

   PoolSource poolSource_;
   QueueMap queues_;
   // Number of queues whose scheduled flag is set; the two must change together.
   int32_t numTriggered_ = 0;
   // Base from which message and creation numbers are measured; it moves when numTriggered_ falls
   // to 0.
   int32_t generation_ = 0;
   // Raised for each new reader, not for each message.
   int32_t createGeneration_ = 0;
};

class ChannelManager::Queue : public Lattix::ObjectImpl {
public:
   struct Pending {
      Ref<Lattix::Object> message;
      bool fromAncestor;
      // Value of createGeneration_ when the message was written.
      int32_t number;
   };

   Queue(ChannelManager* manager, QueueMap::iterator entry);

   bool IsUnused() const;
   const std::string& GetPath() const { return entry->first; }
   std::string ToString() const override;

   // The nearest existing queue above, which need not be the direct parent path; null if there is
   // none.
   Ref<Queue> parent;
   Ref<ChannelManager> manager;
   std::list<Ref<ReaderImpl>> readers;
   std::list<Ref<ReaderImpl>> treeReaders;
   int32_t numWriters = 0;
   // Map iterators survive other insertions and erasures, so this stays valid until the queue
   // itself is removed.
   QueueMap::iterator entry;
   std::deque<Pending> pending;
   // True from the first pending message until a delivery finds the queue empty; it also keeps the
   // queue in the map.
   bool scheduled = false;

protected:
   ~Queue() override = default;
};

// Implements GetName and Close once for readers and writers, which share a single ChannelEndpoint
// base through virtual inheritance.
class ChannelManager::EndpointBase : public virtual ChannelEndpoint, public Lattix::ObjectImpl {
public:
   explicit EndpointBase(Queue* endpointQueue) : queue(endpointQueue) {}

   std::string GetName() override;
   void Close() override;

   // Null once the endpoint is closed, so a second Close fails its assertion.
   Ref<Queue> queue;

protected:
   ~EndpointBase() override = default;
};

class ChannelManager::ReaderImpl : public ChannelReader, public EndpointBase {
public:
   ReaderImpl(Queue* readerQueue, const ChannelCallback& readerCallback, int32_t number)
      : EndpointBase(readerQueue), callback(readerCallback), creationNumber(number)
   {
   }

   virtual bool IsTreeReader() const { return false; }

   ChannelCallback callback;
   // Place in the queue's reader or tree reader list, so closing erases it without a search.
   std::list<Ref<ReaderImpl>>::iterator position;
   int32_t creationNumber;

protected:
   ~ReaderImpl() override = default;
};

class ChannelManager::TreeReaderImpl : public ReaderImpl {
public:
   using ReaderImpl::ReaderImpl;

   // Tells CloseEndpoint which of the two lists holds the reader; it must match the list chosen in
   // CreateReader.
   bool IsTreeReader() const override { return true; }

protected:
   ~TreeReaderImpl() override = default;
};

class ChannelManager::WriterImpl : public ChannelWriter, public EndpointBase {
public:
   using EndpointBase::EndpointBase;

   void Write(Lattix::Object* message, bool toDescendants) override;

protected:
   ~WriterImpl() override = default;
};

} // namespace Service
} // namespace Lattix
