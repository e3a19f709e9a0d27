#include "plexo/propertyCollector/PropertyCollectorImpl.h"

#include <algorithm>
#include <map>
#include <utility>

#include "lattix/main/App.h"
#include "lattix/main/Config.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "lattix/perfCounter/PublishedAccumulatorMap.h"
#include "lattix/system/LockGuard.h"
#include "lattix/system/SystemFactory.h"
#include "plexo/propertyCollector/PropertyCollectorConstants.h"
#include "plexo/schema/PlexoCoreSchema/pandl.fault.h"
#include "plexo/typeSystem/AppAccess.h"
#include "plexo/typeSystem/MoRef.h"

namespace Plexo {
namespace PropertyCollectorInt {

namespace {

using Lattix::Service::Logger;
using Lattix::System::LockGuard;

constexpr char MAX_WAIT_SECONDS_LIMIT[] = "propertyCollector/maxWaitSecondsLimit";
constexpr char MAX_OBJECTS_LIMIT[] = "propertyCollector/maxObjectsLimit";
constexpr char FILTER_HISTORY_SIZE[] = "propertyCollector/filterHistorySize";
constexpr char MAX_FILTER_COUNT[] = "propertyCollector/maxFilterCount";

std::mutex configMutex;
bool configRead = false;
CollectorLimits limitsInForce;

int32_t ReadLimit(Lattix::Service::Config::View* root, const char* key, int32_t defaultValue)
{
   int32_t value = defaultValue;
   if (root == nullptr || !root->Get(key, value)) {
      return defaultValue;
   }
   return value;
}

Lattix::Ref<Lattix::Service::Config::View> GetConfigRoot()
{
   Lattix::Ref<Lattix::Service::Config::View> root;
   AppAccess* access = GetAppAccess();
   if (access == nullptr || !access->IsAppInitialized()) {
      return root;
   }
   Lattix::Ref<Lattix::Service::Config> config;
   access->GetConfig(config);
   if (config.IsNull() || !config->GetRootView(root)) {
      root = nullptr;
   }
   return root;
}

[[noreturn]] void ThrowNotFound(MoRef* object)
{
   Lattix::Ref<Fault::ManagedObjectNotFound> fault(Fault::ManagedObjectNotFound::Create());
   fault->SetObj(object);
   fault->Throw();
}

} // namespace

void ReadCollectorConfig()
{
   std::lock_guard<std::mutex> guard(configMutex);
   if (configRead) {
      return;
   }
   configRead = true;
   Lattix::Ref<Lattix::Service::Config::View> root = GetConfigRoot();
   CollectorLimits read;
   read.maxWaitSecondsLimit = ReadLimit(root.Get(), MAX_WAIT_SECONDS_LIMIT, 900);
   read.maxObjectsLimit = ReadLimit(root.Get(), MAX_OBJECTS_LIMIT, 100);
   read.filterHistorySize = ReadLimit(root.Get(), FILTER_HISTORY_SIZE, 10);
   read.maxFilterCount = ReadLimit(root.Get(), MAX_FILTER_COUNT, -1);
   if (read.maxWaitSecondsLimit < -1) {
      throw Lattix::InvalidArgumentException("maxWaitSecondsLimit=" + std::to_string(read.maxWaitSecondsLimit));
   }
   if (read.maxObjectsLimit <= 0 && read.maxObjectsLimit != -1) {
      throw Lattix::InvalidArgumentException("maxObjectsLimit=" + std::to_string(read.maxObjectsLimit));
   }
   if (read.filterHistorySize <= 1) {
      throw Lattix::InvalidArgumentException("versionHistorySize=" + std::to_string(read.filterHistorySize));
   }
   limitsInForce = read;
}

CollectorLimits GetCollectorLimits()
{
   std::lock_guard<std::mutex> guard(configMutex);
   return limitsInForce;
}

void ResetCollectorConfigForTest()
{
   std::lock_guard<std::mutex> guard(configMutex);
   configRead = false;
   limitsInForce = CollectorLimits();
}

PropertyCollectorImpl::PropertyCollectorImpl(const std::string& id, AdapterServer* server)
   : ManagedObjectImpl(id, kLockRank), server_(server), triggeredFilters_(std::make_shared<FilterSet>())
{
   Lattix::System::GetSystemFactory()->CreateMutex(kLockRank, lock_);
}

PropertyCollectorImpl::~PropertyCollectorImpl()
{
   for (auto* accumulator : {&computeTime_, &setDoneTime_}) {
      if (*accumulator) {
         Lattix::PerfCounter::GetPublishedAccumulatorMap()->Unpublish((*accumulator)->GetName());
      }
   }
}

Lattix::Ref<PropertyCollectorImpl> PropertyCollectorImpl::CreateForCurrentSession(AdapterServer* server)
{
   Activation* activation = GetCurrentSession();
   if (activation == nullptr || activation->GetSession() == nullptr) {
      throw Lattix::WrongThreadException();
   }
   Lattix::Session* session = activation->GetSession();
   Lattix::Ref<PropertyCollectorImpl> collector(new PropertyCollectorImpl(GetSessionLogKey(session), server));
   // The key is the client's secret: logs and statistics name the session by its log id.
   collector->sessionKey_ = Lattix::GetSessionLogId(session->GetKey());
   Lattix::Ref<Lattix::SessionAuthData> authData;
   session->GetAuthData(authData);
   if (authData) {
      collector->userName_ = authData->GetUserName();
   }
   ReadCollectorConfig();
   return collector;
}

void PropertyCollectorImpl::RegisterSessionStats()
{
   const std::string prefix = "/SessionStats/SessionPool/Id='" + sessionKey_ + "'/Username='" + userName_ +
                              "'/PropertyCollector/";
   Lattix::PerfCounter::PublishedAccumulatorMap* map = Lattix::PerfCounter::GetPublishedAccumulatorMap();
   computeTime_ = map->GetOrCreate(prefix + "ComputeGUReqTime",
                                   Lattix::PerfCounter::Factory<Lattix::PerfCounter::LwMeterAccumulator>());
   setDoneTime_ = map->GetOrCreate(prefix + "SetDoneTime",
                                   Lattix::PerfCounter::Factory<Lattix::PerfCounter::LwMeterAccumulator>());
}

void PropertyCollectorImpl::ValidateObjectSpecs(FilterSpec* spec)
{
   if (spec->IsSetReportMissingObjectsInResults() && spec->GetReportMissingObjectsInResults()) {
      return;
   }
   DataArray<Core::PropertyCollector::ObjectSpec>* objects = spec->GetObjectSet();
   for (int32_t i = 0; objects != nullptr && i < objects->GetLength(); ++i) {
      MoRef* object = objects->GetAt(i)->GetObj();
      Lattix::Ref<PropertyProvider> provider;
      try {
         server_->ResolvePropertyProvider(object, provider);
      } catch (const MethodFault::Exception&) {
         throw;
      } catch (const Lattix::NotFoundException&) {
         ThrowNotFound(object);
      } catch (const Lattix::Exception& error) {
         Lattix::Ref<Fault::SystemError> fault(Fault::SystemError::Create());
         fault->SetReason(error.GetMessage());
         fault->Throw();
      }
   }
}

Lattix::Ref<MoRef> PropertyCollectorImpl::CreateFilter(FilterSpec* spec, bool partialUpdates)
{
   const CollectorLimits limits = GetCollectorLimits();
   LATTIX_ASSERT(limits.filterHistorySize > 1);
   if (spec == nullptr) {
      Lattix::Ref<Fault::InvalidArgument> fault(Fault::InvalidArgument::Create());
      fault->SetInvalidProperty("spec");
      fault->Throw();
   }
   ValidateObjectSpecs(spec);
   Lattix::Ref<FilterImpl> filter(new FilterImpl(this, spec, partialUpdates, limits.filterHistorySize));
   LockGuard guard(*lock_);
   if (destroyed_) {
      // A call that reached the collector as it was destroyed: nothing may keep it.
      filter->Detach();
      ThrowNotFound(GetMoRef().Get());
   }
   if (limits.maxFilterCount >= 0 && filters_.size() > static_cast<size_t>(limits.maxFilterCount)) {
      Logger* logger = GetPropertyCollectorLogger();
      if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_ERROR)) {
         Logger::Log(logger, Lattix::Service::LOG_ERROR, "Session %1 failed to create filter, limit reached (%2)",
                     sessionKey_, limits.maxFilterCount);
      }
      filter->Detach();
      Lattix::Ref<Fault::SystemError> fault(Fault::SystemError::Create());
      fault->SetReason("Session filter limit exceeded");
      fault->Throw();
   }
   if (readLocked_) {
      queuedOps_.push_back({QUEUED_CREATE_FILTER, filter, nullptr, GetCurrentSession()});
   } else {
      filters_.emplace(filter.Get(), filter);
      TriggerFilter(filter.Get());
   }
   server_->RegisterObject(filter.Get());
   return filter->GetMoRef();
}

Lattix::Ref<DataArray<MoRef>> PropertyCollectorImpl::GetFilter()
{
   std::map<std::string, Lattix::Ref<MoRef>> references;
   {
      LockGuard guard(*lock_);
      for (const auto& entry : filters_) {
         Lattix::Ref<MoRef> reference = entry.first->GetMoRef();
         references[reference->GetId()] = reference;
      }
      for (const QueuedOp& op : queuedOps_) {
         if (op.kind == QUEUED_CREATE_FILTER) {
            Lattix::Ref<MoRef> reference = op.filter->GetMoRef();
            references[reference->GetId()] = reference;
         } else if (op.kind == QUEUED_DESTROY_FILTER) {
            references.erase(op.filter->GetMoRef()->GetId());
         }
      }
   }
   Lattix::Ref<DataArray<MoRef>> array(DataArray<MoRef>::Create());
   for (const auto& entry : references) {
      array->Append(entry.second.Get());
   }
   return array;
}

void PropertyCollectorImpl::TriggerFilter(FilterImpl* filter)
{
   LATTIX_ASSERT(lock_->IsLockedByCurrentThread());
   const bool traced = filter->GetTraceCount() > 0;
   verbosePass_ = traced;
   // A pass reads and shortens the request queue without the lock: while it
   // runs the filter is kept for the pass that ApplyQueuedOps schedules.
   if (!readLocked_ && requests_.empty()) {
      return;
   }
   bool inserted = triggeredFilters_->emplace(filter, Lattix::Ref<FilterImpl>(filter)).second;
   Logger* logger = GetPropertyCollectorLogger();
   if (traced && LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_VERBOSE)) {
      Logger::Log(logger, Lattix::Service::LOG_VERBOSE,
                  inserted ? "Inserted filter %1 in PropertyCollectorImpl::_triggeredFilters"
                           : "Filter %1 already in PropertyCollectorImpl::_triggeredFilters",
                  filter->ToString());
   }
   TriggerProcessGUReqs();
}

bool PropertyCollectorImpl::DestroyFilterLocked(FilterImpl* filter)
{
   LATTIX_ASSERT(lock_->IsLockedByCurrentThread());
   if (readLocked_) {
      queuedOps_.push_back({QUEUED_DESTROY_FILTER, filter, nullptr, GetCurrentSession()});
      return false;
   }
   RemoveFilter(filter);
   return true;
}

void PropertyCollectorImpl::RemoveFilter(FilterImpl* filter)
{
   LATTIX_ASSERT(lock_->IsLockedByCurrentThread() && !readLocked_);
   Lattix::Ref<FilterImpl> keep(filter);
   filter->Detach();
   filters_.erase(filter);
   triggeredFilters_->erase(filter);
   for (auto pending = pendingFilters_.begin(); pending != pendingFilters_.end();) {
      pending = pending->Get() == filter ? pendingFilters_.erase(pending) : pending + 1;
   }
   FilterSet* previous = nullptr;
   for (const Lattix::Ref<GUReq>& request : requests_) {
      FilterSet* set = request->triggeredFilters.get();
      if (set != nullptr && set != previous) {
         set->erase(filter);
      }
      previous = set;
   }
}

void PropertyCollectorImpl::Destroy()
{
   std::vector<Lattix::Ref<GUReq>> delivery;
   FilterSet released;
   {
      LockGuard guard(*lock_);
      if (destroyed_) {
         return;
      }
      if (readLocked_) {
         queuedOps_.push_back({QUEUED_DESTROY_COLLECTOR, nullptr, nullptr, GetCurrentSession()});
         return;
      }
      DestroyLocked(delivery);
      released.swap(filters_);
   }
   Deliver(delivery);
   for (auto& entry : released) {
      entry.second->Release();
   }
}

void PropertyCollectorImpl::DestroyLocked(std::vector<Lattix::Ref<GUReq>>& delivery)
{
   LATTIX_ASSERT(lock_->IsLockedByCurrentThread() && !readLocked_);
   Lattix::Ref<Lattix::Object> keep(this);
   destroyed_ = true;
   // A session's default collector is not registered: nothing to take out then.
   server_->UnregisterObject(this);
   CancelAllGUReqs(delivery);
   for (auto& entry : filters_) {
      entry.second->Detach();
   }
   triggeredFilters_->clear();
   Activation* activation = GetCurrentSession();
   if (activation != nullptr && activation->GetSession() != nullptr) {
      try {
         activation->GetSession()->SetSessionObject(GetObjectId(), nullptr);
      } catch (const Lattix::InvalidStateException&) {
         Logger* logger = GetPropertyCollectorLogger();
         if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_VERBOSE)) {
            Logger::Log(logger, Lattix::Service::LOG_VERBOSE, "Cannot find property collector %1", GetObjectId());
         }
      }
   }
}

Lattix::Ref<MoRef> PropertyCollectorImpl::CreatePropertyCollector()
{
   Activation* activation = GetCurrentSession();
   if (activation == nullptr) {
      throw Lattix::WrongThreadException();
   }
   Lattix::Ref<PropertyCollectorImpl> collector = CreateForCurrentSession(server_.Get());
   server_->RegisterObject(collector.Get());
   Lattix::Ref<MoRef> reference = collector->GetMoRef();
   LATTIX_ASSERT(reference && !reference->GetId().empty());
   try {
      activation->GetSession()->SetSessionObject(reference->GetId(), collector.Get());
   } catch (const Lattix::InvalidStateException&) {
      server_->UnregisterObject(collector.Get());
   }
   return reference;
}

void PropertyCollectorImpl::WriteStats(Lattix::PerfCounter::LwStatsBuilder& builder)
{
   LockGuard guard(*lock_);
   int64_t objects = 0;
   int64_t nullCollectors = 0;
   for (const auto& entry : filters_) {
      objects += static_cast<int64_t>(entry.first->GetObjectCount());
      if (entry.first->GetCollector() == nullptr) {
         ++nullCollectors;
      }
   }
   builder.PushName("PropertyCollector");
   builder.AddCounter("FilterCount", static_cast<int64_t>(filters_.size()));
   builder.AddCounter("TotalObjectCount", objects);
   builder.AddCounter("NullCollectorCount", nullCollectors);
   builder.AddCounter("TriggeredFiltersCount", static_cast<int64_t>(triggeredFilters_->size()));
   builder.AddCounter("QueuedOpsCount", static_cast<int64_t>(queuedOps_.size()));
   builder.AddCounter("TriggeredProcessGUReqs", passScheduled_ ? 1 : 0);
   builder.AddCounter("ReadLocked", readLocked_ ? 1 : 0);
   builder.AddCounter("LastVersionNum", lastVersionNum_);
   builder.PopName();
}

// --- Retrieval ---

Lattix::Ref<PropertyProviderGraph::Rules> PropertyCollectorImpl::CompileSpecSet(FilterSpecArray* specSet)
{
   if (specSet == nullptr) {
      Lattix::Ref<Fault::InvalidArgument> fault(Fault::InvalidArgument::Create());
      fault->SetInvalidProperty("specSet");
      fault->Throw();
   }
   for (int32_t i = specSet->GetLength() - 1; i >= 0; --i) {
      ValidateObjectSpecs(specSet->GetAt(i));
   }
   Activation* activation = GetCurrentSession();
   Version* version = activation != nullptr ? activation->GetVersion() : nullptr;
   return Lattix::Ref<PropertyProviderGraph::Rules>(new PropertyProviderGraph::Rules(version, specSet));
}

Lattix::Ref<ObjectContentArray> PropertyCollectorImpl::RetrieveContents(FilterSpecArray* specSet)
{
   Lattix::Ref<PropertyProviderGraph::Rules> rules = CompileSpecSet(specSet);
   Lattix::Ref<PropertyProviderGraph::ContentsRetriever> retriever(
      new PropertyProviderGraph::ContentsRetriever(server_.Get(), rules.Get(), -1));
   Lattix::Ref<ObjectContentArray> result;
   bool done = retriever->RetrieveNext(result);
   LATTIX_ASSERT(done);
   return result;
}

Lattix::Ref<RetrieveResult> PropertyCollectorImpl::RetrievePropertiesEx(FilterSpecArray* specSet,
                                                                        RetrieveOptions* options)
{
   int32_t maxObjects = -1;
   if (options != nullptr && options->IsSetMaxObjects()) {
      maxObjects = options->GetMaxObjects();
      if (maxObjects < 1) {
         Lattix::Ref<Fault::InvalidArgument> fault(Fault::InvalidArgument::Create());
         fault->SetInvalidProperty("options.maxObjects");
         fault->Throw();
      }
   }
   Lattix::Ref<PropertyProviderGraph::Rules> rules = CompileSpecSet(specSet);
   const int32_t limit = GetCollectorLimits().maxObjectsLimit;
   int32_t pageSize = limit == -1 ? maxObjects : maxObjects == -1 ? limit : std::min(maxObjects, limit);
   Lattix::Ref<PropertyProviderGraph::ContentsRetriever> retriever(
      new PropertyProviderGraph::ContentsRetriever(server_.Get(), rules.Get(), pageSize));
   return FetchPage(retriever.Get());
}

Lattix::Ref<RetrieveResult> PropertyCollectorImpl::FetchPage(PropertyProviderGraph::ContentsRetriever* retriever)
{
   Lattix::Ref<ObjectContentArray> objects;
   bool done = retriever->RetrieveNext(objects);
   if (!objects || objects->GetLength() == 0) {
      LATTIX_ASSERT(done);
      return nullptr;
   }
   Lattix::Ref<RetrieveResult> result(RetrieveResult::Create());
   result->SetObjects(objects.Get());
   if (!done) {
      result->SetToken(RegisterContinuation(retriever));
   }
   return result;
}

std::string PropertyCollectorImpl::RegisterContinuation(PropertyProviderGraph::ContentsRetriever* retriever)
{
   LockGuard guard(*lock_);
   std::string token = std::to_string(nextToken_++);
   bool added = continuations_.emplace(token, Lattix::Ref<PropertyProviderGraph::ContentsRetriever>(retriever)).second;
   LATTIX_ASSERT(added);
   return token;
}

Lattix::Ref<PropertyProviderGraph::ContentsRetriever> PropertyCollectorImpl::TakeContinuation(const std::string& token)
{
   Lattix::Ref<PropertyProviderGraph::ContentsRetriever> retriever;
   {
      LockGuard guard(*lock_);
      auto found = continuations_.find(token);
      if (found != continuations_.end()) {
         retriever = std::move(found->second);
         continuations_.erase(found);
      }
   }
   if (!retriever) {
      Lattix::Ref<Fault::InvalidArgument> fault(Fault::InvalidArgument::Create());
      fault->SetInvalidProperty("token");
      fault->Throw();
   }
   return retriever;
}

Lattix::Ref<RetrieveResult> PropertyCollectorImpl::ContinueRetrievePropertiesEx(const std::string& token)
{
   Lattix::Ref<PropertyProviderGraph::ContentsRetriever> retriever = TakeContinuation(token);
   return FetchPage(retriever.Get());
}

void PropertyCollectorImpl::CancelRetrievePropertiesEx(const std::string& token)
{
   TakeContinuation(token);
}

} // namespace PropertyCollectorInt
} // namespace Plexo
