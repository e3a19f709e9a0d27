#pragma once

#include <atomic>
#include <cstdint>

#include "common/YoxMutex.h"
#include "lattix/main/Ref.h"

namespace Ivex {
namespace Cluster {

// The I/O error record of an object that does file I/O: the current error and
// the one before it. EBUSY counts as success, since it only says that another
// holder has the file's lock.
class IOError {
public:
   IOError();
   IOError(const IOError&) = delete;
   IOError& operator=(const IOError&) = delete;

   // An error other than 0 and EBUSY becomes the current one; 0 or EBUSY ends
   // a current error, which becomes the previous one.
   void Record(int32_t err);

   // The current error, 0 when none; a plain read.
   int32_t GetIOError() const { return ioError_.load(); }
   // Monotonic microseconds of the current error, 0 when none.
   int64_t GetIOFailTime();
   int32_t GetLastIOError();
   int64_t GetLastIOFailTime();

protected:
   ~IOError() = default;

private:
   Lattix::Ref<YoxMutex> ioErrorLock_;
   int64_t ioFailTime_ = 0;
   std::atomic<int32_t> ioError_{0};
   int64_t lastIOFailTime_ = 0;
   int32_t lastIOError_ = 0;
};

} // namespace Cluster
} // namespace Ivex
