#include "lattix/system/CommandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lattix/main/StringUtils.h"

namespace {

using Words = std::vector<std::string>;

TEST(CommandLine, SplitsIntoWords)
{
   struct Case {
      std::string line;
      Words words;
   };
   const Case cases[] = {
      {"a \"b c\" d", {"a", "b c", "d"}},
      {"\"\" x", {"", "x"}},
      {"x\\ y", {"x y"}},
      {"prog -a \"x y\" 'z'", {"prog", "-a", "x y", "z"}},
      {"", {}},
      {"  \t ", {}},
      {"a\tb  c", {"a", "b", "c"}},
      // Quoted parts join the bytes around them.
      {"a\"b c\"d", {"ab cd"}},
      {"''", {""}},
      // A backslash escapes inside double quotes, not inside single ones.
      {"\"a\\\"b\"", {"a\"b"}},
      {"'a\\b'", {"a\\b"}},
      {"\\\\x \\\"", {"\\x", "\""}},
      // Any quote ends a quoted part.
      {"\"a'b c", {"ab", "c"}},
      // A line feed ends a word, also in quotes; an escaped one is dropped.
      {"a\nb", {"a", "b"}},
      {"\"a\nb\"", {"a", "b"}},
      {"a\\\nb", {"ab"}},
      {"a\\", {"a"}},
   };
   for (const Case& c : cases) {
      Words words{"left over"};
      Lattix::System::SplitCommandLine(c.line, words);
      EXPECT_EQ(c.words, words) << c.line;
      Words forwarded;
      Lattix::SplitCommandLine(c.line, forwarded);
      EXPECT_EQ(c.words, forwarded) << c.line;
   }
}

} // namespace
