/*
 * Runs one response body through a document reader, with a chain of response handlers as the
 * receiver of its elements.
 */
#include "plexo/soap/parse/ResponseReader.h"

#include "plexo/soap/parse/DocumentReader.h"
#include "plexo/soap/parse/ResponseContextHandlers.h"
#include "plexo/typeSystem/Any.h"

namespace Plexo {
namespace Soap {

namespace {

// The entries match the fields of Failures by position, so their order must follow that struct.
const Parse::DocumentReader::Failures RESPONSE_FAILURES = {
   "\nUnexpected exception reading HTTP response body: %1",
   "\nUnknown exception reading HTTP response body",
   false,
   "Failed to parse buffer in DeserializeResponseBody method:\n%1\n",
};

} // namespace

bool DeserializeResponseBody(Parse::DocumentReader& documentReader, Lattix::Reader* body,
                             const ManagedMethod* method, Version* version, Lattix::Ref<Any>& result,
                             std::string& log, const Parse::ReferenceContext& referenceContext)
{
   // Cleared first, so a failure before the response element ends leaves null. A later failure can
   // leave a value behind, so callers must go by the return value.
   result = nullptr;
   Parse::ResponseTarget target = {version, method, &result, &documentReader.GetUnsetFields(), &referenceContext};
   // The handlers hold pointers to these arguments, so root is kept on the stack and is used no
   // longer than Read runs.
   Parse::ResponseContextHandler root(target);
   return documentReader.Read(body, &root, log, RESPONSE_FAILURES);
}

} // namespace Soap
} // namespace Plexo
