/*
 * Works out what a filter has to tell a client that moves from one version to another: objects
 * that enter, change or leave, and roots that are missing. ComputeUpdate lets the graph process
 * its changes; the node helpers made for it fetch values from property providers, pass traversed
 * values back to the receiver and put their reports into the result arrays. Each helper remembers
 * its recent states as pairs of filter version and signed value. The checker links helpers with
 * the latest record at the head, so that finding changes and discarding old helpers touch just one
 * end of the list.
 */
#include "plexo/propertyCollector/graph/UpdateChecker.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "plexo/propertyCollector/PropertyCollectorConstants.h"
#include "plexo/schema/PlexoCoreSchema/pandl.fault.h"
#include "plexo/typeSystem/Primitive.h"

namespace Plexo {
namespace PropertyProviderGraph {

namespace {

using Change = Core::PropertyCollector::Change;
using MissingProperty = Core::PropertyCollector::MissingProperty;

void LogVerbose(const char* format, const std::string& object, const Lattix::Exception& error)
{
   Lattix::Service::Logger* logger = GetPropertyCollectorLogger();
   if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_VERBOSE)) {
      Lattix::Service::Logger::Log(logger, Lattix::Service::LOG_VERBOSE, format, object, error);
   }
}

// Keeps the entries whose flag is set, in their order.
template <class Entry>
void Compact(DataArray<Entry>* entries, const std::vector<bool>& keep)
{
   // The references keep the entries alive across Clear, which would otherwise free those the
   // array alone holds.
   std::vector<Lattix::Ref<Entry>> kept;
   for (int32_t i = 0; i < entries->GetLength(); ++i) {
      if (keep[static_cast<size_t>(i)]) {
         kept.emplace_back(entries->GetAt(i));
      }
   }
   entries->Clear();
   for (const Lattix::Ref<Entry>& entry : kept) {
      entries->Append(entry.Get());
   }
}

} // namespace

// --- The node helper ---

UpdateChecker::NodeHelper::NodeHelper(UpdateChecker* checker, MoRef* object, NodeType* nodeType, bool isRoot)
   : checker_(checker), object_(object), nodeType_(nodeType), isRoot_(isRoot), valuesLost_(true),
     history_(checker->historySize_)
{
}

UpdateChecker::NodeHelper::~NodeHelper()
{
   ForgetProvider();
}

void UpdateChecker::NodeHelper::Start()
{
   Lattix::Ref<CheckedProvider> provider = FindProvider();
   if (!provider) {
      noProvider_ = true;
      Record(0);
      return;
   }
   // With no path to listen to, no provider version will ever be recorded, so 1 stands for an
   // object that exists. Otherwise the first Refresh records the provider's version.
   if (nodeType_->GetListenedPaths().empty()) {
      Record(1);
   }
}

// Puts a removed helper back to work when its object returns to the view before the helper was
// discarded. The history stays, so a report can still tell what the client held at its base.
void UpdateChecker::NodeHelper::Revive(MoRef* object, NodeType* nodeType, bool isRoot)
{
   removed_ = false;
   object_ = object;
   isRoot_ = isRoot;
   // Makes the next Refresh fetch whole values, since a delta would leave out the traversed ones
   // that have not changed.
   valuesLost_ = true;
   if (nodeType == nodeType_) {
      return;
   }
   nodeType_ = nodeType;
   if (provider_) {
      // Replaces the path set the provider holds.
      provider_->AddChangeListener(checker_->listener_.Get(), &nodeType_->GetListenedPaths());
   }
}

// Looks the provider up afresh on each call. A failure in the lookup or in adding the listener is
// logged and comes back as null, which callers treat as an object without a provider.
Lattix::Ref<CheckedProvider> UpdateChecker::NodeHelper::FindProvider()
{
   Lattix::Ref<CheckedProvider> provider;
   try {
      checker_->lookup_->GetPropertyProvider(object_.Get(), provider);
      // A re-created object comes with a provider of its own: the listener
      // moves to it, or the new object's changes would reach nobody.
      if (provider && provider.Get() != provider_.Get()) {
         ForgetProvider();
         provider->AddChangeListener(checker_->listener_.Get(), &nodeType_->GetListenedPaths());
         provider_ = provider;
      }
   } catch (const Lattix::Exception& error) {
      LogVerbose("Did not register listener on %1. GetPropertyProvider(%1) threw %2", object_->ToString(), error);
      return nullptr;
   }
   return provider;
}

void UpdateChecker::NodeHelper::ForgetProvider()
{
   if (!provider_) {
      return;
   }
   // Taken out of the member before the call, so that a throwing RemoveChangeListener does not
   // leave the old provider in place.
   Lattix::Ref<CheckedProvider> provider = std::move(provider_);
   try {
      provider->RemoveChangeListener(checker_->listener_.Get());
   } catch (const Lattix::Exception& error) {
      LogVerbose("Did not remove listener from %1: %2", object_->ToString(), error);
   }
}

void UpdateChecker::NodeHelper::DropPending()
{
   pendingChanges_ = nullptr;
   pendingMissing_ = nullptr;
}

int64_t UpdateChecker::NodeHelper::GetLastVersion() const
{
   return pairCount_ == 0 ? 0 : GetNewestPair().filterVersion;
}

const UpdateChecker::NodeHelper::VersionPair& UpdateChecker::NodeHelper::GetNewestPair() const
{
   LATTIX_ASSERT(pairCount_ > 0);
   // pairCount_ counts the pairs written so far, not those kept, and the history is a ring. With 4
   // slots and pairCount_ 6 the newest pair is in slot 1, and slot 2 holds the oldest, which is
   // overwritten next.
   return history_[(pairCount_ - 1) % history_.size()];
}

// Newest first: with 4 slots and pairCount_ 6 the slots are read in the order 1, 0, 3, 2.
std::vector<UpdateChecker::NodeHelper::VersionPair> UpdateChecker::NodeHelper::GetKeptPairs() const
{
   std::vector<VersionPair> pairs;
   uint64_t kept = std::min<uint64_t>(pairCount_, history_.size());
   for (uint64_t back = 1; back <= kept; ++back) {
      pairs.push_back(history_[(pairCount_ - back) % history_.size()]);
   }
   return pairs;
}

// Finds the state that held at a filter version, which is the newest pair not later than it. With
// pairs at 3, 5 and 9, version 7 gives the pair at 5. Null means that the version lies before the
// oldest pair kept.
const UpdateChecker::NodeHelper::VersionPair* UpdateChecker::NodeHelper::FindPairAt(int64_t filterVersion) const
{
   uint64_t kept = std::min<uint64_t>(pairCount_, history_.size());
   for (uint64_t back = 1; back <= kept; ++back) {
      const VersionPair& pair = history_[(pairCount_ - back) % history_.size()];
      if (pair.filterVersion <= filterVersion) {
         return &pair;
      }
   }
   return nullptr;
}

const UpdateChecker::NodeHelper::VersionPair* UpdateChecker::NodeHelper::FindPairAtBase()
{
   // Taken once per computation: a pair written during it may push the one
   // at the base out of the history, and the report must agree with the
   // refresh on what the client held.
   if (baseCycle_ != checker_->cycle_) {
      // The cycle advances when ComputeUpdate starts without leftovers, so calls that go on with
      // leftovers still use the pair taken at the first of them.
      baseCycle_ = checker_->cycle_;
      const VersionPair* pair = FindPairAt(checker_->baseVersion_);
      hasPairAtBase_ = pair != nullptr;
      if (pair != nullptr) {
         // A copy, because the slot itself may be overwritten during the computation.
         pairAtBase_ = *pair;
      }
   }
   return hasPairAtBase_ ? &pairAtBase_ : nullptr;
}

// The sign carries whether the object is reported: version 12 is stored as 12 if it is and as -12
// if not. 0 has no sign and means that there is no object to report on.
void UpdateChecker::NodeHelper::Record(int64_t value)
{
   LATTIX_ASSERT(value >= 0);
   WritePair(reported_ ? value : -value);
}

void UpdateChecker::NodeHelper::WritePair(int64_t signedValue)
{
   // The first pair after a destroy belongs to the new object, also when its
   // provider's version happens to equal the old one's.
   const bool firstAfterDestroy = resetMark_ != 0 && pairCount_ == resetMark_;
   if (pairCount_ > 0 && !firstAfterDestroy) {
      VersionPair& newest = history_[(pairCount_ - 1) % history_.size()];
      // An unchanged value writes nothing and leaves the helper at its place in the list, so
      // GetLastVersion tells when the state last changed.
      if (newest.value == signedValue) {
         return;
      }
      // One computation leaves one pair: a second value at the same filter version replaces the
      // first instead of using up a slot.
      if (newest.filterVersion == checker_->currentVersion_) {
         newest.value = signedValue;
         checker_->MoveToHead(this);
         return;
      }
   }
   history_[pairCount_ % history_.size()] = {checker_->currentVersion_, signedValue};
   ++pairCount_;
   checker_->MoveToHead(this);
}

// Brings the newest pair in line with reported_ when the provider's version has not moved. A value
// of 0 is left as it is. At least one pair must exist.
void UpdateChecker::NodeHelper::SyncSign()
{
   int64_t value = GetNewestPair().value;
   if ((value < 0 && reported_) || (value > 0 && !reported_)) {
      WritePair(-value);
   }
}

void UpdateChecker::NodeHelper::SetReported(bool reported, Graph::UpdateReceiver* receiver)
{
   const VersionPair* atBase = FindPairAtBase();
   // The provider version that the client holds, with the sign taken off; 0 makes Refresh ask for
   // everything.
   int64_t since = atBase != nullptr ? std::llabs(atBase->value) : 0;
   const bool reportedAtBase = atBase != nullptr && atBase->value > 0;
   if (resetMark_ != 0 && since > 0) {
      // After as many new pairs as there are slots, the last pair of the destroyed object is
      // overwritten and the mark has no more to say. With 4 slots and a mark of 3 this is so from
      // pairCount_ 7 on.
      if (pairCount_ - resetMark_ >= history_.size()) {
         resetMark_ = 0;
      } else if (history_[(resetMark_ - 1) % history_.size()].filterVersion >= atBase->filterVersion) {
         // The client's base is from before the object was destroyed: its
         // history starts again, marked once. A pair written since the mark
         // belongs to the new object and stays.
         if (pairCount_ == resetMark_) {
            Record(0);
         }
         since = 0;
      }
   }
   bool changed = reported != reported_;
   if (changed) {
      reported_ = reported;
      // An object that becomes reported is sent whole, so a delta fetched earlier is of no use.
      if (reported && since > 0) {
         since = 0;
         DropPending();
      }
   }
   // Reported since a computation after the client's base: the client never
   // had the object, so it gets it whole, not as a delta from a version at
   // which it was not reported.
   if (reported_ && !reportedAtBase) {
      since = 0;
   }
   // Values fetched but not yet reported are kept and not fetched again; just the sign has to
   // follow reported_.
   if (pendingChanges_ || pendingMissing_) {
      SyncSign();
      return;
   }
   Refresh(since, receiver);
   // Refresh records nothing when the version stands still, yet a change of reported_ has to show
   // in the history, or no leave or enter would follow.
   if (changed && !pendingChanges_ && !pendingMissing_) {
      SyncSign();
   }
}

void UpdateChecker::NodeHelper::Refresh(int64_t since, Graph::UpdateReceiver* receiver)
{
   // Remembered before since is cleared: a whole fetch was made although the client's version was
   // known.
   const bool forced = valuesLost_ && since != 0;
   if (valuesLost_) {
      since = 0;
   }
   // A node type without reported properties can take partial changes whatever the setting, as
   // Report clears its change sets anyway.
   const bool partial = checker_->partialUpdates_ || !nodeType_->HasFlag(NodeType::HAS_REPORTED_PROPERTIES);
   const PropertyPathSet& paths = nodeType_->GetListenedPaths();
   Lattix::Ref<CheckedProvider> provider = FindProvider();
   // Starting at since lets the comparison below treat a node with no listened paths like one
   // whose provider has nothing new.
   int64_t version = since;
   if (provider && !paths.empty()) {
      try {
         version = provider->_GetChanges(since, paths, nodeType_->HasFlag(NodeType::HAS_NESTED_PATHS), partial,
                                         pendingChanges_, pendingMissing_);
      } catch (const Lattix::Exception& error) {
         LogVerbose("Could not get the changes of %1: %2", object_->ToString(), error);
         // A provider that fails is handled like a missing one, and whatever it had filled in so
         // far is dropped.
         provider = nullptr;
         DropPending();
      }
   }
   if (!provider) {
      noProvider_ = true;
      Record(0);
      receiver->ObjectDestroyed();
      return;
   }
   noProvider_ = false;
   if (paths.empty()) {
      valuesLost_ = false;
   }
   if (version == since) {
      return;
   }
   valuesLost_ = false;
   // The provider may leave either array unset, while the loops below need both.
   if (!pendingChanges_) {
      pendingChanges_ = ChangeArray::Create();
   }
   if (!pendingMissing_) {
      pendingMissing_ = MissingPropertyArray::Create();
   }
   Record(version);
   if (nodeType_->HasFlag(NodeType::HAS_TRAVERSED_PROPERTIES)) {
      for (int32_t i = pendingChanges_->GetLength() - 1; i >= 0; --i) {
         Change* change = pendingChanges_->GetAt(i);
         if (nodeType_->IsTraversedPath(change->GetName(), partial)) {
            receiver->PropertyChanged(change->GetName(), change->GetVal());
         }
      }
      for (int32_t i = pendingMissing_->GetLength() - 1; i >= 0; --i) {
         MissingProperty* missing = pendingMissing_->GetAt(i);
         if (nodeType_->IsTraversedPath(missing->GetPath(), partial)) {
            // A missing property is passed on as a null value, so the receiver hears that the old
            // value is gone.
            receiver->PropertyChanged(missing->GetPath(), nullptr);
         }
      }
   }
   // A whole fetch made only to give the node its values back: when nothing
   // new was recorded no report takes it, and it must not stand in the way
   // of the next refresh.
   if (forced && GetLastVersion() <= checker_->baseVersion_) {
      DropPending();
   }
}

// Compares the state at the client's base with the present one. If the pair at the base is 12 and
// the object is no longer reported, the client gets a leave; with no pair or a negative one it
// gets nothing, as it did not have the object. A reported object becomes a modify in the first
// case and an enter in the second.
void UpdateChecker::NodeHelper::Report()
{
   pendingLeave_ = false;
   const int64_t base = checker_->baseVersion_;
   if (GetLastVersion() <= base) {
      return;
   }
   // Taken before the test for a reset, so that a reset uses up pending values without reporting
   // them.
   Lattix::Ref<ChangeArray> changes = std::move(pendingChanges_);
   Lattix::Ref<MissingPropertyArray> missing = std::move(pendingMissing_);
   if (checker_->IsResetting()) {
      return;
   }
   const VersionPair* atBase = FindPairAtBase();
   const bool presentAtBase = atBase != nullptr && atBase->value > 0;
   const bool knownAbsent = atBase != nullptr && atBase->value == 0;
   if (!reported_ || noProvider_) {
      if (isRoot_ && noProvider_) {
         // A pair of 0 at the base means that the root was already missing for this client, so it
         // is not told again.
         if (!knownAbsent) {
            Lattix::Ref<Fault::ManagedObjectNotFound> fault(Fault::ManagedObjectNotFound::Create());
            fault->SetObj(object_.Get());
            Lattix::Ref<MissingObject> missingObject(MissingObject::Create());
            missingObject->SetObj(object_.Get());
            missingObject->SetFault(fault.Get());
            checker_->AddMissingObject(missingObject.Get());
         }
         return;
      }
      if (presentAtBase) {
         Lattix::Ref<ObjectUpdate> update(ObjectUpdate::Create());
         update->SetKind(ObjectUpdate::Kind::leave);
         update->SetObj(object_.Get());
         checker_->AddObjectUpdate(update.Get());
      }
      return;
   }
   if (!changes) {
      changes = ChangeArray::Create();
   }
   if (!missing) {
      missing = MissingPropertyArray::Create();
   }
   if (!nodeType_->HasFlag(NodeType::HAS_REPORTED_PROPERTIES)) {
      changes->Clear();
      missing->Clear();
   } else if (nodeType_->HasFlag(NodeType::HAS_TRAVERSED_ONLY_PATHS)) {
      // The fetch covered traversed paths as well, and those that no property spec asked for must
      // not reach the client.
      FilterReported(changes.Get(), missing.Get());
   }
   // An empty modify says nothing and is left out, whereas an enter is sent even without
   // properties because it announces the object.
   if (presentAtBase && changes->GetLength() == 0 && missing->GetLength() == 0) {
      return;
   }
   Lattix::Ref<ObjectUpdate> update(ObjectUpdate::Create());
   update->SetKind(presentAtBase ? ObjectUpdate::Kind::modify : ObjectUpdate::Kind::enter);
   update->SetObj(object_.Get());
   update->SetChangeSet(changes.Get());
   update->SetMissingSet(missing.Get());
   checker_->AddObjectUpdate(update.Get());
}

void UpdateChecker::NodeHelper::FilterReported(ChangeArray* changes, MissingPropertyArray* missing) const
{
   // Changes by name and missing properties by path, each run in
   // property-path order on its own.
   std::vector<const std::string*> changePaths;
   for (int32_t i = 0; i < changes->GetLength(); ++i) {
      changePaths.push_back(&changes->GetAt(i)->GetName());
   }
   std::vector<const std::string*> missingPaths;
   for (int32_t i = 0; i < missing->GetLength(); ++i) {
      missingPaths.push_back(&missing->GetAt(i)->GetPath());
   }
   // The pointers reach into the entries, so both selections are complete before Compact takes
   // entries out.
   std::vector<bool> keepChanges = SelectReported(changePaths);
   std::vector<bool> keepMissing = SelectReported(missingPaths);
   Compact(changes, keepChanges);
   Compact(missing, keepMissing);
}

std::vector<bool> UpdateChecker::NodeHelper::SelectReported(const std::vector<const std::string*>& paths) const
{
   const bool partial = checker_->partialUpdates_;
   std::vector<bool> keep(paths.size(), true);
   // Without partial updates or nested paths an entry can be judged by its own path.
   if (!partial || !nodeType_->HasFlag(NodeType::HAS_NESTED_PATHS)) {
      for (size_t i = 0; i < paths.size(); ++i) {
         keep[i] = !nodeType_->IsTraversedOnlyPath(*paths[i], partial);
      }
      return keep;
   }
   // Walks the entries beside the listened paths; each level is a listened
   // path enclosing the entry and the last entry kept under it.
   struct Level {
      const std::string* listened;
      const std::string* lastKept;
   };
   const PropertyPathSet& listened = nodeType_->GetListenedPaths();
   auto next = listened.begin();
   std::vector<Level> levels;
   for (size_t i = 0; i < paths.size(); ++i) {
      const std::string& path = *paths[i];
      // Entries come in property-path order, so a listened path that does not enclose this entry
      // will not enclose a later one.
      while (!levels.empty() && !PropertyPath::HasPrefix(path, *levels.back().listened)) {
         levels.pop_back();
      }
      bool stays = false;
      // The position in the listened paths moves forward across entries, so both lists are walked
      // once. Paths ordered before the entry that do not enclose it are skipped.
      for (; next != listened.end(); ++next) {
         if (PropertyPath::HasPrefix(path, *next)) {
            if (!nodeType_->IsTraversedOnlyPath(*next, false)) {
               levels.push_back({&*next, &path});
               // The first entry found under a reported path is kept. With a reported and a.b just
               // traversed, a change of a.b alone stays, because it is a change inside a.
               stays = true;
            }
            continue;
         }
         if (PropertyPath::Compare(*next, path) >= 0) {
            break;
         }
      }
      if (stays) {
         continue;
      }
      // Dropped if no reported path encloses the entry, or if the last kept entry already contains
      // it: after a has been kept, a.b adds nothing.
      if (levels.empty() || PropertyPath::HasPrefix(path, *levels.back().lastKept)) {
         keep[i] = false;
         continue;
      }
      levels.back().lastKept = &path;
   }
   return keep;
}

void UpdateChecker::NodeHelper::Removed()
{
   LATTIX_ASSERT(!removed_);
   removed_ = true;
   --checker_->objectsInView_;
   // A leave still owed to this client: the value recorded below moves the
   // helper past the end of the walk that would have reported it.
   if (pendingLeave_) {
      Report();
   }
   // Clients may still ask from a base at which the object was present, so a recent helper stays
   // with a pair of 0. With 4 slots and a last record at 10 it stays at version 13 and is
   // discarded at 14.
   if (checker_->currentVersion_ - GetLastVersion() < static_cast<int64_t>(history_.size())) {
      Record(0);
      return;
   }
   // May free the helper: nothing of it is touched afterwards.
   checker_->Discard(this);
}

void UpdateChecker::NodeHelper::EdgesDropped()
{
   // The next Refresh then asks from 0, and the receiver gets the traversed values from which
   // edges can be built again.
   valuesLost_ = true;
}

// --- The checker ---

UpdateChecker::UpdateChecker(ProviderLookup* lookup, ChangeListener* listener, bool partialUpdates,
                             uint32_t historySize, int64_t currentVersion, Rules* rules)
   : lookup_(lookup), listener_(listener), partialUpdates_(partialUpdates), historySize_(historySize),
     rules_(rules), currentVersion_(currentVersion)
{
   LATTIX_ASSERT(historySize_ >= 2);
   helpers_.max_load_factor(1.0f);
   graph_.reset(new Graph(rules, this));
}

UpdateChecker::~UpdateChecker()
{
   // The list is taken apart first; with inList_ false, Unlink leaves a helper alone.
   for (NodeHelper* helper = head_; helper != nullptr;) {
      NodeHelper* older = helper->older_;
      helper->older_ = nullptr;
      helper->newer_ = nullptr;
      helper->inList_ = false;
      helper = older;
   }
   head_ = nullptr;
   cursor_ = nullptr;
   oldestChanged_ = nullptr;
   graph_->Close();
   graph_.reset();
   leftovers_.clear();
   // Each helper takes the listener off its provider.
   helpers_.clear();
   // Cleared after the helpers, whose destructors still hand this listener to
   // RemoveChangeListener.
   listener_ = nullptr;
   lookup_ = nullptr;
   rules_ = nullptr;
}

Graph::NodeHelper* UpdateChecker::CreateNodeHelper(MoRef* object, NodeType* nodeType, bool isRoot)
{
   auto found = helpers_.find(object->GetId());
   // A removed helper stays in the map while its history may be needed, so an object that returns
   // finds its old states again.
   if (found != helpers_.end()) {
      NodeHelper* helper = found->second.Get();
      LATTIX_ASSERT(helper->removed_);
      helper->Revive(object, nodeType, isRoot);
      ++objectsInView_;
      return helper;
   }
   Lattix::Ref<NodeHelper> helper(new NodeHelper(this, object, nodeType, isRoot));
   helpers_.emplace(object->GetId(), helper);
   ++objectsInView_;
   helper->Start();
   return helper.Get();
}

UpdateChecker::NodeHelper* UpdateChecker::FindHelper(const std::string& id) const
{
   auto found = helpers_.find(id);
   return found != helpers_.end() ? found->second.Get() : nullptr;
}

void UpdateChecker::MarkChanged(MoRef* object, bool destroyed)
{
   graph_->MarkChanged(object);
   if (!destroyed || object == nullptr) {
      return;
   }
   NodeHelper* helper = FindHelper(object->GetId());
   if (helper != nullptr) {
      // Pairs written so far belong to the destroyed object and later ones to its successor. With
      // no pairs the mark is 0, which means no mark.
      helper->resetMark_ = helper->pairCount_;
   }
}

void UpdateChecker::MoveToHead(NodeHelper* helper)
{
   if (head_ != helper) {
      Unlink(helper);
      helper->older_ = head_;
      helper->newer_ = nullptr;
      if (head_ != nullptr) {
         head_->newer_ = helper;
      }
      head_ = helper;
      helper->inList_ = true;
   }
   // An empty cursor means that CollectGarbage has gone through the whole list, so it goes on from
   // this helper.
   if (cursor_ == nullptr) {
      cursor_ = helper;
   }
}

void UpdateChecker::Unlink(NodeHelper* helper)
{
   if (!helper->inList_) {
      return;
   }
   // Positions in the list stay with the helpers that keep their place.
   if (cursor_ == helper) {
      cursor_ = helper->newer_;
   }
   if (oldestChanged_ == helper) {
      oldestChanged_ = helper->newer_;
   }
   if (helper->newer_ != nullptr) {
      helper->newer_->older_ = helper->older_;
   } else {
      head_ = helper->older_;
   }
   if (helper->older_ != nullptr) {
      helper->older_->newer_ = helper->newer_;
   }
   helper->older_ = nullptr;
   helper->newer_ = nullptr;
   helper->inList_ = false;
}

void UpdateChecker::Discard(NodeHelper* helper)
{
   // Holds the helper through the erase, which may drop the last other reference while its
   // object's id is still in use as the key.
   Lattix::Ref<NodeHelper> last(helper);
   Unlink(helper);
   helpers_.erase(helper->object_->GetId());
}

void UpdateChecker::AddObjectUpdate(ObjectUpdate* update)
{
   LATTIX_ASSERT(objectSet_);
   // A negative limit means no limit. Updates beyond it wait in leftovers_ for the next call;
   // missing objects are not counted.
   if (limit_ < 0 || objectSet_->GetLength() < limit_) {
      objectSet_->Append(update);
      return;
   }
   leftovers_.emplace_back(update);
}

void UpdateChecker::AddMissingObject(MissingObject* missing)
{
   LATTIX_ASSERT(missingSet_);
   missingSet_->Append(missing);
}

// Collects the helpers recorded after the client's base and walks them from oldest to newest.
// Those no longer reported or without a provider need no fetch and are flagged for a leave; the
// others are marked in the graph so that their changes since the base are fetched.
void UpdateChecker::Begin()
{
   NodeHelper* oldest = nullptr;
   for (NodeHelper* helper = head_; helper != nullptr && helper->GetLastVersion() > baseVersion_;
        helper = helper->older_) {
      oldest = helper;
   }
   oldestChanged_ = oldest;
   for (NodeHelper* helper = oldest; helper != nullptr; helper = helper->newer_) {
      if (!helper->reported_ || helper->noProvider_) {
         helper->pendingLeave_ = true;
      } else {
         graph_->MarkChanged(helper->object_.Get());
      }
   }
}

void UpdateChecker::ReportPendingLeaves()
{
   // Helpers recorded in this computation have moved to the head, so the first of them ends the
   // walk.
   for (NodeHelper* helper = oldestChanged_; helper != nullptr && helper->GetLastVersion() != currentVersion_;
        helper = helper->newer_) {
      if (helper->pendingLeave_) {
         helper->Report();
      }
   }
}

// Moves the cursor from the old end towards the head until it meets a helper recorded within the
// last historySize_ versions. Helpers still in view are passed over and removed ones discarded.
void UpdateChecker::CollectGarbage()
{
   while (cursor_ != nullptr && currentVersion_ - cursor_->GetLastVersion() >= static_cast<int64_t>(historySize_)) {
      NodeHelper* helper = cursor_;
      if (helper->removed_) {
         // Unlink moves the cursor on to the newer neighbour, so it is not advanced here.
         Discard(helper);
      } else {
         cursor_ = helper->newer_;
      }
   }
}

// Starts a new computation when nothing is left over and otherwise first hands out what is. With a
// limit of 2 and 5 leftovers, 2 go out, 3 stay and the graph is not touched. The result tells
// whether a helper recorded something at the new version.
bool UpdateChecker::ComputeUpdate(int64_t baseVersion, int64_t newVersion, int32_t limit, FilterUpdate* update)
{
   LATTIX_ASSERT(update != nullptr);
   DataArray<ObjectUpdate>* objects = update->GetObjectSet();
   DataArray<MissingObject>* missing = update->GetMissingSet();
   LATTIX_ASSERT(objects != nullptr && missing != nullptr);
   baseVersion_ = baseVersion;
   currentVersion_ = newVersion;
   limit_ = limit;
   objectSet_ = objects;
   missingSet_ = missing;
   // The result arrays are the caller's: they go with the call, also when a helper throws.
   struct ResultRelease {
      UpdateChecker* checker;
      ~ResultRelease()
      {
         checker->objectSet_ = nullptr;
         checker->missingSet_ = nullptr;
      }
   } release{this};
   if (leftovers_.empty()) {
      ++cycle_;
      Begin();
   } else {
      size_t count = leftovers_.size();
      if (limit >= 0 && static_cast<size_t>(limit) < count) {
         count = static_cast<size_t>(limit);
      }
      for (size_t i = 0; i < count; ++i) {
         objects->Append(leftovers_[i].Get());
      }
      leftovers_.erase(leftovers_.begin(), leftovers_.begin() + static_cast<std::ptrdiff_t>(count));
   }
   // Stops as soon as an update exceeds the limit; the remaining work stays in the graph for the
   // next call.
   while (leftovers_.empty() && graph_->ProcessNext()) {
   }
   const bool changedAtNew = head_ != nullptr && head_->GetLastVersion() == newVersion;
   // Both steps need the graph to be done: a helper processed later could still settle its own
   // leave or record a new state.
   if (leftovers_.empty()) {
      ReportPendingLeaves();
      CollectGarbage();
   }
   return changedAtNew;
}

// Runs the graph to its end and throws the reports away. While resetting, Report returns before it
// reaches the result arrays, which are null outside ComputeUpdate.
void UpdateChecker::Reset()
{
   resetting_ = true;
   struct ResettingClear {
      // The destructor clears the flag also when ProcessNext throws, or later computations would
      // go on dropping their reports.
      bool& resetting;
      ~ResettingClear() { resetting = false; }
   } clear{resetting_};
   while (graph_->ProcessNext()) {
   }
   leftovers_.clear();
   oldestChanged_ = nullptr;
}

} // namespace PropertyProviderGraph
} // namespace Plexo
