#pragma once

#include "lattix/main/Exception.h"

namespace Plexo {
namespace Soap {

// A response to a SOAP call that cannot be read; the message says why.
class InvalidResponseException : public Lattix::Exception {
public:
   using Lattix::Exception::Exception;
   LATTIX_EXCEPTION_CLONE_THROW(InvalidResponseException)
};

} // namespace Soap
} // namespace Plexo
