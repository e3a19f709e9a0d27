#pragma once

#include <string>

#include "lattix/main/Ref.h"
#include "plexo/soap/parse/ReferenceContext.h"

namespace Lattix {
class Reader;
}

namespace Plexo {

class Any;
class ManagedMethod;
class Version;

namespace Soap {

namespace Parse {
class DocumentReader;
}

// Reads the body of a SOAP response to a call of the method, to its end,
// into result. False with the reason in the log. The reader must be made
// for responses.
bool DeserializeResponseBody(Parse::DocumentReader& documentReader, Lattix::Reader* body,
                             const ManagedMethod* method, Version* version, Lattix::Ref<Any>& result,
                             std::string& log, const Parse::ReferenceContext& referenceContext);

} // namespace Soap
} // namespace Plexo
