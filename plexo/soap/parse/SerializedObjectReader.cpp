#include "plexo/soap/parse/SerializedObjectReader.h"

#include "plexo/soap/parse/DocumentReader.h"
#include "plexo/soap/parse/ObjectContextHandler.h"
#include "plexo/typeSystem/Any.h"

namespace Plexo {
namespace Soap {

namespace {

const Parse::DocumentReader::Failures SERIALIZED_OBJECT_FAILURES = {
   "\nUnexpected exception reading serialized object: %1",
   "\nUnknown exception reading serialized object",
   true,
   nullptr,
};

} // namespace

bool ReadSerializedObject(Parse::DocumentReader& documentReader, Lattix::Reader* reader, Type* expectedType,
                          Version* version, Lattix::Ref<Any>& result, std::string& log,
                          const Parse::ReferenceContext& referenceContext)
{
   result = nullptr;
   Parse::ObjectContextHandler root(version, expectedType, result, &documentReader.GetUnsetFields(),
                                    &referenceContext);
   return documentReader.Read(reader, &root, log, SERIALIZED_OBJECT_FAILURES);
}

} // namespace Soap
} // namespace Plexo
