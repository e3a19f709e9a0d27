#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/regex.hpp>

#include "lattix/main/Ref.h"
#include "lattix/perfCounter/Query.h"
#include "lattix/perfCounter/RegistryImpl.h"

namespace Lattix {
namespace PerfCounter {

// The common query: selection and grouping are computed once per registry
// change and reused by later executions.
class QueryImpl : public Query, public ObjectImpl {
public:
   enum State : int32_t {
      DETACHED = 0,
      ATTACHED = 1,
      SELECTED = 2,
      GROUPED = 3,
   };

   bool GetOption(int32_t which) override;
   void SetOption(int32_t which, bool value) override;
   uint32_t Execute(QueryResultMap& results) override;

   // Registry side; the registry's lock is held.
   void Attach(const CounterTree* tree);
   void Reset();
   void Invalidate();
   void Detach();

   int32_t GetState() const { return state_; }

protected:
   explicit QueryImpl(RegistryImpl* registry);
   ~QueryImpl() override;

   // Adds the selected nodes to selection and answers how many were chosen.
   virtual uint32_t Select(const CounterTree& tree, std::set<Ref<CounterNode>>& selection) = 0;

private:
   bool& Option(int32_t which);
   void Group();
   uint32_t Collect(QueryResultMap& results);

   Ref<RegistryImpl> registry_;
   const CounterTree* tree_;
   std::set<Ref<CounterNode>> selection_;
   std::map<int32_t, std::vector<Ref<CounterNode>>> groups_;
   int32_t state_;
   bool includeMetadata_;
   bool fetchValues_;
};

// Exact counter names; absent ones are skipped.
class NamesQueryImpl : public QueryImpl {
public:
   NamesQueryImpl(RegistryImpl* registry, const std::vector<std::string>& names)
      : QueryImpl(registry), names_(names) {}

protected:
   uint32_t Select(const CounterTree& tree, std::set<Ref<CounterNode>>& selection) override;

private:
   std::vector<std::string> names_;
};

// Counters whose whole name matches a Perl expression.
class RegexQueryImpl : public QueryImpl {
public:
   // An expression that does not compile throws InvalidArgumentException.
   RegexQueryImpl(RegistryImpl* registry, const std::string& regex, bool caseSensitive);

protected:
   uint32_t Select(const CounterTree& tree, std::set<Ref<CounterNode>>& selection) override;

private:
   boost::regex regex_;
};

} // namespace PerfCounter
} // namespace Lattix
