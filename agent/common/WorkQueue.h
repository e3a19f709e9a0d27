#pragma once

#include <cstdint>
#include <string>

#include "common/YoxWorkQueue.h"
#include "lattix/main/Writer.h"

namespace Ivex {

// The named work queue of the agent's modules: a YoxWorkQueue whose profiling
// switch follows "ovo.profile.enabled" each time it starts.
class WorkQueue : public YoxWorkQueue {
public:
   WorkQueue(const std::string& name, int32_t numThreads);
   // One worker; the hook runs after each batch of items.
   WorkQueue(const std::string& name, const Function& postHook);

   using YoxWorkQueue::Enqueue;
   // With an empty operation name.
   void Enqueue(Function function);

   bool Start(bool keepQueued = true) override;
   bool IsStarted();
   bool IsProfilingEnabled();

   // Four lines "<indent spaces><field> = <value>\n".
   void Dump(Lattix::Writer* writer, int32_t indentation);

protected:
   ~WorkQueue() override;
};

} // namespace Ivex
