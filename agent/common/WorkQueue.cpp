#include "agent/common/WorkQueue.h"

#include <utility>

#include "common/YoxConfig.h"
#include "lattix/main/Format.h"

namespace Ivex {

WorkQueue::WorkQueue(const std::string& name, int32_t numThreads) : YoxWorkQueue(name, numThreads)
{
}

WorkQueue::WorkQueue(const std::string& name, const Function& postHook) : YoxWorkQueue(name, postHook)
{
}

WorkQueue::~WorkQueue() = default;

void WorkQueue::Enqueue(Function function)
{
   YoxWorkQueue::Enqueue(std::move(function), "");
}

bool WorkQueue::Start(bool keepQueued)
{
   bool current = IsProfilingEnabled();
   // Read before the queue's lock: the configuration has a lock of its own.
   bool enabled = YoxConfig::GetBool(current, "ovo.profile.enabled");
   {
      YoxMutex::ScopedLock hold(GetMutex());
      _statisticsEnabled = enabled;
   }
   return YoxWorkQueue::Start(keepQueued);
}

bool WorkQueue::IsStarted()
{
   YoxMutex::ScopedLock hold(GetMutex());
   return _started;
}

bool WorkQueue::IsProfilingEnabled()
{
   YoxMutex::ScopedLock hold(GetMutex());
   return _statisticsEnabled;
}

void WorkQueue::Dump(Lattix::Writer* writer, int32_t indentation)
{
   int32_t numThreads = 0;
   bool started = false;
   bool hookBound = static_cast<bool>(_postHook);
   int32_t itemCount = 0;
   {
      YoxMutex::ScopedLock hold(GetMutex());
      numThreads = _numThreads;
      started = _started;
      itemCount = static_cast<int32_t>(_items.size());
   }
   std::string indent(static_cast<size_t>(indentation > 0 ? indentation : 0), ' ');
   const char* line = "%1%2 = %3\n";
   Lattix::FormatToWriter(writer, line, indent, "_numThreads", numThreads);
   Lattix::FormatToWriter(writer, line, indent, "_started      ", started);
   Lattix::FormatToWriter(writer, line, indent, "_postHook     ", hookBound ? "bound functor" : "empty functor");
   Lattix::FormatToWriter(writer, line, indent, "_items.size() ", itemCount);
}

} // namespace Ivex
