#pragma once

#include <atomic>
#include <cstdint>

#include "lattix/http/HttpCnx.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/system/NativeMutex.h"

namespace Lattix {
namespace Http {

class SecondaryHttpConnectionPool;

// Every idle connection of every server of one pool front, newest first; the
// pool's limits, logger and counters.
class PrimaryHttpConnectionPool : public ObjectImpl {
public:
   // maxOpenConnections 0 or less: no per-server limit. Timeouts in microseconds.
   PrimaryHttpConnectionPool(int64_t maxPoolConnections, int32_t maxOpenConnections,
                             bool detectRemoteClose, Service::Logger* logger, int64_t idleTimeout);

   // Hands the connection to a waiting request of its server or puts it into
   // the idle lists, evicting by idle time and by number.
   void ReturnConnection(HttpCnx* cnx);
   bool RemoveConnection(HttpCnx* cnx);
   // Closes the idle connections of one server.
   void CloseIdleOf(SecondaryHttpConnectionPool* secondary);
   void CloseAllIdle();
   // At the pool front's destruction.
   void CloseRemaining();
   // The number of idle connections, read under the lock.
   uint64_t GetSize();
   uint64_t GetCurrentSize() { return GetSize(); }

   int64_t GetIdleTimeout() const { return idleTimeout_.load(); }
   void SetIdleTimeout(int64_t idleTimeout) { idleTimeout_.store(idleTimeout); }
   bool GetDetectRemoteClose() const { return detectRemoteClose_; }
   int32_t GetMaxOpenConnections() const { return maxOpenConnections_; }
   int32_t GetMaxPoolConnections() const { return static_cast<int32_t>(maxPoolConnections_); }
   Service::Logger* GetLogger() const { return logger_.Get(); }

   void IncHits() { hits_.fetch_add(1); }
   void IncMisses() { misses_.fetch_add(1); }
   int64_t GetHits() const { return hits_.load(); }
   int64_t GetMisses() const { return misses_.load(); }

protected:
   ~PrimaryHttpConnectionPool() override;

private:
   // With the lock held: drops the last idle entry; the connection when it was
   // still idle at its server (the caller closes it), else null and the entry's
   // reference goes to released (dropped by the caller after unlocking).
   Ref<HttpCnx> EvictOldest(IdleList& released);

   System::NativeMutex lock_;
   IdleList idle_;
   uint64_t size_;
   int32_t generation_;
   const int64_t maxPoolConnections_;
   const int32_t maxOpenConnections_;
   const bool detectRemoteClose_;
   Ref<Service::Logger> logger_;
   std::atomic<int64_t> hits_;
   std::atomic<int64_t> misses_;
   std::atomic<int64_t> idleTimeout_;
};

} // namespace Http
} // namespace Lattix
