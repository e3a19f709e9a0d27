// The status table, the HTTP error exception and the text functions for URLs,
// form data, HTML and host names.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "lattix/http/Http.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/StaticInit.h"
#include "tests/support/CapturedLog.h"

namespace {

using Lattix::Http::GetHttpStatus;
using Lattix::Http::HttpException;
using Lattix::Http::HttpStatus;

TEST(HttpStatus, EveryCodeHasItsReasonAsItGoesOnTheWire)
{
   struct Case {
      int32_t code;
      const char* reason;
   };
   const Case cases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authorization Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsuppored Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {526, "Invalid SSL Certificate"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.code);
      const HttpStatus& status = GetHttpStatus(c.code);
      EXPECT_EQ(c.code, status.code);
      EXPECT_EQ(c.reason, status.reason);
      // One constant record per code.
      EXPECT_EQ(&status, &GetHttpStatus(c.code));
   }
}

TEST(HttpStatus, ACodeOutsideTheTableIsNotFound)
{
   for (int32_t code : {418, 0, -1, 99, 208, 306, 308, 428, 431, 511, 527, 600, 2147483647}) {
      SCOPED_TRACE(code);
      try {
         GetHttpStatus(code);
         ADD_FAILURE() << "no exception";
      } catch (const Lattix::NotFoundException& exception) {
         EXPECT_EQ("HTTP Response code: " + std::to_string(code), exception.what());
      }
   }
}

TEST(HttpStatus, TheFormatterArgumentWritesCodeAndReason)
{
   struct Case {
      int32_t code;
      const char* text;
   };
   const Case cases[] = {
      {200, "sent HTTP Status:200 'OK' to 7"},
      {415, "sent HTTP Status:415 'Unsuppored Media Type' to 7"},
      {526, "sent HTTP Status:526 'Invalid SSL Certificate' to 7"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.code);
      EXPECT_EQ(c.text,
                Lattix::FormatToString("sent %1 to %2", Lattix::Http::FormatHttpStatus(GetHttpStatus(c.code)), 7));
   }
   HttpStatus own{299, "Made Up"};
   EXPECT_EQ("HTTP Status:299 'Made Up'", Lattix::FormatToString("%1", Lattix::Http::FormatHttpStatus(own)));
}

TEST(HttpStatus, TheErrorExceptionCarriesTheRecordThroughCloneAndThrow)
{
   for (int32_t code : {503, 415, 404}) {
      SCOPED_TRACE(code);
      const HttpStatus& status = GetHttpStatus(code);
      HttpException exception(status);
      EXPECT_EQ("HTTP error response: " + status.reason, exception.what());
      std::unique_ptr<Lattix::Exception> clone(exception.Clone());
      try {
         clone->Throw();
         ADD_FAILURE() << "no exception";
      } catch (const HttpException& thrown) {
         EXPECT_EQ(code, thrown.GetStatus());
         EXPECT_EQ(status.reason, thrown.GetResponseText());
         EXPECT_EQ(std::string(exception.what()), thrown.what());
      }
   }
   EXPECT_STREQ("HTTP error response: Service Unavailable",
                HttpException(GetHttpStatus(503)).what());
}

TEST(HttpText, UrlDecodeTurnsEscapesAndPlusIntoOctets)
{
   struct Case {
      std::string input;
      std::string decoded;
   };
   const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a+b%20c", "a b c"},
      {"%41%4a%4A%6a", "AJJj"},
      {"%2F%2f", "//"},
      {"100%", "100%"},
      {"%4", "%4"},
      {"%zz", "%zz"},
      {"%4g1", "%4g1"},
      {"%%41", "%A"},
      {"%g%41", "%gA"},
      {"%2B+", "+ "},
      {"%00x", std::string("\0x", 2)},
      {"%c3%a9%FF", "\xc3\xa9\xff"},
      {"a=b&c", "a=b&c"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.input);
      EXPECT_EQ(c.decoded, Lattix::Http::UrlDecode(c.input));
   }
}

TEST(HttpText, UrlDecodeAppendReadsOnlyTheGivenLength)
{
   struct Case {
      const char* octets;
      int32_t length;
      std::string decoded;
   };
   const Case cases[] = {
      {"a%41bc", 4, "aA"},
      // The digits after the length do not count.
      {"%41", 2, "%4"},
      {"%41", 1, "%"},
      {"x+y", 2, "x "},
      {"", 0, ""},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.octets);
      std::string out;
      Lattix::Http::UrlDecodeAppend(c.octets, c.length, out);
      EXPECT_EQ(c.decoded, out);
   }
}

TEST(HttpTextDeathTest, UrlDecodeAppendRefusesANegativeLengthOrAFilledResult)
{
   Lattix::SetStaticInitCompleted();
   OVO_EXPECT_PANIC(
      {
         std::string out;
         Lattix::Http::UrlDecodeAppend("abc", -1, out);
      },
      "ASSERT lattix/http/Http.cpp");
   OVO_EXPECT_PANIC(
      {
         std::string out = "x";
         Lattix::Http::UrlDecodeAppend("abc", 3, out);
      },
      "ASSERT lattix/http/Http.cpp");
}

TEST(HttpText, PercentEncodeKeepsUnreservedOctetsOnly)
{
   struct Case {
      std::string input;
      std::string encoded;
   };
   const Case cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b", "a%20b"},
      {"/", "%2f"},
      {"\xc3\xa9", "%c3%a9"},
      {"+&=?#%", "%2b%26%3d%3f%23%25"},
      {std::string("\0\x7f\xff", 3), "%00%7f%ff"},
      {"!*'()", "%21%2a%27%28%29"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.input);
      EXPECT_EQ(c.encoded, Lattix::Http::PercentEncode(c.input));
      // What is encoded decodes back.
      EXPECT_EQ(c.input, Lattix::Http::UrlDecode(c.encoded));
   }
}

TEST(HttpText, HtmlEscapeReplacesMarkupCharacters)
{
   struct Case {
      std::string input;
      std::string escaped;
      std::string withBreaks;
   };
   const Case cases[] = {
      {"", "", ""},
      {"x<y", "x&lt;y", "x&lt;y"},
      {"\"a\" & 'b' > c", "&quot;a&quot; &amp; 'b' &gt; c", "&quot;a&quot; &amp; 'b' &gt; c"},
      {"&amp;", "&amp;amp;", "&amp;amp;"},
      {"x<y\r\nz", "x&lt;y\r\nz", "x&lt;y<br />z"},
      {"a\nb", "a\nb", "a<br />b"},
      {"a\rb", "a\rb", "a<br />b"},
      {"a\n\rb", "a\n\rb", "a<br /><br />b"},
      {"a\r\n\nb", "a\r\n\nb", "a<br /><br />b"},
      {"a\r\rb", "a\r\rb", "a<br /><br />b"},
      {"end\r", "end\r", "end<br />"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.input);
      EXPECT_EQ(c.escaped, Lattix::Http::HtmlEscape(c.input));
      EXPECT_EQ(c.withBreaks, Lattix::Http::HtmlEscapeWithBreaks(c.input));
   }
   std::string out = "pre:";
   Lattix::Http::HtmlEscapeChar('<', out);
   Lattix::Http::HtmlEscapeChar('\'', out);
   Lattix::Http::HtmlEscapeChar('"', out);
   EXPECT_EQ("pre:&lt;'&quot;", out);
}

TEST(HttpText, FormParametersAreSplitAndTheirValuesDecoded)
{
   using Map = std::map<std::string, std::string>;
   struct Case {
      std::string input;
      Map parameters;
   };
   const Case cases[] = {
      {"a=1&b=%41", {{"a", "1"}, {"b", "A"}}},
      {"a", {{"a", ""}}},
      {"a=", {{"a", ""}}},
      {"=x&b=2", {{"b", "2"}}},
      {"a=b=c", {{"a", "bc"}}},
      {"a=1&a=2", {{"a", "2"}}},
      {"", {}},
      {"&&", {}},
      {"q=a+b%26c&x=%zz", {{"q", "a b&c"}, {"x", "%zz"}}},
      // Names are taken as they stand.
      {"a%20b=1&c+d=2", {{"a%20b", "1"}, {"c+d", "2"}}},
      {"a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.input);
      Map parameters;
      Lattix::Http::ParseFormParameters(c.input, parameters);
      EXPECT_EQ(c.parameters, parameters);
   }
   // Pairs are added to what the map holds; a new pair of a name replaces its value.
   Map parameters{{"kept", "1"}, {"a", "old"}};
   Lattix::Http::ParseFormParameters("a=new&b=2", parameters);
   EXPECT_EQ((Map{{"kept", "1"}, {"a", "new"}, {"b", "2"}}), parameters);
}

TEST(HttpText, BracketIpv6HostBracketsAddressesWithTwoColons)
{
   struct Case {
      std::string host;
      std::string bracketed;
   };
   const Case cases[] = {
      {" ::1 ", "[::1]"},
      {"\t::1\n", "[::1]"},
      {"fe80::1%eth0", "[fe80::1%eth0]"},
      {"2001:db8::8:800:200c:417a", "[2001:db8::8:800:200c:417a]"},
      {"[::1]", "[::1]"},
      {" [::1] ", "[::1]"},
      {"host:8080", "host:8080"},
      {"127.0.0.1", "127.0.0.1"},
      {" example.test ", "example.test"},
      {"", ""},
      {"   ", ""},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.host);
      EXPECT_EQ(c.bracketed, Lattix::Http::BracketIpv6Host(c.host));
   }
}

} // namespace
