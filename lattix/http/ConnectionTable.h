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

// The open connections of one service, in the order they were accepted,
// bounded in number so that local callers cannot take the process's
// descriptors. At the bound the oldest connection that is not serving a
// request (its head still incomplete, or idle between requests) is closed to
// make room for the newcomer; when every one is serving, the newcomer is.
class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
public:
   ConnectionTable(size_t limit, const Ref<Service::Logger>& logger);

   // The stream the service goes on with, counted until its last reference
   // goes; null when the newcomer was refused and closed.
   Ref<System::Stream> Admit(const Ref<System::Stream>& stream);
   size_t Count();
   size_t GetLimit() const { return limit_; }

   // By the counted streams.
   void Remove(uint64_t id);

private:
   struct Entry {
      Ref<System::Stream> stream;
      // Set and cleared by the connection without the table's lock.
      std::shared_ptr<std::atomic<bool>> serving;
   };

   const size_t limit_;
   Ref<Service::Logger> logger_;
   std::mutex lock_;  // a leaf: never held while a stream is called
   std::map<uint64_t, Entry> entries_;
   uint64_t nextId_ = 1;
};

// Marks a connection of a bounded service as serving a request (not to be
// closed for a newcomer) or not; any other stream is left alone.
void MarkConnectionServing(System::Stream* stream, bool serving);
// The mark itself, for a connection that sets it at every request; null for
// a stream of an unbounded service.
std::shared_ptr<std::atomic<bool>> GetServingMark(System::Stream* stream);

} // namespace Http
} // namespace Lattix
