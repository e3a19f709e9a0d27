#pragma once

#include "lattix/asio/ThreadPoolWorkBinder.h"
#include "lattix/main/Object.h"

namespace Lattix {
namespace System {

// The pool's binder. Each bind prepares the work item at once, so the completion
// on the IO thread only stores the results and posts the item.
class ThreadPoolFairWorkBinder : public ThreadPoolWorkBinder, public ObjectImpl {
public:
   // Handlers of queues below this priority are reported when they run too long.
   static const int32_t kSlowReportPriorityLimit = 16;
   static const int64_t kSlowHandlerMicros = 10000;

   ThreadPoolFairWorkBinder() = default;

   boost::asio::io_context& GetIoService() override;
   ErrorHandler Bind(WorkQueue* queue, const ErrorHandler& handler) override;
   ErrorHandler Bind(int32_t target, WorkQueue* queue, const ErrorHandler& handler) override;
   SizeHandler Bind(WorkQueue* queue, const SizeHandler& handler) override;
   SizeHandler Bind(int32_t target, WorkQueue* queue, const SizeHandler& handler) override;
   ResolveHandler Bind(int32_t target, WorkQueue* queue, const ResolveHandler& handler) override;

protected:
   ~ThreadPoolFairWorkBinder() override = default;
};

} // namespace System
} // namespace Lattix
