/*
 * Keeps the directory of counters in two tables: groups by id, and counter nodes by full name in
 * sorted order. Registering or removing a group takes the write lock, changes both tables and
 * invalidates the attached queries, so their next execution selects afresh. Enumeration and query
 * execution take the read lock. Handles and queries call back for the write lock when they are
 * destroyed, so their references must not be released while the lock is held.
 */
#include "lattix/perfCounter/RegistryImpl.h"

#include <atomic>
#include <set>

#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"
#include "lattix/system/RWLockGuard.h"
#include "lattix/perfCounter/QueryImpl.h"

namespace Lattix {
namespace PerfCounter {

namespace {

std::atomic<RegistryImpl*> g_registry{nullptr};

bool StartsWith(const std::string& text, const std::string& prefix)
{
   return text.compare(0, prefix.size(), prefix) == 0;
}

// Accepts /a/b and refuses an empty name, a, /, /a/ and /a//b. A trailing slash has to stay out of
// counter names because EnumeratePath takes it to mean a level, not a counter.
bool IsValidCounterName(const std::string& name)
{
   return !name.empty() && name[0] == '/' && name[name.size() - 1] != '/' &&
          name.find("//") == std::string::npos;
}

} // namespace

// Racing first calls may each create a registry, but only one is installed. The others release
// theirs and return the installed one, found in expected after the failed exchange.
Registry* GetRegistry()
{
   RegistryImpl* registry = g_registry.load(std::memory_order_acquire);
   if (registry != nullptr) {
      return registry;
   }
   RegistryImpl* created = new RegistryImpl();
   created->IncRef();
   RegistryImpl* expected = nullptr;
   if (g_registry.compare_exchange_strong(expected, created, std::memory_order_acq_rel)) {
      return created;
   }
   created->DecRef();
   return expected;
}

// Serves just the one counter it was built with; a request for another throws, carrying the name
// of the counter it does serve.
void SingleGroupPublisher::GetValues(const std::vector<Ref<Metadata>>& counters,
                                     std::vector<Optional<int64_t>>& values)
{
   for (const Ref<Metadata>& counter : counters) {
      if (counter != counter_) {
         throw InvalidArgumentException(counter_->GetName());
      }
      values.push_back(source_->GetValue(*counter));
   }
}

void RegistryImpl::RegistryItemImpl::Unregister()
{
   if (unregistered_) {
      return;
   }
   // Set before the call, so a failed attempt is not repeated, and the destructor does nothing
   // after an explicit Unregister.
   unregistered_ = true;
   registry_->UnregisterGroup(id_);
}

RegistryImpl::RegistryItemImpl::~RegistryItemImpl()
{
   // An exception leaving a destructor would end the process, so it is logged here instead.
   try {
      Unregister();
   } catch (const Exception& e) {
      // Only when the group was removed behind the handle's back.
      Service::Logger* logger = Service::GetDefaultLoggerAtAnyStage();
      if (logger != nullptr && LATTIX_LOG_ENABLED(logger, Service::LOG_WARNING)) {
         Service::Logger::Log(logger, Service::LOG_WARNING, "%1", e);
      }
   }
}

RegistryImpl::RegistryImpl()
   : RWLockableObjectImpl(kLockRank, FAIR_LOCK),
     logger_(Service::GetDefaultLoggerAtAnyStage()->CreateChild("PerfCounter::Registry")),
     nextId_(0)
{
}

RegistryImpl::~RegistryImpl()
{
   if (!queries_.empty() && LATTIX_LOG_ENABLED(logger_, Service::LOG_WARNING)) {
      Service::Logger::Log(logger_.Get(), Service::LOG_WARNING,
                           "Destruction: Queries are still registered -- %1 queries.", queries_.size());
   }
   if (!counterTree_.empty() && LATTIX_LOG_ENABLED(logger_, Service::LOG_WARNING)) {
      Service::Logger::Log(logger_.Get(), Service::LOG_WARNING,
                           "Destruction: Counters are still registered -- %1 counters.", counterTree_.size());
   }
}

void RegistryImpl::RegisterCounter(Metadata& counter, CounterValueSource* source, Ref<RegistryItem>& handle)
{
   Ref<GroupPublisher> publisher(new SingleGroupPublisher(counter, source));
   // A single counter is a group of one, so it passes the same validation and gets the same kind
   // of handle.
   RegisterGroup({Ref<Metadata>(&counter)}, publisher.Get(), handle);
}

void RegistryImpl::RegisterGroup(const std::vector<Ref<Metadata>>& counters, GroupPublisher* publisher,
                                 Ref<RegistryItem>& handle)
{
   Ref<RegistryItem> item;
   {
      System::WriteLockGuard guard(this);
      // All counters are checked before either table changes, so a rejected group leaves no trace
      // and uses up no id.
      ValidateNewCounters(counters);
      int32_t id = nextId_++;
      Ref<RegistryPublisher> group(new RegistryPublisher(id, counters, publisher));
      publishers_[id] = group;
      AddCountersToTree(group.Get());
      item = new RegistryItemImpl(id, this);
   }
   // Assigned after the lock is released: if handle held the last reference to an earlier
   // registration, replacing it unregisters that group, which needs the write lock itself.
   handle = item;
}

void RegistryImpl::ValidateNewCounters(const std::vector<Ref<Metadata>>& counters)
{
   LATTIX_ASSERT(IsWriteLocked());
   std::set<std::string> names;
   for (const Ref<Metadata>& counter : counters) {
      const std::string& name = counter->GetName();
      if (!IsValidCounterName(name)) {
         throw InvalidArgumentException(name);
      }
      // Catches a repeat inside the group itself, such as /a listed twice. The tree lookup below
      // can't see it, since none of the group's counters has been added yet.
      if (!names.insert(name).second) {
         if (LATTIX_LOG_ENABLED(logger_, Service::LOG_WARNING)) {
            Service::Logger::Log(logger_.Get(), Service::LOG_WARNING,
                                 "ValidateNewCounters: Counter %1 added twice.", name);
         }
         throw AlreadyExistsException();
      }
      if (counterTree_.count(name) != 0) {
         if (LATTIX_LOG_ENABLED(logger_, Service::LOG_WARNING)) {
            Service::Logger::Log(logger_.Get(), Service::LOG_WARNING, "ValidateNewCounters: Counter %1 exists.", name);
         }
         throw AlreadyExistsException();
      }
   }
}

void RegistryImpl::AddCountersToTree(RegistryPublisher* group)
{
   for (const Ref<Metadata>& counter : group->counters) {
      counterTree_.emplace(counter->GetName(), Ref<CounterNode>(new CounterNode(counter.Get(), group)));
   }
   // Queries that have already selected must look again, or a regex query would never pick up the
   // new names.
   InvalidateQueries();
}

void RegistryImpl::InvalidateQueries()
{
   for (QueryImpl* query : queries_) {
      query->Invalidate();
   }
}

void RegistryImpl::UnregisterGroup(int32_t id)
{
   // Released after the lock: the group's publisher may go with it.
   Ref<RegistryPublisher> removed;
   {
      System::WriteLockGuard guard(this);
      auto found = publishers_.find(id);
      if (found == publishers_.end()) {
         throw NotFoundException(FormatToString("%1: id = %2", "UnregisterGroup", id));
      }
      // This reference also keeps the counter list alive while RemoveCounters walks it and the
      // table entry is erased.
      removed = found->second;
      RemoveCounters(removed->counters);
      publishers_.erase(found);
   }
}

void RegistryImpl::RemoveCounters(const std::vector<Ref<Metadata>>& counters)
{
   LATTIX_ASSERT(IsWriteLocked());
   // Queries drop their selected nodes along with the tree entries; otherwise a later execution
   // would still ask the removed group for values.
   InvalidateQueries();
   for (const Ref<Metadata>& counter : counters) {
      counterTree_.erase(counter->GetName());
   }
}

uint32_t RegistryImpl::EnumeratePath(const std::string& path, std::vector<std::string>& names)
{
   System::ReadLockGuard guard(this);
   // A path without a trailing slash asks about one exact counter and answers 1 or 0.
   if (path.empty() || path[path.size() - 1] != '/') {
      if (counterTree_.count(path) == 0) {
         return 0;
      }
      names.push_back(path);
      return 1;
   }
   std::set<std::string> entries;
   // Names sharing a prefix are adjacent in sorted order, so the walk starts at the path and stops
   // at the first name outside it.
   for (auto it = counterTree_.lower_bound(path); it != counterTree_.end() && StartsWith(it->first, path); ++it) {
      size_t slash = it->first.find('/', path.size());
      // Deeper names are cut after the next slash and the set merges repeats. For the path /a/ and
      // counters /a/b, /a/c/d and /a/c/e, the entries are /a/b and /a/c/, and the answer is 2.
      entries.insert(slash == std::string::npos ? it->first : it->first.substr(0, slash + 1));
   }
   names.insert(names.end(), entries.begin(), entries.end());
   return static_cast<uint32_t>(entries.size());
}

void RegistryImpl::AttachQuery(QueryImpl* created, Ref<Query>& query)
{
   // Takes a reference before the query is listed, because the list itself holds only plain
   // pointers and keeps nothing alive.
   Ref<Query> held(created);
   {
      System::WriteLockGuard guard(this);
      queries_.push_back(created);
      created->Attach(&counterTree_);
   }
   // Done outside the lock: replacing the last reference to an earlier query runs its destructor,
   // which takes the write lock to remove itself.
   query = held;
}

void RegistryImpl::CreateNamesQuery(const std::vector<std::string>& names, Ref<Query>& query)
{
   AttachQuery(new NamesQueryImpl(this, names), query);
}

void RegistryImpl::CreateRegexQuery(const std::string& regex, bool caseSensitive, Ref<Query>& query)
{
   // A bad expression throws while the query is being constructed, before AttachQuery runs, so the
   // list of queries is unchanged.
   AttachQuery(new RegexQueryImpl(this, regex, caseSensitive), query);
}

// Called from the query's destructor with the write lock held; a query that is not listed is
// ignored.
void RegistryImpl::RemoveQuery(QueryImpl* query)
{
   LATTIX_ASSERT(IsWriteLocked());
   for (auto it = queries_.begin(); it != queries_.end(); ++it) {
      if (*it == query) {
         queries_.erase(it);
         return;
      }
   }
}

std::string RegistryImpl::ToString() const
{
   // The read lock is taken through a non-const pointer, hence the cast; the tables themselves are
   // only read.
   RegistryImpl* self = const_cast<RegistryImpl*>(this);
   System::ReadLockGuard guard(self);
   std::string text;
   text.reserve(256);
   text += ObjectImpl::ToString();
   text += " Publisher = { ";
   const char* separator = "";
   for (const auto& entry : publishers_) {
      text += separator;
      text += entry.second->ToString();
      separator = ", ";
   }
   text += "} CounterTree = { ";
   separator = "";
   for (const auto& entry : counterTree_) {
      text += separator;
      FormatAppend(text, "{%1 => 0x%2}", entry.first, static_cast<const Object*>(entry.second->metadata));
      separator = ", ";
   }
   text += "} Queries = { ";
   separator = "";
   for (const QueryImpl* query : queries_) {
      text += separator;
      text += query->ToString();
      separator = ", ";
   }
   text += "}";
   return text;
}

} // namespace PerfCounter
} // namespace Lattix
