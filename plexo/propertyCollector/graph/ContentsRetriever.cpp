/*
 * Walks the object graph that a rule set describes and hands out the selected objects' contents in
 * batches. RetrieveNext drives the graph step by step; the graph asks for one helper per node, and
 * the helper fetches the object, feeds the references it holds back to the node and, when told to
 * report, passes the content to AddResult. Contents over the batch limit wait in a queue for the
 * next call. The graph, the helpers and the queue live across calls, so each call resumes where
 * the last one stopped.
 */
#include "plexo/propertyCollector/graph/ContentsRetriever.h"

#include <algorithm>

#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "plexo/propertyCollector/PropertyCollectorConstants.h"
#include "plexo/propertyCollector/PropertyProvider.h"
#include "plexo/rpc/AdapterServer.h"
#include "plexo/schema/PlexoCoreSchema/pandl.h"

namespace Plexo {
namespace PropertyProviderGraph {

namespace {

using Lattix::Service::Logger;
using MissingProperty = Core::PropertyCollector::MissingProperty;

// What the graph takes at a traversed path: a reference, an array, or nothing.
bool IsEdgeValue(Any* value)
{
   return value == nullptr || dynamic_cast<MoRef*>(value) != nullptr || dynamic_cast<DataArrayBase*>(value) != nullptr;
}

void LogTrivia(const char* format, const std::string& object, const Lattix::Exception& error)
{
   Logger* logger = GetPropertyCollectorLogger();
   if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_TRIVIA)) {
      Logger::Log(logger, Lattix::Service::LOG_TRIVIA, format, object, error);
   }
}

} // namespace

// Every limit below 1 is stored as -1, so a limit is in force exactly when maxObjects_ is at least
// 1.
ContentsRetriever::ContentsRetriever(AdapterServer* server, Rules* rules, int32_t maxObjects)
   : server_(server), rules_(rules), maxObjects_(maxObjects < 1 ? -1 : maxObjects)
{
}

ContentsRetriever::~ContentsRetriever()
{
   // The graph names the helpers: it goes first.
   graph_.reset();
   rules_ = nullptr;
   helpers_.clear();
   server_ = nullptr;
}

bool ContentsRetriever::RetrieveNext(Lattix::Ref<ContentArray>& out)
{
   LATTIX_ASSERT(!batch_);
   if (!graph_) {
      graph_.reset(new Graph(rules_.Get(), this));
   }
   out = nullptr;
   batch_ = ContentArray::Create();
   // The batch is handed over also when a step throws.
   struct HandOver {
      ContentsRetriever* retriever;
      Lattix::Ref<ContentArray>& out;
      ~HandOver()
      {
         out = std::move(retriever->batch_);
         // RetrieveNext and AddResult take a null batch_ to mean that no call is running.
         retriever->batch_ = nullptr;
      }
   } handOver{this, out};
   if (!pending_.empty()) {
      LATTIX_ASSERT(maxObjects_ >= 1);
      size_t count = std::min(static_cast<size_t>(maxObjects_), pending_.size());
      for (size_t i = 0; i < count; ++i) {
         batch_->Append(pending_.front().Get());
         pending_.pop_front();
      }
   }
   // A full batch does not stop the walk; the first content over the limit does. With a limit of 2
   // and three objects reported one per step, the third lands in pending_, the call returns false,
   // and the next call starts its batch with it. Without a limit nothing is queued and one call
   // walks the whole graph.
   while (pending_.empty()) {
      if (!graph_->ProcessNext()) {
         break;
      }
   }
   return pending_.empty();
}

Graph::NodeHelper* ContentsRetriever::CreateNodeHelper(MoRef* object, NodeType* nodeType, bool)
{
   Lattix::Ref<NodeHelper> helper(new NodeHelper(object, nodeType, this));
   // The graph gets a bare pointer; helpers_ keeps the object alive until the destructor.
   helpers_.push_back(helper);
   return helper.Get();
}

void ContentsRetriever::AddResult(ObjectContent* content)
{
   if (maxObjects_ >= 1 && (!batch_ || batch_->GetLength() >= maxObjects_)) {
      pending_.emplace_back(content);
      return;
   }
   LATTIX_ASSERT(batch_);
   batch_->Append(content);
}

ContentsRetriever::NodeHelper::NodeHelper(MoRef* object, NodeType* nodeType, ContentsRetriever* retriever)
   : object_(object), nodeType_(nodeType), retriever_(retriever)
{
}

void ContentsRetriever::NodeHelper::SetReported(bool selected, Graph::UpdateReceiver* receiver)
{
   selected_ = selected ? 1 : 0;
   // Fetched already: only the selection changes. After a failed fetch content_ is still null, so
   // a later call tries again.
   if (content_) {
      return;
   }
   try {
      Lattix::Ref<PropertyProvider> provider;
      try {
         retriever_->GetAdapterServer()->ResolvePropertyProvider(object_.Get(), provider);
      } catch (const Lattix::NotFoundException&) {
         provider = nullptr;
      }
      if (!provider) {
         receiver->ObjectDestroyed();
         return;
      }
      Lattix::Ref<ObjectContent> content;
      provider->_RetrieveContents(nodeType_->GetListenedPaths(), false, false, nullptr, false, content);
      content_ = content;
      if (!content_ || !nodeType_->HasFlag(NodeType::HAS_TRAVERSED_PROPERTIES) || !content_->IsSetPropSet()) {
         return;
      }
      DataArray<DynamicProperty>* properties = content_->GetPropSet();
      for (int32_t i = properties->GetLength() - 1; i >= 0; --i) {
         DynamicProperty* property = properties->GetAt(i);
         // The graph asserts that a value is null, a reference or an array, so values of another
         // type are left out here.
         if (nodeType_->IsTraversedPath(property->GetName(), false) && IsEdgeValue(property->GetVal())) {
            receiver->PropertyChanged(property->GetName(), property->GetVal());
         }
      }
   } catch (const Lattix::Exception& error) {
      // The object contributes nothing.
      LogTrivia("Retrieving %1 failed: %2", object_->ToString(), error);
   }
}

void ContentsRetriever::NodeHelper::Report()
{
   // Moved out, so that a second Report without a new fetch adds nothing.
   Lattix::Ref<ObjectContent> content = std::move(content_);
   content_ = nullptr;
   if (selected_ == 0 || !content) {
      return;
   }
   // With no path fetched for traversal alone, the content can go out as it is; otherwise a
   // filtered copy is built.
   if (!nodeType_->HasFlag(NodeType::HAS_TRAVERSED_ONLY_PATHS)) {
      retriever_->AddResult(content.Get());
      return;
   }
   Lattix::Ref<ObjectContent> reported(ObjectContent::Create());
   reported->SetObj(content->GetObj());
   // If nothing but traversed paths was asked for, the result names the object and carries no
   // properties.
   if (nodeType_->HasFlag(NodeType::HAS_REPORTED_PROPERTIES)) {
      Lattix::Ref<DataArray<DynamicProperty>> properties(DataArray<DynamicProperty>::Create());
      Lattix::Ref<DataArray<MissingProperty>> missing(DataArray<MissingProperty>::Create());
      if (content->IsSetPropSet()) {
         DataArray<DynamicProperty>* fetched = content->GetPropSet();
         for (int32_t i = 0; i < fetched->GetLength(); ++i) {
            if (!nodeType_->IsTraversedOnlyPath(fetched->GetAt(i)->GetName(), false)) {
               properties->Append(fetched->GetAt(i));
            }
         }
      }
      if (content->IsSetMissingSet()) {
         DataArray<MissingProperty>* fetched = content->GetMissingSet();
         for (int32_t i = 0; i < fetched->GetLength(); ++i) {
            if (!nodeType_->IsTraversedOnlyPath(fetched->GetAt(i)->GetPath(), false)) {
               missing->Append(fetched->GetAt(i));
            }
         }
      }
      if (properties->GetLength() > 0) {
         reported->SetPropSet(properties.Get());
      }
      if (missing->GetLength() > 0) {
         reported->SetMissingSet(missing.Get());
      }
   }
   retriever_->AddResult(reported.Get());
}

} // namespace PropertyProviderGraph
} // namespace Plexo
