/*
 * Runs table rows and short scenarios through the cookie parsers, the whole-field splitters and
 * the text writer. Describe and Attributes flatten a cookie into a string, so a row can state its
 * expected result, a null one included, as plain text. Where a drop is expected to be logged, a
 * CapturedLog is created before the parse and searched after it. References, sinks and logs are
 * local to one loop pass, so rows do not influence each other.
 */
#include "lattix/http/Cookie.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lattix/http/Http.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Ref.h"
#include "tests/support/CapturedLog.h"

namespace {

using Lattix::Ref;
using Lattix::Http::Cookie;
using Lattix::Http::CookieImpl;

// Name, value, path and flags of a cookie in one line; "null" for none.
std::string Describe(Cookie* cookie)
{
   // Null is an expected result of many rows, so it becomes text instead of being dereferenced.
   // The word cannot be mistaken for a real cookie, whose text contains "=".
   if (cookie == nullptr) {
      return "null";
   }
   std::string text = cookie->GetName() + "=" + cookie->GetValue() + " path=" + cookie->GetPath();
   // The flags are appended in a fixed order, whatever order the input had:
   // "sid=a;SECURE;HTTPONLY" still ends in " httponly secure".
   if (cookie->IsHttpOnly()) {
      text += " httponly";
   }
   if (cookie->IsSecure()) {
      text += " secure";
   }
   return text;
}

// Joins the stored attributes as "name=value;" in the order the container yields them. The result
// is "" both for a null cookie, because dynamic_cast of null gives null, and for a cookie without
// attributes. The rows tell these two apart through Describe.
std::string Attributes(Cookie* cookie)
{
   auto impl = dynamic_cast<CookieImpl*>(cookie);
   if (impl == nullptr) {
      return "";
   }
   std::string text;
   for (const auto& attribute : impl->GetAttributes()) {
      text += attribute.first + "=" + attribute.second + ";";
   }
   return text;
}

// One cookie parsed from a field value, as the request (Cookie) or the
// client (Set-Cookie) reads it.
TEST(CookieParse, OneCookieOfEitherField)
{
   // A missing path shows in two places: GetPath answers "/" while the attribute list stays empty.
   // So "a=" expects " path=/" in expected, "" in attributes, and still a written path in text.
   struct Case {
      bool setCookie;
      std::string input;
      std::string expected;   // Describe() of the result
      std::string attributes; // every stored attribute
      std::string text;       // the text form, "" for a null result
      std::string logged;     // the message of the info line, "" for none
   };
   // Only the first "=" splits name from value, so "a=b=c" is name a with value b=c. The first
   // path wins, whichever spelling comes first: "$Path=/d; Path=/e" keeps /d.
   const Case cases[] = {
      {true, "sid=abc; Path=/ui; HttpOnly; Secure", "sid=abc path=/ui httponly secure", "$Path=/ui;",
       "sid=\"abc\"; $Path=/ui", ""},
      {false, "sid=\"abc\"; $Path=/ui; $Version=1", "sid=abc path=/ui", "$Path=/ui;$Version=1;",
       "sid=\"abc\"; Path=/ui", ""},
      {true, "  sid \t=  abc  ", "sid=abc path=/", "", "sid=\"abc\"; $Path=/", ""},
      {true, "a=b=c", "a=b=c path=/", "", "a=\"b=c\"; $Path=/", ""},
      {true, "a=", "a= path=/", "", "a=\"\"; $Path=/", ""},
      // Quotes: a pair goes, a lone one at either end is malformed, one quote alone stays.
      {true, "a=\"x\"", "a=x path=/", "", "a=\"x\"; $Path=/", ""},
      {true, "a=\"\"", "a= path=/", "", "a=\"\"; $Path=/", ""},
      {true, "a=\"", "a=\" path=/", "", "a=\"\"\"; $Path=/", ""},
      {false, "a=\"x", "null", "", "", "Malformed cookie value"},
      {false, "a=x\"", "null", "", "", "Malformed cookie value"},
      {true, "a=\"x\"y\"", "a=x\"y path=/", "", "a=\"x\"y\"; $Path=/", ""},
      // Path attributes of a Set-Cookie value.
      {true, "sid=abc; PATH=/x", "sid=abc path=/x", "$Path=/x;", "sid=\"abc\"; $Path=/x", ""},
      {true, "sid=a; Path=/1; Path=/2", "sid=a path=/1", "$Path=/1;", "sid=\"a\"; $Path=/1", ""},
      {true, "sid=a; Path=\"/q\"", "sid=a path=/q", "$Path=/q;", "sid=\"a\"; $Path=/q", ""},
      {true, "sid=a; Path=", "sid=a path=", "$Path=;", "sid=\"a\"; $Path=", ""},
      {true, "sid=a; Path=\"/q", "null", "", "", "Malformed cookie attribute value"},
      {true, "sid=a; $Path=/d; Path=/e", "sid=a path=/d", "$Path=/d;", "sid=\"a\"; $Path=/d", ""},
      // Flags: only exact words of a Set-Cookie value.
      {true, "sid=a; secure", "sid=a path=/ secure", "", "sid=\"a\"; $Path=/", ""},
      {true, "sid=a;SECURE;HTTPONLY", "sid=a path=/ httponly secure", "", "sid=\"a\"; $Path=/", ""},
      {true, "sid=a; secure=1; httponly=0; Max-Age=9", "sid=a path=/", "", "sid=\"a\"; $Path=/", ""},
      {false, "sid=a; Secure; HttpOnly; Path=/x", "sid=a path=/", "", "sid=\"a\"; Path=/", ""},
      // "$" attributes on both sides.
      {true, "sid=a; $Domain=\"h\"", "sid=a path=/", "$Domain=h;", "sid=\"a\"; $Path=/", ""},
      {false, "sid=a; $Path=/p; $path=/q", "sid=a path=/p", "$Path=/p;", "sid=\"a\"; Path=/p", ""},
      {false, "sid=a; $Domain", "null", "", "", "Malformed cookie attribute"},
      {true, "sid=a; $Port=\"1", "null", "", "", "Malformed cookie attribute value"},
      {false, "sid=a; ;; $V=1 ;", "sid=a path=/", "$V=1;", "sid=\"a\"; Path=/", ""},
      // No pair.
      {false, "novalue", "null", "", "", "Cookie name-value pair not found"},
      {true, "a;b=c", "null", "", "", "Cookie name-value pair not found"},
      {true, " \t=x", "null", "", "", "Empty cookie name"},
      {false, "=x", "null", "", "", "Empty cookie name"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE((c.setCookie ? "Set-Cookie: " : "Cookie: ") + c.input);
      // Must exist before the parse to catch its output. A new one per row keeps an earlier row's
      // message from satisfying this check.
      OvoTest::CapturedLog log;
      Ref<Cookie> cookie;
      int32_t length = static_cast<int32_t>(c.input.size());
      if (c.setCookie) {
         Lattix::Http::ParseSetCookie(c.input.data(), length, cookie);
      } else {
         Lattix::Http::ParseCookie(c.input.data(), length, cookie);
      }
      EXPECT_EQ(c.expected, Describe(cookie.Get()));
      EXPECT_EQ(c.attributes, Attributes(cookie.Get()));
      EXPECT_EQ(c.text, cookie ? cookie->ToString() : std::string());
      // The recorded origin must match the parser that was called. In these rows it goes along
      // with the path spelling of the text form: "$Path" after ParseSetCookie, "Path" after
      // ParseCookie.
      if (cookie) {
         EXPECT_EQ(c.setCookie, dynamic_cast<CookieImpl*>(cookie.Get())->IsFromSetCookie());
      }
      std::string text = log.Text();
      if (c.logged.empty()) {
         EXPECT_EQ(std::string::npos, text.find("Malformed cookie:")) << text;
      } else {
         // The exception argument prints as "<type>(<message>)".
         size_t line = text.find("Malformed cookie: ");
         // This has to assert, because the position found here is where the next search starts.
         ASSERT_NE(std::string::npos, line) << text;
         EXPECT_NE(std::string::npos, text.find("(" + c.logged + ")", line)) << text;
      }
   }
}

TEST(CookieParse, EmptyTextLeavesTheReference)
{
   // The text "x=1" would parse, so only the length, 0 and then -1, can be what stops the parsers.
   // Comparing pointers instead of values shows that the very same object is still held.
   Ref<Cookie> held;
   Lattix::Http::CreateCookie("kept", "1", held);
   Cookie* before = held.Get();
   Lattix::Http::ParseSetCookie("x=1", 0, held);
   EXPECT_EQ(before, held.Get());
   Lattix::Http::ParseCookie("x=1", -1, held);
   EXPECT_EQ(before, held.Get());
}

// A dropped cookie is an info line of "IO.Http": quiet at warning.
TEST(CookieParse, ADroppedCookieIsAnInfoLineOfTheHttpLogger)
{
   Lattix::Service::Logger* logger = Lattix::Http::HttpLogger();
   EXPECT_EQ("IO.Http", logger->GetComponentName());
   struct Case {
      int32_t level;
      bool logged;
   };
   const Case cases[] = {
      {Lattix::Service::LOG_WARNING, false},
      {Lattix::Service::LOG_INFO, true},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.level);
      // The level is set before the parse, since the line is written, or held back, during that
      // call.
      OvoTest::RaisedLogLevel level(logger, c.level);
      OvoTest::CapturedLog log;
      Ref<Cookie> cookie;
      // Length 4 covers the whole text: a, the equals sign, one quote and x. The lone quote drops
      // the cookie at both levels; only the log line differs.
      Lattix::Http::ParseCookie("a=\"x", 4, cookie);
      EXPECT_FALSE(cookie);
      EXPECT_EQ(c.logged, log.Text().find("Malformed cookie: ") != std::string::npos) << log.Text();
   }
}

// The whole value of one field: cookies reach the sink last first, and
// attributes stay with the cookie before them.
TEST(CookieParse, FieldValueSplitsIntoCookies)
{
   struct Case {
      bool setCookie;
      std::string input;
      std::vector<std::string> expected; // Describe() of each sink call, in order
   };
   // In "a=1; Path=/p; HttpOnly; b=2; Secure" the path and HttpOnly belong to a and Secure to b,
   // and b is delivered first. A plain Cookie value knows only "$" attributes, so "PATH=/x" there
   // becomes a cookie of its own. A piece that fails to parse still costs one sink call with null,
   // as does an empty value, while a trailing ";" adds no call.
   const Case cases[] = {
      {false, "a=1; b=2", {"b=2 path=/", "a=1 path=/"}},
      {false, "a=1; b=2; c=3", {"c=3 path=/", "b=2 path=/", "a=1 path=/"}},
      {true, "sid=abc; Max-Age=60", {"Max-Age=60 path=/", "sid=abc path=/"}},
      {true, "sid=abc; Expires=Wed, 21 Oct 2015 07:28:00 GMT; Path=/p; Secure",
       {"Expires=Wed, 21 Oct 2015 07:28:00 GMT path=/p secure", "sid=abc path=/"}},
      {true, "sid=abc; PATH=/x", {"sid=abc path=/x"}},
      {false, "sid=abc; PATH=/x", {"PATH=/x path=/", "sid=abc path=/"}},
      {true, "sid=a; secure=1", {"secure=1 path=/", "sid=a path=/"}},
      {true, "a=1; Path=/p; HttpOnly; b=2; Secure", {"b=2 path=/ secure", "a=1 path=/p httponly"}},
      {false, "a=1; $Path=/p; b=2; $Path=/q", {"b=2 path=/q", "a=1 path=/p"}},
      {false, ";a=1", {"a=1 path=/", "null"}},
      {false, "a=1;", {"a=1 path=/"}},
      {false, "a=1; ; b=2", {"b=2 path=/", "a=1 path=/"}},
      {false, "", {"null"}},
      {false, "a=\"x; b=2", {"b=2 path=/", "null"}},
      {false, "a=1; broken; b=2", {"b=2 path=/", "null", "a=1 path=/"}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE((c.setCookie ? "Set-Cookie: " : "Cookie: ") + c.input);
      std::vector<std::string> seen;
      std::vector<Ref<Cookie>> kept;
      // The sink gets a raw pointer that may be null. It describes the cookie at once and stores
      // it in a Ref, as a sink that keeps its cookies would.
      Lattix::Http::CookieSink sink = [&](Cookie* cookie) {
         seen.push_back(Describe(cookie));
         kept.push_back(cookie);
      };
      int32_t length = static_cast<int32_t>(c.input.size());
      if (c.setCookie) {
         Lattix::Http::ParseSetCookieHeader(c.input.data(), length, sink);
      } else {
         Lattix::Http::ParseCookieHeader(c.input.data(), length, sink);
      }
      // Comparing the whole vector checks the order and the number of calls together, null calls
      // included.
      EXPECT_EQ(c.expected, seen);
   }
}

// The field text a cookie writes: a Set-Cookie line for the server's own
// cookies, a Cookie line for those the client read.
TEST(CookieText, WrittenForTheDirectionItGoes)
{
   // The paths are applied in order and the first one counts: {"/a", "/b"} is written as Path=/a.
   // No path at all gives "/", but an empty string is a path that was set and gives "Path=".
   struct Case {
      std::string name;
      std::string value;
      std::vector<std::string> paths;
      bool httpOnly;
      bool secure;
      std::string expected;
   };
   // An inner quote is written as it is, so a"b becomes "a"b". The parser takes off just the outer
   // pair, as the a="x"y" row of the first table shows.
   const Case cases[] = {
      {"sid", "abc", {}, true, true, "sid=\"abc\"; Path=/; HttpOnly; Secure"},
      {"sid", "abc", {}, false, true, "sid=\"abc\"; Path=/; Secure"},
      {"sid", "abc", {}, true, false, "sid=\"abc\"; Path=/; HttpOnly"},
      {"n", "a\"b", {"/x"}, false, false, "n=\"a\"b\"; Path=/x"},
      {"n", "", {"/a", "/b"}, false, false, "n=\"\"; Path=/a"},
      {"n", "v", {""}, false, false, "n=\"v\"; Path="},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.expected);
      Ref<Cookie> cookie;
      Lattix::Http::CreateCookie(c.name, c.value, cookie);
      for (const std::string& path : c.paths) {
         cookie->SetPath(path);
      }
      cookie->SetHttpOnly(c.httpOnly);
      cookie->SetSecure(c.secure);
      EXPECT_EQ(c.expected, cookie->ToString());
   }

   // Read from a Set-Cookie value: the flags stay set but are not written.
   Ref<Cookie> read;
   std::string value = "sid=abc; HttpOnly; Secure";
   Lattix::Http::ParseSetCookie(value.data(), static_cast<int32_t>(value.size()), read);
   ASSERT_TRUE(read);
   // The parsed value had no path, so this is the first one set and it takes effect.
   read->SetPath("/later");
   EXPECT_EQ("sid=\"abc\"; $Path=/later", read->ToString());
   EXPECT_TRUE(read->IsHttpOnly() && read->IsSecure());
}

} // namespace
