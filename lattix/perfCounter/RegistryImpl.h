/*
 * Indexes counter groups twice, by integer id and by counter name in a sorted tree, and hands out
 * registration handles and queries over them. A lone counter can be wrapped as a group of one, so
 * a single publisher interface serves both kinds of registration. Ownership runs one way: handles
 * hold counted references to the registry, groups hold their counters and publisher, while tree
 * nodes and the query list carry plain pointers that must be taken out before their targets die.
 */
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "lattix/main/Logger.h"
#include "lattix/main/RWLockableObjectImpl.h"
#include "lattix/main/Ref.h"
#include "lattix/perfCounter/Registry.h"

namespace Lattix {
namespace PerfCounter {

class QueryImpl;

// One registered group.
class RegistryPublisher : public ObjectImpl {
public:
   RegistryPublisher(int32_t id, const std::vector<Ref<Metadata>>& counters, GroupPublisher* publisher)
      : id(id), counters(counters), publisher(publisher) {}

   const int32_t id;
   // These references own the metadata that the group's tree nodes point to without owning it.
   const std::vector<Ref<Metadata>> counters;
   const Ref<GroupPublisher> publisher;

private:
   ~RegistryPublisher() override = default;
};

// One registered counter; its group keeps both pointers valid while the node is in the tree.
class CounterNode : public ObjectImpl {
public:
   CounterNode(Metadata* metadata, RegistryPublisher* group) : metadata(metadata), group(group) {}

   Metadata* const metadata;
   RegistryPublisher* const group;

private:
   ~CounterNode() override = default;
};

// Sorted by name, so names with a common prefix are neighbours: "a.b" and "a.c" stand together,
// ahead of "b.a".
typedef std::map<std::string, Ref<CounterNode>> CounterTree;

// The publisher of a group of one counter.
class SingleGroupPublisher : public GroupPublisher, public ObjectImpl {
public:
   SingleGroupPublisher(Metadata& counter, CounterValueSource* source) : counter_(&counter), source_(source) {}

   // Throws InvalidArgumentException (the own counter's name) for any other counter.
   void GetValues(const std::vector<Ref<Metadata>>& counters, std::vector<Optional<int64_t>>& values) override;

private:
   ~SingleGroupPublisher() override = default;

   Ref<Metadata> counter_;
   Ref<CounterValueSource> source_;
};

class RegistryImpl : public Registry, public System::RWLockableObjectImpl {
public:
   static constexpr int32_t kLockRank = 2000000001;

   class RegistryItemImpl : public RegistryItem, public ObjectImpl {
   public:
      RegistryItemImpl(int32_t id, RegistryImpl* registry) : unregistered_(false), id_(id), registry_(registry) {}

      void Unregister() override;

   private:
      ~RegistryItemImpl() override;

      bool unregistered_;
      int32_t id_;
      // Counted, so the registry outlives each handle still held and id_ can still be passed to
      // it.
      Ref<RegistryImpl> registry_;
   };

   RegistryImpl();

   void RegisterCounter(Metadata& counter, CounterValueSource* source, Ref<RegistryItem>& handle) override;
   void RegisterGroup(const std::vector<Ref<Metadata>>& counters, GroupPublisher* publisher,
                      Ref<RegistryItem>& handle) override;
   uint32_t EnumeratePath(const std::string& path, std::vector<std::string>& names) override;
   void CreateNamesQuery(const std::vector<std::string>& names, Ref<Query>& query) override;
   void CreateRegexQuery(const std::string& regex, bool caseSensitive, Ref<Query>& query) override;
   std::string ToString() const override;

   // Throws NotFoundException "UnregisterGroup: id = N" for an id not registered.
   void UnregisterGroup(int32_t id);
   // Called by a query's destructor with the write lock held.
   void RemoveQuery(QueryImpl* query);

private:
   ~RegistryImpl() override;

   void ValidateNewCounters(const std::vector<Ref<Metadata>>& counters);
   void AddCountersToTree(RegistryPublisher* group);
   void RemoveCounters(const std::vector<Ref<Metadata>>& counters);
   void InvalidateQueries();
   void AttachQuery(QueryImpl* created, Ref<Query>& query);

   Ref<Service::Logger> logger_;
   int32_t nextId_;
   // Owns the groups. A group's nodes have to leave counterTree_ before its entry here goes,
   // because they point into the group.
   std::map<int32_t, Ref<RegistryPublisher>> publishers_;
   CounterTree counterTree_;
   // Not owning: a counted reference here would keep a query alive, and its destructor, which
   // calls RemoveQuery, would never run.
   std::vector<QueryImpl*> queries_;
};

} // namespace PerfCounter
} // namespace Lattix
