/*
 * Gathers process statistics into a stats builder and serves them as text, next to a counter
 * registry object created with the profiler. GetObjectScores fills a fresh builder through
 * GetStats and dumps it, so the report is computed anew on each call and no state is kept between
 * calls.
 */
#include "profiling/MoProfiler.h"

#include "common/YoxConfig.h"
#include "common/YoxLroList.h"
#include "common/YoxPlexo.h"
#include "lattix/asio/ThreadPool.h"
#include "lattix/http/ConnectionPool.h"
#include "lattix/http/LayeredHttpConnectionPool.h"
#include "lattix/main/App.h"
#include "lattix/main/SessionPool.h"
#include "lattix/main/StringWriter.h"
#include "lattix/perfCounter/LwStatsBuilderImpl.h"
#include "lattix/system/SystemFactory.h"
#include "profiling/MoProfilerRegistry.h"
#include "profiling/YoxProfiler.h"

namespace {

const char* const kRegistryId = "internal-profiler-registry";

std::string BuilderText(Lattix::PerfCounter::LwStatsBuilderImpl& builder)
{
   Lattix::Ref<Lattix::StringWriter> writer = Lattix::CreateStringWriter();
   builder.Dump(*writer);
   return writer->GetString();
}

// Prefers the system-wide pool and falls back to the application's own when none is set.
Lattix::System::ThreadPool* FrameworkPool()
{
   Lattix::System::ThreadPool* pool = Lattix::System::GetThreadPool();
   return pool != nullptr ? pool : Lattix::Service::GetApp()->GetThreadPool();
}

} // namespace

MoProfiler::MoProfiler(const std::string& id, Lattix::Service::Logger* logger)
   : YoxMoMutexed(id, kLockRank, true, false), registry_(new MoProfilerRegistry(logger, kRegistryId))
{
}

MoProfiler::~MoProfiler() = default;

Lattix::Ref<Plexo::MoRef> MoProfiler::GetPerfCounterRegistry()
{
   return registry_->GetMoRef();
}

std::string MoProfiler::GetObjectScores()
{
   Lattix::PerfCounter::LwStatsBuilderImpl builder;
   // A virtual call: a subclass that overrides GetStats changes this text too.
   GetStats(builder);
   return BuilderText(builder);
}

std::string MoProfiler::GetRefTrackerScores()
{
   // No reference tracking is reported here, so the text is empty.
   return std::string();
}

std::string MoProfiler::GetHeapInformation()
{
   Lattix::PerfCounter::LwStatsBuilderImpl builder;
   return BuilderText(builder);
}

void MoProfiler::GetStats(Lattix::PerfCounter::LwStatsBuilder& builder)
{
   {
      // The block ends the name scope before the next one opens; without it the session statistics
      // would be nested under this name.
      Lattix::PerfCounter::StatsNameGuard scope(builder, kMoRegistryStats);
      YoxPlexo::ReportManagedObjectStats(builder);
   }
   {
      Lattix::PerfCounter::StatsNameGuard scope(builder, kSessionStats);
      Lattix::Service::GetApp()->GetSessionPool()->GetStats(builder);
   }
   if (YoxConfig::GetBool(false, "debug.heapWalkEnabled")) {
      // The heap walk reports nothing on this platform.
      Lattix::PerfCounter::StatsNameGuard system(builder, kSystemStats);
      Lattix::PerfCounter::StatsNameGuard heap(builder, "Heap");
   }
   // Stays open to the end of the method, so the three reports below share this name.
   Lattix::PerfCounter::StatsNameGuard scope(builder, kSystemStats);
   FrameworkPool()->GetStats(builder);
   YoxLroList::ReportStats(builder);
   Lattix::Http::GetDefaultConnectionPool()->GetStats(builder);
}
