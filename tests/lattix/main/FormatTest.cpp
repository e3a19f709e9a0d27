#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdint>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/Object.h"
#include "lattix/main/StackStringWriter.h"
#include "lattix/main/StringWriter.h"
#include "lattix/system/Backtrace.h"
#include "tests/support/PanicToStandardError.h"

namespace {

class Named : public Lattix::ObjectImpl {
public:
   std::string ToString() const override { return "named"; }
};

TEST(FormatTest, PlaceholderSubstitution)
{
   struct Case {
      const char* format;
      std::vector<std::string> arguments;
      const char* expected;
   };
   // A placeholder is a single digit, so "%10" is %1 followed by "0". "%%" gives one percent sign,
   // a lone percent at the end disappears, and "%0" or "%x" stays as written. Arguments without a
   // placeholder are ignored.
   const Case cases[] = {
      {"%2-%1-%2", {"a", "b"}, "b-a-b"},
      {"%1 of %2", {"7", "files"}, "7 of files"},
      {"100%% done", {}, "100% done"},
      {"50%x", {}, "50%x"},
      {"abc%", {}, "abc"},
      {"%10", {"x"}, "x0"},
      {"%0", {}, "%0"},
      {"%2", {"a", "b"}, "b"},
      {"", {}, ""},
      {"%1", {"unused"}, "unused"},
      {"no placeholders", {"unused"}, "no placeholders"},
   };
   for (const Case& c : cases) {
      std::vector<Lattix::FormatArg> arguments(c.arguments.begin(), c.arguments.end());
      // The formatter takes an array of pointers. They point into arguments, which is complete by
      // now and must not grow, since that would move its elements.
      std::vector<const Lattix::FormatArg*> pointers;
      for (const Lattix::FormatArg& argument : arguments) {
         pointers.push_back(&argument);
      }
      std::string text;
      Lattix::FormatAppendArray(text, c.format, pointers.data(), static_cast<int>(pointers.size()));
      EXPECT_EQ(c.expected, text) << c.format;
   }
}

TEST(FormatTest, ArgumentKinds)
{
   Named named;
   const Named* nullObject = nullptr;
   const char* nullText = nullptr;
   // The explicit length keeps the character after the NUL; built from the literal alone the
   // string would end at "a".
   std::string withNul("a\0b", 3);
   boost::system::error_code noSuchFile(2, boost::system::generic_category());
   struct Case {
      Lattix::FormatArg argument;
      std::string expected;
   };
   // The casts pick the exact argument kind, and an optional second value is a printf conversion.
   // "%05ld" counts the sign in its width, so -5 becomes "-0005". 2.25 is exact in binary and lies
   // midway, so it rounds to the even digit, "2.2". By default a float prints with six decimals,
   // while a double takes the short form.
   const Case cases[] = {
      {true, "true"},
      {false, "false"},
      {'z', "z"},
      {int32_t(0), "0"},
      {int32_t(7), "7"},
      {int32_t(INT32_MIN), "-2147483648"},
      {uint32_t(4294967295u), "4294967295"},
      {int64_t(INT64_MIN), "-9223372036854775808"},
      {uint64_t(UINT64_MAX), "18446744073709551615"},
      {Lattix::FormatArg(int32_t(255), "%x"), "ff"},
      {Lattix::FormatArg('A', "%d"), "65"},
      {Lattix::FormatArg(int64_t(-5), "%05ld"), "-0005"},
      {"text", "text"},
      {nullText, "(null)"},
      {withNul, withNul},
      {static_cast<const Lattix::Object*>(&named), "named"},
      {nullObject, "(null)"},
      {reinterpret_cast<const void*>(0x1234), "0000000000001234"},
      {Lattix::FormatArg::Pointer(reinterpret_cast<const void*>(0xab), "%p"), "0xab"},
      {1.5f, "1.500000"},
      {0.1, "0.1"},
      {1e20, "1e+20"},
      {Lattix::FormatArg(2.25, "%.1f"), "2.2"},
      {noSuchFile, "2(No such file or directory)"},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.expected, c.argument.ToString()) << int(c.argument.GetKind());
   }
}

TEST(FormatTest, ExceptionArguments)
{
   // A log size of 0 turns the backtrace off, so the texts below can be compared whole.
   Lattix::SetExceptionBacktraceFormat(0, {});
   Lattix::NotFoundException notFound;
   std::string expected = std::string(typeid(notFound).name()) + "(Object not found)";
   EXPECT_EQ(expected, Lattix::FormatToString("%1", notFound));
   std::out_of_range standard("range");
   // The cast selects the std::exception form, yet the name printed is still that of the actual
   // object, std::out_of_range.
   EXPECT_EQ(std::string(typeid(standard).name()) + "(range)",
             Lattix::FormatToString("%1", static_cast<const std::exception&>(standard)));
   EXPECT_EQ("(null)", Lattix::FormatToString("%1", static_cast<const Lattix::Exception*>(nullptr)));
   boost::system::system_error systemError(boost::system::error_code(13, boost::system::generic_category()), "open");
   // A boost system_error shows its code in place of the type name: "13(", the text, then ")".
   EXPECT_EQ(std::string("13(") + systemError.what() + ")", Lattix::FormatToString("%1", systemError));

   // With backtraces on, the compact form follows on a line of its own.
   Lattix::SetExceptionBacktraceFormat(64, {});
   std::string withBacktrace = Lattix::FormatToString("%1", notFound);
   // Frames differ from run to run, so the check covers the head and its newline, and then just
   // that something follows.
   EXPECT_EQ(expected + "\n", withBacktrace.substr(0, expected.size() + 1));
   EXPECT_GT(withBacktrace.size(), expected.size() + 1);
}

TEST(FormatTest, ExceptionBacktraceLeavesOutTheCommonFrames)
{
   Lattix::InvalidStateException exception;
   Lattix::System::Backtrace* backtrace = exception.GetBacktrace();
   const Lattix::System::StackFrames* frames = backtrace->GetFrames();
   // The cases leave out up to two frames, so with three there is at least one to print.
   ASSERT_GE(frames->count, 3);
   std::string head = std::string(typeid(exception).name()) + "(Invalid state)\n";
   // Frames are matched against commonFrames from index 0 and dropped up to the first difference;
   // firstPrinted is the index where printing has to start.
   struct Case {
      std::vector<uint64_t> commonFrames;
      int32_t logSize;
      int32_t firstPrinted;
   };
   // In the third case two frames match and the altered third does not, so printing starts at 2.
   // In the fourth the first address is already off by one, so nothing is skipped.
   const Case cases[] = {
      {{}, 64, 0},
      {{frames->frames[0], frames->frames[1]}, 64, 2},
      {{frames->frames[0], frames->frames[1], frames->frames[1] + 1}, 64, 2},
      {{frames->frames[0] + 1}, 64, 0},
      {{frames->frames[0]}, 1, 1},
   };
   for (const Case& c : cases) {
      Lattix::SetExceptionBacktraceFormat(c.logSize, c.commonFrames);
      // The expected text comes from the backtrace's own ToString, so this checks the choice of
      // frames and not their layout.
      EXPECT_EQ(head + backtrace->ToString(Lattix::System::Backtrace::RESOLVE_DEFAULT, c.firstPrinted, c.logSize,
                                           Lattix::System::FORMAT_CONTEXT),
                Lattix::FormatToString("%1", exception))
         << c.firstPrinted;
   }
   // Later tests in this process would otherwise inherit the last case's settings.
   Lattix::SetExceptionBacktraceFormat(64, {});
}

TEST(FormatTest, StringForms)
{
   std::string text = "x: ";
   Lattix::FormatAppend(text, "%1", 5);
   EXPECT_EQ("x: 5", text);

   // Append adds to "x: 5", giving "x: 57", whereas Assign below discards the old content.
   Lattix::FormatArg(7).AppendToString(text);
   EXPECT_EQ("x: 57", text);
   Lattix::FormatArg(7).AssignToString(text);
   EXPECT_EQ("7", text);

   EXPECT_EQ("a=1 b=two c=3.5", Lattix::FormatToString("a=%1 b=%2 c=%3", 1, "two", 3.5));

   Lattix::Ref<Lattix::StringWriter> writer = Lattix::CreateStringWriter();
   // The span is cut by its length, "abcdef" with 3 giving "abc". Spans are accepted by the writer
   // form; in a string form they are fatal, as the death test shows.
   Lattix::FormatToWriter(writer.Get(), "[%1|%2]", Lattix::FormatArg::Span("abcdef", 3), std::string("s"));
   EXPECT_EQ("[abc|s]", writer->GetString());
}

TEST(FormatTest, StackStringWriterAppendsAndCounts)
{
   std::string target = "keep ";
   {
      Lattix::StackStringWriter writer(target);
      writer.Write("more", 4);
      EXPECT_EQ("keep more", writer.ToString());
      Lattix::Ref<Lattix::Writer> held(&writer);
      // One reference belongs to the writer itself and one to held. Being declared later, held is
      // destroyed first, so its reference is gone before the writer on the stack is.
      EXPECT_EQ(2, writer.GetRefCount());
   }
   EXPECT_EQ("keep more", target);
}

TEST(FormatDeathTest, BrokenInvariantsAreFatal)
{
   struct Case {
      const char* name;
      void (*misuse)();
   };
   const Case cases[] = {
      {"placeholder without argument", [] { Lattix::FormatToString("%3", 1, 2); }},
      {"placeholder with no arguments at all", [] { Lattix::FormatToString("%1"); }},
      {"conversion too long for its buffer", [] { Lattix::FormatArg(int32_t(1), "%40d").ToString(); }},
      {"text span in a string form", [] { Lattix::FormatToString("%1", Lattix::FormatArg::Span("ab", 2)); }},
      {"null custom callback", [] { Lattix::FormatArg::Custom(nullptr, nullptr).ToString(); }},
      {"stack writer released to zero",
       [] {
          std::string target;
          Lattix::StackStringWriter writer(target);
          // The writer starts with a count of one, so this drops it to zero. The object lives on
          // the stack and cannot be deleted by its count, which is why that is fatal.
          writer.DecRef();
       }},
      {"stack writer used on another thread",
       [] {
          std::string target;
          Lattix::StackStringWriter writer(target);
          std::thread([&writer] { writer.IncRef(); }).join();
       }},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Each case aborts in its own child process, so the loop goes on. The pattern ties the abort
      // to a check in one of the two named source files, so a crash elsewhere does not pass.
      EXPECT_EXIT(
         {
            OvoTest::LogPanicsToStandardError();
            c.misuse();
         },
         testing::KilledBySignal(SIGABRT), "Panic: (ASSERT|NOT_REACHED) lattix/main/(Format|StackStringWriter).cpp:");
   }
}

} // namespace
