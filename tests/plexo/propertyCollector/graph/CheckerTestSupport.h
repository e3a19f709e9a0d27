#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lattix/main/Exception.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "plexo/propertyCollector/ChangeListener.h"
#include "plexo/propertyCollector/PropertyChangeMap.h"
#include "plexo/propertyCollector/PropertyJournalImpl.h"
#include "plexo/propertyCollector/PropertyJournalSetting.h"
#include "plexo/propertyCollector/PropertyPathResolution.h"
#include "plexo/propertyCollector/graph/ProviderLookup.h"
#include "plexo/propertyCollector/graph/UpdateChecker.h"
#include "plexo/schema/PlexoCoreSchema/pandl.fault.h"
#include "plexo/typeSystem/Primitive.h"
#include "tests/plexo/propertyCollector/graph/GraphTestSupport.h"

// Journal-backed property providers, a lookup over them, a filter that
// collects the journals' notifications, and a client that applies the
// updates it receives, for the update checker's tests and benchmark.
namespace CheckerTestSupport {

using Change = Plexo::Core::PropertyCollector::Change;
using MissingProperty = Plexo::Core::PropertyCollector::MissingProperty;
using ObjectUpdate = Plexo::Core::PropertyCollector::ObjectUpdate;
using FilterUpdate = Plexo::Core::PropertyCollector::FilterUpdate;
using Plexo::PropertyPathSet;
using Plexo::PropertyProviderGraph::CheckedProvider;
using Plexo::PropertyProviderGraph::ProviderLookup;
using Plexo::PropertyProviderGraph::UpdateChecker;

inline Lattix::Ref<Plexo::Any> Text(const std::string& value)
{
   return Lattix::Ref<Plexo::Any>(Plexo::Primitive<std::string>::Create(value));
}

// A served object's provider: a real journal records its changes and
// notifies the listeners; the values live in a map of the provider's own,
// replaced (never changed in place) on every change. A change and its record
// are made under the provider's mutex, which a read of changes holds too.
class TestProvider : public CheckedProvider, public Lattix::ObjectImpl {
public:
   explicit TestProvider(Plexo::MoRef* object, Plexo::PropertyJournalSetting* settings = nullptr)
      : object_(object)
   {
      if (settings == nullptr) {
         defaultSettings_ = new Plexo::PropertyJournalSetting(8192, 1024, 15);
         settings = defaultSettings_.Get();
      }
      journal_ = new Plexo::PropertyJournalImpl(object, settings);
   }

   Plexo::MoRef* GetObject() const { return object_.Get(); }
   Plexo::PropertyJournalImpl* GetJournal() const { return journal_.Get(); }

   // Sets the property (null unsets it) and records the assignment.
   void Set(const std::string& property, Plexo::Any* value)
   {
      std::lock_guard<std::mutex> guard(mutex_);
      values_[property] = value;
      journal_->RecordAndNotifyChange(property, Plexo::PROPERTY_CHANGE_ASSIGN);
   }
   // Sets the value without recording anything.
   void Store(const std::string& property, Plexo::Any* value)
   {
      std::lock_guard<std::mutex> guard(mutex_);
      values_[property] = value;
   }
   // Appends the reference to the array property and records the element's ADD.
   void AddReference(const std::string& property, Plexo::MoRef* reference)
   {
      std::lock_guard<std::mutex> guard(mutex_);
      Lattix::Ref<Plexo::DataArray<Plexo::MoRef>> array(CopyArray(property));
      array->Append(reference);
      values_[property] = array.Get();
      journal_->RecordAndNotifyChange(GraphTestSupport::Element(property, reference->GetId()),
                                      Plexo::PROPERTY_CHANGE_ADD);
   }
   // Drops the reference from the array property and records the element's REMOVE.
   void RemoveReference(const std::string& property, const std::string& id)
   {
      std::lock_guard<std::mutex> guard(mutex_);
      Lattix::Ref<Plexo::DataArray<Plexo::MoRef>> old(CopyArray(property));
      Lattix::Ref<Plexo::DataArray<Plexo::MoRef>> array(Plexo::DataArray<Plexo::MoRef>::Create());
      for (int32_t i = 0; i < old->GetLength(); ++i) {
         if (old->GetAt(i)->GetId() != id) {
            array->Append(old->GetAt(i));
         }
      }
      values_[property] = array.Get();
      journal_->RecordAndNotifyChange(GraphTestSupport::Element(property, id), Plexo::PROPERTY_CHANGE_REMOVE);
   }
   // Reading the property fails from now on (a missing property for every
   // change under it).
   void FailProperty(const std::string& property)
   {
      std::lock_guard<std::mutex> guard(mutex_);
      failing_.insert(property);
   }
   void ThrowOnGetChanges(bool raise)
   {
      std::lock_guard<std::mutex> guard(mutex_);
      throwOnGetChanges_ = raise;
   }
   Lattix::Ref<Plexo::Any> GetValue(const std::string& property) const
   {
      std::lock_guard<std::mutex> guard(mutex_);
      auto found = values_.find(property);
      return found != values_.end() ? found->second : Lattix::Ref<Plexo::Any>();
   }
   // The object goes away: every listener is told so.
   void Destroy() { journal_->NotifyDestroyed(); }

   void AddChangeListener(Plexo::ChangeListener* listener, const PropertyPathSet* watchedPaths) override
   {
      journal_->AddListener(listener, watchedPaths);
   }
   void RemoveChangeListener(Plexo::ChangeListener* listener) override { journal_->RemoveListener(listener); }

   int64_t _GetChanges(int64_t since, const PropertyPathSet& watchedPaths, bool filterByPaths, bool partial,
                       Lattix::Ref<ChangeArray>& changes, Lattix::Ref<MissingPropertyArray>& missing) override
   {
      (void)filterByPaths;
      Plexo::PropertyChangeMap map;
      Plexo::PropertyJournal::StoredValues stored(object_->GetManagedType()->GetPropertyList().size());
      // The values read are those of the version returned, as a provider's read
      // lock keeps them: a value newer than its version would be reported now and
      // its change again later, when a change after it may cancel it.
      std::lock_guard<std::mutex> guard(mutex_);
      int64_t version = journal_->GetChanges(since, watchedPaths, partial, map, stored);
      sinces_.push_back(since);
      if (throwOnGetChanges_) {
         throw Lattix::Exception("provider failed");
      }
      if (version == since) {
         return since;
      }
      Lattix::Ref<ChangeArray> newChanges(ChangeArray::Create());
      Lattix::Ref<MissingPropertyArray> newMissing(MissingPropertyArray::Create());
      // The journal's map holds no path together with one below it.
      for (const auto& [path, op] : map) {
         std::string property = path.substr(0, path.find_first_of(".["));
         if (failing_.count(property) != 0) {
            Lattix::Ref<Plexo::Fault::SystemError> fault(Plexo::Fault::SystemError::Create());
            fault->SetReason("read failed");
            Lattix::Ref<MissingProperty> entry(MissingProperty::Create());
            entry->SetPath(path);
            entry->SetFault(fault.Get());
            newMissing->Append(entry.Get());
            continue;
         }
         Lattix::Ref<Change> change(Change::Create());
         change->SetName(path);
         Lattix::Ref<Plexo::Any> value;
         bool resolved = false;
         if (op != Plexo::PROPERTY_CHANGE_REMOVE) {
            auto found = values_.find(property);
            Plexo::ManagedProperty* descriptor = object_->GetManagedType()->FindProperty(property);
            if (found != values_.end() && found->second) {
               resolved = Plexo::ResolvePathValue(found->second.Get(), descriptor, path, value) && value;
            }
         }
         switch (op) {
         case Plexo::PROPERTY_CHANGE_ADD:
            change->SetOp(Change::Op::add);
            break;
         case Plexo::PROPERTY_CHANGE_REMOVE:
            change->SetOp(Change::Op::remove);
            break;
         case Plexo::PROPERTY_CHANGE_ASSIGN:
            change->SetOp(Change::Op::assign);
            break;
         default:
            change->SetOp(resolved ? Change::Op::assign : Change::Op::indirectRemove);
            break;
         }
         if (resolved) {
            change->SetVal(value.Get());
         }
         newChanges->Append(change.Get());
      }
      if (newChanges->GetLength() == 0 && newMissing->GetLength() == 0) {
         return since;
      }
      changes = newChanges;
      missing = newMissing;
      return version;
   }

   // The since-versions GetChanges was asked with, oldest first.
   std::vector<int64_t> Sinces() const
   {
      std::lock_guard<std::mutex> guard(mutex_);
      return sinces_;
   }
   size_t GetChangesCalls() const { return Sinces().size(); }
   void ClearCalls()
   {
      std::lock_guard<std::mutex> guard(mutex_);
      sinces_.clear();
   }

private:
   // A copy of the array property (empty when unset), with the mutex held.
   Lattix::Ref<Plexo::DataArray<Plexo::MoRef>> CopyArray(const std::string& property) const
   {
      Lattix::Ref<Plexo::DataArray<Plexo::MoRef>> array(Plexo::DataArray<Plexo::MoRef>::Create());
      auto found = values_.find(property);
      if (found != values_.end() && found->second) {
         auto* old = dynamic_cast<Plexo::DataArray<Plexo::MoRef>*>(found->second.Get());
         for (int32_t i = 0; old != nullptr && i < old->GetLength(); ++i) {
            array->Append(old->GetAt(i));
         }
      }
      return array;
   }

   Lattix::Ref<Plexo::MoRef> object_;
   Lattix::Ref<Plexo::PropertyJournalSetting> defaultSettings_;
   Lattix::Ref<Plexo::PropertyJournalImpl> journal_;
   mutable std::mutex mutex_;
   std::map<std::string, Lattix::Ref<Plexo::Any>> values_;
   std::set<std::string> failing_;
   bool throwOnGetChanges_ = false;
   std::vector<int64_t> sinces_;
};

// The served objects by identifier.
class TestLookup : public ProviderLookup, public Lattix::ObjectImpl {
public:
   void GetPropertyProvider(Plexo::MoRef* object, Lattix::Ref<CheckedProvider>& out) override
   {
      std::lock_guard<std::mutex> guard(mutex_);
      ++lookups_;
      if (throwing_.count(object->GetId()) != 0) {
         throw Lattix::NotFoundException("lookup failed for " + object->GetId());
      }
      auto found = providers_.find(object->GetId());
      out = found != providers_.end() ? Lattix::Ref<CheckedProvider>(found->second) : Lattix::Ref<CheckedProvider>();
   }

   TestProvider* Serve(Plexo::MoRef* object)
   {
      Lattix::Ref<TestProvider> provider(new TestProvider(object));
      std::lock_guard<std::mutex> guard(mutex_);
      providers_[object->GetId()] = provider;
      return provider.Get();
   }
   // Takes the object out of service (its journal tells the listeners).
   void Withdraw(const std::string& id)
   {
      Lattix::Ref<TestProvider> provider;
      {
         std::lock_guard<std::mutex> guard(mutex_);
         auto found = providers_.find(id);
         if (found == providers_.end()) {
            return;
         }
         provider = found->second;
         providers_.erase(found);
      }
      provider->Destroy();
   }
   TestProvider* Find(const std::string& id) const
   {
      std::lock_guard<std::mutex> guard(mutex_);
      auto found = providers_.find(id);
      return found != providers_.end() ? found->second.Get() : nullptr;
   }
   void Throw(const std::string& id)
   {
      std::lock_guard<std::mutex> guard(mutex_);
      throwing_.insert(id);
   }
   std::vector<Lattix::Ref<TestProvider>> All() const
   {
      std::lock_guard<std::mutex> guard(mutex_);
      std::vector<Lattix::Ref<TestProvider>> all;
      for (const auto& entry : providers_) {
         all.push_back(entry.second);
      }
      return all;
   }
   // GetChanges calls over every provider served now.
   size_t TotalGetChangesCalls() const
   {
      size_t total = 0;
      for (const Lattix::Ref<TestProvider>& provider : All()) {
         total += provider->GetChangesCalls();
      }
      return total;
   }
   void ClearCalls()
   {
      for (const Lattix::Ref<TestProvider>& provider : All()) {
         provider->ClearCalls();
      }
   }

private:
   mutable std::mutex mutex_;
   std::map<std::string, Lattix::Ref<TestProvider>> providers_;
   std::set<std::string> throwing_;
   int64_t lookups_ = 0;
};

// The filter's side of the notifications: it notes the objects and hands
// them to the checker before a computation. Its lock is unranked, as the
// journal notifies with its own mutex held.
class TestFilter : public Plexo::ChangeListener, public Lattix::ObjectImpl {
public:
   void NotifyChange(Plexo::MoRef* object, bool destroyed) override
   {
      std::lock_guard<std::mutex> guard(mutex_);
      (destroyed ? destroyed_ : triggered_)[object->GetId()] = object;
      ++notifications_;
   }

   // Hands every object noted since the last call to the checker.
   void Feed(UpdateChecker& checker)
   {
      std::map<std::string, Lattix::Ref<Plexo::MoRef>> triggered;
      std::map<std::string, Lattix::Ref<Plexo::MoRef>> destroyed;
      {
         std::lock_guard<std::mutex> guard(mutex_);
         triggered.swap(triggered_);
         destroyed.swap(destroyed_);
      }
      for (const auto& entry : triggered) {
         checker.MarkChanged(entry.second.Get(), false);
      }
      for (const auto& entry : destroyed) {
         checker.MarkChanged(entry.second.Get(), true);
      }
   }
   int64_t Notifications() const
   {
      std::lock_guard<std::mutex> guard(mutex_);
      return notifications_;
   }

private:
   mutable std::mutex mutex_;
   std::map<std::string, Lattix::Ref<Plexo::MoRef>> triggered_;
   std::map<std::string, Lattix::Ref<Plexo::MoRef>> destroyed_;
   int64_t notifications_ = 0;
};

// A filter's versions as the collector keeps them: every computation takes
// the next number, given back when nothing was recorded at it; while the
// checker holds leftovers the continuation keeps base and number.
class Collector {
public:
   Collector(Plexo::PropertyProviderGraph::Rules* rules, TestLookup* lookup, bool partialUpdates,
             uint32_t historySize)
      : filter_(new TestFilter())
   {
      checker_ = new UpdateChecker(lookup, filter_.Get(), partialUpdates, historySize, lastVersion_ + 1, rules);
   }

   struct Result {
      Lattix::Ref<FilterUpdate> update;
      // The version the client holds afterwards.
      int64_t version;
      bool changedAtNew;
   };

   Result Compute(int64_t base, int32_t limit = -1)
   {
      Result result;
      result.update = FilterUpdate::Create();
      const bool fresh = !continuing_;
      if (fresh) {
         filter_->Feed(*checker_);
         ++lastVersion_;
      }
      result.changedAtNew = checker_->ComputeUpdate(base, lastVersion_, limit, result.update.Get());
      continuing_ = checker_->HasLeftoverUpdates();
      if (fresh && !continuing_ && !result.changedAtNew) {
         --lastVersion_;
      }
      result.version = lastVersion_;
      return result;
   }
   // The collector drops a truncated computation: the next one starts afresh.
   void Abandon()
   {
      checker_->Reset();
      continuing_ = false;
   }

   UpdateChecker& Checker() { return *checker_; }
   TestFilter& Filter() { return *filter_; }
   int64_t LastVersion() const { return lastVersion_; }

private:
   Lattix::Ref<TestFilter> filter_;
   int64_t lastVersion_ = 0;
   bool continuing_ = false;
   Lattix::Ref<UpdateChecker> checker_;
};

// What a client holds: its version, and per object the values of the paths
// it was told.
struct ClientView {
   int64_t version = 0;
   std::map<std::string, std::map<std::string, Lattix::Ref<Plexo::Any>>> objects;
   std::set<std::string> missing;

   void Apply(const Collector::Result& result)
   {
      version = result.version;
      Plexo::DataArray<ObjectUpdate>* updates = result.update->GetObjectSet();
      for (int32_t i = 0; i < updates->GetLength(); ++i) {
         Apply(*updates->GetAt(i));
      }
      Plexo::DataArray<Plexo::Core::PropertyCollector::MissingObject>* gone = result.update->GetMissingSet();
      for (int32_t i = 0; i < gone->GetLength(); ++i) {
         missing.insert(gone->GetAt(i)->GetObj()->GetId());
      }
   }
   void Apply(const ObjectUpdate& update)
   {
      const std::string& id = update.GetObj()->GetId();
      if (update.GetKind() == ObjectUpdate::Kind::leave) {
         objects.erase(id);
         return;
      }
      std::map<std::string, Lattix::Ref<Plexo::Any>>& values = objects[id];
      if (update.GetKind() == ObjectUpdate::Kind::enter) {
         values.clear();
      }
      Plexo::DataArray<Change>* changes = update.GetChangeSet();
      for (int32_t i = 0; i < changes->GetLength(); ++i) {
         const Change& change = *changes->GetAt(i);
         if (change.GetOp() == Change::Op::remove || change.GetOp() == Change::Op::indirectRemove ||
             change.GetVal() == nullptr) {
            values.erase(change.GetName());
         } else {
            values[change.GetName()] = change.GetVal();
         }
      }
   }
};

// "kind:id" per object update, in order.
inline std::vector<std::string> Describe(const FilterUpdate& update)
{
   std::vector<std::string> text;
   Plexo::DataArray<ObjectUpdate>* updates = update.GetObjectSet();
   for (int32_t i = 0; i < updates->GetLength(); ++i) {
      const ObjectUpdate& entry = *updates->GetAt(i);
      const char* kind = entry.GetKind() == ObjectUpdate::Kind::enter   ? "enter"
                         : entry.GetKind() == ObjectUpdate::Kind::leave ? "leave"
                                                                        : "modify";
      text.push_back(std::string(kind) + ":" + entry.GetObj()->GetId());
   }
   return text;
}

// The change names of the object's update, "" when the update has none for it.
inline std::vector<std::string> ChangeNames(const FilterUpdate& update, const std::string& id)
{
   std::vector<std::string> names;
   Plexo::DataArray<ObjectUpdate>* updates = update.GetObjectSet();
   for (int32_t i = 0; i < updates->GetLength(); ++i) {
      const ObjectUpdate& entry = *updates->GetAt(i);
      if (entry.GetObj()->GetId() != id || !entry.IsSetChangeSet()) {
         continue;
      }
      for (int32_t j = 0; j < entry.GetChangeSet()->GetLength(); ++j) {
         names.push_back(entry.GetChangeSet()->GetAt(j)->GetName());
      }
   }
   return names;
}

using ObjectValues = std::map<std::string, Lattix::Ref<Plexo::Any>>;
using View = std::map<std::string, ObjectValues>;

// The value at the path of the provider's object, null when it does not resolve.
inline Lattix::Ref<Plexo::Any> ValueAt(const TestProvider& provider, const std::string& path)
{
   std::string property = path.substr(0, path.find_first_of(".["));
   Lattix::Ref<Plexo::Any> whole = provider.GetValue(property);
   if (!whole || property == path) {
      return whole;
   }
   Lattix::Ref<Plexo::Any> value;
   Plexo::ManagedProperty* descriptor = provider.GetObject()->GetManagedType()->FindProperty(property);
   if (!Plexo::ResolvePathValue(whole.Get(), descriptor, path, value)) {
      return nullptr;
   }
   return value;
}

// The references a value holds: itself, or the elements of an array.
inline std::vector<Plexo::MoRef*> ReferencesIn(Plexo::Any* value)
{
   std::vector<Plexo::MoRef*> references;
   if (auto* reference = dynamic_cast<Plexo::MoRef*>(value)) {
      references.push_back(reference);
   } else if (auto* array = dynamic_cast<Plexo::DataArrayBase*>(value)) {
      for (int32_t i = 0; i < array->GetLength(); ++i) {
         if (auto* element = dynamic_cast<Plexo::MoRef*>(array->GetElement(i))) {
            references.push_back(element);
         }
      }
   }
   return references;
}

inline ObjectValues ReportedValues(const GraphTestSupport::NodeType& nodeType, const TestProvider& provider)
{
   ObjectValues values;
   for (const auto& [path, bits] : nodeType.GetPathTable()) {
      if ((bits & GraphTestSupport::NodeType::PATH_REPORTED) == 0) {
         continue;
      }
      Lattix::Ref<Plexo::Any> value = ValueAt(provider, path);
      if (value) {
         values[path] = value;
      }
   }
   return values;
}

// What a walk from scratch over the providers' current values reports: per
// reported object the values of its reported paths that resolve. Objects
// without a provider are not reached.
inline View WalkFromScratch(GraphTestSupport::Rules& rules, const TestLookup& lookup,
                            std::set<std::string>* reached = nullptr)
{
   using GraphTestSupport::EdgeType;
   View view;
   std::set<std::pair<std::string, const EdgeType*>> visited;
   std::vector<std::pair<Lattix::Ref<Plexo::MoRef>, const EdgeType*>> pending;
   for (const auto& [object, reportedRoot] : rules.GetRoots()) {
      TestProvider* provider = lookup.Find(object->GetId());
      if (provider == nullptr) {
         continue;
      }
      GraphTestSupport::NodeType* nodeType = rules.GetNodeType(object->GetManagedType());
      if (reached != nullptr) {
         reached->insert(object->GetId());
      }
      if (reportedRoot && nodeType->ReportsObjects()) {
         view[object->GetId()] = ReportedValues(*nodeType, *provider);
      }
      for (EdgeType* edgeType : nodeType->GetEdgeTypes()) {
         if (edgeType->IsRoot(object.Get())) {
            pending.emplace_back(object, edgeType);
         }
      }
   }
   while (!pending.empty()) {
      auto [object, edgeType] = pending.back();
      pending.pop_back();
      if (!visited.emplace(object->GetId(), edgeType).second) {
         continue;
      }
      TestProvider* provider = lookup.Find(object->GetId());
      if (provider == nullptr) {
         continue;
      }
      Lattix::Ref<Plexo::Any> value = ValueAt(*provider, edgeType->GetPath());
      for (Plexo::MoRef* target : ReferencesIn(value.Get())) {
         TestProvider* targetProvider = lookup.Find(target->GetId());
         GraphTestSupport::NodeType* nodeType = rules.GetNodeType(target->GetManagedType());
         if (targetProvider == nullptr || !nodeType->IsInGraph()) {
            continue;
         }
         if (reached != nullptr) {
            reached->insert(target->GetId());
         }
         if (!edgeType->IsSkip() && nodeType->ReportsObjects()) {
            view[target->GetId()] = ReportedValues(*nodeType, *targetProvider);
         }
         for (EdgeType* next : nodeType->GetEdgeTypes()) {
            if (next->MayFollow(edgeType)) {
               pending.emplace_back(target, next);
            }
         }
      }
   }
   return view;
}

// "" when the views hold the same objects with equal values, else what differs.
inline std::string Difference(const View& expected, const View& actual, bool extrasAllowed = false)
{
   std::string text;
   for (const auto& [id, values] : expected) {
      auto found = actual.find(id);
      if (found == actual.end()) {
         text += " missing " + id;
         continue;
      }
      for (const auto& [path, value] : values) {
         auto held = found->second.find(path);
         if (held == found->second.end()) {
            text += " " + id + " lacks " + path;
         } else if (!value->Equals(held->second.Get(), false)) {
            text += " " + id + " stale " + path;
         }
      }
      for (const auto& [path, value] : found->second) {
         if (values.count(path) == 0) {
            text += " " + id + " extra " + path;
         }
      }
   }
   if (!extrasAllowed) {
      for (const auto& entry : actual) {
         if (expected.count(entry.first) == 0) {
            text += " extra " + entry.first;
         }
      }
   }
   return text;
}

} // namespace CheckerTestSupport
