#pragma once

#include <cstddef>
#include <typeinfo>

#include "lattix/main/Exception.h"
#include "lattix/main/Ref.h"

class YoxMutex;

namespace Ivex {
namespace Notifications {

// Creates the listener-list mutex of every notification type; run once by the
// agent's initialisation chain before any module registers or publishes.
bool InitModule();

namespace Detail {

// One notification type's listener-list mutex, "NotificationListMutex<T>"
// (rank 2). Null until InitModule has run; a type first used after it gets
// its mutex at once.
class ListenerListMutex {
public:
   ListenerListMutex();
   ListenerListMutex(const ListenerListMutex&) = delete;
   ListenerListMutex& operator=(const ListenerListMutex&) = delete;

   // Fatal when InitModule has not run.
   Lattix::Ref<YoxMutex> Get() const;
   // Replaces the mutex with a new one.
   void Install();

private:
   Lattix::Ref<YoxMutex> mutex_;
};

// The compiler's name of the type without a leading "*".
const char* RuntimeTypeName(const std::type_info& type);

// "Adding listener ..." and "Removing listener ..." at verbose.
void LogListenerChange(bool added, const std::type_info& changeType, const std::type_info& handlerType,
                       size_t listenerCount);
// The trivia lines of dispatching, queueing and dequeueing.
bool TriviaEnabled();
void LogDispatch(const std::type_info& notificationType, const std::type_info& handlerType);
void LogQueueing(bool queueing, const std::type_info& changeType, const std::type_info& listenerType);
void LogStale(const std::type_info& changeType, int64_t captured, int64_t current);

// Publishing is refused to a thread that holds a named mutex.
void AssertNoNamedMutexHeld();
// A listener let a framework exception escape: logged, then the process ends.
[[noreturn]] void ListenerThrew(const std::type_info& handlerType, const Lattix::Exception& error);
// A broken invariant of the bus.
[[noreturn]] void BrokenInvariant(int line);

} // namespace Detail
} // namespace Notifications
} // namespace Ivex
