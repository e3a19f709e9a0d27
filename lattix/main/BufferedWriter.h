#pragma once

#include <cstdint>

#include "lattix/main/Ref.h"
#include "lattix/main/Writer.h"

namespace Lattix {

// Holds small pieces back and hands them to the target in one write.
class BufferedWriter : public virtual Writer {
};

void CreateBufferedWriter(int32_t capacity, const Ref<Writer>& target, Ref<BufferedWriter>& out);

} // namespace Lattix
