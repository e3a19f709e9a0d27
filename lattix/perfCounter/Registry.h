#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lattix/main/Object.h"
#include "lattix/main/Optional.h"
#include "lattix/main/Ref.h"
#include "lattix/perfCounter/Metadata.h"

namespace Lattix {
namespace PerfCounter {

class Query;

// Delivers the current values of a registered group on demand. Called with the
// registry's read lock held: it must not call back into the registry.
class GroupPublisher : public virtual Object {
public:
   // One value per requested counter, in the order requested.
   virtual void GetValues(const std::vector<Ref<Metadata>>& counters,
                          std::vector<Optional<int64_t>>& values) = 0;
};

// The value provider of a single registered counter.
class CounterValueSource : public virtual Object {
public:
   virtual Optional<int64_t> GetValue(const Metadata& counter) = 0;
};

// The registration handle of a group; its last release unregisters the group.
class RegistryItem : public virtual Object {
public:
   virtual void Unregister() = 0;
};

// The process-wide directory of named counters. It stores no values: queries
// ask the publishers when they run.
class Registry : public virtual Object {
public:
   virtual void RegisterCounter(Metadata& counter, CounterValueSource* source, Ref<RegistryItem>& handle) = 0;
   // Throws InvalidArgumentException (a bad name) or AlreadyExistsException; then nothing is registered.
   virtual void RegisterGroup(const std::vector<Ref<Metadata>>& counters, GroupPublisher* publisher,
                              Ref<RegistryItem>& handle) = 0;
   // Appends the children of a path ending with "/", or the path itself when it is a counter.
   virtual uint32_t EnumeratePath(const std::string& path, std::vector<std::string>& names) = 0;
   virtual void CreateNamesQuery(const std::vector<std::string>& names, Ref<Query>& query) = 0;
   virtual void CreateRegexQuery(const std::string& regex, bool caseSensitive, Ref<Query>& query) = 0;
};

// The process-wide registry, created on first call and never destroyed.
Registry* GetRegistry();

} // namespace PerfCounter
} // namespace Lattix
