#include "lattix/http/ConnectionTable.h"

#include <sys/uio.h>

#include <utility>

#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"

namespace Lattix {
namespace Http {

using Service::Logger;

namespace {

// A counted connection: forwards everything to the accepted stream and leaves
// its table when the last reference goes.
class CountedStream : public System::Stream, public ObjectImpl {
public:
   CountedStream(const Ref<System::Stream>& inner, const std::shared_ptr<ConnectionTable>& table, uint64_t id,
                 const std::shared_ptr<ConnectionHold::Budget>& budget,
                 const std::shared_ptr<std::atomic<bool>>& serving)
      : inner_(inner), table_(table), id_(id), hold_(std::make_shared<ConnectionHold>(budget)), serving_(serving)
   {
   }

   const std::shared_ptr<ConnectionHold>& GetHold() const { return hold_; }
   const std::shared_ptr<std::atomic<bool>>& GetServingMark() const { return serving_; }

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
      Ref<CountedStream> self(this);
      inner_->AsyncWrite(data, length,
                         [self, callback](System::Stream*, Exception* error) { callback(self.Get(), error); });
   }
   void AsyncWriteV(const std::vector<struct iovec>& buffers, const WriteCallback& callback) override
   {
      Ref<CountedStream> self(this);
      inner_->AsyncWriteV(buffers,
                          [self, callback](System::Stream*, Exception* error) { callback(self.Get(), error); });
   }
   int32_t Read(char* buffer, int32_t size) override { return inner_->Read(buffer, size); }
   void AsyncRead(char* buffer, int32_t size, const ReadCallback& callback) override
   {
      Ref<CountedStream> self(this);
      inner_->AsyncRead(buffer, size, [self, callback](System::Stream*, Exception* error, int32_t count) {
         callback(self.Get(), error, count);
      });
   }
   void SetWriteTimeout(int64_t timeoutMicros, int32_t logLevel, const char* description) override
   {
      inner_->SetWriteTimeout(timeoutMicros, logLevel, description);
   }
   void SetReadTimeout(int64_t timeoutMicros, int32_t logLevel, const char* description) override
   {
      inner_->SetReadTimeout(timeoutMicros, logLevel, description);
   }
   void Close() override { inner_->Close(); }
   bool GetBindingInfo(const std::type_info& expectedType, Ref<System::BindingInfo>& local,
                       Ref<System::BindingInfo>& remote) override
   {
      return inner_->GetBindingInfo(expectedType, local, remote);
   }
   std::string ToString() const override { return inner_->ToString(); }

protected:
   ~CountedStream() override
   {
      std::shared_ptr<ConnectionTable> table = table_.lock();
      if (table) {
         table->Remove(id_);
      }
   }

private:
   Ref<System::Stream> inner_;
   std::weak_ptr<ConnectionTable> table_;
   const uint64_t id_;
   const std::shared_ptr<ConnectionHold> hold_;
   const std::shared_ptr<std::atomic<bool>> serving_;
};

} // namespace

ConnectionHold::ConnectionHold(const std::shared_ptr<Budget>& budget) : budget_(budget) {}

ConnectionHold::~ConnectionHold()
{
   int64_t beyond = Beyond(held_.load());
   if (beyond > 0) {
      budget_->Give(beyond);
   }
}

bool ConnectionHold::Take(int64_t bytes, bool force)
{
   int64_t held = held_.load();
   for (;;) {
      int64_t more = Beyond(held + bytes) - Beyond(held);
      if (more > 0 && !budget_->Take(more, force)) {
         return false;
      }
      if (held_.compare_exchange_weak(held, held + bytes)) {
         return true;
      }
      if (more > 0) {
         budget_->Give(more);
      }
   }
}

bool ConnectionHold::IsOverBudget() const
{
   if (authenticated_.load()) {
      return false;
   }
   // A refusal's reset waits in nghttp2 until the write in flight is done:
   // overshoots of that size pass.
   return Held() > 2 * FREE_BYTES && budget_->Used() > budget_->GetLimit() + 2 * FREE_BYTES;
}

bool ConnectionHold::TryHold(int64_t bytes)
{
   return bytes <= 0 || Take(bytes, authenticated_.load());
}

void ConnectionHold::Hold(int64_t bytes)
{
   if (bytes > 0) {
      Take(bytes, true);
   }
}

void ConnectionHold::Release(int64_t bytes)
{
   if (bytes <= 0) {
      return;
   }
   int64_t before = held_.fetch_sub(bytes);
   int64_t back = Beyond(before) - Beyond(before - bytes);
   if (back > 0) {
      budget_->Give(back);
   }
}

ConnectionTable::ConnectionTable(size_t limit, const Ref<Service::Logger>& logger, int64_t maxHeldBytes)
   : limit_(limit), logger_(logger), budget_(std::make_shared<ConnectionHold::Budget>(maxHeldBytes))
{
}

uint64_t ConnectionTable::PlaceLocked(const Ref<System::Stream>& stream,
                                      const std::shared_ptr<std::atomic<bool>>& serving, Ref<System::Stream>& evicted,
                                      Candidates& candidates)
{
   if (entries_.size() >= limit_) {
      for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
         if (!entry->second.serving->load(std::memory_order_relaxed)) {
            evicted.Swap(entry->second.stream);
            entries_.erase(entry);
            break;
         }
      }
   }
   if (entries_.size() < limit_) {
      uint64_t id = nextId_++;
      Entry& entry = entries_[id];
      entry.stream = stream;
      entry.serving = serving;
      return id;
   }
   for (const auto& entry : entries_) {
      if (!entry.second.probe.expired()) {
         candidates.emplace_back(entry.first, entry.second.probe);
      }
   }
   return 0;
}

Ref<System::Stream> ConnectionTable::Admit(const Ref<System::Stream>& stream)
{
   Ref<System::Stream> evicted;
   // Why the connection closed for the newcomer is: 0, it served nothing.
   int reason = 0;
   Candidates candidates;
   uint64_t id;
   auto serving = std::make_shared<std::atomic<bool>>(false);
   {
      std::lock_guard<std::mutex> guard(lock_);
      id = PlaceLocked(stream, serving, evicted, candidates);
   }
   // Every one serves: ask those that can tell, oldest first, with no lock
   // held, whether they only wait on their peers; failing that, whether all
   // they serve is answers to callers without credentials, already out of
   // their handlers. The first that does makes room, unless another
   // connection left or was closed meanwhile.
   for (int pass = 1; pass <= 2 && id == 0; ++pass) {
      for (const auto& candidate : candidates) {
         if (id != 0) {
            break;
         }
         std::shared_ptr<ServingProbe> probe = candidate.second.lock();
         if (!probe ||
             !(pass == 1 ? probe->ServesOnlyWhatItsPeerHolds() : probe->ServesOnlyAnswersToAStranger())) {
            continue;
         }
         std::lock_guard<std::mutex> guard(lock_);
         auto found = entries_.find(candidate.first);
         if (found != entries_.end() && found->second.serving->load(std::memory_order_relaxed)) {
            evicted.Swap(found->second.stream);
            entries_.erase(found);
            reason = pass;
         }
         // With the candidate gone the place is free; else one that stopped
         // serving meanwhile may make it.
         Candidates ignored;
         Ref<System::Stream> idle;
         id = PlaceLocked(stream, serving, idle, ignored);
         if (!idle.IsNull()) {
            evicted.Swap(idle);
            reason = 0;
         }
      }
   }
   if (id == 0) {
      if (LATTIX_LOG_ENABLED(logger_, Service::LOG_WARNING)) {
         Logger::Log(logger_.Get(), Service::LOG_WARNING,
                     "Refusing connection %1: all %2 connections are serving requests",
                     static_cast<const Object*>(stream.Get()), static_cast<uint64_t>(limit_));
      }
      stream->Close();
      return nullptr;
   }
   if (!evicted.IsNull()) {
      if (LATTIX_LOG_ENABLED(logger_, Service::LOG_WARNING)) {
         Logger::Log(logger_.Get(), Service::LOG_WARNING,
                     reason == 1   ? "At %1 connections: closing %2, whose answers wait only on its peer, for a new one"
                     : reason == 2 ? "At %1 connections: closing %2, whose answers to a caller without credentials "
                                     "are on their way, for a new one"
                                   : "At %1 connections: closing %2, which has no request under way, for a new one",
                     static_cast<uint64_t>(limit_), static_cast<const Object*>(evicted.Get()));
      }
      evicted->Close();
   }
   if (LATTIX_LOG_ENABLED(logger_, Service::LOG_TRIVIA)) {
      Logger::Log(logger_.Get(), Service::LOG_TRIVIA, "Admitted connection; %1 open",
                  static_cast<uint64_t>(Count()));
   }
   return Ref<System::Stream>(new CountedStream(stream, shared_from_this(), id, budget_, serving));
}

size_t ConnectionTable::Count()
{
   std::lock_guard<std::mutex> guard(lock_);
   return entries_.size();
}

void ConnectionTable::Remove(uint64_t id)
{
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

void MarkConnectionServing(System::Stream* stream, bool serving)
{
   auto* counted = dynamic_cast<CountedStream*>(stream);
   if (counted != nullptr) {
      counted->GetServingMark()->store(serving, std::memory_order_relaxed);
   }
}

std::shared_ptr<std::atomic<bool>> GetServingMark(System::Stream* stream)
{
   auto* counted = dynamic_cast<CountedStream*>(stream);
   return counted != nullptr ? counted->GetServingMark() : nullptr;
}

} // namespace Http
} // namespace Lattix
