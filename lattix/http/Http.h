#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/Logger.h"

namespace Lattix {
namespace Http {

// The logger "IO.Http" of request-level messages; built during static
// initialisation and never destroyed, so pool threads may log while the
// process exits.
Service::Logger* HttpLogger();

// A status code and its reason phrase as it goes on the wire.
struct HttpStatus {
   int32_t code;
   std::string reason;
};

// The constant record of a code of the table; any other code throws
// NotFoundException "HTTP Response code: <code>".
const HttpStatus& GetHttpStatus(int32_t code);

// A formatter argument writing "HTTP Status:<code> '<reason>'". The record must
// outlive the formatting call.
FormatArg FormatHttpStatus(const HttpStatus& status);


// "+" becomes a blank and "%" with two hexadecimal digits the octet they give;
// a "%" without two digits after it stays. The octets are not validated.
std::string UrlDecode(const std::string& text);
// The same into out, which must be empty; length must be non-negative.
void UrlDecodeAppend(const char* octets, int32_t length, std::string& out);

// Letters, digits and "-._~" stay; every other octet becomes "%" and two
// lower-case hexadecimal digits.
std::string PercentEncode(const std::string& text);

// Escapes the double quote, "&", "<" and ">".
std::string HtmlEscape(const std::string& text);
// As HtmlEscape, with a line feed, a carriage return, or CR LF as one "<br />".
std::string HtmlEscapeWithBreaks(const std::string& text);
// Appends the escaped form of one octet.
void HtmlEscapeChar(char octet, std::string& out);

// Adds the pairs of "name=value&name=value" to parameters: values are
// URL-decoded, names are not; a pair without a name is dropped and a later
// pair replaces an earlier one of the same name.
void ParseFormParameters(const std::string& text, std::map<std::string, std::string>& parameters);

// The host as it must appear before ":port": trimmed, and in brackets when it
// holds at least two colons and none are there yet.
std::string BracketIpv6Host(const std::string& host);

// The failure of a read or write is the peer's reset or abort of the
// connection: the caller's own doing, logged below error.
bool IsResetByPeer(const Exception* error);

} // namespace Http
} // namespace Lattix
