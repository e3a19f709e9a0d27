#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lattix/asio/ScheduledItem.h"
#include "lattix/main/Lockable.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/main/Session.h"
#include "lattix/perfCounter/LwStatsBuilder.h"
#include "lattix/perfCounter/PublishedAccumulator.h"
#include "plexo/propertyCollector/CheckedProviderAdapter.h"
#include "plexo/propertyCollector/ChangeListener.h"
#include "plexo/propertyCollector/ManagedObjectImpl.h"
#include "plexo/propertyCollector/PropertyProviderMixin.h"
#include "plexo/propertyCollector/graph/ContentsRetriever.h"
#include "plexo/propertyCollector/graph/Rules.h"
#include "plexo/propertyCollector/graph/UpdateChecker.h"
#include "plexo/rpc/Activation.h"
#include "plexo/rpc/AdapterServer.h"
#include "plexo/schema/PlexoCoreSchema/pandl.query.h"
#include "plexo/typeSystem/MethodFault.h"

namespace Plexo {
namespace PropertyCollectorInt {

using FilterSpec = Core::PropertyCollector::FilterSpec;
using FilterSpecArray = DataArray<FilterSpec>;
using ObjectContent = Core::PropertyCollector::ObjectContent;
using ObjectContentArray = DataArray<ObjectContent>;
using UpdateSet = Core::PropertyCollector::UpdateSet;
using FilterUpdate = Core::PropertyCollector::FilterUpdate;
using WaitOptions = Core::PropertyCollector::WaitOptions;
using RetrieveOptions = Core::PropertyCollector::RetrieveOptions;
using RetrieveResult = Core::PropertyCollector::RetrieveResult;
using OptionalText = Schema::OptionalValue<std::string>;

class FilterImpl;
class GUReq;
class PropertyCollectorImpl;

// Filters by identity, each held by reference.
using FilterSet = std::unordered_map<FilterImpl*, Lattix::Ref<FilterImpl>>;
using FilterSetPtr = std::shared_ptr<FilterSet>;
using GUReqList = std::list<Lattix::Ref<GUReq>>;

// The four process-wide limits of the collectors.
struct CollectorLimits {
   int32_t maxWaitSecondsLimit = 900;
   int32_t maxObjectsLimit = 100;
   int32_t filterHistorySize = 10;
   int32_t maxFilterCount = 100;
};

// Reads the configuration once (the first call; a failure throws
// InvalidArgumentException and leaves the built-in values in force).
void ReadCollectorConfig();
CollectorLimits GetCollectorLimits();
// Makes the next ReadCollectorConfig read the configuration again, with the
// built-in values in force meanwhile.
void ResetCollectorConfigForTest();

// The update pass marks its thread; the computations assert the mark.
namespace GUThreadMarker {
void Mark();
void Unmark();
bool IsMarked();
} // namespace GUThreadMarker

// Base and truncation number of a version text; InvalidCollectorVersion when
// the text is none of "", "N" (N >= 1), "B_T" (B >= 0, T >= 1).
void ParseVersion(const std::string& version, int64_t& base, int64_t& truncated);
// The wait or page rule: the request when the limit is -1, the limit when the
// request is -1, else the smaller.
int32_t PickLimit(int32_t requested, int32_t limit);

// Times a scope into an accumulator (may be null), logging the duration.
class ScopedOpTimer {
public:
   ScopedOpTimer(const char* name, Lattix::PerfCounter::PublishedAccumulator* accumulator);
   ~ScopedOpTimer();
   ScopedOpTimer(const ScopedOpTimer&) = delete;
   ScopedOpTimer& operator=(const ScopedOpTimer&) = delete;

private:
   const char* name_;
   Lattix::Ref<Lattix::PerfCounter::PublishedAccumulator> accumulator_;
   int64_t start_;
};

enum GUReqState : int32_t { GUREQ_NEW = 0, GUREQ_IDLE = 1, GUREQ_TRIGGERED = 2, GUREQ_DONE = 3 };

// One update request of a client: what it holds, how long it may wait, and
// how its answer is delivered.
class GUReq : public Lattix::ObjectImpl {
public:
   using Completion = std::function<void(MethodFault* fault, UpdateSet* result)>;

   std::string ToString() const override;
   // Whether the other request may take this Done request's outcome.
   bool CanShareResult(const GUReq& other) const;

   Lattix::Ref<PropertyCollectorImpl> collector;
   Lattix::Ref<Activation> activation;
   FilterSetPtr triggeredFilters;
   int64_t baseVersion = 0;
   int64_t truncatedVersion = -1;
   bool wait = false;
   int32_t maxUpdates = -1;
   Completion completion;
   int32_t state = GUREQ_NEW;
   Lattix::Ref<MethodFault> fault;
   Lattix::Ref<UpdateSet> result;
   Lattix::Ref<Lattix::System::ScheduledItem> timer;
   std::string opID;

protected:
   ~GUReq() override = default;
};

enum QueuedOpKind : int32_t {
   QUEUED_CREATE_FILTER = 0,
   QUEUED_DESTROY_FILTER = 1,
   QUEUED_ADD_GUREQ = 2,
   QUEUED_CANCEL_WAIT = 3,
   QUEUED_GUREQ_TIMEOUT = 4,
   QUEUED_DESTROY_COLLECTOR = 5,
};

// An operation that arrived while an update pass computed.
struct QueuedOp {
   int32_t kind;
   Lattix::Ref<FilterImpl> filter;
   Lattix::Ref<GUReq> request;
   Lattix::Ref<Activation> activation;
};

// One filter of a session's collector: the client's spec compiled into
// rules, the update checker that turns its objects' changes into updates, and
// the objects notified since the last computation.
//
// The change journals notify with their own mutex held, above the collector's
// lock in rank: the filter notes the objects under a small mutex of its own
// and hands the trigger to the collector from a work item of the pool.
class FilterImpl : public virtual Core::PropertyCollector::Filter,
                   public virtual ChangeListener,
                   public PropertyProviderMixin,
                   public InvokeMixin,
                   public Lattix::ObjectImpl {
public:
   // Compiles the spec; a malformed one throws its fault.
   FilterImpl(PropertyCollectorImpl* collector, FilterSpec* spec, bool partialUpdates, int32_t historySize);

   Lattix::Ref<FilterSpec> GetSpec() override;
   bool IsPartialUpdates() override;
   // DestroyPropertyFilter.
   void Destroy() override;

   void NotifyChange(MoRef* object, bool destroyed) override;
   void NotifyMultiChange(const std::vector<Lattix::Ref<MoRef>>& objects);

   void Invoke(const ManagedMethod* method, const MethodArguments& arguments, Lattix::Ref<Any>& result) override;

   // No lock of its own.
   void LockRead() override {}
   void LockWrite() override {}
   void Unlock() override {}
   bool TryUpgrade() override { return true; }
   void Downgrade() override {}
   bool IsReadLocked() override { return false; }
   bool IsWriteLocked() override { return false; }
   bool IsNotLocked() override { return true; }
   bool NotifiesBeforeWriteLockRelease() override { return false; }

   // "(session key or null, filter)".
   std::string ToString() const override;

   // On the update-pass thread; whether the filter recorded changes at newVersion.
   bool ComputeUpdate(Activation* activation, int64_t base, int64_t newVersion, int32_t& budget, UpdateSet* result);
   bool HasLeftoverUpdates() const { return checker_ && checker_->HasLeftoverUpdates(); }
   void ResetChecker();
   // As of the last computation: statistics read it while a pass computes.
   size_t GetObjectCount() const { return objectCount_.load(); }
   int32_t GetTraceCount() const { return traceCount_.load(); }

   // Collector lock held.
   PropertyCollectorImpl* GetCollector() const { return collector_.Get(); }
   void Detach();
   // Outside the collector lock, once detached.
   void Release();

protected:
   ~FilterImpl() override;

private:
   using ObjectMap = std::unordered_map<std::string, Lattix::Ref<MoRef>>;

   // Hands the trigger to the collector on the pool unless one is on its way.
   void PostTrigger();
   void RunTrigger();

   Lattix::Ref<PropertyCollectorImpl> collector_;
   Lattix::Ref<AdapterServer> resolver_;
   Lattix::Ref<FilterSpec> spec_;
   bool partialUpdates_;
   int32_t historySize_;
   Lattix::Ref<PropertyProviderGraph::Rules> rules_;
   Lattix::Ref<PropertyProviderGraph::UpdateChecker> checker_;
   Lattix::Ref<Lattix::System::LockableObject> lock_;
   std::string sessionKey_;
   std::atomic<bool> attached_{true};
   // Guards the two object maps and the trigger flag; taken under the
   // journals' mutexes and under the collector lock, never around either.
   std::mutex intakeMutex_;
   ObjectMap triggered_;
   ObjectMap destroyed_;
   bool triggerPosted_ = false;
   std::atomic<int32_t> traceCount_{0};
   std::atomic<size_t> objectCount_{0};
};

// A session's property collector: its filters, its update requests and
// their versions, and its paged retrievals.
class PropertyCollectorImpl : public ManagedObjectImpl,
                              public virtual Core::PropertyCollector,
                              public virtual Lattix::SessionObject {
public:
   static constexpr int32_t kLockRank = 1000000100;

   // For the session of the call served on the thread; reads the limits.
   static Lattix::Ref<PropertyCollectorImpl> CreateForCurrentSession(AdapterServer* server);

   Lattix::Ref<DataArray<MoRef>> GetFilter() override;
   Lattix::Ref<MoRef> CreateFilter(FilterSpec* spec, bool partialUpdates) override;
   Lattix::Ref<ObjectContentArray> RetrieveContents(FilterSpecArray* specSet) override;
   Lattix::Ref<UpdateSet> CheckForUpdates(const OptionalText& version) override;
   Lattix::Ref<UpdateSet> WaitForUpdates(const OptionalText& version) override;
   void CancelWaitForUpdates() override;
   Lattix::Ref<UpdateSet> WaitForUpdatesEx(const OptionalText& version, WaitOptions* options) override;
   Lattix::Ref<RetrieveResult> RetrievePropertiesEx(FilterSpecArray* specSet, RetrieveOptions* options) override;
   Lattix::Ref<RetrieveResult> ContinueRetrievePropertiesEx(const std::string& token) override;
   void CancelRetrievePropertiesEx(const std::string& token) override;
   Lattix::Ref<MoRef> CreatePropertyCollector() override;
   // DestroyPropertyCollector and the session's clean-up.
   void Destroy() override;

   void CollectStats(Lattix::PerfCounter::LwStatsBuilder& builder) override { WriteStats(builder); }
   void OnSessionClosed() override { Destroy(); }
   void WriteStats(Lattix::PerfCounter::LwStatsBuilder& builder);
   void RegisterSessionStats();

   // Each throws the fault the check calls for.
   void ValidateObjectSpecs(FilterSpec* spec);

   // Lock held.
   void TriggerFilter(FilterImpl* filter);
   bool DestroyFilterLocked(FilterImpl* filter);
   void RemoveFilter(FilterImpl* filter);

   AdapterServer* GetAdapterServer() const { return server_.Get(); }
   Lattix::System::LockableObject* GetLock() const { return lock_.Get(); }
   const std::string& GetSessionKey() const { return sessionKey_; }
   const std::string& GetUserName() const { return userName_; }
   bool IsPassRunning() const { return readLocked_; }
   int64_t GetLastVersionNum() const { return lastVersionNum_; }

   // Runs one update pass (a work item of the pool).
   void ProcessGUReqs();

protected:
   PropertyCollectorImpl(const std::string& id, AdapterServer* server);
   ~PropertyCollectorImpl() override;

private:
   friend class FilterImpl;

   // Filters to release after the lock, each with the activation of the call that let it go.
   using ReleaseList = std::vector<std::pair<Lattix::Ref<FilterImpl>, Lattix::Ref<Activation>>>;

   void DestroyLocked(std::vector<Lattix::Ref<GUReq>>& delivery);
   // An operation queued behind the collector's destroy, applied after it.
   void DropAfterDestroy(QueuedOp& op, std::vector<Lattix::Ref<GUReq>>& delivery, ReleaseList& released);
   Lattix::Ref<UpdateSet> WaitForUpdatesCommon(int64_t base, int64_t truncated, int32_t waitSeconds,
                                               int32_t maxUpdates);
   void StartGUReq(int64_t base, int64_t truncated, int32_t waitSeconds, int32_t maxUpdates,
                   GUReq::Completion completion);
   void TriggerProcessGUReqs();
   void ComputeGUReq(GUReq& request);
   void ResetTruncation();
   void ApplyQueuedOps(std::vector<Lattix::Ref<GUReq>>& delivery, bool retrigger);
   static size_t Deliver(std::vector<Lattix::Ref<GUReq>>& delivery);
   void CancelAllGUReqs(std::vector<Lattix::Ref<GUReq>>& delivery);
   // Done with RequestCanceled, its timer dropped.
   static void CancelGUReq(GUReq* request);
   bool ExpireGUReq(GUReq* request);
   void OnGUReqTimeout(GUReq* request);
   static void OnGUReqDone(PropertyCollectorImpl* collector, Activation* activation, MethodFault* fault,
                           UpdateSet* result);

   Lattix::Ref<PropertyProviderGraph::Rules> CompileSpecSet(FilterSpecArray* specSet);
   Lattix::Ref<RetrieveResult> FetchPage(PropertyProviderGraph::ContentsRetriever* retriever);
   std::string RegisterContinuation(PropertyProviderGraph::ContentsRetriever* retriever);
   Lattix::Ref<PropertyProviderGraph::ContentsRetriever> TakeContinuation(const std::string& token);

   Lattix::Ref<Lattix::PerfCounter::PublishedAccumulator> computeTime_;
   Lattix::Ref<Lattix::PerfCounter::PublishedAccumulator> setDoneTime_;
   std::unordered_map<std::string, Lattix::Ref<PropertyProviderGraph::ContentsRetriever>> continuations_;
   uint64_t nextToken_ = 0;
   Lattix::Ref<Lattix::System::LockableObject> lock_;
   bool readLocked_ = false;
   // Set by DestroyLocked: from then on waits are cancelled and filters refused.
   bool destroyed_ = false;
   Lattix::Ref<AdapterServer> server_;
   FilterSet filters_;
   GUReqList requests_;
   std::deque<QueuedOp> queuedOps_;
   std::atomic<int32_t> blockingCalls_{0};
   FilterSetPtr triggeredFilters_;
   bool passScheduled_ = false;
   std::string sessionKey_;
   std::string userName_;
   int64_t lastVersionNum_ = 0;
   int64_t truncationBase_ = -1;
   int64_t truncationNum_ = 0;
   std::deque<Lattix::Ref<FilterImpl>> pendingFilters_;
   std::atomic<bool> verbosePass_{false};
};

} // namespace PropertyCollectorInt
} // namespace Plexo
