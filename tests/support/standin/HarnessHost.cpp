/*
 * Runs one fake host for the harness process and keeps it in step with control words that tests
 * write. InstallHarnessHost builds the host and seeds the record of what it was told, then
 * StartHarnessHost starts a detached thread that rereads the words and passes on only the
 * differences. A single never-freed Harness object holds the host, the option delays and that
 * record. AddHarnessJournallers separately registers bus listeners that turn published
 * notifications into journal lines. The host must be installed before it is started; starting
 * without one does nothing.
 */
#include "tests/support/standin/HarnessHost.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "agent/notifications/DsStateChange.h"
#include "agent/notifications/HostAgentCnxChange.h"
#include "agent/notifications/Notification.h"
#include "agent/notifications/VmReservationRequest.h"
#include "agent/notifications/VmStateChange.h"
#include "agent/service/OvoMain.h"
#include "common/YoxTls.h"
#include "lattix/main/Object.h"
#include "plexo/schema/Pandl/zeb.h"
#include "tests/support/standin/StandinJournal.h"
#include "tests/support/standin/StandinReports.h"
#include "tests/support/standin/hal/FakeHost.h"
#include "tests/support/standin/hal/StandinChangeApplier.h"

namespace OvoStandin {

namespace {

using Hal::FakeHost;
using Ivex::Notifications::DsStateChange;
using Ivex::Notifications::HostAgentCnxChange;
using Ivex::Notifications::Notification;
using Ivex::Notifications::NotificationHandler;
using Ivex::Notifications::VmReservationRequest;
using Ivex::Notifications::VmStateChange;

// Small, never zero: every report waits it, and the oracles allow seconds.
constexpr int64_t kTaskDelayMicros = 20000;
// 200 ms, ten times the usual task delay; used for RegisterVm and PowerOn only, and only when
// failoverDelays is set.
constexpr int64_t kFailoverDelayMicros = 200000;

// What the host was last told, by the follower only.
struct Followed {
   // Must start equal to the hostAgentUp option of the host, false, or the first pass would miss
   // the change to up.
   bool agentUp = false;
   // True while a standing ConfigureFirewall fault is set on the host.
   bool firewallFails = false;
   // Mounted datastores by name, to their accessibility.
   std::map<std::string, bool> datastores;
   // Ids accepted at the last pass; a skipped id does not enter here.
   std::set<std::string> poweredOn;
   // The words as last read, and the operations "task-delays" set, to their delays.
   std::string taskDelaysWord;
   std::map<std::string, int64_t> taskDelays;
   // The raw word, kept even when it did not parse, so a bad word is journalled once and not at
   // each pass.
   std::string guestShutdown;
};

// InstallHarnessHost fills host, optionDelays and followed before the thread exists; from then on
// only the thread touches followed, which therefore needs no lock.
struct Harness {
   // Guards host and started between the install and start calls. The follower does not take it,
   // as host no longer changes once the thread runs.
   std::mutex lock;
   FakeHost* host = nullptr;
   bool started = false;
   // The delays of the options, which the word's fields override.
   std::map<std::string, int64_t> optionDelays;
   Followed followed;
};

// Allocated once and never deleted, so the detached thread can still use it while static objects
// are destroyed at exit.
Harness& Instance()
{
   static Harness* harness = new Harness;
   return *harness;
}

// The own id the persisted host list starts with, else "local".
std::string OwnHostId()
{
   // The file name is appended with no separator, so the directory has to end in a slash. A
   // missing file, an empty file and an empty first line all give "local".
   std::ifstream in(OvoPaths::GetConfigDirectory() + "hostlist");
   std::string line;
   if (std::getline(in, line) && !line.empty()) {
      return line;
   }
   return "local";
}

// A fresh snapshot at each call; both the install and each follower pass compare or seed from it.
std::map<std::string, bool> ReadDatastoreWords()
{
   std::map<std::string, bool> datastores;
   for (const std::string& name : ListDatastores()) {
      datastores[name] = IsDatastoreAccessible(name);
   }
   return datastores;
}

void FollowAgent(FakeHost& host, Followed& followed)
{
   // Exact match: a missing word or any other text counts as down.
   const bool up = ReadControl("hostagent") == "2";
   if (up == followed.agentUp) {
      return;
   }
   followed.agentUp = up;
   if (up) {
      host.StartHostAgent();
   } else {
      host.StopHostAgent();
   }
}

void FollowFirewall(FakeHost& host, Followed& followed)
{
   const bool fails = ReadControl("firewall") == "fail";
   if (fails == followed.firewallFails) {
      return;
   }
   // Recorded before the call, so a standing fault is set or cleared once per change of the word;
   // nullopt clears it.
   followed.firewallFails = fails;
   // HostNotReachable would read as a host without a firewall system, which opens.
   host.SetStandingFault(Hal::Op::ConfigureFirewall,
                         fails ? std::optional<Hal::InjectedFault>(Hal::InjectedFault::HostCommunication)
                               : std::nullopt);
}

void FollowDatastores(FakeHost& host, Followed& followed)
{
   const std::map<std::string, bool> current = ReadDatastoreWords();
   // Unmount first, by stepping with the iterator erase returns, since erasing invalidates the
   // current one.
   for (auto mounted = followed.datastores.begin(); mounted != followed.datastores.end();) {
      if (current.count(mounted->first) == 0) {
         host.UnmountDatastore(mounted->first);
         mounted = followed.datastores.erase(mounted);
      } else {
         ++mounted;
      }
   }
   for (const auto& [name, accessible] : current) {
      auto known = followed.datastores.find(name);
      if (known == followed.datastores.end()) {
         host.MountDatastore(name);
         // A new mount is recorded as accessible, so one that is inaccessible from the start
         // differs in the check below and is reported as such right after its mount.
         known = followed.datastores.emplace(name, true).first;
      }
      if (known->second != accessible) {
         host.SetDatastoreAccessible(name, accessible);
         known->second = accessible;
      }
   }
}

// "/ulmo/volumes/<ds>/<n>/<n>.cfg" split into ds and n; false for any other shape.
bool SplitVmId(const std::string& vmId, std::string& datastore, std::string& name)
{
   // With the root removed, "ds1/vm1/vm1.cfg" has its slashes at 3 and 7: the datastore is "ds1",
   // the name "vm1", and the tail "vm1.cfg" has to equal the name plus ".cfg".
   const std::string root = FakeHost::kDatastoreRoot;
   if (vmId.compare(0, root.size(), root) != 0) {
      return false;
   }
   const std::string rest = vmId.substr(root.size());
   const size_t first = rest.find('/');
   const size_t second = first == std::string::npos ? first : rest.find('/', first + 1);
   // first == 0 would mean an empty datastore name.
   if (first == std::string::npos || second == std::string::npos || first == 0) {
      return false;
   }
   // Both outputs are already written when the last check fails, so callers may use them only on
   // true.
   datastore = rest.substr(0, first);
   name = rest.substr(first + 1, second - first - 1);
   return !name.empty() && rest.substr(second + 1) == name + ".cfg";
}

// Compares the accepted ids with those of the last pass and sends all differences in one call.
// With {a, b} before and {b, c} now, the host gets c on and a off, and nothing for b.
void FollowVms(FakeHost& host, Followed& followed)
{
   const std::string root = FakeHost::kDatastoreRoot;
   std::set<std::string> current;
   for (const std::string& vmId : ReadNameWord(kVmsPoweredOnWord)) {
      // Only ids below the datastore root have a datastore the agent can take.
      if (vmId.compare(0, root.size(), root) != 0 || host.ToLocalPath(vmId).empty()) {
         // Written again at each pass for as long as the word names the id, because skipped ids
         // are not remembered.
         Journal("HarnessHost skipped vm=" + vmId);
         continue;
      }
      current.insert(vmId);
   }
   std::map<std::string, bool> changes;
   for (const std::string& vmId : current) {
      if (followed.poweredOn.count(vmId) != 0) {
         continue;
      }
      std::string datastore;
      std::string name;
      // Only on a datastore mounted here: a new directory would be a new datastore.
      if (access(host.ToLocalPath(vmId).c_str(), F_OK) != 0 && SplitVmId(vmId, datastore, name) &&
          followed.datastores.count(datastore) != 0) {
         host.CreateVmFiles(datastore, name);
      }
      // Set whether or not files were made: an id of another shape, or on a datastore not mounted,
      // is still reported as powered on.
      changes[vmId] = true;
   }
   for (const std::string& vmId : followed.poweredOn) {
      if (current.count(vmId) == 0) {
         changes[vmId] = false;
      }
   }
   followed.poweredOn = current;
   if (!changes.empty()) {
      host.SetLocalPowerStates(changes);
   }
}

// An operation the word no longer names goes back to the options' delay.
void FollowTaskDelays(FakeHost& host, const std::map<std::string, int64_t>& optionDelays, Followed& followed)
{
   const std::string word = ReadControl(kTaskDelaysWord);
   if (word == followed.taskDelaysWord) {
      return;
   }
   // Stored before parsing, so skipped fields are journalled once per change of the word.
   followed.taskDelaysWord = word;
   std::map<std::string, int64_t> current;
   std::string separated = word;
   // Commas become blanks so that the stream extraction below splits on both and drops empty
   // fields.
   std::replace(separated.begin(), separated.end(), ',', ' ');
   std::istringstream fields(separated);
   std::string field;
   while (fields >> field) {
      std::string operation;
      int64_t micros = 0;
      if (!Hal::ParseOperationDelay(field, operation, micros)) {
         Journal("HarnessHost skipped task-delay=" + field);
         continue;
      }
      // When an operation is named twice, the later field wins.
      current[operation] = micros;
   }
   // Takes back overrides that are gone. If the word drops "RegisterVm=50000", RegisterVm returns
   // to 200000 with failoverDelays, and otherwise to nullopt, the host's general task delay. A
   // field that no longer parses counts as dropped too.
   for (const auto& [operation, micros] : followed.taskDelays) {
      if (current.count(operation) == 0) {
         auto fromOptions = optionDelays.find(operation);
         host.SetOperationDelayMicros(operation, fromOptions != optionDelays.end()
                                                    ? std::optional<int64_t>(fromOptions->second)
                                                    : std::nullopt);
      }
   }
   for (const auto& [operation, micros] : current) {
      host.SetOperationDelayMicros(operation, micros);
   }
   followed.taskDelays = current;
}

void FollowGuestShutdown(FakeHost& host, Followed& followed)
{
   const std::string word = ReadControl(kGuestShutdownWord);
   if (word == followed.guestShutdown) {
      return;
   }
   followed.guestShutdown = word;
   std::optional<int64_t> after = kTaskDelayMicros;
   if (!word.empty() && !Hal::ParseGuestShutdown(word, after)) {
      Journal("HarnessHost skipped guest-shutdown=" + word);
      // Set again because the failed parse may have changed it.
      after = kTaskDelayMicros;
   }
   host.SetGuestShutdown(after);
}

// One pass over the words; the host agent first, so that a pass that
// connects also reports.
void FollowWords(Harness& harness)
{
   FakeHost& host = *harness.host;
   Followed& followed = harness.followed;
   FollowAgent(host, followed);
   FollowFirewall(host, followed);
   FollowDatastores(host, followed);
   FollowTaskDelays(host, harness.optionDelays, followed);
   FollowGuestShutdown(host, followed);
   // Last, because FollowVms makes files only on datastores that FollowDatastores has recorded. In
   // the other order, a VM on a datastore added in the same pass would be stored as powered on
   // without its files and not looked at again.
   FollowVms(host, followed);
}

// The thread's body, which does not return. It makes a pass before its first wait, so words
// present at the start apply at once.
void Follow(int notifyFd)
{
   NameStandinThread("host");
   // The host's calls and the bus take the agent's ranked locks, which need the thread's record.
   YoxTls::OnThreadStart();
   Harness& harness = Instance();
   for (;;) {
      FollowWords(harness);
      // The harness renames its files into place; a missed event is caught within a second.
      pollfd entry{notifyFd, POLLIN, 0};
      // With no descriptor this polls zero entries and is a plain one-second sleep. The timeout
      // also picks up changes outside the watched control directory.
      if (poll(&entry, notifyFd >= 0 ? 1 : 0, 1000) > 0) {
         char buffer[4096];
         // Only drains the queue; the events' content does not matter, as each pass rereads every
         // word. Events beyond the buffer keep the descriptor readable and just cause another
         // pass.
         ssize_t ignored = read(notifyFd, buffer, sizeof buffer);
         (void)ignored;
      }
   }
}

std::string CompleteField(bool complete)
{
   return std::string(" complete=") + (complete ? "1" : "0");
}

// One object listens to four notification types, and the overload is picked by type. Tests match
// these lines, so their format is a contract described in the header.
class Journallers final : public NotificationHandler<HostAgentCnxChange>,
                          public NotificationHandler<DsStateChange>,
                          public NotificationHandler<VmStateChange>,
                          public NotificationHandler<VmReservationRequest>,
                          public Lattix::ObjectImpl {
public:
   void Handle(const Notification<HostAgentCnxChange>* notification) override
   {
      for (const Lattix::Ref<HostAgentCnxChange>& change : notification->changes) {
         Journal("HostAgentCnxChange state=" + std::to_string(change->state));
      }
   }

   void Handle(const Notification<DsStateChange>* notification) override
   {
      // Written even without records, unlike the per-record lines for connections and
      // reservations. An unset accessibility prints as 0.
      std::string line = "DsStateChange" + CompleteField(notification->isCompleteState);
      for (const Lattix::Ref<DsStateChange>& change : notification->changes) {
         line += " " + change->path + ":" + std::to_string(change->changeType) + ":" +
                 (change->accessible.value_or(false) ? "1" : "0");
      }
      Journal(line);
   }

   void Handle(const Notification<VmStateChange>* notification) override
   {
      std::string line = "VmStateChange" + CompleteField(notification->isCompleteState);
      for (const Lattix::Ref<VmStateChange>& change : notification->changes) {
         // Changes a master got from its slaves carry no local power state.
         const char* local = !change->pwrLocalHost ? "-" : *change->pwrLocalHost ? "1" : "0";
         line += " " + change->id + ":" + local;
      }
      Journal(line);
      // A second loop, so the summary line stands whole before the lines about other hosts.
      // Records with an empty host get no line of their own.
      for (const Lattix::Ref<VmStateChange>& change : notification->changes) {
         if (change->host.empty()) {
            continue;
         }
         // The unset value has to be tested first, or it could print as a plain 0 or 1.
         const char* removed = change->removed == Ivex::Inventory::TRI_STATE_UNSET ? "-"
                               : change->removed != 0                             ? "1"
                                                                                  : "0";
         Journal("VmStateRemote host=" + change->host + " id=" + change->id +
                 " power=" + (change->pwrState ? std::to_string(*change->pwrState) : std::string("-")) +
                 " removed=" + removed);
      }
   }

   void Handle(const Notification<VmReservationRequest>* notification) override
   {
      for (const Lattix::Ref<VmReservationRequest>& request : notification->changes) {
         std::string vms;
         for (const auto& placement : request->placementTypes) {
            // The map's keys joined by commas, as "a,b"; no placements give an empty "vms=".
            vms += (vms.empty() ? "" : ",") + placement.first;
         }
         Journal("VmReservationRequest host=" + request->hostId + " vms=" + vms);
      }
   }
};

} // namespace

void InstallHarnessHost(const HarnessHostOptions& harnessOptions)
{
   Harness& harness = Instance();
   std::lock_guard<std::mutex> guard(harness.lock);
   if (harness.host != nullptr) {
      return;
   }
   FakeHost::Options options;
   options.hostId = OwnHostId();
   options.volumesDirectory = kDatastoreRoot;
   options.taskDelayMicros = kTaskDelayMicros;
   if (harnessOptions.failoverDelays) {
      options.operationDelays = {{Hal::Op::RegisterVm, kFailoverDelayMicros}, {Hal::Op::PowerOn, kFailoverDelayMicros}};
   }
   // Kept so that FollowTaskDelays can return to these when the word drops an operation.
   harness.optionDelays = options.operationDelays;
   // The connection waits for the follower's first pass, after StartHarnessHost, even if the word
   // already says "2".
   options.hostAgentUp = false;
   // Process-lived: closing it would wait on work that may be running at exit.
   harness.host = new FakeHost(options);
   // Read once: the agent asks for the product line at the host agent's connection.
   const std::string productLine = ReadControl("product-line");
   // Without the word, no about information is set on the host.
   if (!productLine.empty()) {
      Lattix::Ref<Zeb::AboutInfo> about(Zeb::AboutInfo::Create());
      about->SetName("kelpd");
      about->SetVersion("7.0.1");
      about->SetBuild("0");
      about->SetProductLineId(productLine);
      harness.host->SetAboutInfo(about.Get());
   }
   harness.host->Install();
   harness.host->SetReportSink(Hal::QueueOnInventory());
   // The delays hold from the first call on.
   FollowTaskDelays(*harness.host, harness.optionDelays, harness.followed);
   FollowGuestShutdown(*harness.host, harness.followed);
   // Before any connection, so the first complete report carries them.
   harness.followed.datastores = ReadDatastoreWords();
   // As the record already holds these datastores, the follower's first pass mounts only what has
   // appeared since.
   for (const auto& [name, accessible] : harness.followed.datastores) {
      harness.host->AddDatastore(name);
      if (!accessible) {
         harness.host->SetDatastoreAccessible(name, false);
      }
   }
}

void AddHarnessJournallers()
{
   // The static initialiser registers the listeners exactly once, even with repeated or concurrent
   // calls. The object is never freed, as the bus goes on calling it.
   static Journallers* journallers = [] {
      Journallers* made = new Journallers;
      Notification<HostAgentCnxChange>::AddListener(made);
      Notification<DsStateChange>::AddListener(made);
      Notification<VmStateChange>::AddListener(made);
      Notification<VmReservationRequest>::AddListener(made);
      return made;
   }();
   (void)journallers;
}

void StartHarnessHost()
{
   Harness& harness = Instance();
   {
      std::lock_guard<std::mutex> guard(harness.lock);
      if (harness.host == nullptr || harness.started) {
         return;
      }
      harness.started = true;
   }
   // Made before the thread, so a change during its first pass is queued and wakes the next poll.
   // If it fails, the thread still runs on the timeout alone.
   int notifyFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
   std::string directory = ControlDirectory();
   if (notifyFd >= 0 && !directory.empty()) {
      // Covers files written in place, renamed in, created and removed, since a missing word has a
      // meaning of its own.
      inotify_add_watch(notifyFd, directory.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE);
   }
   // Detached: it must not hold up the process's exit.
   std::thread(Follow, notifyFd).detach();
}

} // namespace OvoStandin
