/*
 * Puts a listener on the notification bus that writes a journal line for each isolation change,
 * and in failover mode starts the agent's policy module after it.
 */
#include "tests/support/standin/StandinPolicies.h"

#include <mutex>

#include "agent/cluster/ClusterNotifications.h"
#include "agent/notifications/Notification.h"
#include "agent/policies/PolicyManager.h"
#include "tests/support/standin/StandinJournal.h"

namespace OvoStandin {

namespace {

using Ivex::Notifications::IsolationChange;

class IsolationJournal final : public Lattix::ObjectImpl,
                               public Ivex::Notifications::NotificationHandler<IsolationChange> {
public:
   void Handle(const Ivex::Notifications::Notification<IsolationChange>* notification) override
   {
      // One notification may carry several changes, and each gets its own line; a state other than
      // 0 is shown as 1.
      for (const Lattix::Ref<IsolationChange>& change : notification->changes) {
         Journal(std::string("IsolationChange isolated=") + (change->state != 0 ? "1" : "0"));
      }
   }
};

} // namespace

void StartStandinPolicies()
{
   static std::once_flag started;
   // A second listener would journal each change twice, so the registration runs once even when
   // threads call together.
   std::call_once(started, []() {
      // The bus keeps the listener for the process's life.
      Lattix::Ref<IsolationJournal> listener(new IsolationJournal);
      Ivex::Notifications::Notification<IsolationChange>::AddListener(listener.Get());
   });
}

bool InitFailoverPolicies()
{
   StartStandinPolicies();
   return Ivex::Policies::InitModule();
}

} // namespace OvoStandin
