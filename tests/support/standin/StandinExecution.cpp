/*
 * Connects the agent's execution module to a journalling placement manager and feeds it
 * recommendations from a control file. A detached thread reads the file, recognises a new tag and
 * posts the work to the agent's thread pool, where the words become a recommendation object for
 * the execution manager. The outcomes come back through the placement manager's overrides, which
 * record them and then journal them. The install functions each act once per process.
 */
#include "tests/support/standin/StandinExecution.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/interfaces/ExecutionManager.h"
#include "agent/interfaces/PlacementManager.h"
#include "common/YoxLRO.h"
#include "common/YoxLroList.h"
#include "lattix/asio/ThreadPool.h"
#include "lattix/main/App.h"
#include "plexo/schema/Pandl/ivex.h"
#include "plexo/typeSystem/AppAccess.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/LattixAppAccess.h"
#include "plexo/typeSystem/MoRef.h"
#include "tests/support/TestTaskManager.h"
#include "tests/support/execution/RecordingPlacement.h"
#include "tests/support/standin/StandinJournal.h"

namespace OvoStandin {

namespace {

using Lattix::Ref;

constexpr int32_t kRestartPriority = 3;
constexpr const char* kRecommendationWord = "recommendation";

// Each override calls the recording base first, so the record is already up to date when the
// journal line appears.
class JournallingPlacement final : public OvoTest::RecordingPlacement {
public:
   bool SetVmExecutionHost(const std::string& vmId, const std::string& hostId) override
   {
      const bool accepted = RecordingPlacement::SetVmExecutionHost(vmId, hostId);
      Journal("PlacementExecutionHost vm=" + vmId + " host=" + hostId);
      return accepted;
   }

   void HandleFailedPlacement(Ivex::PlacementType type, const std::string& hostId, const FailedVms& failed,
                              const std::string& opId) override
   {
      RecordingPlacement::HandleFailedPlacement(type, hostId, failed, opId);
      // In VM order, so that a reader sees one order whatever the map's.
      const std::map<std::string, std::string> ordered(failed.begin(), failed.end());
      for (const auto& [vmId, fault] : ordered) {
         Journal("PlacementFailed type=" + std::to_string(static_cast<int32_t>(type)) + " host=" + hostId +
                 " op=" + opId + " vm=" + vmId + " fault=" + fault);
      }
   }

   void HandleTerminateResults(const VmIdSet& completed, const FailedVms& failed, const std::string& hostId) override
   {
      RecordingPlacement::HandleTerminateResults(completed, failed, hostId);
      std::map<std::string, std::string> ordered(failed.begin(), failed.end());
      for (const std::string& vmId : completed) {
         // A VM that is also among the failed keeps its fault, because emplace does not replace an
         // existing entry. With completed {v1, v2} and failed {v2: F}, the lines say v1 none and
         // v2 F.
         ordered.emplace(vmId, "none");
      }
      for (const auto& [vmId, fault] : ordered) {
         Journal("PlacementTerminated host=" + hostId + " vm=" + vmId + " fault=" + fault);
      }
   }

protected:
   ~JournallingPlacement() override = default;
};

// An empty tag means that there is nothing to execute: no control directory, no file, or a blank
// first line.
struct Recommendation {
   std::string tag;
   // VM id and host id, in the file's order.
   std::vector<std::pair<std::string, std::string>> placements;
};

Recommendation ReadRecommendation()
{
   Recommendation recommendation;
   const std::string directory = ControlDirectory();
   if (directory.empty()) {
      return recommendation;
   }
   // The name is appended without a separator, so the directory must end in one.
   std::ifstream in(directory + kRecommendationWord);
   std::string line;
   if (!std::getline(in, line)) {
      return recommendation;
   }
   std::istringstream tag(line);
   // Only the first word of the line counts: "t1 second try" gives the tag t1.
   tag >> recommendation.tag;
   while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string vmId;
      std::string hostId;
      // Lines with fewer than two words are skipped, and words after the second are ignored.
      if (fields >> vmId >> hostId) {
         recommendation.placements.emplace_back(vmId, hostId);
      }
   }
   return recommendation;
}

// One host index entry per distinct host, in their first mention's order.
Ref<Ivex::SimpleHostRecommendation> MakeRecommendation(const Recommendation& words)
{
   // Builds parallel arrays in which position i of the VMs, types and hosts describes one
   // placement, the host being a position in the host index. Placements (v1, A), (v2, B), (v3, A)
   // give the host index [A, B] and the hosts [0, 1, 0].
   Ref<Ivex::SimpleHostRecommendation> recommendation(Ivex::SimpleHostRecommendation::Create());
   Ref<Plexo::Array<std::string>> hostIndex(Plexo::Array<std::string>::Create());
   Ref<Plexo::Array<std::string>> vms(Plexo::Array<std::string>::Create());
   Ref<Plexo::Array<std::string>> types(Plexo::Array<std::string>::Create());
   Ref<Plexo::Array<int32_t>> hosts(Plexo::Array<int32_t>::Create());
   std::map<std::string, int32_t> indexOf;
   for (const auto& [vmId, hostId] : words.placements) {
      auto known = indexOf.find(hostId);
      if (known == indexOf.end()) {
         // The length before the append is the position the new host will take, so the order of
         // these two lines matters.
         known = indexOf.emplace(hostId, hostIndex->GetLength()).first;
         hostIndex->Append(hostId);
      }
      vms->Append(vmId);
      types->Append("VmFailover");
      hosts->Append(known->second);
   }
   recommendation->SetHostIndex(hostIndex.Get());
   recommendation->SetVms(vms.Get());
   recommendation->SetTypes(types.Get());
   recommendation->SetRecommendedHosts(hosts.Get());
   return recommendation;
}

void FollowRecommendations(int notifyFd)
{
   NameStandinThread("exec");
   std::string lastTag;
   for (;;) {
      const Recommendation next = ReadRecommendation();
      // Only the latest tag is remembered: rewriting the file under the same tag has no effect,
      // while the tags a, b, a run three times. A tag without placements is not remembered, so it
      // can still run once its VM lines appear.
      if (!next.tag.empty() && next.tag != lastTag && !next.placements.empty()) {
         // Set before the work is posted, so a recommendation that fails is not tried again under
         // its tag.
         lastTag = next.tag;
         // On a pool thread, as placement's own calls are: the slaves' sends need one.
         Lattix::Service::GetApp()->GetThreadPool()->Post([next]() {
            Ref<Ivex::Execution::ExecutionManager> manager = Ivex::Execution::GetExecutionManager();
            // Without an execution manager nothing is called and the result is journalled as 0.
            const bool result = manager && manager->ExecuteRecommendation(MakeRecommendation(next));
            Journal("Recommendation tag=" + next.tag + " vms=" + std::to_string(next.placements.size()) +
                    " result=" + (result ? "1" : "0"));
         });
      }
      // The harness renames its files into place; a missed event is caught within a second.
      pollfd entry{notifyFd, POLLIN, 0};
      // Without a descriptor no entries are passed, and poll serves as a one-second sleep.
      if (poll(&entry, notifyFd >= 0 ? 1 : 0, 1000) > 0) {
         char buffer[4096];
         // Takes the pending events off the queue, as otherwise the next poll would return at
         // once. Their content does not matter because the file is read again anyway.
         ssize_t ignored = read(notifyFd, buffer, sizeof buffer);
         (void)ignored;
      }
   }
}

} // namespace

void InstallStandinPlacement()
{
   static std::once_flag once;
   std::call_once(once, []() {
      // Process-lived, as the manager that holds it.
      Ref<JournallingPlacement> placement(new JournallingPlacement);
      placement->SetDefaultPriority(kRestartPriority);
      Ivex::Placement::SetPlacementManager(placement);
   });
}

// Fills in only what is absent: an application access, reference table or task manager that
// already exists is kept. The worker entry is set regardless.
void InstallStandinTaskManager()
{
   static std::once_flag once;
   std::call_once(once, []() {
      if (Plexo::GetAppAccess() == nullptr) {
         Plexo::SetAppAccess(&Plexo::GetLattixAppAccess());
      }
      if (!Plexo::IsMoRefTableInitialised()) {
         Plexo::InitMoRefTable(false);
      }
      if (YoxLRO::GetTaskManager() == nullptr) {
         // Process-lived.
         OvoTest::TestTaskManager* manager = new OvoTest::TestTaskManager;
         // Holds a reference that is never given back, so the manager outlives every other holder.
         manager->IncRef();
         YoxLRO::SetTaskManager(manager);
      }
      YoxLroList::SetWorkerEntry(&YoxLroList::ThreadMainEntry);
   });
}

bool InitStandinExecution()
{
   // The module comes first, since the thread started below looks up its execution manager.
   if (!Ivex::Execution::InitModule()) {
      return false;
   }
   int notifyFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
   const std::string directory = ControlDirectory();
   if (notifyFd >= 0 && !directory.empty()) {
      // The watch covers the whole directory, so it also sees a file that does not exist yet or is
      // replaced by a rename. Other control files wake the thread too, and the tag comparison
      // makes that harmless.
      inotify_add_watch(notifyFd, directory.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE);
   }
   // Detached: it must not hold up the process's exit.
   std::thread(FollowRecommendations, notifyFd).detach();
   return true;
}

} // namespace OvoStandin
