#pragma once

#include <cstdint>

#include "lattix/main/Object.h"
#include "lattix/main/Writer.h"

namespace Lattix {

// Discards what it is given and counts the bytes: sizes a body that is not
// sent, such as the answer to a HEAD request.
class CountingWriter : public virtual Writer, public ObjectImpl {
public:
   CountingWriter() : count_(0) {}

   void Write(const void* data, int32_t length) override;
   void Close() override {}
   void Flush() override {}

   int64_t GetCount() const { return count_; }

protected:
   ~CountingWriter() override = default;

private:
   int64_t count_;
};

} // namespace Lattix
