#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "agent/interfaces/EventManager.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/zeb.event.h"

namespace OvoTest {

// The event manager of the execution and remediation tests: records every
// posted event (type id, severity, the VM it names) and installs itself
// process-wide for its lifetime. Thread-safe: events come from action and
// work-queue threads.
class RecordingEventManager : public EventManager, public Lattix::ObjectImpl {
public:
   struct Posted {
      // eventTypeId for an EventEx, else the event's type name.
      std::string typeId;
      std::string severity;
      std::string vmId;
      Lattix::Ref<Zeb::Event::Event> event;
   };

   void Install() { Ivex::SetEventManager(this); }
   void Uninstall() { Ivex::SetEventManager(nullptr); }

   void SetLocalHostId(const std::string&) override {}
   void LogEvent(Zeb::Event::Event*) override {}
   void PostEvent(Zeb::Event::Event* event) override
   {
      Posted posted;
      posted.event = event;
      posted.typeId = event->GetType()->GetName();
      if (auto* extended = dynamic_cast<Zeb::Event::EventEx*>(event)) {
         posted.typeId = extended->GetEventTypeId();
         posted.severity = extended->IsSetSeverity() ? extended->GetSeverity() : std::string();
      }
      if (event->IsSetVm()) {
         posted.vmId = event->GetVm()->GetVm()->GetId();
      }
      // Notified under the lock: a test that saw the event may end and
      // destroy this at once.
      std::lock_guard<std::mutex> guard(lock_);
      posted_.push_back(posted);
      changed_.notify_all();
   }

   std::vector<Posted> GetPosted()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return posted_;
   }
   // How many of the posted events have the type id.
   size_t Count(const std::string& typeId)
   {
      std::lock_guard<std::mutex> guard(lock_);
      size_t count = 0;
      for (const Posted& posted : posted_) {
         count += posted.typeId == typeId ? 1 : 0;
      }
      return count;
   }
   bool WaitFor(const std::string& typeId, size_t count,
                std::chrono::milliseconds limit = std::chrono::seconds(20))
   {
      std::unique_lock<std::mutex> guard(lock_);
      return changed_.wait_for(guard, limit, [&]() {
         size_t seen = 0;
         for (const Posted& posted : posted_) {
            seen += posted.typeId == typeId ? 1 : 0;
         }
         return seen >= count;
      });
   }

protected:
   ~RecordingEventManager() override = default;

private:
   std::mutex lock_;
   std::condition_variable changed_;
   std::vector<Posted> posted_;
};

} // namespace OvoTest
