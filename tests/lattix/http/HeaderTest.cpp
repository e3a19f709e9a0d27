/*
 * Exercises header parsing, storage and writing: field blocks, status lines, cookies, content
 * length, connection fields, dates and the extraction of a tracing context. Outcome turns a thrown
 * exception into a message and a Failure, so a failing row can go on to check what the header
 * still holds. FieldsOf and CookiesOf flatten the header into strings that are compared as whole
 * lists, order included. The tracing test relies on a global tracer, which ScopedTracer installs
 * and takes away again.
 */
#include "lattix/http/Header.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <regex>
#include <string>
#include <typeinfo>
#include <vector>

#include <opentracing/propagation.h>

#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/Ref.h"
#include "lattix/main/Tracing.h"
#include "lattix/system/DateTime.h"
#include "tests/lattix/main/TestTracer.h"

namespace {

using Lattix::Ref;
using Lattix::Http::Cookie;
using Lattix::Http::CookieList;
using Lattix::Http::Header;
using Lattix::Http::HeaderMap;
using Lattix::Http::ResponseHeader;

// NONE stands both for no exception and for a Lattix::Exception of a type not listed here. The
// message that Outcome returns beside it separates the two, since a row without an error expects
// "".
enum class Failure { NONE, MALFORMED, NUMBER_FORMAT, NUMBER_RANGE, NOT_FOUND };

// Compares the exact dynamic type, unlike a catch clause, which also accepts derived classes. An
// exception derived from MalformedHeaderException would therefore come out as NONE and fail a row
// that expects MALFORMED.
Failure KindOf(const Lattix::Exception& exception)
{
   const std::type_info& type = typeid(exception);
   if (type == typeid(Lattix::Http::MalformedHeaderException)) {
      return Failure::MALFORMED;
   }
   if (type == typeid(Lattix::NumberFormatException)) {
      return Failure::NUMBER_FORMAT;
   }
   if (type == typeid(Lattix::NumberRangeException)) {
      return Failure::NUMBER_RANGE;
   }
   if (type == typeid(Lattix::NotFoundException)) {
      return Failure::NOT_FOUND;
   }
   return Failure::NONE;
}

// Runs the parse and reports what it threw: ("", NONE) when nothing.
template <typename Parse>
std::pair<std::string, Failure> Outcome(Parse parse)
{
   // Only exceptions of the Lattix family become a result. Anything else passes through and fails
   // the running test instead of being compared with a row.
   try {
      parse();
   } catch (const Lattix::Exception& exception) {
      return {exception.what(), KindOf(exception)};
   }
   return {"", Failure::NONE};
}

// Lists the fields in the order of HeaderMap, which ignores case: b, A and C come out as A=1, b=2,
// C=3. The key shows the spelling under which the field was first stored.
std::vector<std::string> FieldsOf(const Header& header)
{
   HeaderMap fields;
   header.GetHeaders(fields);
   std::vector<std::string> lines;
   for (const auto& field : fields) {
      lines.push_back(field.first + "=" + field.second);
   }
   return lines;
}

// Lists the cookies in stored order as "name=value path"; flags are left out. Each reference is
// used without a null check, so this depends on the header storing no null cookie. The rows with a
// malformed cookie and the AddCookie(nullptr) call hold the header to that.
std::vector<std::string> CookiesOf(const Header& header)
{
   CookieList cookies;
   header.GetCookies(cookies);
   std::vector<std::string> names;
   for (const Ref<Cookie>& cookie : cookies) {
      names.push_back(cookie->GetName() + "=" + cookie->GetValue() + " " + cookie->GetPath());
   }
   return names;
}

TEST(HeaderParse, FieldBlockOfARequestOrAResponse)
{
   struct Case {
      bool request;
      std::string block;
      std::vector<std::string> fields;  // in map order, also what stays after a failure
      std::vector<std::string> cookies; // "name=value path"
      // A new header answers 0. A block that parses to its end without the field changes this to
      // -1, while one that fails earlier leaves the 0. A negative field gives -1 together with the
      // error.
      int64_t contentLength;
      std::string contentType;          // "-" when absent
      std::string error;
      Failure failure;
   };
   // Repeated fields are joined with a comma, but empty values add none: "", z and "" give "z".
   // That join is also why lengths 5 and 6 fail as a number: the text to convert is "5,6". Folded
   // lines keep their CRLF and indentation inside the value. A bare line feed ends no line, so "X:
   // a\nY: b" is a single field named X.
   const Case cases[] = {
      {true, "\r\n", {}, {}, -1, "-", "", Failure::NONE},
      {true, "Host : example\r\n\r\n", {"Host=example"}, {}, -1, "-", "", Failure::NONE},
      {true, "  Host\t:\t x y \t\r\n\r\n", {"Host=x y"}, {}, -1, "-", "", Failure::NONE},
      {true, "Accept: a\r\naccept: b\r\n\r\n", {"Accept=a,b"}, {}, -1, "-", "", Failure::NONE},
      {true, "X-Empty:\r\n\r\n", {"X-Empty="}, {}, -1, "-", "", Failure::NONE},
      {true, "X-Empty:\r\nX-Empty: z\r\nx-empty:\r\n\r\n", {"X-Empty=z"}, {}, -1, "-", "", Failure::NONE},
      {true, "X: a\r\n b\r\n\r\n", {"X=a\r\n b"}, {}, -1, "-", "", Failure::NONE},
      {true, "X: a\r\n\tb\r\n c\r\nY: 1\r\n\r\n", {"X=a\r\n\tb\r\n c", "Y=1"}, {}, -1, "-", "", Failure::NONE},
      {true, "NoColon here\r\n\r\n", {"NoColon here="}, {}, -1, "-", "", Failure::NONE},
      {true, "b: 2\r\nA: 1\r\nC: 3\r\n\r\n", {"A=1", "b=2", "C=3"}, {}, -1, "-", "", Failure::NONE},
      {true, "Time: 10:20:30\r\n\r\n", {"Time=10:20:30"}, {}, -1, "-", "", Failure::NONE},
      // The two fields the message layer reads.
      {true, "content-type: text/xml\r\n\r\n", {"content-type=text/xml"}, {}, -1, "text/xml", "",
       Failure::NONE},
      {true, "Content-Length:  42 \r\n\r\n", {"Content-Length=42"}, {}, 42, "-", "", Failure::NONE},
      {true, "Content-Length:\r\n\r\n", {"Content-Length="}, {}, 0, "-", "", Failure::NONE},
      {true, "Content-Length: 12abc\r\n\r\n", {"Content-Length=12abc"}, {}, 0, "-",
       "Error formatting number", Failure::NUMBER_FORMAT},
      {true, "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", {"Content-Length=5,6"}, {}, 0, "-",
       "Error formatting number", Failure::NUMBER_FORMAT},
      {true, "Content-Length: 99999999999999999999\r\n\r\n", {"Content-Length=99999999999999999999"}, {}, 0,
       "-", "Number range exception", Failure::NUMBER_RANGE},
      {true, "Content-Length: -1\r\n\r\n", {"Content-Length=-1"}, {}, -1, "-",
       "Content-Length is a negative value", Failure::MALFORMED},
      // Cookies: the request's Cookie and the response's Set-Cookie lines only.
      {true, "Cookie: a=1; b=2\r\nCOOKIE: c=3; $Path=/c\r\n\r\n", {}, {"b=2 /", "a=1 /", "c=3 /c"}, -1,
       "-", "", Failure::NONE},
      {true, "Set-Cookie: a=1\r\n\r\n", {"Set-Cookie=a=1"}, {}, -1, "-", "", Failure::NONE},
      {true, "Cookie:\r\n\r\n", {"Cookie="}, {}, -1, "-", "", Failure::NONE},
      {true, "Cookie: a=\"1; b=2\r\n\r\n", {}, {"b=2 /"}, -1, "-", "", Failure::NONE},
      {false, "Set-Cookie: sid=x; Path=/p; Secure\r\nset-cookie: t=y\r\n\r\n", {}, {"sid=x /p", "t=y /"},
       -1, "-", "", Failure::NONE},
      {false, "Cookie: a=1\r\n\r\n", {"Cookie=a=1"}, {}, -1, "-", "", Failure::NONE},
      // Malformed blocks keep what came before the failure.
      {true, "", {}, {}, 0, "-", "Last CRLF not found", Failure::MALFORMED},
      {true, "X: a\r\n", {"X=a"}, {}, 0, "-", "Last CRLF not found", Failure::MALFORMED},
      {true, "X: a\r\n\n\n", {"X=a"}, {}, 0, "-", "Last CRLF not found", Failure::MALFORMED},
      {true, "X: a\r\nY", {"X=a"}, {}, 0, "-", "Last CRLF not found", Failure::MALFORMED},
      {true, "X: a", {}, {}, 0, "-", "Next CRLF not found", Failure::MALFORMED},
      {true, "X: a\nY: b\n\r\n", {"X=a\nY: b"}, {}, 0, "-", "Last CRLF not found", Failure::MALFORMED},
      {true, "X: a\r\nY: b\r\n zz", {"X=a"}, {}, 0, "-", "Next CRLF not found", Failure::MALFORMED},
      {true, std::string("X: a\0\r\n\r\n", 9), {}, {}, 0, "-", "Next CRLF not found", Failure::MALFORMED},
      {true, "\r\n\r\n", {}, {}, 0, "-", "Empty chunk", Failure::MALFORMED},
      {true, "X: a\r\n\r\nY: b\r\n\r\n", {"X=a"}, {}, 0, "-", "Empty chunk", Failure::MALFORMED},
      {true, "A: 1\r\n: v\r\n\r\n", {"A=1"}, {}, 0, "-", "Empty field name", Failure::MALFORMED},
      {true, " \t : v\r\n\r\n", {}, {}, 0, "-", "Empty field name", Failure::MALFORMED},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(::testing::PrintToString(c.block));
      // Declared outside the lambda, so it survives a throw and the checks below can read the
      // fields stored before the failure.
      Header header;
      // The length comes from size(), not from a terminator, so the row with a NUL byte passes all
      // 9 of its bytes to the parser.
      int32_t length = static_cast<int32_t>(c.block.size());
      auto outcome = Outcome([&] {
         if (c.request) {
            header.ParseRequestFields(c.block.data(), length);
         } else {
            header.ParseResponseFields(c.block.data(), length);
         }
      });
      EXPECT_EQ(c.error, outcome.first);
      EXPECT_EQ(c.failure, outcome.second);
      EXPECT_EQ(c.fields, FieldsOf(header));
      EXPECT_EQ(c.cookies, CookiesOf(header));
      EXPECT_EQ(c.contentLength, header.GetContentLength());
      std::string type;
      // The call in the condition fills type before the chosen branch reads it. "-" marks an
      // absent content type, which "" could not tell from an empty one.
      EXPECT_EQ(c.contentType, header.GetContentType(type) ? type : "-");
   }
}

TEST(HeaderParse, StatusLineAndResponseHead)
{
   struct Case {
      std::string head;
      bool wholeHead; // ParseResponseHead, else ParseStatusLine
      int32_t statusCode;
      std::string reason;
      // Parsing a status line alone leaves the initial 0. A whole head whose fields lack a length
      // gives -1. "HTTP/1.1 204 No Content\r\n" has nothing after its first CRLF, so no field
      // block is parsed and the 0 stays.
      int64_t contentLength;
      std::string error;
      Failure failure;
   };
   // The reason is looked up from the code and not taken from the line: "404 x" reports "Not
   // Found". That is why the unlisted code 299 fails with NOT_FOUND, and so does "abc", which
   // reads as 0. The code must be three characters followed by a space, so both "20 OK" and "2000
   // OK" miss their second SP.
   const Case cases[] = {
      {"HTTP/1.1 200 OK", false, 200, "OK", 0, "", Failure::NONE},
      {"HTTP/1.0  404 x", false, 404, "Not Found", 0, "", Failure::NONE},
      {"HTTP/1.1 200 ", false, 200, "OK", 0, "", Failure::NONE},
      {"HTTP/1.1 415 Unsupported", false, 415, "Unsuppored Media Type", 0, "", Failure::NONE},
      {"HTTP/1.1 200", false, 0, "", 0, "Second SP not found", Failure::MALFORMED},
      {"HTTP/1.1 20 OK", false, 0, "", 0, "Second SP not found", Failure::MALFORMED},
      {"HTTP/1.1 2000 OK", false, 0, "", 0, "Second SP not found", Failure::MALFORMED},
      {"HTTP/1.1    ", false, 0, "", 0, "Second SP not found", Failure::MALFORMED},
      {"HTTP/2.0 200 OK", false, 0, "", 0, "Unknown HTTP-Version: HTTP/2.0", Failure::MALFORMED},
      {"http/1.1 200 OK", false, 0, "", 0, "Unknown HTTP-Version: http/1.1", Failure::MALFORMED},
      {"HTTP/1.1", false, 0, "", 0, "First SP not found", Failure::MALFORMED},
      {"HTTP/1.1 ", false, 0, "", 0, "Second SP not found", Failure::MALFORMED},
      {"HTTP/1.1x200 OK", false, 0, "", 0, "First SP not found", Failure::MALFORMED},
      {"", false, 0, "", 0, "First SP not found", Failure::MALFORMED},
      {"HTTP/1.1 299 X", false, 0, "", 0, "HTTP Response code: 299", Failure::NOT_FOUND},
      {"HTTP/1.1 abc X", false, 0, "", 0, "HTTP Response code: 0", Failure::NOT_FOUND},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", true, 200, "OK", 5, "", Failure::NONE},
      {"HTTP/1.1 200 OK\r\nX: 1\r\n\r\n", true, 200, "OK", -1, "", Failure::NONE},
      {"HTTP/1.1 204 No Content\r\n", true, 204, "No Content", 0, "", Failure::NONE},
      {"HTTP/1.1 200 OK", true, 0, "", 0, "First CRLF not found", Failure::MALFORMED},
      {"HTTP/1.1 200 OK\n\n", true, 0, "", 0, "First CRLF not found", Failure::MALFORMED},
      {"HTTP/1.1 200 OK\r\nX: 1\r\n", true, 200, "OK", 0, "Last CRLF not found", Failure::MALFORMED},
      {"HTTP/1.1 200\r\n\r\n", true, 0, "", 0, "Second SP not found", Failure::MALFORMED},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(::testing::PrintToString(c.head));
      ResponseHeader header;
      int32_t length = static_cast<int32_t>(c.head.size());
      auto outcome = Outcome([&] {
         if (c.wholeHead) {
            header.ParseResponseHead(c.head.data(), length);
         } else {
            header.ParseStatusLine(c.head.data(), length);
         }
      });
      EXPECT_EQ(c.error, outcome.first);
      EXPECT_EQ(c.failure, outcome.second);
      // A failure in the status line leaves code 0 and an empty reason. A failure in the fields
      // after it does not undo the line: the row with "X: 1\r\n" and no final CRLF still reports
      // 200 and "OK".
      EXPECT_EQ(c.statusCode, header.GetStatusCode());
      EXPECT_EQ(c.reason, header.GetReason());
      EXPECT_EQ(c.contentLength, header.GetContentLength());
   }
}

// Turns the output parameter of CreateCookie into a return value, so a cookie can be made inside a
// call or an initializer list.
Ref<Cookie> MakeCookie(const std::string& name, const std::string& value)
{
   Ref<Cookie> cookie;
   Lattix::Http::CreateCookie(name, value, cookie);
   return cookie;
}

TEST(HeaderText, CookiesFieldsThenLength)
{
   Header header;
   // A header nobody has touched has length 0, not an unset length, so the line is written.
   EXPECT_EQ("Content-Length: 0\r\n\r\n", header.ToString());

   header.SetContentLength(5);
   header.SetField("b", "2");
   header.SetField("A", "1");
   Ref<Cookie> first = MakeCookie("sid", "abc");
   first->SetHttpOnly(true);
   header.AddCookie(first);
   header.AddCookie(MakeCookie("t", "x"));
   // The order of the output is fixed and does not follow the calls: cookies, fields in map order,
   // the length, then the empty line. SetContentLength came first above and is still written last,
   // and A precedes b although b was set first.
   EXPECT_EQ("Set-Cookie: sid=\"abc\"; Path=/; HttpOnly; t=\"x\"; Path=/; \r\n"
             "A: 1\r\n"
             "b: 2\r\n"
             "Content-Length: 5\r\n"
             "\r\n",
             header.ToString());

   // The content type is written only as a field.
   Header parsed;
   std::string block = "Content-Type: text/plain\r\n\r\n";
   parsed.ParseRequestFields(block.data(), static_cast<int32_t>(block.size()));
   // With -1 no Content-Length line is written, so the text can equal the input block. A content
   // type written from anywhere but the fields would show up as a second line.
   parsed.SetContentLength(-1);
   EXPECT_EQ(block, parsed.ToString());
}

TEST(HeaderFields, NamesIgnoreCaseAndKeepTheirFirstSpelling)
{
   Header header;
   // Same name in another case: the second call replaces the value, but the key of the first call
   // stays.
   header.SetField("content-type", "a");
   header.SetField("Content-Type", "b");
   EXPECT_EQ(std::vector<std::string>{"content-type=b"}, FieldsOf(header));

   std::string value;
   EXPECT_TRUE(header.GetField("CONTENT-TYPE", value));
   EXPECT_EQ("b", value);
   const char* data = nullptr;
   // Starts at a value no lookup here returns, so a FindField that leaves it alone would be
   // noticed.
   size_t length = 99;
   ASSERT_TRUE(header.FindField("Content-type", data, length));
   EXPECT_EQ("b", std::string(data, length));
   // A header set by a response is not its parsed content type.
   EXPECT_FALSE(header.GetContentType(value));

   // Removal ignores case too. After it a failed FindField must reset both outputs, so a caller
   // cannot go on using the pointer from the earlier hit.
   header.RemoveField("CONTENT-type");
   EXPECT_FALSE(header.GetField("content-type", value));
   EXPECT_FALSE(header.FindField("content-type", data, length));
   EXPECT_EQ(nullptr, data);
   EXPECT_EQ(0u, length);
   // Removing a name that is not there must do nothing and must not throw.
   header.RemoveField("absent");

   // The copy replaces what the caller's map held.
   HeaderMap copy{{"stale", "1"}};
   header.SetField("X", "y");
   header.GetHeaders(copy);
   // Checked before the lookup below, because operator[] inserts a missing key and would change
   // the size. That lookup uses "x" for a field set as "X": the copied map still ignores case.
   EXPECT_EQ(1u, copy.size());
   EXPECT_EQ("y", copy["x"]);
}

TEST(HeaderFields, LengthStates)
{
   Header header;
   // 77 is a marker. It must be overwritten when a length is known and must survive when none is,
   // as the check after SetContentLength(-1) shows.
   int64_t length = 77;
   EXPECT_EQ(0, header.GetContentLength());
   EXPECT_TRUE(header.TryGetContentLength(length));
   EXPECT_EQ(0, length);

   header.SetContentLength(-1);
   length = 77;
   EXPECT_FALSE(header.TryGetContentLength(length));
   EXPECT_EQ(77, length);
   EXPECT_EQ(-1, header.GetContentLength());

   // Negative lengths collapse into the one unset state: -9 reads back as -1, not as -9.
   header.SetContentLength(-9);
   EXPECT_EQ(-1, header.GetContentLength());
   EXPECT_FALSE(header.TryGetContentLength(length));
}

TEST(HeaderFields, ConnectionAndTransferEncoding)
{
   struct Case {
      const char* name;
      const char* value; // null: no such field
      bool keepAlive;
      bool chunked;
   };
   // The value "close" counts only in this exact form; "Close", " close" and "keep-alive, close"
   // leave the connection alive. For Transfer-Encoding it is the other way round: just being
   // present means chunked, even with an empty value, unless the value is "identity" in whatever
   // case. Field names ignore case in both.
   const Case cases[] = {
      {"Connection", nullptr, true, false},
      {"Connection", "keep-alive", true, false},
      {"Connection", "Close", true, false},
      {"connection", "close", false, false},
      {"Connection", "keep-alive, close", true, false},
      {"Connection", " close", true, false},
      {"Transfer-Encoding", "IDENTITY", true, false},
      {"transfer-encoding", "chunked", true, true},
      {"Transfer-Encoding", "gzip", true, true},
      {"Transfer-Encoding", "", true, true},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ": " + (c.value ? c.value : "<none>"));
      Header header;
      // A null value leaves the field out, which is not the same as setting it to "": the empty
      // Transfer-Encoding row expects chunked.
      if (c.value != nullptr) {
         header.SetField(c.name, c.value);
      }
      EXPECT_EQ(c.keepAlive, header.IsKeepAlive());
      EXPECT_EQ(c.chunked, header.IsChunked());
   }
}

TEST(HeaderCookies, AddReplaceFindAndClear)
{
   Header header;
   // Null is ignored: the list checked below has just the four real cookies.
   header.AddCookie(nullptr);
   header.AddCookie(MakeCookie("a", "1"));
   header.AddCookie(MakeCookie("b", "2"));
   header.AddCookie(MakeCookie("a", "3"));
   header.AddCookie(MakeCookie("A", "4"));
   // AddCookie keeps duplicates and the order of the calls. Unlike field names, cookie names are
   // case-sensitive, so a and A are different cookies.
   EXPECT_EQ((std::vector<std::string>{"a=1 /", "b=2 /", "a=3 /", "A=4 /"}), CookiesOf(header));

   Ref<Cookie> found;
   // With two cookies named a, the first one added is found, so the value is 1 and not 3.
   ASSERT_TRUE(header.GetCookie("a", found));
   EXPECT_EQ("1", found->GetValue());
   ASSERT_TRUE(header.GetCookie("A", found));
   EXPECT_EQ("4", found->GetValue());
   Ref<Cookie> untouched = MakeCookie("keep", "me");
   // A second reference to the same cookie, so that a lookup that misses can be shown to leave the
   // caller's reference as it was.
   Ref<Cookie> out = untouched;
   EXPECT_FALSE(header.GetCookie("c", out));
   EXPECT_EQ(untouched.Get(), out.Get());

   // Removes both cookies named a, with values 1 and 3, and appends the new one at the end instead
   // of putting it in an old place. A stays, since its name differs in case.
   header.AddOrReplaceCookie(MakeCookie("a", "5"));
   EXPECT_EQ((std::vector<std::string>{"b=2 /", "A=4 /", "a=5 /"}), CookiesOf(header));

   // The stale entry must be gone after GetCookies. The size is asserted because elements 0 and 2
   // are read at the end of the test.
   CookieList list{MakeCookie("stale", "0")};
   header.GetCookies(list);
   ASSERT_EQ(3u, list.size());

   // Gives the header a parsed content type and a length of 3, so that Clear has both to reset.
   std::string block = "Content-Type: text/html\r\nContent-Length: 3\r\n\r\n";
   header.ParseRequestFields(block.data(), static_cast<int32_t>(block.size()));
   header.Clear();
   std::string type;
   EXPECT_FALSE(header.GetContentType(type));
   // Clear leaves the length unset, unlike the 0 of a new header. So the cleared header is written
   // as a bare CRLF, without "Content-Length: 0".
   EXPECT_EQ(-1, header.GetContentLength());
   EXPECT_TRUE(FieldsOf(header).empty());
   EXPECT_TRUE(CookiesOf(header).empty());
   EXPECT_EQ("\r\n", header.ToString());
   // Cookies handed out outlive the clear.
   EXPECT_EQ("a", list[2]->GetName());
   EXPECT_EQ("2", list[0]->GetValue());
}

// The readers bound the head; the block itself takes any number and size of fields.
TEST(HeaderParse, NoLimitOfItsOwn)
{
   std::string block;
   for (int i = 0; i < 600; ++i) {
      block += Lattix::FormatToString("X-Field-%1: value number %2\r\n", i, i);
   }
   std::string big(40000, 'v');
   block += "X-Big: " + big + "\r\n";
   std::string cookies;
   // Each piece ends in "; ", the last one too. That trailing separator must not add a cookie to
   // the 300.
   for (int i = 0; i < 300; ++i) {
      cookies += Lattix::FormatToString("c%1=%2; ", i, i);
   }
   block += "Cookie: " + cookies + "\r\n\r\n";

   Header header;
   header.ParseRequestFields(block.data(), static_cast<int32_t>(block.size()));
   // 600 numbered fields plus X-Big. The Cookie line is not counted, because its cookies are
   // stored separately.
   EXPECT_EQ(601u, FieldsOf(header).size());
   std::string value;
   ASSERT_TRUE(header.GetField("x-field-599", value));
   EXPECT_EQ("value number 599", value);
   ASSERT_TRUE(header.GetField("X-Big", value));
   EXPECT_EQ(big, value);
   std::vector<std::string> parsed = CookiesOf(header);
   // Asserted first, since front() and back() need a non-empty vector. All 300 cookies came in one
   // line and a line is delivered last first, so c299 leads and c0 ends the list.
   ASSERT_EQ(300u, parsed.size());
   EXPECT_EQ("c299=299 /", parsed.front());
   EXPECT_EQ("c0=0 /", parsed.back());
}

TEST(HeaderParse, ParsingAddsToWhatIsThere)
{
   Header header;
   std::string first = "Cookie: a=1\r\nX: 1\r\nContent-Type: t/1\r\n\r\n";
   std::string second = "Cookie: b=2\r\nx: 2\r\n\r\n";
   header.ParseRequestFields(first.data(), static_cast<int32_t>(first.size()));
   header.ParseRequestFields(second.data(), static_cast<int32_t>(second.size()));
   // The second block's "x: 2" joins the existing field as if both lines had been in one block,
   // giving "1,2" under the first spelling X.
   EXPECT_EQ(std::vector<std::string>({"Content-Type=t/1", "X=1,2"}), FieldsOf(header));
   // The reversal applies within one Cookie line. Between lines and between parses the cookies
   // keep their order, so a stays before b.
   EXPECT_EQ(std::vector<std::string>({"a=1 /", "b=2 /"}), CookiesOf(header));
   std::string type;
   // The second block has no Content-Type, and parsing it must not wipe the one already read.
   ASSERT_TRUE(header.GetContentType(type));
   EXPECT_EQ("t/1", type);
}

TEST(HeaderDate, WrittenThroughTheFormatter)
{
   struct Case {
      Lattix::System::DateTime time;
      std::string expected;
   };
   // The seconds are the last constructor argument and their fraction is cut off: 9.75 is written
   // as 09. The day has no leading zero, while hour, minute and second have two digits. The second
   // row gives the instant of the first one as microseconds since 1970: 784111777 seconds, written
   // the same way.
   const Case cases[] = {
      {Lattix::System::DateTime(1994, 11, 6, 8, 49, 0, 37), "Sun, 6 Nov 1994 08:49:37 GMT"},
      {Lattix::System::DateTime::FromMicros(784111777000000LL, false), "Sun, 6 Nov 1994 08:49:37 GMT"},
      {Lattix::System::DateTime(2000, 1, 1, 0, 0, 0, 0), "Sat, 1 Jan 2000 00:00:00 GMT"},
      {Lattix::System::DateTime(2008, 2, 29, 12, 5, 0, 9.75), "Fri, 29 Feb 2008 12:05:09 GMT"},
      {Lattix::System::DateTime(2024, 12, 31, 23, 59, 0, 59), "Tue, 31 Dec 2024 23:59:59 GMT"},
      {Lattix::System::DateTime(2101, 7, 14, 1, 2, 0, 3), "Thu, 14 Jul 2101 01:02:03 GMT"},
      {Lattix::System::DateTime(1970, 1, 1, 0, 0, 0, 0), "Thu, 1 Jan 1970 00:00:00 GMT"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.expected);
      EXPECT_EQ(c.expected, Lattix::FormatToString("%1", Lattix::Http::MakeHttpDateArg(c.time)));
   }

   // As one argument among others of a response head.
   Lattix::System::DateTime now = Lattix::System::DateTime::GetUtcNow();
   // The date is formatted here and again in the response head below, both times from the same
   // now, so a clock tick between the two calls cannot make them differ.
   std::string date = Lattix::FormatToString("%1", Lattix::Http::MakeHttpDateArg(now));
   // The current time is not known in advance, so only the shape is checked, with an unpadded day
   // such as "6" allowed.
   EXPECT_TRUE(std::regex_match(
      date, std::regex("(Sun|Mon|Tue|Wed|Thu|Fri|Sat), [1-9][0-9]? [A-Z][a-z][a-z] 2[0-9][0-9][0-9] "
            "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT")))
      << date;
   EXPECT_EQ("HTTP/1.1 200 OK\r\nDate: " + date + "\r\n\r\n",
             Lattix::FormatToString("%1 %2 %3\r\nDate: %4\r\n%5", "HTTP/1.1", 200, "OK",
                                    Lattix::Http::MakeHttpDateArg(now), "\r\n"));
}

// Reads one field from the carrier; "fail" in it makes the extraction fail.
class FieldTracer : public OvoTest::TestTracer {
public:
   using OvoTest::TestTracer::Extract;

   // Has three outcomes: an error when the walk failed, a null context when there is no
   // "trace-id", or a context with that number as its id. The using-declaration above keeps the
   // base class's other Extract overloads visible, which this override would otherwise hide.
   opentracing::expected<std::unique_ptr<opentracing::SpanContext>> Extract(
      const opentracing::HTTPHeadersReader& reader) const override
   {
      // Cleared on each call, so the list shows the last extraction only and not the sum of
      // several.
      seen.clear();
      std::map<std::string, std::string> found;
      auto walked = reader.ForeachKey([&](opentracing::string_view key, opentracing::string_view value)
                                         -> opentracing::expected<void> {
         // Recorded before the check for "stop", so the key that ends the walk is itself in the
         // list.
         seen.push_back(std::string(key));
         if (key == "stop") {
            return opentracing::make_unexpected(opentracing::span_context_corrupted_error);
         }
         // Copies both views into strings, because the map is used after the callback has
         // returned.
         found[std::string(key)] = std::string(value);
         return {};
      });
      if (!walked) {
         return opentracing::make_unexpected(walked.error());
      }
      auto trace = found.find("trace-id");
      // Finding nothing is not an error: the result holds a null pointer. ExtractSpanContext
      // answers null in this case as well as after an error.
      if (trace == found.end()) {
         return std::unique_ptr<opentracing::SpanContext>();
      }
      return std::unique_ptr<opentracing::SpanContext>(
         new OvoTest::TestSpanContext(std::stoull(trace->second), found));
   }

   // Mutable because Extract is const but has to record the keys it was offered.
   mutable std::vector<std::string> seen;
};

// Makes a tracer the global one for a scope. The destructor also runs when a failed ASSERT leaves
// the test early, so the global pointer does not outlive a tracer on the stack. It resets to null
// and not to the previous tracer, so nested scopes would not restore the outer one. Copying is
// deleted, because a destroyed copy would remove the tracer too soon.
class ScopedTracer {
public:
   explicit ScopedTracer(opentracing::Tracer* tracer) { Kwl::SetGlobalTracer(tracer); }
   ~ScopedTracer() { Kwl::SetGlobalTracer(nullptr); }
   ScopedTracer(const ScopedTracer&) = delete;
   ScopedTracer& operator=(const ScopedTracer&) = delete;
};

TEST(HeaderTracing, SpanContextFromTheFields)
{
   Header header;
   // The cookie named trace-id is a decoy: if cookies were offered to the tracer, the id could
   // become 9 instead of 42.
   std::string block = "Cookie: trace-id=9\r\nb: x\r\ntrace-id: 42\r\nA: y\r\n\r\n";
   header.ParseRequestFields(block.data(), static_cast<int32_t>(block.size()));
   // No tracer is installed yet, so there is no context although the field is present.
   EXPECT_EQ(nullptr, header.ExtractSpanContext());

   FieldTracer tracer;
   // Declared after the tracer and therefore destroyed before it, which takes the pointer out of
   // global use while the tracer still exists.
   ScopedTracer installed(&tracer);
   std::shared_ptr<opentracing::SpanContext> context = header.ExtractSpanContext();
   ASSERT_NE(nullptr, context);
   EXPECT_EQ(42u, dynamic_cast<OvoTest::TestSpanContext&>(*context).id);
   // Every field in map order; cookies are not offered.
   EXPECT_EQ((std::vector<std::string>{"A", "b", "trace-id"}), tracer.seen);

   // The tracer is installed this time but finds no "trace-id", so the null comes from its empty
   // result.
   Header none;
   none.SetField("other", "1");
   EXPECT_EQ(nullptr, none.ExtractSpanContext());

   // The first error ends the walk and the extraction.
   Header failing;
   failing.SetField("a", "1");
   failing.SetField("stop", "1");
   // Sorts after "stop", so the walk must end before reaching it. If the error were ignored, this
   // field would yield a context with id 5 and appear as a third key in seen.
   failing.SetField("trace-id", "5");
   EXPECT_EQ(nullptr, failing.ExtractSpanContext());
   EXPECT_EQ((std::vector<std::string>{"a", "stop"}), tracer.seen);
}

} // namespace
