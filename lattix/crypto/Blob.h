#pragma once

#include <cstdint>

#include "lattix/main/Object.h"

namespace Lattix {
namespace Crypto {

// An immutable byte container for DER encodings; it wipes its bytes when destroyed.
class Blob : public virtual Object {
public:
   virtual const uint8_t* GetData() const = 0;
   virtual int32_t GetSize() const = 0;
};

} // namespace Crypto
} // namespace Lattix
