/*
 * Keeps a reference-counted ThreadPosix for each thread that needs one, with that object's table
 * of TLS values. A thread gets its object from SetCurrentThread, or from GetCurrentThread on first
 * use. Either way the pointer is kept in a thread_local for quick lookup and under a pthread key
 * whose destructor releases it at thread exit. A TLS index carries a slot and a generation, so the
 * table can notice an index that outlived the reuse of its slot.
 */
#include "lattix/posix/ThreadPosix.h"

#include "lattix/posix/ThreadInt.h"

#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "lattix/system/NativeMutex.h"
#include "lattix/system/Tls.h"

#include <cerrno>
#include <poll.h>
#include <pthread.h>

namespace Lattix {
namespace System {

namespace {

// A plain pointer with a key destructor as the thread-exit action: key destructors run
// after the C++ thread-local destructors, which may still ask for the current thread.
thread_local ThreadPosix* currentThread = nullptr;

void ReleaseCurrentThread(void* thread)
{
   ThreadPosix* object = static_cast<ThreadPosix*>(thread);
   // Cleared before the values are released, so a value's destructor that asks for the current
   // thread gets a new object and not this dying one. Storing that new object under the key makes
   // pthreads call this function again for it.
   if (currentThread == object) {
      currentThread = nullptr;
   }
   object->ClearTlsObjects();
   object->DecRef();
}

pthread_key_t CurrentThreadKey()
{
   static pthread_key_t key = [] {
      pthread_key_t created;
      int result = pthread_key_create(&created, ReleaseCurrentThread);
      LATTIX_ASSERT(result == 0);
      return created;
   }();
   return key;
}

int32_t PollReadable(int32_t fd, int timeoutMillis)
{
   struct pollfd entry;
   entry.fd = fd;
   entry.events = POLLIN;
   entry.revents = 0;
   for (;;) {
      int result = poll(&entry, 1, timeoutMillis);
      if (result > 0) {
         return 1;
      }
      if (result == 0) {
         return 0;
      }
      if (errno != EINTR) {
         throw SystemException(errno);
      }
   }
}

} // namespace

void SetCurrentThread(ThreadPosix* thread)
{
   LATTIX_ASSERT(currentThread == nullptr);
   // The thread's own reference, dropped by ReleaseCurrentThread; it keeps the object alive after
   // the caller's Ref is gone.
   thread->IncRef();
   currentThread = thread;
   int result = pthread_setspecific(CurrentThreadKey(), thread);
   LATTIX_ASSERT(result == 0);
}

ThreadPosix* GetCurrentThread()
{
   if (currentThread == nullptr) {
      Ref<ThreadPosix> thread(new ThreadPosix);
      SetCurrentThread(thread.Get());
   }
   return currentThread;
}

ThreadPosix::~ThreadPosix()
{
   ClearTlsObjects();
}

void ThreadPosix::Sleep(uint64_t micros)
{
   System::Sleep(micros, nullptr, 0);
}

int32_t ThreadPosix::WaitReadable(int32_t fd)
{
   return PollReadable(fd, -1);
}

int32_t ThreadPosix::WaitReadable(int32_t fd, int64_t timeoutMicros)
{
   if (timeoutMicros < 0) {
      return PollReadable(fd, -1);
   }
   // Rounds down to whole milliseconds: 1500 microseconds wait 1 ms, and 999 only test the
   // descriptor without blocking. The cap below keeps long waits within poll's int argument.
   int64_t millis = timeoutMicros / 1000;
   return PollReadable(fd, millis > INT32_MAX ? INT32_MAX : static_cast<int>(millis));
}

Object* ThreadPosix::GetTlsObject(uint32_t index)
{
   uint32_t slot = index & kTlsSlotMask;
   if (slot >= objects_.size()) {
      return nullptr;
   }
   const TlsEntry& entry = objects_[slot];
   // Another generation: the index was released and its slot reused.
   LATTIX_ASSERT(entry.generation == 0 ||
                 entry.generation == static_cast<int32_t>(index >> kTlsGenerationShift));
   return entry.value;
}

void ThreadPosix::SetTlsObject(uint32_t index, Object* value)
{
   uint32_t slot = index & kTlsSlotMask;
   int32_t generation = static_cast<int32_t>(index >> kTlsGenerationShift);
   if (objects_.size() < slot + 1) {
      objects_.resize(slot + 1, TlsEntry{nullptr, 0});
   }
   TlsEntry& entry = objects_[slot];
   // A value left by another generation is logged but does not stop the call; it is replaced and
   // released below.
   if (entry.generation != 0 && entry.generation != generation) {
      Service::Logger* logger = Service::GetDefaultLoggerAtAnyStage();
      if (logger != nullptr && LATTIX_LOG_ENABLED(logger, Service::LOG_ERROR)) {
         Service::Logger::Log(logger, Service::LOG_ERROR,
                              "Found leaked TLS object at index %1. Expected version=%2, found version=%3, found object=%4",
                              FormatArg(slot), FormatArg(generation), FormatArg(entry.generation),
                              FormatArg(static_cast<const Object*>(entry.value)));
      }
   }
   // Storing null marks the slot empty, so an index of any generation may use it next.
   entry.generation = value != nullptr ? generation : 0;
   ObjectImpl::IncRefIfSet(value);
   Object* old = entry.value;
   entry.value = value;
   // Released last. A value stored over itself then never drops to zero references, and the old
   // value's destructor may call back and resize objects_, after which entry would dangle.
   ObjectImpl::DecRefIfSet(old);
}

void ThreadPosix::ClearTlsObjects()
{
   std::vector<TlsEntry> objects;
   // Swapped out first, so that destructors which read or store TLS values work on a fresh table
   // and not on the one being walked.
   objects.swap(objects_);
   for (const TlsEntry& entry : objects) {
      ObjectImpl::DecRefIfSet(entry.value);
   }
}

} // namespace System
} // namespace Lattix
