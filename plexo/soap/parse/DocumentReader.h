#pragma once

#include <cstdint>
#include <string>

#include "plexo/soap/parse/SAXLiteParser.h"
#include "plexo/soap/parse/TypedContextHandler.h"

namespace Lattix {
class Reader;
}

namespace Plexo {
namespace Soap {
namespace Parse {

class ContextHandler;

// One streamed document: the parser, without depth or element limits, and
// the unset-field list its handlers fill, which outlives the read for the
// reader's owner.
class DocumentReader {
public:
   enum Kind {
      // "xsi" is bound in advance, so a document that uses xsi:type without
      // declaring the prefix is still read.
      SERIALIZED_OBJECT,
      RESPONSE,
   };

   // The bytes read and parsed in one step.
   static constexpr int32_t BUFFER_SIZE = 8172;

   // How one kind of read reports what goes wrong.
   struct Failures {
      // "%1" is the exception's message.
      const char* readerException;
      const char* unknownReaderException;
      // Malformed XML raises Lattix::Xml::XMLParseException instead of answering false.
      bool throwsParseErrors;
      // The logger's text for a buffer that failed to parse, or null.
      const char* failedBufferLog;
   };

   explicit DocumentReader(Kind kind);

   DocumentReader(const DocumentReader&) = delete;
   DocumentReader& operator=(const DocumentReader&) = delete;

   UnsetFieldList& GetUnsetFields() { return unsetFields_; }

   // Reads the reader to its end through the root handler; false with the
   // reason in the log.
   bool Read(Lattix::Reader* reader, ContextHandler* root, std::string& log, const Failures& failures);

private:
   bool ParseFailed(const Failures& failures, int32_t length);

   SAXLiteParser parser_;
   UnsetFieldList unsetFields_;
};

} // namespace Parse
} // namespace Soap
} // namespace Plexo
