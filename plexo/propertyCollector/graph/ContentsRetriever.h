#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "plexo/propertyCollector/graph/Graph.h"
#include "plexo/propertyCollector/graph/Rules.h"
#include "plexo/schema/PlexoCoreSchema/pandl.query.h"
#include "plexo/typeSystem/DataArray.h"

namespace Plexo {

class AdapterServer;

namespace PropertyProviderGraph {

// The contents of every object a set of filter specs selects, walked with
// the graph and handed out in batches. One batch request at a time; property
// reads run as the call bound on the thread.
class ContentsRetriever : public Lattix::ObjectImpl, public Graph::NodeHelperFactory {
public:
   using ObjectContent = Core::PropertyCollector::ObjectContent;
   using ContentArray = DataArray<ObjectContent>;

   class NodeHelper : public Lattix::ObjectImpl, public Graph::NodeHelper {
   public:
      NodeHelper(MoRef* object, NodeType* nodeType, ContentsRetriever* retriever);

      // Fetches the object once and hands the values of its traversed paths
      // to the receiver.
      void SetReported(bool selected, Graph::UpdateReceiver* receiver) override;
      // Adds the object's content to the results when it is selected.
      void Report() override;
      void Removed() override {}

   protected:
      ~NodeHelper() override = default;

   private:
      Lattix::Ref<MoRef> object_;
      NodeType* nodeType_;
      ContentsRetriever* retriever_;
      int32_t selected_ = 0;
      Lattix::Ref<ObjectContent> content_;
   };

   // maxObjects below 1: no limit.
   ContentsRetriever(AdapterServer* server, Rules* rules, int32_t maxObjects);

   // The next batch into out; true when nothing is left afterwards.
   bool RetrieveNext(Lattix::Ref<ContentArray>& out);
   int32_t GetMaxObjects() const { return maxObjects_; }

   Graph::NodeHelper* CreateNodeHelper(MoRef* object, NodeType* nodeType, bool isRoot) override;
   void AddResult(ObjectContent* content);
   AdapterServer* GetAdapterServer() const { return server_.Get(); }

protected:
   ~ContentsRetriever() override;

private:
   Lattix::Ref<AdapterServer> server_;
   std::vector<Lattix::Ref<NodeHelper>> helpers_;
   Lattix::Ref<Rules> rules_;
   std::unique_ptr<Graph> graph_;
   int32_t maxObjects_;
   Lattix::Ref<ContentArray> batch_;
   std::deque<Lattix::Ref<ObjectContent>> pending_;
};

} // namespace PropertyProviderGraph
} // namespace Plexo
