#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "common/YoxMutex.h"
#include "lattix/asio/ScheduledItem.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

namespace Plexo {
class Any;
class MethodFault;
class MoRef;
} // namespace Plexo

namespace Zeb {
class TaskInfo;
}

// The latest information of one followed task of a host, with a version that
// every notification raises, and the waits pending on it. Callbacks of a wait
// run as work items, never under the channel's lock.
class TaskInfoChannel : public Lattix::ObjectImpl {
public:
   using UpdateFunctor = std::function<void()>;
   using ErrorFunctor = std::function<void(Plexo::MethodFault*)>;

   // One pending wait.
   struct TaskContext {
      UpdateFunctor onUpdate;
      ErrorFunctor onError;
      // The version the waiter has seen; raised when information is delivered.
      std::shared_ptr<int64_t> lastVersion;
      // The caller's reference; it must outlive the wait.
      Lattix::Ref<Zeb::TaskInfo>* out = nullptr;
      Lattix::Ref<Lattix::System::ScheduledItem> timer;
      bool updateInPlace = false;
   };

   explicit TaskInfoChannel(Plexo::MoRef* task);

   void SetTaskInfo(Zeb::TaskInfo* info);
   // Sets one property of the stored information, or unsets it for a null value.
   void ApplyPartialUpdate(const std::string& propertyName, Plexo::Any* value);
   // Raises the version and delivers it to the waiters that have not seen it.
   void NotifyWaiters();
   // Fails the pending waits with the fault (a system error without one).
   void SetDisconnected(Plexo::MethodFault* fault);
   // Delivers at once when the waiter has not seen the current version,
   // fails at once when the channel is disconnected, else waits; a timeout
   // of 0 waits without a limit.
   void GetTaskInfo(const std::shared_ptr<int64_t>& lastVersion, int32_t timeoutMillis, bool updateInPlace,
                    Lattix::Ref<Zeb::TaskInfo>* out, const UpdateFunctor& onUpdate, const ErrorFunctor& onError);

   Plexo::MoRef* GetTask() const { return task_.Get(); }
   int64_t GetCreationTime() const { return creationTime_; }
   int64_t GetCompletionSeenTime();
   int64_t GetInfoVersion();
   size_t GetWaiterCount();
   bool IsConnected();
   // Set when the channel joins a connected publisher.
   void SetConnected();

protected:
   ~TaskInfoChannel() override;

private:
   using ContextList = std::list<std::shared_ptr<TaskContext>>;

   void NoteCompletionTime();
   // The notifying thread's op id, "-" and the latest waiter's.
   std::string MakeDispatchOpId(const std::string& storedOpId) const;
   void DeliverUpdates();
   void HandleDisconnect();
   void HandleTimeout(const std::weak_ptr<TaskContext>& waiter);
   void Deliver(TaskContext& waiter);
   std::string TaskText() const;

   Lattix::Ref<YoxMutex> lock_;
   Lattix::Ref<Plexo::MoRef> task_;
   int64_t creationTime_;
   int64_t completionSeenTime_ = 0;
   std::string opId_;
   Lattix::Ref<Zeb::TaskInfo> info_;
   Lattix::Ref<Plexo::MethodFault> disconnectFault_;
   ContextList waiters_;
   int64_t infoVersion_ = 0;
   bool connected_ = false;
};
