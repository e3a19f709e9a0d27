#include "agent/common/OvoProfiler.h"

#include <limits>
#include <mutex>

#include "agent/common/WorkQueue.h"
#include "common/WorkItem.h"
#include "common/YoxClock.h"
#include "common/YoxConfig.h"
#include "common/YoxLog.h"
#include "common/YoxPlexo.h"
#include "lattix/main/App.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/LogOutput.h"
#include "lattix/main/Panic.h"
#include "lattix/perfCounter/LwAccumulator.h"
#include "lattix/perfCounter/LwStatsBuilderImpl.h"
#include "lattix/perfCounter/PublishedAccumulatorMap.h"
#include "lattix/perfCounter/Query.h"
#include "lattix/perfCounter/Registry.h"
#include "lattix/system/RWLockGuard.h"
#include "lattix/system/SystemFactory.h"
#include "plexo/schema/PlexoCoreSchema.h"

using Lattix::Ref;
using Lattix::Service::Logger;

namespace {

constexpr char kCountScope[] = "OvoStats/Count";
constexpr char kDurationScope[] = "OvoStats";
constexpr char kProfileLogName[] = "ovo-profiler";
constexpr int64_t kMicrosPerSecond = 1000000;
constexpr int64_t kMicrosPerMilli = 1000;

// The agent service's logger "OVO", created on first use and never released.
Logger* GetOvoLogger()
{
   static Logger* logger = Lattix::Service::GetDefaultLoggerAtAnyStage()->CreateChild("OVO").Detach();
   return logger;
}

// Where the profiler logs while it has no profile log.
Logger* GetComponentLogger()
{
   static Logger* logger = [] {
      Ref<Logger> made;
      Lattix::Service::InitStaticLogger(made, "OvoProfiler");
      return made.Detach();
   }();
   return logger;
}

template <typename... Arguments>
void Log(Logger* logger, int32_t level, const char* format, const Arguments&... arguments)
{
   if (LATTIX_LOG_ENABLED(logger, level)) {
      Logger::Log(logger, level, format, arguments...);
   }
}

int64_t NowMicros()
{
   return GetYoxClock()->GetMonotonicTimeMicros();
}

// Counter names come from every module: one the builder would refuse must not
// stop the process.
std::string CounterComponent(const std::string& counterName)
{
   return Lattix::PerfCounter::SanitizeStatsScope(counterName);
}

// Adds value to the accumulator of the name under scope and publishes it.
template <typename Accumulator>
void Publish(const char* scope, const std::string& counterName, int64_t value)
{
   Lattix::PerfCounter::LwStatsBuilderImpl builder;
   builder.PushScope();
   OvoStatsScope::CloseNested nested(builder);
   builder.PushName(scope);
   OvoStatsScope named(builder);
   builder.GetAccumulator(CounterComponent(counterName), value, Lattix::PerfCounter::Factory<Accumulator>());
   Lattix::PerfCounter::GetPublishedAccumulatorMap()->Merge(builder);
}

// Clears the flag however the dump ends.
class DumpFlagReset {
public:
   explicit DumpFlagReset(std::atomic<bool>& flag) : flag_(flag) {}
   ~DumpFlagReset() { flag_.store(false); }
   DumpFlagReset(const DumpFlagReset&) = delete;
   DumpFlagReset& operator=(const DumpFlagReset&) = delete;

private:
   std::atomic<bool>& flag_;
};

[[noreturn]] void ThrowNotImplemented()
{
   Ref<Plexo::Fault::NotImplemented> fault(Plexo::Fault::NotImplemented::Create());
   fault->Throw();
}

std::mutex& InstanceLock()
{
   static std::mutex* const lock = new std::mutex;
   return *lock;
}

Ref<OvoMoProfiler>& MoProfilerInstance()
{
   static Ref<OvoMoProfiler>* const instance = new Ref<OvoMoProfiler>;
   return *instance;
}

Ref<OvoProfileManager>& ProfileManagerInstance()
{
   static Ref<OvoProfileManager>* const instance = new Ref<OvoProfileManager>;
   return *instance;
}

// A replaced manager must leave the registry: the new one takes its id.
void Withdraw(OvoProfileManager* earlier)
{
   if (earlier == nullptr || earlier->GetRegistrationState() != YoxMoBase::REGISTERED) {
      return;
   }
   Lattix::System::WriteLockGuard hold(earlier);
   YoxPlexo::UnregisterManagedObject(earlier);
}

} // namespace

OvoProfiler::ScopedTimer::ScopedTimer(const std::string& counterName) : ScopedTimer(GetInstance(), counterName) {}

OvoProfiler::ScopedTimer::ScopedTimer(OvoProfiler* profiler, const std::string& counterName)
   : profiler(profiler), counterName(counterName), startMicros(NowMicros())
{
}

OvoProfiler::ScopedTimer::~ScopedTimer()
{
   const int64_t elapsedMicros = NowMicros() - startMicros;
   const int64_t elapsedMillis = elapsedMicros / kMicrosPerMilli;
   if (elapsedMicros > kScopedTimerWarningMicros) {
      Log(profiler->GetLogger(), Lattix::Service::LOG_WARNING, "%1 took %2 milliseconds", counterName, elapsedMillis);
   }
   profiler->QueueTimer(counterName, elapsedMillis);
}

OvoProfiler::OvoProfiler() = default;

OvoProfiler::~OvoProfiler() = default;

OvoProfiler* OvoProfiler::GetInstance()
{
   static OvoProfiler* const instance = [] {
      OvoProfiler* made = new OvoProfiler;
      made->IncRef();
      return made;
   }();
   return instance;
}

void OvoProfiler::Init()
{
   LATTIX_ASSERT(!initialized.load());
   CreateOvoProfileLogger();
   workQueue = new Ivex::WorkQueue("OvoProfiler", 1);
   workQueue->Start();
   // Zero, and a negative interval that would dump without pause, mean the default.
   int64_t interval = YoxConfig::GetLong(kDefaultDumpIntervalSec, "ovo.dumpProfileInterval");
   if (interval <= 0) {
      interval = kDefaultDumpIntervalSec;
   }
   dumpIntervalSec.store(static_cast<int32_t>(std::min<int64_t>(interval, std::numeric_limits<int32_t>::max())));
   if (YoxConfig::GetBool(false, "ovo.profile.enabled")) {
      Enable();
   }
   initialized.store(true);
}

void OvoProfiler::CreateOvoProfileLogger()
{
   const int64_t maxFileSize = YoxConfig::GetLong(5242880, "profilelog.maxFileSize");
   const int32_t maxFileNum = static_cast<int32_t>(YoxConfig::GetLong(10, "profilelog.maxFileNum"));
   try {
      Ref<Lattix::Writer> rolling;
      Lattix::Service::LogHeaderWriter header = Lattix::Service::GetDefaultLogHeaderWriter();
      Lattix::System::GetSystemFactory()->CreateRolloverLogWriter(GetAgentLogDirectory(), kProfileLogName,
                                                                  maxFileSize, maxFileNum, header, header, "",
                                                                  true, -1, rolling);
      Ref<Logger> logger = Lattix::Service::CreateFileLogOutput(rolling, "file", "OvoProfiler", false);
      logger->level = Lattix::Service::LOG_TRIVIA;
      profileLogger = logger;
      currentLogger.store(profileLogger.Get());
   } catch (const Lattix::Exception& error) {
      Log(GetOvoLogger(), Lattix::Service::LOG_ERROR,
          "[CreateOvoProfileLogger] failed to create rollover log writer. Exception: %1", error);
   }
}

Logger* OvoProfiler::GetLogger() const
{
   Logger* logger = currentLogger.load();
   return logger != nullptr ? logger : GetComponentLogger();
}

void OvoProfiler::QueueCount(const std::string& counterName, int64_t amount)
{
   if (!IsQueueing()) {
      return;
   }
   Ref<OvoProfiler> self(this);
   workQueue->Enqueue([self, counterName, amount]() { self->ProcessCount(counterName, amount); });
}

void OvoProfiler::QueueTimer(const std::string& counterName, int64_t milliseconds)
{
   if (!IsQueueing()) {
      return;
   }
   Ref<OvoProfiler> self(this);
   workQueue->Enqueue([self, counterName, milliseconds]() { self->ProcessTimer(counterName, milliseconds); });
}

void OvoProfiler::QueueStartTimer(const std::string& counterName, const std::string& uid)
{
   if (!IsQueueing()) {
      return;
   }
   Ref<OvoProfiler> self(this);
   workQueue->Enqueue([self, counterName, uid]() { self->ProcessStartTimer(counterName, uid); });
}

void OvoProfiler::QueueStopTimer(const std::string& counterName, const std::string& uid)
{
   if (!IsQueueing()) {
      return;
   }
   Ref<OvoProfiler> self(this);
   workQueue->Enqueue([self, counterName, uid]() { self->ProcessStopTimer(counterName, uid); });
}

void OvoProfiler::ProcessCount(const std::string& counterName, int64_t amount)
{
   Publish<Lattix::PerfCounter::LwCounter>(kCountScope, counterName, amount);
}

void OvoProfiler::ProcessTimer(const std::string& counterName, int64_t milliseconds)
{
   Publish<Lattix::PerfCounter::LwMeterAccumulator>(kDurationScope, counterName, milliseconds);
}

void OvoProfiler::ProcessStartTimer(const std::string& counterName, const std::string& uid)
{
   const int64_t now = NowMicros();
   auto inserted = runningTimers.emplace(counterName + uid, now);
   if (!inserted.second) {
      Log(GetLogger(), Lattix::Service::LOG_VERBOSE,
          "[OvoProfiler::ProcessStartTimer] Overriding StartTimer for perfCntr=%1 uid=%2", counterName, uid);
      inserted.first->second = now;
   }
}

void OvoProfiler::ProcessStopTimer(const std::string& counterName, const std::string& uid)
{
   auto found = runningTimers.find(counterName + uid);
   if (found == runningTimers.end()) {
      Log(GetLogger(), Lattix::Service::LOG_WARNING,
          "[OvoProfiler::ProcessStopTimer] Timer not available for perfCntr=%1 uid=%2", counterName, uid);
      return;
   }
   const int64_t elapsedMillis = (NowMicros() - found->second) / kMicrosPerMilli;
   runningTimers.erase(found);
   ProcessTimer(counterName, elapsedMillis);
}

void OvoProfiler::Enable()
{
   enabled.store(true);
   Log(GetLogger(), Lattix::Service::LOG_VERBOSE,
       "[OvoProfiler::Enable] OVO profiling enabled. Dump profile data every %1 seconds", dumpIntervalSec.load());
   ScheduleDump(dumpChain.fetch_add(1) + 1);
}

void OvoProfiler::Disable()
{
   enabled.store(false);
   ProcessDumpProfileData(dumpChain.load());
   Log(GetLogger(), Lattix::Service::LOG_VERBOSE, "[OvoProfiler::Disable] OVO profiling disabled");
}

bool OvoProfiler::IsEnabled() const
{
   return initialized.load() && enabled.load();
}

void OvoProfiler::Clear()
{
   Lattix::PerfCounter::GetPublishedAccumulatorMap()->ClearAll();
}

void OvoProfiler::ScheduleDump(uint64_t chain)
{
   Ref<OvoProfiler> self(this);
   const int64_t delayMicros = static_cast<int64_t>(dumpIntervalSec.load()) * kMicrosPerSecond;
   Ref<Lattix::System::ScheduledItem> timer;
   ScheduleTimedWorkItem(
      [self, chain]() {
         // After a Disable or a later Enable this chain is over.
         if (self->enabled.load() && self->dumpChain.load() == chain) {
            self->ProcessDumpProfileData(chain);
         }
      },
      static_cast<uint64_t>(delayMicros), timer, true);
}

void OvoProfiler::ProcessDumpProfileData(uint64_t chain)
{
   if (!initialized.load()) {
      return;
   }
   bool idle = false;
   if (!dumpInProgress.compare_exchange_strong(idle, true)) {
      Log(GetLogger(), Lattix::Service::LOG_INFO,
          "[OvoProfiler::ProcessDumpProfileData] Skip writing out profile data as the prior write request is "
          "in-progress");
      return;
   }
   {
      DumpFlagReset reset(dumpInProgress);
      DumpProfileData();
   }
   if (enabled.load() && dumpChain.load() == chain) {
      ScheduleDump(chain);
   }
}

void OvoProfiler::DumpProfileData()
{
   LATTIX_ASSERT(dumpInProgress.load());
   if (profileLogger.IsNull()) {
      return;
   }
   Ref<Lattix::PerfCounter::Query> query;
   Lattix::PerfCounter::GetRegistry()->CreateRegexQuery(".*", true, query);
   Lattix::PerfCounter::QueryResultMap results;
   query->Execute(results);
   std::string text = "BEGIN: Profile data\n";
   for (const auto& result : results) {
      Lattix::FormatAppend(text, "%1 %2\n", result.first,
                           Lattix::PerfCounter::CounterRawValue(result.second->GetValue()));
   }
   text += "END: Profile data\n";
   Log(profileLogger.Get(), Lattix::Service::LOG_INFO, "%1", text);
}

OvoMoProfiler::OvoMoProfiler(const std::string& name, Logger* logger) : MoProfiler(name, logger) {}

OvoMoProfiler::~OvoMoProfiler() = default;

void OvoMoProfiler::EnableCollection(Plexo::DataArray<Plexo::MoRef>*)
{
   ThrowNotImplemented();
}

void OvoMoProfiler::DisableCollection(Plexo::DataArray<Plexo::MoRef>*)
{
   ThrowNotImplemented();
}

std::string OvoMoProfiler::GetYoxaObjectScores(Plexo::MoRef*)
{
   ThrowNotImplemented();
}

OvoProfileManager::OvoProfileManager(const std::string& objectId) : OvoManagedObject(objectId, kLockRank) {}

OvoProfileManager::~OvoProfileManager() = default;

void OvoProfileManager::Enable()
{
   OvoProfiler::GetInstance()->Enable();
}

void OvoProfileManager::Disable()
{
   OvoProfiler::GetInstance()->Disable();
}

bool OvoProfileManager::IsEnabled()
{
   return OvoProfiler::GetInstance()->IsEnabled();
}

void OvoProfileManager::Clear()
{
   OvoProfiler::GetInstance()->Clear();
}

bool InitMoProfiler()
{
   {
      std::lock_guard<std::mutex> guard(InstanceLock());
      LATTIX_ASSERT(MoProfilerInstance().IsNull());
   }
   Ref<OvoMoProfiler> profiler(new OvoMoProfiler(OvoMoProfiler::kObjectId, Lattix::Service::GetDefaultLogger()));
   {
      std::lock_guard<std::mutex> guard(InstanceLock());
      LATTIX_ASSERT(MoProfilerInstance().IsNull());
      MoProfilerInstance() = profiler;
   }
   YoxPlexo::RegisterManagedObjectById(profiler.Get());
   return true;
}

bool InitProfiler()
{
   OvoProfiler::GetInstance()->Init();
   return true;
}

bool InitProfileManager()
{
   Ref<OvoProfileManager> manager(new OvoProfileManager(OvoProfileManager::kObjectId));
   Ref<OvoProfileManager> earlier;
   {
      std::lock_guard<std::mutex> guard(InstanceLock());
      earlier = std::move(ProfileManagerInstance());
      ProfileManagerInstance() = manager;
   }
   Withdraw(earlier.Get());
   YoxPlexo::RegisterManagedObjectById(manager.Get());
   return true;
}

Ref<Plexo::MoRef> OvoGetProfileManagerRef()
{
   Ref<OvoProfileManager> manager;
   {
      std::lock_guard<std::mutex> guard(InstanceLock());
      manager = ProfileManagerInstance();
   }
   return manager.IsNull() ? Ref<Plexo::MoRef>() : manager->GetMoRef();
}

Ref<Plexo::MoRef> OvoGetProfilerRef()
{
   Ref<OvoMoProfiler> profiler;
   {
      std::lock_guard<std::mutex> guard(InstanceLock());
      profiler = MoProfilerInstance();
   }
   return profiler.IsNull() ? Ref<Plexo::MoRef>() : profiler->GetMoRef();
}
