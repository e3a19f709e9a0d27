#pragma once

#include <cstdint>
#include <memory>

#include "lattix/main/LockableObjectImpl.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Ref.h"

namespace Lattix {
namespace Service {

// A fixed ring of trace entries owned by a log output; its mutex is for
// whoever records into it.
class TraceHistory : public System::LockableObjectImpl {
public:
   static constexpr int32_t ENTRY_SIZE = 16;

   struct Entry {
      unsigned char bytes[ENTRY_SIZE];
   };

   // A negative capacity throws std::bad_array_new_length.
   explicit TraceHistory(int32_t capacity);

   int32_t GetCapacity() const { return capacity_; }
   int32_t GetPosition() const { return position_; }
   const Entry* GetEntries() const { return entries_.get(); }

protected:
   ~TraceHistory() override = default;

private:
   std::unique_ptr<Entry[]> entries_;
   int32_t capacity_;
   int32_t position_;
};

// Creates the process's "StackTracer" logger once; later calls keep it.
void InitStackTracerLogger();
// Empty until InitStackTracerLogger.
Ref<Logger> GetStackTracerLogger();

} // namespace Service
} // namespace Lattix
