#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "lattix/main/Object.h"
#include "lattix/main/Optional.h"
#include "lattix/main/Ref.h"
#include "lattix/perfCounter/Metadata.h"

namespace Lattix {
namespace PerfCounter {

// One counter's value; metadata is null when the query does not include it.
class QueryResult : public ObjectImpl {
public:
   QueryResult(Metadata* metadata, const Optional<int64_t>& value) : metadata_(metadata), value_(value) {}

   Metadata* GetMetadata() const { return metadata_.Get(); }
   const Optional<int64_t>& GetValue() const { return value_; }

   std::string ToString() const override;

private:
   ~QueryResult() override = default;

   Ref<Metadata> metadata_;
   Optional<int64_t> value_;
};

typedef std::map<std::string, Ref<QueryResult>> QueryResultMap;

// Options of a query.
enum : int32_t {
   QUERY_INCLUDE_METADATA = 0,
   QUERY_FETCH_VALUES = 1,
};

// Reads the current values of a chosen set of registered counters.
class Query : public virtual Object {
public:
   // Any other option throws InvalidArgumentException.
   virtual bool GetOption(int32_t which) = 0;
   virtual void SetOption(int32_t which, bool value) = 0;
   // Adds one result per selected counter (an existing name keeps its entry);
   // answers the number of values produced.
   virtual uint32_t Execute(QueryResultMap& results) = 0;
};

} // namespace PerfCounter
} // namespace Lattix
