// The property collector's engine: one update computation of a filter after
// a single change among 1,000 and among 10,000 reachable machines (the
// journal notifies the filter, the checker asks only the changed object's
// provider), and a journal's RecordAndNotifyChange with one listener.
// ovo_plain_collector_bench is its twin: the walk from scratch over the same
// objects, and the same records into a plain map.

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "CollectorBench.h"
#include "plexo/propertyCollector/PropertyJournalImpl.h"
#include "plexo/propertyCollector/PropertyJournalSetting.h"

namespace {

using namespace CollectorBench;

void RegisterComputeUpdate(int machineCount)
{
   benchmark::RegisterBenchmark(ComputeUpdateName(machineCount).c_str(), [machineCount](benchmark::State& state) {
      Tree tree(machineCount);
      CheckerTestSupport::Collector collector(tree.rules.Get(), tree.lookup.Get(), false, 10);
      int64_t version = collector.Compute(0).version;
      int64_t updates = 0;
      for (auto _ : state) {
         tree.ChangeOne();
         Clock::time_point start = Clock::now();
         CheckerTestSupport::Collector::Result result = collector.Compute(version);
         state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
         updates += result.update->GetObjectSet()->GetLength();
         version = result.version;
      }
      if (updates != state.iterations()) {
         state.SkipWithError("one object update per change expected");
      }
      state.counters["objects"] = static_cast<double>(collector.Checker().GetObjectCount());
   })->UseManualTime()->Unit(benchmark::kMicrosecond);
}

// Notes what it is told, under a lock of its own, as a filter does.
class Listener : public Plexo::ChangeListener, public Lattix::ObjectImpl {
public:
   void NotifyChange(Plexo::MoRef* object, bool destroyed) override
   {
      std::lock_guard<std::mutex> guard(mutex_);
      (destroyed ? destroyed_ : triggered_).insert(object->GetId());
   }

private:
   std::mutex mutex_;
   std::set<std::string> triggered_;
   std::set<std::string> destroyed_;
};

void RecordAndNotifyChange(benchmark::State& state)
{
   Ref<Plexo::PropertyJournalSetting> settings(new Plexo::PropertyJournalSetting(8192, 1024, 15));
   Ref<Plexo::PropertyJournalImpl> journal(
      new Plexo::PropertyJournalImpl(GraphTestSupport::RefTo(GraphTestSupport::MachineType(), "vm-1").Get(),
                                     settings.Get()));
   Ref<Listener> listener(new Listener());
   journal->AddListener(listener.Get(), &WatchedPaths());
   const std::vector<std::string>& paths = RecordedPaths();
   size_t next = 0;
   for (auto _ : state) {
      journal->RecordAndNotifyChange(paths[next++ % paths.size()], Plexo::PROPERTY_CHANGE_ASSIGN);
      if (next % paths.size() == 0) {
         // A reader takes the version now and then, so histories grow.
         benchmark::DoNotOptimize(journal->GetVersion());
      }
   }
   state.SetItemsProcessed(state.iterations());
   journal->RemoveListener(listener.Get());
}

} // namespace

int main(int argc, char** argv)
{
   if (OvoBench::StartBenchmarks(argc, argv) == 0) {
      return 1;
   }
   Framework framework;
   for (int machineCount : MachineCounts()) {
      RegisterComputeUpdate(machineCount);
   }
   benchmark::RegisterBenchmark("RecordAndNotifyChange", RecordAndNotifyChange);
   OvoBench::RunBenchmarks("collector: update checker over journal-backed providers, journal with one listener");
   return 0;
}
