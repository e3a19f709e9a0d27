// The plain twin of ovo_collector_bench: after the same single change, the
// walk from scratch over the same objects under the same compiled rules (every
// reached object's references followed and its reported values read from its
// provider, as a filter without the incremental engine would); and the same
// records into a map of per-path histories under a mutex, with one listener
// told of each.

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "CollectorBench.h"

namespace {

using namespace CollectorBench;

void RegisterWalk(int machineCount)
{
   benchmark::RegisterBenchmark(ComputeUpdateName(machineCount).c_str(), [machineCount](benchmark::State& state) {
      Tree tree(machineCount);
      size_t reported = 0;
      for (auto _ : state) {
         tree.ChangeOne();
         Clock::time_point start = Clock::now();
         CheckerTestSupport::View view = CheckerTestSupport::WalkFromScratch(*tree.rules, *tree.lookup);
         state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
         reported = view.size();
      }
      state.counters["objects"] = static_cast<double>(reported);
   })->UseManualTime()->Unit(benchmark::kMicrosecond);
}

class PlainListener {
public:
   virtual ~PlainListener() = default;
   virtual void NotifyChange(const std::string& id) = 0;
};

class SetListener : public PlainListener {
public:
   void NotifyChange(const std::string& id) override
   {
      std::lock_guard<std::mutex> guard(mutex_);
      triggered_.insert(id);
   }

private:
   std::mutex mutex_;
   std::set<std::string> triggered_;
};

// Per path the last 15 (op, version) entries; a repeated op takes the new version.
class PlainJournal {
public:
   void Record(const std::string& path, int32_t op)
   {
      std::lock_guard<std::mutex> guard(mutex_);
      if (listener_ == nullptr) {
         return;
      }
      if (watched_.count(path.substr(0, path.find_first_of(".["))) != 0) {
         listener_->NotifyChange(id_);
      }
      std::deque<std::pair<int32_t, int64_t>>& history = entries_[path];
      if (!history.empty() && history.back().first == op) {
         history.back().second = version_;
      } else {
         history.emplace_back(op, version_);
         if (history.size() > 15) {
            history.pop_front();
         }
      }
      observed_ = false;
   }
   int64_t GetVersion()
   {
      std::lock_guard<std::mutex> guard(mutex_);
      if (!observed_) {
         ++version_;
         observed_ = true;
      }
      return version_ - 1;
   }
   void AddListener(PlainListener* listener, const Plexo::PropertyPathSet& watched)
   {
      std::lock_guard<std::mutex> guard(mutex_);
      listener_ = listener;
      watched_.insert(watched.begin(), watched.end());
   }

private:
   std::mutex mutex_;
   std::string id_ = "vm-1";
   std::map<std::string, std::deque<std::pair<int32_t, int64_t>>> entries_;
   std::set<std::string> watched_;
   PlainListener* listener_ = nullptr;
   int64_t version_ = 1;
   bool observed_ = false;
};

void RecordAndNotifyChange(benchmark::State& state)
{
   PlainJournal journal;
   SetListener listener;
   journal.AddListener(&listener, WatchedPaths());
   const std::vector<std::string>& paths = RecordedPaths();
   size_t next = 0;
   for (auto _ : state) {
      journal.Record(paths[next++ % paths.size()], Plexo::PROPERTY_CHANGE_ASSIGN);
      if (next % paths.size() == 0) {
         benchmark::DoNotOptimize(journal.GetVersion());
      }
   }
   state.SetItemsProcessed(state.iterations());
}

} // namespace

int main(int argc, char** argv)
{
   if (OvoBench::StartBenchmarks(argc, argv) == 0) {
      return 1;
   }
   Framework framework;
   for (int machineCount : MachineCounts()) {
      RegisterWalk(machineCount);
   }
   benchmark::RegisterBenchmark("RecordAndNotifyChange", RecordAndNotifyChange);
   OvoBench::RunBenchmarks("collector: walk from scratch over the same providers, plain map journal");
   return 0;
}
