/*
 * Turns Asio completions into work items that run the user's handler on a pool queue. Each Bind
 * builds one BoundRecord, shared by the copies of the returned functor, with the handler and a
 * WorkInfo made while the operation is being started. When the operation completes, the functor
 * stores the results in the record and Complete hands the item to the queue. A worker then enters
 * RunBound, which calls the handler, reports it if it was slow and releases it. The item moves
 * from record to queue, so a bound functor may be called only once.
 */
#include "lattix/asio/ThreadPoolFairWorkBinder.h"

#include <memory>
#include <utility>

#include "lattix/asio/FairWorkQueue.h"
#include "lattix/asio/ThreadPoolFair.h"
#include "lattix/asio/ThreadPoolTls.h"
#include "lattix/asio/WorkInfo.h"
#include "lattix/asio/WorkQueue.h"
#include "lattix/main/LineThrottle.h"
#include "lattix/main/Logger.h"
#include "lattix/posix/Time.h"

namespace Lattix {
namespace System {

namespace {

// Any target other than kCompletionQueue means the queue itself; no value is rejected.
WorkQueue* SelectQueue(int32_t target, WorkQueue* queue)
{
   if (target != ThreadPoolWorkBinder::kCompletionQueue) {
      return queue;
   }
   Ref<WorkQueue> completion;
   queue->GetCompletionQueue(completion);
   // The completion queue lives as long as the queue that names it.
   return completion.Get();
}

void ReportSlowHandler(WorkInfo* item, int64_t elapsedMicros)
{
   // Both limits are exclusive: priority 15 is reported and 16 is not, and a run of 10000
   // microseconds passes while one of 10001 is reported.
   if (item->queue->GetPriority() >= ThreadPoolFairWorkBinder::kSlowReportPriorityLimit ||
       elapsedMicros <= ThreadPoolFairWorkBinder::kSlowHandlerMicros) {
      return;
   }
   // Callers can make handlers slow at will (a check that waits on its
   // peer); each report carries a whole backtrace.
   static Service::LineThrottle reports;
   Service::Logger* logger = Service::GetDefaultLogger();
   std::string prefix;
   // The level is tested first, so a disabled log does not draw on the throttle, which all bound
   // handlers share.
   if (LATTIX_LOG_ENABLED(logger, Service::LOG_ERROR) && reports.Admit(prefix)) {
      Service::Logger::Log(logger, Service::LOG_ERROR,
                           "%1User IO callback took too much time to complete: %2 ms\n%3", prefix,
                           static_cast<double>(elapsedMicros) / 1000.0, item->backtrace.ToString());
   }
}

// What one bind shares between the copies of its completion functor and the
// work item: the item, the user's handler and the results.
template <typename Handler, typename Result>
struct BoundRecord {
   BoundRecord(WorkQueue* targetQueue, const Handler& userHandler)
      : queue(targetQueue), handler(new Handler(userHandler)), item(nullptr), result()
   {
      queue->CreateWorkInfo(item);
   }
   // An item whose operation never completed was never handed over.
   ~BoundRecord() { delete item; }
   BoundRecord(const BoundRecord&) = delete;
   BoundRecord& operator=(const BoundRecord&) = delete;

   Ref<WorkQueue> queue;
   // Held by pointer so that RunBound can destroy the handler before the record itself goes.
   std::unique_ptr<Handler> handler;
   WorkInfo* item;
   boost::system::error_code error;
   Result result;
};

// Selects the CallHandler overload that passes the error alone.
struct NoResult {
};

template <typename Handler, typename Result>
void CallHandler(BoundRecord<Handler, Result>& record)
{
   (*record.handler)(record.error, record.result);
}

// More specialised than the general template, so overload resolution picks it when Result is
// NoResult.
template <typename Handler>
void CallHandler(BoundRecord<Handler, NoResult>& record)
{
   (*record.handler)(record.error);
}

// Runs on a worker as the item: the handler, then the slow-handler report.
template <typename Handler, typename Result>
void RunBound(const std::shared_ptr<BoundRecord<Handler, Result>>& record, WorkInfo* item)
{
   // Destroys the user's handler on the worker when RunBound ends, even by an exception. Otherwise
   // its captures would live on in the record, which the item's functor holds until the item is
   // destroyed on another thread.
   struct HandlerRelease {
      ~HandlerRelease() { handler.reset(); }
      std::unique_ptr<Handler>& handler;
   } release{record->handler};
   int64_t start = GetMonotonicTimeMicros();
   CallHandler(*record);
   ReportSlowHandler(item, GetMonotonicTimeMicros() - start);
}

// On the IO thread: store the results and post the prepared item.
template <typename Handler, typename Result>
void Complete(const std::shared_ptr<BoundRecord<Handler, Result>>& record)
{
   WorkInfo* item = record->item;
   // Cleared before posting: the queue is about to own the item, and a record that still named it
   // would delete it a second time.
   record->item = nullptr;
   // The functor shares the record, which keeps the handler and results alive after the Asio
   // handler is gone.
   item->functor = [record, item]() { RunBound(record, item); };
   Ref<WorkQueue> queue = record->queue;
   queue->PostWorkInfo(item);
}

} // namespace

boost::asio::io_context& ThreadPoolFairWorkBinder::GetIoService()
{
   return GetCurrentPool()->GetIoService();
}

ThreadPoolWorkBinder::ErrorHandler ThreadPoolFairWorkBinder::Bind(WorkQueue* queue,
                                                                  const ErrorHandler& handler)
{
   using Record = BoundRecord<ErrorHandler, NoResult>;
   std::shared_ptr<Record> record = std::make_shared<Record>(queue, handler);
   // std::function copies its target, but the copies share this record and with it the one item.
   return [record](const boost::system::error_code& error) {
      record->error = error;
      Complete(record);
   };
}

ThreadPoolWorkBinder::ErrorHandler ThreadPoolFairWorkBinder::Bind(int32_t target, WorkQueue* queue,
                                                                  const ErrorHandler& handler)
{
   return Bind(SelectQueue(target, queue), handler);
}

ThreadPoolWorkBinder::SizeHandler ThreadPoolFairWorkBinder::Bind(WorkQueue* queue,
                                                                 const SizeHandler& handler)
{
   using Record = BoundRecord<SizeHandler, unsigned long>;
   std::shared_ptr<Record> record = std::make_shared<Record>(queue, handler);
   return [record](const boost::system::error_code& error, unsigned long bytes) {
      record->error = error;
      record->result = bytes;
      Complete(record);
   };
}

ThreadPoolWorkBinder::SizeHandler ThreadPoolFairWorkBinder::Bind(int32_t target, WorkQueue* queue,
                                                                 const SizeHandler& handler)
{
   return Bind(SelectQueue(target, queue), handler);
}

ThreadPoolWorkBinder::ResolveHandler ThreadPoolFairWorkBinder::Bind(int32_t target,
                                                                    WorkQueue* queue,
                                                                    const ResolveHandler& handler)
{
   using Record = BoundRecord<ResolveHandler, boost::asio::ip::tcp::resolver::iterator>;
   std::shared_ptr<Record> record = std::make_shared<Record>(SelectQueue(target, queue), handler);
   return [record](const boost::system::error_code& error,
                   boost::asio::ip::tcp::resolver::iterator iterator) {
      record->error = error;
      record->result = iterator;
      Complete(record);
   };
}

} // namespace System
} // namespace Lattix
