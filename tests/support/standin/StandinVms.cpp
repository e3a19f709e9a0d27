/*
 * Turns the harness's list of powered-on VMs into inventory notifications. The first
 * StartVmReports call publishes the whole list on the caller's thread and hands that same set to a
 * detached thread as its baseline. The thread rereads the list after each one-second sleep and
 * publishes just the differences, so a change undone between two reads goes unreported.
 */
#include "tests/support/standin/StandinVms.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/inventory/notifications/Notification.h"
#include "agent/inventory/notifications/VmStateChange.h"
#include "common/YoxTls.h"
#include "tests/support/standin/StandinJournal.h"
#include "tests/support/standin/StandinReports.h"

namespace OvoStandin {

namespace {

using Ivex::Notifications::VmStateChange;

void Publish(const std::set<std::string>& poweredOn, const std::set<std::string>& poweredOff, bool complete)
{
   std::vector<Lattix::Ref<VmStateChange>> changes;
   std::string line = std::string("VmStateChange complete=") + (complete ? "1" : "0");
   // The set's address tells the two passes apart. With "a" powered on and "b" powered off, the
   // line ends in " a:1 b:0".
   for (const auto* ids : {&poweredOn, &poweredOff}) {
      const bool on = ids == &poweredOn;
      for (const std::string& id : *ids) {
         Lattix::Ref<VmStateChange> change(new VmStateChange(id));
         change->pwrLocalHost = on;
         changes.push_back(change);
         line += " " + id + ":" + (on ? "1" : "0");
      }
   }
   Journal(line);
   Lattix::Ref<Ivex::Notifications::Notification<VmStateChange>> notification(
      new Ivex::Notifications::Notification<VmStateChange>(changes.begin(), changes.end()));
   notification->isCompleteState = complete;
   notification->Dispatch();
}

void Follow(std::set<std::string> reported)
{
   // Publishing asserts the thread's record of ranked locks.
   YoxTls::OnThreadStart();
   for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      std::set<std::string> current = ReadPoweredOnVms();
      std::set<std::string> on;
      std::set<std::string> off;
      for (const std::string& id : current) {
         if (reported.count(id) == 0) {
            on.insert(id);
         }
      }
      for (const std::string& id : reported) {
         if (current.count(id) == 0) {
            off.insert(id);
         }
      }
      if (!on.empty() || !off.empty()) {
         Publish(on, off, false);
         // The baseline moves only with a publication, so the next pass compares with what was
         // last told.
         reported = current;
      }
   }
}

} // namespace

std::set<std::string> ReadPoweredOnVms()
{
   return ReadNameWord(kVmsPoweredOnWord);
}

void StartVmReports()
{
   static std::once_flag started;
   std::call_once(started, []() {
      // One read serves both the complete list and the baseline. An id first seen by a second read
      // would enter the baseline without having been published.
      std::set<std::string> current = ReadPoweredOnVms();
      Publish(current, {}, true);
      std::thread(Follow, current).detach();
   });
}

} // namespace OvoStandin
