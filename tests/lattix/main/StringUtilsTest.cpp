/*
 * Pins down the string helpers with tables of inputs and exact results: number and hex parsing,
 * escaping, comparing, splitting, wildcard translation and socket error hints, with the scope
 * guard tested at the end. Parser results and exceptions are both turned into text, so one column
 * of a table can hold either. Where a helper fills an output vector, the vector often starts with
 * old content to show that it is replaced.
 */
#include "lattix/main/StringUtils.h"

#include <cerrno>
#include <csignal>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <gtest/gtest.h>

#include "lattix/main/Exception.h"

// Including the TLS error header references the TLS library's error texts;
// this project binds that library at run time, so the test brings a weak
// fallback that the binding's own definition replaces.
extern "C" __attribute__((weak)) const char* ERR_reason_error_string(unsigned long)
{
   // Null is also what the TLS library returns for a code it has no text for.
   return nullptr;
}

namespace {

using namespace Lattix;

// Runs the parser and gives its value as text, or the exception's message.
template <typename Parse>
std::string ParseOutcome(Parse parse)
{
   // Only the project's own exceptions become text; another type leaves the function and fails the
   // test.
   try {
      return std::to_string(parse());
   } catch (const Exception& error) {
      return std::string("throws ") + error.what();
   }
}

TEST(StringUtilsTest, StrictNumberParsing)
{
   struct Case {
      std::string text;
      std::string int32;
      std::string uint8;
   };
   // White space around the number is accepted, but not inside it, and empty text reads as 0.
   // 2147483648 is 2^31, one past the int32 range, while -2147483648 is just inside. Letters after
   // the digits are a format error, not a range error.
   const Case cases[] = {
      {"42 \n", "42", "42"},
      {"42x", "throws Error formatting number", "throws Error formatting number"},
      {"2147483648", "throws Number range exception", "throws Number range exception"},
      {"-2147483648", "-2147483648", "throws Number range exception"},
      {"", "0", "0"},
      {"  7", "7", "7"},
      {"256", "256", "throws Number range exception"},
      {"-1", "-1", "throws Number range exception"},
      {"1 2", "throws Error formatting number", "throws Error formatting number"},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.int32, ParseOutcome([&] { return ParseInt32(c.text); })) << c.text;
      EXPECT_EQ(c.uint8, ParseOutcome([&] { return static_cast<int>(ParseUInt8(c.text)); }))
         << c.text;
   }
   EXPECT_EQ(255, ParseInt32("ff", 16));
   EXPECT_EQ("throws Number range exception", ParseOutcome([] { return ParseInt16("32768"); }));
   EXPECT_EQ(4294967295u, ParseUInt32("4294967295"));
   // 2^63, one more than the largest int64 value.
   EXPECT_EQ("throws Number range exception",
             ParseOutcome([] { return ParseInt64("9223372036854775808"); }));
   EXPECT_DOUBLE_EQ(1.5, ParseDouble("1.5"));
   EXPECT_EQ("throws Error formatting number", ParseOutcome([] { return ParseFloat("1.5x"); }));
}

// Plain digits take a shorter road than other texts: both must read alike at
// the edges of that road and of the 64-bit range.
TEST(StringUtilsTest, Int64ParsingAtTheEdgesOfPlainDigits)
{
   // Eighteen and nineteen digits, with both ends of the 64-bit range and one step below the lower
   // end. Leading zeros make a text longer than nineteen digits without making its value large, so
   // length alone must not mean overflow. A lone sign, two signs or a sign at the end are format
   // errors. The last text has an embedded zero byte, kept by the explicit length, and reading
   // stops there.
   const std::pair<std::string, std::string> cases[] = {
      {"999999999999999999", "999999999999999999"},
      {"-999999999999999999", "-999999999999999999"},
      {"1000000000000000000", "1000000000000000000"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "throws Number range exception"},
      {"000000000000000000000042", "42"},
      {"+5", "5"},
      {"-0", "0"},
      {"-", "throws Error formatting number"},
      {"+-5", "throws Error formatting number"},
      {"5-", "throws Error formatting number"},
      {std::string("12\0x", 4), "12"},
   };
   for (const auto& c : cases) {
      EXPECT_EQ(c.second, ParseOutcome([&] { return ParseInt64(c.first); })) << c.first;
   }
   // One below the lower limit of each narrower type, so the value fits 64 bits but not the
   // result.
   EXPECT_EQ("throws Number range exception", ParseOutcome([] { return ParseInt32("-2147483649"); }));
   EXPECT_EQ("throws Number range exception", ParseOutcome([] { return ParseInt16("-32769"); }));
}

TEST(StringUtilsTest, HexDecoding)
{
   struct Case {
      std::string text;
      std::vector<uint8_t> bytes;
      std::string error;
   };
   // Spaces between digits are skipped. "abc" throws only at the missing fourth digit, so the
   // finished byte 0xAB is still in the output; "zz" fails before the first byte.
   const Case cases[] = {
      {"0A 1b", {0x0A, 0x1B}, ""},
      {"abc", {0xAB}, "Odd number of hex digits"},
      {"zz", {}, "Invalid hex digit"},
      {"", {}, ""},
   };
   for (const Case& c : cases) {
      // The old 0x99 must be gone in every case, even when decoding throws or the text is empty.
      std::vector<uint8_t> bytes{0x99};
      std::string error;
      try {
         HexDecode(c.text, bytes);
      } catch (const NumberFormatException& e) {
         error = e.what();
      }
      EXPECT_EQ(c.error, error) << c.text;
      EXPECT_EQ(c.bytes, bytes) << c.text;
   }
   EXPECT_EQ("000aff", HexEncode({0x00, 0x0A, 0xFF}));
}

TEST(StringUtilsTest, EscapingAndTrimming)
{
   // Not zero-terminated, hence the sizeof. The cast is needed because 0xC3 doesn't fit a signed
   // char and braces forbid narrowing. The backslash is escaped as \x5c, so an escape in the
   // output can't be mistaken for original text; newline, tab and space stay as they are.
   const char bytes[] = {'a', '\\', 0x01, '\n', static_cast<char>(0xC3), '\t', ' '};
   EXPECT_EQ("a\\x5c\\x01\n\\xc3\t ", EscapeNonPrintable(bytes, sizeof(bytes)));
   EXPECT_EQ("x y", Trim("  x y \t"));
   EXPECT_EQ("", Trim(" \n\t"));
}

TEST(StringUtilsTest, Comparisons)
{
   EXPECT_LT(CompareNoCase(std::string("ABC"), std::string("abd")), 0);
   EXPECT_EQ(0, CompareNoCase(std::string("abc"), std::string("ABC")));
   EXPECT_GT(CompareNoCase(std::string("abc"), std::string("ab")), 0);
   EXPECT_LT(CompareNoCase("ab", std::string("abc")), 0);
   EXPECT_EQ(0, CompareNoCase("ABC", std::string("abc")));
   // With a C string on the left, the leftover 'd' is compared with the end of the right text,
   // giving its character code. Two std::string arguments give the difference in length instead,
   // as the next test shows.
   EXPECT_EQ('d', CompareNoCase("abcd", std::string("ABC")));
   EXPECT_TRUE(StartsWithNoCase("Content-Type", "content-"));
   EXPECT_TRUE(StartsWithNoCase("x", ""));
   EXPECT_FALSE(StartsWithNoCase("ab", "abc"));
   EXPECT_TRUE(EndsWith(std::string("file.log"), ".log"));
   EXPECT_FALSE(EndsWith("g", ".log"));
   EXPECT_TRUE(StartsWith(std::string("IO.Http"), std::string("IO")));
   EXPECT_EQ("abc-ÄZ", ToLower("ABC-ÄZ").substr(0, 4) + "ÄZ");
}

TEST(StringUtilsTest, CompareNoCaseOfAPrefixGivesTheDifferenceOfTheLengths)
{
   struct Case {
      const char* left;
      const char* right;
      int expected;
   };
   // The common part is compared first, and the lengths count only when it is equal: "AB" against
   // "abcde" gives 2 - 5 = -3. "abc" against "aBd" differs in the third letter and gives 'c' - 'd'
   // = -1.
   const Case cases[] = {
      {"abcd", "ab", 2},
      {"AB", "abcde", -3},
      {"", "xyz", -3},
      {"Abc", "", 3},
      {"abc", "aBd", 'c' - 'd'},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.expected, CompareNoCase(std::string(c.left), std::string(c.right)))
         << c.left << " / " << c.right;
   }
}

TEST(StringUtilsTest, DeathOnNullCompare)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   // The cast selects the overload that takes a C string; a null there must abort the process
   // rather than compare as empty text.
   EXPECT_EXIT(CompareNoCase(static_cast<const char*>(nullptr), std::string("a")),
               testing::KilledBySignal(SIGABRT), "");
}

TEST(StringUtilsTest, Splitting)
{
   std::vector<std::string> pieces{"old"};
   // Runs of white space count as one separator and none at the ends makes a piece. The old entry
   // is dropped, also when the text yields no pieces.
   EXPECT_EQ(3u, Split("  a  b\tc ", pieces));
   EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), pieces);
   EXPECT_EQ(0u, Split(" \t ", pieces));
   EXPECT_TRUE(pieces.empty());
   // The empty piece between the two commas is left out, so two pieces remain, not three.
   EXPECT_EQ(2u, Split("a,,b", ",", pieces));
   // Arguments come in pairs of pointer and length, so the zero byte in the next check is copied
   // like any other character.
   EXPECT_EQ("xyz", StrConcat("x", 1, "yz", 2));
   EXPECT_EQ(std::string("a\0b", 3), StrConcat("a", 1, "\0", 1, "b", 1));
}

TEST(StringUtilsTest, WildcardTranslation)
{
   struct Case {
      std::string pattern;
      std::string regex;
   };
   // Braces open a group, and a comma means "or" only inside one: "{a,b}*" becomes "(a|b)" and
   // then ".*", while "a,b}" stays as it is. A backslash keeps the next character literal and is
   // dropped where the regex needs no escape, as with "\q". Regex signs such as + and ( gain a
   // backslash, and a slash leaves nothing in the result.
   const Case cases[] = {
      {"*.log", "^.*\\.log$"},
      {"{a,b}*", "^(a|b).*$"},
      {"a?[bc]", "^a.[bc]$"},
      {"\\*\\{x}", "^\\*\\{x}$"},
      {"a,b}", "^a,b}$"},
      {"dir/x", "^dirx$"},
      {"\\\\", "^\\\\$"},
      {"\\q", "^q$"},
      {"a+b(c)", "^a\\+b\\(c\\)$"},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.regex, WildcardToRegex(c.pattern)) << c.pattern;
   }
}

TEST(StringUtilsTest, SocketErrorHints)
{
   const std::string handshake = ": The connection was closed by the remote end during handshake.";
   struct Case {
      boost::system::error_code error;
      std::string hint;
   };
   // The number alone doesn't decide: ECONNREFUSED has a hint in the system category but none in
   // Asio's misc category. EPIPE is found through the generic category as well. Success and a
   // plain end of file give an empty hint.
   const Case cases[] = {
      {boost::system::error_code(0, boost::system::system_category()), ""},
      {boost::system::error_code(ECONNREFUSED, boost::system::system_category()),
       ": The remote service is not running, OR is overloaded, OR a firewall is rejecting "
       "connections."},
      {boost::system::error_code(ECONNRESET, boost::system::system_category()),
       ": The connection is terminated by the remote end with a reset packet. Usually, this is a "
       "sign of a network problem,  timeout, or service overload."},
      {boost::system::error_code(EPIPE, boost::system::generic_category()),
       ": The communication pipe/socket is explicitly closed by the remote service."},
      {boost::asio::ssl::error::stream_truncated, handshake},
      {boost::asio::error::eof, ""},
      {boost::system::error_code(ECONNREFUSED, boost::asio::error::get_misc_category()), ""},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.hint, GetSocketErrorHint(c.error)) << c.error.message();
   }
   // This overload takes a bare error number and must give the same text as the truncated stream
   // above; zero gives an empty text, not null.
   EXPECT_EQ(handshake, GetSocketErrorHint(0x140000DB));
   EXPECT_STREQ("", GetSocketErrorHint(0));
}

TEST(StringUtilsTest, ScopeExitRunsOnceWhileArmed)
{
   int calls = 0;
   auto count = [](int* counter) { ++*counter; };
   {
      // The guard calls the function when its block ends, which raises the count to 1. The second
      // guard is disarmed before its block ends, so the count stays there.
      ScopeExit<decltype(count), int*> guard(count, &calls);
   }
   {
      ScopeExit<decltype(count), int*> guard(count, &calls);
      guard.Disarm();
   }
   EXPECT_EQ(1, calls);
}

} // namespace
