#include "plexo/soap/service/CountingWriter.h"

namespace Lattix {

void CountingWriter::Write(const void*, int32_t length)
{
   count_ += length;
}

} // namespace Lattix
