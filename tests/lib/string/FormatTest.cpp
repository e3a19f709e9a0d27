/*
 * Pins down the formatter's own printf dialect and its output modes. Format drives the usual
 * va_list path through Str_Vsnprintf, FormatWithLocale passes chosen separators to the core,
 * Allocate has the callee make the buffer, and FormatCaptured feeds arguments that were stored
 * beforehand with a type tag. The dialect tests expect literal text, while the sweep at the end
 * compares with snprintf for the standard conversions.
 */
#include "lib/string/Format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/string/Str.h"

namespace {

// A negative length fails the calling test here, so cases that must fail call Str_Snprintf or
// another helper instead.
std::string Format(const char* format, ...)
{
   char buffer[512];
   va_list args;
   va_start(args, format);
   int length = Str_Vsnprintf(buffer, sizeof buffer, format, args);
   va_end(args);
   EXPECT_GE(length, 0) << format;
   return buffer;
}

// The engine's dialect differs from printf on purpose in places, so the cases are literal.
TEST(FormatDialect, Integers)
{
   // Pointers print as bare upper-case hex digits, and the # flag adds no 0x.
   EXPECT_EQ(Format("%p", reinterpret_cast<void*>(0x1f)), "1F");
   EXPECT_EQ(Format("%#p", reinterpret_cast<void*>(0xab)), "AB");
   // Of two competing flags, plus wins over space here and minus over zero in the next line.
   EXPECT_EQ(Format("%d|%i|%+d|% d|%+ d", -5, 6, 7, 8, 9), "-5|6|+7| 8|+9");
   EXPECT_EQ(Format("%5d|%-5d|%05d|%-05d", 3, 3, -3, 3), "    3|3    |-0003|3    ");
   // A precision switches zero padding off, so %08.3d gives five spaces and 007; a zero with
   // precision 0 prints no digits.
   EXPECT_EQ(Format("%.3d|%08.3d|%.0d|%.0x", 7, 7, 0, 0), "007|     007||");
   EXPECT_EQ(Format("%x|%X|%#x|%#X|%#x", 255, 255, 255, 255, 0), "ff|FF|0xff|0XFF|0");
   EXPECT_EQ(Format("%o|%#o|%#o|%#.0o", 8, 8, 0, 0), "10|010|0|0");
   // The 0x counts towards the width: two prefix characters and six digits make 8.
   EXPECT_EQ(Format("%#08x", 0x2a), "0x00002a");
   EXPECT_EQ(Format("%hhd|%hd|%hhu", 257, 65537, -1), "1|1|255");
   EXPECT_EQ(Format("%ld|%lld|%zu|%jd|%td", -1L, LLONG_MIN, SIZE_MAX, INTMAX_MAX,
                    static_cast<ptrdiff_t>(-2)),
             "-1|-9223372036854775808|18446744073709551615|9223372036854775807|-2");
   EXPECT_EQ(Format("%u|%lu", 4294967295u, 18446744073709551615UL),
             "4294967295|18446744073709551615");
}

TEST(FormatDialect, ExtensionPrefixes)
{
   // The size prefixes of another platform, checked against the argument types gcc expects.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
   EXPECT_EQ(Format("%I64d|%I32d|%Iu|%qd|%Zu", INT64_MIN, -4, SIZE_MAX, 5LL, size_t{6}),
             "-9223372036854775808|-4|18446744073709551615|5|6");
   EXPECT_EQ(Format("%D|%U|%O", -9L, 9UL, 8UL), "-9|9|10");
   // %a and %A print their own letter instead of a hex float, and a percent sign obeys width and
   // flags like a character.
   EXPECT_EQ(Format("%a%A|%5%|%-3%|%03%", 1, 2), "aA|    %|%  |00%");
#pragma GCC diagnostic pop
}

TEST(FormatDialect, Strings)
{
   EXPECT_EQ(Format("%5.3s|", "abc\xc3\xa9"), "  abc|");
   // Three bytes would end inside the two-byte character, so the cut moves back to "ab" and the
   // padding grows to three.
   EXPECT_EQ(Format("%5.3s|", "ab\xc3\xa9"), "   ab|");
   EXPECT_EQ(Format("%05s|%-5s|%.2s", "ab", "ab", "abcdef"), "000ab|ab   |ab");
   EXPECT_EQ(Format("%s|%.3s", static_cast<char*>(nullptr), static_cast<char*>(nullptr)),
             "(null)|(nu");
   EXPECT_EQ(Format("%c%c%3c", 'x', 'y', 'z'), "xy  z");
}

TEST(FormatDialect, WideStringsAsUtf8)
{
   // Characters of one to four bytes, then two odd values: the lone surrogate 0xD800 is encoded as
   // it stands, and 0x110000, past the last code point, becomes U+FFFD.
   const wchar_t text[] = {L'a', 0xE9, 0x20AC, 0x1F600, 0xD800, 0x110000, 0};
   EXPECT_EQ(Format("%ls", text),
             "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xed\xa0\x80\xef\xbf\xbd");
   // A precision counts bytes and never splits a character.
   EXPECT_EQ(Format("%.4ls|", text), "a\xc3\xa9|");
   EXPECT_EQ(Format("%.6ls|", text), "a\xc3\xa9\xe2\x82\xac|");
   EXPECT_EQ(Format("%S|%ls", L"wide", static_cast<wchar_t*>(nullptr)), "wide|(null)");
}

TEST(FormatDialect, Positional)
{
   EXPECT_EQ(Format("%2$s %1$d", 7, "x"), "x 7");
   EXPECT_EQ(Format("%1$*2$d|", 5, 4), "   5|");
   // Sequential conversions count on from the last positional one.
   EXPECT_EQ(Format("%d %3$s %d", 1, 2, "three", 4), "1 three 4");
   EXPECT_EQ(Format("%3$.*1$f %2$s", 2, "pi", 3.14159), "3.14 pi");
   // More than the eight inline slots.
   EXPECT_EQ(Format("%10$d%9$d%8$d%7$d%6$d%5$d%4$d%3$d%2$d%1$d", 0, 1, 2, 3, 4, 5, 6, 7, 8, 9),
             "9876543210");
   // Argument 2 is printed first, yet the 64-bit argument 1 must be read before it, so the types
   // have to be known before any argument is fetched.
   EXPECT_EQ(Format("%2$s%1$lld%3$c", 12345678901LL, "n=", '!'), "n=12345678901!");
}

TEST(FormatDialect, WidthAndPrecisionArguments)
{
   // A negative width argument means left alignment, so -3 pads the 3 on its right; a negative
   // precision counts as none given.
   EXPECT_EQ(Format("%*d|%-*d|%*d", 4, 1, 3, 2, -3, 3), "   1|2  |3  ");
   EXPECT_EQ(Format("%.*d|%.*s", 3, 5, -1, "all"), "005|all");
}

TEST(FormatDialect, FloatingPoint)
{
   struct Case {
      const char* format;
      double value;
      const char* expected;
   };
   // Rounding works on the exact binary value, with ties to even: 2.675 is stored slightly below
   // and gives 2.67, 2.5 gives 2 and 1.25 gives 1.2. %g turns to exponent form for exponents below
   // -4 or from the precision on, so 100000 stays plain and 1000000 becomes 1e+06. Zero padding
   // applies to infinity as well.
   const Case cases[] = {
      {"%e", 0.0, "0.000000e+00"},
      {"%g", 100000.0, "100000"},
      {"%g", 1000000.0, "1e+06"},
      {"%f", 3.5, "3.500000"},
      {"%.2f", 2.675, "2.67"},
      {"%.0f", 2.5, "2"},
      {"%#.0f", 3.0, "3."},
      {"%f", -0.0, "-0.000000"},
      {"%.3f", 0.0001, "0.000"},
      {"%10.3f", -1.5, "    -1.500"},
      {"%-10.1f|", 1.25, "1.2       |"},
      {"%010.2f", -1.5, "-000001.50"},
      {"%+.1e", 12345.0, "+1.2e+04"},
      {"%E", 1.5e-300, "1.500000E-300"},
      {"%.3e", 9.9996, "1.000e+01"},
      {"%g", 0.0001234, "0.0001234"},
      {"%g", 0.00001234, "1.234e-05"},
      {"%#g", 1.0, "1.00000"},
      {"%#g", 0.0, "0.00000"},
      {"%g", 0.0, "0"},
      {"%G", 1e-10, "1E-10"},
      {"%.0g", 15.0, "2e+01"},
      {"%g", 123456789.0, "1.23457e+08"},
      {"%.10g", 0.1, "0.1"},
      {"%f", 1e20, "100000000000000000000.000000"},
      {"%.1f", 1e22, "10000000000000000000000.0"},
      {"%f", INFINITY, "inf"},
      {"%F", INFINITY, "INF"},
      {"%e", -INFINITY, "-inf"},
      {"%+g", INFINITY, "+inf"},
      {"%G", NAN, "NAN"},
      {"%f", NAN, "nan"},
      {"%06f", INFINITY, "000inf"},
      {"%5f|", -INFINITY, " -inf|"},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(Format(c.format, c.value), c.expected) << c.format << " " << c.value;
   }
   EXPECT_EQ(Format("%Lf|%Le", 1.5L, 2.5L), "1.500000|2.500000e+00");
}

TEST(FormatDialect, Grouping)
{
   struct Case {
      const char* grouping;
      const char* format;
      const char* expected;
   };
   // Sizes count from the right: with 3 then 2, 1234567 splits into 567, 34 and 12. In the last
   // row the fill zeros bring 1,234,567 to 12 characters and get no separators.
   const Case cases[] = {
      {"", "%'d", "1234567"},               // a locale without grouping
      {"\3", "%'d", "1,234,567"},
      {"\3\2", "%'d", "12,34,567"},         // the last group size repeats
      {"\3\x7f", "%'d", "1234,567"},        // CHAR_MAX ends grouping
      {"\3", "%d", "1234567"},              // only with the flag
      {"\3", "%'x", "12d687"},              // only decimal conversions
      {"\3", "%'012d", "0001,234,567"},
   };
   for (const Case& c : cases) {
      char buffer[64];
      char* output = buffer;
      va_list none;
      auto run = [&](const char* format, ...) {
         va_start(none, format);
         int length = Format_VprintfCore(&output, c.grouping, ',', ".", sizeof buffer, format,
                                         none);
         va_end(none);
         return length;
      };
      // 0x12d687 equals 1234567, so every row formats the same number.
      EXPECT_GE(run(c.format, c.format[2] == 'x' ? 0x12d687 : 1234567), 0);
      EXPECT_STREQ(buffer, c.expected) << c.format << " grouping " << int(c.grouping[0]);
   }
}

// Groups of three with dots and a decimal comma, unlike the C locale; the buffer tests below use
// it as well.
int FormatWithLocale(char* buffer, size_t size, const char* format, ...)
{
   char* output = buffer;
   va_list args;
   va_start(args, format);
   int length = Format_VprintfCore(&output, "\3", '.', ",", size, format, args);
   va_end(args);
   return length;
}

TEST(FormatDialect, LocaleSeparatorsInFloatingPoint)
{
   char buffer[64];
   EXPECT_GE(FormatWithLocale(buffer, sizeof buffer, "%'.2f|%'g|%e", 1234567.891, 1234567.0, 1.5),
             0);
   EXPECT_STREQ(buffer, "1.234.567,89|1,23457e+06|1,500000e+00");
}

TEST(FormatDialect, CountStoresBytesSoFar)
{
   int count = 0;
   signed char small = 0;
   long long wide = 0;
   // %n prints nothing and stores the count: 3 after abc, still 3 for %hhn, 5 after 12.
   EXPECT_EQ(Format("abc%n%hhn12%lln", &count, &small, &wide), "abc12");
   EXPECT_EQ(count, 3);
   EXPECT_EQ(small, 3);
   EXPECT_EQ(wide, 5);
}

TEST(FormatDialect, CutDirectiveEndsOutput)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
   EXPECT_EQ(Format("abc%5"), "abc");
   EXPECT_EQ(Format("abc%"), "abc");
#pragma GCC diagnostic pop
}

TEST(FormatModes, FixedBufferReportsFullLength)
{
   char buffer[8];
   // Seven characters and the terminator are stored, while the return value counts all ten.
   EXPECT_EQ(FormatWithLocale(buffer, sizeof buffer, "%s", "0123456789"), 10);
   EXPECT_STREQ(buffer, "0123456");
   // Wide fills past the end are counted, not stored.
   EXPECT_EQ(FormatWithLocale(buffer, sizeof buffer, "%100000d", 1), 100000);
   EXPECT_STREQ(buffer, "       ");
}

// Size 0 with a null output asks for a new buffer, which the caller frees.
int Allocate(char** output, const char* format, ...)
{
   va_list args;
   va_start(args, format);
   int length = Format_Vprintf(output, 0, format, args);
   va_end(args);
   return length;
}

TEST(FormatModes, AllocatingGrowsAndFailsCleanly)
{
   char* output = nullptr;
   EXPECT_EQ(Allocate(&output, ""), 0);
   ASSERT_NE(output, nullptr);
   EXPECT_STREQ(output, "");
   free(output);

   output = nullptr;
   std::string expected(5000, ' ');
   expected += "x";
   EXPECT_EQ(Allocate(&output, "%5001s", "x"), 5001);
   ASSERT_NE(output, nullptr);
   EXPECT_EQ(std::string(output), expected);
   free(output);

   // A failed conversion (the C locale cannot express U+20AC) returns nothing.
   output = nullptr;
   EXPECT_EQ(Allocate(&output, "abc%lc", static_cast<wint_t>(0x20AC)), -1);
   // The abc before the failure is lost too, and output stays null, so there is nothing to free.
   EXPECT_EQ(output, nullptr);
}

TEST(FormatModes, LengthBeyondIntRangeFails)
{
   char buffer[8];
   // Two fields of INT_MAX characters exceed what int can return; one field reaches the limit
   // exactly and passes.
   EXPECT_EQ(FormatWithLocale(buffer, sizeof buffer, "%2147483647d%2147483647d", 1, 2), -1);
   EXPECT_EQ(FormatWithLocale(buffer, sizeof buffer, "%2147483647d", 1), INT_MAX);
}

TEST(FormatModes, UnconvertibleWideCharacterFails)
{
   // The C locale cannot express U+20AC.
   char buffer[16];
   // %lc depends on the locale, unlike %ls, which gives UTF-8 above.
   EXPECT_EQ(Str_Snprintf(buffer, sizeof buffer, "%lc", static_cast<wint_t>(0x20AC)), -1);
   EXPECT_EQ(Format("%lc", static_cast<wint_t>('A')), "A");
}

} // namespace

namespace {

// type tells the formatter which member of v to read; each builder here sets the two together.
MsgFmt_Arg Int32(int32_t value)
{
   MsgFmt_Arg arg{};
   arg.type = MSGFMT_ARG_INT32;
   arg.v.signed32 = value;
   return arg;
}

MsgFmt_Arg Int64(int64_t value)
{
   MsgFmt_Arg arg{};
   arg.type = MSGFMT_ARG_INT64;
   arg.v.signed64 = value;
   return arg;
}

MsgFmt_Arg Float(double value)
{
   MsgFmt_Arg arg{};
   arg.type = MSGFMT_ARG_FLOAT64;
   arg.v.float64 = value;
   return arg;
}

MsgFmt_Arg Text(const char* value, int32_t kind = MSGFMT_ARG_STRING8)
{
   MsgFmt_Arg arg{};
   arg.type = kind;
   arg.v.string8 = const_cast<char*>(value);
   return arg;
}

MsgFmt_Arg Wide(const wchar_t* value)
{
   MsgFmt_Arg arg{};
   arg.type = MSGFMT_ARG_STRING32;
   arg.v.string32 = const_cast<wchar_t*>(value);
   return arg;
}

// Turns a negative result into a marker text that the table can expect, and checks that no buffer
// was left behind.
std::string FormatCaptured(const char* format, std::vector<MsgFmt_Arg> args)
{
   char* output = nullptr;
   int length = Format_VprintfArgs(&output, 0, format, args.data(), static_cast<int>(args.size()));
   if (length < 0) {
      EXPECT_EQ(output, nullptr);
      return "<failed>";
   }
   std::string result(output);
   free(output);
   return result;
}

TEST(FormatCapturedArguments, KindsMustFitTheirConversions)
{
   struct Case {
      const char* format;
      std::vector<MsgFmt_Arg> args;
      const char* expected;
   };
   // Int32 is accepted for %ld and %lu, where -1 zero-extends to 4294967295 for the unsigned one,
   // but %d refuses Int64 and %lld refuses Int32. The bracketed message prefix before hello is
   // left out of the output.
   const Case cases[] = {
      {"%d|%5.2f|%s", {Int32(-3), Float(2.5), Text("x")}, "-3| 2.50|x"},
      {"%2$s=%1$d", {Int32(7), Text("n")}, "n=7"},
      {"%ld|%lu|%zu", {Int32(-1), Int32(-1), Int64(9)}, "-1|4294967295|9"},
      {"%lld|%ld", {Int64(-5000000000LL), Int64(5)}, "-5000000000|5"},
      {"%s", {Text("@&!*@*@(msg.example)hello")}, "hello"},
      {"%s", {Text("no error", MSGFMT_ARG_ERRNO)}, "no error"},
      {"%.3s|", {Text("ab\xc3\xa9")}, "ab\xc3|"},  // bytes, no move back to a boundary
      {"%S %ls", {Wide(L"w1"), Wide(L"w2")}, "w1 w2"},
      {"%c%%", {Int32('z')}, "z%"},
      {"%d", {}, "<failed>"},                       // missing argument
      {"%d %d", {Int32(1)}, "<failed>"},
      {"%s", {Int32(1)}, "<failed>"},               // wrong kind
      {"%d", {Int64(1)}, "<failed>"},
      {"%lld", {Int32(1)}, "<failed>"},
      {"%ls", {Text("narrow")}, "<failed>"},
      {"%f", {Int32(1)}, "<failed>"},
      {"%Lf", {Float(1.0)}, "<failed>"},            // long double
      {"%n", {Text("x", MSGFMT_ARG_PTR)}, "<failed>"},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(FormatCaptured(c.format, c.args), c.expected) << c.format;
   }
}

} // namespace

namespace {

// Where the dialects agree, the layout must be the C library's to the byte.
TEST(FormatDialect, AgreesWithTheCLibraryOnStandardConversions)
{
   // In the C locale there is no grouping, so the ' flag changes nothing here and may join the
   // comparison.
   const char* flagSets[] = {"", "-", "+", " ", "#", "0", "-0", "+0", "#0", "'"};
   const char* widths[] = {"", "1", "8", "14"};
   const char* precisions[] = {"", ".0", ".1", ".3", ".9"};
   const long long integers[] = {0, 1, -1, 42, -1234567, 2147483647LL, -2147483648LL};
   // No infinities: their zero padding differs from the C library's.
   const double doubles[] = {0.0, -0.0, 1.0, -2.5, 0.000123456, 123456.789, 1e-7, 9.9999996,
                             1e15, 6.02214076e23, -1.5e-300};
   int compared = 0;
   for (const char* flags : flagSets) {
      for (const char* width : widths) {
         for (const char* precision : precisions) {
            for (char conversion : std::string("diuxXo")) {
               std::string format = std::string("%") + flags + width + precision + "ll" +
                                    conversion;
               for (long long value : integers) {
                  char expected[128];
                  snprintf(expected, sizeof expected, format.c_str(), value);
                  ASSERT_EQ(Format(format.c_str(), value), expected) << format << " " << value;
                  compared++;
               }
            }
            for (char conversion : std::string("eEfFgG")) {
               std::string format = std::string("%") + flags + width + precision + conversion;
               for (double value : doubles) {
                  char expected[512];
                  snprintf(expected, sizeof expected, format.c_str(), value);
                  ASSERT_EQ(Format(format.c_str(), value), expected) << format << " " << value;
                  compared++;
               }
            }
         }
      }
   }
   // 10 flag sets, 4 widths and 5 precisions make 200 formats per conversion; 6 conversions with 7
   // integers and 6 with 11 doubles give 21600 comparisons, so the bound catches loops that ran
   // empty.
   EXPECT_GT(compared, 10000);
}

} // namespace
