/*
 * Holds the parts of the notification bus that do not depend on the record type: the mutex behind
 * each type's listener list, the log messages and the assertion failures. Each ListenerListMutex
 * enters itself in one process-wide registry, and InitModule gives every entered slot its
 * YoxMutex; slots made later get theirs in the constructor. The registry's lock guards the slot
 * list, the flag and the mutex reference in each slot. InitModule has to run before any listener
 * list is used, since Get panics on an empty slot.
 */
#include "agent/notifications/NotificationSupport.h"

#include <mutex>
#include <vector>

#include "agent/common/FormatTypeName.h"
#include "common/YoxMutex.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"

namespace {

using Lattix::Service::Logger;
using Ivex::Notifications::Detail::ListenerListMutex;

const char kNotificationSource[] = "ovoNotification";

// Every type's mutex slot, so that InitModule reaches the types used so far
// and later types know it ran.
struct MutexRegistry {
   std::mutex lock;
   // The pointers are not owned and are not taken out again here, so a slot must live as long as
   // the process. The per-type registries meet this, as they are never destroyed.
   std::vector<ListenerListMutex*> slots;
   bool initialised = false;
};

MutexRegistry& GetMutexRegistry()
{
   // Created on first use and never deleted, so slots can register during static construction and
   // the lock remains usable during exit.
   static MutexRegistry* registry = new MutexRegistry;
   return *registry;
}

// Bus messages go to the default logger, not to the Notifications logger that InitModule creates
// for its own message.
Logger* BusLogger()
{
   return Lattix::Service::GetDefaultLogger();
}

} // namespace

namespace Ivex {
namespace Notifications {

bool InitModule()
{
   Lattix::Ref<Logger> logger = Lattix::Service::CreateLogger("Notifications");
   if (LATTIX_LOG_ENABLED(logger.Get(), Lattix::Service::LOG_VERBOSE)) {
      Logger::Log(logger.Get(), Lattix::Service::LOG_VERBOSE, "Setting up the notifications subsystem");
   }
   MutexRegistry& registry = GetMutexRegistry();
   // The lock covers both the flag and the loop. A slot built at the same time is therefore either
   // in the list already or sees the flag set, and gets its mutex exactly once.
   std::lock_guard<std::mutex> guard(registry.lock);
   registry.initialised = true;
   for (ListenerListMutex* slot : registry.slots) {
      slot->Install();
   }
   return true;
}

namespace Detail {

ListenerListMutex::ListenerListMutex()
{
   MutexRegistry& registry = GetMutexRegistry();
   std::lock_guard<std::mutex> guard(registry.lock);
   registry.slots.push_back(this);
   if (registry.initialised) {
      Install();
   }
}

Lattix::Ref<YoxMutex> ListenerListMutex::Get() const
{
   Lattix::Ref<YoxMutex> mutex;
   {
      // The reference is copied under the lock because Install may be writing it. The caller's
      // copy keeps the mutex alive after the lock is released.
      std::lock_guard<std::mutex> guard(GetMutexRegistry().lock);
      mutex = mutex_;
   }
   if (!mutex) {
      BrokenInvariant(__LINE__);
   }
   return mutex;
}

// With the registry's lock held.
void ListenerListMutex::Install()
{
   mutex_ = new YoxMutex("NotificationListMutex<T>", 2);
}

const char* RuntimeTypeName(const std::type_info& type)
{
   const char* name = type.name();
   // Some compilers put a star before the mangled name as a marker; it is skipped so that the
   // formatter gets the bare name.
   return name[0] == '*' ? name + 1 : name;
}

void LogListenerChange(bool added, const std::type_info& changeType, const std::type_info& handlerType,
                       size_t listenerCount)
{
   Logger* logger = BusLogger();
   if (!LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_VERBOSE)) {
      return;
   }
   Logger::Log(logger, Lattix::Service::LOG_VERBOSE,
               added ? "Adding listener of type %1: %2 (listeners = %3)"
                     : "Removing listener of type %1: %2 (listeners = %3)",
               FormatTypeName(RuntimeTypeName(changeType)), FormatTypeName(RuntimeTypeName(handlerType)),
               static_cast<uint64_t>(listenerCount));
}

bool TriviaEnabled()
{
   return LATTIX_LOG_ENABLED(BusLogger(), Lattix::Service::LOG_TRIVIA);
}

// Does not test the log level itself; Dispatch calls TriviaEnabled first, which also spares it the
// type lookups.
void LogDispatch(const std::type_info& notificationType, const std::type_info& handlerType)
{
   Logger::Log(BusLogger(), Lattix::Service::LOG_TRIVIA, "Dispatching a notification of type %1 to a listener of type %2",
               FormatTypeName(RuntimeTypeName(notificationType)), FormatTypeName(RuntimeTypeName(handlerType)));
}

void LogQueueing(bool queueing, const std::type_info& changeType, const std::type_info& listenerType)
{
   Logger::Log(BusLogger(), Lattix::Service::LOG_TRIVIA,
               queueing ? "Queueing a notification of type %1 into a %2" : "Dequeueing a notification of type %1 in a %2",
               FormatTypeName(RuntimeTypeName(changeType)), FormatTypeName(RuntimeTypeName(listenerType)));
}

void LogStale(const std::type_info& changeType, int64_t captured, int64_t current)
{
   Logger* logger = BusLogger();
   if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_INFO)) {
      Logger::Log(logger, Lattix::Service::LOG_INFO,
                  "{change_t=%1} Received stale notification. Its incarnation is %2, current incarnation is %3",
                  FormatTypeName(RuntimeTypeName(changeType)), captured, current);
   }
}

// Listeners run on the publishing thread and may take locks of their own, so a YoxMutex held
// across a dispatch could deadlock.
void AssertNoNamedMutexHeld()
{
   if (!YoxMutex::NoneHeldByCurrentThread()) {
      BrokenInvariant(__LINE__);
   }
}

void ListenerThrew(const std::type_info& handlerType, const Lattix::Exception& error)
{
   Logger* logger = BusLogger();
   if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_ERROR)) {
      Logger::Log(logger, Lattix::Service::LOG_ERROR, "Listener %1 threw exception: %2",
                  FormatTypeName(RuntimeTypeName(handlerType)), error);
   }
   // The exception is logged first because the panic text carries just a source name and a line.
   BrokenInvariant(__LINE__);
}

void BrokenInvariant(int line)
{
   // The source name is fixed while the line comes from the caller, so the line may belong to
   // Notification.h as well as to this file.
   Lattix::Panic("ASSERT %s:%d\n", kNotificationSource, line);
}

} // namespace Detail
} // namespace Notifications
} // namespace Ivex
