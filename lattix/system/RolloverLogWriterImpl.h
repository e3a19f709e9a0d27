#pragma once

#include <cstdint>
#include <functional>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/main/Writer.h"
#include "lattix/system/FileRoller.h"

namespace Lattix {
namespace System {

// Writes into one numbered file until it holds the maximum size, then goes on
// in the next one the roller gives. Not thread-safe: the log writer that wraps
// it serialises the calls.
class RolloverLogWriterImpl : public virtual Writer, public ObjectImpl {
public:
   using Callback = std::function<void(Writer*)>;

   // Opens the first file at once.
   RolloverLogWriterImpl(int64_t maxSize, const Ref<FileRoller>& roller, const Callback& onOpen,
                         const Callback& onClose);

   void Write(const void* data, int32_t length) override;
   void Close() override;
   void Flush() override {}

   // InvalidArgumentException for a size below 1 or fewer than two files (-1: no limit).
   static void Validate(int64_t maxSize, int32_t maxFiles);

protected:
   ~RolloverLogWriterImpl() override = default;

private:
   void RollOver();

   int64_t remaining_;
   const int64_t maxSize_;
   Ref<Writer> current_;
   Ref<FileRoller> roller_;
   Callback onOpen_;
   Callback onClose_;
};

} // namespace System
} // namespace Lattix
