/*
 * Hands a test the update and error callbacks for a task information channel and records what each
 * call saw. Each callback stores its findings under the lock and raises its event last, so a test
 * that has waited for the event can read the fault, the operation id and the lock state of that
 * call.
 */
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "common/TaskInfoChannel.h"
#include "common/YoxMutex.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/typeSystem/MethodFault.h"
#include "tests/support/TestEvent.h"

namespace OvoTest {

// One client's wait on a task's information: the version holder, the
// reference the information arrives in, and what the callbacks saw. Must
// outlive the callbacks it hands out.
struct TaskInfoWaiter {
   std::shared_ptr<int64_t> version = std::make_shared<int64_t>(0);
   Lattix::Ref<Zeb::TaskInfo> out;
   TestEvent updated;
   TestEvent failed;

   TaskInfoChannel::UpdateFunctor OnUpdate()
   {
      return [this]() {
         Note();
         updated.Raise();
      };
   }

   TaskInfoChannel::ErrorFunctor OnError()
   {
      return [this](Plexo::MethodFault* fault) {
         {
            // This guard ends before Note runs, because Note takes the same lock and a std::mutex
            // must not be locked twice by one thread.
            std::lock_guard<std::mutex> guard(lock);
            this->fault = fault;
         }
         Note();
         failed.Raise();
      };
   }

   Lattix::Ref<Plexo::MethodFault> Fault()
   {
      std::lock_guard<std::mutex> guard(lock);
      return fault;
   }
   std::string OpIdSeen()
   {
      std::lock_guard<std::mutex> guard(lock);
      return opIdSeen;
   }
   bool RanWithoutLocks()
   {
      std::lock_guard<std::mutex> guard(lock);
      return ranWithoutLocks;
   }

   std::mutex lock;
   Lattix::Ref<Plexo::MethodFault> fault;
   std::string opIdSeen;
   bool ranWithoutLocks = false;

private:
   void Note()
   {
      std::lock_guard<std::mutex> guard(lock);
      opIdSeen = Lattix::Service::GetLogContextValue("opID");
      // Asked on the thread that runs the callback, so it covers the YoxMutex locks held around
      // that call.
      ranWithoutLocks = YoxMutex::NoneHeldByCurrentThread();
   }
};

} // namespace OvoTest
