#pragma once

#include <string>

#include "lattix/main/Ref.h"
#include "plexo/soap/parse/ReferenceContext.h"

namespace Lattix {
class Reader;
}

namespace Plexo {

class Any;
class Type;
class Version;

namespace Soap {

namespace Parse {
class DocumentReader;
}

// Reads one value written in the writer's root form into result (emptied
// first). A null version is taken from the document; a null expected type
// reads a value of any type. False with the reason in the log; malformed
// XML raises Lattix::Xml::XMLParseException. The reader must be made for
// serialized objects.
bool ReadSerializedObject(Parse::DocumentReader& documentReader, Lattix::Reader* reader, Type* expectedType,
                          Version* version, Lattix::Ref<Any>& result, std::string& log,
                          const Parse::ReferenceContext& referenceContext);

} // namespace Soap
} // namespace Plexo
