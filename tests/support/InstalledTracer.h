#pragma once

#include <string>
#include <vector>

#include "lattix/main/Tracing.h"
#include "tests/lattix/main/TestTracer.h"

namespace OvoTest {

// Installs a recording tracer as the process's tracer for the scope.
class InstalledTracer {
public:
   InstalledTracer() { Kwl::SetGlobalTracer(&tracer); }
   ~InstalledTracer() { Kwl::SetGlobalTracer(nullptr); }
   InstalledTracer(const InstalledTracer&) = delete;
   InstalledTracer& operator=(const InstalledTracer&) = delete;

   // The first finished span of the operation, or null.
   const RecordedSpan* Find(const std::string& operation) const
   {
      finished_ = tracer.Finished();
      for (const RecordedSpan& span : finished_) {
         if (span.operation == operation) {
            return &span;
         }
      }
      return nullptr;
   }

   TestTracer tracer;

private:
   mutable std::vector<RecordedSpan> finished_;
};

// A string tag of the span, "<none>" when it has none.
inline std::string SpanTag(const RecordedSpan& span, const std::string& key)
{
   auto found = span.tags.find(key);
   if (found == span.tags.end() || !found->second.is<std::string>()) {
      return "<none>";
   }
   return found->second.get<std::string>();
}

} // namespace OvoTest
