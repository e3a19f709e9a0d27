/*
 * Polls the datastore directories and turns the differences between two snapshots into
 * notifications. StartDatastoreReports publishes the first snapshot as differences from an empty
 * map, then hands that same snapshot to a detached thread, so no change is lost between the
 * complete list and the first comparison. From then on the thread alone owns the last published
 * snapshot, which is why this state needs no lock.
 */
#include "tests/support/standin/StandinDatastores.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/inventory/notifications/DsStateChange.h"
#include "agent/inventory/notifications/Notification.h"
#include "common/YoxTls.h"
#include "tests/support/standin/StandinJournal.h"
#include "tests/support/standin/StandinReports.h"

namespace OvoStandin {

namespace {

using Ivex::Notifications::DsStateChange;

Lattix::Ref<DsStateChange> MakeChange(const std::string& path, int32_t changeType, bool accessible)
{
   Lattix::Ref<DsStateChange> change(new DsStateChange(path, changeType, kStandinDatastoreType));
   change->accessible = accessible;
   return change;
}

// The journal line is written before the dispatch, so it precedes whatever the handlers journal in
// turn.
void Publish(const std::vector<Lattix::Ref<DsStateChange>>& changes, bool complete)
{
   std::string line = std::string("DsStateChange complete=") + (complete ? "1" : "0");
   for (const Lattix::Ref<DsStateChange>& change : changes) {
      line += " " + change->path + ":" + std::to_string(change->changeType) + ":" +
              (change->accessible.value_or(false) ? "1" : "0");
   }
   Journal(line);
   Lattix::Ref<Ivex::Notifications::Notification<DsStateChange>> notification(
      new Ivex::Notifications::Notification<DsStateChange>(changes.begin(), changes.end()));
   notification->isCompleteState = complete;
   notification->Dispatch();
}

// The changes that take the reported datastores to the current ones.
std::vector<Lattix::Ref<DsStateChange>> Differences(const std::map<std::string, bool>& reported,
                                                    const std::map<std::string, bool>& current)
{
   // With reported {a:1, b:1} and current {a:0, c:1} this gives an accessibility update for a (0),
   // an addition of c (1) and a removal of b (0), with removals after everything else.
   std::vector<Lattix::Ref<DsStateChange>> changes;
   for (const auto& [path, accessible] : current) {
      auto position = reported.find(path);
      if (position == reported.end()) {
         changes.push_back(MakeChange(path, DsStateChange::Added, accessible));
      } else if (position->second != accessible) {
         changes.push_back(MakeChange(path, DsStateChange::AccessibilityUpdate, accessible));
      }
   }
   for (const auto& [path, accessible] : reported) {
      if (current.count(path) == 0) {
         changes.push_back(MakeChange(path, DsStateChange::Removed, false));
      }
   }
   return changes;
}

void Follow(std::map<std::string, bool> reported)
{
   // Publishing asserts the thread's record of ranked locks.
   YoxTls::OnThreadStart();
   for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      std::map<std::string, bool> current = ReadDatastores();
      std::vector<Lattix::Ref<DsStateChange>> changes = Differences(reported, current);
      // The baseline moves only together with a publication. A datastore that changes and reverts
      // between two looks is never reported.
      if (!changes.empty()) {
         Publish(changes, false);
         reported = current;
      }
   }
}

} // namespace

std::map<std::string, bool> ReadDatastores()
{
   std::map<std::string, bool> datastores;
   for (const std::string& name : ListDatastores()) {
      std::string path = std::string(kDatastoreRoot) + "/" + name;
      datastores[path] = IsDatastoreAccessible(name);
   }
   return datastores;
}

void StartDatastoreReports()
{
   static std::once_flag started;
   // A concurrent second caller waits here until the complete list has been dispatched.
   std::call_once(started, []() {
      std::map<std::string, bool> current = ReadDatastores();
      Publish(Differences({}, current), true);
      std::thread(Follow, current).detach();
   });
}

} // namespace OvoStandin
