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
                 const std::shared_ptr<std::atomic<bool>>& serving)
      : inner_(inner), table_(table), id_(id), serving_(serving)
   {
   }

   const std::shared_ptr<std::atomic<bool>>& GetServingMark() const { return serving_; }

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
   const std::shared_ptr<std::atomic<bool>> serving_;
};

} // namespace

ConnectionTable::ConnectionTable(size_t limit, const Ref<Service::Logger>& logger)
   : limit_(limit), logger_(logger)
{
}

Ref<System::Stream> ConnectionTable::Admit(const Ref<System::Stream>& stream)
{
   Ref<System::Stream> evicted;
   uint64_t id = 0;
   auto serving = std::make_shared<std::atomic<bool>>(false);
   {
      std::lock_guard<std::mutex> guard(lock_);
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
         id = nextId_++;
         Entry& entry = entries_[id];
         entry.stream = stream;
         entry.serving = serving;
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
                     "At %1 connections: closing %2, which has no request under way, for a new one",
                     static_cast<uint64_t>(limit_), static_cast<const Object*>(evicted.Get()));
      }
      evicted->Close();
   }
   if (LATTIX_LOG_ENABLED(logger_, Service::LOG_TRIVIA)) {
      Logger::Log(logger_.Get(), Service::LOG_TRIVIA, "Admitted connection; %1 open",
                  static_cast<uint64_t>(Count()));
   }
   return Ref<System::Stream>(new CountedStream(stream, shared_from_this(), id, serving));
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
