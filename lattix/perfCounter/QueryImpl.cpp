/*
 * Runs counter queries as a small state machine: attached, selected, grouped. Execute picks nodes
 * from the registry's tree, sorts them by publisher group, and asks each publisher once for all
 * its counters. Selection and groups are kept for later executions until the registry changes and
 * calls Invalidate, which drops them and returns the query to the attached state. A detached query
 * has no tree and refuses to execute.
 */
#include "lattix/perfCounter/QueryImpl.h"

#include "lattix/main/Exception.h"
#include "lattix/main/Panic.h"
#include "lattix/system/RWLockGuard.h"

namespace Lattix {
namespace PerfCounter {

namespace {

boost::regex CompileRegex(const std::string& regex, bool caseSensitive)
{
   try {
      return boost::regex(regex, caseSensitive ? boost::regex::perl : boost::regex::perl | boost::regex::icase);
   } catch (const boost::regex_error&) {
      // The expression comes from management callers: a bad one is their error, not a crash.
      throw InvalidArgumentException(regex);
   }
}

} // namespace

std::string QueryResult::ToString() const
{
   std::string text = "{ " + ObjectImpl::ToString() + " _metadata(";
   text += metadata_.IsNull() ? "null" : metadata_->ToString();
   text += "), _value(";
   text += value_.IsSet() ? std::to_string(value_.GetValue()) : "NaN";
   text += ") }";
   return text;
}

QueryImpl::QueryImpl(RegistryImpl* registry)
   : registry_(registry), tree_(nullptr), state_(DETACHED), includeMetadata_(true), fetchValues_(true)
{
}

QueryImpl::~QueryImpl()
{
   // The registry lists queries by plain pointer, so an attached query must take itself off that
   // list before it goes. One that was never attached skips this and takes no lock.
   if (state_ != DETACHED) {
      System::WriteLockGuard guard(registry_.Get());
      Detach();
      registry_->RemoveQuery(this);
   }
}

// Answers a reference so that reading and writing an option share one check of the option number.
bool& QueryImpl::Option(int32_t which)
{
   if (which == QUERY_INCLUDE_METADATA) {
      return includeMetadata_;
   }
   if (which == QUERY_FETCH_VALUES) {
      return fetchValues_;
   }
   throw InvalidArgumentException();
}

bool QueryImpl::GetOption(int32_t which)
{
   System::ReadLockGuard guard(registry_.Get());
   return Option(which);
}

void QueryImpl::SetOption(int32_t which, bool value)
{
   System::ReadLockGuard guard(registry_.Get());
   Option(which) = value;
}

void QueryImpl::Attach(const CounterTree* tree)
{
   LATTIX_ASSERT(registry_->IsWriteLocked());
   if (state_ != DETACHED) {
      throw InvalidStateException();
   }
   tree_ = tree;
   state_ = ATTACHED;
}

void QueryImpl::Reset()
{
   LATTIX_ASSERT(!registry_->IsNotLocked());
   if (state_ == DETACHED) {
      throw InvalidStateException();
   }
   selection_.clear();
   groups_.clear();
   state_ = ATTACHED;
}

void QueryImpl::Invalidate()
{
   LATTIX_ASSERT(registry_->IsWriteLocked() && state_ != DETACHED);
   Reset();
}

void QueryImpl::Detach()
{
   LATTIX_ASSERT(!registry_->IsNotLocked());
   if (state_ == DETACHED) {
      return;
   }
   // Must come before the state changes, since Reset throws on a detached query.
   Reset();
   tree_ = nullptr;
   state_ = DETACHED;
}

uint32_t QueryImpl::Execute(QueryResultMap& results)
{
   System::ReadLockGuard guard(registry_.Get());
   if (state_ == DETACHED) {
      throw InvalidStateException();
   }
   // The steps fall through: a first execution selects, groups and collects, while a second one
   // with no registry change in between starts at GROUPED and only collects.
   if (state_ == ATTACHED) {
      LATTIX_ASSERT(!registry_->IsNotLocked());
      Select(*tree_, selection_);
      state_ = SELECTED;
   }
   if (state_ == SELECTED) {
      Group();
      state_ = GROUPED;
   }
   LATTIX_ASSERT(state_ == GROUPED);
   return Collect(results);
}

void QueryImpl::Group()
{
   for (const Ref<CounterNode>& node : selection_) {
      groups_[node->group->id].push_back(node);
   }
}

uint32_t QueryImpl::Collect(QueryResultMap& results)
{
   if (state_ != GROUPED) {
      throw InvalidStateException();
   }
   uint32_t total = 0;
   std::vector<Ref<Metadata>> counters;
   std::vector<Optional<int64_t>> values;
   for (const auto& entry : groups_) {
      const std::vector<Ref<CounterNode>>& nodes = entry.second;
      RegistryPublisher* group = nodes[0]->group;
      // Holds a reference to the publisher for the duration of the call.
      Ref<GroupPublisher> publisher(group->publisher);
      counters.clear();
      values.clear();
      for (const Ref<CounterNode>& node : nodes) {
         LATTIX_ASSERT(node->group == group);
         counters.push_back(node->metadata);
      }
      if (fetchValues_) {
         LATTIX_ASSERT(!registry_->IsWriteLocked());
         publisher->GetValues(counters, values);
      } else {
         // Without fetching, the publisher is not called and each counter gets a
         // default-constructed value, so the names still appear in the results.
         values.resize(counters.size());
      }
      // A publisher that answers fewer values than asked must not cause a read past the end: with
      // 3 counters and 2 values, the third counter is left out.
      size_t count = std::min(values.size(), counters.size());
      for (size_t i = 0; i < count; ++i) {
         const std::string& name = counters[i]->GetName();
         if (results.count(name) == 0) {
            results.emplace(name, Ref<QueryResult>(new QueryResult(includeMetadata_ ? counters[i].Get() : nullptr,
                                                                   values[i])));
         }
      }
      // Counts values produced, not entries added. If results already holds /a and the group
      // yields /a and /b, the total grows by 2 although only /b is new.
      total += static_cast<uint32_t>(count);
   }
   return total;
}

uint32_t NamesQueryImpl::Select(const CounterTree& tree, std::set<Ref<CounterNode>>& selection)
{
   uint32_t count = 0;
   for (const std::string& name : names_) {
      auto found = tree.find(name);
      if (found == tree.end()) {
         continue;
      }
      selection.insert(found->second);
      // Counts names found rather than distinct nodes: asking for /a twice answers 2, while the
      // set holds its node once.
      ++count;
   }
   return count;
}

// The expression is compiled after the base is constructed but before the query is attached. If it
// fails, the base is destroyed in its detached state, so the registry's list is never involved.
RegexQueryImpl::RegexQueryImpl(RegistryImpl* registry, const std::string& regex, bool caseSensitive)
   : QueryImpl(registry), regex_(CompileRegex(regex, caseSensitive))
{
}

uint32_t RegexQueryImpl::Select(const CounterTree& tree, std::set<Ref<CounterNode>>& selection)
{
   uint32_t count = 0;
   for (const auto& entry : tree) {
      // The whole name must match: the expression /a selects the counter /a but not /a/b, which
      // would need something like /a.*
      if (boost::regex_match(entry.first, regex_)) {
         selection.insert(entry.second);
         ++count;
      }
   }
   return count;
}

} // namespace PerfCounter
} // namespace Lattix
