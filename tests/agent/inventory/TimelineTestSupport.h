#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "agent/notifications/Notification.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

// One order across notification types (and whatever else the test adds):
// which publications came, and in which sequence.

namespace OvoTest {
namespace Inventory {

class Timeline {
public:
   void Add(const std::string& entry)
   {
      std::lock_guard<std::mutex> guard(lock_);
      entries_.push_back(entry);
   }
   std::vector<std::string> Entries()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return entries_;
   }
   // The entries added after the first count ones.
   std::vector<std::string> EntriesAfter(size_t count)
   {
      std::lock_guard<std::mutex> guard(lock_);
      return count >= entries_.size() ? std::vector<std::string>()
                                       : std::vector<std::string>(entries_.begin() + static_cast<std::ptrdiff_t>(count),
                                                                  entries_.end());
   }
   size_t Size()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return entries_.size();
   }

private:
   std::mutex lock_;
   std::vector<std::string> entries_;
};

// Adds one entry per dispatch of T, as the description gives it.
template <class T>
class TimelineListener : public Ivex::Notifications::NotificationHandler<T>, public Lattix::ObjectImpl {
public:
   using Describe = std::function<std::string(const Ivex::Notifications::Notification<T>& notification)>;

   TimelineListener(Timeline& timeline, const Describe& describe) : timeline_(timeline), describe_(describe) {}
   void Handle(const Ivex::Notifications::Notification<T>* notification) override
   {
      timeline_.Add(describe_(*notification));
   }

   // Installs a listener; the function returned removes it again.
   static std::function<void()> Install(Timeline& timeline, const Describe& describe)
   {
      Lattix::Ref<TimelineListener> listener(new TimelineListener(timeline, describe));
      Ivex::Notifications::Notification<T>::AddListener(listener.Get());
      return [listener]() { Ivex::Notifications::Notification<T>::RemoveListener(listener.Get()); };
   }
   // "<label>", or "<label> complete" for a complete-state notification.
   static std::function<void()> Install(Timeline& timeline, const std::string& label)
   {
      return Install(timeline, [label](const Ivex::Notifications::Notification<T>& notification) {
         return label + (notification.isCompleteState ? " complete" : "");
      });
   }

protected:
   ~TimelineListener() override = default;

private:
   Timeline& timeline_;
   Describe describe_;
};

} // namespace Inventory
} // namespace OvoTest
