#pragma once

#include <cstdint>

#include "lattix/asio/GenericStream.h"

namespace Lattix {
namespace System {

// A stream over a descriptor the process holds (a pipe end to a child): reads
// end with 0 bytes at the end of file. It owns the descriptor once constructed
// and closes it when closed or destroyed.
class FdStreamAsio : public GenericStream {
public:
   // On a pool thread (WrongThreadException otherwise); the "assign" system
   // error leaves fd the caller's.
   explicit FdStreamAsio(int32_t fd);

protected:
   ~FdStreamAsio() override = default;
};

} // namespace System
} // namespace Lattix
