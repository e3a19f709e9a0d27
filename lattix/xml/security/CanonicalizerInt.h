#pragma once

#include "lattix/main/Writer.h"
#include "lattix/xml/security/NodeIterator.h"

namespace Lattix {
namespace Xml {
namespace Security {

// Turns the subtree of an apex element into its canonical bytes.
class CanonicalizerInt {
public:
   // The iterator stands on the apex, which is rendered whatever its filter says; the filter
   // decides about every node below it. An apex that is not an element: TypeMismatchException.
   virtual void Canonicalize(const NodeIterator& apex, Lattix::Writer* writer) = 0;
   virtual ~CanonicalizerInt() = default;
};

} // namespace Security
} // namespace Xml
} // namespace Lattix
