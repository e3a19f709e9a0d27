#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "lattix/asio/FairWorkQueue.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Ref.h"
#include "lattix/main/TransparentSpan.h"
#include "lattix/system/BacktraceImpl.h"

namespace Lattix {
namespace System {

// One unit of work of the thread pool. Owned by exactly one place at a time
// (a queue container or one thread's local pointer); it carries no lock.
// Items are destroyed on the fair thread, never on the worker that ran them.
class WorkInfo {
public:
   using Functor = std::function<void()>;

   enum State : uint8_t {
      STATE_NEW = 0,
      STATE_COMPLETED = 1,
   };

   enum SpanKind : uint8_t {
      SPAN_OWN = 0,       // started its own span "async"
      SPAN_CARRIED = 1,   // carries the poster's span context only
      SPAN_NONE = 2,      // the poster had no current span
   };

   // Captures the poster's "opid", span and backtrace now. Inline, so that the
   // backtrace begins in the frame that posts.
   __attribute__((always_inline)) WorkInfo(FairWorkQueue* workQueue, const Functor& work)
      : queue(workQueue),
        functor(work),
        opIdCapture(new Service::LogContextCapture("opid")),
        spanKind(SPAN_NONE),
        state(STATE_NEW),
        execTimeMicros(0),
        backtrace(CaptureMethod::FRAME_WALK)
   {
      StartSpan();
   }
   __attribute__((always_inline)) explicit WorkInfo(FairWorkQueue* workQueue)
      : WorkInfo(workQueue, Functor())
   {
   }
   ~WorkInfo();
   WorkInfo(const WorkInfo&) = delete;
   WorkInfo& operator=(const WorkInfo&) = delete;

   // Right after the run: tags and finishes an own span; nothing otherwise.
   void FinishSpan();

   Ref<FairWorkQueue> queue;
   Functor functor;
   Ref<Service::LogContextCapture> opIdCapture;
   std::unique_ptr<Kwl::TransparentSpan> span;
   uint8_t spanKind;
   uint8_t state;
   uint64_t execTimeMicros;
   BacktraceImpl backtrace;

private:
   void StartSpan();
};

} // namespace System
} // namespace Lattix
