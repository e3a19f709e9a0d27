#pragma once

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

// What a connection that serves requests can tell its table when every
// connection at the bound is serving: whether all it serves now waits only on
// its peer (answers the peer's flow-control window holds back, or that leave
// slower than the least rate), so that closing it ends no work of the
// server's. Asked without the table's lock.
class ServingProbe {
public:
   virtual bool ServesOnlyWhatItsPeerHolds() = 0;

protected:
   ~ServingProbe() = default;
};

// The open connections of one service, in the order they were accepted,
// bounded in number so that local callers cannot take the process's
// descriptors. At the bound the oldest connection that is not serving a
// request (its head still incomplete, or idle between requests) is closed to
// make room for the newcomer, else the oldest whose probe says it serves only
// what its peer holds back; when no connection is either, the newcomer is.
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
   void SetServing(uint64_t id, bool serving);
   void SetProbe(uint64_t id, const std::weak_ptr<ServingProbe>& probe);

private:
   struct Entry {
      Ref<System::Stream> stream;
      bool serving = false;
      std::weak_ptr<ServingProbe> probe;
   };
   using Candidates = std::vector<std::pair<uint64_t, std::weak_ptr<ServingProbe>>>;

   // Under the lock: the newcomer's place, closing the oldest connection that
   // serves nothing when the table is full; 0 when every one is serving, and
   // then the serving ones that have a probe, oldest first.
   uint64_t PlaceLocked(const Ref<System::Stream>& stream, Ref<System::Stream>& evicted, Candidates& candidates);

   const size_t limit_;
   Ref<Service::Logger> logger_;
   std::mutex lock_;  // a leaf: never held while a stream is called
   std::map<uint64_t, Entry> entries_;
   uint64_t nextId_ = 1;
};

// Marks a connection of a bounded service as serving a request (not to be
// closed for a newcomer) or not; any other stream is left alone.
void MarkConnectionServing(System::Stream* stream, bool serving);
// Gives a connection of a bounded service the probe its table asks while it
// serves; any other stream is left alone.
void SetConnectionProbe(System::Stream* stream, const std::weak_ptr<ServingProbe>& probe);

} // namespace Http
} // namespace Lattix
