#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "plexo/propertyCollector/ChangeListener.h"
#include "plexo/propertyCollector/graph/Graph.h"
#include "plexo/propertyCollector/graph/ProviderLookup.h"
#include "plexo/propertyCollector/graph/Rules.h"
#include "plexo/schema/PlexoCoreSchema/pandl.query.h"

namespace Plexo {
namespace PropertyProviderGraph {

// The incremental update engine of one filter: it owns the filter's graph
// and turns the changes of the objects reached into the enter, leave and
// modify updates that take a client from a base filter version to a new
// one. Every object keeps a short history of the provider versions it was
// synchronized to, tagged with filter versions, so that clients a few
// filter versions behind are answered by the same checker. The filter
// serializes every call.
class UpdateChecker : public Lattix::ObjectImpl, public Graph::NodeHelperFactory {
public:
   using FilterUpdate = Core::PropertyCollector::FilterUpdate;
   using ObjectUpdate = Core::PropertyCollector::ObjectUpdate;
   using MissingObject = Core::PropertyCollector::MissingObject;
   using ChangeArray = CheckedProvider::ChangeArray;
   using MissingPropertyArray = CheckedProvider::MissingPropertyArray;

   // What the checker knows of one object; it outlives the object's node by
   // up to the history size in filter versions.
   class NodeHelper : public Lattix::ObjectImpl, public Graph::NodeHelper {
   public:
      // The provider version synchronized to at a filter version: positive
      // while reported, negative while not, 0 while the object had no provider.
      struct VersionPair {
         int64_t filterVersion = 0;
         int64_t value = 0;
      };

      void SetReported(bool reported, Graph::UpdateReceiver* receiver) override;
      void Report() override;
      void Removed() override;
      void EdgesDropped() override;

      MoRef* GetObject() const { return object_.Get(); }
      NodeType* GetNodeType() const { return nodeType_; }
      bool IsRoot() const { return isRoot_; }
      bool IsReported() const { return reported_; }
      bool HasProvider() const { return !noProvider_; }
      bool IsRemoved() const { return removed_; }
      uint64_t GetPairCount() const { return pairCount_; }
      // The newest pair's filter version, 0 without pairs.
      int64_t GetLastVersion() const;
      // The newest pair; fatal without pairs.
      const VersionPair& GetNewestPair() const;
      uint64_t GetResetMark() const { return resetMark_; }
      // The pairs kept, newest first.
      std::vector<VersionPair> GetKeptPairs() const;

   private:
      friend class UpdateChecker;

      NodeHelper(UpdateChecker* checker, MoRef* object, NodeType* nodeType, bool isRoot);
      ~NodeHelper() override;

      // Looks the provider up and registers the listener with it.
      void Start();
      // Takes a node again after the helper's last one left the graph.
      void Revive(MoRef* object, NodeType* nodeType, bool isRoot);
      // The newest pair, among those kept, at or before the filter version.
      const VersionPair* FindPairAt(int64_t filterVersion) const;
      // The pair at the client's base as it was when the computation first asked.
      const VersionPair* FindPairAtBase();
      void Record(int64_t value);
      void WritePair(int64_t signedValue);
      void SyncSign();
      void Refresh(int64_t since, Graph::UpdateReceiver* receiver);
      // The object's provider, null when it has none (a lookup that throws
      // counts as none). Registers the listener with a provider not seen before.
      Lattix::Ref<CheckedProvider> FindProvider();
      void ForgetProvider();
      void DropPending();
      void FilterReported(ChangeArray* changes, MissingPropertyArray* missing) const;
      // Which entries, by path in property-path order, a client watching the
      // reported paths sees.
      std::vector<bool> SelectReported(const std::vector<const std::string*>& paths) const;

      UpdateChecker* checker_;
      Lattix::Ref<MoRef> object_;
      NodeType* nodeType_;
      bool isRoot_;
      bool reported_ = false;
      bool noProvider_ = false;
      bool removed_ = false;
      bool pendingLeave_ = false;
      // The node holds none of the object's traversed values (a new node of a
      // revived helper, or edges the graph dropped): the next refresh fetches
      // them whole.
      bool valuesLost_ = false;
      std::vector<VersionPair> history_;
      uint64_t pairCount_ = 0;
      uint64_t resetMark_ = 0;
      uint64_t baseCycle_ = 0;
      bool hasPairAtBase_ = false;
      VersionPair pairAtBase_;
      Lattix::Ref<ChangeArray> pendingChanges_;
      Lattix::Ref<MissingPropertyArray> pendingMissing_;
      // The provider the listener is registered with.
      Lattix::Ref<CheckedProvider> provider_;
      // The most-recently-changed list.
      NodeHelper* older_ = nullptr;
      NodeHelper* newer_ = nullptr;
      bool inList_ = false;
   };

   // Builds the graph over the rules with the checker as its helper factory;
   // the roots get their helpers at once. A history size below 2 is fatal.
   UpdateChecker(ProviderLookup* lookup, ChangeListener* listener, bool partialUpdates, uint32_t historySize,
                 int64_t currentVersion, Rules* rules);

   // Fills the update's object and missing sets with what takes a client
   // from the base to the new filter version; past the limit (negative: none)
   // object updates are kept as leftovers and delivered first next time, and
   // the caller subtracts what it received. True when the filter has changes
   // recorded at the new version.
   bool ComputeUpdate(int64_t baseVersion, int64_t newVersion, int32_t limit, FilterUpdate* update);
   // An object the filter was notified about since the last computation.
   void MarkChanged(MoRef* object, bool destroyed);
   // Finishes the graph's cycle without producing updates and drops the
   // leftovers.
   void Reset();
   // Object updates made past the limit and not yet delivered.
   bool HasLeftoverUpdates() const { return !leftovers_.empty(); }
   // The objects in the filter's view: helpers whose node is in the graph.
   size_t GetObjectCount() const { return objectsInView_; }

   Graph::NodeHelper* CreateNodeHelper(MoRef* object, NodeType* nodeType, bool isRoot) override;

   // The helper of the identifier, null when the map has none.
   NodeHelper* FindHelper(const std::string& id) const;
   size_t GetHelperCount() const { return helpers_.size(); }
   uint32_t GetHistorySize() const { return historySize_; }
   Graph& GetGraph() { return *graph_; }

protected:
   ~UpdateChecker() override;

private:
   // Moves the helper to the newest end of the list.
   void MoveToHead(NodeHelper* helper);
   void Unlink(NodeHelper* helper);
   // Takes the helper out of the list and the map; it may be freed.
   void Discard(NodeHelper* helper);
   void AddObjectUpdate(ObjectUpdate* update);
   void AddMissingObject(MissingObject* missing);
   void Begin();
   void ReportPendingLeaves();
   void CollectGarbage();
   bool IsResetting() const { return resetting_; }

   Lattix::Ref<ProviderLookup> lookup_;
   Lattix::Ref<ChangeListener> listener_;
   bool partialUpdates_;
   uint32_t historySize_;
   // The node types' path sets are registered with the providers: the rules
   // stay until every helper has removed its listener.
   Lattix::Ref<Rules> rules_;
   std::unordered_map<std::string, Lattix::Ref<NodeHelper>> helpers_;
   std::unique_ptr<Graph> graph_;
   int64_t baseVersion_ = 0;
   // Counts the computations begun.
   uint64_t cycle_ = 0;
   int64_t currentVersion_;
   NodeHelper* head_ = nullptr;
   NodeHelper* cursor_ = nullptr;
   bool resetting_ = false;
   Lattix::Ref<DataArray<ObjectUpdate>> objectSet_;
   Lattix::Ref<DataArray<MissingObject>> missingSet_;
   int32_t limit_ = -1;
   std::vector<Lattix::Ref<ObjectUpdate>> leftovers_;
   NodeHelper* oldestChanged_ = nullptr;
   size_t objectsInView_ = 0;
};

} // namespace PropertyProviderGraph
} // namespace Plexo
