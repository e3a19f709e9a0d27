#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lattix/main/Writer.h"
#include "lattix/system/DateTime.h"

namespace Lattix {
namespace Xml {
class ElementNode;
}
} // namespace Lattix

namespace Plexo {

class RequestContext;
class Version;

namespace Soap {

// The opening tag of the WS-Security header, declaring "wsse", "wsse11" and "wsu".
extern const char SECURITY_HEADER_START[];
extern const char SECURITY_HEADER_END[];

// The SOAP header of an outgoing request: one root element per context value,
// in ascending key order, then the security block when the context carries a
// token (with a timestamp when it also carries a signing key). Nothing at all
// for a context without values and token. The context stays locked meanwhile.
void WriteSoapHeader(RequestContext* requestContext, Version* version, Lattix::Writer* writer);

// "YYYY-MM-DDTHH:MM:SS.mmm" and the zone designator; a value with a zone
// offset is written as the same instant in UTC, with "Z".
void WriteDateTimeText(Lattix::Writer* writer, const Lattix::System::DateTime& value);

// The text of the element's first text child; empty when it has none.
std::string GetElementText(const Lattix::Xml::ElementNode* element);
// The element's text converted. Numbers: NumberFormatException (also for an
// element without text) or NumberRangeException; booleans "true", "1",
// "false", "0" in any case, else TypeMismatchException with the lower-cased
// text; base64: InvalidArgumentException with the element's qualified name;
// date-times: the ISO 8601 reader's failure.
void GetElementText(const Lattix::Xml::ElementNode* element, int32_t& value);
void GetElementText(const Lattix::Xml::ElementNode* element, int16_t& value);
void GetElementText(const Lattix::Xml::ElementNode* element, uint8_t& value);
void GetElementText(const Lattix::Xml::ElementNode* element, int64_t& value);
void GetElementText(const Lattix::Xml::ElementNode* element, float& value);
void GetElementText(const Lattix::Xml::ElementNode* element, double& value);
void GetElementText(const Lattix::Xml::ElementNode* element, Lattix::System::DateTime& value);
void GetElementText(const Lattix::Xml::ElementNode* element, std::string& value);
void GetElementText(const Lattix::Xml::ElementNode* element, std::vector<uint8_t>& value);
void GetElementText(const Lattix::Xml::ElementNode* element, bool& value);

// The text of the named child element when its first child is text; empty
// for a missing child, a child without children, or one whose first child is
// not text.
std::string GetChildText(const Lattix::Xml::ElementNode* element, const std::string& name);

} // namespace Soap
} // namespace Plexo
