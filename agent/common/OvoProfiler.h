#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "agent/common/OvoManagedObject.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/perfCounter/LwStatsBuilder.h"
#include "plexo/schema/Pandl/ivex.h"
#include "plexo/typeSystem/MoRef.h"
#include "profiling/MoProfiler.h"

namespace Ivex {
class WorkQueue;
} // namespace Ivex

// Guards for a statistics builder: the caller pushes, the guard pops on
// leaving the scope. OvoStatsScope removes the name component pushed at entry.
class OvoStatsScope {
public:
   explicit OvoStatsScope(Lattix::PerfCounter::LwStatsBuilder& builder) : builder_(builder) {}
   ~OvoStatsScope() { builder_.PopName(); }
   OvoStatsScope(const OvoStatsScope&) = delete;
   OvoStatsScope& operator=(const OvoStatsScope&) = delete;

   // Closes the nested scope pushed at entry.
   class CloseNested {
   public:
      explicit CloseNested(Lattix::PerfCounter::LwStatsBuilder& builder) : builder_(builder) {}
      ~CloseNested() { builder_.PopScope(); }
      CloseNested(const CloseNested&) = delete;
      CloseNested& operator=(const CloseNested&) = delete;

   private:
      Lattix::PerfCounter::LwStatsBuilder& builder_;
   };

private:
   Lattix::PerfCounter::LwStatsBuilder& builder_;
};

// Counts and durations for every module: the callers only queue, and the one
// worker of the queue "OvoProfiler" turns each into a published counter
// ("OvoStats/Count/<name>" for counts, "OvoStats/<name>" for durations in
// milliseconds). While profiling is enabled, every counter of the process is
// written to the profile log "ovo-profiler" at a fixed interval.
class OvoProfiler : public Lattix::ObjectImpl {
public:
   // Times the enclosing scope; a scope longer than 60 s is logged as a warning
   // whether or not profiling is on.
   class ScopedTimer {
   public:
      explicit ScopedTimer(const std::string& counterName);
      ScopedTimer(OvoProfiler* profiler, const std::string& counterName);
      ~ScopedTimer();
      ScopedTimer(const ScopedTimer&) = delete;
      ScopedTimer& operator=(const ScopedTimer&) = delete;

   private:
      OvoProfiler* const profiler;
      const std::string counterName;
      const int64_t startMicros;
   };

   static constexpr int64_t kScopedTimerWarningMicros = 60000999;
   static constexpr int32_t kDefaultDumpIntervalSec = 300;

   // The process-wide profiler is GetInstance's; tests make their own.
   OvoProfiler();

   // The process-wide profiler, made on first use and never destroyed.
   static OvoProfiler* GetInstance();

   // Once: the profile log, the work queue, the dump interval and
   // "ovo.profile.enabled".
   void Init();

   // Each does nothing unless the profiler is initialised and enabled.
   void QueueCount(const std::string& counterName, int64_t amount);
   void QueueTimer(const std::string& counterName, int64_t milliseconds);
   void QueueStartTimer(const std::string& counterName, const std::string& uid);
   void QueueStopTimer(const std::string& counterName, const std::string& uid);

   // Starts a chain of dumps, one every dump interval, ending any earlier chain.
   void Enable();
   // Writes one last dump at once; no dump follows.
   void Disable();
   bool IsEnabled() const;
   // Withdraws every published counter; counters start again from zero.
   void Clear();

   // The profile log, or the component logger "OvoProfiler" without one.
   Lattix::Service::Logger* GetLogger() const;
   int32_t GetDumpIntervalSec() const { return dumpIntervalSec.load(); }

protected:
   ~OvoProfiler() override;

private:
   void CreateOvoProfileLogger();
   void ScheduleDump(uint64_t chain);
   // A dump of the chain; the next one is scheduled while the chain is current.
   void ProcessDumpProfileData(uint64_t chain);
   void DumpProfileData();

   // On the worker.
   void ProcessCount(const std::string& counterName, int64_t amount);
   void ProcessTimer(const std::string& counterName, int64_t milliseconds);
   void ProcessStartTimer(const std::string& counterName, const std::string& uid);
   void ProcessStopTimer(const std::string& counterName, const std::string& uid);

   bool IsQueueing() const { return initialized.load() && enabled.load(); }

   std::atomic<bool> initialized{false};
   std::atomic<bool> enabled{false};
   // Set once by Init; the plain pointer is what other threads read.
   Lattix::Ref<Lattix::Service::Logger> profileLogger;
   std::atomic<Lattix::Service::Logger*> currentLogger{nullptr};
   std::atomic<int32_t> dumpIntervalSec{0};
   std::atomic<bool> dumpInProgress{false};
   // Each Enable starts a new chain; a dump of an older one ends it.
   std::atomic<uint64_t> dumpChain{0};
   Lattix::Ref<Ivex::WorkQueue> workQueue;
   // Name directly followed by uid -> monotonic start in microseconds; the
   // worker's alone.
   std::unordered_map<std::string, int64_t> runningTimers;
};

// The shared library's served profiler under the name "yoxa-profiler";
// collection switching and the management agent's scores are not implemented.
class OvoMoProfiler : public MoProfiler {
public:
   static constexpr const char* kObjectId = "yoxa-profiler";

   OvoMoProfiler(const std::string& name, Lattix::Service::Logger* logger);

   // Each throws Plexo::Fault::NotImplemented.
   void EnableCollection(Plexo::DataArray<Plexo::MoRef>* arr) override;
   void DisableCollection(Plexo::DataArray<Plexo::MoRef>* arr) override;
   std::string GetYoxaObjectScores(Plexo::MoRef* host) override;

protected:
   ~OvoMoProfiler() override;
};

// The agent API's switch of the process-wide profiler.
class OvoProfileManager : public Ivex::ProfileManager, public OvoManagedObject {
public:
   static constexpr const char* kObjectId = "ovoProfileManager";

   explicit OvoProfileManager(const std::string& objectId);

   void Enable() override;
   void Disable() override;
   bool IsEnabled() override;
   void Clear() override;

protected:
   ~OvoProfileManager() override;
};

// Module start, in this order; each returns true.
// Makes and registers the "yoxa-profiler"; a second call is fatal.
bool InitMoProfiler();
// Initialises the process-wide profiler.
bool InitProfiler();
// Makes the process-wide profile manager (an earlier one leaves the registry)
// and registers it under its id.
bool InitProfileManager();

// The MoRefs of the process-wide objects; null when the object does not exist.
Lattix::Ref<Plexo::MoRef> OvoGetProfileManagerRef();
Lattix::Ref<Plexo::MoRef> OvoGetProfilerRef();
