#include "common/WorkItem.h"

#include "common/ScopedLogContextEntry.h"
#include "common/YoxClock.h"
#include "common/YoxLRO.h"
#include "lattix/asio/ThreadPool.h"
#include "lattix/main/App.h"
#include "lattix/main/Format.h"
#include "lattix/main/Logger.h"
#include "lattix/main/StringUtils.h"
#include "lattix/perfCounter/ThreadStats.h"
#include "plexo/rpc/ScopedContextValue.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/MoRef.h"
#include "profiling/YoxProfiler.h"

namespace {

std::string ReferenceText(const Plexo::MoRef* reference)
{
   return reference != nullptr ? reference->ToString() : "(null)";
}

const char* NameOrEmpty(const char* name)
{
   return name != nullptr ? name : "";
}

void PostToIoQueue(const Lattix::System::ThreadPool::Functor& functor)
{
   Lattix::Service::GetApp()->GetThreadPool()->GetDefaultIOQueue()->Post(functor);
}

// Holds the thread's statistics scope open for the item, so that the process
// builder the item records into survives the scopes its own steps open and
// close (outside a pool item the closing of the outermost one frees it).
class ThreadStatsScope {
public:
   ThreadStatsScope() { Lattix::PerfCounter::BeginThreadStats(); }
   ~ThreadStatsScope() { Lattix::PerfCounter::EndThreadStats(); }
   ThreadStatsScope(const ThreadStatsScope&) = delete;
   ThreadStatsScope& operator=(const ThreadStatsScope&) = delete;
};

} // namespace

void ScheduleWorkItemWithOpId(const char* name, const WorkItemFunctor& functor, bool propagate)
{
   const char* itemName = NameOrEmpty(name);
   const std::string& operationOpId = YoxLRO::GetCurrentOpId();
   std::string opId = Lattix::FormatToString("%1%2%3-%4", operationOpId, operationOpId.empty() ? "" : "-",
                                             *itemName != '\0' ? itemName : "SWI", Lattix::NextUniqueHexId());
   PostToIoQueue([opId, itemName, functor, propagate]() { InvokeWorkItem(opId, itemName, functor, propagate); });
}

void ScheduleNamedWorkItem(const char* name, const WorkItemFunctor& functor)
{
   ScheduleWorkItemWithOpId(name, functor, true);
}

void ScheduleWorkItem(const WorkItemFunctor& functor)
{
   ScheduleNamedWorkItem("", functor);
}

void ScheduleTimedWorkItem(const WorkItemFunctor& functor, uint64_t delayMicros,
                           Lattix::Ref<Lattix::System::ScheduledItem>& timer, bool propagate)
{
   std::string opId = YoxLRO::GetCurrentOpId();
   GetYoxClock()->ScheduleIoWork(
      [opId, functor, propagate](Lattix::System::ScheduledItem*) { InvokeWorkItem(opId, "", functor, propagate); },
      static_cast<int64_t>(delayMicros), timer);
}

void ScheduleWorkItemForOpId(const std::string& opId, const WorkItemFunctor& functor)
{
   PostToIoQueue([opId, functor]() { InvokeWorkItem(opId, "", functor, true); });
}

void InvokeWorkItem(const std::string& opId, const char* name, const WorkItemFunctor& functor, bool propagate)
{
   using Lattix::Service::Logger;
   try {
      InvokeWithOpId(opId, name, functor);
   } catch (const Plexo::Fault::ManagedObjectNotFound::Exception& error) {
      Logger* logger = Lattix::Service::GetDefaultLogger();
      if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_ERROR)) {
         auto* fault = static_cast<Plexo::Fault::ManagedObjectNotFound*>(error.GetFault());
         Logger::Log(logger, Lattix::Service::LOG_ERROR, "Workitem '%1': ignoring ManagedObjectNotFound for %2",
                     NameOrEmpty(name), ReferenceText(fault->GetObj()));
      }
   } catch (const Lattix::Exception& error) {
      if (propagate) {
         throw;
      }
      Logger* logger = Lattix::Service::GetDefaultLogger();
      if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_ERROR)) {
         Logger::Log(logger, Lattix::Service::LOG_ERROR, "Workitem '%1': ignoring exception %2", NameOrEmpty(name),
                     error);
      }
   }
}

void InvokeWithOpId(const std::string& opId, const char* name, const WorkItemFunctor& functor)
{
   ScopedLogContextEntry logEntry;
   Plexo::ScopedContextValue contextValue;
   if (!opId.empty()) {
      logEntry.Set("opID", opId);
      contextValue.Set("operationID", opId);
   }
   const char* label = *NameOrEmpty(name) != '\0' ? name : "InvokeWithOpId";
   ThreadStatsScope threadStats;
   Lattix::PerfCounter::LwStatsBuilder* builder = YoxProfiler::GetCurrentStatsBuilder();
   // The item's components go in a scope of their own, so they do not pile up
   // on a builder that outlives the item.
   Lattix::PerfCounter::StatsScopeGuard scope(*builder);
   Lattix::PerfCounter::StatsNameGuard statistics(*builder, kActivationStats);
   Lattix::PerfCounter::StatsNameGuard item(*builder, "ScheduledWorkItem");
   Lattix::PerfCounter::StatsNameGuard itemName(*builder, "Item", label);
   YoxProfiler profiler(label, "TotalTime", builder);
   functor();
}

bool IsAppThreadPoolRunning()
{
   return Lattix::Service::IsAppInitialized() &&
          !Lattix::Service::GetApp()->GetThreadPool()->IsShuttingDown();
}
